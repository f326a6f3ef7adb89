// Audio attributes from bytes built here: MPEG frame headers and their VBR headers, WAVE,
// RF64, AIFF/AIFC and DSF descriptions, and the values the tag stores from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ContainerTestSupport.h"
#include "tags/AudioAttributes.h"

using namespace ctest;

namespace {

// Pads the header bytes to 64 zero bytes so the decoder always has room to read. It also checks
// that DecodeMPEGHeader leaves the stream at position 0, so it reads the header in place without
// consuming it.
TMPEGHeader Decode(std::initializer_list<uint8_t> bytes) {
  Bytes b(bytes);
  b.resize(64, 0);
  TMemoryStream s(b.data(), b.size());
  TMPEGHeader h = DecodeMPEGHeader(s);
  EXPECT_EQ(s.Position(), 0);
  return h;
}

// Writes v most significant byte first. For example, 0x01020304 becomes 01 02 03 04 at
// b[at..at+3]. The caller must have sized b already.
void PutBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An MPEG frame whose side information is followed by a Xing-style header.
Bytes FrameWithXing(std::initializer_list<uint8_t> header, size_t sideInfo, const char* id,
                    uint32_t flags, uint32_t frames, uint32_t bytes, uint32_t quality) {
  Bytes f(header);
  // Zeroed side information puts the tag id at 4 + sideInfo. For an MPEG-1 stereo frame (32 bytes)
  // that is offset 36.
  f.resize(4 + sideInfo, 0);
  f.insert(f.end(), id, id + 4);
  size_t at = f.size();
  // Reserves room for the flags, frame count, byte count, 100-byte table and quality. The 0xAA
  // fill means absent fields are never read back as zero.
  f.resize(at + 4 + 4 + 4 + 100 + 4, 0xAA);
  PutBE32(f, at, flags);
  at += 4;
  // Fields are written in flag-bit order: frames (1), bytes (2), the skipped table (4), then
  // quality (8). Only fields whose bit is set take space, so later fields move forward.
  if (flags & 1) PutBE32(f, at, frames), at += 4;
  if (flags & 2) PutBE32(f, at, bytes), at += 4;
  if (flags & 4) at += 100;
  if (flags & 8) PutBE32(f, at, quality);
  // A second frame follows at the first one's length: a lone header is not taken for audio.
  const size_t length = static_cast<size_t>(Decode(header).FrameSize);
  // Pads the first frame to its decoded length. For 0xFF 0xFB 0x90 0x00 that is 417 bytes, so the
  // copied header lands where the next frame must start.
  f.resize(length, 0);
  f.insert(f.end(), header);
  f.resize(f.size() + length, 0);
  return f;
}

// Puts a copy of the frame header at the start of f at the frame's length, where the next frame
// must begin for the header to be taken for audio.
void AddNextFrame(Bytes& f, size_t start = 0) {
  const Bytes header(f.begin() + start, f.begin() + start + 4);
  // The next frame starts at start plus the decoded frame size. For a 128 kbit/s, 44.1 kHz Layer
  // III header that is start + 417.
  const size_t at = start + static_cast<size_t>(Decode({header[0], header[1], header[2], header[3]}).FrameSize);
  // Grows f only when it is too short, so bytes already placed beyond the first frame are kept.
  if (f.size() < at + 4) f.resize(at + 4, 0);
  std::copy(header.begin(), header.end(), f.begin() + at);
}

TAudioAttributes MPEG(const Bytes& file, int64_t tagSize = 0) {
  TMemoryStream s(file.data(), file.size());
  // The stream sits at 5, away from both 0 and any tag size. The position check afterwards
  // therefore shows the reader restores the caller's position rather than resetting it. The search
  // itself starts at tagSize.
  s.SetPosition(5);
  TAudioAttributes a;
  EXPECT_TRUE(ReadMPEGAttributes(s, tagSize, a));
  EXPECT_EQ(s.Position(), 5);
  return a;
}

}  // namespace

