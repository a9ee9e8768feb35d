#include "fetcher/jar.h"

namespace streamhop::fetcher::detail {

void CookieJar::Use(CURL* h, const std::vector<Cookie>& cookies, const UrlParts& url) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk

  // The client's cookies become host-only cookies of the backend's host (session lifetime),
  // replacing earlier ones of the same name, host and path.
  // They are marked secure where the connection counts as secure (https, or loopback, which
  // curl treats as a secure context): curl keeps "__Secure-" and "__Host-" cookies only then.
  const std::string cookiePath = DefaultCookiePath(url.path);
  const bool secure = url.scheme == "https" || url.host == "localhost" || url.host == "127.0.0.1" || url.host == "::1";
  for (const auto& c : cookies) {
    const std::string path = c.Name.starts_with("__Host-") ? "/" : cookiePath;
    std::string line =
        url.host + "\tFALSE\t" + path + (secure ? "\tTRUE" : "\tFALSE") + "\t0\t" + c.Name + "\t" + c.Value;
    curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
  }
}

}  // namespace streamhop::fetcher::detail
