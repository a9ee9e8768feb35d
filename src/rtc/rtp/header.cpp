/*
 * Converts between the owning Header record and RTP wire bytes. Parsing goes through
 * ParseHeaderView, then FromView copies the view into owned vectors. Writing goes through
 * MarshalTo, which checks the CSRC count and the extension list before it touches the buffer;
 * Marshal first sizes a vector with MarshalSize. ElementsSize alone decides whether the extension
 * list fits the form its profile implies, and both sizing and writing rely on it. SetExtension and
 * DelExtension keep the flag, profile and list consistent, so a header built only through them
 * marshals.
 */
#include "rtc/rtp/header.h"

#include <algorithm>
#include <cstring>

#include "rtc/bytes.h"
#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// The one-byte form packs the id and the length minus one into four bits each, so id 15 and
// lengths of 0 or above 16 cannot be written.
bool FitsOneByte(uint8_t id, size_t len) { return id >= 1 && id <= 14 && len >= 1 && len <= 16; }
bool FitsTwoByte(uint8_t id, size_t len) { return id >= 1 && len <= 255; }

// Bytes of the extension elements before alignment, or nullopt when one does not fit its form.
std::optional<size_t> ElementsSize(const Header& h) {
  size_t n = 0;
  if (IsOneByteProfile(h.extensionProfile)) {
    for (const auto& e : h.extensions) {
      if (!FitsOneByte(e.id, e.payload.size())) return std::nullopt;
      n += 1 + e.payload.size();
    }
  } else if (IsTwoByteProfile(h.extensionProfile)) {
    for (const auto& e : h.extensions) {
      if (!FitsTwoByte(e.id, e.payload.size())) return std::nullopt;
      n += 2 + e.payload.size();
    }
  } else {
    // Foreign profiles have no per-element headers, so the payloads must already fill whole 32-bit
    // words.
    for (const auto& e : h.extensions) n += e.payload.size();
    if (n % 4 != 0) return std::nullopt;
  }
  // The block length on the wire is a 16-bit count of 32-bit words.
  if (Align4(n) / 4 > 0xFFFF) return std::nullopt;
  return n;
}

}  // namespace

Header Header::FromView(const PacketView& v) {
  Header h;
  h.version = v.version;
  h.padding = v.padding;
  h.extension = v.extension;
  h.marker = v.marker;
  h.payloadType = v.payloadType;
  h.sequenceNumber = v.sequenceNumber;
  h.timestamp = v.timestamp;
  h.ssrc = v.ssrc;
  if (v.csrcCount > 0) {
    h.csrc.resize(v.csrcCount);
    for (size_t i = 0; i < v.csrcCount; ++i) h.csrc[i] = v.Csrc(i);
  }
  if (v.extension) {
    h.extensionProfile = v.extensionProfile;
    // Counting first lets the vector be reserved once before the payloads are copied.
    size_t count = 0;
    v.ForEachExtension([&](uint8_t, std::span<const uint8_t>) { ++count; });
    h.extensions.reserve(count);
    v.ForEachExtension([&](uint8_t id, std::span<const uint8_t> p) {
      h.extensions.push_back(Extension{id, std::vector<uint8_t>(p.begin(), p.end())});
    });
  }
  return h;
}

Result<size_t> Header::Unmarshal(std::span<const uint8_t> buf) {
  auto v = ParseHeaderView(buf);
  // On failure the record is left as it was.
  if (!v) return Fail(v.error());
  *this = FromView(*v);
  return v->headerSize;
}

size_t Header::MarshalSize() const {
  size_t n = kFixedHeaderSize + 4 * csrc.size();
  // An invalid extension list counts as zero bytes here; MarshalTo then refuses it with
  // ErrInvalidExtension instead of writing.
  if (extension) n += 4 + Align4(ElementsSize(*this).value_or(0));
  return n;
}