TEST(AudioAttributes, MpegFrameHeaders) {
  struct Case {
    const char* name;
    std::initializer_list<uint8_t> bytes;
    TMPEGVersion version;
    TMPEGLayer layer;
    uint32_t bitRate, sampleRate;
    int frameSize;
    TMPEGChannelMode mode;
  };
  // The expected sizes follow the decoded fields. For Layer III MPEG-1, 144000 × 128 / 44100 =
  // 417.96 gives 417, or 418 with padding. For Layer I, (12000 × 256 / 24000 + 1) × 4 = 516. For
  // MPEG-2 Layer III, 72000 × 32 / 22050 gives 104. Bad or reserved indexes zero the rate or size
  // instead.
  const Case cases[] = {
      {"MPEG-1 III 128k 44.1k", {0xFF, 0xFB, 0x90, 0x00}, tmpegv1, tmpegl3, 128, 44100, 417,
       tmpegcmStereo},
      {"with padding", {0xFF, 0xFB, 0x92, 0x00}, tmpegv1, tmpegl3, 128, 44100, 418, tmpegcmStereo},
      {"free format", {0xFF, 0xFB, 0x00, 0xC0}, tmpegv1, tmpegl3, 65535, 44100,
       static_cast<int>(144000LL * 65535 / 44100), tmpegcmMono},
      {"MPEG-2.5 11025 Hz", {0xFF, 0xE3, 0x80, 0x40}, tmpegv25, tmpegl3, 64, 11025, 417,
       tmpegcmJointStereo},
      {"MPEG-2 III 22.05k 32k", {0xFF, 0xF3, 0x40, 0x80}, tmpegv2, tmpegl3, 32, 22050, 104,
       tmpegcmDualChannel},
      {"MPEG-2 III 16k 8k", {0xFF, 0xF2, 0x18, 0xC0}, tmpegv2, tmpegl3, 8, 16000, 36,
       tmpegcmMono},
      {"MPEG-1 II 192k 48k", {0xFF, 0xFD, 0xA4, 0x00}, tmpegv1, tmpegl2, 192, 48000, 576,
       tmpegcmStereo},
      {"MPEG-1 I 128k 44.1k", {0xFF, 0xFF, 0x40, 0x00}, tmpegv1, tmpegl1, 128, 44100, 136,
       tmpegcmStereo},
      {"MPEG-2 I 256k 24k pad", {0xFF, 0xF7, 0xE6, 0x00}, tmpegv2, tmpegl1, 256, 24000, 516,
       tmpegcmStereo},
      {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, tmpegvUnknown, tmpegl3, 0, 0, 0,
       tmpegcmStereo},
      {"bad bit-rate index", {0xFF, 0xFB, 0xF0, 0x00}, tmpegv1, tmpegl3, 0, 44100, 0,
       tmpegcmStereo},
      {"reserved sample rate", {0xFF, 0xFB, 0x9C, 0x00}, tmpegv1, tmpegl3, 128, 0, 0,
       tmpegcmStereo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMPEGHeader h = Decode(c.bytes);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.Layer, c.layer);
    EXPECT_EQ(h.BitRate, c.bitRate);
    EXPECT_EQ(h.SampleRate, c.sampleRate);
    EXPECT_EQ(h.FrameSize, c.frameSize);
    EXPECT_EQ(h.ChannelMode, c.mode);
  }
  TMPEGHeader h = Decode({0xFF, 0xFA, 0x93, 0x6D});
  EXPECT_EQ(h.Header, 0xFFFA936Du);
  EXPECT_TRUE(h.CRC);
  EXPECT_TRUE(h.Padding);
  EXPECT_TRUE(h._Private);
  EXPECT_EQ(h.ChannelMode, tmpegcmJointStereo);
  EXPECT_EQ(h.ModeExtension, tmpegmeMS);
  EXPECT_TRUE(h.Copyrighted);
  EXPECT_TRUE(h.Original);
  EXPECT_EQ(h.Emphasis, tmpege5015);
  EXPECT_EQ(Decode({0xFF, 0xFB, 0x90, 0x03}).Emphasis, tmpegeCCITJ17);
  EXPECT_EQ(Decode({0xFF, 0xFB, 0x90, 0x02}).Emphasis, tmpegeUnknown);
  // 0x30 is plain stereo, so the mode-extension bits are not interpreted.
  EXPECT_EQ(Decode({0xFF, 0xFB, 0x90, 0x30}).ModeExtension, tmpegmeNone);  // not joint stereo
}

