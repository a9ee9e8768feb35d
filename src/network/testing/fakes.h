// Test doubles for the network package's seams.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lock.h"
#include "network/cache.h"
#include "network/monitor.h"
#include "network/nametype.h"
#include "network/stun.h"

namespace streamhop::network::testing {

// Answers commands from a table keyed by the full argument vector and records every call.
class FakePlatform : public Platform {
 public:
  explicit FakePlatform(std::string os) : os_(std::move(os)) {}
  std::string OS() const override { return os_; }
  base::Result<std::string> RunCommand(const base::ContextPtr&, const std::string& name,
                                       const std::vector<std::string>& args) override {
    // The lookup key is the command name followed by its arguments, so an answer set for {"ip",
    // "addr"} matches only RunCommand(ctx, "ip", {"addr"}).
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    base::LockGuard g(mu_);
    // Every call is recorded, answered or not.
    calls_.push_back(argv);
    auto it = answers_.find(argv);
    if (it == answers_.end()) return base::Fail("exec: \"" + name + "\": executable file not found in $PATH");
    return it->second;
  }
  void Answer(std::vector<std::string> argv, base::Result<std::string> out) {
    base::LockGuard g(mu_);
    // A later Answer for the same argument vector replaces the earlier one.
    answers_[std::move(argv)] = std::move(out);
  }
  std::vector<std::vector<std::string>> Calls() {
    base::LockGuard g(mu_);
    return calls_;
  }

 private:
  std::string os_;
  base::PlainMutex mu_;
  std::map<std::vector<std::string>, base::Result<std::string>> answers_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> calls_ GUARDED_BY(mu_);
};

// System interfaces set by the test; GetInterfaceAddresses may fail per interface.
class FakeInfoProvider : public InfoProvider {
 public:
  struct Iface {
    SystemInterface sys;
    std::vector<InterfaceAddress> addrs;
    // When set, only GetInterfaceAddresses fails for this interface; ListInterfaces still lists
    // it.
    bool addrsFail = false;
  };
  base::Result<std::vector<InterfaceAddress>> GetInterfaceAddresses(const SystemInterface& iface) override {
    base::LockGuard g(mu_);
    // Interfaces are matched by Name alone, and the first match is used.
    for (const auto& i : ifaces_)
      if (i.sys.Name == iface.Name) {
        if (i.addrsFail) return base::Fail("route ip+net: netlinkrib: permission denied");
        return i.addrs;
      }
    return base::Fail("route ip+net: no such network interface");
  }
  base::Result<std::vector<SystemInterface>> ListInterfaces() override {
    base::LockGuard g(mu_);
    // When set, listing fails whatever interfaces were set.
    if (listFails_) return base::Fail("route ip+net: netlinkrib: too many open files");
    std::vector<SystemInterface> out;
    for (const auto& i : ifaces_) out.push_back(i.sys);
    return out;
  }
  void Set(std::vector<Iface> ifaces) {
    base::LockGuard g(mu_);
    ifaces_ = std::move(ifaces);
  }
  void SetListFails(bool f) {
    base::LockGuard g(mu_);
    listFails_ = f;
  }

