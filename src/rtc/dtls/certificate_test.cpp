/*
 * Tests Certificate generation and fingerprints by asking OpenSSL directly about the X509 and key
 * returned by NativeCertificate and NativeKey, rather than trusting the class's own accessors.
 * MustGenerate records a failed generation as a non-fatal failure and returns nullptr, so each
 * caller follows it with ASSERT_TRUE. The fingerprint tests recompute the digest of Der(), format
 * it as colon-separated uppercase hex, and compare the result with both the member and the free
 * ComputeFingerprint. Fingerprint::Parse and Matches are checked against a table of well-formed
 * and ill-formed strings.
 */
#include "rtc/dtls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <regex>

namespace streamhop::rtc::dtls {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
// that return void. The error message is only read when generation failed.
std::shared_ptr<const Certificate> MustGenerate() {
  auto c = Certificate::Generate();
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

TEST(Certificate, IsSelfSignedEcdsaP256WithSha256) {
  auto cert = MustGenerate();
  ASSERT_TRUE(cert);
  X509* x = cert->NativeCertificate();
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // A signature that verifies under the certificate's own public key, together with the subject
  // equal to the issuer below, shows that the certificate is self-signed.
  EXPECT_EQ(X509_verify(x, pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_check_private_key(x, cert->NativeKey()), 1);
}

TEST(Certificate, ValidityIsBackdatedAndEndsAtExpires) {
  CertificateOptions opts;
  opts.validity = std::chrono::hours(24 * 30);
  opts.backdate = std::chrono::hours(24);
  auto c = Certificate::Generate(opts);
  ASSERT_TRUE(c);
  X509* x = (*c)->NativeCertificate();
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  // notBefore lies about a day in the past, notAfter about 30 days ahead.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), nullptr), 1);
  // The diff runs from notBefore to now, so a 24-hour backdate reads as exactly one day.
  EXPECT_EQ(days, 1);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x)), 1);
  // notAfter lies 30 days after issuance; time spent since then can make the diff from now read as
  // 29 days plus just under 86400 seconds.
  EXPECT_TRUE(days == 30 || (days == 29 && secs > 86000)) << days << " " << secs;
  auto exp = std::chrono::system_clock::to_time_t((*c)->Expires());
  EXPECT_NEAR(static_cast<double>(exp - now), 30 * 86400.0, 5);
}

TEST(Certificate, SerialsAndNamesDifferPerCertificate) {
  auto a = MustGenerate(), b = MustGenerate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(a->NativeCertificate()), X509_get0_serialNumber(b->NativeCertificate())),
      0);
  // Converting to a BIGNUM allocates a new one when nullptr is passed, so it is freed below after
  // the sign and zero checks.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(a->NativeCertificate()), nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_FALSE(BN_is_zero(bn));
  BN_free(bn);
  EXPECT_NE(X509_NAME_cmp(X509_get_subject_name(a->NativeCertificate()), X509_get_subject_name(b->NativeCertificate())),
            0);
  EXPECT_NE(a->GetFingerprint().value, b->GetFingerprint().value);
}

TEST(Certificate, FingerprintsInSdpFormMatchDigestOfDer) {
  auto cert = MustGenerate();
  ASSERT_TRUE(cert);
  std::vector<uint8_t> der = cert->Der();
  ASSERT_FALSE(der.empty());
  struct Case {
    const char* algorithm;
    const EVP_MD* md;
  } cases[] = {{"sha-1", EVP_sha1()}, {"sha-256", EVP_sha256()}, {"sha-384", EVP_sha384()}, {"SHA-512", EVP_sha512()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto fp = cert->ComputeFingerprint(c.algorithm);
    ASSERT_TRUE(fp) << fp.error().Message();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &n, c.md, nullptr), 1);
    std::string want;
    for (unsigned i = 0; i < n; ++i) {
      char b[4];
      // The first byte has no colon, so 3 bytes give "AB:CD:EF". A 4-byte buffer holds ":%02X"
      // plus its terminator.
      snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
      want += b;
    }
    EXPECT_EQ(fp->value, want);
    auto lower = [](std::string s) {
      for (char& ch : s) ch = static_cast<char>(tolower(ch));
      return s;
    };
    EXPECT_EQ(fp->algorithm, lower(c.algorithm));
    auto from_der = ComputeFingerprint(der, c.algorithm);
    ASSERT_TRUE(from_der);
    EXPECT_EQ(from_der->value, want);
  }
  const Fingerprint& sdp = cert->GetFingerprint();
  EXPECT_EQ(sdp.algorithm, "sha-256");
  // SHA-256 yields 32 bytes, which is 31 "XX:" groups and a final pair.
  EXPECT_TRUE(std::regex_match(sdp.ToString(), std::regex("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}"))) << sdp.ToString();
  EXPECT_FALSE(cert->ComputeFingerprint("md5"));
}

TEST(Fingerprint, ParseAndMatch) {
  struct Case {
    const char* in;
    bool ok;
    const char* algorithm;
    const char* value;
  } cases[] = {
      {"sha-256 AB:cd:01", true, "sha-256", "AB:CD:01"},
      {"  SHA-1\tab:CD \r", true, "sha-1", "AB:CD"},
      {"sha-256", false, "", ""},
      {"sha-256 ", false, "", ""},
      {"sha-256 ABCD", false, "", ""},
      {"sha-256 AB:C", false, "", ""},
      {"sha-256 AB:CG", false, "", ""},
      {"sha-256 AB:CD:", false, "", ""},
      {"sha-256 AB;CD", false, "", ""},
  };
  // Parsing trims surrounding whitespace, lower-cases the algorithm and upper-cases the hex. It
  // rejects a missing value, groups that are not exactly two hex digits, a trailing colon and any
  // separator other than ':'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto fp = Fingerprint::Parse(c.in);
    ASSERT_EQ(fp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(fp->algorithm, c.algorithm);
    EXPECT_EQ(fp->value, c.value);
  }
  // Matches ignores case in both the algorithm and the value, but requires them to be equal
  // otherwise.
  EXPECT_TRUE((Fingerprint{"SHA-256", "ab:cd"}).Matches(Fingerprint{"sha-256", "AB:CD"}));
  EXPECT_FALSE((Fingerprint{"sha-1", "AB:CD"}).Matches(Fingerprint{"sha-256", "AB:CD"}));
  EXPECT_FALSE((Fingerprint{"sha-256", "AB:CE"}).Matches(Fingerprint{"sha-256", "AB:CD"}));
}

}  // namespace
}  // namespace streamhop::rtc::dtls
