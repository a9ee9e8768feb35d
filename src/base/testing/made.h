// What a fake factory made, in order, for tests that look while the code under test goes on
// making more.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/lock.h"

namespace streamhop::base::testing {

template <class T>
class MadeList {
 public:
  void Add(std::shared_ptr<T> made) {
    base::LockGuard g(mu_);
    made_.push_back(std::move(made));
  }
  // The i-th one made, or null while there is none yet.
  std::shared_ptr<T> At(size_t i) const {
    base::LockGuard g(mu_);
    return i < made_.size() ? made_[i] : nullptr;
  }
  size_t Size() const {
    base::LockGuard g(mu_);
    return made_.size();
  }
  std::vector<std::shared_ptr<T>> All() const {
    base::LockGuard g(mu_);
    return made_;
  }

 private:
  mutable base::PlainMutex mu_;
  std::vector<std::shared_ptr<T>> made_ GUARDED_BY(mu_);
};

}  // namespace streamhop::base::testing
