// Mirrors the life of every peer connection to an optional local debug listener, in the shape of
// a WebRTC-internals page. Nothing is ever reported back: answers and failures are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace streamhop::webrtcinternals {

inline constexpr int64_t httpClientTimeoutMs = 500;

struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request; the answer's status (its body is not read).
  virtual base::Result<int> Do(const HTTPRequest& req) = 0;
};

// libcurl without a cookie jar or proxy, each request limited to timeoutMs.
std::shared_ptr<HTTPClient> NewHTTPClient(int64_t timeoutMs = httpClientTimeoutMs);

struct AddPeerConnectionEvent {
  int64_t lid = 0;
  int64_t pid = 0;
  int64_t rid = 0;
  std::string rtcConfiguration;
  std::string url;
  template <class V>
  void VisitFields(V& v) {
    v("lid", lid);
    v("pid", pid);
    v("rid", rid);
    v("rtcConfiguration", rtcConfiguration);
    v("url", url);
  }
};

struct PeerConnectionUpdateEvent {
  int64_t lid = 0;
  int64_t rid = 0;
  std::string time;
  std::string type;
  std::string value;
  template <class V>
  void VisitFields(V& v) {
    v("lid", lid);
    v("rid", rid);
    v("time", time);
    v("type", type);
    v("value", value);
  }
};

struct RemovePeerConnectionUpdate {
  int64_t lid = 0;
  int64_t rid = 0;
  template <class V>
  void VisitFields(V& v) {
    v("lid", lid);
    v("rid", rid);
  }
};

// Entries of a statistics report; a list without entries is written as null.
struct ReportList {
  std::vector<base::json::Json> entries;
};

// One peer connection's statistics as the administrative endpoint lists them.
struct WebRTCStats {
  int64_t Lid = 0;
  int64_t Rid = 0;
  std::string ConnectionID;
  std::string InterfaceID;
  std::string Direction;  // "send", "receive" or empty
  ReportList Reports;
  template <class V>
  void VisitFields(V& v) {
    v("lid", Lid);
    v("rid", Rid);
    v("connectionID", ConnectionID, base::json::kOmitEmpty);
    v("interfaceID", InterfaceID);
    v("direction", Direction);
    v("reports", Reports);
  }
};

class Client {
 public:
  Client(std::string baseURL, std::shared_ptr<HTTPClient> httpClient)
      : baseURL_(std::move(baseURL)), httpClient_(std::move(httpClient)) {}

  void AddPeerConnection(int64_t lid, const std::string& url, const base::json::Json& configuration);
  void PeerConnectionUpdated(int64_t lid, const std::string& eventType, const std::string& eventValue);
  void RemovePeerConnection(int64_t lid);

  const std::string& baseURL() const { return baseURL_; }

 private:
  template <class T>
  void send(const std::string& path, const T& payload);

  std::string baseURL_;  // empty: switched off
  std::shared_ptr<HTTPClient> httpClient_;
};

// A client for 127.0.0.1:port; switched off unless 0 < port <= 65535.
std::shared_ptr<Client> NewClient(int64_t port);
// The port SHPI_PORT names; 0 when unset or not a decimal integer.
int64_t PortFromEnvironment();
// The process-wide client, built from SHPI_PORT when the process starts.
const std::shared_ptr<Client>& DefaultClient();

// The next process-wide local id: 0, 1, 2, … in call order.
int64_t GetNextLid();

// The "time" text of an update: milliseconds since the epoch in "%e" form.
std::string formatEventTime(double unixMillis);

}  // namespace streamhop::webrtcinternals

namespace streamhop::base::json {
template <>
struct Codec<webrtcinternals::ReportList> {
  static Result<Json> To(const webrtcinternals::ReportList& v) {
    if (v.entries.empty()) return Json(nullptr);
    return ToJson(v.entries);
  }
  static Status From(const Json& j, webrtcinternals::ReportList& out) { return FromJson(j, out.entries); }
};
}  // namespace streamhop::base::json
