// Reads arbitrary bytes as a Cookie header and looks for the token's claims in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "router/claims.h"

using namespace streamhop::router;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto claims = ClaimsFromCookieHeader(in)) {
    (void)UserIDFromClaims(*claims);
    (void)FeatureFlagInClaims(*claims, 421);
  }
  return 0;
}
