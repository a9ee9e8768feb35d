// Cookie header values as the desktop client sends them ("a=1; b=2").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace streamhop::fetcher {

struct Cookie {
  std::string Name;
  std::string Value;  // as sent, surrounding double quotes included
};

// Splits a Cookie header value into its pairs, validating names as tokens and values as
// cookie octets. An empty text or any malformed pair is an error.
base::Result<std::vector<Cookie>> ParseCookieHeader(std::string_view header);

// RFC 6265 default path of a request path: "/a/b/c" gives "/a/b", "/x" or "" gives "/".
std::string DefaultCookiePath(std::string_view requestPath);

}  // namespace streamhop::fetcher
