/*
 * Buffers LogEntry values in memory and uploads them in batches from one background task. AddLog
 * appends under mu_, drops the oldest entry once the cap is exceeded, and signals flushChan_ when
 * the buffer reaches the flush threshold. uploadLoop wakes on that signal, on a tick or when ctx_
 * ends. Each wake uses uploadBatch to take the whole buffer and post its rows through the
 * CastwellClient under cleanupCtx_. After ctx_ ends, AddLog refuses entries and the loop makes one
 * last upload and returns.
 */
#include "base/lock.h"
#include "logging/uploader.h"

#include <string>

namespace streamhop::logging {

using base::json::Json;

LogUploader::LogUploader(const base::ContextPtr& ctx, base::ContextPtr cleanupCtx,
                         std::shared_ptr<CastwellClient> castwellClient, base::log::Logger stdoutLogger)
    : LogUploader(base::WithCancel(ctx), std::move(cleanupCtx), std::move(castwellClient), std::move(stdoutLogger)) {}

LogUploader::LogUploader(std::pair<base::ContextPtr, base::CancelFunc> ctx, base::ContextPtr cleanupCtx,
                         std::shared_ptr<CastwellClient> castwellClient, base::log::Logger stdoutLogger)
    : ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      cleanupCtx_(std::move(cleanupCtx)),
      castwellClient_(std::move(castwellClient)),
      stdoutLogger_(std::move(stdoutLogger)),
      wg_(ctx_) {}

LogUploader::~LogUploader() { cancel_(); }

void LogUploader::Start() {
  // The task holds a shared_ptr to the uploader until uploadLoop returns, so Start needs shared
  // ownership, as NewLogUploader provides.
  auto self = shared_from_this();
  wg_.GoTask([self] { self->uploadLoop(); });
}

void LogUploader::Cancel() { cancel_(); }

void LogUploader::Wait() { wg_.Wait(); }

size_t LogUploader::Buffered() const {
  base::LockGuard g(mu_);
  return buffer_.size();
}

base::Status LogUploader::AddLog(LogEntry entry) {
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  bool firstDrop = false;
  {
    base::LockGuard g(mu_);
    buffer_.push_back(std::move(entry));
    // With the default cap of 10000, the 10001st entry pushes out the oldest one; a cap of 0 skips
    // this step.
    if (maxBufferedEntries_ > 0 && buffer_.size() > maxBufferedEntries_) {
      buffer_.pop_front();
      // Only the first drop since the last batch was taken is reported; uploadBatch clears
      // dropping_.
      firstDrop = !dropping_;
      dropping_ = true;
    }
    // flushChan_ holds one signal, so when a signal is already waiting this push adds nothing;
    // with a threshold of 0 every AddLog signals.
    if (buffer_.size() >= flushThreshold_) flushChan_.TryPush(true);
  }
  // Once per overflow: the stuck batch is being lost from its oldest end.
  if (firstDrop) {
    stdoutLogger_.Error("Failed to upload logs to cast-well API",
                        {{"error", "log buffer full (" + std::to_string(maxBufferedEntries_) +
                                       " entries): dropping the oldest entries"}});
  }
  return {};
}

void LogUploader::uploadLoop() {
  // A ticker: the next tick is fixed by the previous one, not by flushes; missed ticks are
  // skipped rather than delivered in a burst.
  auto nextTick = clock_->Now() + uploadInterval_;
  for (;;) {
    auto wait = nextTick - clock_->Now();
    if (wait < base::Duration::zero()) wait = base::Duration::zero();
    // The wait ends at the timeout, or earlier if ctx_ is done; stop releases the timer.
    auto [waiting, stop] = clock_->WithTimeout(ctx_, wait);
    auto sig = flushChan_.Pop(waiting);
    stop();
    auto now = clock_->Now();
    // Only a tick that actually arrives moves nextTick. For example, with a 10s interval, nextTick
    // at 10s and a wake at 35s, nextTick steps to 40s and the ticks at 20s and 30s are skipped.
    if (!sig && now >= nextTick) {
      while (nextTick <= now) nextTick += uploadInterval_;
    }
    // This is read before uploading, so if ctx_ ends during the upload, the next wait returns at
    // once and one more upload follows.
    bool ended = ctx_->IsDone();
    uploadBatch();
    if (ended) return;
  }
}

void LogUploader::uploadBatch() {
  std::deque<LogEntry> batch;
  {
    base::LockGuard g(mu_);
    if (buffer_.empty()) return;
    // The swap empties the buffer under the lock, so AddLog waits only for the swap and not for
    // the upload.
    batch.swap(buffer_);
    dropping_ = false;
  }
  std::vector<Json> rows;
  rows.reserve(batch.size());
  for (const auto& e : batch) rows.push_back(e.Row());
  batch.clear();
  // A failed batch is logged and discarded; its entries do not go back into the buffer.
  if (auto s = sendToAPI(rows); !s) {
    stdoutLogger_.Error("Failed to upload logs to cast-well API", {{"error", s.error()}});
  }
}

base::Status LogUploader::sendToAPI(const std::vector<Json>& logs) {
  stdoutLogger_.Debug("Uploading logs to cast-well API", {{"count", logs.size()}});
  // Uploads use cleanupCtx_ rather than ctx_, so the final upload can still run after ctx_ ends; a
  // positive uploadTimeout_ gives each upload its own deadline.
  base::ContextPtr ctx = cleanupCtx_;
  base::CancelFunc cancel;
  if (uploadTimeout_ > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(cleanupCtx_, uploadTimeout_);
  auto s = castwellClient_->UploadLogs(ctx, logs);
  if (cancel) cancel();
  if (!s) return base::FailWrap("upload logs", s.error());
  return {};
}

std::shared_ptr<LogUploader> NewLogUploader(base::ContextPtr ctx, base::ContextPtr cleanupCtx,
                                            std::shared_ptr<CastwellClient> castwellClient,
                                            base::log::Logger stdoutLogger, std::vector<LogUploaderOption> options) {
  auto u = std::make_shared<LogUploader>(std::move(ctx), std::move(cleanupCtx), std::move(castwellClient),
                                         std::move(stdoutLogger));
  // Options run in order, so for the same setting the later option wins.
  for (auto& o : options) o(*u);
  return u;
}

LogUploaderOption WithUploadInterval(base::Duration d) {
  return [d](LogUploader& u) {
    if (d > base::Duration::zero()) u.uploadInterval_ = d;
  };
}
LogUploaderOption WithFlushThreshold(size_t n) {
  return [n](LogUploader& u) { u.flushThreshold_ = n; };
}
LogUploaderOption WithMaxBufferedEntries(size_t n) {
  return [n](LogUploader& u) { u.maxBufferedEntries_ = n; };
}
LogUploaderOption WithUploadTimeout(base::Duration d) {
  return [d](LogUploader& u) { u.uploadTimeout_ = d; };
}
LogUploaderOption WithUploadClock(base::ClockPtr clock) {
  // A null clock is replaced by the real clock when the option is created, not when it is applied.
  return [clock = base::OrRealClock(std::move(clock))](LogUploader& u) { u.clock_ = clock; };
}

}  // namespace streamhop::logging
