#include "base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

namespace streamhop::base::json {

Result<std::string> FormatNumber(double v) {
  if (!std::isfinite(v)) return Fail(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : "Inf"));
  // Negative zero as 0, as Number gives it: the reader would take "-0" for the integer 0.
  if (v == 0) return std::string("0");
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
  size_t n = out.size();
  if (exp && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

namespace {

// Walks the value itself so that floating-point numbers take FormatNumber's form (the library
// writes 1.0 and 1e-07); strings, keys and the other scalars go through the library's own
// serialiser, which escapes and replaces invalid UTF-8.
class Writer {
 public:
  Writer(std::string& out, bool strict)
      : out_(out),
        lib_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', nlohmann::detail::error_handler_t::replace),
        strict_(strict) {}

  void Value(const Json& j) {
    switch (j.type()) {
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          lib_.dump(Json(it.key()), false, false, 0);
          out_ += ':';
          Value(it.value());
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : j) {
          if (!first) out_ += ',';
          first = false;
          Value(e);
        }
        out_ += ']';
        return;
      }
      case Json::value_t::number_float: {
        auto n = FormatNumber(j.get<double>());
        if (n) {
          out_ += *n;
        } else {
          if (strict_ && !err) err = n.error();
          out_ += "null";
        }
        return;
      }
      default:
        lib_.dump(j, false, false, 0);
        return;
    }
  }

  std::optional<Error> err;

 private:
  std::string& out_;
  nlohmann::detail::serializer<Json> lib_;
  bool strict_;
};

}  // namespace

Result<std::string> Encode(const Json& j) {
  std::string out;
  try {
    Writer w(out, true);
    w.Value(j);
    if (w.err) return std::unexpected(*w.err);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return out;
}

std::string Dump(const Json& j) {
  std::string out;
  try {
    Writer w(out, false);
    w.Value(j);
  } catch (const std::exception&) {
    return "null";
  }
  return out;
}

namespace {
// The parser's message without the "last read: '...'" fragment it quotes: that is the
// input's own text (an ICE password, say) and must not reach a log or an answer.
Error ParseError(const std::exception& e) {
  std::string_view what = e.what();
  size_t cut = what.find("; last read:");
  if (cut != std::string_view::npos) what = what.substr(0, cut);
  return Error("invalid JSON: " + std::string(what));
}
}  // namespace

Status CheckDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return Fail("json: nesting deeper than " + std::to_string(maxDepth));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Ok();
}

Result<Json> Parse(std::string_view text) {
  if (!CheckDepth(text)) return Fail("invalid JSON: nesting too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(ParseError(e));
  }
}

Result<Json> ParseFirst(std::string_view text) {
  // A SAX-free way to take the first value: parse from a stream, which stops after one value.
  if (!CheckDepth(text)) return Fail("invalid JSON: nesting too deep");
  try {
    std::string s(text);
    std::istringstream in(s);
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return Fail(ParseError(e));
  }
}

Result<Json> Number(double v) {
  if (std::isnan(v) || std::isinf(v)) return Fail("json: unsupported value: " + std::to_string(v));
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    if (v == 0 && std::signbit(v)) return Json(0);
    return Json(static_cast<int64_t>(v));
  }
  return Json(v);
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size(); ++n) {
      if (std::tolower(static_cast<unsigned char>(k[n])) != std::tolower(static_cast<unsigned char>(key[n]))) {
        eq = false;
        break;
      }
    }
    if (eq) return &i.value();
  }
  return nullptr;
}

}  // namespace streamhop::base::json
