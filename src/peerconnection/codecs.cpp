/*
 * Builds the codec parameter sets the media stack registers, each bound to its payload-type
 * constant: Opus, H264 with and without RTCP feedback, RTX for H264, and RED over Opus. The two
 * helpers at the end add RED and the video simulcast header extensions to a caller's engine and
 * registry, and discard the registration results.
 */
#include "peerconnection/codecs.h"

#include <string>

#include "rtc/interceptor/red_encoder.h"

namespace streamhop::peerconnection {

using rtc::pc::RTPCodecParameters;

RTPCodecParameters OpusCodec() {
  return {{"audio/opus", 48000, 2, "stereo=1;sprop-stereo=1;minptime=20;maxptime=20;ptime=20", {}}, OpusPayloadType};
}

RTPCodecParameters H264Codec() {
  auto c = H264NoFeedbackCodec();
  // Starts from the no-feedback codec, so the two differ only in this list: REMB, FIR, NACK and
  // PLI.
  c.capability.rtcp_feedback = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  return c;
}

RTPCodecParameters H264NoFeedbackCodec() {
  return {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", {}},
          H264PayloadType};
}

RTPCodecParameters RtxCodec() {
  // With H264PayloadType 98 the fmtp reads "apt=98", so retransmissions belong to H264.
  return {{"video/rtx", 90000, 0, "apt=" + std::to_string(H264PayloadType), {}}, RtxPayloadType};
}

RTPCodecParameters RedOpusCodec() {
  // Both RED blocks are Opus, so with payload type 111 the fmtp is "111/111".
  return {{"audio/red", 48000, 2, std::to_string(OpusPayloadType) + "/" + std::to_string(OpusPayloadType), {}},
          RedOpusPayloadType};
}

void ConfigureRedundantAudioEncoder(rtc::pc::MediaEngine& mediaEngine,
                                    rtc::interceptor::Registry& interceptorRegistry) {
  interceptorRegistry.Add(rtc::interceptor::NewRedundantAudioEncoderInterceptor(RedOpusPayloadType));
  (void)mediaEngine.RegisterCodec(RedOpusCodec(), rtc::pc::MediaKind::kAudio);
}

void RegisterSimulcastHeaderExtensions(rtc::pc::MediaEngine& mediaEngine) {
  for (const char* uri : {"urn:ietf:params:rtp-hdrext:sdes:mid", "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                          "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"}) {
    (void)mediaEngine.RegisterHeaderExtension({uri}, rtc::pc::MediaKind::kVideo);
  }
}

}  // namespace streamhop::peerconnection
