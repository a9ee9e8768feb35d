// The settings read once at start from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace streamhop::main {

struct Config {
  std::string LogFile;             // empty: no log file
  bool DisableLogUpload = false;
  int64_t RequestedPort = 0;       // 0: the system picks a free port
  std::string CacheKey;            // empty: no interface cache
  std::string CacheFilePath = "network_cache.json";
};

struct FlagResult {
  enum Outcome { kOk, kHelp, kError };
  Outcome outcome = kOk;
  Config config;
  std::string error;  // for kError: the line printed before the usage
};

// Parses the arguments after the program name: "-name" or "--name", the value after "=" or
// as the next argument, switches without a value; parsing stops at the first argument that
// is not a flag, or after "--". "-h" and "-help" ask for the usage.
FlagResult parseFlags(const std::vector<std::string>& args);

// Every flag with its help text and (non-zero) default, sorted by name.
std::string Usage(const std::string& program);

}  // namespace streamhop::main