TEST(AudioAttributes, FrameSyncSearch) {
  // Frames of the header's computed length, each starting with the header.
  auto frames = [](std::initializer_list<uint8_t> header, int count) {
    const size_t length = static_cast<size_t>(Decode(header).FrameSize);
    Bytes out;
    for (int i = 0; i < count; ++i) {
      out.insert(out.end(), header);
      // Each frame is the header followed by 0x22 filler up to (i + 1) × length, so frame i always
      // begins at i × length.
      out.resize((i + 1) * length, 0x22);
    }
    return out;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Three 417-byte MPEG-1 Layer III frames, which the search must accept at offset 0.
  const Bytes l3 = frames({0xFF, 0xFB, 0x90, 0x00}, 3);
  // A further tag whose body looks like a frame header, and a lone header inside junk.
  Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  // The tag header's last size byte is 20, so the tag occupies 10 + 20 = 30 bytes. That is the
  // offset expected for the frames placed after it.
  tag.resize(30, 0);
  tag[12] = 0xFF, tag[13] = 0xFB, tag[14] = 0x90;
  Bytes junk(5000, 0x11);
  // This header is not followed by another at its frame length, so the search must pass over it
  // and find the real frames at 5000.
  junk[100] = 0xFF, junk[101] = 0xFB, junk[102] = 0x90;
  struct Case {
    const char* name;
    Bytes bytes;
    bool found;
    int64_t at;
  };
  const Case cases[] = {
      {"at once", l3, true, 0},
      {"after kilobytes of junk with a lone header in it", cat({junk, l3}), true, 5000},
      {"after a further tag", cat({tag, l3}), true, 30},
      {"MPEG-2 Layer II", cat({Bytes(7, 0), frames({0xFF, 0xF5, 0x80, 0xC4}, 2)}), true, 7},
      {"MPEG-2.5 Layer III", cat({Bytes(1, 0), frames({0xFF, 0xE3, 0x90, 0x00}, 2)}), true, 1},
      {"MPEG-1 Layer I", frames({0xFF, 0xFF, 0x90, 0x00}, 2), true, 0},
      {"one frame ending the data", frames({0xFF, 0xFB, 0x90, 0x00}, 1), true, 0},
      {"one frame cut short", Bytes(l3.begin(), l3.begin() + 300), false, 0},
      {"next header of another layer", cat({frames({0xFF, 0xFB, 0x90, 0x00}, 1),
                                            frames({0xFF, 0xFD, 0x90, 0x00}, 1),
                                            Bytes(10, 0x11)}), false, 0},
      {"reserved version", frames({0xFF, 0xEB, 0x90, 0x00}, 2), false, 0},
      {"free format", {0xFF, 0xFB, 0x00, 0x00, 0xFF, 0xFB, 0x00, 0x00}, false, 0},
      {"end of data", {0x00, 0xFF}, false, 0},
  };
  // The position is compared only for found cases, because after a failed search it is not
  // specified here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(FindMPEGFrameSync(s), c.found);
    if (c.found) {
      EXPECT_EQ(s.Position(), c.at);
    }
  }
}

