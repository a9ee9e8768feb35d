/*
 * Parses session-description text into a SessionDescription and writes it back out. Parser walks
 * the text with a cursor and requires the first non-empty line to be v=0. Each later line is
 * routed by its type letter: m= opens a new media section, a= goes to the current section (or the
 * session before any m=), and the other types go to SessionLine until the first m= and to
 * MediaLine after it. Every error names the line being read. Marshal writes session fields, then
 * session attributes, then each media section, always with CRLF endings. The two free functions at
 * the end read a value from the media level first and fall back to the session level.
 */
#include "rtc/sdp/sdp.h"

#include "rtc/sdp/text.h"

namespace streamhop::rtc::sdp {

using base::Error;
using base::Fail;
using namespace internal;

std::string Origin::String() const {
  return username + " " + std::to_string(session_id) + " " + std::to_string(session_version) + " " + network_type +
         " " + address_type + " " + unicast_address;
}

std::string ConnectionData::String() const { return network_type + " " + address_type + " " + address; }

std::string Bandwidth::String() const { return type + ":" + std::to_string(bandwidth); }

// The "/count" suffix appears only when port_count is set, so "51372/2" round-trips. Each format
// is preceded by a space, so a section with no formats ends at the protocol, as in "application 0
// UDP/DTLS/SCTP".
std::string MediaName::String() const {
  std::string s = media + " " + std::to_string(port);
  if (port_count) s += "/" + std::to_string(*port_count);
  s += " " + protocol;
  for (const auto& f : formats) s += " " + f;
  return s;
}

namespace {

// Holds only a view of the text, so the caller's buffer must outlive Run. pos_ and line_no_ are
// never reset, so each Parser is used for exactly one Run.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<SessionDescription> Run() {
    SessionDescription sd;
    bool seen_version = false, seen_origin = false;
    // Points into sd.media and is re-taken after every emplace_back, because emplace_back may
    // reallocate the vector.
    MediaDescription* media = nullptr;
    std::string_view line;
    while (NextLine(line)) {
      // Blank lines are skipped, but NextLine has already counted them, so error line numbers
      // still match the input.
      if (line.empty()) continue;
      // Only the first non-empty line is checked here, and it must be exactly "v=0". For example,
      // "v=1" fails as an unsupported version, and "hello world" fails with "expected v= line".
      if (!seen_version) {
        if (line.size() < 2 || line[0] != 'v' || line[1] != '=')
          return Fail(At("expected v= line, got " + Quote(line)));
        if (line.substr(2) != "0") return Fail(At("unsupported version " + Quote(line.substr(2))));
        seen_version = true;
        continue;
      }
      // After the version line, every line needs '=' at index 1, so "a =x" and a bare "a" are both
      // rejected.
      if (line.size() < 2 || line[1] != '=') return Fail(At("malformed line " + Quote(line)));
      char type = line[0];
      std::string_view value = line.substr(2);
      // From here on, non-attribute lines go to MediaLine, which rejects session-only types.
      if (type == 'm') {
        auto m = ParseMediaName(value);
        if (!m) return Fail(m.error());
        sd.media.emplace_back();
        media = &sd.media.back();
        media->media_name = std::move(*m);
        continue;
      }
      if (type == 'a') {
        auto a = ParseAttribute(value);
        if (!a) return Fail(a.error());
        (media ? media->attributes : sd.attributes).push_back(std::move(*a));
        continue;
      }
      // seen_origin is passed by reference so SessionLine can reject a second o=.
      Result<void> r = media ? MediaLine(*media, type, value) : SessionLine(sd, type, value, seen_origin);
      if (!r) return Fail(r.error());
    }
    // Text made only of blank lines never sets seen_version. The o= check comes after it, and o=
    // is accepted only before the first m=.
    if (!seen_version) return Fail(Error("empty session description"));
    if (!seen_origin) return Fail(Error("missing o= line"));
    return sd;
  }

