#include "rtc/dtls/dgram_bio.h"

#include <openssl/bio.h>

#include <cstring>

namespace streamhop::rtc::dtls {

namespace {

constexpr size_t kRecordHeaderSize = 13;
constexpr uint8_t kChangeCipherSpec = 20, kHandshake = 22;

// Calls fn(offset) for each whole record of d, in order.
template <class Fn>
void ForEachRecord(std::span<const uint8_t> d, Fn fn) {
  size_t off = 0;
  while (off + kRecordHeaderSize <= d.size()) {
    size_t len = (static_cast<size_t>(d[off + 11]) << 8) | d[off + 12];
    if (off + kRecordHeaderSize + len > d.size()) return;
    fn(off);
    off += kRecordHeaderSize + len;
  }
}

bool PlaintextAt(std::span<const uint8_t> d, size_t off) { return d[off + 3] == 0 && d[off + 4] == 0; }

int Write(BIO* b, const char* data, int len) {
  auto* q = static_cast<DatagramQueues*>(BIO_get_data(b));
  if (!q || len < 0) return -1;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  auto& out = q->outgoing;
  if (q->pack && !out.empty() && out.back().size() + static_cast<size_t>(len) <= q->mtu) {
    out.back().insert(out.back().end(), p, p + len);
  } else {
    out.emplace_back(p, p + len);
  }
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
  // A peer may resend a flight with the record numbers it sent it with (werift does), and
  // OpenSSL's replay window drops every record it has numbered before: a ChangeCipherSpec it
  // dropped for coming before the messages it follows is then never taken. Plaintext records
  // carry no integrity, so their numbers guard nothing; numbered in arrival order, each copy
  // reaches the handshake layer, which keeps what it lacks and drops what it has.
  q->next_plaintext_seq = RenumberPlaintextRecords(d, q->next_plaintext_seq);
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

bool CarriesHandshake(std::span<const uint8_t> d) {
  bool found = false;
  ForEachRecord(d, [&](size_t off) { found = found || d[off] == kChangeCipherSpec || d[off] == kHandshake; });
  return found;
}

uint64_t RenumberPlaintextRecords(std::span<uint8_t> d, uint64_t next) {
  ForEachRecord(d, [&](size_t off) {
    if (!PlaintextAt(d, off)) return;
    // The 48-bit record number follows the two epoch bytes.
    uint64_t seq = next++;
    for (size_t i = 10; i >= 5; --i) {
      d[off + i] = static_cast<uint8_t>(seq & 0xff);
      seq >>= 8;
    }
  });
  return next;
}

bio_st* NewDatagramBio(DatagramQueues* queues) {
  BIO* b = BIO_new(Method());
  if (b) BIO_set_data(b, queues);
  return b;
}

}  // namespace streamhop::rtc::dtls
