// A tag that stands behind leading junk, in front of the first MPEG frame: the loader reads it,
// a save replaces it (the file then holds one tag, at its start, with the junk and the audio
// after it) and a removal takes it away. A tag after the first frame, or beyond the frame
// search's range, is not the file's tag. MPEG audio behind junk without a tag takes one in
// front of the junk. Checked against the bytes, TagLib, mutagen and ffmpeg.
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// Text garbage: no byte a frame search could take for a sync.
Bytes Junk(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
  return b;
}

Bytes OldTag() {
  return Tag(3, 0, Cat({Frame23("TIT2", Text0("Old")), Frame23("TPE1", Text0("Artist"))}), 50);
}

// Offsets of every ID3v2 header in the data.
std::vector<size_t> TagHeaders(const Bytes& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 10 <= b.size(); ++i)
    if (b[i] == 'I' && b[i + 1] == 'D' && b[i + 2] == '3' && b[i + 3] >= 2 && b[i + 3] <= 4)
      at.push_back(i);
  return at;
}

TEST(TagBehindJunk, IsReadAndReplacedByASave) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const Bytes& audio = EncodedMp3();
  ASSERT_FALSE(audio.empty());
  const Bytes junk = Junk(2048);
  TempDir dir;
  const std::string path = dir / "junk.mp3";
  WriteFile(path, Cat({junk, OldTag(), audio}));
  const std::string audioMd5 = ctest::AudioMd5(path);
  ASSERT_FALSE(audioMd5.empty());

  TID3v2Tag tag;
  tag.ParseAudioAttributes = true;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Old");
  EXPECT_EQ(tag.SourceFileType(), sftMPEG);
  EXPECT_EQ(tag.MPEGInfo.Position, static_cast<int64_t>(junk.size() + OldTag().size()));

  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  const Bytes after = ReadFile(path);
  EXPECT_EQ(TagHeaders(after), std::vector<size_t>{0});
  const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
  ASSERT_GT(size, 0u);
  EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == Cat({junk, audio}));

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(path), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "New");
  EXPECT_EQ(back.GetUnicodeText("TPE1"), "Artist");
  TagLib::MPEG::File f(path.c_str());
  ASSERT_TRUE(f.isValid());
  ASSERT_TRUE(f.hasID3v2Tag());
  EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "New");
  EXPECT_EQ(f.ID3v2Tag()->artist().to8Bit(true), "Artist");
  EXPECT_EQ(ctest::AudioMd5(path), audioMd5);

  // A stream has no name, and text in front of a tag says nothing by itself: refused, every
  // byte kept.
  const Bytes original = Cat({junk, OldTag(), audio});
  TMemoryStream stream(original.data(), original.size());
  EXPECT_EQ(tag.SaveToStream(stream), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(stream.Bytes() == original);
}

TEST(TagBehindJunk, IsTakenAwayByARemoval) {
  const Bytes audio = MpegAudio(5, 4), junk = Junk(700);
  TempDir dir;
  const std::string path = dir / "junk.mp3";
  WriteFile(path, Cat({junk, OldTag(), OldTag(), audio}));
  ASSERT_EQ(RemoveID3v2TagFromFile(path), 0);
  EXPECT_TRUE(ReadFile(path) == Cat({junk, audio}));
}

TEST(TagBehindJunk, OnlyATagBeforeTheFirstFrameWithinTheSearchRange) {
  const Bytes audio = MpegAudio(5, 4);
  const struct {
    const char* Name;
    Bytes File;
    int Load;
    bool Saved;  // else refused; a save puts the new tag in front of the whole file
  } cases[] = {
      {"tag after the first frames", Cat({Junk(100), audio, OldTag(), audio}), 1, true},
      {"tag inside the audio", Cat({audio, OldTag(), audio}), 1, true},
      {"tag beyond the search range", Cat({Junk(300 * 1024), OldTag(), audio}), 1, false},
      {"tag behind junk without audio after it", Cat({Junk(100), OldTag(), Junk(5000)}), 1, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "x.mp3";
    WriteFile(path, c.File);
    TID3v2Tag tag;
    EXPECT_EQ(tag.LoadFromFile(path), c.Load);
    EXPECT_EQ(tag.FrameCount, 0);
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
    EXPECT_EQ(tag.SaveToFile(path), c.Saved ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    const Bytes after = ReadFile(path);
    if (c.Saved) {
      const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
      ASSERT_GT(size, 0u);
      EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == c.File);
    } else {
      EXPECT_TRUE(after == c.File);
    }
  }
}

// A tag that the end of the file cuts off is read as it is at the start of the file: its whole
// frames, the one cut short left out, as TagLib reads both. Where it ends is unknown, so a save
// and a removal refuse it and keep every byte.
TEST(TagBehindJunk, ATagCutOffByTheEndIsReadAsAtTheStart) {
  const Bytes frames = Cat({Frame23("TIT2", Text0("Cut")), Frame23("TPE1", Text0("Artist")),
                            Frame23("PRIV", Cat({S("owner"), B({0}), Bytes(3000, 0x5A)}))});
  Bytes cut = Tag(3, 0, frames, 200);
  cut.resize(cut.size() - 1500);  // inside the third frame's body
  const struct {
    const char* Name;
    Bytes Head;
  } cases[] = {
      {"at the start", {}},
      {"behind text", Junk(500)},
      {"behind zeros", Bytes(300, 0)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "cut.mp3";
    const Bytes original = Cat({c.Head, cut});
    WriteFile(path, original);
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(path), 0);
    EXPECT_EQ(FrameIDs(tag), (std::vector<std::string>{"TIT2", "TPE1"}));
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Cut");
    {
      TagLib::MPEG::File f(path.c_str());
      ASSERT_TRUE(f.hasID3v2Tag());
      EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "Cut");
      EXPECT_EQ(f.ID3v2Tag()->artist().to8Bit(true), "Artist");
    }
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
    EXPECT_EQ(tag.SaveToFile(path), ID3V2LIBRARY_ERROR_CORRUPT);
    EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_CORRUPT);
    EXPECT_TRUE(ReadFile(path) == original);
  }
}

