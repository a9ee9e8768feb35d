/*
 * Checks StopLedger through fake audio and video clients that share one Backend. A table of start
 * counts is compared with the debt they create; pass-through calls are shown to owe nothing; stops
 * pay the debt off; an extra stop cannot push it below zero. A second test times WaitSettled, once
 * with a stop that never comes and once with a stop held by the backend.
 */
#include "main/stops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace streamhop::main {
namespace {

using namespace std::chrono_literals;

// Answers every call; a stop blocks until released so that one can be held "under way".
struct Backend {
  // These fields are atomic because in the second test a stop spins on another thread while the
  // main thread changes release.
  std::atomic<bool> failStarts{false};
  // release defaults to true so stops return at once; setting it false holds a stop inside stop().
  std::atomic<bool> release{true};
  std::atomic<int> stops{0};
  size_t answers = 1;
  bool nullAnswers = false;

  void stop() {
    while (!release) std::this_thread::sleep_for(1ms);
    stops++;
  }
};

class FakeAudio : public connection::audio::synch::CastwellClient {
 public:
  explicit FakeAudio(Backend& b) : b_(b) {}
  base::Result<std::vector<castwell::SDPAnswer>> AddPeerToAudioSession(
      const base::ContextPtr&, const castwell::StartAudioSessionRequest&) override {
    return std::vector<castwell::SDPAnswer>{};
  }
  base::Result<castwell::StartAudioSessionResponse> StartAudioSession(
      const base::ContextPtr&, const castwell::StartAudioSessionRequest&) override {
    if (b_.failStarts) return base::Fail("start refused");
    castwell::StartAudioSessionResponse r;
    // With nullAnswers the response has no SdpAnswers at all, which differs from an empty list.
    if (!b_.nullAnswers) r.SdpAnswers = std::vector<castwell::SDPAnswer>(b_.answers);
    return r;
  }
  base::Status StopAudioSession(const base::ContextPtr&, const std::string&) override {
    b_.stop();
    // The stop returns an error to show that a failed stop still pays off its debt.
    return base::Fail("stop refused");  // an answered failure still settles the debt
  }

 private:
  Backend& b_;
};

class FakeVideo : public connection::video::janus::CastwellClient {
 public:
  explicit FakeVideo(Backend& b) : b_(b) {}
  base::Result<castwell::SendVideoAnswerResponse> SendVideoAnswer(const base::ContextPtr&, const std::string&,
                                                                  const std::string&,
                                                                  const castwell::SendVideoAnswerRequest&) override {
    return castwell::SendVideoAnswerResponse{};
  }
  base::Status SendVideoHealthCheck(const base::ContextPtr&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<castwell::StartVideoSessionResponse> StartVideoSession(
      const base::ContextPtr&, const std::string&, const castwell::StartVideoSessionRequest&) override {
    if (b_.failStarts) return base::Fail("subscribe refused");
    return castwell::StartVideoSessionResponse{};
  }
  base::Status StopVideoSession(const base::ContextPtr&, const std::string&) override {
    b_.stop();
    return {};
  }

 private:
  Backend& b_;
};

TEST(StopLedgerTest, StartsOweStopsAndStopsPayThemOff) {
  struct Case {
    const char* name;
    size_t answers;
    bool nullAnswers, failStarts;
    int audioStarts, videoStarts;
    int64_t owed;
  } cases[] = {
      {"one event each", 1, false, false, 1, 1, 2},
      {"three events, two paths", 3, false, false, 1, 2, 5},
      {"an answer without events", 0, true, false, 1, 0, 0},
      {"refused starts", 2, false, true, 2, 2, 0},
  };
  for (const auto& c : cases) {
    Backend b;
    b.answers = c.answers;
    b.nullAnswers = c.nullAnswers;
    b.failStarts = c.failStarts;
    auto ledger = std::make_shared<StopLedger>();
    auto audio = ledger->Audio(std::make_shared<FakeAudio>(b));
    auto video = ledger->Video(std::make_shared<FakeVideo>(b));
    for (int i = 0; i < c.audioStarts; i++) (void)audio->StartAudioSession(base::Background(), {});
    for (int i = 0; i < c.videoStarts; i++) (void)video->StartVideoSession(base::Background(), "ev", {});
    EXPECT_EQ(ledger->Owed(), c.owed) << c.name;
    // The other calls pass through and owe nothing.
    (void)audio->AddPeerToAudioSession(base::Background(), {});
    (void)video->SendVideoAnswer(base::Background(), "ev", "vs", {});
    (void)video->SendVideoHealthCheck(base::Background(), "vs", "ev");
    EXPECT_EQ(ledger->Owed(), c.owed) << c.name;
    // Even i stops through video and odd i through audio; both kinds pay off the same single
    // count.
    for (int64_t i = 0; i < c.owed; i++) {
      if (i % 2) (void)audio->StopAudioSession(base::Background(), "as");
      else (void)video->StopVideoSession(base::Background(), "vs");
    }
    EXPECT_EQ(ledger->Owed(), 0) << c.name;
    // The deadline is already now, yet the wait succeeds because nothing is owed.
    EXPECT_TRUE(ledger->WaitSettled(StopLedger::Clock::now())) << c.name;
    // A stop beyond what was owed never drives the count below zero.
    (void)video->StopVideoSession(base::Background(), "vs");
    EXPECT_EQ(ledger->Owed(), 0) << c.name;
  }
}

TEST(StopLedgerTest, WaitLastsWhileAStopIsUnderWayAndEndsAtTheDeadline) {
  Backend b;
  auto ledger = std::make_shared<StopLedger>();
  auto video = ledger->Video(std::make_shared<FakeVideo>(b));
  ASSERT_TRUE(video->StartVideoSession(base::Background(), "ev", {}));
  ASSERT_TRUE(video->StartVideoSession(base::Background(), "ev", {}));

  // One stop never comes: the wait gives up at its deadline.
  (void)video->StopVideoSession(base::Background(), "vs-1");
  auto t0 = StopLedger::Clock::now();
  EXPECT_FALSE(ledger->WaitSettled(t0 + 100ms));
  EXPECT_GE(StopLedger::Clock::now() - t0, 100ms);
  EXPECT_EQ(ledger->Owed(), 1);

  // A stop held by the backend: the wait ends when it returns, not before.
  b.release = false;
  // This stop blocks in Backend::stop until release is set. paid runs only afterwards, so Owed
  // stays at 1.
  std::thread stopper([&] { (void)video->StopVideoSession(base::Background(), "vs-2"); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ledger->Owed(), 1);  // still under way
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    b.release = true;
  });
  // The wait ends once the releaser sets release after about 100 ms and the held stop returns. The
  // stop count of 2 covers vs-1 and vs-2.
  EXPECT_TRUE(ledger->WaitSettled(StopLedger::Clock::now() + 10s));
  EXPECT_EQ(b.stops.load(), 2);
  stopper.join();
  releaser.join();
}

}  // namespace
}  // namespace streamhop::main
