/*
 * Implements File as the single owner of a POSIX descriptor, where fd_ == -1 marks a file that is
 * closed or moved from. Create truncates and sets close-on-exec; Write loops until every byte is
 * written; Close or the destructor releases the descriptor.
 */
#include "media/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace streamhop::media {

namespace {
std::string Errno() { return std::strerror(errno); }
}  // namespace

base::Result<File> File::Create(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail("open " + path + ": " + Errno());
  return File(fd, path);
}

std::string FileNamePart(const std::string& s) {
  std::string out = s;
  for (auto& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    // The unsigned cast keeps bytes of 0x80 and above, such as UTF-8, out of the control-character
    // test. For example "a/b" becomes "a_b".
    if (ch == '/' || ch == '\\' || u < 0x20 || u == 0x7f) ch = '_';
  }
  return out;
}

File::~File() {
  // The destructor ignores close errors; only Close reports them.
  if (fd_ >= 0) ::close(fd_);
}

base::Status File::Write(const uint8_t* data, size_t n) {
  if (fd_ < 0) return base::Fail("write " + path_ + ": file already closed");
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail("write " + path_ + ": " + Errno());
    }
    // A short write moves data forward and retries with the remainder.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail("close " + path_ + ": file already closed");
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports an error; never retry it.
  if (::close(fd) != 0) return base::Fail("close " + path_ + ": " + Errno());
  return {};
}

}  // namespace streamhop::media
