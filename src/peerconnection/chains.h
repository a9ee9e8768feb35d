// The interceptor chains of the service's peer connections, built from each leg's list of what
// it needs. An entry names one interceptor with its options; the chain keeps the list's order,
// the first entry nearest the network in both directions. Each entry also registers with the
// media engine what its interceptor needs negotiated (a codec, feedback, a header extension).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/nack_responder.h"
#include "rtc/pc/api.h"
#include "rtc/pc/types.h"

namespace streamhop::peerconnection {

namespace chain {

// Drops a share of the RTP packets both ways, at the path's rate.
struct PacketDropper {
  std::shared_ptr<rtc::interceptor::PacketDropperDropRate> rate;
};
// Holds the RTP packets back both ways by the path's delay; its tasks end with ctx.
struct PacketDelayer {
  base::ContextPtr ctx;
  std::shared_ptr<rtc::interceptor::PacketDelayerDelay> delay;
};
// Each sent audio packet carries the one before it ("audio/red", RedOpusPayloadType).
struct RedundantAudio {};
struct ReceiverReports {};
struct SenderReports {};
// The statistics report's loss, jitter and feedback counts.
struct Statistics {};
// Congestion feedback on received streams; the extension and "transport-cc" for audio and video.
struct TransportCC {};
// Asks for lost received packets, its repair statistics findable by the connection's id;
// "nack" feedback is negotiated for the kinds listed.
struct NackGenerator {
  base::Duration interval;
  uint16_t maxNacksPerPacket = 0;
  std::vector<rtc::pc::MediaKind> feedback;
};
// Resends what the peer asks for, on the streams the options' filter takes; "nack" feedback is
// negotiated for the kinds listed.
struct NackResponder {
  rtc::interceptor::NackResponderOptions options;
  std::vector<rtc::pc::MediaKind> feedback;
};

}  // namespace chain

using ChainEntry = std::variant<chain::PacketDropper, chain::PacketDelayer, chain::RedundantAudio,
                                chain::ReceiverReports, chain::SenderReports, chain::Statistics, chain::TransportCC,
                                chain::NackGenerator, chain::NackResponder>;
using InterceptorChain = std::vector<ChainEntry>;

// Adds the chain's interceptors to the registry, in order, and their negotiation to the engine.
void ConfigureInterceptorChain(const InterceptorChain& chain, rtc::pc::MediaEngine& mediaEngine,
                               rtc::interceptor::Registry& registry);

}  // namespace streamhop::peerconnection
