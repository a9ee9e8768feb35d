// Request multiplexer: "METHOD /path/{wildcard}" patterns, each wildcard one whole segment.
#pragma once

#include <string>
#include <vector>

#include "router/http.h"

namespace streamhop::router {

class Mux {
 public:
  // pattern is a method, one blank and a path starting with "/". A malformed or duplicate
  // pattern is a programming error and throws std::invalid_argument.
  void Handle(const std::string& pattern, HandlerFunc handler);
  // Routes r: the most specific matching pattern runs (a literal segment beats a wildcard in
  // the same place, a GET pattern also takes HEAD); 404 for an unknown path, 405 with "Allow"
  // for a path known only for other methods.
  void ServeHTTP(Response& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HandlerFunc handler;
  };
  static bool Match(const Route& route, const std::vector<std::string>& segs);
  // True when a is more specific than b.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace streamhop::router
