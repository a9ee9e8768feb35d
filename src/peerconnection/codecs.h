// Codec definitions every leg registers with the media stack.
#pragma once

#include <cstdint>

#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"
#include "rtc/pc/types.h"

namespace streamhop::peerconnection {

inline constexpr uint8_t OpusPayloadType = 111;
inline constexpr uint8_t H264PayloadType = 98;
inline constexpr uint8_t RtxPayloadType = 99;
inline constexpr uint8_t RedOpusPayloadType = 63;

rtc::pc::RTPCodecParameters OpusCodec();
rtc::pc::RTPCodecParameters H264Codec();
rtc::pc::RTPCodecParameters H264NoFeedbackCodec();
rtc::pc::RTPCodecParameters RtxCodec();
rtc::pc::RTPCodecParameters RedOpusCodec();

// Appends the redundant audio encoder (RED packets of payload type RedOpusPayloadType) to the
// registry and registers "audio/red" for audio.
void ConfigureRedundantAudioEncoder(rtc::pc::MediaEngine& mediaEngine, rtc::interceptor::Registry& interceptorRegistry);

// The simulcast header extensions (MID, RID, repaired RID) for video; an audio-only offer does
// not carry them. Registered before a chain's (chains.h), they keep the first ids.
void RegisterSimulcastHeaderExtensions(rtc::pc::MediaEngine& mediaEngine);

}  // namespace streamhop::peerconnection
