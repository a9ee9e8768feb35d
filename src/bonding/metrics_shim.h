// Stand-in for the metrics record and source until that package is in the tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace streamhop::bonding::shim {

struct Record {
  std::string Name;
  double Value = 0;
  base::Time At;
  std::map<std::string, std::string> Dims;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual std::vector<Record> Samples(base::Time now) = 0;
};

}  // namespace streamhop::bonding::shim
