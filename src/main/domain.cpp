#include "main/domain.h"

#include <boost/url/parse.hpp>

namespace streamhop::main {

base::Result<std::string> deriveSHPDomain(const std::string& apiURL) {
  auto u = boost::urls::parse_uri_reference(apiURL);
  if (!u) return base::FailWrap("failed to parse CW URL", base::Error(u.error().message()));
  // After an authority the path must be empty or absolute ("host:port/x" with a bad port
  // would otherwise pass as a host and a relative path).
  if (u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with("/")) {
    return base::FailWrap("failed to parse CW URL",
                          base::Error("invalid port or path after host in \"" + apiURL + "\""));
  }
  std::string host = u->host_address();  // without port or IPv6 brackets, percent-decoded
  if (!host.starts_with("api.")) {
    return base::Fail("cwURL does not appear to be a valid Orvane API URL (missing 'api.' prefix)");
  }
  return "shp" + host.substr(3);
}

}  // namespace streamhop::main
