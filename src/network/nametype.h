// Display names and kinds of interfaces: the system's own tools on macOS and Windows, the
// name's prefix elsewhere.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "network/interface.h"

namespace streamhop::network {

// The operating system's name and command execution.
class Platform {
 public:
  virtual ~Platform() = default;
  // "darwin", "windows", or another system's name.
  virtual std::string OS() const = 0;
  // Runs name with args (no shell) bound to ctx; standard output, or an error when the command
  // cannot start or ends with a non-zero status.
  virtual base::Result<std::string> RunCommand(const base::ContextPtr& ctx, const std::string& name,
                                               const std::vector<std::string>& args) = 0;
};

// The system the service was built for.
class platform : public Platform {
 public:
  std::string OS() const override;
  base::Result<std::string> RunCommand(const base::ContextPtr& ctx, const std::string& name,
                                       const std::vector<std::string>& args) override;
};

using NameType = std::pair<std::string, InterfaceType>;

NameType getInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID);
NameType getDarwinInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID);
NameType getWindowsInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID);
NameType getFallbackInterfaceNameType(const InterfaceID& interfaceID);

}  // namespace streamhop::network
