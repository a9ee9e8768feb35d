/*
 * Gives the upper-case HTTP_PROXY value for plain http URLs, and an empty string otherwise.
 */
#include "fetcher/proxy.h"

#include <cstdlib>

namespace streamhop::fetcher::detail {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string UpperHttpProxy(const std::string& scheme) {
  if (scheme != "http") return "";
  // Either variable being set, even to empty, yields no proxy.
  if (std::getenv("http_proxy") || std::getenv("REQUEST_METHOD")) return "";
  return Getenv("HTTP_PROXY");
}

}  // namespace streamhop::fetcher::detail
