// One answer as curl hands it over: the status line, the headers the fetcher acts on and the
// body, refused as soon as it passes the limit.
#pragma once

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace streamhop::fetcher::detail {

// The standard reason phrase of a status code; "" for one it does not know.
const char* ReasonPhrase(int code);

// The body as it arrives: a small one in a string, a larger one in blocks mapped from the
// system for it alone, so that it grows only with what came, never copies what it holds, and
// goes back to the system when the call is over. Blocks taken from the allocator instead stay
// with its per-thread arenas once freed (and one freed large string raises the point from
// which it keeps what it is given back).
class BodyBuffer {
 public:
  static constexpr size_t kSmall = 64u << 10;
  static constexpr size_t kBlock = 1u << 20;

  size_t Size() const { return size_; }
  // False when the system has no memory for it.
  bool Append(const char* data, size_t len) {
    if (blocks_.empty() && small_.size() + len <= kSmall) {
      small_.append(data, len);
      size_ += len;
      return true;
    }
    while (len > 0) {
      if (blocks_.empty() || used_ == kBlock) {
        void* m = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return false;
        blocks_.emplace_back(static_cast<char*>(m));
        used_ = 0;
      }
      const size_t n = std::min(len, kBlock - used_);
      std::memcpy(blocks_.back().get() + used_, data, n);
      used_ += n;
      size_ += n;
      data += n;
      len -= n;
    }
    return true;
  }
  std::string Take() {
    std::string out = std::move(small_);
    if (!blocks_.empty()) {
      out.reserve(size_);
      for (size_t i = 0; i < blocks_.size(); i++)
        out.append(blocks_[i].get(), i + 1 == blocks_.size() ? used_ : kBlock);
    }
    Drop();
    return out;
  }
  void Drop() {
    small_ = std::string();
    blocks_.clear();
    size_ = used_ = 0;
  }

 private:
  struct Unmap {
    void operator()(char* p) const { ::munmap(p, kBlock); }
  };
  std::string small_;
  std::vector<std::unique_ptr<char, Unmap>> blocks_;
  size_t used_ = 0;  // of the last block
  size_t size_ = 0;
};

struct Transfer {
  size_t maxBody = 0;
  bool head = false;
  BodyBuffer body;
  bool tooLarge = false;
  bool headersDone = false;
  int lastStatus = 0;
  std::string statusText;
  std::optional<uint64_t> declaredLength;
  bool encoded = false;  // a Content-Encoding other than identity: the declared length is not the body's
};

// Points the handle's write and header callbacks at t, which must outlive the transfer.
void Attach(CURL* h, Transfer& t);

}  // namespace streamhop::fetcher::detail
