// Real-world MPEG files and bare tags written by many taggers: every one loads with the texts
// an independent reader sees, and saves back without touching the audio.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

std::string CorpusDir() { return std::string(CADENZO_CORPUS_DIR) + "/tags"; }

struct CorpusCase {
  const char* file;
  int result;
  int major;
  std::map<std::string, std::string> texts;  // frame -> text as GetUnicodeText gives it
  int frames = -1;                            // frame count when checked
};

const CorpusCase kCases[] = {
    {"97-unknown-23-update.mp3", 0, 3, {}},
    // Genre references such as "35" stay as stored.
    {"apev2-lyricsv2.mp3", 0, 4, {{"TIT2", "A song   "}, {"TPE1", "Auth"}, {"TCON", "35"}}, 7},
    {"audacious-trailing-id32-apev2.mp3", 1, 0, {}},  // a tag at the end is not a leading tag
    {"audacious-trailing-id32-id31.mp3", 1, 0, {}},
    {"bad-POPM-frame.mp3", 0, 4, {{"TIT2", "Emit and exude"}, {"TPE1", "she"}, {"TCOM", "pjat lain"}}},
    // Artist and album of this file live in its ID3v1 record only.
    {"bad-TYER-frame.mp3", 0, 3,
     {{"TYER", "\xC3\xBE\xC3\xBF"},
      {"TIT2", "This track has an invalid TYER frame, that used to be able to break Mutagen"},
      {"TPE1", ""}},
     2},
    {"bad-xing.mp3", 0, 3, {{"TALB", "Patlabor CD Box Deluxe Disc 3"}, {"TPE1", "Ito Kazunori"}, {"TRCK", "12"}}},
    {"emptyfile.mp3", 1, 0, {}},
    {"id3v1v2-combined.mp3", 0, 4,
     {{"TIT2", "cosmic american"}, {"TPE1", "Anais Mitchell"}, {"TRCK", "3/11"}, {"TYER", "2004"}},
     9},
    {"id3v22-test.mp3", 0, 2,
     {{"TIT2", "cosmic american"}, {"TPE1", "Anais Mitchell"}, {"TALB", "Hymns for the Exiled"}, {"TRCK", "3/11"}}},
    {"lame-peak.mp3", 1, 0, {}},
    {"lame.mp3", 1, 0, {}},
    {"lame397v9short.mp3", 1, 0, {}},
    {"no-tags.mp3", 1, 0, {}},
    {"silence-44-s-mpeg2.mp3", 1, 0, {}},
    {"silence-44-s-mpeg25.mp3", 1, 0, {}},
    {"silence-44-s-v1.mp3", 1, 0, {}},
    // Two artists in two frames: the getters see the first.
    {"silence-44-s.mp3", 0, 3,
     {{"TIT2", "Silence"}, {"TPE1", "piman"}, {"TALB", "Quod Libet Test Data"}, {"TLEN", "3000"}},
     9},
    {"too-short.mp3", 0, 2, {{"TIT2", "Track 10"}, {"TPE1", "Hieroglyph"}, {"TRCK", "10/10"}}},
    {"vbri.mp3", 0, 3, {{"TIT2", "I Can Walk On Water I Can Fly"}, {"TPE1", "Basshunter"}}},
    {"id3v24_extended_header.id3", 0, 4, {{"TIT2", "One Second of Silence"}, {"TPE1", "Snild Dolkow"}}},
    {"issue_21.id3", 0, 4,
     {{"TIT2", "Punk To Funk"}, {"TALB", "Better Living Through Chemistr"}, {"TPE1", "FatBoy Slim"}}},
};

class ID3v2Corpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(ID3v2Corpus, LoadsAndSavesBack) {
  if (!std::filesystem::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  const CorpusCase& c = GetParam();
  const std::string source = CorpusDir() + "/" + c.file;
  ASSERT_TRUE(std::filesystem::exists(source)) << source;

  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(source), c.result);
  EXPECT_EQ(tag.FileName, source);
  if (c.result == 0) {
    EXPECT_EQ(tag.MajorVersion, c.major);
    EXPECT_GT(tag.FrameCount, 0);
  }
  if (c.frames >= 0) EXPECT_EQ(tag.FrameCount, c.frames);
  for (const auto& [id, text] : c.texts) EXPECT_EQ(tag.GetUnicodeText(id), text) << id;

  // Saved into a copy: the bytes after the tag stay as they were, and the frames read back.
  TempDir dir;
  const std::string copy = dir / c.file;
  Bytes original = ReadFile(source);
  WriteFile(copy, original);
  size_t oldTagSize = 0;
  if (c.result == 0) {
    oldTagSize = tag.Size;
  } else {
    tag.Clear();
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "added"));
  }
  // The frames as the save writes them: those of the other version converted.
  tag.ConvertFramesForVersion();
  std::vector<std::pair<TFrameID, Bytes>> frames;
  for (const auto& f : tag.Frames)
    if (ValidFrameID(f->ID) && f->Stream.ByteCount() > 0) frames.emplace_back(f->ID, Body(*f));
  ASSERT_EQ(tag.SaveToFile(copy), 0);
  Bytes now = ReadFile(copy);
  uint32_t newBody = 0;
  DecodeSyncSafeInteger(now.data() + 6, 4, newBody);
  EXPECT_EQ(Hash(now, newBody + 10), Hash(original, std::min(oldTagSize, original.size())));
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(copy), 0);
  ASSERT_EQ(back.FrameCount, static_cast<int>(frames.size()));
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(back.Frames[i]->ID, frames[i].first) << i;
    EXPECT_EQ(Body(*back.Frames[i]), frames[i].second) << FrameIDToString(frames[i].first);
  }
  for (const auto& [id, text] : c.texts) {
    // A 2.4 tag keeps its year in TDRC.
    const std::string saved = id == "TYER" && back.MajorVersion == 4 ? "TDRC" : id;
    EXPECT_EQ(back.GetUnicodeText(saved), text) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ID3v2Corpus, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(ID3v2CorpusAll, EveryFileLoadsFromFileStreamAndMemoryWithoutHarm) {
  if (!std::filesystem::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    ++files;
    const std::string path = entry.path().string();
    Bytes data = ReadFile(path);
    TID3v2Tag fromFile, fromStream, fromMemory;
    int r = fromFile.LoadFromFile(path);
    EXPECT_TRUE(r == 0 || r == 1) << path << ": " << r;
    TMemoryStream s(data.data(), data.size());
    EXPECT_EQ(fromStream.LoadFromStream(s), r) << path;
    EXPECT_EQ(fromStream.FrameCount, fromFile.FrameCount) << path;
    int m = fromMemory.LoadFromMemory(data.data(), data.size());
    if (data.size() >= 3 && data[0] == 'I' && data[1] == 'D' && data[2] == '3') {
      EXPECT_EQ(m, r) << path;
      EXPECT_EQ(fromMemory.FrameCount, fromFile.FrameCount) << path;
    } else {
      EXPECT_EQ(m, 1) << path;
    }
    for (int i = 0; i < fromFile.FrameCount; ++i) {
      fromFile.GetUnicodeText(i);
      TStringList list;
      fromFile.GetUnicodeTextMultiple(i, list);
    }
  }
  EXPECT_GT(files, 20);
}

}  // namespace
