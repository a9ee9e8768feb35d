// What the runtime's files share: runtime.cpp (the workers), fiber.cpp (the stackful tasks and
// their stacks), parker.cpp (plain threads' waits), blocking.cpp (the blocking pool) and
// watchdog.cpp. Only those files include it.
#pragma once

#include <cstddef>
#include <vector>

#include "base/park.h"
#include "base/worker.h"

#if defined(__SANITIZE_ADDRESS__)
#define STREAMHOP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STREAMHOP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define STREAMHOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STREAMHOP_TSAN 1
#endif
#endif

#if STREAMHOP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if STREAMHOP_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace streamhop::base::rt {

// Reserved address space per task; pages are committed as the stack grows. Sanitizers widen
// frames, so their builds reserve more.
#if STREAMHOP_ASAN || STREAMHOP_TSAN
constexpr size_t kStackReserve = 4 << 20;
#else
constexpr size_t kStackReserve = 1 << 20;
#endif
constexpr size_t kGuard = 4096;
constexpr size_t kStackPool = 16;  // freed stacks kept per worker

// Stack switch annotations; no-ops without sanitizers.
inline void AsanStart(void** fake, const void* lo, size_t size) {
#if STREAMHOP_ASAN
  __sanitizer_start_switch_fiber(fake, lo, size);
#else
  (void)fake, (void)lo, (void)size;
#endif
}
inline void AsanFinish(void* fake, const void** lo, size_t* size) {
#if STREAMHOP_ASAN
  __sanitizer_finish_switch_fiber(fake, lo, size);
#else
  (void)fake, (void)lo, (void)size;
#endif
}
inline void* TsanCurrent() {
#if STREAMHOP_TSAN
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}
inline void* TsanCreate() {
#if STREAMHOP_TSAN
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}
inline void TsanSwitch(void* f) {
#if STREAMHOP_TSAN
  __tsan_switch_to_fiber(f, 0);
#else
  (void)f;
#endif
}
inline void TsanDestroy(void* f) {
#if STREAMHOP_TSAN
  __tsan_destroy_fiber(f);
#else
  (void)f;
#endif
}

// The running task as a parker, or null outside a task.
detail::Parker* CurrentTask();
// The calling plain thread's parker, made on first use.
detail::Parker& ThisThreadParker();
// Watches the workers from a thread of its own for one held by a handler or task too long.
void StartWatchdog(const std::vector<Worker*>& workers);

}  // namespace streamhop::base::rt
