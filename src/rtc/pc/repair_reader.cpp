/*
 * Turns each bound retransmission stream into a repair target for its track, then starts the
 * interceptor reader that feeds repaired packets through that target.
 */
#include "rtc/pc/repair_reader.h"

#include "rtc/interceptor/rtx_reader.h"

namespace streamhop::rtc::pc {

void ReadRepairStream(RepairStream stream) {
  auto track = std::move(stream.track);
  interceptor::RepairTarget target{track->PayloadType(), track->SSRC(), [track](interceptor::RepairedPacket r) {
                                     // Returns false only when the track reports kClosed; every
                                     // other offer result counts as true.
                                     return track->OfferRepair(std::move(r)) != TrackRemote::OfferResult::kClosed;
                                   }};
  interceptor::StartRepairStreamReader(std::move(stream.reader), std::move(target));
}

void ConfigureRepairStreamReader(SettingEngine& settings) { settings.SetRepairStreamReader(ReadRepairStream); }

}  // namespace streamhop::rtc::pc