TEST(AudioAttributes, XingInfoAndVbriHeaders) {
  // Flags 0x0F: every field present and the 100-byte table skipped.
  TAudioAttributes x = MPEG(FrameWithXing({0xFF, 0xFB, 0x90, 0x00}, 32, "Xing", 0x0F, 1000,
                                          600000, 57));
  EXPECT_TRUE(x.MPEGInfo.VBR);
  EXPECT_EQ(x.MPEGInfo.FrameCount, 1000);
  EXPECT_EQ(x.MPEGInfo.Bytes, 600000);
  EXPECT_EQ(x.MPEGInfo.Quality, 57);
  EXPECT_EQ(x.MPEGInfo.BitRate, 128u) << "the first frame's own rate";
  // The file's rate is the average: 600,000 bytes over 1000 frames of 1152 samples at 44.1 kHz.
  EXPECT_EQ(x.BitRate, 184);
  // A byte count of 0 is passed: with a frame count in the header, the play time comes from frames
  // × samples per frame / rate.
  EXPECT_NEAR(MPEGPlayTime(x.MPEGInfo, 0), 1000 * 1152 / 44100.0, 1e-9);

  // "Info", mono (17 bytes of side information): only the quality flag.
  TAudioAttributes info =
      MPEG(FrameWithXing({0xFF, 0xFB, 0x90, 0xC0}, 17, "Info", 0x08, 0, 0, 99));
  EXPECT_TRUE(info.MPEGInfo.VBR);
  EXPECT_EQ(info.MPEGInfo.FrameCount, 0);
  EXPECT_EQ(info.MPEGInfo.Quality, 99);
  EXPECT_EQ(info.BitRate, 128) << "no counts: the frame's rate stays";

  // MPEG-2 mono: 9 bytes; frames only, so no average can be formed.
  TAudioAttributes m2 =
      MPEG(FrameWithXing({0xFF, 0xF3, 0x40, 0xC0}, 9, "Xing", 0x01, 500, 0, 0));
  EXPECT_EQ(m2.MPEGInfo.FrameCount, 500);
  EXPECT_EQ(m2.BitRate, 32);
  EXPECT_NEAR(MPEGPlayTime(m2.MPEGInfo, 0), 500 * 576 / 22050.0, 1e-9);

  // A Xing header at the stereo offset of a mono frame is not there.
  TAudioAttributes miss =
      MPEG(FrameWithXing({0xFF, 0xFB, 0x90, 0xC0}, 32, "Xing", 0x0F, 1, 2, 3));
  EXPECT_FALSE(miss.MPEGInfo.VBR);

  // VBRI: 32 bytes after the header, then version, delay, quality, bytes, frames.
  Bytes vbri = {0xFF, 0xFB, 0x90, 0x00};
  vbri.resize(36, 0);
  // Version 0x0001, delay 0x1234 and quality 75 follow the id at 36. The byte count then goes at
  // 46 and the frame count at 50, both big-endian.
  vbri.insert(vbri.end(), {'V', 'B', 'R', 'I', 0, 1, 0x12, 0x34, 0, 75});
  vbri.resize(vbri.size() + 8);
  PutBE32(vbri, 46, 1500000);
  PutBE32(vbri, 50, 2000);
  // 800 bytes covers the 417-byte first frame, so AddNextFrame writes its copy inside the data
  // instead of extending it.
  vbri.resize(800, 0);
  AddNextFrame(vbri);
  TAudioAttributes v = MPEG(vbri);
  EXPECT_TRUE(v.MPEGInfo.VBR);
  EXPECT_EQ(v.MPEGInfo.Quality, 75);
  EXPECT_EQ(v.MPEGInfo.Bytes, 1500000);
  EXPECT_EQ(v.MPEGInfo.FrameCount, 2000);
  EXPECT_EQ(v.BitRate, 230);  // 1,500,000 * 8 / (2000 * 1152 / 44100) / 1000 = 229.7

  // A constant-rate file without a VBR header: the first frame's values, length from bytes.
  Bytes cbr = {0xFF, 0xFB, 0x90, 0x00};
  cbr.resize(417 * 3, 0);
  AddNextFrame(cbr);
  TAudioAttributes c = MPEG(cbr);
  EXPECT_FALSE(c.MPEGInfo.VBR);
  EXPECT_EQ(c.MPEGInfo.FrameCount, 0);
  EXPECT_EQ(c.BitRate, 128);
  // Without a VBR header the play time comes from the byte count at the frame's rate. 4,000,000
  // bytes × 8 / 128,000 bit/s = 250 s.
  EXPECT_NEAR(MPEGPlayTime(c.MPEGInfo, 4010000 - 10000), 250.0, 1e-9);
}

