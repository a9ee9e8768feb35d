// NACK generation (RFC 4585 generic NACK) for received media streams, with statistics of how
// each requested sequence number was repaired: in time, too late, twice or never, and how
// long the repair took. The statistics reach the inbound-rtp entries of the stack's report.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/lock.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/interceptor/logger.h"
#include "rtc/interceptor/ticker.h"
#include "rtc/rtp/receive_log.h"

namespace streamhop::rtc::interceptor {

using Clock = std::chrono::steady_clock;

struct RepairStats {
  uint64_t NACKRequestsSent = 0;
  uint64_t PacketsRequested = 0;
  uint64_t PacketsRequestedInJump = 0;
  uint64_t RetransmittedPacketsReceived = 0;
  uint64_t RetransmittedBytesReceived = 0;
  uint64_t PacketsRepaired = 0;
  uint64_t DuplicateRetransmissions = 0;
  uint64_t LateRetransmissions = 0;
  uint64_t RequestedPacketsReceived = 0;
  uint64_t PacketsUnrepaired = 0;
  std::chrono::nanoseconds TotalRepairDelay{0};
  uint64_t RepairDelayCount = 0;
  uint64_t RepairsUnder200ms = 0;
  uint64_t Repairs200To500ms = 0;
  uint64_t Repairs500To1000ms = 0;
  uint64_t RepairsOver1000ms = 0;
};

class RepairStatsGetter {
 public:
  virtual ~RepairStatsGetter() = default;
  // The stream's counters, and whether the stream has repair state.
  virtual std::pair<interceptor::RepairStats, bool> RepairStats(uint32_t ssrc) = 0;
};
using RepairStatsGetterPtr = std::shared_ptr<RepairStatsGetter>;

inline constexpr std::array<std::chrono::milliseconds, 3> repairDelayBounds = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

struct repairCounters {
  std::atomic<uint64_t> nackRequestsSent{0}, packetsRequested{0}, packetsRequestedInJump{0}, retransmittedPackets{0},
      retransmittedBytes{0}, repaired{0}, duplicates{0}, late{0}, receivedOriginal{0}, unrepaired{0};
  std::atomic<int64_t> totalRepairDelay{0};  // nanoseconds
  std::atomic<uint64_t> repairDelayCount{0};
  std::array<std::atomic<uint64_t>, 4> delayBuckets{};
};

struct pendingHole {
  Clock::time_point firstNACK{};
  uint32_t seen = 0;
  uint16_t seq = 0;
  bool active = false;
  bool inJump = false;
};

struct streamRepair {
  streamRepair(std::shared_ptr<rtp::ReceiveLog> l, uint16_t size) : log(std::move(l)), pending(size) {}

  const std::shared_ptr<rtp::ReceiveLog> log;
  repairCounters counters;
  base::PlainMutex mu;
  std::vector<pendingHole> pending GUARDED_BY(mu);
  int64_t active GUARDED_BY(mu) = 0;
  uint32_t tick GUARDED_BY(mu) = 0;

