/*
 * Masks the value after each ICE password attribute in a body before it is logged, keeping the key
 * and all other text as it was.
 */
#include "fetcher/fetcher.h"

namespace streamhop::fetcher {

std::string RedactBodyForLog(std::string_view body) {
  static constexpr std::string_view kKey = "a=ice-pwd:";
  std::string out;
  out.reserve(body.size());
  size_t pos = 0;
  for (;;) {
    size_t at = body.find(kKey, pos);
    if (at == std::string_view::npos) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, at - pos + kKey.size()));
    // The value ends at a line break, a backslash or a quote, so it also stops inside JSON-escaped
    // text.
    size_t end = body.find_first_of("\r\n\\\"", at + kKey.size());
    if (end == std::string_view::npos) end = body.size();
    if (end > at + kKey.size()) out += "[redacted]";
    pos = end;
  }
  return out;
}

}  // namespace streamhop::fetcher
