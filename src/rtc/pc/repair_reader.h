// Hands every bound retransmission stream to the reader in rtc/interceptor/rtx_reader.h,
// which feeds the stream's track.
#pragma once

#include "rtc/pc/api.h"
#include "rtc/pc/track.h"

namespace streamhop::rtc::pc {

// Starts the reading task of one bound retransmission stream.
void ReadRepairStream(RepairStream stream);

// Every peer connection built from these settings then binds its retransmission streams to
// the interceptor chain and reads them into their tracks' repair queues.
void ConfigureRepairStreamReader(SettingEngine& settings);

}  // namespace streamhop::rtc::pc
