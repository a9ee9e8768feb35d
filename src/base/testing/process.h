// What this test process holds, to tell whether a component gave back its threads and
// descriptors.
#pragma once

#include <dirent.h>

namespace streamhop::base::testing {

inline int countEntries(const char* dir) {
  int n = 0;
  if (auto* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

// Threads of this process.
inline int ThreadCount() { return countEntries("/proc/self/task"); }

// Open file descriptors of this process, the one that reads them not counted.
inline int OpenFds() { return countEntries("/proc/self/fd") - 1; }

}  // namespace streamhop::base::testing
