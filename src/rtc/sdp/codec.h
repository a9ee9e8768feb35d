// Codec records read from media sections, and codec matching for answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/sdp/rtcp_feedback.h"
#include "rtc/sdp/sdp.h"

namespace streamhop::rtc::sdp {

struct Codec {
  uint8_t payload_type = 0;
  std::string mime_type;  // "<kind>/<encoding>", e.g. "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;  // 0 when the rtpmap gives none
  std::string fmtp;       // parameters after "a=fmtp:<pt> "
  std::vector<RtcpFeedback> rtcp_feedback;

  // The encoding name after the "/" of the MIME type.
  std::string_view Encoding() const;
  bool operator==(const Codec&) const = default;
};

// True for MIME types compared case-insensitively.
bool MimeTypeIs(std::string_view mime_type, std::string_view expected);

// The codecs of a section in m= line order: rtpmap (or the static payload table), first
// fmtp, and the rtcp-fb lines of that payload type or "*". Formats without either are left out.
std::vector<Codec> CodecsFromMedia(const MediaDescription& media);

// Writes the section's formats and its rtpmap, rtcp-fb and fmtp lines for these codecs.
void AddCodecs(MediaDescription& media, const std::vector<Codec>& codecs);

// Whether two codecs are the same format: MIME type, clock rate, channels, and for H.264
// the profile (profile_idc and constraint flags; the level may differ) and
// packetization-mode, for VP9 the profile-id. Not meant for RTX or RED, whose match depends
// on the codecs they refer to (see NegotiateCodecs).
bool CodecsMatch(const Codec& local, const Codec& remote);

// The codecs of an answer to remote_codecs: those of the remote list, in its order and with
// its payload types, that one of local matches. RTX matches when its apt names a negotiated
// codec whose local match has an RTX of its own; RED when every codec it names is
// negotiated. A negotiated codec takes the local fmtp (RTX and RED: the remote's, which uses
// the remote payload types) and the feedback both sides list.
std::vector<Codec> NegotiateCodecs(const std::vector<Codec>& local, const std::vector<Codec>& remote_codecs);
std::vector<Codec> NegotiateCodecs(const std::vector<Codec>& local, const MediaDescription& remote);

}  // namespace streamhop::rtc::sdp
