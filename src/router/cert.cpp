/*
 * Builds a self-signed ECDSA P-256 server certificate in memory and returns it with its private
 * key as PEM text. generateSelfSignedCert makes the key, draws the serial from the given
 * RandReader, fills in subject, validity and extensions, and signs with SHA-256. It then writes
 * both objects into memory BIOs and copies their text out. OpenSSL objects are held in unique_ptrs
 * with Deleter, so every early failure return frees them, and OpenSSLError turns OpenSSL failures
 * into messages.
 */
#include "router/cert.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace streamhop::router {
namespace {

std::string OpenSSLError(const std::string& what) {
  // Reports only the oldest queued OpenSSL error and clears the rest, so a later call does not
  // pick up stale errors; with an empty queue only the given text is returned.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void FreeNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;

// Adds an extension given in OpenSSL's config form; only for fixed texts, never outside input.
bool AddFixedExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// The DNS name is built as a value, so a domain holding "," or ":" cannot add other names.
bool AddDNSName(X509* x, const std::string& domain) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return false;
  // Until the push below succeeds, gn belongs to this function and is freed by hand on each
  // failure; after GENERAL_NAME_set0_value, ia5 belongs to gn.
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return false;
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!ia5 || ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
    ASN1_IA5STRING_free(ia5);
    GENERAL_NAME_free(gn);
    return false;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  // The extension is encoded from names, which stays owned here and is freed by NamesPtr along
  // with gn.
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::optional<std::string> BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // Memory BIO data is not NUL-terminated, so its length is taken explicitly; empty output counts
  // as a failure.
  if (n <= 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

RandReader SystemRandReader() {
  return [](uint8_t* buf, size_t len) -> base::Status {
    if (RAND_bytes(buf, static_cast<int>(len)) != 1) return base::Fail(OpenSSLError("random source failed"));
    return {};
  };
}

base::Result<SelfSignedCert> generateSelfSignedCert(const std::string& domain, const RandReader& rand) {
  // Rejects control and non-ASCII bytes before any key work; an empty domain passes this check.
  for (unsigned char c : domain)
    if (c < 0x20 || c >= 0x7f) return base::Fail("domain is not printable ASCII");

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSSLError("failed to generate key"));

  uint8_t serialBytes[16];
  if (auto st = rand(serialBytes, sizeof serialBytes); !st)
    return base::FailWrap("failed to generate serial number", st.error());
  // BN_bin2bn reads the 16 bytes big-endian, giving a 128-bit serial.
  BNPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  X509Ptr x(X509_new());
  if (!serial || !x) return base::Fail(OpenSSLError("failed to create certificate"));

  // The validity ends 365 * 24 * 3600 = 31,536,000 seconds after notBefore.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600) != nullptr;
  // The issuer is set to the subject name because the certificate signs itself.
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok &&
       X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(domain.data()),
                                  static_cast<int>(domain.size()), -1, 0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  ok = ok && AddFixedExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddFixedExt(x.get(), NID_ext_key_usage, "serverAuth") &&
       AddFixedExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") && AddDNSName(x.get(), domain);
  if (!ok) return base::Fail(OpenSSLError("failed to fill certificate"));
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return base::Fail(OpenSSLError("failed to sign certificate"));

  BIOPtr certBio(BIO_new(BIO_s_mem())), keyBio(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted, with no cipher and no passphrase.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(OpenSSLError("failed to encode certificate"));
  auto certPEM = BioText(certBio.get());
  auto keyPEM = BioText(keyBio.get());
  if (!certPEM || !keyPEM) return base::Fail("failed to encode certificate");
  return SelfSignedCert{std::move(*certPEM), std::move(*keyPEM)};
}

}  // namespace streamhop::router
