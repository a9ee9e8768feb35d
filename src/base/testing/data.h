// Fixture files of a package's tests. The test binary defines TESTDATA_DIR, the package's
// testdata folder.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#ifndef TESTDATA_DIR
#error "TESTDATA_DIR is not defined for this test binary"
#endif

namespace streamhop::base::testing {

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace streamhop::base::testing
