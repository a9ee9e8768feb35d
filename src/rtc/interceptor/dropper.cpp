/*
 * Randomly discards RTP packets on both the send and the receive side of every stream, at a rate
 * kept in a shared PacketDropperDropRate. The factory hands the same rate holder to each
 * interceptor it makes, and each interceptor passes it to every writer and reader wrapper it
 * binds, so one Set changes dropping on all bound streams from their next packet. DropWriter
 * decides per write and reports a dropped packet as fully written. DropReader keeps reading from
 * the layer below until a packet survives or a read fails. When the rate is not zero, both ask
 * shouldDrop, which compares the rate with a per-thread uniform draw.
 */
#include "rtc/interceptor/dropper.h"

#include <random>

namespace streamhop::rtc::interceptor {

std::shared_ptr<PacketDropperDropRate> NewPacketDropperDropRate(double rate) {
  return std::make_shared<PacketDropperDropRate>(rate);
}

double RandomFraction() {
  // One generator per thread: no lock on the packet path.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Keeps the low 53 bits, the width of a double's significand, and scales them by 2^-53, so each
  // value is exact and the largest, with all 53 bits set, is 1 - 2^-53 and never 1.
  return static_cast<double>(gen() & ((uint64_t{1} << 53) - 1)) * 0x1p-53;
}

// Example: rate 0.25 drops when the draw falls below 0.25, about one packet in four. Zero and
// negative rates never drop and never draw; rates of 1 or more always drop without a draw.
bool shouldDrop(double rate) { return rate >= 1 || (rate > 0 && rate > RandomFraction()); }

namespace {

class DropWriter : public RTPWriter {
 public:
  DropWriter(std::shared_ptr<PacketDropperDropRate> r, RTPWriterPtr next)
      : rate_(std::move(r)), next_(std::move(next)) {}
  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes& a) override {
    // Read once per packet, so a Set from another thread applies from the next write on.
    double rate = rate_->Get();
    if (rate <= 0) return next_->Write(h, payload, a);
    // A dropped packet reports its full payload length, so the caller sees success while nothing
    // reaches next_.
    if (shouldDrop(rate)) return payload.size();
    return next_->Write(h, payload, a);
  }

 private:
  std::shared_ptr<PacketDropperDropRate> rate_;
  RTPWriterPtr next_;
};

class DropReader : public RTPReader {
 public:
  DropReader(std::shared_ptr<PacketDropperDropRate> r, RTPReaderPtr next)
      : rate_(std::move(r)), next_(std::move(next)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& a) override {
    // Zero rate: a single plain read with no draw.
    if (rate_->Get() == 0) return next_->Read(buf, a);
    for (;;) {
      auto n = next_->Read(buf, a);
      // A failed read ends the loop with its error at any rate; at rate 1 or more this is the only
      // way out.
      if (!n) return n;
      if (!shouldDrop(rate_->Get())) return n;
      a.Clear();  // the discarded packet's attributes go with it
    }
  }

 private:
  std::shared_ptr<PacketDropperDropRate> rate_;
  RTPReaderPtr next_;
};

}  // namespace

// Each local stream gets its own DropWriter, and all of them share this interceptor's rate holder.
RTPWriterPtr PacketDropperInterceptor::BindLocalStream(const StreamInfo&, RTPWriterPtr writer) {
  return std::make_shared<DropWriter>(dropRate, std::move(writer));
}

RTPReaderPtr PacketDropperInterceptor::BindRemoteStream(const StreamInfo&, RTPReaderPtr reader) {
  return std::make_shared<DropReader>(dropRate, std::move(reader));
}

base::Result<InterceptorPtr> PacketDropperInterceptorFactory::NewInterceptor(const std::string&) {
  return std::make_shared<PacketDropperInterceptor>(dropRate);
}

std::shared_ptr<PacketDropperInterceptorFactory> NewPacketDropperInterceptor(
    std::shared_ptr<PacketDropperDropRate> dropRate) {
  return std::make_shared<PacketDropperInterceptorFactory>(std::move(dropRate));
}

void ConfigurePacketDropperInterceptor(Registry& registry, std::shared_ptr<PacketDropperDropRate> dropRate) {
  registry.Add(NewPacketDropperInterceptor(std::move(dropRate)));
}

}  // namespace streamhop::rtc::interceptor
