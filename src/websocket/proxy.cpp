// The standard proxy variables for WebSocket dials, read the way the HTTP client reads them.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "websocket/dialer.h"

namespace streamhop::websocket {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one are treated alike.
  return v ? std::string(v) : std::string();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string StripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// One no_proxy entry: "*", a host (and its subdomains; a leading "." means the same), or an
// IP address; an optional ":port" limits it to that port.
bool Matches(std::string entry, const std::string& host, uint16_t port) {
  // The entry is lower-cased here, and the caller has already lower-cased and unbracketed the
  // host.
  entry = Lower(Trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string eh = entry;
  int eport = 0;
  // A bracketed entry may carry a port, for example "[::1]:8080" gives address "::1" and port
  // 8080.
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    eh = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') eport = std::atoi(entry.c_str() + close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    eh = entry.substr(0, colon);
    // atoi yields 0 for a missing or non-numeric port, and 0 matches any port.
    eport = std::atoi(entry.c_str() + colon + 1);
  }
  if (eport > 0 && eport != port) return false;
  // With the leading dot removed, ".example.com" matches example.com itself as well as its
  // subdomains.
  if (!eh.empty() && eh.front() == '.') eh = eh.substr(1);
  if (host == eh) return true;
  // The suffix must start at a label boundary, so "a.example.com" matches "example.com" but
  // "badexample.com" does not.
  return host.size() > eh.size() && host.compare(host.size() - eh.size(), eh.size(), eh) == 0 &&
         host[host.size() - eh.size() - 1] == '.';
}

}  // namespace

base::Result<std::optional<ProxyTarget>> ProxyForTarget(bool secure, const std::string& rawHost, uint16_t port) {
  std::string host = Lower(StripBrackets(rawHost));
  std::string proxy;
  if (secure) {
    proxy = Getenv("https_proxy");
    if (proxy.empty()) proxy = Getenv("HTTPS_PROXY");
  } else {
    proxy = Getenv("http_proxy");
    // Under CGI the upper-case name can come from a request header.
    if (proxy.empty() && !std::getenv("REQUEST_METHOD")) proxy = Getenv("HTTP_PROXY");
  }
  // When no proxy variable is set, the dial connects directly.
  if (proxy.empty()) return std::nullopt;
  std::string noProxy = Getenv("no_proxy");
  if (noProxy.empty()) noProxy = Getenv("NO_PROXY");
  size_t start = 0;
  // Using <= checks the segment after the final comma; empty segments, as in "a,,b", never match.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    if (Matches(noProxy.substr(start, comma - start), host, port)) return std::nullopt;
    start = comma + 1;
  }
  // A bare "host:port" is read as an http URL.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = boost::urls::parse_uri(proxy);
  if (!u) return base::Fail("invalid proxy address " + proxy + ": " + u.error().message());
  std::string scheme = Lower(std::string(u->scheme()));
  // Only http proxies are supported, so an https or socks proxy fails the dial.
  if (scheme != "http") return base::Fail("unsupported proxy scheme " + scheme);
  ProxyTarget t;
  t.host = StripBrackets(std::string(u->encoded_host()));
  if (t.host.empty()) return base::Fail("invalid proxy address " + proxy + ": no host");
  // A proxy without a port is reached on 80.
  t.port = u->has_port() ? static_cast<uint16_t>(u->port_number()) : 80;
  if (u->has_userinfo()) t.userinfo = std::string(u->userinfo());
  return t;
}

}  // namespace streamhop::websocket