  void onTick(const std::vector<uint16_t>& missing, const std::vector<uint16_t>& requested, Clock::time_point now)
      REQUIRES(mu);
  void onRepair(uint16_t seq, size_t payloadLen, Clock::time_point now);
  void resolve(pendingHole& h) REQUIRES(mu);
};

class GeneratorInterceptor;
using GeneratorOption = std::function<base::Status(GeneratorInterceptor&)>;

class GeneratorInterceptor : public Interceptor,
                             public StatsContributor,
                             public RepairStatsGetter,
                             public std::enable_shared_from_this<GeneratorInterceptor> {
 public:
  GeneratorInterceptor();
  ~GeneratorInterceptor() override;

  RTCPWriterPtr BindRTCPWriter(RTCPWriterPtr writer) override;
  RTPReaderPtr BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) override;
  void UnbindRemoteStream(const StreamInfo& info) override;
  base::Status Close() override;
  std::pair<interceptor::RepairStats, bool> RepairStats(uint32_t ssrc) override;
  // Adds the repair keys when this peer connection's generator was registered.
  void PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) override;

  // One tick at the given time: the NACKs it would write.
  std::vector<rtc::rtcp::PacketPtr> tickOnce(Clock::time_point now, uint32_t senderSSRC);
  // Observes one retransmission of the stream with this RTX SSRC.
  void observeRepair(uint32_t rtxSSRC, std::span<const uint8_t> packet);

  std::function<bool(const StreamInfo&)> streamsFilter;
  uint16_t size = 512;
  uint16_t skipLastN = 0;
  uint16_t maxNacksPerPacket = 0;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  base::ClockPtr clock = base::RealClock();
  LeveledLoggerPtr log;
  // NACK write failures: at most one line per interval.
  base::Duration logInterval = std::chrono::seconds(1);
  std::string id;  // the peer connection's

 private:
  bool buildNack(uint32_t ssrc, const std::vector<uint16_t>& missing, std::vector<uint16_t>& requested)
      REQUIRES(receiveLogsMu_);

  base::PlainMutex m_;
  bool close_ GUARDED_BY(m_) = false;
  Ticker wg_;
  base::PlainMutex receiveLogsMu_;
  std::map<uint32_t, std::map<uint16_t, uint16_t>> nackCountLogs_ GUARDED_BY(receiveLogsMu_);
  std::map<uint32_t, std::shared_ptr<rtp::ReceiveLog>> receiveLogs_ GUARDED_BY(receiveLogsMu_);
  std::map<uint32_t, uint32_t> rtxToMedia_ GUARDED_BY(receiveLogsMu_);
  std::map<uint32_t, std::shared_ptr<streamRepair>> streams_ GUARDED_BY(receiveLogsMu_);
  // Reused by every tick.
  std::vector<uint16_t> missing_ GUARDED_BY(receiveLogsMu_), requested_ GUARDED_BY(receiveLogsMu_);
};

class GeneratorInterceptorFactory : public Factory {
 public:
  base::Result<InterceptorPtr> NewInterceptor(const std::string& id) override;
  std::vector<GeneratorOption> opts;
  std::function<void(const std::string&, RepairStatsGetterPtr)> onNewPeerConnection;
};

std::shared_ptr<GeneratorInterceptorFactory> NewGeneratorInterceptor(std::vector<GeneratorOption> options = {});
GeneratorOption GeneratorInterval(std::chrono::nanoseconds d);
GeneratorOption GeneratorMaxNacksPerPacket(uint16_t n);

// Makes every generator the factory builds findable by its peer connection's id.
void RegisterNackRepairStats(GeneratorInterceptorFactory& factory);
RepairStatsGetterPtr lookupNackRepairStats(const std::string& id);
void removeNackRepairStats(const std::string& id, const RepairStatsGetter* only);

// The fields added to an inbound-rtp entry (written into the entry itself).
struct InboundRTPRepairStats {
  uint64_t NACKRequestsSent = 0, NACKPacketsRequested = 0, NACKPacketsRequestedInJump = 0,
           RetransmittedPacketsRepaired = 0, RetransmittedPacketsDuplicate = 0, RetransmittedPacketsTooLate = 0,
           RetransmittedPacketsDroppedQueueFull = 0, NACKedPacketsReceivedOriginal = 0, NACKedPacketsUnrepaired = 0;
  double TotalRepairDelay = 0;  // seconds
  uint64_t RepairDelayCount = 0, RepairsUnder200ms = 0, Repairs200To500ms = 0, Repairs500To1000ms = 0,
           RepairsOver1000ms = 0;
  void WriteTo(base::json::Json& entry) const;
};

// Fills the repair keys of one inbound-rtp entry; nothing without a getter or repair state.
void populateRepairStats(base::json::Json& entry, const RepairStatsGetterPtr& getter, const InboundRTPStream& track);

}  // namespace streamhop::rtc::interceptor
