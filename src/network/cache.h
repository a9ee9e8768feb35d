// The interface cache: the table saved as JSON under a cache key, through a ".tmp" sibling.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <sys/types.h>

#include "base/error.h"
#include "network/interface.h"

namespace streamhop::network {

// The table as persisted.
struct Cache {
  std::map<InterfaceID, Interface> interfaces;
};

// The file's top-level object.
struct cacheFile {
  std::string cacheKey;
  std::optional<std::map<InterfaceID, Interface>> interfaces;
  template <class V>
  void VisitFields(V& v) {
    v("cacheKey", cacheKey);
    v("interfaces", interfaces);
  }
};

const base::Error& ErrCacheNotFound();     // "cache not found"
const base::Error& ErrCacheKeyMismatch();  // "cache key mismatch"
const base::Error& ErrCacheCorrupt();      // "cache is corrupted"
// What FileStore::ReadFile wraps when the file does not exist.
const base::Error& ErrNotExist();  // "file does not exist"

class CachePersistence {
 public:
  virtual ~CachePersistence() = default;
  virtual base::Result<Cache> Load(const std::string& cacheKey) = 0;
  virtual base::Status Save(const std::string& cacheKey, const Cache& cache) = 0;
};

class FileStore {
 public:
  virtual ~FileStore() = default;
  // The whole file; a missing one fails with an error that wraps ErrNotExist().
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status Rename(const std::string& oldPath, const std::string& newPath) = 0;
  // Creates or truncates path with exactly perm.
  virtual base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) = 0;
};

// The operating system's files. WriteFile never follows a symbolic link nor writes through a
// second hard link or a non-regular file at path, and sets perm whatever the creation mask.
class fileStore : public FileStore {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status Rename(const std::string& oldPath, const std::string& newPath) override;
  base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) override;
};

// {"cacheKey": key, "interfaces": map} as compact JSON.
base::Result<std::string> MarshalCacheFile(const std::string& cacheKey, const Cache& cache);

class FileCachePersistence : public CachePersistence {
 public:
  FileCachePersistence(std::string path, std::shared_ptr<FileStore> store)
      : path_(std::move(path)), store_(std::move(store)) {}
  base::Result<Cache> Load(const std::string& cacheKey) override;
  // Writes path + ".tmp" (0600), then renames it over path; a failed rename removes the .tmp.
  base::Status Save(const std::string& cacheKey, const Cache& cache) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<FileStore> store_;
};

class FileCachePersistence;
using FileCachePersistenceOption = std::function<void(FileCachePersistence&)>;

// A persistence on path with the operating system's files; no option is defined.
std::shared_ptr<FileCachePersistence> NewFileCachePersistence(std::string path,
                                                              std::vector<FileCachePersistenceOption> opts = {});

}  // namespace streamhop::network
