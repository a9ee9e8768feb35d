// Zero-copy parsing of RTP packets (RFC 3550) and their header extensions (RFC 8285).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace streamhop::rtc::rtp {

inline constexpr size_t kFixedHeaderSize = 12;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;
// Two-byte form: 0x100 in the upper 12 bits, "appbits" in the low four.
inline constexpr uint16_t kTwoByteProfile = 0x1000;

inline bool IsOneByteProfile(uint16_t profile) { return profile == kOneByteProfile; }
inline bool IsTwoByteProfile(uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

namespace detail {
// Calls f(id, payload) for each element of an extension block until f returns false.
// A block of another profile is one element with id 0. Returns false when malformed.
template <class F>
bool WalkExtensions(uint16_t profile, std::span<const uint8_t> data, F&& f) {
  const size_t n = data.size();
  if (IsOneByteProfile(profile)) {
    size_t i = 0;
    while (i < n) {
      const uint8_t id = data[i] >> 4;
      const size_t len = (data[i] & 0x0F) + 1;
      if (id == 0) {  // padding byte; its length nibble means nothing
        ++i;
        continue;
      }
      if (id == 15) return true;  // reserved: the rest of the block is not looked at
      ++i;
      if (len > n - i) return false;
      if (!f(id, data.subspan(i, len))) return true;
      i += len;
    }
    return true;
  }
  if (IsTwoByteProfile(profile)) {
    size_t i = 0;
    while (i < n) {
      const uint8_t id = data[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (n - i < 2) return false;
      const size_t len = data[i + 1];
      i += 2;
      if (len > n - i) return false;
      if (!f(id, data.subspan(i, len))) return true;
      i += len;
    }
    return true;
  }
  f(uint8_t{0}, data);
  return true;
}
}  // namespace detail

// One parsed packet whose spans point into the caller's buffer; parsing allocates nothing.
struct PacketView {
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrcCount = 0;
  std::span<const uint8_t> csrcBytes;  // csrcCount big-endian words
  uint16_t extensionProfile = 0;
  std::span<const uint8_t> extensionData;  // the block after its profile and length words
  std::span<const uint8_t> payload;        // padding excluded
  uint8_t paddingSize = 0;
  size_t headerSize = 0;  // fixed header, CSRCs and extension block

  uint32_t Csrc(size_t i) const;
  // Payload of the first element with this id (id 0 names a non-RFC 8285 block).
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  template <class F>
  void ForEachExtension(F&& f) const {
    if (!extension) return;
    detail::WalkExtensions(extensionProfile, extensionData, [&](uint8_t id, std::span<const uint8_t> p) {
      f(id, p);
      return true;
    });
  }
};

// Parses the header only (fixed part, CSRCs, extension block): enough for SSRC, sequence
// number and payload type on hot paths. payload is everything after the header; padding is
// not examined.
base::Result<PacketView> ParseHeaderView(std::span<const uint8_t> buf);

// Parses and validates a whole packet, padding included.
base::Result<PacketView> ParseView(std::span<const uint8_t> buf);

}  // namespace streamhop::rtc::rtp
