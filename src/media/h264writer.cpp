#include "media/h264writer.h"

namespace streamhop::media {

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// NAL unit types that may appear on their own in a stream (1 to 23).
bool IsSingleNalType(uint8_t type) { return type >= 1 && type <= 23; }

}  // namespace

base::Result<std::unique_ptr<H264Writer>> H264Writer::New(const std::string& path) {
  auto file = File::Create(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<H264Writer>(new H264Writer(std::move(*file)));
}

H264Writer::~H264Writer() {
  if (!closed_) (void)Close();
}

base::Status H264Writer::writeNal(const uint8_t* data, size_t n) {
  out_.assign(kStartCode, kStartCode + sizeof kStartCode);
  out_.insert(out_.end(), data, data + n);
  return file_.Write(out_.data(), out_.size());
}

base::Status H264Writer::WriteRTP(const rtc::rtp::Packet& packet) {
  if (closed_) return base::Fail("h264 writer: closed");
  const auto& p = packet.payload;
  if (p.empty()) return {};
  const uint8_t type = p[0] & 0x1f;
  if (type == kFuA) return writeFragment(packet);
  // Anything else ends a unit still being reassembled: its tail is lost.
  inFragment_ = false;
  fragment_.clear();
  if (type == kStapA) return writeAggregate(p);
  if (IsSingleNalType(type)) return writeNal(p.data(), p.size());
  return {};  // 0, 25-27, 29-31: not used in packetization mode 1
}

base::Status H264Writer::writeFragment(const rtc::rtp::Packet& packet) {
  const auto& p = packet.payload;
  const uint16_t seq = packet.header.sequenceNumber;
  if (p.size() < 2) {
    inFragment_ = false;
    fragment_.clear();
    return {};
  }
  const bool start = p[1] & 0x80;
  const bool end = p[1] & 0x40;
  const uint8_t nalType = p[1] & 0x1f;

  if (start) {
    // A new start abandons any unit that never saw its end.
    fragment_.clear();
    inFragment_ = IsSingleNalType(nalType);
    if (!inFragment_) return {};
    fragment_.push_back(static_cast<uint8_t>((p[0] & 0xe0) | nalType));
  } else {
    // A fragment after a gap, or without a start, cannot make a whole unit.
    if (!inFragment_ || seq != static_cast<uint16_t>(fragmentSeq_ + 1) || nalType != (fragment_[0] & 0x1f)) {
      inFragment_ = false;
      fragment_.clear();
      return {};
    }
  }
  fragmentSeq_ = seq;
  if (fragment_.size() + p.size() - 2 > kMaxNalSize) {
    inFragment_ = false;
    fragment_.clear();
    return {};
  }
  fragment_.insert(fragment_.end(), p.begin() + 2, p.end());
  if (!end) return {};
  inFragment_ = false;
  base::Status st;
  if (fragment_.size() > 1) st = writeNal(fragment_.data(), fragment_.size());
  fragment_.clear();
  return st;
}

base::Status H264Writer::writeAggregate(const std::vector<uint8_t>& p) {
  // Check the whole aggregate first, so a malformed one writes nothing at all.
  size_t off = 1;
  size_t units = 0;
  while (off < p.size()) {
    if (p.size() - off < 2) return {};
    size_t n = (size_t{p[off]} << 8) | p[off + 1];
    off += 2;
    if (n == 0 || n > p.size() - off || !IsSingleNalType(p[off] & 0x1f)) return {};
    off += n;
    units++;
  }
  if (units == 0) return {};
  off = 1;
  while (off < p.size()) {
    size_t n = (size_t{p[off]} << 8) | p[off + 1];
    off += 2;
    auto st = writeNal(p.data() + off, n);
    if (!st) return st;
    off += n;
  }
  return {};
}

base::Status H264Writer::Close() {
  if (closed_) return base::Fail("h264 writer: closed");
  closed_ = true;
  fragment_.clear();
  inFragment_ = false;
  return file_.Close();
}

}  // namespace streamhop::media