// MPEG audio behind junk and without a tag, as stream rips and some encoders leave it: a save
// into a file named as MPEG audio puts the tag in front of the junk, which stays, and every
// reader finds the tag and the audio; a stream, without a name, is refused.
TEST(TagBehindJunk, AudioBehindJunkTakesATagInFront) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const Bytes& audio = EncodedMp3();
  ASSERT_FALSE(audio.empty());
  TempDir dir;
  const std::string bare = dir / "bare.mp3";
  WriteFile(bare, audio);
  const std::string audioMd5 = ctest::AudioMd5(bare);
  ASSERT_FALSE(audioMd5.empty());
  for (size_t junkSize : {327u, 374u, 969u}) {
    SCOPED_TRACE(junkSize);
    const Bytes junk = Junk(junkSize), original = Cat({junk, audio});
    const std::string path = dir / "junk.mp3";
    WriteFile(path, original);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    const Bytes after = ReadFile(path);
    EXPECT_EQ(TagHeaders(after), std::vector<size_t>{0});
    const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
    ASSERT_GT(size, 0u);
    EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == original);

    TID3v2Tag back;
    back.ParseAudioAttributes = true;
    ASSERT_EQ(back.LoadFromFile(path), 0);
    EXPECT_EQ(back.GetUnicodeText("TIT2"), "New");
    EXPECT_EQ(back.SourceFileType(), sftMPEG);
    EXPECT_EQ(back.MPEGInfo.Position, static_cast<int64_t>(size + junkSize));
    TagLib::MPEG::File f(path.c_str());
    ASSERT_TRUE(f.isValid());
    ASSERT_TRUE(f.hasID3v2Tag());
    EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "New");
    if (HaveMutagen()) EXPECT_EQ(ctest::MutagenTextFrames(path)["TIT2"], "New");
    EXPECT_EQ(ctest::AudioMd5(path), audioMd5);

    TMemoryStream stream(original.data(), original.size());
    EXPECT_EQ(tag.SaveToStream(stream), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_TRUE(stream.Bytes() == original);
  }
}

// Two frames in a row turn up in other data; it takes three alike to call the data audio, and the
// search for them goes on after a pair.
TEST(TagBehindJunk, AudioBehindJunkNeedsThreeFramesAlike) {
  Bytes otherRate = MpegAudio(3, 6);
  otherRate[2 * 417 + 2] = 0x94;  // the third frame at 48 kHz
  const struct {
    const char* Name;
    Bytes Audio;
    bool Saved;
  } cases[] = {
      {"two frames", MpegAudio(2, 6), false},
      {"two frames and an ID3v1 record", Cat({MpegAudio(2, 6), S("TAG"), Bytes(125, 0x20)}), false},
      {"a third frame of another sample rate", otherRate, false},
      {"three frames", MpegAudio(3, 6), true},
      {"three frames and an ID3v1 record", Cat({MpegAudio(3, 6), S("TAG"), Bytes(125, 0x20)}), true},
      // Two frame headers that agree turn up in junk: a pair that starts no run is junk too.
      {"two frames, more junk, then three", Cat({MpegAudio(2, 6), Junk(100), MpegAudio(3, 7)}), true},
  };
  TempDir dir;
  const std::string path = dir / "x.mp3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes file = Cat({Junk(374), c.Audio});
    WriteFile(path, file);
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
    EXPECT_EQ(tag.SaveToFile(path), c.Saved ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    const Bytes after = ReadFile(path);
    const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
    EXPECT_EQ(size > 0, c.Saved);
    EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == file);
    // Nothing to take away from the audio, and what a save refuses a removal refuses; the file
    // stays as it is either way.
    WriteFile(path, file);
    EXPECT_EQ(RemoveID3v2TagFromFile(path), c.Saved ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_TRUE(ReadFile(path) == file);
  }
  // The tag behind such a pair is the file's.
  WriteFile(path, Cat({Junk(374), MpegAudio(2, 6), Junk(100), OldTag(), MpegAudio(3, 7)}));
  TID3v2Tag behind;
  ASSERT_EQ(behind.LoadFromFile(path), 0);
  EXPECT_EQ(behind.GetUnicodeText("TIT2"), "Old");
}

}  // namespace
