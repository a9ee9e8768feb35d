#include "connection/common/path.h"

namespace streamhop::connection::common {

base::Status WaitSetupSpacing(const base::ContextPtr& ctx, base::Clock::time_point& lastAttempt,
                              base::Duration spacing) {
  if (lastAttempt != base::Clock::time_point{}) {
    auto delay = spacing - (base::Clock::now() - lastAttempt);
    if (delay > base::Duration(0) && ctx->WaitFor(delay)) {
      return base::Fail("connection cancelled while waiting for delay");
    }
  }
  if (ctx->IsDone()) return base::Fail("connection cancelled while waiting for delay");
  lastAttempt = base::Clock::now();
  return {};
}

void RetryPathAfter(base::TaskGroup& wg, const base::ContextPtr& ctx, base::Duration delay,
                    std::function<bool()> stillWanted, std::function<void()> again) {
  (void)wg.Go([ctx, delay, stillWanted = std::move(stillWanted), again = std::move(again)] {
    if (ctx->WaitFor(delay) || !stillWanted()) return;
    again();
  });
}

}  // namespace streamhop::connection::common
