/*
 * Makes self-signed ECDSA P-256 certificates for DTLS and computes, parses and compares their SDP
 * fingerprints. Generate builds the key and X509, hands both to a Certificate at once so every
 * failure frees them, then fills in the version, serial, validity, subject and issuer, signs with
 * SHA-256 and stores the SHA-256 fingerprint. Fingerprints hash either DER bytes or an X509 with a
 * digest chosen by name, and HexColons formats the hash. Parse and Matches accept any hex case and
 * compare case-insensitively.
 */
#include "rtc/dtls/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

namespace streamhop::rtc::dtls {

namespace {

std::string OpenSslError() {
  // Takes the oldest queued OpenSSL error and clears the rest, so later messages do not report
  // stale errors.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unknown names give nullptr, which callers turn into an "unsupported" error.
const EVP_MD* DigestFor(std::string_view algorithm) {
  std::string a = Lower(algorithm);
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

// Upper-case hex pairs joined by ':'; for example, bytes 0xAB 0x0C give "AB:0C".
std::string HexColons(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Returns twice the byte count in lower-case hex without colons; for example, 8 bytes give 16
// characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string s = HexColons(b.data(), b.size());
  std::string out;
  for (char c : s)
    if (c != ':') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

std::string Fingerprint::ToString() const { return algorithm + " " + value; }

base::Result<Fingerprint> Fingerprint::Parse(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  // The first space or tab separates the hash name from the value.
  size_t sp = v.find_first_of(" \t");
  if (sp == std::string_view::npos) return base::Fail("invalid fingerprint \"" + std::string(v) + "\"");
  std::string_view alg = v.substr(0, sp);
  std::string_view val = trim(v.substr(sp + 1));
  // Hex pairs separated by ':'.
  bool ok = !alg.empty() && val.size() >= 2 && (val.size() + 1) % 3 == 0;
  for (size_t i = 0; ok && i < val.size(); ++i) {
    // Every third character, at positions 2, 5 and so on, must be ':', and all others hex digits.
    if (i % 3 == 2) ok = val[i] == ':';
    else ok = std::isxdigit(static_cast<unsigned char>(val[i])) != 0;
  }
  if (!ok) return base::Fail("invalid fingerprint \"" + std::string(v) + "\"");
  return Fingerprint{Lower(alg), Upper(val)};
}

bool Fingerprint::Matches(const Fingerprint& other) const {
  // Case is folded on both sides, so values built directly, not through Parse, also compare
  // correctly.
  return Lower(algorithm) == Lower(other.algorithm) && Upper(value) == Upper(other.value);
}

base::Result<Fingerprint> ComputeFingerprint(std::span<const uint8_t> der, std::string_view algorithm) {
  const EVP_MD* md = DigestFor(algorithm);
  if (!md) return base::Fail("unsupported fingerprint algorithm \"" + std::string(algorithm) + "\"");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest length n depends on the hash, for example 32 bytes for SHA-256, so the value has
  // 3n-1 characters.
  if (EVP_Digest(der.data(), der.size(), out, &n, md, nullptr) != 1)
    return base::Fail("failed to hash certificate: " + OpenSslError());
  return Fingerprint{Lower(algorithm), HexColons(out, n)};
}

base::Result<Fingerprint> ComputeFingerprint(const x509_st* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestFor(algorithm);
  if (!md) return base::Fail("unsupported fingerprint algorithm \"" + std::string(algorithm) + "\"");
  // The algorithm is checked first, so an unknown name is reported even when cert is null.
  if (!cert) return base::Fail("no certificate");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, out, &n) != 1) return base::Fail("failed to hash certificate: " + OpenSslError());
  return Fingerprint{Lower(algorithm), HexColons(out, n)};
}

Certificate::Certificate(x509_st* cert, evp_pkey_st* key, std::chrono::system_clock::time_point expires)
    : cert_(cert), key_(key), expires_(expires) {}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

base::Result<std::shared_ptr<const Certificate>> Certificate::Generate(const CertificateOptions& options) {
  auto fail = [](const char* what) {
    return base::Fail(std::string("failed to generate certificate: ") + what + ": " + OpenSslError());
  };
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail("key");
  X509* x = X509_new();
  if (!x) {
    EVP_PKEY_free(key);
    return fail("x509");
  }
  // Owned from here on, so every early return frees both.
  auto now = std::chrono::system_clock::now();
  // expires_ comes from this clock reading, while notAfter is set from OpenSSL's own clock below,
  // so they can differ slightly.
  auto expires = now + options.validity;
  std::shared_ptr<Certificate> cert(new Certificate(x, key, expires));

  if (X509_set_version(x, X509_VERSION_3) != 1) return fail("version");
  // A positive 64-bit random serial (top bit set so it never comes out short or zero).
  BIGNUM* bn = BN_new();
  bool serial_ok = bn && BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
                   BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serial_ok) return fail("serial");

  auto secs = [](std::chrono::seconds s) { return static_cast<long>(s.count()); };
  // notBefore lies backdate seconds before now, and notAfter lies validity seconds after it.
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -secs(options.backdate)) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), secs(options.validity)))
    return fail("validity");

  X509_NAME* name = X509_get_subject_name(x);
  // The subject CN is 16 random lower-case hex characters.
  std::string cn = RandomHex(8);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1)
    return fail("name");
  if (X509_set_pubkey(x, key) != 1) return fail("public key");
  // The fingerprint below is computed only after signing, because the signature is part of the
  // hashed encoding.
  if (X509_sign(x, key, EVP_sha256()) == 0) return fail("sign");

  auto fp = dtls::ComputeFingerprint(x, "sha-256");
  if (!fp) return base::FailWrap("failed to generate certificate", fp.error());
  cert->fingerprint_ = std::move(*fp);
  return std::shared_ptr<const Certificate>(std::move(cert));
}

base::Result<Fingerprint> Certificate::ComputeFingerprint(std::string_view algorithm) const {
  return dtls::ComputeFingerprint(cert_, algorithm);
}

std::vector<uint8_t> Certificate::Der() const {
  // The first call with a null output pointer only measures the encoding; 0 or less means it
  // failed, and an empty vector is returned.
  int n = i2d_X509(cert_, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  // The second call writes into out and advances p past the written bytes.
  i2d_X509(cert_, &p);
  return out;
}

}  // namespace streamhop::rtc::dtls
