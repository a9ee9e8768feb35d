// The fetcher's cookie store and how the desktop client's cookies enter it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include "fetcher/cookie.h"
#include "fetcher/multi.h"
#include "fetcher/url.h"

namespace streamhop::fetcher::detail {

// The process-wide cookie store, shared by every call's easy handle.
struct CookieJar {
  CURLSH* share = nullptr;
  // Taken and released by curl around its own shared data; they guard nothing of ours.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CookieJar() {
    CurlGlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CookieJar() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieJar*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<CookieJar*>(user)->locks[data].unlock(); }

  // Points h at the store and puts the client's cookies in it for url's host.
  void Use(CURL* h, const std::vector<Cookie>& cookies, const UrlParts& url);
};

}  // namespace streamhop::fetcher::detail
