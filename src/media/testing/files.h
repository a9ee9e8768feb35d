// Helpers for the writer tests: a scratch directory and external tools.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace streamhop::media::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mediawriter-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool HaveTool(const std::string& name) {
  auto r = base::RunProcess(base::Background(), {"sh", "-c", "command -v " + name + " >/dev/null"});
  return r && r->exit_status == 0;
}

// Runs a fixed command line with standard error folded into the output. Only for the tests'
// own commands on their own scratch paths.
inline base::ProcessResult Shell(const std::string& cmd) {
  auto r = base::RunProcess(base::Background(), {"sh", "-c", cmd + " 2>&1"});
  if (!r) {
    ADD_FAILURE() << "cannot run " << cmd << ": " << r.error().Message();
    return {127, ""};
  }
  return *r;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(umask(m)) {}
  ~UmaskScope() { umask(old_); }

 private:
  mode_t old_;
};

}  // namespace streamhop::media::testing
