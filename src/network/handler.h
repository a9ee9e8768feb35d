// The routes GET and PUT "/network/interfaces".
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "network/interface.h"
#include "network/monitor.h"
#include "router/router.h"

namespace streamhop::network {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  explicit Handler(std::shared_ptr<networkInterfaceMonitor> manager) : manager_(std::move(manager)) {}

  base::Result<InterfacesResponse> GetInterfaces(const base::ContextPtr& ctx, router::Empty);
  // SetState with the list, then every entry after the change.
  base::Result<InterfacesResponse> UpdateInterfaces(const base::ContextPtr& ctx, InterfaceRequest req);
  void RegisterRoutes(router::Router& r);

 private:
  std::shared_ptr<networkInterfaceMonitor> manager_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<networkInterfaceMonitor> manager);

}  // namespace streamhop::network
