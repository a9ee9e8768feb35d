#include "rtc/interceptor/delayer.h"

#include "base/limiter.h"

namespace streamhop::rtc::interceptor {
using base::Clock;

std::shared_ptr<PacketDelayerDelay> NewPacketDelayerDelay(base::Duration delay) {
  return std::make_shared<PacketDelayerDelay>(delay);
}

namespace {

struct delayedPacket {
  rtp::Header header;
  std::vector<uint8_t> payload;
  Attributes attributes;
  Clock::time_point deliverAt;
};

struct delayedInboundPacket {
  enum class Kind { kPacket, kRepairWaiting, kHandBack };
  std::vector<uint8_t> data;
  Attributes attributes;
  Clock::time_point deliverAt;
  // kRepairWaiting: no packet, the read below was given up for a repair. kHandBack: no packet,
  // the read-ahead task has stopped and the reader below is the application's again.
  Kind kind = Kind::kPacket;
};

bool Terminal(const base::Error& e) {
  return base::Is(e, base::EndOfStream()) || base::Is(e, base::Closed()) || base::IsContextError(e);
}

// A reader's end, of its own or of the stream below: the kind stays Closed (the callers' end of
// stream) whatever the text says.
std::unexpected<base::Error> ReaderClosed(const char* what) {
  return base::Fail(base::Error::WrapWithMessage(what, base::Closed()));
}

void SleepUntil(Clock::time_point t) {
  auto now = Clock::now();
  if (t > now) base::SleepFor(t - now);
}

// One outgoing stream. Its task starts with the first delayed packet, so a stream that is never
// delayed has none.
struct outboundStream {
  base::Queue<delayedPacket> q{PacketDelayerInterceptor::kOutgoingQueue};
  RTPWriterPtr next;
  std::atomic<bool> started{false};
};

class DelayWriter : public RTPWriter {
 public:
  DelayWriter(std::shared_ptr<PacketDelayerInterceptor> owner, std::shared_ptr<outboundStream> s)
      : owner_(std::move(owner)), s_(std::move(s)), warn_(owner_->opts.warnInterval) {}

  base::Result<size_t> Write(const rtp::Header& h, std::span<const uint8_t> payload, Attributes& a) override {
    auto d = owner_->delay->Get();
    if (d <= base::Duration::zero()) return s_->next->Write(h, payload, a);
    if (owner_->ctx->IsDone()) return base::Fail("writer closed");
    if (!s_->started.exchange(true)) start();
    delayedPacket p{h, std::vector<uint8_t>(payload.begin(), payload.end()), a, Clock::now() + d};
    if (!s_->q.TryPush(std::move(p))) {
      if (s_->q.IsClosed()) return base::Fail("writer closed");
      if (uint64_t n = warn_.Occurred())
        owner_->logger.Warn("Packet buffer full, dropping packet",
                            {{"sequenceNumber", static_cast<unsigned>(h.sequenceNumber)},
                             {"timestamp", static_cast<unsigned long>(h.timestamp)},
                             {"dropped", static_cast<unsigned long>(n)}});
    }
    return payload.size();
  }

 private:
  // The task holds the stream, not the interceptor: the chain may let go of it. A thread, as
  // the writer below belongs to the stack.
  void start() {
    owner_->wg.Go([ctx = owner_->ctx, s = s_, logger = owner_->logger, interval = owner_->opts.warnInterval] {
      base::LogLimiter errors(interval);
      for (;;) {
        auto p = s->q.Pop(ctx);
        if (!p || ctx->IsDone()) return;  // what is still queued is discarded
        SleepUntil(p->deliverAt);
        auto r = s->next->Write(p->header, p->payload, p->attributes);
        if (!r) {
          if (uint64_t n = errors.Occurred())
            logger.Warn("Error writing delayed packet", {{"error", r.error()}, base::CountAttr(n)});
        }
      }
    });
  }

