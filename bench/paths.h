// A network monitor that offers a fixed set of connected paths, eth0..ethN-1, for the benches
// that run a multi-path leg on in-memory connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/monitor.h"
#include "network/subscription.h"

namespace streamhop::bench {

struct FixedPaths : network::Monitor {
  enum class Direction { kUpload, kDownload };

  FixedPaths(int count, Direction d) {
    for (int i = 0; i < count; ++i) {
      network::Interface it;
      it.ID = "eth" + std::to_string(i);
      (d == Direction::kUpload ? it.UploadEnabled : it.DownloadEnabled) = true;
      it.Status = network::InterfaceStatusConnected;
      paths.push_back(it);
    }
  }
  network::SubscriberQueue Subscribe() override {
    auto q = std::make_shared<network::Subscription>();
    for (auto& p : paths) q->Offer(p);
    return q;
  }
  void Unsubscribe(const network::SubscriberQueue& q) override { q->Close(); }

  std::vector<network::Interface> paths;
};

}  // namespace streamhop::bench