 private:
  // Splits on '\n' and strips one trailing '\r', so CRLF and LF input give the same lines. A final
  // line with no newline is still returned. A trailing "\n" ends the text without producing an
  // extra empty line, because pos_ then equals the size.
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    ++line_no_;
    return true;
  }

  // Every error message starts with "line N: ", where N is the 1-based number of the line last
  // returned.
  Error At(const std::string& what) const { return Error("line " + std::to_string(line_no_) + ": " + what); }

  Error Bad(char type, std::string_view value) const {
    return At(std::string("malformed ") + type + "= line " + Quote(value));
  }

  // The first call sets the flag and the second fails; only o= uses this, while other single lines
  // use SetOnce on their optional field.
  Result<void> Once(bool& seen, char type) {
    if (seen) return Fail(At(std::string("duplicate ") + type + "= line"));
    seen = true;
    return {};
  }

  // Splits at the first colon only, so "tool:x y:z" gives key "tool" and value "x y:z". "empty:"
  // keeps an empty value in the two-argument form, a value with no colon becomes a flag, and ":x"
  // fails for its empty key.
  Result<Attribute> ParseAttribute(std::string_view value) {
    size_t colon = value.find(':');
    std::string_view key = value.substr(0, colon);
    if (key.empty()) return Fail(Bad('a', value));
    if (colon == std::string_view::npos) return Attribute(std::string(key));
    return Attribute(std::string(key), std::string(value.substr(colon + 1)));
  }

  // Needs exactly three space-separated fields; a multicast "/127" suffix stays part of the
  // address field.
  Result<ConnectionData> ParseConnection(std::string_view value) {
    auto f = Fields(value);
    if (f.size() != 3) return Fail(Bad('c', value));
    return ConnectionData{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  }

  // The colon must exist and must not be first, and the text after it must fit in uint64. So "AS"
  // and "AS:x" fail while "CT:128" gives {"CT", 128}.
  Result<Bandwidth> ParseBandwidth(std::string_view value) {
    size_t colon = value.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Fail(Bad('b', value));
    auto bw = ParseUint<uint64_t>(value.substr(colon + 1));
    if (!bw) return Fail(Bad('b', value));
    return Bandwidth{std::string(value.substr(0, colon)), *bw};
  }

  // Needs at least media, port and protocol; any further fields are formats, and there may be
  // none. The port and the optional count after '/' must fit in uint16, so 70000 fails.
  Result<MediaName> ParseMediaName(std::string_view value) {
    auto f = Fields(value);
    if (f.size() < 3) return Fail(Bad('m', value));
    MediaName m;
    m.media = std::string(f[0]);
    std::string_view port = f[1];
    size_t slash = port.find('/');
    auto p = ParseUint<uint16_t>(port.substr(0, slash));
    if (!p) return Fail(Bad('m', value));
    m.port = *p;
    if (slash != std::string_view::npos) {
      auto n = ParseUint<uint16_t>(port.substr(slash + 1));
      if (!n) return Fail(Bad('m', value));
      m.port_count = *n;
    }
    m.protocol = std::string(f[2]);
    for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
    return m;
  }

  // o= needs six fields with a numeric id and version; a 20-digit id overflows uint64 and fails.
  // s, i, u, z and k may each appear once, c once, while e, p, b and t may repeat. Each r=
  // attaches to the most recent t=, so it fails before any t=. A v= here is always a second one.
  Result<void> SessionLine(SessionDescription& sd, char type, std::string_view value, bool& seen_origin) {
    switch (type) {
      case 'o': {
        if (auto r = Once(seen_origin, 'o'); !r) return r;
        auto f = Fields(value);
        if (f.size() != 6) return Fail(Bad('o', value));
        auto id = ParseUint<uint64_t>(f[1]);
        auto ver = ParseUint<uint64_t>(f[2]);
        if (!id || !ver) return Fail(Bad('o', value));
        sd.origin = Origin{std::string(f[0]), *id, *ver, std::string(f[3]), std::string(f[4]), std::string(f[5])};
        return {};
      }
      case 's':
        return SetOnce(sd.session_name, 's', value);
      case 'i':
        return SetOnce(sd.information, 'i', value);
      case 'u':
        return SetOnce(sd.uri, 'u', value);
      case 'e':
        sd.emails.emplace_back(value);
        return {};
      case 'p':
        sd.phones.emplace_back(value);
        return {};
      case 'c': {
        if (sd.connection) return Fail(At("duplicate c= line"));
        auto c = ParseConnection(value);
        if (!c) return Fail(c.error());
        sd.connection = std::move(*c);
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value);
        if (!b) return Fail(b.error());
        sd.bandwidths.push_back(std::move(*b));
        return {};
      }
      case 't': {
        auto f = Fields(value);
        if (f.size() != 2) return Fail(Bad('t', value));
        auto start = ParseUint<uint64_t>(f[0]);
        auto stop = ParseUint<uint64_t>(f[1]);
        if (!start || !stop) return Fail(Bad('t', value));
        sd.timings.push_back(Timing{*start, *stop, {}});
        return {};
      }
      case 'r':
        if (sd.timings.empty()) return Fail(At("r= line without t= line"));
        sd.timings.back().repeats.emplace_back(value);
        return {};
      case 'z':
        return SetOnce(sd.time_zones, 'z', value);
      case 'k':
        return SetOnce(sd.key, 'k', value);
      case 'v':
        return Fail(At("duplicate v= line"));
      default:
        return Fail(At("unknown line type " + Quote(std::string_view(&type, 1))));
    }
  }

  // i= and k= may appear once per section, c= and b= may repeat. Session-only types get their own
  // message, so a misplaced t= reads as "t= line inside a media section" rather than as an unknown
  // type.
  Result<void> MediaLine(MediaDescription& m, char type, std::string_view value) {
    switch (type) {
      case 'i':
        return SetOnce(m.title, 'i', value);
      case 'k':
        return SetOnce(m.key, 'k', value);
      case 'c': {
        auto c = ParseConnection(value);
        if (!c) return Fail(c.error());
        m.connections.push_back(std::move(*c));
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value);
        if (!b) return Fail(b.error());
        m.bandwidths.push_back(std::move(*b));
        return {};
      }
      case 'v':
      case 'o':
      case 's':
      case 'u':
      case 'e':
      case 'p':
      case 't':
      case 'r':
      case 'z':
        return Fail(At(std::string(1, type) + "= line inside a media section"));
      default:
        return Fail(At("unknown line type " + Quote(std::string_view(&type, 1))));
    }
  }

  // Fails if the field is already set, even with an empty string, so a second s= is caught
  // whatever the first one held.
  Result<void> SetOnce(std::optional<std::string>& field, char type, std::string_view value) {
    if (field) return Fail(At(std::string("duplicate ") + type + "= line"));
    field = std::string(value);
    return {};
  }

  // Not owned; see the constructor.
  std::string_view text_;
  // Offset of the next unread byte.
  size_t pos_ = 0;
  // The number of lines returned so far, which is the current line's number.
  size_t line_no_ = 0;
};

