// What a leg's setups hand the stack, for the tests that pin each leg's interceptor chain.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "rtc/interceptor/delayer.h"
#include "rtc/interceptor/dropper.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"

namespace streamhop::connection::common::testing {

// The chain a peer connection made with api gets, null when it cannot be built.
inline std::shared_ptr<rtc::interceptor::Chain> BuildChain(const rtc::pc::API& api, const std::string& id) {
  auto built = api.Interceptors().Build(id);
  EXPECT_TRUE(built);
  return built ? *built : nullptr;
}

// The dynamic types of the chain's interceptors, nearest the network first.
inline std::vector<std::string> TypeNames(const rtc::interceptor::Chain& chain) {
  std::vector<std::string> out;
  for (const auto& i : chain.Items()) out.emplace_back(typeid(*i).name());
  return out;
}
template <class... Interceptors>
std::vector<std::string> TypeNames() {
  return {typeid(Interceptors).name()...};
}

// The leg's fault injectors lead the chain and act on the settings its admin routes change;
// returns the delayer.
template <class Leg>
std::shared_ptr<rtc::interceptor::PacketDelayerInterceptor> ExpectInjectorsFirst(Leg& leg,
                                                                                 const rtc::interceptor::Chain& chain) {
  const auto& items = chain.Items();
  if (items.size() < 2) {
    ADD_FAILURE() << "no fault injectors";
    return nullptr;
  }
  leg.SetPacketDropRate("eth0", 0.25);
  leg.SetPacketDelay("eth0", std::chrono::milliseconds(30));
  auto dropper = std::dynamic_pointer_cast<rtc::interceptor::PacketDropperInterceptor>(items[0]);
  auto delayer = std::dynamic_pointer_cast<rtc::interceptor::PacketDelayerInterceptor>(items[1]);
  EXPECT_TRUE(dropper && dropper->dropRate->Get() == 0.25);
  EXPECT_TRUE(delayer && delayer->delay->Get() == std::chrono::milliseconds(30));
  return delayer;
}

}  // namespace streamhop::connection::common::testing
