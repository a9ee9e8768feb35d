// The calling thread's stack as text, one frame a line. Taken where a failure is caught, so
// it shows the task that caught it; the throw site itself is gone by then.
#pragma once

#include <string>

namespace streamhop::base {

std::string StackTrace();

}  // namespace streamhop::base