  std::shared_ptr<PacketDelayerInterceptor> owner_;
  std::shared_ptr<outboundStream> s_;
  base::LogLimiter warn_;
};

// One incoming stream. While no delay is set, a read goes straight to the reader below on the
// caller's thread. While one is set, a task reads ahead and queues every packet with the time
// it may go up; once the delay is back at 0 the task stops after its next packet, and reads go
// straight through again when the queue is empty, so the order holds across a switch.
struct inboundStream {
  std::shared_ptr<PacketDelayerDelay> delay;
  RTPReaderPtr below;
  base::Queue<delayedInboundPacket> q{PacketDelayerInterceptor::kIncomingQueue};
  base::PlainMutex mu;  // never held across a read
  bool pumping GUARDED_BY(mu) = false;  // the read-ahead task owns the reader below
  int directReads GUARDED_BY(mu) = 0;   // reads of the reader below in progress on callers' threads
};

void readAhead(const std::shared_ptr<inboundStream>& s, const base::ContextPtr& ctx, const base::log::Logger& logger,
               base::Duration warnInterval) {
  base::LogLimiter warn(warnInterval);
  std::vector<uint8_t> buf(PacketDelayerInterceptor::kReadBufferSize);
  int failures = 0;
  for (;;) {
    {
      base::LockGuard g(s->mu);
      if (ctx->IsDone()) break;
      if (s->delay->Get() <= base::Duration::zero()) {
        s->pumping = false;
        // Wakes a reader waiting for the queue (when full, the reader is not waiting).
        (void)s->q.TryPush(delayedInboundPacket{{}, {}, {}, delayedInboundPacket::Kind::kHandBack});
        return;
      }
    }
    Attributes a;
    auto n = s->below->Read(buf, a);
    if (!n) {
      if (Terminal(n.error())) break;
      if (base::Is(n.error(), ErrRepairWaiting())) {
        // The track's read waits here, not below: it is the one to end. Not delayed itself.
        auto marker = delayedInboundPacket{{}, {}, Clock::now(), delayedInboundPacket::Kind::kRepairWaiting};
        if (!s->q.TryPush(std::move(marker)) && s->q.IsClosed()) break;
        continue;
      }
      // One bad packet does not end the path; a reader that keeps failing is not spun on.
      if (++failures > 16) (void)base::Sleep(ctx, std::chrono::milliseconds(10));
      continue;
    }
    failures = 0;
    delayedInboundPacket p{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                           std::move(a), Clock::now() + s->delay->Get()};
    if (!s->q.TryPush(std::move(p))) {
      if (s->q.IsClosed() || ctx->IsDone()) break;
      if (uint64_t dropped = warn.Occurred())
        logger.Warn("Inbound packet buffer full, dropping packet", {{"dropped", static_cast<unsigned long>(dropped)}});
    }
  }
  base::LockGuard g(s->mu);
  s->pumping = false;
  s->q.Close();
}

class DelayReader : public RTPReader {
 public:
  DelayReader(std::shared_ptr<PacketDelayerInterceptor> owner, std::shared_ptr<inboundStream> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& a) override {
    for (;;) {
      bool direct = false;
      {
        base::LockGuard g(s_->mu);
        // Empty while no task fills it: nothing read earlier waits, so reading below keeps the
        // order. A delay switched on meanwhile is applied after that read.
        if (!s_->pumping && s_->q.Size() == 0) {
          if (s_->q.IsClosed()) return ReaderClosed("packet channel closed");
          if (owner_->ctx->IsDone()) return ReaderClosed("reader closed");
          direct = true;
          ++s_->directReads;
        }
      }
      if (direct) return readDirect(buf, a);
      // Without waiting first: a context wait costs more than a look.
      std::optional<delayedInboundPacket> ready = s_->q.TryPop();
      base::Result<delayedInboundPacket> p =
          ready ? base::Result<delayedInboundPacket>(std::move(*ready)) : s_->q.Pop(owner_->ctx);
      if (!p) {
        if (base::Is(p.error(), base::Closed())) return ReaderClosed("packet channel closed");
        return ReaderClosed("reader closed");
      }
      if (p->kind == delayedInboundPacket::Kind::kHandBack) continue;
      SleepUntil(p->deliverAt);
      if (p->kind == delayedInboundPacket::Kind::kRepairWaiting) return base::Fail(ErrRepairWaiting());
      // A packet that does not fit is refused rather than cut short.
      if (p->data.size() > buf.size()) return base::Fail("short buffer");
      std::copy(p->data.begin(), p->data.end(), buf.begin());
      a = std::move(p->attributes);
      return p->data.size();
    }
  }