// Always ends with CRLF, which is why LF-only input is written back with CRLF.
void Line(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

// Writes "a=key" for flags and "a=key:value" whenever has_value is set, even for an empty value,
// so "a=empty:" round-trips.
void Attributes(std::string& out, const std::vector<Attribute>& attrs) {
  for (const Attribute& a : attrs) {
    out += "a=";
    out += a.key;
    if (a.has_value) {
      out += ':';
      out += a.value;
    }
    out += "\r\n";
  }
}

}  // namespace

Result<SessionDescription> SessionDescription::Parse(std::string_view text) { return Parser(text).Run(); }

// The line order is fixed, so input whose lines come in another order is written back in this
// order. o= is always written, even with default values, and each r= follows its t=. The 1024-byte
// reserve only avoids early reallocations.
std::string SessionDescription::Marshal() const {
  std::string out;
  out.reserve(1024);
  Line(out, 'v', std::to_string(version));
  Line(out, 'o', origin.String());
  if (session_name) Line(out, 's', *session_name);
  if (information) Line(out, 'i', *information);
  if (uri) Line(out, 'u', *uri);
  for (const auto& e : emails) Line(out, 'e', e);
  for (const auto& p : phones) Line(out, 'p', p);
  if (connection) Line(out, 'c', connection->String());
  for (const auto& b : bandwidths) Line(out, 'b', b.String());
  for (const auto& t : timings) {
    Line(out, 't', std::to_string(t.start) + " " + std::to_string(t.stop));
    for (const auto& r : t.repeats) Line(out, 'r', r);
  }
  if (time_zones) Line(out, 'z', *time_zones);
  if (key) Line(out, 'k', *key);
  Attributes(out, attributes);
  for (const MediaDescription& m : media) {
    Line(out, 'm', m.media_name.String());
    if (m.title) Line(out, 'i', *m.title);
    for (const auto& c : m.connections) Line(out, 'c', c.String());
    for (const auto& b : m.bandwidths) Line(out, 'b', b.String());
    if (m.key) Line(out, 'k', *m.key);
    Attributes(out, m.attributes);
  }
  return out;
}

// A linear scan that returns the first section whose a=mid matches; sections with no mid are
// skipped.
std::optional<size_t> SessionDescription::MediaIndexByMid(std::string_view mid) const {
  for (size_t i = 0; i < media.size(); ++i)
    if (auto m = media[i].Mid(); m && *m == mid) return i;
  return std::nullopt;
}

std::optional<std::string> MediaOrSessionValue(const SessionDescription& s, const MediaDescription& m,
                                               std::string_view key) {
  // A media-level value wins even when the session has one too; nullopt only when neither level
  // has the key.
  if (auto v = m.AttributeValue(key)) return v;
  return s.AttributeValue(key);
}

Direction MediaDirection(const SessionDescription& s, const MediaDescription& m) {
  if (auto d = m.GetDirection()) return *d;
  return s.GetDirection().value_or(Direction::kSendRecv);
}

}  // namespace streamhop::rtc::sdp