TEST(AudioAttributes, MpegAttributesStartAfterTheTag) {
  Bytes file = BuildTag({{"TIT2", "x"}}, 200);
  const int64_t tagSize = static_cast<int64_t>(file.size());
  // Two zero bytes sit between the tag and an MPEG-2 mono 22,050 Hz header, so the frame must be
  // found at tagSize + 2.
  file.insert(file.end(), {0x00, 0x00, 0xFF, 0xF3, 0x90, 0xC0});
  file.resize(file.size() + 500, 0);
  AddNextFrame(file, static_cast<size_t>(tagSize) + 2);
  TAudioAttributes a = MPEG(file, tagSize);
  EXPECT_EQ(a.MPEGInfo.Position, tagSize + 2);
  EXPECT_EQ(a.MPEGInfo.SampleRate, 22050u);
  EXPECT_EQ(MPEGChannels(a.MPEGInfo), 1);
  EXPECT_EQ(MPEGSamplesPerFrame(a.MPEGInfo), 576);

  // Only the first 40 bytes, which lie inside the tag, are visible. No frame is found and BitRate
  // stays 0.
  TMemoryStream none(file.data(), 40);
  TAudioAttributes b;
  EXPECT_FALSE(ReadMPEGAttributes(none, 0, b));
  EXPECT_EQ(b.BitRate, 0);
}

TEST(AudioAttributes, WaveAndRf64) {
  // 16-bit stereo at 44.1 kHz with 1,764,000 data bytes.
  Bytes wave = MakeWave(2, 44100, 16, 441000, {{"LIST", {'o', 'd', 'd'}}});
  TMemoryStream s(wave.data(), wave.size());
  // Starts at 9 to show the reader returns to the caller's position, not to 0.
  s.SetPosition(9);
  TAudioAttributes a;
  ReadWAVEAttributes(s, a);
  EXPECT_EQ(s.Position(), 9);
  EXPECT_EQ(a.SampleCount, 441000);
  EXPECT_DOUBLE_EQ(a.PlayTime, 10.0);
  EXPECT_EQ(a.BitRate, 1411);
  EXPECT_EQ(a.WAVInfo.fmtSize, 16u);
  EXPECT_EQ(a.WAVInfo.FormatTag, 1);
  EXPECT_EQ(a.WAVInfo.Channels, 2);
  EXPECT_EQ(a.WAVInfo.SamplesPerSec, 44100u);
  EXPECT_EQ(a.WAVInfo.AvgBytesPerSec, 176400u);
  EXPECT_EQ(a.WAVInfo.BlockAlign, 4);
  EXPECT_EQ(a.WAVInfo.BitsPerSample, 16);
  EXPECT_EQ(a.WAVInfo.cbSize, 0) << "the bytes after a short fmt chunk are not the extension";

  // An 18-byte "fmt " chunk: the walk still finds "data".
  Bytes w18 = MakeWave(1, 8000, 8, 16000, {}, 18);
  TMemoryStream s18(w18.data(), w18.size());
  TAudioAttributes b;
  ReadWAVEAttributes(s18, b);
  EXPECT_EQ(b.WAVInfo.fmtSize, 18u);
  EXPECT_EQ(b.SampleCount, 16000);
  EXPECT_DOUBLE_EQ(b.PlayTime, 2.0);
  EXPECT_EQ(b.BitRate, 64);

  // The extensible layout fills the rest of the record.
  Bytes ext = MakeWave(2, 48000, 24, 480, {}, 40);
  // The fmt chunk data begins at 20, so the tag is at 20–21 (0xFFFE). The extension fields then
  // sit at 36, 38, 40 and 44.
  ext[20] = 0xFE;
  ext[21] = 0xFF;
  ext[36] = 22;  // cbSize
  ext[38] = 24;  // valid bits
  ext[40] = 3;   // channel mask
  ext[44] = 1;   // sub-format GUID starts with the PCM tag
  TMemoryStream se(ext.data(), ext.size());
  TAudioAttributes e;
  ReadWAVEAttributes(se, e);
  EXPECT_EQ(e.WAVInfo.FormatTag, 0xFFFE);
  EXPECT_EQ(e.WAVInfo.cbSize, 22);
  EXPECT_EQ(e.WAVInfo.ValidBitsPerSample, 24);
  EXPECT_EQ(e.WAVInfo.ChannelMask, 3u);
  EXPECT_EQ(e.WAVInfo.SubFormat[0], 1);
  EXPECT_EQ(e.SampleCount, 480);
  // 48,000 × 2 channels × 24 bits / 1000 = 2304 kbit/s.
  EXPECT_EQ(e.BitRate, 2304);

  // RF64: the sample count comes from ds64, the data chunk's 32-bit size is -1.
  Bytes rf = MakeWave(2, 44100, 16, 1000);
  Bytes rf64(rf.begin(), rf.begin() + 12);
  std::memcpy(rf64.data(), "RF64", 4);
  std::memset(&rf64[4], 0xFF, 4);
  // The ds64 body is 28 bytes: RIFF size, data size and sample count, each 64-bit, then a 4-bit...
  // then a 4-byte table length. ds64[16] is the low byte of the data size, 0x0FA0 = 4000.
  Bytes ds64 = {'d', 's', '6', '4', 28, 0, 0, 0};
  ds64.resize(36, 0);
  ds64[16] = 0xA0;  // data size 4000
  ds64[17] = 0x0F;
  rf64.insert(rf64.end(), ds64.begin(), ds64.end());
  rf64.insert(rf64.end(), rf.begin() + 12, rf.end());
  for (size_t i = 12; i + 4 < rf64.size(); ++i)
    if (std::memcmp(&rf64[i], "data", 4) == 0) {
      // The data chunk's 32-bit size becomes all ones, so the sizes can only come from ds64.
      std::memset(&rf64[i + 4], 0xFF, 4);
      break;
    }
  for (uint64_t samples : {1000ull, 0ull}) {
    SCOPED_TRACE(samples);
    // Offset 36 is 12 header bytes + 8 chunk bytes + 16, which is the ds64 sample count.
    std::memcpy(&rf64[36], &samples, 8);
    TMemoryStream sr(rf64.data(), rf64.size());
    TAudioAttributes r;
    ReadWAVEAttributes(sr, r);
    // With a count of 0, the data size 4000 divided by the 4-byte block align gives the same 1000.
    EXPECT_EQ(r.SampleCount, 1000) << "a ds64 count of 0 falls back to the data size";
    EXPECT_NEAR(r.PlayTime, 1000 / 44100.0, 1e-12);
    EXPECT_EQ(r.BitRate, 1411);
  }
}

