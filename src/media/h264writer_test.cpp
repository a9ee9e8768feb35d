/*
 * Tests H264Writer by round trip and by exact expectations. A real encoded clip is split into NAL
 * units, packetized like a mode 1 sender into single, STAP-A and FU-A payloads, fed through
 * WriteRTP and split back, and the result must equal the original units. A table of malformed
 * inputs names the units each must leave in the file. Further tests cover an oversized fragmented
 * unit, file creation under different umasks, truncation, closing twice and write errors.
 * SplitAnnexB in strict mode is what checks that the output holds only four-byte start codes and
 * whole units.
 */
#include "media/h264writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "media/testing/files.h"

namespace streamhop::media {
namespace {

using testing::ScratchDir;
using testing::Shell;
using Bytes = std::vector<uint8_t>;

// Splits an Annex B stream at its start codes. strict: every byte must belong to a unit that
// follows a four-byte start code (what the writer promises).
std::vector<Bytes> SplitAnnexB(const Bytes& b, bool strict, bool* ok = nullptr) {
  std::vector<Bytes> out;
  if (ok) *ok = true;
  size_t i = 0;
  // The three-byte check runs first: at 00 00 00 01 the byte at k+2 is 0, so it fails and 4 is
  // returned; at 00 00 01 it returns 3.
  auto startAt = [&](size_t k) -> size_t {  // length of a start code at k, or 0
    if (k + 3 <= b.size() && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) return 3;
    if (k + 4 <= b.size() && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 0 && b[k + 3] == 1) return 4;
    return 0;
  };
  // Strict mode needs the stream to open with a four-byte code; an empty file is accepted with no
  // units, and any other opening is rejected.
  if (strict && (b.size() < 4 || startAt(0) != 4)) {
    if (ok) *ok = b.empty();
    return out;
  }
  while (i < b.size() && !startAt(i)) i++;
  while (i < b.size()) {
    // The writer emits only four-byte codes, so in strict mode a three-byte code anywhere marks
    // the stream bad.
    if (strict && startAt(i) != 4 && ok) *ok = false;
    i += startAt(i);
    size_t j = i;
    while (j < b.size() && !startAt(j)) j++;
    size_t end = j;
    while (end > i && b[end - 1] == 0) end--;  // zeros before a four-byte code
    // Strict mode rejects an empty unit, and any unit whose trailing zeros were trimmed, because
    // the split would then not give back the bytes that were written.
    if (strict && (end == i || end != j) && ok) *ok = false;
    out.emplace_back(b.begin() + i, b.begin() + end);
    i = j;
  }
  return out;
}

// H264Writer reads only the payload and the sequence number; the other header fields are fixed.
rtc::rtp::Packet Rtp(uint16_t seq, Bytes payload, bool marker = false) {
  rtc::rtp::Packet p;
  p.header.payloadType = 98;
  p.header.sequenceNumber = seq;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x4242;
  p.header.marker = marker;
  p.payload = std::move(payload);
  return p;
}

// FU-A fragments of one unit, at most mtu payload bytes each.
std::vector<Bytes> Fragment(const Bytes& nal, size_t mtu) {
  std::vector<Bytes> out;
  // The indicator keeps the unit's top three header bits with type 28, and the FU header carries
  // the real type; the unit's own header byte is not sent, since the writer rebuilds it from these
  // two bytes.
  const uint8_t indicator = (nal[0] & 0xe0) | 28;
  const uint8_t type = nal[0] & 0x1f;
  size_t off = 1;
  while (off < nal.size()) {
    size_t n = std::min(mtu - 2, nal.size() - off);
    Bytes f{indicator, type};
    if (off == 1) f[1] |= 0x80;
    if (off + n == nal.size()) f[1] |= 0x40;
    f.insert(f.end(), nal.begin() + off, nal.begin() + off + n);
    out.push_back(std::move(f));
    off += n;
  }
  return out;
}

Bytes Stap(const std::vector<Bytes>& nals) {
  uint8_t nri = 0;
  // The STAP-A header takes the largest NRI of the units it holds.
  for (const auto& n : nals) nri = std::max<uint8_t>(nri, n[0] & 0x60);
  Bytes out{static_cast<uint8_t>(nri | 24)};
  for (const auto& n : nals) {
    // Two-byte big-endian size, the form writeAggregate reads; Packetize only aggregates units
    // under 300 bytes, so sizes fit.
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Packetizes units as a sender in packetization mode 1 would: runs of small units in STAP-A,
// large ones in FU-A, the rest on their own.
std::vector<Bytes> Packetize(const std::vector<Bytes>& nals, size_t mtu, int* staps, int* fus) {
  std::vector<Bytes> out;
  std::vector<Bytes> run;
  // Starts at 1 for the STAP-A header byte, and each unit adds two size bytes plus itself. With
  // mtu 1000 and 250-byte units: 1 + 3 × 252 = 757, and a fourth would reach 1009, so the run is
  // flushed first.
  size_t runSize = 1;
  auto flush = [&] {
    // A run of one unit is sent as a single NAL unit, not as a STAP-A.
    if (run.size() == 1) out.push_back(run[0]);
    if (run.size() > 1) {
      out.push_back(Stap(run));
      (*staps)++;
    }
    run.clear();
    runSize = 1;
  };
  for (const auto& n : nals) {
    if (n.size() > mtu) {
      flush();
      for (auto& f : Fragment(n, mtu)) out.push_back(std::move(f));
      (*fus)++;
      continue;
    }
    if (n.size() < 300) {
      if (runSize + 2 + n.size() > mtu) flush();
      run.push_back(n);
      runSize += 2 + n.size();
      continue;
    }
    // Units from 300 bytes up to mtu go alone, after any pending run.
    flush();
    out.push_back(n);
  }
  flush();
  return out;
}

std::string ProbeFrames(const std::string& path) {
  auto r = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,width,height,"
      "nb_read_frames -of default=nw=1 " +
      path);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  return r.out;
}

TEST(H264Writer, EncodedClipRoundTripsAndDecodes) {
  if (!testing::HaveTool("ffmpeg") || !testing::HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe missing";
  ScratchDir dir;
  const auto src = dir.File("src.h264");
  auto enc = Shell(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
      "-preset veryfast -g 25 -bf 0 -pix_fmt yuv420p -x264-params slices=4 -f h264 " +
      src);
  ASSERT_EQ(enc.exit_status, 0) << enc.out;
  const auto nals = SplitAnnexB(testing::ReadAll(src), false);
  ASSERT_GT(nals.size(), 50u);

  int staps = 0, fus = 0;
  // With four slices per frame and an mtu of 1000, both STAP-A and FU-A are expected; the asserts
  // check this instead of assuming it.
  const auto payloads = Packetize(nals, 1000, &staps, &fus);
  ASSERT_GT(staps, 0);
  ASSERT_GT(fus, 0);

  const auto out = dir.File("video-abc-1-0.h264");
  auto w = H264Writer::New(out);
  ASSERT_TRUE(w) << w.error().Message();
  // The writer compares each fragment with fragmentSeq_ + 1 cast to 16 bits, so a fragment
  // numbered 0 after 65535 must still continue its unit.
  uint16_t seq = 65000;  // wraps during the clip
  for (const auto& p : payloads) ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, p)));
  ASSERT_TRUE((*w)->Close());

