// Asio on the workers: each worker's io_context, and a completion token with which a task
// waits for any Asio operation as if it were a blocking call. Only the few files that use Asio
// include this header.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/park.h"
#include "base/task.h"

namespace streamhop::base::io {

boost::asio::io_context& IoContext(Worker& w);
// The calling worker's io_context, or the next worker's from a plain thread.
boost::asio::io_context& IoContext();

// Completion token: `auto [ec, n] = sock.async_read_some(buf, base::io::UseTask(ctx));` parks
// the calling task (or blocks a plain thread) until the handler has run and returns its
// arguments as a tuple. When ctx ends or the deadline passes first, the operation is
// cancelled (per-operation cancellation, and cut() when given, for objects without it) and
// the wait goes on until it has completed, so buffers on the caller's stack stay valid.
// Initiation and cancellation run on the I/O object's executor when the operation names one
// (inline when the caller already runs there), else on the caller.
struct UseTask {
  explicit UseTask(ContextPtr c = nullptr, std::optional<Clock::time_point> d = std::nullopt,
                   std::function<void()> cutFn = nullptr)
      : ctx(std::move(c)), deadline(d), cut(std::move(cutFn)) {}
  ContextPtr ctx;
  std::optional<Clock::time_point> deadline;
  std::function<void()> cut;
};

// op(token) starts the operation: Await(ctx, [&](auto tok) { return t.async_wait(tok); }).
template <class Op>
auto Await(const ContextPtr& ctx, Op&& op) {
  return std::forward<Op>(op)(UseTask(ctx));
}

namespace detail {

template <class... Ts>
struct AwaitState {
  base::detail::Parker* parker = nullptr;
  uint64_t seq = 0;
  std::optional<std::tuple<Ts...>> result;
  std::atomic<bool> ready{false};
  std::atomic<bool> cutDone{false};
  boost::asio::cancellation_signal signal;
};

template <class... Ts>
struct AwaitHandler {
  AwaitState<Ts...>* st;
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return st->signal.slot(); }

  template <class... As>
  void operator()(As&&... as) {
    // The waiter may return as soon as ready is seen; only the parker is touched after it.
    base::detail::Parker* p = st->parker;
    const uint64_t seq = st->seq;
    p->AddRef();
    st->result.emplace(std::forward<As>(as)...);
    st->ready.store(true, std::memory_order_release);
    p->Wake(seq);
    p->Release();
  }
};

template <class... Ts, class Initiation, class... InitArgs>
std::tuple<Ts...> AwaitRun(Initiation&& init, const UseTask& token, InitArgs&&... args) {
  base::detail::Parker& p = base::detail::CurrentParker();
  const uint64_t seq = p.Begin();
  AwaitState<Ts...> st;
  st.parker = &p;
  st.seq = seq;
  constexpr bool kHasExecutor = requires { init.get_executor(); };
  // Taken before the initiation is moved from.
  auto ex = [&] {
    if constexpr (kHasExecutor) return init.get_executor();
    else return 0;
  }();
  auto start = [&] { std::forward<Initiation>(init)(AwaitHandler<Ts...>{&st}, std::forward<InitArgs>(args)...); };
  bool cutPosted = false;
  auto cut = [&st, &token] {
    if (!st.ready.load(std::memory_order_acquire)) {
      st.signal.emit(boost::asio::cancellation_type::all);
      if (token.cut) token.cut();
    }
  };
  if constexpr (kHasExecutor) {
    // A posted initiation still runs before anything posted after it on a worker.
    boost::asio::dispatch(ex, start);
  } else {
    (void)ex;
    start();
  }
  const Context* ctx = token.ctx.get();
  base::detail::Waiter ctxNode(&p, seq);
  const bool ctxLinked = ctx && ctx->LinkWaiter(&ctxNode);
  bool cutStarted = false;
  for (;;) {
    if (st.ready.load(std::memory_order_acquire) && (!cutPosted || st.cutDone.load(std::memory_order_acquire))) break;
    if (!cutStarted && ((ctx && ctx->IsDone()) || (token.deadline && Clock::now() >= *token.deadline))) {
      cutStarted = true;
      if constexpr (kHasExecutor) {
        cutPosted = true;
        boost::asio::dispatch(ex, [&st, cut] {
          cut();
          base::detail::Parker* pk = st.parker;
          const uint64_t s = st.seq;
          pk->AddRef();
          st.cutDone.store(true, std::memory_order_release);
          pk->Wake(s);
          pk->Release();
        });
      } else {
        cut();
      }
      continue;
    }
    p.Park(seq, cutStarted ? std::nullopt : token.deadline);
    p.Rearm(seq);
  }
  if (ctxLinked) ctx->UnlinkWaiter(&ctxNode);
  p.End(seq);
  return std::move(*st.result);
}

}  // namespace detail
}  // namespace streamhop::base::io

namespace boost::asio {

template <class... Args>
class async_result<streamhop::base::io::UseTask, void(Args...)> {
 public:
  using return_type = std::tuple<std::decay_t<Args>...>;

  template <class Initiation, class RawToken, class... InitArgs>
  static return_type initiate(Initiation&& init, RawToken&& token, InitArgs&&... args) {
    return streamhop::base::io::detail::AwaitRun<std::decay_t<Args>...>(std::forward<Initiation>(init), token,
                                                                        std::forward<InitArgs>(args)...);
  }
};

}  // namespace boost::asio
