/*
 * Builds the errors a WebSocket read or write reports, with a CloseError or TimeoutError payload
 * that CloseCode and IsTimeout look up again on the error. It also encodes the payload of an
 * outgoing close frame.
 */
#include "websocket/wsconn.h"

namespace streamhop::websocket {
namespace {

// Gives the label for each close code listed in RFC 6455. Any other code gives an empty string,
// and NewCloseError then adds no label.
const char* CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    default:
      return "";
  }
}

}  // namespace

// For example, code 1000 with text "bye" gives "websocket closed with code 1000 (normal closure):
// bye". Code 4000 with empty text gives only "websocket closed with code 4000".
base::Error NewCloseError(int code, std::string text) {
  std::string msg = "websocket closed with code " + std::to_string(code);
  if (const char* t = CloseCodeText(code); *t) msg += std::string(" (") + t + ")";
  if (!text.empty()) msg += ": " + text;
  return base::Error::WithPayload(std::move(msg), CloseError{code, std::move(text)});
}

std::optional<int> CloseCode(const base::Error& err) {
  if (const CloseError* c = base::As<CloseError>(err)) return c->code;
  return std::nullopt;
}

base::Error NewTimeoutError() { return base::Error::WithPayload("i/o timeout", TimeoutError{}); }

bool IsTimeout(const base::Error& err) { return base::As<TimeoutError>(err) != nullptr; }

std::string FormatCloseMessage(int code, std::string_view text) {
  std::string out;
  if (code == 1005) return out;  // "no status" is never sent on the wire
  // The code is written as two big-endian bytes, then the reason follows unchanged; for example,
  // 1000 gives 0x03 0xE8.
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(text);
  return out;
}

}  // namespace streamhop::websocket