  bool ok = false;
  const auto got = SplitAnnexB(testing::ReadAll(out), true, &ok);
  EXPECT_TRUE(ok);
  // The file must hold exactly the encoder's units, in order; a true ok also confirms four-byte
  // codes and no stray bytes.
  EXPECT_EQ(got, nals);

  const auto want = ProbeFrames(src);
  EXPECT_NE(want.find("nb_read_frames=50"), std::string::npos) << want;
  // The copy must match the source in codec, size and frame count as ffprobe reports them.
  EXPECT_EQ(ProbeFrames(out), want);
  auto decode = Shell("ffmpeg -nostdin -v error -i " + out + " -f null -");
  EXPECT_EQ(decode.exit_status, 0) << decode.out;
  EXPECT_EQ(decode.out, "");
}

// Each case feeds some packets and names the units the file must then hold, exactly.
TEST(H264Writer, UnusableInputIsDropped) {
  const Bytes sps{0x67, 0x42, 0x00, 0x1f};
  const Bytes pps{0x68, 0xce, 0x3c, 0x80};
  const Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33, 0x11, 0x22};
  const Bytes slice{0x41, 0x9a, 0x02, 0x03};
  // With mtu 4 each fragment carries 4 − 2 = 2 of the six bytes after the IDR header byte, giving
  // three fragments: start, middle and end.
  const auto frags = Fragment(idr, 4);  // five fragments of two bytes
  ASSERT_EQ(frags.size(), 3u);

