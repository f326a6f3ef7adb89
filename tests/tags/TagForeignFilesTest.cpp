// Files of other kinds that hold MPEG audio (a database with an MP3 blob, a program, a sound
// container, a QuickTime file, a transport stream): a save and a removal refuse them with 9 and
// leave every byte, and the loader finds no tag inside them. What MP3s really carry in front of
// their audio (the end of a cut-off frame, a stream's HTTP or ICY header, zeros, text, a tag
// with a damaged header) is still junk: the tag goes in front of it and the audio is kept.
#include <gtest/gtest.h>

#include <algorithm>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

Bytes Padded(Bytes b, size_t size, uint8_t fill = 0) {
  b.resize(std::max(b.size(), size), fill);
  return b;
}

// MPEG-2 Layer III frames at 8 kbit/s and 22.05 kHz: 26 bytes, seven to a transport packet.
Bytes SmallFrames(int count) {
  Bytes out;
  for (int f = 0; f < count; ++f) {
    const Bytes frame = Padded(B({0xFF, 0xF3, 0x10, 0xC4}), 26, static_cast<uint8_t>(0x11 * (f % 7)));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// The payload cut into transport packets of one program's stream, a PES header in front.
Bytes TransportStream(const Bytes& audio) {
  const Bytes pes = Cat({B({0, 0, 1, 0xC0}), B({0, 0}), B({0x80, 0x80, 5, 0x21, 0, 1, 0, 1})});
  const Bytes payload = Cat({pes, audio});
  Bytes out;
  for (size_t at = 0, n = 0; at < payload.size(); at += 184, ++n) {
    const Bytes header = B({0x47, n == 0 ? 0x41 : 0x01, 0x00, 0x10 | int(n & 15)});
    Bytes chunk(payload.begin() + static_cast<std::ptrdiff_t>(at),
                payload.begin() + static_cast<std::ptrdiff_t>(std::min(at + 184, payload.size())));
    out.insert(out.end(), header.begin(), header.end());
    chunk.resize(184, 0xFF);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

Bytes Atom(const std::string& type, const Bytes& body) {
  return Cat({BE32(static_cast<uint32_t>(8 + body.size())), S(type), body});
}

// Pseudo-random bytes that start with the given ones.
Bytes RandomJunk(const Bytes& start, size_t size, uint32_t seed) {
  Bytes b = start;
  uint32_t x = seed;
  while (b.size() < size) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<uint8_t>(x >> 24));
  }
  return b;
}

struct ForeignCase {
  const char* Name;
  Bytes Head;   // what stands in front of the MPEG audio
  Bytes Tail;   // and after it
  bool Unknown = false;  // no signature: only the name ("file") keeps it from a save
};

std::vector<ForeignCase> ForeignCases() {
  const Bytes mp3Atoms = Atom("mdat", {});  // its size is patched below to hold the audio
  return {
      {"SQLite database", Padded(Cat({S(std::string("SQLite format 3\0", 16)), B({2, 0, 1, 1, 0, 64, 32, 32})}), 512), {}},
      {"CAF", Cat({S("caff"), B({0, 1, 0, 0}), S("desc"), Bytes(7, 0), B({32}), S("@\xE5\x88\x80"), Bytes(4, 0),
                   S(".mp3"), Bytes(16, 0), S("data"), Bytes(8, 0xFF), Bytes(4, 0)}), {}},
      {"ELF", Padded(Cat({S("\x7F" "ELF"), B({2, 1, 1, 0}), Bytes(8, 0), B({3, 0, 0x3E, 0, 1})}), 64), {}},
      {"PE", Padded(Cat({Padded(Cat({S("MZ"), B({0x90, 0})}), 0x3C), B({0x80, 0, 0, 0}),
                         Padded({}, 0x40), S(std::string("PE\0\0", 4)), B({0x4C, 1, 3, 0})}), 0x200), {}},
      {"Java class", Cat({B({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34, 0, 3, 1, 0x10})}), {}},
      {"MIDI", Cat({S("MThd"), B({0, 0, 0, 6, 0, 0, 0, 1, 0, 0x60}), S("MTrk"), B({0, 0, 0x10, 0, 0, 0xF0, 0x7F})}), {}},
      {"NIST SPHERE", Padded(S("NIST_1A\n   1024\nsample_coding -s3 mp3\nend_head\n"), 1024, ' '), {}},
      {"Sun AU", Cat({S(".snd"), B({0, 0, 0, 24, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x56, 0x22, 0, 0, 0, 1})}), {}},
      {"VOC", Cat({S("Creative Voice File\x1A"), B({0x1A, 0, 0x0A, 1, 0x29, 0x11, 1, 0xFF, 0xFF, 0, 0xA6, 0})}), {}},
      {"RealAudio", Padded(Cat({S(".ra\xFD"), B({0, 4, 0, 0}), S(".ra4")}), 60), {}},
      {"RealMedia", Padded(Cat({S(".RMF"), B({0, 0, 0, 0x12, 0, 0})}), 50), {}},
      {"AMR", S("#!AMR\n"), {}},
      {"NSF", Padded(Cat({S("NESM\x1A"), B({1, 1, 1})}), 128), {}},
      {"PSID", Padded(Cat({S("PSID"), B({0, 2, 0, 0x7C})}), 0x7C), {}},
      {"RSID", Padded(Cat({S("RSID"), B({0, 3, 0, 0x7C})}), 0x7C), {}},
      {"QuickTime, pnot first", Cat({Atom("pnot", Bytes(12, 1)), Atom("wide", {}), mp3Atoms}), {}},
      {"QuickTime, junk first", Cat({Atom("junk", Bytes(8, 2)), mp3Atoms}), {}},
      {"QuickTime, PICT first", Cat({Atom("PICT", Bytes(30, 3)), mp3Atoms}), {}},
      {"fragment, moof first", Cat({Atom("moof", Bytes(24, 4)), mp3Atoms}), {}},
      {"segment, styp first", Cat({Atom("styp", S("msdhmsdh")), mp3Atoms}), {}},
      {"segment, sidx first", Cat({Atom("sidx", Bytes(24, 5)), mp3Atoms}), {}},
      {"QuickTime, free first", Cat({Atom("free", {}), mp3Atoms}), {}},
      {"QuickTime, skip first", Cat({Atom("skip", Bytes(4, 6)), mp3Atoms}), {}},
      {"cpio, binary", Cat({B({0xC7, 0x71, 0, 8, 1, 0, 0xA4, 0x81, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0,
                              0, 0, 0, 0}), S(std::string("song.mp3\0\0", 10))}), {}},
      {"bzip2", S("BZh91AY&SY"), {}},
      // Nothing tells what this is: under a name that is no MPEG audio's it is left alone,
      // though a read, which changes nothing, finds a tag behind it.
      {"an unknown binary header", RandomJunk(B({0x01, 0x02}), 6000, 7), {}, true},
  };
}

// The data of the case with the audio in it; the mdat atom's size covers the audio.
Bytes Build(const ForeignCase& c, const Bytes& audio) {
  Bytes head = c.Head;
  if (head.size() >= 8 && std::equal(head.end() - 4, head.end(), S("mdat").begin())) {
    const Bytes size = BE32(static_cast<uint32_t>(8 + audio.size()));
    std::copy(size.begin(), size.end(), head.end() - 8);
  }
  return Cat({head, audio, c.Tail});
}

void ExpectLeftAlone(const std::string& path, const Bytes& original, bool TagRead = false) {
  WriteFile(path, original);
  TID3v2Tag loaded;
  EXPECT_EQ(loaded.LoadFromFile(path), TagRead ? 0 : ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
  ExpectSaveRefused(path, original);
  EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(ReadFile(path) == original);
}

TEST(ForeignFiles, FilesOfOtherKindsHoldingAnMp3AreLeftAlone) {
  const Bytes inner = Tag(3, 0, Frame23("TIT2", Text0("Inner")), 30);
  TempDir dir;
  const std::string path = dir / "file";
  for (const ForeignCase& c : ForeignCases()) {
    SCOPED_TRACE(c.Name);
    ExpectLeftAlone(path, Build(c, MpegAudio(6, 5)));
    ExpectLeftAlone(path, Build(c, Cat({inner, MpegAudio(6, 5)})), c.Unknown);
    ExpectLeftAlone(path, Build(c, SmallFrames(12)));
  }
  // Low-rate audio fits several frames into one transport packet.
  SCOPED_TRACE("MPEG-TS");
  ExpectLeftAlone(path, TransportStream(SmallFrames(40)));
  ExpectLeftAlone(path, TransportStream(Cat({inner, SmallFrames(40)})));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
}

// The same files as the tools make them.
TEST(ForeignFiles, FilesMadeByFfmpegHoldingAnMp3AreLeftAlone) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  const std::string mp3 = dir / "in.mp3";
  ASSERT_TRUE(ctest::MakeMedia("sine=d=1", "-c:a libmp3lame -b:a 64k -id3v2_version 3 "
                               "-metadata title=Inner", mp3));
  const struct {
    const char* File;
    const char* Args;
  } cases[] = {
      {"copy.caf", "-c copy"},
      {"copy.ts", "-c copy"},
      {"mp2.ts", "-ar 16000 -c:a mp2 -b:a 8k"},
      {"mp3.ts", "-ar 8000 -c:a libmp3lame -b:a 8k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string out = dir / c.File;
    int status = -1;
    ctest::Run("ffmpeg -nostdin -v error -y -i " + ctest::Quote(mp3) + " " + c.Args + " " +
                   ctest::Quote(out),
               &status);
    ASSERT_EQ(status, 0);
    const std::string audio = ctest::AudioMd5(out);
    ASSERT_FALSE(audio.empty());
    ExpectLeftAlone(out, ReadFile(out));
    EXPECT_EQ(ctest::AudioMd5(out), audio);
  }
}

TEST(ForeignFiles, WhatMp3sCarryInFrontOfTheirAudioStaysJunk) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const Bytes& mp3 = EncodedMp3();
  ASSERT_GT(mp3.size(), 1000u);
  TempDir dir;
  ASSERT_TRUE(ctest::MakeMedia("sine=d=1", "-c:a mp2 -b:a 128k", dir / "a.mp2"));
  const Bytes mp2 = ReadFile(dir / "a.mp2");
  const Bytes cut(mp3.begin() + 100, mp3.end());  // inside the first frame
  const Bytes damagedTag = Tag(3, 0, Cat({Frame23("TIT2", Text0("Old")),
                                         Frame23("APIC", Cat({Text0("image/png"), B({3, 0}),
                                                              RandomJunk({0x89}, 5000, 3)}))}), 200);
  Bytes noMagic = damagedTag, badVersion = damagedTag;
  std::fill_n(noMagic.begin(), 3, 0);
  badVersion[0] = 'X';
  const struct {
    const char* Name;
    Bytes Data;
  } cases[] = {
      {"cut in the middle of a frame", cut},
      {"ICY header", Cat({S("ICY 200 OK\r\nicy-notice1:<BR>This stream requires Winamp<BR>\r\n"
                            "icy-name:Radio Caf\xC3\xA9 \xE9t\xE9\r\nicy-genre:Jazz\r\nicy-br:64\r\n"
                            "icy-metaint:0\r\n\r\n"), cut})},
      {"HTTP header", Cat({S("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nServer: x\r\n\r\n"), mp3})},
      {"zeros", Cat({Bytes(5000, 0), mp3})},
      {"text", Cat({Padded(S("Downloaded from a page that no longer exists.\n"), 3000, '.'), mp3})},
      {"a tag whose magic was zeroed", Cat({noMagic, mp3})},
      {"a tag whose magic was damaged", Cat({badVersion, cut})},
      {"a tag's frames without their header", Cat({Bytes(damagedTag.begin() + 10, damagedTag.end()), mp3})},
      {"random junk starting like binary cpio, then MP2", Cat({RandomJunk(B({0xC7, 0x71}), 300, 11), mp2})},
      {"random junk starting like bzip2", Cat({RandomJunk(S("BZhx"), 300, 12), mp3})},
      {"random junk starting like an executable", Cat({RandomJunk(S("MZ"), 400, 13), mp3})},
      {"text with an atom type where QuickTime has one", Cat({S("Junk"), S("free text"), mp3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectTaggedInFront(dir / "x.mp3", c.Data);
  }
}

}  // namespace