  static void Start(const std::shared_ptr<PacketDelayerInterceptor>& owner, const std::shared_ptr<inboundStream>& s) {
    // A thread: it reads the stack's stream. It holds the stream, not the interceptor.
    owner->wg.Go([s, ctx = owner->ctx, logger = owner->logger, interval = owner->opts.warnInterval] {
      readAhead(s, ctx, logger, interval);
    });
  }

 private:
  base::Result<size_t> readDirect(std::span<uint8_t> buf, Attributes& a) {
    auto n = s_->below->Read(buf, a);
    const bool ended = !n && Terminal(n.error());
    base::Duration d{};
    bool start = false;
    {
      base::LockGuard g(s_->mu);
      --s_->directReads;
      if (ended) {
        s_->q.Close();
      } else {
        d = s_->delay->Get();
        // Switched on meanwhile: what comes next is read ahead from now on.
        if (d > base::Duration::zero() && !s_->pumping && s_->directReads == 0 && !owner_->ctx->IsDone())
          start = s_->pumping = true;
      }
    }
    if (start) Start(owner_, s_);
    if (ended) return ReaderClosed("packet channel closed");
    // Read after the delay was switched on: held back like the packets read ahead behind it.
    if (n && d > base::Duration::zero()) base::SleepFor(d);
    return n;
  }

  std::shared_ptr<PacketDelayerInterceptor> owner_;
  std::shared_ptr<inboundStream> s_;
};

}  // namespace

PacketDelayerInterceptor::PacketDelayerInterceptor(const base::ContextPtr& parent,
                                                   std::shared_ptr<PacketDelayerDelay> d, PacketDelayerOptions o)
    : delay(std::move(d)), opts(std::move(o)) {
  auto [c, cancelFn] = base::WithCancel(parent ? parent : base::Background());
  ctx = c;
  cancel = cancelFn;
  logger = opts.logger ? *opts.logger : base::log::Default();
}

PacketDelayerInterceptor::~PacketDelayerInterceptor() {
  if (cancel) cancel();
}

RTPWriterPtr PacketDelayerInterceptor::BindLocalStream(const StreamInfo&, RTPWriterPtr writer) {
  auto s = std::make_shared<outboundStream>();
  s->next = std::move(writer);
  base::AfterFunc(ctx, [s] { s->q.Close(); });
  return std::make_shared<DelayWriter>(shared_from_this(), s);
}

RTPReaderPtr PacketDelayerInterceptor::BindRemoteStream(const StreamInfo&, RTPReaderPtr reader) {
  auto s = std::make_shared<inboundStream>();
  s->delay = delay;
  s->below = std::move(reader);
  auto self = shared_from_this();
  // Delayed from the start: read ahead at once, as the packets arrive.
  if (delay->Get() > base::Duration::zero()) {
    {
      // Not shared yet; taken so the field keeps one rule (once per stream, not per packet).
      base::LockGuard g(s->mu);
      s->pumping = true;
    }
    DelayReader::Start(self, s);
  }
  return std::make_shared<DelayReader>(self, s);
}

base::Status PacketDelayerInterceptor::Close() {
  cancel();
  return {};
}

base::Result<InterceptorPtr> PacketDelayerInterceptorFactory::NewInterceptor(const std::string&) {
  return std::make_shared<PacketDelayerInterceptor>(ctx, delay, opts);
}

std::shared_ptr<PacketDelayerInterceptorFactory> NewPacketDelayerInterceptor(base::ContextPtr ctx,
                                                                             std::shared_ptr<PacketDelayerDelay> delay,
                                                                             PacketDelayerOptions opts) {
  return std::make_shared<PacketDelayerInterceptorFactory>(std::move(ctx), std::move(delay), std::move(opts));
}

void ConfigurePacketDelayerInterceptor(Registry& registry, base::ContextPtr ctx,
                                       std::shared_ptr<PacketDelayerDelay> delay, PacketDelayerOptions opts) {
  registry.Add(NewPacketDelayerInterceptor(std::move(ctx), std::move(delay), std::move(opts)));
}

}  // namespace streamhop::rtc::interceptor