  struct Step {
    uint16_t seq;
    Bytes payload;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"whole FU-A", {{1, frags[0]}, {2, frags[1]}, {3, frags[2]}}, {idr}},
      {"FU-A across the sequence wrap", {{65535, frags[0]}, {0, frags[1]}, {1, frags[2]}}, {idr}},
      {"FU-A without its end, then a new unit", {{1, frags[0]}, {2, frags[1]}, {3, slice}}, {slice}},
      {"FU-A without its end, then a new FU-A",
       {{1, frags[0]}, {2, frags[1]}, {3, frags[0]}, {4, frags[1]}, {5, frags[2]}},
       {idr}},
      {"FU-A with a lost middle", {{1, frags[0]}, {3, frags[2]}, {4, slice}}, {slice}},
      {"FU-A without its start", {{2, frags[1]}, {3, frags[2]}, {4, slice}}, {slice}},
      {"FU-A end only", {{3, frags[2]}}, {}},
      {"FU-A whose type changes mid-unit", {{1, frags[0]}, {2, Bytes{0x7c, 0x01, 0xaa}}, {3, frags[2]}}, {}},
      {"FU-A of one byte", {{1, Bytes{0x7c}}, {2, slice}}, {slice}},
      {"FU-A header only, start and end", {{1, Bytes{0x7c, 0xc5}}}, {}},
      {"FU-A start and end in one", {{1, Bytes{0x7c, 0xc5, 0x01, 0x02}}}, {Bytes{0x65, 0x01, 0x02}}},
      {"FU-A carrying NAL type 0", {{1, Bytes{0x7c, 0x80, 0x01}}, {2, Bytes{0x7c, 0x40, 0x02}}}, {}},
      {"FU-A carrying an aggregate", {{1, Bytes{0x7c, 0xd8, 0x00, 0x01, 0x41}}}, {}},
      {"garbage NAL types",
       {{1, Bytes{0x00, 1}},
        {2, Bytes{0x19, 1}},
        {3, Bytes{0x1a}},
        {4, Bytes{0x1b}},
        {5, Bytes{0x1d, 0x80, 1}},
        {6, Bytes{0x1e, 1}},
        {7, Bytes{0x1f}},
        {8, slice}},
       {slice}},
      {"empty payloads", {{1, Bytes{}}, {2, slice}, {3, Bytes{}}}, {slice}},
      {"empty payload inside a FU-A", {{1, frags[0]}, {2, Bytes{}}, {3, frags[1]}, {4, frags[2]}}, {}},
      {"STAP-A", {{1, Stap({sps, pps, idr})}}, {sps, pps, idr}},
      {"STAP-A with one unit", {{1, Stap({sps})}}, {sps}},
      {"STAP-A header only", {{1, Bytes{0x18}}}, {}},
      {"STAP-A with a size past the end", {{1, Bytes{0x18, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1f, 0x00, 0x09, 0x68}}}, {}},
      {"STAP-A with a dangling size byte", {{1, Bytes{0x18, 0x00, 0x02, 0x67, 0x42, 0x00}}}, {}},
      {"STAP-A with a zero size", {{1, Bytes{0x18, 0x00, 0x00, 0x00, 0x02, 0x67, 0x42}}}, {}},
      {"STAP-A holding a FU-A", {{1, Bytes{0x18, 0x00, 0x03, 0x7c, 0x85, 0x01}}}, {}},
      {"STAP-A cuts a FU-A short", {{1, frags[0]}, {2, Stap({sps})}, {3, frags[1]}, {4, frags[2]}}, {sps}},
  };
  ScratchDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file and writer, so no reassembly state carries over between cases.
    const auto out = dir.File("case" + std::to_string(i++) + ".h264");
    auto w = H264Writer::New(out);
    ASSERT_TRUE(w);
    // WriteRTP must succeed even for input it drops, since only file errors are reported.
    for (const auto& s : c.steps) ASSERT_TRUE((*w)->WriteRTP(Rtp(s.seq, s.payload)));
    ASSERT_TRUE((*w)->Close());
    bool ok = false;
    EXPECT_EQ(SplitAnnexB(testing::ReadAll(out), true, &ok), c.want);
    EXPECT_TRUE(ok);
  }
}