TEST(AudioAttributes, AiffAndAifc) {
  Bytes aiff = MakeAiff(2, 44100, 16, 441000);
  TMemoryStream s(aiff.data(), aiff.size());
  s.SetPosition(1);
  TAudioAttributes a;
  ReadAIFFAttributes(s, a);
  EXPECT_EQ(s.Position(), 1);
  EXPECT_EQ(a.AIFFInfo.Channels, 2);
  EXPECT_EQ(a.AIFFInfo.SampleFrames, 441000u);
  EXPECT_EQ(a.AIFFInfo.SampleSize, 16);
  EXPECT_DOUBLE_EQ(a.AIFFInfo.SampleRate, 44100.0);
  EXPECT_DOUBLE_EQ(a.PlayTime, 10.0);
  EXPECT_EQ(a.BitRate, 1411);  // (8 + 1,764,000) bytes over 10 s
  EXPECT_TRUE(a.AIFFInfo.CompressionID.empty());

  // An AIFC file with an extra ANNO chunk that the reader must pass over. "NONE" maps to the name
  // "not compressed".
  Bytes aifc = MakeAiff(1, 8000, 8, 8000, true, {{"ANNO", {'x'}}});
  TMemoryStream c(aifc.data(), aifc.size());
  TAudioAttributes b;
  ReadAIFFAttributes(c, b);
  EXPECT_EQ(b.AIFFInfo.CompressionID, "NONE");
  EXPECT_EQ(b.AIFFInfo.Compression, "not compressed");
  EXPECT_DOUBLE_EQ(b.PlayTime, 1.0);
  EXPECT_EQ(b.BitRate, 64);
}

