/*
 * Keeps the interface cache in a file through a replaceable FileStore. Save marshals the cache
 * with its key, writes it to path plus ".tmp" and renames that over path. Load reads path back and
 * sorts failures into not found, corrupt, key mismatch or the store's own error. fileStore makes
 * the system calls: ReadFile accepts only regular files, and WriteFile checks what it opened
 * before it empties, chmods, writes and syncs it.
 */
#include "network/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace streamhop::network {

using base::Result;
using base::Status;

// Each accessor returns one function-local static, so every call yields the same object to match
// against.
const base::Error& ErrCacheNotFound() {
  static const base::Error e("cache not found");
  return e;
}
const base::Error& ErrCacheKeyMismatch() {
  static const base::Error e("cache key mismatch");
  return e;
}
const base::Error& ErrCacheCorrupt() {
  static const base::Error e("cache is corrupted");
  return e;
}
const base::Error& ErrNotExist() {
  static const base::Error e("file does not exist");
  return e;
}

namespace {

base::Error pathError(const std::string& op, const std::string& path, int err) {
  std::string msg = op + " " + path + ": " + std::strerror(err);
  // Only ENOENT is wrapped with ErrNotExist, which lets Load tell a missing file from other
  // failures. The message is the operation, the path and the system's error text.
  if (err == ENOENT) return base::Error::WrapWithMessage(msg, ErrNotExist());
  return base::Error(msg);
}

}  // namespace

Result<std::string> fileStore::ReadFile(const std::string& path) {
  // O_NONBLOCK keeps open from waiting for a writer when path is a FIFO; the fstat check below
  // then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("read " + path + ": not a regular file");
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried, and every exit path closes fd.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(pathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status fileStore::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(pathError("remove", path, errno));
  return {};
}

Status fileStore::Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
    return base::Fail("rename " + oldPath + " " + newPath + ": " + std::strerror(errno));
  return {};
}

Status fileStore::WriteFile(const std::string& path, const std::string& data, mode_t perm) {
  // No O_TRUNC at open: the file is emptied only after it is known to be ours alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
  // With O_NOFOLLOW, open fails on a symbolic link at path, so the link's target is never created
  // or written. Opening a directory for writing fails here too.
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    return base::Fail(what + " " + path + ": " + std::strerror(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("open", EINVAL);
  // A second hard link would let the truncate and write change another name's content.
  if (st.st_nlink > 1) return fail("open", EMLINK);
  if (::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  // The mode given to open applies only when the file is created, and the umask narrows it. fchmod
  // sets perm exactly, also on a reused file.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so the loop continues from off until all of it is
    // written.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    off += static_cast<size_t>(n);
  }
  // On disk before the rename makes it the cache file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // close has already released fd, so its failure is reported without the fail helper.
  if (::close(fd) != 0) return base::Fail("close " + path + ": " + std::strerror(errno));
  return {};
}

Result<std::string> MarshalCacheFile(const std::string& cacheKey, const Cache& cache) {
  cacheFile f{cacheKey, cache.interfaces};
  return base::json::Marshal(f);
}

Result<Cache> FileCachePersistence::Load(const std::string& cacheKey) {
  auto data = store_->ReadFile(path_);
  if (!data) {
    if (base::Is(data.error(), ErrNotExist())) return base::Fail(ErrCacheNotFound());
    return std::unexpected(data.error());
  }
  auto j = base::json::Parse(*data);
  cacheFile f;
  // Unparseable text, a non-object or a field of the wrong type counts as corrupt. A missing
  // cacheKey stays empty and fails the mismatch check instead.
  if (!j || !j->is_object() || !base::json::FromJson(*j, f)) return base::Fail(ErrCacheCorrupt());
  // Keys are compared exactly, letter case included.
  if (f.cacheKey != cacheKey) return base::Fail(ErrCacheKeyMismatch());
  Cache c;
  // An absent or null interfaces member gives an empty table.
  if (f.interfaces) c.interfaces = std::move(*f.interfaces);
  return c;
}

Status FileCachePersistence::Save(const std::string& cacheKey, const Cache& cache) {
  auto bytes = MarshalCacheFile(cacheKey, cache);
  if (!bytes) return std::unexpected(bytes.error());
  std::string tmp = path_ + ".tmp";
  if (auto st = store_->WriteFile(tmp, *bytes, 0600); !st) return st;
  // Rename replaces whatever sits at path, a symbolic link included, rather than writing through
  // it. On failure the .tmp is removed, the removal's result is ignored, and the rename error is
  // returned.
  if (auto st = store_->Rename(tmp, path_); !st) {
    (void)store_->Remove(tmp);
    return st;
  }
  return {};
}

std::shared_ptr<FileCachePersistence> NewFileCachePersistence(std::string path,
                                                              std::vector<FileCachePersistenceOption> opts) {
  auto p = std::make_shared<FileCachePersistence>(std::move(path), std::make_shared<fileStore>());
  // Options run in order on the constructed object, which already uses fileStore.
  for (auto& o : opts) o(*p);
  return p;
}

}  // namespace streamhop::network