TEST(H264Writer, OversizedFragmentedUnitIsDropped) {
  ScratchDir dir;
  const auto out = dir.File("big.h264");
  auto w = H264Writer::New(out);
  ASSERT_TRUE(w);
  // Each fragment carries 59998 bytes after its two header bytes; the loop sends about 70 middle
  // fragments, so the buffered unit passes kMaxNalSize and is dropped, and the end fragment then
  // finds no unit in progress.
  Bytes chunk(60000, 0x11);
  chunk[0] = 0x7c;
  chunk[1] = 0x85;  // start of an IDR slice
  uint16_t seq = 0;
  ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, chunk)));
  // Clearing the start bit while keeping type 5 makes the following packets middle fragments.
  chunk[1] = 0x05;
  for (size_t total = 0; total <= H264Writer::kMaxNalSize; total += chunk.size())
    ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, chunk)));
  chunk[1] = 0x45;  // its end
  ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, chunk)));
  // A plain slice afterwards shows that the writer recovers and writes normally.
  ASSERT_TRUE((*w)->WriteRTP(Rtp(seq++, {0x41, 0x01})));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(SplitAnnexB(testing::ReadAll(out), true), (std::vector<Bytes>{{0x41, 0x01}}));
}

TEST(H264Writer, FileCreationAndLifecycle) {
  ScratchDir dir;
  {
    testing::UmaskScope u(022);
    ASSERT_TRUE(H264Writer::New(dir.File("a.h264")));
    // 0666 less umask 022 gives 0644; less 027 it gives 0640.
    EXPECT_EQ(testing::ModeOf(dir.File("a.h264")), 0644u);
  }
  {
    testing::UmaskScope u(027);
    ASSERT_TRUE(H264Writer::New(dir.File("b.h264")));
    EXPECT_EQ(testing::ModeOf(dir.File("b.h264")), 0640u);
  }
  std::ofstream(dir.File("c.h264")) << "old contents";
  {
    auto w = H264Writer::New(dir.File("c.h264"));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteRTP(Rtp(1, {0x41, 0x01})));
  }  // closed by its destructor
  // The old text is gone: the file holds only the start code and the single unit.
  EXPECT_EQ(testing::ReadAll(dir.File("c.h264")), (Bytes{0, 0, 0, 1, 0x41, 0x01}));

  // Creation fails when the parent directory does not exist.
  EXPECT_FALSE(H264Writer::New(dir.File("no/such/dir.h264")));
  auto w = H264Writer::New(dir.File("d.h264"));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Close());
  // After Close, both WriteRTP and a second Close report an error.
  EXPECT_FALSE((*w)->WriteRTP(Rtp(1, {0x41, 0x01})));
  EXPECT_FALSE((*w)->Close());

  // /dev/full opens but fails every write for lack of space, so WriteRTP must pass the file error
  // on.
  if (access("/dev/full", W_OK) == 0) {
    auto full = H264Writer::New("/dev/full");
    ASSERT_TRUE(full);
    EXPECT_FALSE((*full)->WriteRTP(Rtp(1, {0x41, 0x01})));
  }
}

}  // namespace
}  // namespace streamhop::media
