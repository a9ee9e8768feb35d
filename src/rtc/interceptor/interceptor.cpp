/*
 * Implements the chain and the registry. The registry turns each of its factories into one
 * interceptor per peer connection. The chain passes each hook on to those interceptors in a fixed
 * order. For the bind hooks each interceptor wraps what the one before it returned, so the first
 * item wraps the network side and the caller gets the last item's wrapper. Closing runs in the
 * reverse order.
 */
#include "rtc/interceptor/interceptor.h"

namespace streamhop::rtc::interceptor {

const base::Error& ErrRepairWaiting() {
  // Never destroyed: detached tasks may still read with it while the process exits.
  static const base::Error* e = new base::Error("read given up for a waiting repair");
  return *e;
}

RTCPReaderPtr Chain::BindRTCPReader(RTCPReaderPtr reader) {
  for (auto& i : items_) reader = i->BindRTCPReader(std::move(reader));
  return reader;
}

RTCPWriterPtr Chain::BindRTCPWriter(RTCPWriterPtr writer) {
  for (auto& i : items_) writer = i->BindRTCPWriter(std::move(writer));
  return writer;
}

RTPWriterPtr Chain::BindLocalStream(const StreamInfo& info, RTPWriterPtr writer) {
  // Example with items A then B: the caller gets B's writer wrapping A's writer, which wraps the
  // network writer, so a write passes B, then A, then the network.
  for (auto& i : items_) writer = i->BindLocalStream(info, std::move(writer));
  return writer;
}

void Chain::UnbindLocalStream(const StreamInfo& info) {
  // Unbind reaches every item in registration order, and nothing is passed back.
  for (auto& i : items_) i->UnbindLocalStream(info);
}

RTPReaderPtr Chain::BindRemoteStream(const StreamInfo& info, RTPReaderPtr reader) {
  for (auto& i : items_) reader = i->BindRemoteStream(info, std::move(reader));
  return reader;
}

void Chain::UnbindRemoteStream(const StreamInfo& info) {
  for (auto& i : items_) i->UnbindRemoteStream(info);
}

base::Status Chain::Close() {
  std::vector<base::Error> errs;
  // Reverse order closes the item nearest the application first. Every item is closed even after a
  // failure, and the failures are kept and joined.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    auto st = (*it)->Close();
    if (!st) errs.push_back(st.error());
  }
  if (auto e = base::Join(errs)) return base::Fail(*e);
  return {};
}

void Chain::PopulateInboundRTP(const InboundRTPStream& stream, base::json::Json& entry) const {
  // Only items that also derive from StatsContributor are asked, and a later one can overwrite
  // fields an earlier one wrote.
  for (const auto& i : items_)
    if (auto* c = dynamic_cast<StatsContributor*>(i.get())) c->PopulateInboundRTP(stream, entry);
}

void Chain::PopulateOutboundRTP(uint32_t ssrc, base::json::Json& entry) const {
  for (const auto& i : items_)
    if (auto* c = dynamic_cast<StatsContributor*>(i.get())) c->PopulateOutboundRTP(ssrc, entry);
}

base::Result<std::shared_ptr<Chain>> Registry::Build(const std::string& id) const {
  std::vector<InterceptorPtr> items;
  for (const auto& f : factories_) {
    auto i = f->NewInterceptor(id);
    // The first factory failure returns its error, and no chain is made.
    if (!i) return base::Fail(i.error());
    items.push_back(*i);
  }
  return std::make_shared<Chain>(std::move(items));
}

}  // namespace streamhop::rtc::interceptor