Result<size_t> Header::MarshalTo(uint8_t* buf, size_t cap) const {
  // The CSRC count has only four bits in the first byte.
  if (csrc.size() > 15) return Fail(ErrTooManyCsrc());
  size_t elements = 0;
  if (extension) {
    auto n = ElementsSize(*this);
    if (!n) return Fail(ErrInvalidExtension());
    elements = *n;
  }
  const size_t size = kFixedHeaderSize + 4 * csrc.size() + (extension ? 4 + Align4(elements) : 0);
  // Nothing is written unless the whole header fits.
  if (cap < size) return Fail(ErrShortBuffer());

  buf[0] = static_cast<uint8_t>(((version & 0x3) << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrc.size());
  buf[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  Put16(buf + 2, sequenceNumber);
  Put32(buf + 4, timestamp);
  Put32(buf + 8, ssrc);
  size_t off = kFixedHeaderSize;
  for (uint32_t c : csrc) {
    Put32(buf + off, c);
    off += 4;
  }
  if (!extension) return off;

  Put16(buf + off, extensionProfile);
  // Example: one one-byte element with id 1 and one byte of payload gives elements 2, rounded up
  // to 4. The length word is then 1, and two zero pad bytes follow.
  Put16(buf + off + 2, static_cast<uint16_t>(Align4(elements) / 4));
  off += 4;
  const bool one = IsOneByteProfile(extensionProfile);
  const bool two = IsTwoByteProfile(extensionProfile);
  for (const auto& e : extensions) {
    if (one) {
      // Only elements that passed FitsOneByte reach this line, so the length minus one fits the
      // low four bits.
      buf[off++] = static_cast<uint8_t>((e.id << 4) | (e.payload.size() - 1));
    } else if (two) {
      buf[off++] = e.id;
      buf[off++] = static_cast<uint8_t>(e.payload.size());
    }
    if (!e.payload.empty()) std::memcpy(buf + off, e.payload.data(), e.payload.size());
    off += e.payload.size();
  }
  const size_t pad = Align4(elements) - elements;
  std::memset(buf + off, 0, pad);
  return off + pad;
}

Result<std::vector<uint8_t>> Header::Marshal() const {
  std::vector<uint8_t> out(MarshalSize());
  auto n = MarshalTo(out.data(), out.size());
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

std::optional<std::span<const uint8_t>> Header::GetExtension(uint8_t id) const {
  if (!extension) return std::nullopt;
  for (const auto& e : extensions) {
    if (e.id == id) return std::span<const uint8_t>(e.payload);
  }
  return std::nullopt;
}

Status Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  if (!FitsTwoByte(id, payload.size())) return Fail(ErrInvalidExtension());
  const bool rfc8285 = IsOneByteProfile(extensionProfile) || IsTwoByteProfile(extensionProfile);
  // A new block starts when there is none, when the block is empty, or when a foreign profile has
  // no elements.
  if (!extension || extensions.empty() || !rfc8285) {
    if (extension && !extensions.empty()) return Fail(ErrInvalidExtension());  // foreign profile in use
    extensions.clear();
    extension = true;
    extensionProfile = FitsOneByte(id, payload.size()) ? kOneByteProfile : kTwoByteProfile;
  } else if (IsOneByteProfile(extensionProfile) && !FitsOneByte(id, payload.size())) {
    extensionProfile = kTwoByteProfile;
  }
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(payload.begin(), payload.end());
      return base::Ok();
    }
  }
  extensions.push_back(Extension{id, std::vector<uint8_t>(payload.begin(), payload.end())});
  return base::Ok();
}

bool Header::DelExtension(uint8_t id) {
  if (!extension) return false;
  auto it = std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.id == id; });
  if (it == extensions.end()) return false;
  extensions.erase(it);
  // A flagged block with no elements would still marshal four extra bytes.
  if (extensions.empty()) {
    extension = false;
    extensionProfile = 0;
  }
  return true;
}

}  // namespace streamhop::rtc::rtp
