// One "a=rtcp-fb" value of a codec, as negotiated and as the interceptors of its streams see it.
#pragma once

#include <string>

namespace streamhop::rtc::sdp {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir", ""
  bool operator==(const RtcpFeedback&) const = default;
};

}  // namespace streamhop::rtc::sdp
