// One WebSocket connection as its users need it, whichever side opened it. Blocking calls;
// reads and writes may run at the same time on different tasks, but at most one read and one
// write at a time. A deadline that passes during a read or write fails it and ends the
// connection; Close unblocks everything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace streamhop::websocket {

// RFC 6455 opcodes.
enum MessageType : int {
  kTextMessage = 1,
  kBinaryMessage = 2,
  kCloseMessage = 8,
  kPingMessage = 9,
  kPongMessage = 10,
};

struct WSMessage {
  int type = kTextMessage;
  std::string data;
};

// Payload of the error a read returns once the peer closed: the close code (1005 when the
// close frame had none, 1006 when the connection ended without one) and the reason text.
struct CloseError {
  int code = 0;
  std::string text;
};
// The close code on err's chain, if any.
std::optional<int> CloseCode(const base::Error& err);
base::Error NewCloseError(int code, std::string text);

// Payload of the error of a read or write whose deadline passed.
struct TimeoutError {};
bool IsTimeout(const base::Error& err);
base::Error NewTimeoutError();

// The close payload that WriteMessage(kCloseMessage, …) sends: the code then the reason.
std::string FormatCloseMessage(int code, std::string_view text);

class WSConn {
 public:
  virtual ~WSConn() = default;
  // Shuts the network connection at once, without a close frame. Idempotent.
  virtual base::Status Close() = 0;
  // The next data message (text or binary). Pings are answered, pongs go to the pong handler,
  // a close frame is answered and reported as a CloseError.
  virtual base::Result<WSMessage> ReadMessage() = 0;
  // Called during a read for every pong with its payload; an error fails that read.
  virtual void SetPongHandler(std::function<base::Status(std::string_view)> handler) = 0;
  // nullopt: no deadline. Applies to a read in progress as well.
  virtual base::Status SetReadDeadline(std::optional<base::Clock::time_point> deadline) = 0;
  virtual base::Status SetWriteDeadline(std::optional<base::Clock::time_point> deadline) = 0;
  // Sends one message: text or binary as a whole message, ping or pong with a payload of at
  // most 125 bytes, close with a FormatCloseMessage payload (it waits for the peer's close
  // frame, bounded by the write deadline).
  virtual base::Status WriteMessage(int type, std::string_view data) = 0;
};

}  // namespace streamhop::websocket
