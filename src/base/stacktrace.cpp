/*
 * Captures up to 64 stack frames with backtrace, names them, and joins them one per line; returns
 * empty when naming fails.
 */
#include "base/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace streamhop::base {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (!names) return "";
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace streamhop::base
