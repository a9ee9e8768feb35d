/*
 * Delays RTP in both directions through one bounded queue per bound stream. Each queued packet is
 * stamped with a delivery time, which is now plus the shared delay read at that moment. Outbound,
 * DelayWriter queues copies and a task writes them on when due. Inbound, a task reads upstream
 * into the queue and DelayReader hands packets out when due. The interceptor's cancellable context
 * links them: Close or destruction cancels it, which ends both tasks and closes the outgoing
 * queue.
 */
#include "peerconnection/delayer.h"

#include <thread>

#include "base/limiter.h"
#include "rtc/pc/track.h"

namespace streamhop::peerconnection {

namespace icpt = rtc::interceptor;
using base::Clock;

// The factory passes this one object to every interceptor it builds, and each packet reads its
// value through Get, so a change applies to packets queued after it.
std::shared_ptr<PacketDelayerDelay> NewPacketDelayerDelay(base::Duration delay) {
  return std::make_shared<PacketDelayerDelay>(delay);
}

namespace {

// Holds its own copy of the payload, because the span passed to Write need not outlive the call.
struct delayedPacket {
  rtc::rtp::Header header;
  std::vector<uint8_t> payload;
  icpt::Attributes attributes;
  Clock::time_point deliverAt;
};

struct delayedInboundPacket {
  std::vector<uint8_t> data;
  icpt::Attributes attributes;
  Clock::time_point deliverAt;
  bool repairWaiting = false;  // no packet: the read below was given up for a repair
};

// These errors end the inbound loop; any other read error is retried.
bool Terminal(const base::Error& e) {
  return base::Is(e, base::EndOfStream()) || base::Is(e, base::Closed()) || base::IsContextError(e);
}

class DelayWriter : public icpt::RTPWriter {
 public:
  DelayWriter(std::shared_ptr<PacketDelayerInterceptor> owner, std::shared_ptr<base::Queue<delayedPacket>> q,
              icpt::RTPWriterPtr next)
      : owner_(std::move(owner)), q_(std::move(q)), next_(std::move(next)), warn_(owner_->opts.warnInterval) {}

  // With no positive delay, the write goes straight through and the next writer's result reaches
  // the caller. Otherwise the packet is queued and its size is reported as written, even when a
  // full queue drops it; only a closed queue or a finished context fails the write.
  base::Result<size_t> Write(const rtc::rtp::Header& h, std::span<const uint8_t> payload, icpt::Attributes& a) override {
    auto d = owner_->delay->Get();
    if (d <= base::Duration::zero()) return next_->Write(h, payload, a);
    if (owner_->ctx->IsDone()) return base::Fail("writer closed");
    delayedPacket p{h, std::vector<uint8_t>(payload.begin(), payload.end()), a, Clock::now() + d};
    if (!q_->TryPush(std::move(p))) {
      if (q_->IsClosed()) return base::Fail("writer closed");
      // Every drop is counted, but a warning is logged only when the limiter returns a nonzero
      // count, which it reports as the number dropped.
      if (uint64_t n = warn_.Occurred())
        owner_->logger.Warn("Packet buffer full, dropping packet",
                            {{"sequenceNumber", static_cast<unsigned>(h.sequenceNumber)},
                             {"timestamp", static_cast<unsigned long>(h.timestamp)},
                             {"dropped", static_cast<unsigned long>(n)}});
    }
    return payload.size();
  }

 private:
  std::shared_ptr<PacketDelayerInterceptor> owner_;
  std::shared_ptr<base::Queue<delayedPacket>> q_;
  icpt::RTPWriterPtr next_;
  base::LogLimiter warn_;
};

class DelayReader : public icpt::RTPReader {
 public:
  DelayReader(std::shared_ptr<PacketDelayerInterceptor> owner, std::shared_ptr<base::Queue<delayedInboundPacket>> q)
      : owner_(std::move(owner)), q_(std::move(q)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf, icpt::Attributes& a) override {
    // Without waiting first: a context wait costs a notifier registration per call.
    std::optional<delayedInboundPacket> ready = q_->TryPop();
    // The context-aware Pop runs only when nothing is already queued.
    base::Result<delayedInboundPacket> p = ready ? base::Result<delayedInboundPacket>(std::move(*ready)) : q_->Pop(owner_->ctx);
    if (!p) {
      if (base::Is(p.error(), base::Closed())) return base::Fail("packet channel closed");
      return base::Fail("reader closed");
    }
    auto now = Clock::now();
    // Waits out the packet's delivery time with a plain sleep rather than a context wait.
    if (p->deliverAt > now) std::this_thread::sleep_until(p->deliverAt);
    // The repair marker keeps its place in the queue, so the track sees ErrRepairWaiting in order
    // with the packets around it.
    if (p->repairWaiting) return base::Fail(rtc::pc::ErrRepairWaiting());
    // A packet that does not fit is refused rather than cut short.
    if (p->data.size() > buf.size()) return base::Fail("short buffer");
    std::copy(p->data.begin(), p->data.end(), buf.begin());
    a = std::move(p->attributes);
    return p->data.size();
  }

