// Collects log entries and posts them in batches to the backend's "/log" endpoint.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task.h"
#include "logging/log_entry.h"

namespace streamhop::logging {

// The one backend operation the uploader needs.
class CastwellClient {
 public:
  virtual ~CastwellClient() = default;
  // Posts the rows as one JSON array.
  virtual base::Status UploadLogs(const base::ContextPtr& ctx, const std::vector<base::json::Json>& logs) = 0;
};

class LogUploader;
using LogUploaderOption = std::function<void(LogUploader&)>;

class LogUploader : public LogUploaderInterface, public std::enable_shared_from_this<LogUploader> {
 public:
  static constexpr base::Duration kDefaultUploadInterval = std::chrono::seconds(10);
  static constexpr size_t kDefaultFlushThreshold = 50;
  // Bounds memory while uploads fail or hang; the oldest entries go first.
  static constexpr size_t kDefaultMaxBufferedEntries = 10000;
  // One upload may take this long before its batch is given up.
  static constexpr base::Duration kDefaultUploadTimeout = std::chrono::seconds(30);

  // ctx ends the uploader; cleanupCtx carries every upload (the service passes one that is
  // never cancelled, so the last upload outlives the shutdown).
  LogUploader(const base::ContextPtr& ctx, base::ContextPtr cleanupCtx, std::shared_ptr<CastwellClient> castwellClient,
              base::log::Logger stdoutLogger);
  ~LogUploader() override;

  // Starts uploadLoop as the uploader's one task.
  void Start();
  void Cancel();
  void Wait();

  // Queues one entry; fails with the context's error once the uploader has ended.
  base::Status AddLog(LogEntry entry) override;

  // Entries waiting for the next upload.
  size_t Buffered() const;

 private:
  friend LogUploaderOption WithUploadInterval(base::Duration d);
  friend LogUploaderOption WithFlushThreshold(size_t n);
  friend LogUploaderOption WithMaxBufferedEntries(size_t n);
  friend LogUploaderOption WithUploadTimeout(base::Duration d);
  friend LogUploaderOption WithUploadClock(base::ClockPtr clock);

  LogUploader(std::pair<base::ContextPtr, base::CancelFunc> ctx, base::ContextPtr cleanupCtx,
              std::shared_ptr<CastwellClient> castwellClient, base::log::Logger stdoutLogger);
  void uploadLoop();
  void uploadBatch();
  base::Status sendToAPI(const std::vector<base::json::Json>& logs);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::ContextPtr cleanupCtx_;
  std::shared_ptr<CastwellClient> castwellClient_;
  base::log::Logger stdoutLogger_;

  base::Duration uploadInterval_ = kDefaultUploadInterval;
  size_t flushThreshold_ = kDefaultFlushThreshold;
  size_t maxBufferedEntries_ = kDefaultMaxBufferedEntries;
  base::Duration uploadTimeout_ = kDefaultUploadTimeout;
  base::ClockPtr clock_ = base::RealClock();

  mutable base::PlainMutex mu_;
  std::deque<LogEntry> buffer_ GUARDED_BY(mu_);
  bool dropping_ GUARDED_BY(mu_) = false;  // entries dropped for room since the last batch was taken

  base::Queue<bool> flushChan_{1};
  base::TaskGroup wg_;
};

std::shared_ptr<LogUploader> NewLogUploader(base::ContextPtr ctx, base::ContextPtr cleanupCtx,
                                            std::shared_ptr<CastwellClient> castwellClient,
                                            base::log::Logger stdoutLogger,
                                            std::vector<LogUploaderOption> options = {});

// A non-positive interval keeps the default.
LogUploaderOption WithUploadInterval(base::Duration d);
LogUploaderOption WithFlushThreshold(size_t n);
// 0 leaves the buffer unbounded.
LogUploaderOption WithMaxBufferedEntries(size_t n);
// 0 leaves an upload without a time limit of its own.
LogUploaderOption WithUploadTimeout(base::Duration d);
// The time the upload ticks run on; the real clock when null.
LogUploaderOption WithUploadClock(base::ClockPtr clock);

}  // namespace streamhop::logging
