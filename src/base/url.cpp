/*
 * Percent-encodes and decodes strings for single path segments and for query components, and
 * splits and joins query strings. Escape and Unescape each take a flag that picks segment or query
 * rules, and the four public wrappers fix that flag. ParseQuery decodes each '&'-separated part
 * with QueryUnescape. EncodeQuery re-escapes every pair with QueryEscape, in the map's key order.
 */
#include "base/url.h"

namespace streamhop::base::url {

namespace {
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// segment true keeps the listed sub-delimiters and escapes space as "%20"; false turns space into
// '+' and escapes those sub-delimiters. For example, "a b/c" becomes "a%20b%2Fc" as a segment and
// "a+b%2Fc" as a query component.
std::string Escape(std::string_view s, bool segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    // Sub-delimiters that are safe inside one path segment.
    if (segment && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (!segment && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, in uppercase hex, so '/' (0x2F) becomes "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters. "a%4" fails with the tail "%4" quoted in the error.
      if (i + 2 >= s.size()) return Fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      // HexVal accepts either case, so "%2f" and "%2F" both decode to '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Values ParseQuery(std::string_view raw) {
  Values v;
  size_t pos = 0;
  // Empty parts are skipped, so "a=1&&b" and a trailing '&' yield only a and b, and an empty raw
  // yields an empty map.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string_view part = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto k = QueryUnescape(part.substr(0, eq));
      // A part without '=' gets an empty value. A part whose key or value has a bad escape is left
      // out.
      auto val = eq == std::string_view::npos ? Result<std::string>(std::string()) : QueryUnescape(part.substr(eq + 1));
      // A repeated key appends its values in order of appearance.
      if (k && val) v[*k].push_back(*val);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return v;
}

std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& val : vals) {
      // '&' goes only between pairs. A key with an empty vector writes nothing.
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(val);
    }
  }
  return out;
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace streamhop::base::url
