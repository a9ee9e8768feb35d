// Decodes arbitrary bytes as a compact token and reads the claims the service uses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "router/claims.h"

using namespace streamhop::router;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto claims = DecodeJWTClaims(in)) {
    (void)UserIDFromClaims(*claims);
    (void)FeatureFlagInClaims(*claims, 444);
    (void)claims->dump();
  }
  return 0;
}
