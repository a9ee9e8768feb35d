/*
 * Registers "METHOD /path" patterns as literal and wildcard segments and rejects malformed or
 * duplicate ones. ServeHTTP splits and percent-decodes the request path, picks the most specific
 * matching route whose method fits, stores that route's wildcard values on the request and runs
 * its handler.
 */
#include "router/mux.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/url.h"

namespace streamhop::router {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Callers guarantee a leading "/". "/" yields one empty segment and "/a/" yields "a" and "", so
  // a trailing slash makes a distinct segment.
  path.remove_prefix(1);  // leading "/"
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

void Mux::Handle(const std::string& pattern, HandlerFunc handler) {
  size_t blank = pattern.find(' ');
  if (blank == std::string::npos || blank == 0) throw std::invalid_argument("pattern without method: " + pattern);
  Route route;
  route.method = pattern.substr(0, blank);
  for (unsigned char c : route.method)
    if (!IsTokenChar(c)) throw std::invalid_argument("bad method in pattern: " + pattern);
  std::string_view path = std::string_view(pattern).substr(blank + 1);
  if (path.empty() || path.front() != '/') throw std::invalid_argument("bad path in pattern: " + pattern);
  std::set<std::string> names;
  for (std::string_view seg : SplitPath(path)) {
    Segment s;
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      // A wildcard name must be nonempty, free of braces and unique within the pattern;
      // "/{id}/{id}" throws.
      if (s.text.empty() || s.text.find_first_of("{}") != std::string::npos || !names.insert(s.text).second)
        throw std::invalid_argument("bad wildcard in pattern: " + pattern);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("bad segment in pattern: " + pattern);
      s.text = std::string(seg);
    }
    route.segments.push_back(std::move(s));
  }
  // Two patterns clash when method, length and wildcard positions agree and their literals are
  // equal; wildcard names are ignored, so "GET /a/{x}" after "GET /a/{y}" throws.
  for (const auto& other : routes_) {
    if (other.method != route.method || other.segments.size() != route.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < route.segments.size() && same; i++) {
      const auto &a = route.segments[i], &b = other.segments[i];
      same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
    }
    if (same) throw std::invalid_argument("pattern registered twice: " + pattern);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Mux::Match(const Route& route, const std::vector<std::string>& segs) {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); i++) {
    const Segment& s = route.segments[i];
    // A wildcard never matches an empty segment, so "/a/{x}" does not take "/a/"; a literal ""
    // does, which lets "GET /" match the path "/".
    if (s.wildcard ? segs[i].empty() : s.text != segs[i]) return false;
  }
  return true;
}

bool Mux::MoreSpecific(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); i++) {
    // The first position where one has a literal and the other a wildcard decides: "/a/{x}" beats
    // "/{y}/b", though both match "/a/b".
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return false;
}

void Mux::ServeHTTP(Response& w, Request& r) const {
  std::vector<std::string> segs;
  if (r.path.empty() || r.path.front() != '/') {
    WriteError(w, "404 page not found", 404);
    return;
  }
  for (std::string_view raw : SplitPath(r.path)) {
    // Decoding happens per segment after splitting, so "/a%2Fb" is the single segment "a/b"; an
    // invalid escape answers 404.
    auto seg = base::url::PathUnescape(raw);
    if (!seg) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    segs.push_back(std::move(*seg));
  }
  const Route* best = nullptr;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (!Match(route, segs)) continue;
    // Collected from every route whose path matches, whatever the request method, for the Allow
    // header of a 405.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
    // For a HEAD request with both "GET /x" and "HEAD /x" registered, the HEAD route wins in
    // either registration order unless the GET one is more specific.
    bool methodOk = route.method == r.method || (route.method == "GET" && r.method == "HEAD");
    if (!methodOk) continue;
    // An exact method beats GET standing in for HEAD.
    if (!best || MoreSpecific(route, *best) ||
        (!MoreSpecific(*best, route) && route.method == r.method && best->method != r.method))
      best = &route;
  }
  if (!best) {
    if (allowed.empty()) {
      WriteError(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    // std::set keeps the methods sorted, giving for example "GET, HEAD, POST".
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header.Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  r.pathValues.clear();
  for (size_t i = 0; i < segs.size(); i++)
    if (best->segments[i].wildcard) r.pathValues[best->segments[i].text] = segs[i];
  best->handler(w, r);
}

}  // namespace streamhop::router
