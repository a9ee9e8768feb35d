// Self-signed ECDSA P-256 certificates for DTLS and their SDP fingerprints.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct x509_st;
struct evp_pkey_st;

namespace streamhop::rtc::dtls {

// An SDP "a=fingerprint" value: a hash name ("sha-256") and upper-case hex bytes joined by ':'.
struct Fingerprint {
  std::string algorithm;
  std::string value;

  // "sha-256 AB:CD:…", the attribute value as written in SDP.
  std::string ToString() const;
  // Parses "<hash-func> <fingerprint>"; the algorithm is lower-cased, the value upper-cased.
  static base::Result<Fingerprint> Parse(std::string_view attribute_value);
  // Same hash function (case-insensitive) and same bytes (hex case ignored).
  bool Matches(const Fingerprint& other) const;
};

// The fingerprint of a DER-encoded certificate with the named hash ("sha-1", "sha-224",
// "sha-256", "sha-384", "sha-512"; case-insensitive).
base::Result<Fingerprint> ComputeFingerprint(std::span<const uint8_t> der, std::string_view algorithm);
base::Result<Fingerprint> ComputeFingerprint(const x509_st* cert, std::string_view algorithm);

struct CertificateOptions {
  // How long the certificate stays valid from now; notBefore lies `backdate` in the past so a
  // peer whose clock runs slow still accepts it.
  std::chrono::seconds validity = std::chrono::hours(24 * 30);
  std::chrono::seconds backdate = std::chrono::hours(24);
};

// One certificate and key, shared by the DTLS transports of a peer connection. Immutable.
class Certificate {
 public:
  static base::Result<std::shared_ptr<const Certificate>> Generate(const CertificateOptions& options = {});
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 fingerprint advertised in SDP.
  const Fingerprint& GetFingerprint() const { return fingerprint_; }
  base::Result<Fingerprint> ComputeFingerprint(std::string_view algorithm) const;
  // notAfter.
  std::chrono::system_clock::time_point Expires() const { return expires_; }
  // The DER encoding (for statistics).
  std::vector<uint8_t> Der() const;

  // For the DTLS layer: borrowed OpenSSL handles, valid as long as this object.
  x509_st* NativeCertificate() const { return cert_; }
  evp_pkey_st* NativeKey() const { return key_; }

 private:
  Certificate(x509_st* cert, evp_pkey_st* key, std::chrono::system_clock::time_point expires);
  x509_st* cert_;
  evp_pkey_st* key_;
  std::chrono::system_clock::time_point expires_;
  Fingerprint fingerprint_;
};

}  // namespace streamhop::rtc::dtls
