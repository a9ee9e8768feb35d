/*
 * Splits a URL into scheme, host and path using curl's URL parser, then lowercases the scheme and
 * host and strips the brackets from an IPv6 host. A parse failure returns an error that names the
 * URL and carries curl's message.
 */
#include "fetcher/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace streamhop::fetcher::detail {

base::Result<UrlParts> SplitUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Fail("out of memory");
  UrlParts out;
  // CURLU_NON_SUPPORT_SCHEME lets a URL parse even when curl cannot fetch its scheme.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string msg = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return base::Fail("parse \"" + url + "\": " + msg);
  }
  // A part that curl does not return stays an empty string.
  auto part = [&](CURLUPart what, std::string& dst) {
    char* v = nullptr;
    if (curl_url_get(u, what, &v, 0) == CURLUE_OK && v) {
      dst = v;
      curl_free(v);
    }
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_HOST, out.host);
  part(CURLUPART_PATH, out.path);
  curl_url_cleanup(u);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), [](unsigned char c) { return std::tolower(c); });
  // For example, "[::1]" becomes "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

}  // namespace streamhop::fetcher::detail
