#include "rtc/dtls/dgram_bio.h"

#include <openssl/bio.h>

#include <cstring>

namespace streamhop::rtc::dtls {

namespace {

int Write(BIO* b, const char* data, int len) {
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  if (!q || len < 0) return -1;
  q->outgoing.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

int Read(BIO* b, char* out, int len) {
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!q || q->incoming.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  std::vector<uint8_t> d = std::move(q->incoming.front());
  q->incoming.pop_front();
  // A datagram larger than the read buffer is truncated, as a UDP socket would.
  size_t n = std::min(d.size(), static_cast<size_t>(len < 0 ? 0 : len));
  if (n) std::memcpy(out, d.data(), n);
  return static_cast<int>(n);
}

long Ctrl(BIO* b, int cmd, long num, void* ptr) {
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return q && !q->incoming.empty() ? static_cast<long>(q->incoming.front().size()) : 0;
    // Writes go out at once, the MTU is set by hand, and other controls are not supported.
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
    default:
      return 0;
  }
}

int Create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int Destroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "streamhop datagram");
    BIO_meth_set_write(meth, Write);
    BIO_meth_set_read(meth, Read);
    BIO_meth_set_ctrl(meth, Ctrl);
    BIO_meth_set_create(meth, Create);
    BIO_meth_set_destroy(meth, Destroy);
    return meth;
  }();
  return m;
}

}  // namespace

bio_st* NewDatagramBio(DatagramQueues* queues) {
  BIO* b = BIO_new(Method());
  if (b) BIO_set_data(b, queues);
  return b;
}

}  // namespace streamhop::rtc::dtls
