/*
 * Serves the network interface routes by forwarding to the monitor's Get and SetState and wrapping
 * each failure with a route-specific prefix, so a failure reads like "failed to get network
 * interfaces: table gone".
 */
#include "network/handler.h"

namespace streamhop::network {

base::Result<InterfacesResponse> Handler::GetInterfaces(const base::ContextPtr&, router::Empty) {
  auto list = manager_->Get();
  if (!list) return base::FailWrap("failed to get network interfaces", list.error());
  return InterfacesResponse{std::move(*list)};
}

base::Result<InterfacesResponse> Handler::UpdateInterfaces(const base::ContextPtr&, InterfaceRequest req) {
  // A failed SetState returns at once, and Get is not called.
  if (auto st = manager_->SetState(req.Interfaces); !st)
    return base::FailWrap("failed to update network interface", st.error());
  auto list = manager_->Get();
  if (!list) return base::FailWrap("failed to get network interfaces", list.error());
  return InterfacesResponse{std::move(*list)};
}

void Handler::RegisterRoutes(router::Router& r) {
  // Needs the handler to be owned by a shared_ptr, as NewHandler makes it; each route closure
  // holds that pointer, so the handler lives as long as the router keeps the closures.
  auto self = shared_from_this();
  router::Handle<router::Empty, InterfacesResponse>(
      r, "GET", "/network/interfaces",
      [self](const base::ContextPtr& ctx, router::Empty e) { return self->GetInterfaces(ctx, e); });
  router::Handle<InterfaceRequest, InterfacesResponse>(r, "PUT", "/network/interfaces",
                                                       [self](const base::ContextPtr& ctx, InterfaceRequest req) {
                                                         return self->UpdateInterfaces(ctx, std::move(req));
                                                       });
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<networkInterfaceMonitor> manager) {
  return std::make_shared<Handler>(std::move(manager));
}

}  // namespace streamhop::network
