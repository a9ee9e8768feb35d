// The parts of a request URL that the fetcher decides on, as curl reads the URL.
#pragma once

#include <string>

#include "base/error.h"

namespace streamhop::fetcher::detail {

struct UrlParts {
  std::string scheme, host, path;
};

// Scheme and host in lower case, an IPv6 host without its brackets.
base::Result<UrlParts> SplitUrl(const std::string& url);

}  // namespace streamhop::fetcher::detail
