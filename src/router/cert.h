// The self-signed certificate the local HTTPS server presents; made fresh at every start and
// kept in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace streamhop::router {

// Fills the buffer with cryptographically random bytes.
using RandReader = std::function<base::Status(uint8_t* buf, size_t len)>;
// The system's cryptographic random source.
RandReader SystemRandReader();

struct SelfSignedCert {
  std::string certPEM;
  std::string keyPEM;
};

// An ECDSA P-256 certificate for domain: common name and only DNS name the domain, a 128-bit
// random serial from rand, valid from now for 365 days, digital signature and key
// encipherment, server authentication only, not a CA, signed with its own key. The key pair
// comes from OpenSSL's generator, which draws on the same system source.
base::Result<SelfSignedCert> generateSelfSignedCert(const std::string& domain, const RandReader& rand);

}  // namespace streamhop::router
