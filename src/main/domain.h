// The local domain the service's certificate and URL use, derived from the backend's host.
#pragma once

#include <string>

#include "base/error.h"

namespace streamhop::main {

// "https://api.example.com:443/x" gives "shp.example.com": the host must begin with "api."
// (exactly so), which becomes "shp.".
base::Result<std::string> deriveSHPDomain(const std::string& apiURL);

}  // namespace streamhop::main
