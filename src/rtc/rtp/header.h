// The RTP header record (RFC 3550) with its header extensions (RFC 8285).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtp/view.h"

namespace streamhop::rtc::rtp {

struct Extension {
  uint8_t id = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

// Owning header record. Copies are deep (CSRCs and extension payloads included).
// With `extension` set the header carries an extension block of `extensionProfile`: 0xBEDE
// writes the one-byte form, 0x100X the two-byte form; any other profile is written as the
// payloads of `extensions` back to back (a parsed block of such a profile is one entry, id 0).
struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  uint16_t extensionProfile = 0;
  std::vector<Extension> extensions;

  // Copies a parsed view's header fields.
  static Header FromView(const PacketView& v);
  // Parses the header at the start of buf; returns its size.
  base::Result<size_t> Unmarshal(std::span<const uint8_t> buf);

  size_t MarshalSize() const;
  // Writes the header (the padding flag as it stands) into buf; returns the bytes written.
  base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const;
  base::Result<std::vector<uint8_t>> Marshal() const;

  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  // Adds or replaces an element. Starts the one-byte form when id and length allow it
  // (id 1..14, 1..16 bytes) and moves to the two-byte form when an element needs it
  // (id 1..255, 0..255 bytes).
  base::Status SetExtension(uint8_t id, std::span<const uint8_t> payload);
  // Removes the element; the extension block goes away with its last element.
  // Returns false when there was none.
  bool DelExtension(uint8_t id);

  bool operator==(const Header&) const = default;
};

}  // namespace streamhop::rtc::rtp
