/*
 * Fills a Transfer from curl's header and write callbacks. Each status line resets the per-answer
 * state, so interim 1xx answers and redirects leave only the final answer's values. The blank line
 * ending a final answer's headers checks the declared length against the limit. Body bytes go into
 * the buffer until the limit would be passed; tooLarge is then set and a short return makes curl
 * abort. Attach must point the handle at the Transfer before the transfer runs.
 */
#include "fetcher/transfer.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "base/strings.h"

namespace streamhop::fetcher::detail {

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

namespace {

using base::EqualFold;

// Refuses a chunk that would pass maxBody as a whole rather than storing part of it: with maxBody
// 100 and 90 bytes held, a 20-byte chunk is refused.
size_t WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.Size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  // A failed mapping also aborts, but leaves tooLarge false.
  if (!t->body.Append(data, len)) return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  return len;
}

// The value of a header line when its name is `name`.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  // The colon must follow the name directly, so "Content-Length :" does not match;
  // "content-length: 42\r\n" gives "42".
  if (line.size() <= name.size() || line[name.size()] != ':' || !EqualFold(line.substr(0, name.size()), name))
    return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new answer, whether a redirect or an interim 1xx, so state from an
  // earlier one is dropped.
  if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    t->statusText.clear();
    t->declaredLength.reset();
    t->encoded = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    int code = 0;
    size_t i = 0;
    // Reads at most three digits: "HTTP/1.1 404 Not Found\r\n" gives 404 and "404 Not Found"; with
    // no reason the standard phrase is used, as in "204 No Content".
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
      code = code * 10 + (rest[i++] - '0');
    t->lastStatus = code;
    std::string_view reason = rest.substr(i);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    t->statusText =
        std::to_string(code) + " " + (reason.empty() ? std::string(ReasonPhrase(code)) : std::string(reason));
  } else if (line == "\r\n" || line == "\n") {
    // Interim 1xx answers end their headers too, but another status line follows, so they are not
    // checked.
    if (t->lastStatus >= 200) {
      t->headersDone = true;
      // An answer that declares more than the limit is refused before any of it is read.
      const bool bodyFollows = !t->head && t->lastStatus != 204 && t->lastStatus != 304;
      // HEAD answers, 204 and 304 carry no body whatever the length says, and with an encoding the
      // declared length is not the body's, so neither case is checked.
      if (bodyFollows && !t->encoded && t->declaredLength && *t->declaredLength > t->maxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
      }
    }
  } else if (auto v = HeaderValue(line, "Content-Length")) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Only a length that parses whole is kept; "12abc" or a value overflowing 64 bits leaves it
    // unset.
    if (ec == std::errc() && end == v->data() + v->size()) t->declaredLength = n;
  } else if (auto v = HeaderValue(line, "Content-Encoding")) {
    // An empty value or identity counts as unencoded.
    t->encoded = !v->empty() && !EqualFold(*v, "identity");
  }
  return size * n;
}

}  // namespace

// Both callbacks receive t through their data pointer.
void Attach(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
}

}  // namespace streamhop::fetcher::detail
