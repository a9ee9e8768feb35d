// The router's own view of an HTTP exchange, free of the server library so that handlers,
// the multiplexer and tests never include it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace streamhop::websocket {
class WSConn;
}  // namespace streamhop::websocket

namespace streamhop::router {

// Header fields in arrival order; names compared without regard to letter case.
class Headers {
 public:
  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of name with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using base::EqualFold;

// Wildcard values matched by the multiplexer, percent-decoded.
using PathValues = std::map<std::string, std::string>;

struct Request {
  std::string method;
  std::string path;      // escaped, without the query
  std::string rawQuery;  // without "?"
  Headers header;
  int64_t contentLength = -1;  // -1: no Content-Length declared
  std::string body;            // the whole body as received (bounded by the server)
  std::string remoteAddr;
  // Ends when the client goes away or the answer is complete.
  base::ContextPtr ctx = base::Background();
  PathValues pathValues;

  // Takes the connection over as a server-side WebSocket with the given read limit; set by the
  // server, absent where the request did not come over a connection (tests).
  std::function<base::Result<std::shared_ptr<websocket::WSConn>>(int64_t readLimit)> upgradeWebSocket;

  std::string PathValue(const std::string& name) const;
};

// A buffered answer: the server writes it after the handler returns.
struct Response {
  int status = 0;  // 0: not set yet, written as 200
  Headers header;
  std::string body;

  void WriteHeader(int code) {
    if (status == 0) status = code;
  }
  void Write(std::string_view data) {
    if (status == 0) status = 200;
    body.append(data);
  }
  int StatusCode() const { return status == 0 ? 200 : status; }
};

// Thrown by a handler to make the server drop the connection without an answer.
struct AbortHandler {};

using HandlerFunc = std::function<void(Response&, Request&)>;

// A plain-text answer: the message and a newline, with the sniffing guard.
void WriteError(Response& w, std::string_view message, int status);

}  // namespace streamhop::router