TEST(AudioAttributes, ExtendedFloatSampleRates) {
  struct Case {
    uint8_t bytes[10];
    double value;
  };
  const Case cases[] = {
      {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},
      {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000},
      {{0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}, 8000},
      {{0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 11025},
      {{0x40, 0x00, 0xC0, 0x00, 0, 0, 0, 0, 0, 0}, 3},
      {{0x3F, 0xFE, 0x80, 0x00, 0, 0, 0, 0, 0, 0}, 0.5},
      {{0xC0, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0}, -2},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, 0},  // infinity is no sample rate
  };
  for (const Case& c : cases) {
    uint8_t le[10];
    // The swap reverses the ten big-endian bytes, so the sign and exponent byte ends up last.
    SwapExtended80(c.bytes, le);
    EXPECT_EQ(le[9], c.bytes[0]);
    EXPECT_DOUBLE_EQ(Extended80ToDouble(le), c.value);
  }
}

TEST(AudioAttributes, Dsf) {
  Bytes dsf = MakeDsf(2, 2822400, 28224000);
  TMemoryStream s(dsf.data(), dsf.size());
  TAudioAttributes a;
  ASSERT_TRUE(ReadDSFAttributes(s, a));
  // DSF reading starts from position 0 and must leave the stream there.
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(a.DSFInfo.FormatVersion, 1u);
  EXPECT_EQ(a.DSFInfo.ChannelType, dsfctStereo);
  EXPECT_EQ(a.DSFInfo.ChannelNumber, 2u);
  EXPECT_EQ(a.DSFInfo.SamplingFrequency, 2822400u);
  EXPECT_EQ(a.DSFInfo.BitsPerSample, 1u);
  EXPECT_EQ(a.DSFInfo.SampleCount, 28224000u);
  EXPECT_EQ(a.DSFInfo.BlockSizePerChannel, 4096u);
  // 28,224,000 samples / 2,822,400 Hz = 10 s.
  EXPECT_DOUBLE_EQ(a.DSFInfo.PlayTime, 10.0);
  EXPECT_DOUBLE_EQ(a.PlayTime, 10.0);
  EXPECT_EQ(a.SampleCount, 28224000);
  EXPECT_EQ(a.BitRate, 5645);  // 5,644.8 rounded

  for (uint32_t type : {7u, 8u, 0u}) {
    Bytes t = dsf;
    // Offset 48 holds the channel type. Only 7 maps to 5.1 here, while 8 and 0 both give unknown.
    std::memcpy(&t[48], &type, 4);
    TMemoryStream st(t.data(), t.size());
    TAudioAttributes b;
    ASSERT_TRUE(ReadDSFAttributes(st, b));
    EXPECT_EQ(b.DSFInfo.ChannelType, type == 7 ? dsfct51Channels : dsfctUnknown);
  }
  Bytes bad = dsf;
  // Offset 28 is the fmt chunk id. Once it is altered the reader fails and leaves BitRate at 0.
  std::memcpy(&bad[28], "fmx ", 4);
  TMemoryStream sb(bad.data(), bad.size());
  TAudioAttributes c;
  EXPECT_FALSE(ReadDSFAttributes(sb, c));
  EXPECT_EQ(c.BitRate, 0);

  Bytes silent = MakeDsf(1, 2822400, 0);
  TMemoryStream s0(silent.data(), silent.size());
  TAudioAttributes z;
  ASSERT_TRUE(ReadDSFAttributes(s0, z));
  EXPECT_EQ(z.PlayTime, 0);
  EXPECT_EQ(z.BitRate, 0) << "no play time, no rate";
}

// Cut anywhere, the readers stop cleanly and leave the position where it was.
TEST(AudioAttributes, TruncatedFilesStopTheReaders) {
  const Bytes files[] = {MakeWave(2, 8000, 16, 20, {{"LIST", {'a'}}}, 40),
                         MakeAiff(1, 8000, 8, 20, true), MakeDsf(1, 2822400, 64),
                         FrameWithXing({0xFF, 0xFB, 0x90, 0x00}, 32, "Xing", 0x0F, 1, 2, 3)};
  for (const Bytes& full : files) {
    // Every length from 0 up to the whole file is tried, including the complete one.
    for (size_t len = 0; len <= full.size(); ++len) {
      TMemoryStream s(full.data(), len);
      s.SetPosition(0);
      TAudioAttributes a;
      // All four readers run on each file, including ones of other formats, and none may move the
      // position.
      ReadWAVEAttributes(s, a);
      ReadAIFFAttributes(s, a);
      ReadDSFAttributes(s, a);
      ReadMPEGAttributes(s, 0, a);
      EXPECT_EQ(s.Position(), 0);
    }
  }
}

