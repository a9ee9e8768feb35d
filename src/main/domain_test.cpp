/*
 * Tests deriveSHPDomain on a table of URLs that either give a domain or fail with the "missing
 * 'api.' prefix" message, plus URLs that fail at parsing.
 */
#include "main/domain.h"

#include <gtest/gtest.h>

namespace streamhop::main {
namespace {

// The prefix check is exact and case-sensitive, an IPv6 literal has no "api." host, and a URL with
// no scheme has no host at all, so each fails on the prefix.
TEST(DeriveSHPDomainTest, Table) {
  const std::string kNotAPI = "cwURL does not appear to be a valid Orvane API URL (missing 'api.' prefix)";
  struct Case {
    std::string url;
    std::string domain;  // empty: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {"https://api.example.com", "shp.example.com", ""},
      {"https://api.example.com:8443/v1/", "shp.example.com", ""},
      {"http://user:pw@api.staging.example.org/x?y=1", "shp.staging.example.org", ""},
      {"http://api.localhost:39123", "shp.localhost", ""},
      {"https://api.", "shp.", ""},
      {"https://API.example.com", "", kNotAPI},
      {"https://apix.example.com", "", kNotAPI},
      {"https://www.api.example.com", "", kNotAPI},
      {"https://[::1]:443/", "", kNotAPI},
      {"api.example.com", "", kNotAPI},  // no scheme: no host
      {"", "", kNotAPI},
  };
  for (const auto& c : cases) {
    auto r = deriveSHPDomain(c.url);
    if (c.domain.empty()) {
      // When the call wrongly succeeds, the streamed *r shows which domain it gave.
      ASSERT_FALSE(r.has_value()) << c.url << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error) << c.url;
    } else {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().Message();
      EXPECT_EQ(*r, c.domain) << c.url;
    }
  }
}

TEST(DeriveSHPDomainTest, UnparsableURL) {
  // A non-numeric port, an unclosed IPv6 bracket and a space in the host must each fail with the
  // parse-error prefix instead of reaching the prefix check.
  for (std::string bad : {"http://api.example.com:port/", "http://[::1/", "http://api.exa mple.com/"}) {
    auto r = deriveSHPDomain(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed to parse CW URL: ")) << r.error().Message();
  }
}

}  // namespace
}  // namespace streamhop::main
