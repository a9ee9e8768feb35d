/*
 * Turns log Records into either key=value text lines or one JSON object per line, and writes each
 * finished line to its sink under a mutex. Logger checks the handler's level, stamps the time and
 * passes a Record to the Handler. With builds a derived handler that carries extra attributes; the
 * text sink renders them into prefix_ once, and the JSON sink keeps them as a list. A process-wide
 * default logger is created lazily and can be replaced, and two helpers blank out secrets before
 * they are logged.
 */
#include "base/lock.h"
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace streamhop::base::log {

// Levels are named by the band they fall in, plus their offset from that band's base. For example,
// kTrace (-5) gives band("DEBUG", -1), which is "DEBUG-1". Level 2 gives "INFO+2", and level 9
// gives "ERROR+1".
std::string LevelName(int level) {
  auto band = [](const char* name, int diff) {
    if (diff == 0) return std::string(name);
    return std::string(name) + (diff > 0 ? "+" : "") + std::to_string(diff);
  };
  if (level < kInfo) return band("DEBUG", level - kDebug);
  if (level < kWarn) return band("INFO", level - kInfo);
  if (level < kError) return band("WARN", level - kWarn);
  return band("ERROR", level - kError);
}

namespace {

std::string GroupText(const Group& g) {
  std::string out = "[";
  for (size_t i = 0; i < g.size(); ++i) {
    if (i) out += " ";
    out += g[i].key + "=" + g[i].value.Text();
  }
  return out + "]";
}

std::string FormatDouble(double d) {
  auto j = json::Number(d);
  // json::Number gives nothing for this value, so it is named by isnan and its sign.
  if (!j) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  // Text lines keep the short %g-like form (1.5e-05); JSON documents go through json::Dump.
  return j->dump();
}

// Any byte up to space, a quote, '=' or DEL forces quoting, so a line still splits into key=value
// tokens. Bytes 0x80 and above pass through as they are, so UTF-8 text stays readable.
bool NeedsQuoting(const std::string& s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become \xNN, so a record never breaks across lines.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string TextToken(const std::string& s) { return NeedsQuoting(s) ? Quote(s) : s; }

// Nested groups flatten into dotted keys: a group "peer" holding "ip" becomes " peer.ip=…". An
// empty group writes nothing. Times get milliseconds here, while Value::Text drops them.
void AppendTextAttr(std::string& out, const std::string& prefix, const Attr& a) {
  if (auto* g = std::get_if<std::shared_ptr<Group>>(&a.value.v)) {
    for (const auto& sub : **g) AppendTextAttr(out, prefix + a.key + ".", sub);
    return;
  }
  out += " ";
  out += TextToken(prefix + a.key);
  out += "=";
  if (auto* t = std::get_if<Time>(&a.value.v)) out += TextToken(t->RFC3339LocalMillis());
  else out += TextToken(a.value.Text());
}

}  // namespace

std::string Value::Text() const {
  struct V {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatDouble(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const Time& t) const { return t.RFC3339Local(); }
    std::string operator()(const Error& e) const { return e.Message(); }
    // A null group pointer prints as an empty group.
    std::string operator()(const std::shared_ptr<Group>& g) const { return g ? GroupText(*g) : "[]"; }
    std::string operator()(const json::Json& j) const {
      // A JSON string is unwrapped so that TextToken quotes it only once.
      if (j.is_string()) return j.get<std::string>();
      return json::Dump(j);
    }
  };
  return std::visit(V{}, v);
}

PlainMutex& StdoutMutex() {
  // The mutex is allocated and never freed, so it is never destroyed and stays usable while other
  // static objects are torn down.
  static PlainMutex* mu = new PlainMutex;
  return *mu;
}

TextHandler::TextHandler(std::FILE* out, int min_level, PlainMutex* mu) : out_(out), min_level_(min_level), mu_(mu) {}

Status TextHandler::Handle(const Record& r) {
  // The line is built before the lock is taken, so only the write is serialised. Pre-rendered With
  // attributes sit between msg and the record's own attributes.
  std::string line =
      "time=" + r.time.RFC3339LocalMillis() + " level=" + LevelName(r.level) + " msg=" + TextToken(r.message) + prefix_;
  for (const auto& a : r.attrs) AppendTextAttr(line, "", a);
  line += "\n";
  LockGuard g(*mu_);
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return Fail("failed to write log line");
  std::fflush(out_);
  return {};
}

HandlerPtr TextHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  // The copy shares out_ and mu_. Each WithAttrs appends to the copied prefix, so chained With
  // calls add up.
  auto h = std::make_shared<TextHandler>(*this);
  for (const auto& a : attrs) AppendTextAttr(h->prefix_, "", a);
  return h;
}

JSONHandler::JSONHandler(int fd, int min_level) : fd_(fd), min_level_(min_level) {}

json::Json JSONHandler::ToJsonValue(const Value& v) {
  struct V {
    json::Json operator()(std::monostate) const { return nullptr; }
    json::Json operator()(bool b) const { return b; }
    json::Json operator()(int64_t i) const { return i; }
    json::Json operator()(uint64_t i) const { return i; }
    json::Json operator()(double d) const {
      auto j = json::Number(d);
      return j ? *j : json::Json(FormatDouble(d));
    }
    json::Json operator()(const std::string& s) const { return s; }
    json::Json operator()(std::chrono::nanoseconds d) const { return static_cast<int64_t>(d.count()); }
    json::Json operator()(const Time& t) const { return t.RFC3339Nano(); }
    json::Json operator()(const Error& e) const { return e.Message(); }
    json::Json operator()(const std::shared_ptr<Group>& g) const {
      json::Json obj = json::Json::object();
      if (g)
        for (const auto& a : *g) obj[a.key] = ToJsonValue(a.value);
      return obj;
    }
    json::Json operator()(const json::Json& j) const { return j; }
  };
  return std::visit(V{}, v.v);
}

Status JSONHandler::Handle(const Record& r) {
  json::Json obj = json::Json::object();
  obj["time"] = r.time.RFC3339Nano();
  obj["level"] = LevelName(r.level);
  obj["msg"] = r.message;
  // Keys are assigned in order, so a record attribute replaces a With attribute of the same key.
  // Either kind can also replace "time", "level" or "msg".
  for (const auto& a : attrs_) obj[a.key] = ToJsonValue(a.value);
  for (const auto& a : r.attrs) obj[a.key] = ToJsonValue(a.value);
  std::string line = json::Dump(obj) + "\n";
  LockGuard g(*mu_);
  size_t off = 0;
  // A short write is continued from off, and EINTR retries. The lock covers the whole loop, so
  // lines never interleave.
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("failed to write log file: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

HandlerPtr JSONHandler::WithAttrs(const std::vector<Attr>& attrs) const {
  // The shared_ptr mutex is copied, so every handler derived from one JSONHandler serialises on
  // the same lock.
  auto h = std::make_shared<JSONHandler>(*this);
  h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
  return h;
}

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  // With no attributes, the same handler is shared instead of copied.
  if (!h_ || attrs.empty()) return *this;
  return Logger(h_->WithAttrs(attrs));
}

void Logger::Log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  // The time is taken only after the level check, so disabled levels cost no clock read.
  if (!h_ || !h_->Enabled(level)) return;
  Record r;
  r.time = Time::Now();
  r.level = level;
  r.message = std::string(msg);
  r.attrs = std::move(attrs);
  (void)h_->Handle(r);
}

namespace {
PlainMutex g_default_mu;
Logger* g_default GUARDED_BY(g_default_mu) = nullptr;
}  // namespace

Logger Default() {
  LockGuard g(g_default_mu);
  // Created on first use. It writes to stderr with a mutex of its own rather than StdoutMutex.
  if (!g_default) g_default = new Logger(std::make_shared<TextHandler>(stderr, kInfo, new PlainMutex));
  // A copy is returned, so a later SetDefault does not change loggers already handed out.
  return *g_default;
}

void SetDefault(Logger l) {
  LockGuard g(g_default_mu);
  if (!g_default) g_default = new Logger(std::move(l));
  else *g_default = std::move(l);
}

std::string Redact(std::string_view secret) {
  // An empty secret stays empty. Any other secret becomes a fixed marker, so nothing of it is
  // kept.
  if (secret.empty()) return "";
  return "[redacted]";
}

std::string RedactSDP(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // Each line keeps its terminator. A last line with no newline runs to the end, and the loop
    // then breaks.
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
    // For example, "a=ice-pwd:xyz\r\n" becomes "a=ice-pwd:[redacted]\r\n" with its CRLF kept.
    if (line.starts_with("a=ice-pwd:")) {
      out += "a=ice-pwd:[redacted]";
      if (line.ends_with("\r\n")) out += "\r\n";
      else if (line.ends_with("\n")) out += "\n";
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace streamhop::base::log