namespace {

// A FORM file whose COMM chunk holds only the first Keep bytes of a full one (2 channels,
// 1,000 frames, 16 bits, 8,000 Hz, and for AIFC the compression "sowt", "LE"), followed by an
// SSND chunk whose bytes must not be taken for the missing fields.
Bytes AiffWithShortComm(bool aifc, size_t keep) {
  // Channels 2, frames 0x03E8 = 1000 and sample size 16 come first. Ten rate bytes follow, then
  // "sowt" and the two-character name "LE" with a pad byte, 26 bytes in all.
  Bytes comm = {0, 2, 0, 0, 0x03, 0xE8, 0, 16};
  uint8_t rate[10];
  PutExtended80(8000, rate);
  comm.insert(comm.end(), rate, rate + 10);
  comm.insert(comm.end(), {'s', 'o', 'w', 't', 2, 'L', 'E', 0});
  comm.resize(keep);
  Bytes f = {'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', aifc ? uint8_t('C') : uint8_t('F')};
  auto chunk = [&f](const char* id, const Bytes& data) {
    f.insert(f.end(), id, id + 4);
    const uint32_t n = static_cast<uint32_t>(data.size());
    f.insert(f.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    f.insert(f.end(), data.begin(), data.end());
    // Odd-sized chunks get a pad byte so the next chunk starts on an even offset.
    if (n & 1) f.push_back(0);
  };
  chunk("COMM", comm);
  // 4008 bytes of 'A' immediately follow the short COMM data, where a reader ignoring the chunk
  // size would find them.
  Bytes ssnd(8 + 4000, 0x41);
  chunk("SSND", ssnd);
  const uint32_t form = static_cast<uint32_t>(f.size() - 8);
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(form >> (24 - 8 * i));
  return f;
}

}  // namespace

TEST(AudioAttributes, CommFieldsOutsideTheChunkAreNotRead) {
  struct Case {
    bool Aifc;
    size_t Keep;
    bool Basic;               // channels, frames, size and rate are there
    const char* CompressionID;
    const char* Compression;
  };
  // The basic fields need 2 + 4 + 2 + 10 = 18 bytes. The compression id needs 22, and the name
  // "LE" needs 22 + 1 + 2 = 25.
  const Case cases[] = {
      {false, 0, false, "", ""},      {false, 10, false, "", ""},
      {false, 17, false, "", ""},     {false, 18, true, "", ""},
      {true, 0, false, "", ""},       {true, 17, false, "", ""},
      {true, 18, true, "", ""},       {true, 21, true, "", ""},
      {true, 22, true, "sowt", ""},   {true, 24, true, "sowt", ""},
      {true, 25, true, "sowt", "LE"}, {true, 26, true, "sowt", "LE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Aifc ? "AIFC" : "AIFF") + " COMM of " + std::to_string(c.Keep));
    const Bytes file = AiffWithShortComm(c.Aifc, c.Keep);
    TMemoryStream s(file.data(), file.size());
    TAudioAttributes a;
    ReadAIFFAttributes(s, a);
    EXPECT_EQ(a.AIFFInfo.Channels, c.Basic ? 2 : 0);
    EXPECT_EQ(a.AIFFInfo.SampleFrames, c.Basic ? 1000u : 0u);
    EXPECT_EQ(a.AIFFInfo.SampleSize, c.Basic ? 16 : 0);
    EXPECT_EQ(a.AIFFInfo.SampleRate, c.Basic ? 8000.0 : 0.0);
    // 1000 frames at 8000 Hz last 0.125 s.
    EXPECT_EQ(a.PlayTime, c.Basic ? 0.125 : 0.0);
    EXPECT_EQ(a.BitRate, c.Basic ? 257 : 0);  // 4,008 bytes over 1/8 s, rounded
    EXPECT_EQ(a.AIFFInfo.CompressionID, c.CompressionID);
    EXPECT_EQ(a.AIFFInfo.Compression, c.Compression);
  }
}
