// Runs a program with an argument vector (never through a shell) and captures its output.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace streamhop::base {

struct ProcessResult {
  int exit_status = 0;  // the exit code, or 128 + signal number
  std::string out;      // standard output
};

// argv[0] is looked up on PATH. The process is killed when ctx ends. A non-zero exit is not an
// error here; failing to start, or the context ending, is.
Result<ProcessResult> RunProcess(const ContextPtr& ctx, const std::vector<std::string>& argv);

}  // namespace streamhop::base