 private:
  base::PlainMutex mu_;
  std::vector<Iface> ifaces_ GUARDED_BY(mu_);
  bool listFails_ GUARDED_BY(mu_) = false;
};

// Parses an address literal with port 0 and dereferences the result, so tests must pass a string
// that parses.
inline InterfaceAddress A(const std::string& ip) { return *rtc::net::Addr::Parse(ip, 0); }

inline FakeInfoProvider::Iface Up(const std::string& name, std::vector<InterfaceAddress> addrs, int index = 2) {
  // Uses the given name and index, sets SystemInterface's next two fields to true and false, and
  // leaves address lookup succeeding.
  return {{name, index, true, false}, std::move(addrs), false};
}

// Public addresses per local address; an optional hook runs inside the lookup.
class FakeSTUNClient : public STUNClient {
 public:
  base::Result<IP> GetPublicIP(const base::ContextPtr& ctx, const IP& localAddr) override {
    std::function<void()> hook;
    // The result for local addresses that have no answer.
    base::Result<IP> res = base::Fail("failed to discover public IP using STUN servers");
    {
      base::LockGuard g(mu_);
      // Calls and answers are both keyed by the address's String() form.
      calls_.push_back(localAddr.String());
      hook = hook_;
      if (auto it = answers_.find(localAddr.String()); it != answers_.end()) res = it->second;
    }
    // The hook was copied under the lock and runs after the lock is released, so a hook can call
    // back into this fake while a lookup is in progress.
    if (hook) hook();
    return res;
  }
  void Answer(const std::string& local, base::Result<IP> r) {
    base::LockGuard g(mu_);
    // A later answer for the same local address replaces the earlier one.
    answers_.insert_or_assign(local, std::move(r));
  }
  void SetHook(std::function<void()> h) {
    base::LockGuard g(mu_);
    hook_ = std::move(h);
  }
  std::vector<std::string> Calls() {
    base::LockGuard g(mu_);
    return calls_;
  }

 private:
  base::PlainMutex mu_;
  std::map<std::string, base::Result<IP>> answers_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::function<void()> hook_ GUARDED_BY(mu_);
};

// Files in memory; each operation may be made to fail.
class MemFileStore : public FileStore {
 public:
  struct File {
    std::string data;
    mode_t perm = 0;
  };
  base::Result<std::string> ReadFile(const std::string& path) override {
    base::LockGuard g(mu_);
    // Each operation is logged in ops_ as its verb and paths before any failure check, so failed
    // operations appear too.
    ops_.push_back("read " + path);
    if (readFails_) return base::Fail("read " + path + ": input/output error");
    auto it = files_.find(path);
    if (it == files_.end())
      return base::Fail(base::Error::WrapWithMessage("open " + path + ": no such file or directory", ErrNotExist()));
    return it->second.data;
  }
  base::Status Remove(const std::string& path) override {
    base::LockGuard g(mu_);
    ops_.push_back("remove " + path);
    // Succeeds whether or not the path exists.
    files_.erase(path);
    return {};
  }
  base::Status Rename(const std::string& oldPath, const std::string& newPath) override {
    base::LockGuard g(mu_);
    ops_.push_back("rename " + oldPath + " " + newPath);
    // The injected failure is checked before the source file is looked up.
    if (renameFails_) return base::Fail("rename " + oldPath + " " + newPath + ": permission denied");
    auto it = files_.find(oldPath);
    if (it == files_.end()) return base::Fail("rename " + oldPath + ": no such file or directory");
    // Any file already at newPath is overwritten.
    files_[newPath] = it->second;
    files_.erase(oldPath);
    return {};
  }
  base::Status WriteFile(const std::string& path, const std::string& data, mode_t perm) override {
    base::LockGuard g(mu_);
    ops_.push_back("write " + path);
    if (writeFails_) return base::Fail("open " + path + ": no space left on device");
    files_[path] = File{data, perm};
    return {};
  }

  void Put(const std::string& path, std::string data) {
    base::LockGuard g(mu_);
    // Seeds a file with permission 0600 without logging an operation, so Ops() shows only what the
    // code under test did.
    files_[path] = File{std::move(data), 0600};
  }
  std::optional<File> Get(const std::string& path) {
    base::LockGuard g(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Ops() {
    base::LockGuard g(mu_);
    return ops_;
  }
  std::map<std::string, File> Files() {
    base::LockGuard g(mu_);
    return files_;
  }
  // Tests set these directly; each switch makes its operation fail before files_ is touched.
  bool readFails_ = false, writeFails_ = false, renameFails_ = false;

 private:
  base::PlainMutex mu_;
  std::map<std::string, File> files_ GUARDED_BY(mu_);
  std::vector<std::string> ops_ GUARDED_BY(mu_);
};

}  // namespace streamhop::network::testing
