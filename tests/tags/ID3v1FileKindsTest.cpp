// Which files an ID3v1 record may be written into or taken out of: the same rule of kinds as an
// ID3v2 tag in front (MPEG audio, ADTS AAC, a file of tags only or empty, MPEG audio behind junk
// under an MPEG audio name), judged on the data in front of the record and its Lyrics3 block, and
// besides them the formats that end in an APE tag or an ID3v1 record by convention (Monkey's Audio,
// Musepack, WavPack, TTA, OptimFROG), which an ID3v2 save refuses. Everything else is refused with 9 and keeps every byte: a record appended to an archive or a
// compressed file breaks its checks, one written over the end of a picture cuts it short. The
// containers keep their tags in their chunks; nothing behind them is theirs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>

#include <taglib/apefile.h>
#include <taglib/id3v1tag.h>
#include <taglib/mpcfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavpackfile.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v1Library.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

Bytes OldRecord() {
  Bytes r = Cat({S("TAGOld title"), Bytes(116, 0)});
  r[127] = 12;
  return r;
}

Bytes OldLyricsBlock() {
  const std::string fields = "IND00003110LYR00005la la";
  const std::string block = "LYRICSBEGIN" + fields;
  char size[7];
  std::snprintf(size, sizeof size, "%06zu", block.size());
  return S(block + size + "LYRICS200");
}

