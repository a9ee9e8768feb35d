// Edits of a remote session description made before the stack sees it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rtc/sdp/sdp.h"

namespace streamhop::peerconnection {

// Merges fmtpParams ("name=value;name;...") into the Opus fmtp line of every audio section;
// the new values win. Fails with "failed to parse SDP: <cause>".
base::Result<std::string> ModifyOpusParams(std::string_view sdpStr, std::string_view fmtpParams);

// Adds "a=rtcp-fb:<opus pt> nack" to every audio section with Opus that lacks it.
base::Result<std::string> AddAudioNackFeedback(std::string_view sdpStr);

// Building blocks, visible for tests.
using FmtpParams = std::map<std::string, std::string>;
void modifyAudioCodecParams(rtc::sdp::SessionDescription& sd, std::string_view codecName, std::string_view fmtpParams);
// The payload type (as text) of the section's first rtpmap naming the codec, or "".
std::string findCodecPayloadType(const rtc::sdp::MediaDescription& media, std::string_view codecName);
void updateOrAddFmtp(rtc::sdp::MediaDescription& media, const std::string& payloadType, std::string_view fmtpParams);
FmtpParams parseFmtpParams(std::string_view params);
std::string formatFmtpParams(const FmtpParams& params);

}  // namespace streamhop::peerconnection
