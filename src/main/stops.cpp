/*
 * Wraps the session managers' castwell clients so that each successful start adds to the ledger's
 * owed count and each stop that returns takes one off; shutdown then waits on that count. Audio
 * and Video bind each wrapper to the ledger through shared_from_this, so the ledger must already
 * be owned by a shared_ptr, and every wrapper keeps it alive. owe, paid, Owed and WaitSettled
 * share owed_ under mu_, and only paid wakes the waiters.
 */
#include "main/stops.h"

namespace streamhop::main {

namespace {

class audioCastwell : public connection::audio::synch::CastwellClient {
 public:
  audioCastwell(connection::audio::synch::CastwellClientPtr inner, std::shared_ptr<StopLedger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  base::Result<std::vector<castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    return inner_->AddPeerToAudioSession(ctx, req);
  }
  base::Result<castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr& ctx, const castwell::StartAudioSessionRequest& req) override {
    auto r = inner_->StartAudioSession(ctx, req);
    // A failed start owes nothing. A start without SdpAnswers owes nothing, and one with 3 answers
    // owes 3.
    if (r && r->SdpAnswers) ledger_->owe(static_cast<int64_t>(r->SdpAnswers->size()));
    return r;
  }
  base::Status StopAudioSession(const base::ContextPtr& ctx, const std::string& audioSessionId) override {
    auto st = inner_->StopAudioSession(ctx, audioSessionId);
    // The stop is paid off whatever its outcome, but only once the inner call has returned, so a
    // stop still under way keeps the count up.
    ledger_->paid();
    return st;
  }

 private:
  connection::audio::synch::CastwellClientPtr inner_;
  std::shared_ptr<StopLedger> ledger_;
};

class videoCastwell : public connection::video::janus::CastwellClient {
 public:
  videoCastwell(connection::video::janus::CastwellClientPtr inner, std::shared_ptr<StopLedger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  base::Result<castwell::SendVideoAnswerResponse> SendVideoAnswer(
      const base::ContextPtr& ctx, const std::string& eventId, const std::string& videoSessionId,
      const castwell::SendVideoAnswerRequest& req) override {
    return inner_->SendVideoAnswer(ctx, eventId, videoSessionId, req);
  }
  base::Status SendVideoHealthCheck(const base::ContextPtr& ctx, const std::string& videoSessionId,
                                    const std::string& eventId) override {
    return inner_->SendVideoHealthCheck(ctx, videoSessionId, eventId);
  }
  base::Result<castwell::StartVideoSessionResponse> StartVideoSession(
      const base::ContextPtr& ctx, const std::string& eventId, const castwell::StartVideoSessionRequest& req) override {
    auto r = inner_->StartVideoSession(ctx, eventId, req);
    // A successful video start always owes exactly one stop.
    if (r) ledger_->owe(1);
    return r;
  }
  base::Status StopVideoSession(const base::ContextPtr& ctx, const std::string& videoSessionId) override {
    auto st = inner_->StopVideoSession(ctx, videoSessionId);
    ledger_->paid();
    return st;
  }

 private:
  connection::video::janus::CastwellClientPtr inner_;
  std::shared_ptr<StopLedger> ledger_;
};

}  // namespace

connection::audio::synch::CastwellClientPtr StopLedger::Audio(connection::audio::synch::CastwellClientPtr inner) {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the ledger.
  return std::make_shared<audioCastwell>(std::move(inner), shared_from_this());
}

connection::video::janus::CastwellClientPtr StopLedger::Video(connection::video::janus::CastwellClientPtr inner) {
  return std::make_shared<videoCastwell>(std::move(inner), shared_from_this());
}

// owe notifies no one: a rising count can never satisfy a waiter.
void StopLedger::owe(int64_t n) {
  base::LockGuard g(mu_);
  owed_ += n;
}

void StopLedger::paid() {
  {
    base::LockGuard g(mu_);
    // A stop with no matching debt leaves the count at 0 instead of driving it negative, where
    // WaitSettled would never see zero.
    if (owed_ > 0) owed_--;
  }
  // The notify comes after the lock is released, so woken waiters can take mu_ at once.
  changed_.notify_all();
}

int64_t StopLedger::Owed() const {
  base::LockGuard g(mu_);
  return owed_;
}

bool StopLedger::WaitSettled(Clock::time_point deadline) {
  base::UniqueLock g(mu_);
  // The predicate form survives spurious wakeups and returns the predicate's final value. With
  // nothing owed it returns true at once, even for a deadline already past.
  return changed_.wait_until(g, deadline, [this]() REQUIRES(mu_) { return owed_ == 0; });
}

}  // namespace streamhop::main