 private:
  std::shared_ptr<PacketDelayerInterceptor> owner_;
  std::shared_ptr<base::Queue<delayedInboundPacket>> q_;
};

}  // namespace

// Works under a cancellable child of parent, or of Background when parent is null; every task
// started by the Bind methods watches it.
PacketDelayerInterceptor::PacketDelayerInterceptor(const base::ContextPtr& parent, std::shared_ptr<PacketDelayerDelay> d,
                                                   PacketDelayerOptions o)
    : delay(std::move(d)), opts(std::move(o)) {
  auto [c, cancelFn] = base::WithCancel(parent ? parent : base::Background());
  ctx = c;
  cancel = cancelFn;
  // Falls back to the default logger when the options name none.
  logger = opts.logger ? *opts.logger : base::log::Default();
}

PacketDelayerInterceptor::~PacketDelayerInterceptor() {
  if (cancel) cancel();
}

icpt::RTPWriterPtr PacketDelayerInterceptor::BindLocalStream(const icpt::StreamInfo&, icpt::RTPWriterPtr writer) {
  // Each bound local stream gets its own queue and task, so a slow stream does not hold up
  // another.
  auto q = std::make_shared<base::Queue<delayedPacket>>(kOutgoingQueue);
  auto self = shared_from_this();
  // The task holds the queue and the writer, not the interceptor: the chain may let go of it.
  wg.Go([ctx = ctx, q, writer, logger = logger] {
    for (;;) {
      auto p = q->Pop(ctx);
      // A packet whose delay is already over is written at once; otherwise it waits here, which
      // also holds back the packets behind it.
      if (!p || ctx->IsDone()) return;  // what is still queued is discarded
      if (p->deliverAt > Clock::now()) std::this_thread::sleep_until(p->deliverAt);
      auto r = writer->Write(p->header, p->payload, p->attributes);
      // A failed downstream write is logged, and the loop goes on to the next packet.
      if (!r) logger.Warn("Error writing delayed packet", {{"error", r.error()}});
    }
  });
  // Once the context ends, later writes find the queue closed and fail with "writer closed".
  base::AfterFunc(ctx, [q] { q->Close(); });
  // Through self, the returned writer keeps the interceptor alive while the stream stays bound.
  return std::make_shared<DelayWriter>(self, q, std::move(writer));
}

icpt::RTPReaderPtr PacketDelayerInterceptor::BindRemoteStream(const icpt::StreamInfo&, icpt::RTPReaderPtr reader) {
  auto q = std::make_shared<base::Queue<delayedInboundPacket>>(kIncomingQueue);
  auto self = shared_from_this();
  wg.Go([ctx = ctx, q, reader, logger = logger, d = delay, interval = opts.warnInterval] {
    base::LogLimiter warn(interval);
    std::vector<uint8_t> buf(kReadBufferSize);
    // Counts read failures in a row; it is reset by the next good read.
    int failures = 0;
    while (!ctx->IsDone()) {
      icpt::Attributes a;
      auto n = reader->Read(buf, a);
      if (!n) {
        if (Terminal(n.error())) break;
        if (base::Is(n.error(), rtc::pc::ErrRepairWaiting())) {
          // The track's read waits here, not below: it is the one to end. Not delayed itself.
          if (!q->TryPush(delayedInboundPacket{{}, {}, Clock::now(), true}) && q->IsClosed()) break;
          continue;
        }
        // One bad packet does not end the path; a reader that keeps failing is not spun on.
        if (++failures > 16) (void)base::Sleep(ctx, std::chrono::milliseconds(10));
        continue;
      }
      failures = 0;
      // Copies only the n bytes read. The delay is sampled now, so with 200 ms in force a packet
      // read at t reaches the track no earlier than t + 200 ms.
      delayedInboundPacket p{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                             std::move(a), Clock::now() + d->Get()};
      if (!q->TryPush(std::move(p))) {
        if (q->IsClosed() || ctx->IsDone()) break;
        if (uint64_t dropped = warn.Occurred())
          logger.Warn("Inbound packet buffer full, dropping packet", {{"dropped", static_cast<unsigned long>(dropped)}});
      }
    }
    // Closing the queue when the loop ends lets a DelayReader waiting on it stop with an error
    // instead of waiting on.
    q->Close();
  });
  return std::make_shared<DelayReader>(self, q);
}

base::Status PacketDelayerInterceptor::Close() {
  // Only cancels. The tasks notice the context and return; nothing waits for them here.
  cancel();
  return {};
}

base::Result<icpt::InterceptorPtr> PacketDelayerInterceptorFactory::NewInterceptor(const std::string&) {
  // Every call builds a fresh interceptor over the factory's shared context, delay and options;
  // the string argument is not used.
  return std::make_shared<PacketDelayerInterceptor>(ctx, delay, opts);
}

std::shared_ptr<PacketDelayerInterceptorFactory> NewPacketDelayerInterceptor(base::ContextPtr ctx,
                                                                              std::shared_ptr<PacketDelayerDelay> delay,
                                                                              PacketDelayerOptions opts) {
  return std::make_shared<PacketDelayerInterceptorFactory>(std::move(ctx), std::move(delay), std::move(opts));
}

void ConfigurePacketDelayerInterceptor(icpt::Registry& registry, base::ContextPtr ctx,
                                       std::shared_ptr<PacketDelayerDelay> delay, PacketDelayerOptions opts) {
  registry.Add(NewPacketDelayerInterceptor(std::move(ctx), std::move(delay), std::move(opts)));
}

}  // namespace streamhop::peerconnection
