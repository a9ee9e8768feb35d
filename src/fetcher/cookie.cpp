/*
 * Parses a Cookie header value into name/value pairs and derives a request path's default cookie
 * path. ParseCookieHeader walks the text one ';'-separated part at a time. It trims spaces and
 * tabs around each part, splits it at the first '=', and checks the name with the token test and
 * the value with the cookie-octet test. The first bad part fails the whole header, so a caller
 * never gets a partial list.
 */
#include "fetcher/cookie.h"

namespace streamhop::fetcher {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Cookie octets, plus the space and comma that browsers let through inside values.
bool IsValueChar(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool ValidValue(std::string_view v) {
  // Only a value that both opens and closes with a double quote is unwrapped for the check; `"x`
  // keeps its quote and fails.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!IsValueChar(c)) return false;
  return true;
}

}  // namespace

base::Result<std::vector<Cookie>> ParseCookieHeader(std::string_view header) {
  header = TrimBlanks(header);
  if (header.empty()) return base::Fail("blank cookie");
  std::vector<Cookie> out;
  size_t pos = 0;
  for (;;) {
    size_t semi = header.find(';', pos);
    std::string_view part =
        TrimBlanks(header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = part.find('=');
    // An empty part also ends here, so "a=1;" and "a=1;;b=2" fail with this message.
    if (eq == std::string_view::npos) return base::Fail("'=' not found in cookie");
    std::string_view name = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    if (!ValidName(name)) return base::Fail("invalid cookie name");
    if (!ValidValue(value)) return base::Fail("invalid cookie value");
    out.push_back(Cookie{std::string(name), std::string(value)});
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

std::string DefaultCookiePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return "/";
  size_t last = p.rfind('/');
  // With a single leading slash, as in "/x", nothing comes before it, so the root is used.
  if (last == 0) return "/";
  return std::string(p.substr(0, last));
}

}  // namespace streamhop::fetcher
