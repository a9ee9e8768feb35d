// The RTCP common header (RFC 3550) and the interface every RTCP packet type implements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace streamhop::rtc::rtcp {

enum class PacketType : uint8_t {
  SenderReport = 200,
  ReceiverReport = 201,
  SourceDescription = 202,
  Goodbye = 203,
  ApplicationDefined = 204,
  TransportSpecificFeedback = 205,  // RTPFB
  PayloadSpecificFeedback = 206,    // PSFB
  ExtendedReport = 207,
};

// Feedback message types (the count field of RTPFB and PSFB packets).
inline constexpr uint8_t kFormatNack = 1;
inline constexpr uint8_t kFormatTransportCC = 15;
inline constexpr uint8_t kFormatPli = 1;
inline constexpr uint8_t kFormatFir = 4;
inline constexpr uint8_t kFormatAfb = 15;  // application layer feedback, e.g. REMB

inline constexpr size_t kHeaderSize = 4;
// Most reports, chunks and sources a count field can announce.
inline constexpr size_t kMaxCount = 31;

struct Header {
  bool padding = false;
  uint8_t count = 0;  // reception report count, source count or feedback message type
  PacketType type = PacketType::SenderReport;
  uint16_t length = 0;  // in 32-bit words, minus one

  // Reads the first four bytes; checks the version only.
  static base::Result<Header> Unmarshal(std::span<const uint8_t> buf);
  void MarshalTo(uint8_t* buf) const;  // writes kHeaderSize bytes
  bool operator==(const Header&) const = default;
};

class Packet {
 public:
  virtual ~Packet() = default;
  virtual PacketType Type() const = 0;
  // The media sources this packet is about.
  virtual std::vector<uint32_t> DestinationSSRC() const = 0;
  virtual size_t MarshalSize() const = 0;
  // Writes the whole packet (header included) without allocating; returns the bytes written.
  virtual base::Result<size_t> MarshalTo(uint8_t* buf, size_t cap) const = 0;
  base::Result<std::vector<uint8_t>> Marshal() const;

  // Holds no fields: it only lets each packet type default its own field-wise comparison.
  // Compare packets as their own types, never through Packet references.
  bool operator==(const Packet&) const = default;
};

using PacketPtr = std::shared_ptr<Packet>;

// Sentinel errors, found with base::Is.
const base::Error& ErrPacketTooShort();  // less than a header, or less than the type needs
const base::Error& ErrBadVersion();      // version other than 2
const base::Error& ErrBadLength();       // length field and bytes disagree
const base::Error& ErrBadPadding();      // padding count 0 or beyond the packet
const base::Error& ErrWrongType();       // parsed as a type it is not
const base::Error& ErrMalformed();       // body does not follow its type's layout
const base::Error& ErrShortBuffer();     // MarshalTo given too little room
const base::Error& ErrTooManyItems();    // more than a field can count
const base::Error& ErrInvalidValue();    // a field value that cannot be written

namespace detail {
// One packet's header and body (after the header, padding removed); buf must hold exactly
// one packet.
struct Frame {
  Header header;
  std::span<const uint8_t> body;
};
base::Result<Frame> ParseFrame(std::span<const uint8_t> buf, PacketType want);
// Writes a header for a packet of size bytes (a multiple of four).
void WriteHeader(uint8_t* buf, uint8_t count, PacketType type, size_t size);
// Shared tail of Packet::MarshalTo implementations: room and length checks.
base::Status CheckRoom(size_t size, size_t cap);
}  // namespace detail

}  // namespace streamhop::rtc::rtcp
