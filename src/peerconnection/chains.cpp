/*
 * Turns each InterceptorChain entry into registry additions and media-engine registrations, using
 * a visitor with one overload per entry type. Entries are visited in list order, so interceptors
 * reach the registry in that order. Some overloads only configure the engine, and others hand off
 * to configure helpers that take the registry.
 */
#include "peerconnection/chains.h"

#include "peerconnection/codecs.h"
#include "rtc/interceptor/nack_generator.h"
#include "rtc/interceptor/receiver_report.h"
#include "rtc/interceptor/sender_report.h"
#include "rtc/interceptor/stats.h"
#include "rtc/interceptor/twcc.h"

namespace streamhop::peerconnection {

namespace {

namespace icpt = rtc::interceptor;
using rtc::pc::MediaEngine;
using rtc::pc::MediaKind;

// Holds references, so the engine and registry must outlive the visit.
struct Adder {
  MediaEngine& media;
  icpt::Registry& registry;

  void operator()(const chain::PacketDropper& e) const { icpt::ConfigurePacketDropperInterceptor(registry, e.rate); }
  void operator()(const chain::PacketDelayer& e) const {
    icpt::ConfigurePacketDelayerInterceptor(registry, e.ctx, e.delay);
  }
  void operator()(const chain::RedundantAudio&) const { ConfigureRedundantAudioEncoder(media, registry); }
  void operator()(const chain::ReceiverReports&) const { registry.Add(icpt::NewReceiverReportInterceptor()); }
  void operator()(const chain::SenderReports&) const { registry.Add(icpt::NewSenderReportInterceptor()); }
  void operator()(const chain::Statistics&) const { registry.Add(icpt::NewStatsInterceptor()); }
  void operator()(const chain::TransportCC&) const {
    for (auto kind : {MediaKind::kAudio, MediaKind::kVideo}) {
      (void)media.RegisterHeaderExtension({icpt::kTransportCCURI}, kind);
      media.RegisterFeedback({"transport-cc", ""}, kind);
    }
    registry.Add(icpt::NewTWCCReceiverInterceptor());
  }
  void operator()(const chain::NackGenerator& e) const {
    auto generator = icpt::NewGeneratorInterceptor(
        {icpt::GeneratorInterval(e.interval), icpt::GeneratorMaxNacksPerPacket(e.maxNacksPerPacket)});
    // The repair statistics are hooked to the generator before it enters the registry.
    icpt::RegisterNackRepairStats(*generator);
    registry.Add(generator);
    for (auto kind : e.feedback) media.RegisterFeedback({"nack", ""}, kind);
  }
  void operator()(const chain::NackResponder& e) const {
    registry.Add(icpt::NewNackResponderInterceptor(e.options));
    for (auto kind : e.feedback) media.RegisterFeedback({"nack", ""}, kind);
  }
};

}  // namespace

void ConfigureInterceptorChain(const InterceptorChain& chain, MediaEngine& mediaEngine, icpt::Registry& registry) {
  const Adder add{mediaEngine, registry};
  // std::visit calls the overload for the alternative each entry holds; adding a ChainEntry
  // alternative without an Adder overload fails to compile.
  for (const auto& entry : chain) std::visit(add, entry);
}

}  // namespace streamhop::peerconnection
