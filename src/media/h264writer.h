// Records an H.264 RTP stream (packetization mode 1: single NAL units, STAP-A, FU-A) as an
// Annex B byte stream. Input it cannot use (truncated fragments, unknown NAL types, empty
// payloads, malformed aggregates) is dropped, so the file holds only whole NAL units.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/file.h"
#include "rtc/rtp/packet.h"

namespace streamhop::media {

class H264Writer {
 public:
  // Creates the file, or empties an existing one (permissions 0666 less the umask).
  static base::Result<std::unique_ptr<H264Writer>> New(const std::string& path);
  ~H264Writer();
  H264Writer(const H264Writer&) = delete;
  H264Writer& operator=(const H264Writer&) = delete;

  // Writes the NAL units the packet completes. Only file errors are reported; unusable
  // input is dropped without an error. Not safe for concurrent use.
  base::Status WriteRTP(const rtc::rtp::Packet& packet);
  base::Status Close();

  // A fragmented unit that grows beyond this is dropped.
  static constexpr size_t kMaxNalSize = 4 << 20;

 private:
  explicit H264Writer(File file) : file_(std::move(file)) {}
  base::Status writeNal(const uint8_t* data, size_t n);
  base::Status writeFragment(const rtc::rtp::Packet& packet);
  base::Status writeAggregate(const std::vector<uint8_t>& payload);

  File file_;
  bool closed_ = false;
  std::vector<uint8_t> out_;  // start code and unit, written in one go

  // FU-A reassembly: the unit so far and the sequence number of its latest fragment.
  bool inFragment_ = false;
  std::vector<uint8_t> fragment_;
  uint16_t fragmentSeq_ = 0;
};

}  // namespace streamhop::media