// ADTS AAC frames of 100 bytes (AAC LC, 44.1 kHz, stereo).
Bytes AdtsAudio(int Frames) {
  Bytes out;
  const int length = 100;
  for (int f = 0; f < Frames; ++f) {
    Bytes frame = B({0xFF, 0xF1, 0x50, 0x80 | (length >> 11), (length >> 3) & 0xFF,
                     ((length & 7) << 5) | 0x1F, 0xFC});
    frame.resize(length, static_cast<uint8_t>(0x11 + f));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

Bytes Wave() {
  const Bytes samples(400, 0x10);
  return Cat({S("RIFF"), B({int(36 + samples.size()), 1, 0, 0}), S("WAVEfmt "), B({16, 0, 0, 0, 1, 0, 2, 0}),
              B({0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0}), S("data"), B({int(samples.size() - 256), 1, 0, 0}),
              samples});
}

Bytes Aiff() {
  return Cat({S("FORM"), B({0, 0, 0, 30}), S("AIFFCOMM"), B({0, 0, 0, 18, 0, 2, 0, 0, 0, 0, 0, 16}),
              B({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0})});
}

// A signature, some bytes of the format, and tagged MPEG audio further in, as an archive holding
// an MP3 carries it.
Bytes Holding(const Bytes& Start) {
  return Cat({Start, Bytes(200, 0x20), Tag(3, 0, Frame23("TIT2", Text0("Inner"))), MpegAudio(4, 9)});
}

Bytes Tar() {
  Bytes header(512, 0);
  const std::string name = "song.mp3";
  std::copy(name.begin(), name.end(), header.begin());
  const std::string magic = "ustar";
  std::copy(magic.begin(), magic.end(), header.begin() + 257);
  return Cat({header, MpegAudio(4, 9)});
}

// The title of the ID3v1 record that TagLib reads from the file as the format's own reader, or
// "(none)". Properties are not read: the audio data here is no more than its signature.
template <typename File>
std::string TagLibTitle(const std::string& path) {
  File file(path.c_str(), false);
  TagLib::ID3v1::Tag* v1 = file.isValid() ? file.ID3v1Tag() : nullptr;
  return v1 ? v1->title().to8Bit(true) : "(none)";
}

// The start of a format that carries its tags at the end, and some data of it.
Bytes EndTagged(const Bytes& Start) { return Cat({Start, Bytes(300, 0x5A)}); }

struct KindCase {
  const char* Name;
  Bytes Data;            // what stands in front of the record
  const char* FileName;  // the name decides MPEG audio behind junk
  bool Accepted;         // by name, for a file
  bool StreamAccepted;   // a stream has no name
  bool Container;        // its ID3v2 tag goes into a chunk: no cross-check with the ID3v2 save
  bool EndTagsOnly = false;  // an ID3v1 record belongs behind it, an ID3v2 tag in front does not
  std::string (*PeerTitle)(const std::string&) = nullptr;  // the format's reader in TagLib
};

const KindCase kKinds[] = {
    {"MP3", MpegAudio(4, 1), "a.mp3", true, true, false},
    {"MP3 under another name", MpegAudio(4, 1), "a.bin", true, true, false},
    {"MP3 with an ID3v2 tag", Cat({Tag(3, 0, Frame23("TIT2", Text0("T")), 64), MpegAudio(4, 1)}), "a", true,
     true, false},
    {"ADTS AAC", AdtsAudio(4), "a.aac", true, true, false},
    {"nothing but the tags", {}, "a", true, true, false},
    {"MP3 behind text, named as MP3", Cat({S("HTTP/1.0 200 OK\r\n\r\n"), MpegAudio(4, 1)}), "a.mp3", true,
     false, false},
    {"MP3 behind text, named otherwise", Cat({S("HTTP/1.0 200 OK\r\n\r\n"), MpegAudio(4, 1)}), "a.txt",
     false, false, false},
    {"text", S("Just some words, and no audio at all."), "a.mp3", false, false, false},
    {"FLAC", Holding(Cat({S("fLaC"), B({0, 0, 0, 34})})), "a.flac", false, false, false},
    {"PNG", Holding(S("\x89PNG\r\n\x1A\n")), "a.png", false, false, false},
    {"JPEG", Holding(B({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0})), "a.jpg", false, false, false},
    {"PDF", Holding(S("%PDF-1.4\n")), "a.pdf", false, false, false},
    {"xz", Holding(Cat({S("\xFD" "7zXZ"), B({0, 0, 4})})), "a.xz", false, false, false},
    {"zstd", Holding(B({0x28, 0xB5, 0x2F, 0xFD})), "a.zst", false, false, false},
    {"ZIP", Holding(B({'P', 'K', 3, 4, 20, 0})), "a.zip", false, false, false},
    {"tar", Tar(), "a.tar", false, false, false},
    {"SQLite", Holding(Cat({S("SQLite format 3"), B({0})})), "a.db", false, false, false},
    {"ELF", Holding(Cat({S("\x7F" "ELF"), B({2, 1, 1})})), "a.mp3", false, false, false},
    {"WAVE", Wave(), "a.wav", false, false, true},
    {"AIFF", Aiff(), "a.aif", false, false, true},
    {"Monkey's Audio", EndTagged(Cat({S("MAC "), B({0x96, 0x0F, 0, 0})})), "a.ape", true, true, false, true,
     TagLibTitle<TagLib::APE::File>},
    {"Musepack 7", EndTagged(Cat({S("MP+"), B({0x17, 0, 0, 0, 0})})), "a.mpc", true, true, false, true,
     TagLibTitle<TagLib::MPC::File>},
    {"Musepack 8", EndTagged(Cat({S("MPCKSH"), B({0x10, 0, 0, 0, 0})})), "a.mpc", true, true, false, true,
     TagLibTitle<TagLib::MPC::File>},
    {"WavPack", EndTagged(Cat({S("wvpk"), B({0x2C, 1, 0, 0, 0x10, 4})})), "a.wv", true, true, false, true,
     TagLibTitle<TagLib::WavPack::File>},
    {"TTA", EndTagged(Cat({S("TTA1"), B({1, 0, 2, 0, 16, 0})})), "a.tta", true, true, false, true,
     TagLibTitle<TagLib::TrueAudio::File>},
    {"OptimFROG", EndTagged(Cat({S("OFR "), B({15, 0, 0, 0})})), "a.ofr", true, true, false, true},
    {"AVI", Holding(Cat({S("RIFF"), B({0, 0, 1, 0}), S("AVI LIST")})), "a.avi", false, false, false},
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.Name; }

class ID3v1FileKindsTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ID3v1FileKindsTest, SavesAndRemovalsKeepToTheKindsOfTheID3v2Save) {
  const KindCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / c.FileName;
  const int expected = c.Accepted ? ID3V1LIBRARY_SUCCESS : ID3V1LIBRARY_ERROR_NOT_SUPPORTED_FORMAT;
  TID3v1Tag tag;
  tag.Title = "New title";
  tag.SetLyrics("new words");

  // Without a record, with one, and with a Lyrics3 block before it: each save writes one record
  // over the old trailer's place, or changes nothing.
  const Bytes record = OldRecord();
  for (const Bytes& trailer : {Bytes(), record, Cat({OldLyricsBlock(), record})}) {
    SCOPED_TRACE(trailer.size());
    const Bytes original = Cat({c.Data, trailer});
    for (bool lyrics : {false, true}) {
      WriteFile(path, original);
      EXPECT_EQ(tag.SaveToFile(path, lyrics), expected) << (lyrics ? "with lyrics" : "record only");
      const Bytes after = ReadFile(path);
      if (!c.Accepted) {
        EXPECT_TRUE(after == original);
        continue;
      }
      TID3v1Tag back;
      ASSERT_EQ(back.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
      EXPECT_EQ(back.Title, "New title");
      ASSERT_GE(after.size(), c.Data.size());
      EXPECT_TRUE(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(c.Data.size())) == c.Data);
      if (c.PeerTitle) EXPECT_EQ(c.PeerTitle(path), "New title");
    }
    WriteFile(path, original);
    const int removed = RemoveID3v1Tag(path);
    if (trailer.empty()) {
      EXPECT_EQ(removed, ID3V1LIBRARY_ERROR_UNKNOWN);  // nothing to take out: nothing changes
      EXPECT_TRUE(ReadFile(path) == original);
    } else {
      EXPECT_EQ(removed, expected);
      EXPECT_TRUE(ReadFile(path) == (c.Accepted ? c.Data : original));
    }

    // A stream has no name: MPEG audio behind junk is not taken for such there.
    const int streamExpected =
        c.StreamAccepted ? ID3V1LIBRARY_SUCCESS : ID3V1LIBRARY_ERROR_NOT_SUPPORTED_FORMAT;
    TMemoryStream stream(original.data(), original.size());
    EXPECT_EQ(tag.SaveToStream(stream), streamExpected);
    if (!c.StreamAccepted) {
      EXPECT_TRUE(stream.Bytes() == original);
    }
    TMemoryStream lyricsStream(original.data(), original.size());
    EXPECT_EQ(tag.LyricsTagSaveToStream(lyricsStream), streamExpected);
    if (!c.StreamAccepted) {
      EXPECT_TRUE(lyricsStream.Bytes() == original);
    }
    if (!trailer.empty()) {
      TMemoryStream removal(original.data(), original.size());
      EXPECT_EQ(RemoveID3v1Tag(removal), streamExpected);
      EXPECT_TRUE(removal.Bytes() == (c.StreamAccepted ? c.Data : original));
    }
  }

  // One rule for both tags: the ID3v2 save accepts and refuses the same data, but for the formats
  // whose tags stand at the end.
  if (!c.Container) {
    WriteFile(path, c.Data);
    TID3v2Tag v2;
    ASSERT_TRUE(v2.SetUnicodeText("TIT2", "Title"));
    EXPECT_EQ(v2.SaveToFile(path), c.Accepted && !c.EndTagsOnly ? ID3V2LIBRARY_SUCCESS
                                                                 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    if (c.EndTagsOnly) EXPECT_TRUE(ReadFile(path) == c.Data);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ID3v1FileKindsTest, ::testing::ValuesIn(kKinds), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.Name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
