// Test helper: reads a fixture from this package's testdata directory.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(SDP_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
