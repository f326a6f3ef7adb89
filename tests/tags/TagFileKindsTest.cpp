// Which files a save may put an ID3v2 tag into: MPEG audio, ADTS AAC, the chunk containers and
// DSF, a file that already starts with a tag, an empty one, and MPEG audio behind junk. Anything
// else is refused with 9 and keeps every byte, however many MPEG frames or tagged MP3s it
// carries further in (a QuickTime file whose audio is MP3, a tracker module with MP3 samples,
// an archive).
#include <gtest/gtest.h>

#include <algorithm>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// (Ogg, FLAC, MP4, Matroska, ASF, APE and Musepack 7 and 8 are in TagSaveFaultTest.cpp.)

Bytes Pad(Bytes b, size_t size) {
  b.resize(size, 0);
  return b;
}

Bytes At(size_t offset, const std::string& sig, size_t size) {
  Bytes b(size, 0x20);
  std::copy(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

struct HeaderCase {
  const char* Name;
  Bytes Start;  // MPEG frames follow it
};

TEST(TagFileKinds, FilesOfOtherKindsAreRefusedByteForByte) {
  const HeaderCase cases[] = {
      {"JPEG", B({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0})},
      {"WavPack", Cat({S("wvpk"), B({0x20, 0, 0, 0, 0x10, 0x04})})},
      {"QuickTime without ftyp",
       Cat({B({0, 0, 0, 8}), S("wide"), B({0, 0, 0x0D, 0x08}), S("mdat")})},
      {"TTA", Cat({S("TTA1"), B({1, 0, 2, 0, 16, 0, 0x44, 0xAC, 0, 0})})},
      {"DSDIFF", Cat({S("FRM8"), B({0, 0, 0, 0, 0, 0, 0x10, 0}), S("DSD ")})},
      {"Shorten", Cat({S("ajkg"), B({2, 0xFB})})},
      {"MOD", At(1080, "M.K.", 1084)},
      {"S3M", At(44, "SCRM", 96)},
      {"XM", Pad(S("Extended Module: song"), 80)},
      {"IT", Pad(S("IMPMsong"), 192)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectSaveRefused(dir / "file", Cat({c.Start, MpegAudio(4, 3)}));
    ExpectSaveRefused(dir / "file", c.Start);
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}

// Without a signature of their own these are junk: alone they are refused. With MPEG audio
// behind them, zeros make an MP3 of any name; binary bytes only under a name that says MPEG
// audio.
TEST(TagFileKinds, DataWithoutASignatureIsJunkInFrontOfAudio) {
  const struct {
    const char* Name;
    Bytes Start;
    bool ByContent;
  } cases[] = {
      {"Musepack SV4", B({0x04, 0x00, 0x2A, 0x33, 0x10, 0x27, 0, 0}), false},
      {"Musepack SV5", B({0x05, 0x00, 0x2A, 0x33, 0x10, 0x27, 0, 0}), false},
      {"a few letters", S("Og"), false},
      {"zeros", Bytes(64, 0), true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectSaveRefused(dir / "file.mp3", c.Start);
    const Bytes withAudio = Cat({c.Start, MpegAudio(4, 3)});
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
    WriteFile(dir / "file", withAudio);
    EXPECT_EQ(tag.SaveToFile(dir / "file"), c.ByContent ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    WriteFile(dir / "file.mp3", withAudio);
    ASSERT_EQ(tag.SaveToFile(dir / "file.mp3"), 0);
    for (const char* name : {"file", "file.mp3"}) {
      const Bytes after = ReadFile(dir / name);
      const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
      EXPECT_EQ(size > 0, c.ByContent || std::string(name) == "file.mp3");
      EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == withAudio);
    }
  }
}

// Offset, signature: the starts of formats whose data may hold a tagged MP3. Bytes of these in
// front of a tag or of MPEG frames are that format's, never junk a tag may be written over.
// Every byte of the literal, zeros included. QuickTime atoms carry a size that fits the file,
// binary cpio a whole header with its name.
template <size_t N>
std::string Sig(const char (&Text)[N]) {
  return std::string(Text, N - 1);
}

struct SignatureCase {
  const char* Name;
  size_t Offset;
  std::string Signature;
};

const SignatureCase kSignatures[] = {
    {"tar", 257, Sig("ustar")},
    {"cpio odc", 0, Sig("070707")},
    {"cpio newc", 0, Sig("070701")},
    {"cpio crc", 0, Sig("070702")},
    {"cpio binary", 0, Sig("\xC7\x71\x00\x08\x01\x00\xA4\x81\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00"
                           "\x00\x00\x09\x00\x00\x00\x00\x00" "song.mp3\0")},
    {"ar", 0, Sig("!<arch>\n")},
    {"ISO 9660", 32769, Sig("CD001")},
    {"ZIP", 0, Sig("PK\x03\x04")},
    {"7z", 0, Sig("7z\xBC\xAF\x27\x1C")},
    {"RAR", 0, Sig("Rar!\x1A\x07")},
    {"gzip", 0, Sig("\x1F\x8B\x08")},
    {"bzip2", 0, Sig("BZh9")},
    {"xz", 0, Sig("\xFD" "7zXZ\x00")},
    {"AVI", 0, Sig("RIFF\x10\x00\x00\x00" "AVI ")},
    {"WebP", 0, Sig("RIFF\x10\x00\x00\x00" "WEBP")},
    {"CDXA", 0, Sig("RIFF\x10\x00\x00\x00" "CDXA")},
    {"8SVX", 0, Sig("FORM\x00\x00\x00\x10" "8SVX")},
    {"Ogg", 0, Sig("OggS")},
    {"FLAC", 0, Sig("fLaC")},
    {"Matroska", 0, Sig("\x1A\x45\xDF\xA3")},
    {"MP4 ftyp", 0, Sig("\x00\x00\x00\x20" "ftyp")},
    {"QuickTime moov", 0, Sig("\x00\x00\x00\x20" "moov")},
    {"QuickTime mdat", 0, Sig("\x00\x00\x00\x20" "mdat")},
    {"QuickTime free", 0, Sig("\x00\x00\x00\x20" "free")},
    {"QuickTime skip", 0, Sig("\x00\x00\x00\x20" "skip")},
    {"QuickTime wide", 0, Sig("\x00\x00\x00\x20" "wide")},
    {"ASF", 0, Sig("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C")},
    {"FLV", 0, Sig("FLV\x01")},
    {"MPEG program stream", 0, Sig("\x00\x00\x01\xBA")},
    {"PDF", 0, Sig("%PDF-1.4")},
    {"PNG", 0, Sig("\x89PNG\r\n\x1A\n")},
    {"JPEG", 0, Sig("\xFF\xD8\xFF\xE0")},
    {"GIF87a", 0, Sig("GIF87a")},
    {"GIF89a", 0, Sig("GIF89a")},
    {"zstd", 0, Sig("\x28\xB5\x2F\xFD\x24\x2A")},
    {"WOFF", 0, Sig("wOFF\x00\x01\x00\x00")},
    {"WOFF2", 0, Sig("wOF2OTTO")},
    {"OptimFROG", 0, Sig("OFR \x0F\x00\x00\x00")},
    {"LPAC", 0, Sig("LPAC\x00\x0C")},
    {"MPEG video", 0, Sig("\x00\x00\x01\xB3\x16\x00\xF0\x13\xFF\xFF\xE0\x18")},
};

// A tag behind the signature, and MPEG audio behind it without a tag, are both refused by a
// save and a removal, byte for byte, even under an MP3's name, and a load does not read the
// tag inside; the same bytes with the signature blanked out are junk, and the save goes through.
TEST(TagFileKinds, JunkThatStartsAnotherFormatIsThatFormat) {
  const Bytes tag = Tag(3, 0, Frame23("TIT2", Text0("Inner")), 20), audio = MpegAudio(6, 5);
  TempDir dir;
  const std::string path = dir / "file.mp3";  // the signature refuses whatever the name says
  for (const auto& c : kSignatures) {
    SCOPED_TRACE(c.Name);
    const size_t size = std::max<size_t>(c.Offset + c.Signature.size(), 600);
    const Bytes start = At(c.Offset, c.Signature, size), blank(size, 0x20);
    for (const Bytes& file : {Cat({start, tag, audio}), Cat({start, audio})}) {
      ExpectSaveRefused(path, file);
      TID3v2Tag inner;  // the tag inside is that file's, not this one's
      EXPECT_EQ(inner.LoadFromFile(path), ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
      EXPECT_EQ(inner.FrameCount, 0);
      EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
      EXPECT_TRUE(ReadFile(path) == file);
    }
    WriteFile(path, Cat({blank, tag, audio}));
    TID3v2Tag saved;
    ASSERT_TRUE(saved.SetUnicodeText("TIT2", "Title"));
    EXPECT_EQ(saved.SaveToFile(path), 0);
  }
}

// Signatures whose first bytes turn up in junk: only the whole fixed part of the header, and
// where that is short the fields that every file of the kind holds, make the data of that kind.
// Each row's real header is refused in front of MPEG audio under an MP3's name; the row's near
// miss, which no file of that kind starts with, stays junk and takes the tag in front. The near
// misses of compiled Python are the first bytes of random junk that once refused genuine MP3s.
TEST(TagFileKinds, ShortSignaturesCountOnlyWithTheirWholeFixedPart) {
  const Bytes pe = [] {
    Bytes b = Cat({S("MZ"), B({0x90, 0, 3, 0, 0, 0, 4, 0})});
    b.resize(0x3C, 0);
    return Cat({b, B({0x40, 0, 0, 0}), S(std::string("PE\0\0", 4)), Bytes(20, 0)});
  }();
  const struct {
    const char* Name;
    Bytes Real;
    Bytes NearMiss;
  } cases[] = {
      {"compiled Python 3.x", Cat({B({0x00, 0x0C}), S("\r\n"), Bytes(12, 0)}), B({0x00, 0x0C, 0x17, 0xA2, 0x5B, 0x01})},
      {"compiled Python 3.x, another release", Cat({B({0xC3, 0x0B}), S("\r\n"), Bytes(12, 0)}),
       B({0xC3, 0x0B, 0x0A, 0x0D, 0x33, 0x90})},
      {"compiled Python 1.5", Cat({B({0x99, 0x4E}), S("\r\n"), Bytes(4, 0)}), B({0x99, 0x4E, 0x0D, 0x00, 0x71, 0x08})},
      {"a script", S("#!/bin/sh\nexit 0\n"), B({'#', '!', 0x93, 0x11, 0x40, 0xE8})},
      {"a script through env", S("#! /usr/bin/env python3\n"), B({'#', '!', ' ', 'x', 0x02, 0x7F})},
      {"AMR", S("#!AMR\n"), B({'#', '!', 'A', 'M', 0x01, 0x02})},
      {"bzip2", S("BZh91AY&SY"), B({'B', 'Z', 'h', 0x00, 0x41, 0x59})},
      {"a Windows program", pe, Cat({S("MZ"), B({0xE7, 0x51, 0x00, 0x02, 0x71, 0x9C, 0x25, 0x10})})},
      {"cpio, binary",
       S(Sig("\xC7\x71\x00\x08\x01\x00\xA4\x81\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00"
             "\x00\x00\x09\x00\x00\x00\x00\x00" "song.mp3\0")),
       B({0xC7, 0x71, 0x12, 0x34, 0x56, 0x78})},
      {"a Windows bitmap", Cat({S("BM"), B({0x36, 0x10, 0, 0}), Bytes(4, 0), B({0x36, 0, 0, 0, 40, 0, 0, 0})}),
       Cat({S("BM"), B({0x36, 0x10, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x36, 0, 0, 0, 40, 0, 0, 0})})},
      {"a QuickTime atom", Cat({BE32(32), S("ftypisom"), Bytes(20, 0)}), Cat({BE32(0xFFFFFF00), S("ftypisom")})},
      {"a mailbox", S("From a@example.org Mon Jan 1 00:00:00 2024\nFrom: a@example.org\n"),
       Cat({S("From the start"), B({0x01}), S("\nSubject: x\n")})},
      {"TIFF", Cat({S("II*"), B({0, 8, 0, 0, 0})}), Cat({S("II*"), B({0, 4, 0, 0, 0})})},
      {"BigTIFF", Cat({S("MM"), B({0, '+', 0, 8, 0, 0})}), Cat({S("MM"), B({0, '+', 0, 9, 0, 0})})},
      {"Flash", Cat({S("FWS"), B({10, 0x64, 0, 0, 0})}), Cat({S("FWS"), B({0, 0x64, 0, 0, 0})})},
      {"ASF over HTTP", Cat({S("$H"), Bytes(10, 0), S(Sig("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"))}),
       Cat({S("$H"), Bytes(10, 0), S("not the ASF header")})},
      {"Sun audio", Cat({S(".snd"), BE32(24), BE32(0xFFFFFFFF), BE32(3), BE32(8000), BE32(1)}), Cat({S(".snd"), BE32(4)})},
      {"MIDI", Cat({S("MThd"), BE32(6), B({0, 0, 0, 1, 0, 96})}), Cat({S("MThd"), BE32(7)})},
      {"C64 sound", Cat({S("PSID"), B({0, 2})}), Cat({S("PSID"), B({0, 9})})},
  };
  const Bytes audio = MpegAudio(6, 12);
  TempDir dir;
  const std::string path = dir / "x.mp3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectSaveRefused(path, Cat({c.Real, audio}));
    ExpectTaggedInFront(path, Cat({c.NearMiss, audio}));
  }
}

// MPEG audio whose frames are as long as transport stream packets (192 bytes: MPEG-1 Layer III at
// 64 kbit/s and 48 kHz) and alike, as silence is, repeats each of its bytes at a packet's
// distance, 0x47 among them. A transport stream's packets differ after the sync byte (their
// continuity counters count), so such audio behind junk stays MPEG audio.
TEST(TagFileKinds, AudioFramesOfAPacketsLengthAreNoTransportStream) {
  Bytes frame = Cat({B({0xFF, 0xFB, 0x54, 0xC4}), Bytes(188, 0x55)});
  frame[40] = 0x47;
  Bytes audio;
  for (int i = 0; i < 12; ++i) audio.insert(audio.end(), frame.begin(), frame.end());
  const Bytes file = Cat({S("some junk"), audio});
  TempDir dir;
  const std::string path = dir / "x.mp3";
  ExpectTaggedInFront(path, file);
  // The same bytes with a counter that counts are a transport stream.
  Bytes stream = file;
  for (size_t at = 9 + 40, n = 0; at + 4 <= stream.size(); at += 192, ++n) stream[at + 3] = static_cast<uint8_t>(0x10 | (n & 15));
  ExpectSaveRefused(path, stream);
}

// An archive holding a tagged MP3: the tag inside is no tag of the archive, a save and a
// removal leave every byte, and the archivers still find their members whole.
TEST(TagFileKinds, ArchivesHoldingATaggedMp3AreLeftAlone) {
  if (!ctest::HaveTool("tar")) GTEST_SKIP() << "tar is needed";
  TempDir dir;
  WriteFile(dir / "song.mp3", Cat({Tag(3, 0, Frame23("TIT2", Text0("Inner")), 100), MpegAudio(20, 9)}));
  const std::string tar = dir / "a.tar", zip = dir / "a.zip";
  int status = -1;
  ctest::Run("tar cf " + ctest::Quote(tar) + " -C " + ctest::Quote(dir.Path()) + " song.mp3", &status);
  ASSERT_EQ(status, 0);
  const std::string zipper =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z: z.write(sys.argv[2], 'song.mp3')\n";
  ctest::Run("/usr/bin/python3 -c " + ctest::Quote(zipper) + " " + ctest::Quote(zip) + " " +
                 ctest::Quote(dir / "song.mp3"),
             &status);
  ASSERT_EQ(status, 0);

  for (const std::string& path : {tar, zip}) {
    SCOPED_TRACE(path);
    const Bytes original = ReadFile(path);
    TID3v2Tag tag;
    EXPECT_NE(tag.LoadFromFile(path), 0);
    ExpectSaveRefused(path, original);
    EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_TRUE(ReadFile(path) == original);
  }
  EXPECT_EQ(ctest::Run("tar tf " + ctest::Quote(tar), &status), "song.mp3\n");
  EXPECT_EQ(status, 0);
  const std::string tester =
      "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).testzip())\n";
  EXPECT_EQ(ctest::Run("/usr/bin/python3 -c " + ctest::Quote(tester) + " " + ctest::Quote(zip), &status),
            "None\n");
  EXPECT_EQ(status, 0);
}

TEST(TagFileKinds, RealFilesOfOtherKindsAreRefusedByteForByte) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const struct {
    const char* File;
    const char* Source;
    const char* Args;
  } cases[] = {
      {"a.jpg", "testsrc=s=32x32:d=1", "-frames:v 1"},
      {"a.wv", "sine=d=0.3", ""},
      {"a.tta", "sine=d=0.3", ""},
      {"a.m4a", "sine=d=0.3", "-c:a aac"},
      {"a.mka", "sine=d=0.3", "-c:a libmp3lame"},
      {"a.mov", "sine=d=0.3", "-c:a libmp3lame"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string made = dir / c.File;
    ASSERT_TRUE(ctest::MakeMedia(c.Source, c.Args, made));
    Bytes original = ReadFile(made);
    ExpectSaveRefused(made, original);
    if (std::string(c.File) == "a.mov") {
      // Without its "ftyp" atom the file starts with the atoms around MP3 frames.
      ASSERT_GT(original.size(), 32u);
      ASSERT_EQ(std::string(original.begin() + 4, original.begin() + 8), "ftyp");
      const size_t ftyp = (size_t(original[2]) << 8) | original[3];
      ExpectSaveRefused(made, Bytes(original.begin() + static_cast<std::ptrdiff_t>(ftyp), original.end()));
    }
  }
}

// Saves a title into the file and checks that our reader finds it.
void ExpectSaved(const std::string& path) {
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(path), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "Title");
}

TEST(TagFileKinds, AudioFilesAndTheContainersStillTakeATag) {
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"MPEG frames", MpegAudio(3, 1)},
      {"one frame up to the end", MpegAudio(1, 2)},
      {"one frame and an ID3v1 record", Cat({MpegAudio(1, 2), Pad(S("TAGtitle"), 128)})},
      {"one frame and an APE tag", Cat({MpegAudio(1, 2), Pad(S("APETAGEX"), 32)})},
      {"empty file", {}},
      {"bare tag", Tag(3, 0, Frame23("TALB", Text0("Album")))},
      {"tag in front of anything", Cat({Tag(3, 0, Frame23("TALB", Text0("Album"))), S("fLaC")})},
      {"WAVE", ctest::MakeWave(1, 8000, 16, 100)},
      {"AIFC", ctest::MakeAiff(1, 8000, 8, 100, true)},
      {"DSF", ctest::MakeDsf(1, 2822400, 64)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(dir / "x", c.Data);
    ExpectSaved(dir / "x");
  }
}

TEST(TagFileKinds, EncodedAudioStillTakesATag) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const struct {
    const char* File;
    const char* Args;
    bool Container;  // else the tag goes in front of the untouched file
  } cases[] = {
      {"a.mp3", "-c:a libmp3lame -id3v2_version 0", false},
      {"a.mp2", "-c:a mp2", false},
      {"mpeg2.mp3", "-ar 22050 -c:a libmp3lame -id3v2_version 0", false},
      {"a.aac", "-c:a aac -f adts", false},
      {"rf64.wav", "-rf64 always", true},
      {"float.aifc", "-c:a pcm_f32be -f aiff", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string path = dir / c.File;
    ASSERT_TRUE(ctest::MakeMedia("sine=d=0.2", c.Args, path));
    const Bytes original = ReadFile(path);
    const std::string audio = c.Container ? ctest::AudioMd5(path) : "";
    ExpectSaved(path);
    const Bytes after = ReadFile(path);
    if (c.Container) {
      EXPECT_EQ(ctest::AudioMd5(path), audio);
    } else {
      const uint32_t tag = ctest::TagTotalSize(after.data(), after.size());
      ASSERT_GT(tag, 0u);
      EXPECT_TRUE(Bytes(after.begin() + tag, after.end()) == original);
    }
  }
}

}  // namespace
