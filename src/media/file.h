// The file under a recording writer: created or emptied, permissions 0666 less the umask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace streamhop::media {

class File {
 public:
  static base::Result<File> Create(const std::string& path);
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  // Writes every byte (short writes and EINTR retried).
  base::Status Write(const uint8_t* data, size_t n);
  // Closes once; later calls answer an error.
  base::Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// An id as part of a recording's file name: path separators and control characters become
// "_", so the name never selects another directory and lists cleanly.
std::string FileNamePart(const std::string& s);

}  // namespace streamhop::media
