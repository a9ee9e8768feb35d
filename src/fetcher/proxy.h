// The proxy rule curl does not apply itself.
#pragma once

#include <string>

namespace streamhop::fetcher::detail {

// curl reads http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and no_proxy/NO_PROXY
// itself; it ignores the upper-case HTTP_PROXY, which the standard set also names (outside
// CGI, where that name can be forged by a request header). The proxy to set for a request of
// this scheme, or "".
std::string UpperHttpProxy(const std::string& scheme);

}  // namespace streamhop::fetcher::detail
