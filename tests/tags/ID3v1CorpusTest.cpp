// ID3v1 records and a Lyrics3 block in real files written by other taggers. Files are read in
// place and copied to a temporary folder before anything is written.
#include <cctype>
#include <filesystem>

#include "ID3v1TestUtil.h"
#include "tags/ID3v1Library.h"

using namespace id3v1test;

namespace {

// Joins the CADENZO_CORPUS_DIR folder, its "tags" subfolder and the given name. It does not check
// that the file exists.
std::string CorpusFile(const std::string& name) {
  return std::string(CADENZO_CORPUS_DIR) + "/tags/" + name;
}

// The macro expands to an unbraced `if`, so it must stand alone as the first statement of a test
// body, closed by the caller's semicolon. GTEST_SKIP returns from the test, so nothing after it
// runs when the corpus folder is absent. An `else` written after it would bind to this hidden
// `if`.
#define REQUIRE_CORPUS()                                                                   \
  if (!std::filesystem::is_directory(std::string(CADENZO_CORPUS_DIR) + "/tags"))           \
  GTEST_SKIP() << "tag corpus not found at " << CADENZO_CORPUS_DIR << "/tags; skipped"

// The values a tagger wrote into one corpus file, handed whole to ExpectRecordFields. An empty
// genre is the expectation for a record with no genre: "silence-44-s.mp3" expects "", while its
// "-v1" twin expects a named genre.
struct CorpusCase {
  const char* file;
  std::string title, artist, album, year, comment;
  bool revision1;
  int track;
  std::string genre;
};

class ID3v1CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

// None of these files carries a Lyrics3 block, so the load must also leave the frame list empty
// and the block size at zero.
TEST_P(ID3v1CorpusTest, RecordReadsAsTheTaggerWroteIt) {
  REQUIRE_CORPUS();
  const CorpusCase& c = GetParam();
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(CorpusFile(c.file)), ID3V1LIBRARY_SUCCESS);
  ExpectRecordFields(tag, c);
  EXPECT_TRUE(tag.LyricsFrames.empty());
  EXPECT_EQ(tag.FLyricsTagSize, 0u);
}

// Each case is one corpus file; the lambda below turns the file name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Corpus, ID3v1CorpusTest,
    ::testing::Values(
        CorpusCase{"silence-44-s-v1.mp3", "Silence", "piman", "Quod Libet Test Data", "2004", "",
                   true, 2, "Darkwave"},
        CorpusCase{"silence-44-s.mp3", "Silence", "piman", "Quod Libet Test Data", "2004", "", true,
                   2, ""},
        CorpusCase{"id3v1v2-combined.mp3", "cosmic american", "Anais Mitchell",
                   "Hymns for the Exiled", "1337", "v1 comment", true, 3, ""},
        CorpusCase{"97-unknown-23-update.mp3", "aaaaaaaaaaaaaaaaaaaaaaa vvvvvv",
                   "aaaaaaaaaaaaaaaaaaaaaaa vvvvvv", "", "", "", true, 0, ""},
        CorpusCase{"bad-TYER-frame.mp3", "bad-TYER-frame.mp3", "From 1.01 To 1.02",
                   "Splitted by Mp3Splt v. 2.1", "", "http://mp3splt.sf.net", true, 0, ""}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'. For example, "silence-44-s.mp3" becomes "silence_44_s_mp3". The cast keeps isalnum
      // away from negative char values.
      std::string name = info.param.file;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Each of these files must be refused with ERROR_UNKNOWN. The failed load must neither mark the
// tag as loaded nor keep the file name.
TEST(ID3v1Corpus, FilesWithoutARecordSayNone) {
  REQUIRE_CORPUS();
  for (const char* name : {"no-tags.mp3", "emptyfile.mp3", "audacious-trailing-id32-id31.mp3",
                           "audacious-trailing-id32-apev2.mp3", "id3v22-test.mp3"}) {
    SCOPED_TRACE(name);
    TID3v1Tag tag;
    EXPECT_EQ(tag.LoadFromFile(CorpusFile(name)), ID3V1LIBRARY_ERROR_UNKNOWN);
    EXPECT_FALSE(tag.Loaded);
    EXPECT_TRUE(tag.FileName.empty());
  }
}

// FLyricsTagSize is the block's own size field, which counts from the start marker through the
// last field. It leaves out the 15 bytes of six size digits and "LYRICS200".
TEST(ID3v1Corpus, Lyrics3BlockBehindAnApeTagIsRead) {
  REQUIRE_CORPUS();
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(CorpusFile("apev2-lyricsv2.mp3")), ID3V1LIBRARY_SUCCESS);
  EXPECT_TRUE(tag.Revision1);
  EXPECT_EQ(tag.Track, 0);
  EXPECT_EQ(tag.Year, "0");
  EXPECT_EQ(tag.Genre, "House");
  EXPECT_EQ(tag.FLyricsTagSize, 70u);

  // The writer's indications are two characters long; the third flag reads as unset.
  const std::pair<std::string, std::string> expected[] = {
      {"IND", "00"}, {"EAL", "A song    EP"}, {"EAR", "Auth"}, {"ETT", "A song   "}};
  // Frames are compared by position, so they must come back in the order they stand in the file.
  ASSERT_EQ(tag.LyricsFrames.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(tag.LyricsFrames[i]->ID, expected[i].first);
    EXPECT_EQ(tag.LyricsFrames[i]->Data, expected[i].second);
  }
  // Both flags come from the indications field: the second character gives the time stamp, and the
  // third gives the inhibit flag.
  EXPECT_FALSE(tag.LyricsHasTimeStamp);
  EXPECT_FALSE(tag.InhibitTracksForRandomSelection);
  // Extended texts replace the record's texts that they continue; the record has no album.
  EXPECT_EQ(tag.Title, "A song   ");
  EXPECT_EQ(tag.Artist, "Auth");
  EXPECT_EQ(tag.Album, "");
}

// The trailer is 70 bytes of block, 15 bytes of size and end marker, and the 128-byte record,
// which makes 213 bytes. So kept is the first 49685 of the 49898 bytes.
TEST(ID3v1Corpus, RemovingAndRewritingTheTrailerKeepsEverythingBeforeIt) {
  REQUIRE_CORPUS();
  TempDir dir;
  std::string original = ReadBytes(CorpusFile("apev2-lyricsv2.mp3"));
  ASSERT_EQ(original.size(), 49898u);
  const size_t trailer = 70 + 15 + 128;
  const std::string kept = original.substr(0, original.size() - trailer);  // ends with the APE tag

  std::string path = dir.File("copy.mp3");
  WriteBytes(path, original);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  // The true argument makes the save write a Lyrics3 block too, in place of the old one.
  tag.SetLyrics("la la");
  ASSERT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_SUCCESS);
  std::string saved = ReadBytes(path);
  // Only the prefix is compared, because the new block has a different length from the old one.
  EXPECT_EQ(saved.substr(0, kept.size()), kept);

  TID3v1Tag back;
  ASSERT_EQ(back.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(back.GetLyrics(), "la la");
  EXPECT_EQ(back.Title, "A song   ");
  EXPECT_EQ(back.Artist, "Auth");
  EXPECT_EQ(back.Genre, "House");

  // Removal takes out the new block and record together, which must leave exactly the bytes in
  // front of the old trailer.
  ASSERT_EQ(RemoveID3v1Tag(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(ReadBytes(path), kept);
}

// A record-only save rewrites the last 128 bytes in place.
TEST(ID3v1Corpus, SavingARecordOverwritesOnlyItsBytes) {
  REQUIRE_CORPUS();
  TempDir dir;
  std::string original = ReadBytes(CorpusFile("silence-44-s.mp3"));
  std::string path = dir.File("copy.mp3");
  WriteBytes(path, original);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  tag.Comment = "edited";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);
  std::string saved = ReadBytes(path);
  // The file size must not change: the new record overwrites the old one instead of being
  // appended.
  ASSERT_EQ(saved.size(), original.size());
  EXPECT_EQ(saved.substr(0, saved.size() - 128), original.substr(0, original.size() - 128));
  EXPECT_EQ(static_cast<unsigned char>(saved.back()), 255);  // "no genre" stays so

  TID3v1Tag back;
  ASSERT_EQ(back.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(back.Comment, "edited");
  EXPECT_EQ(back.Title, "Silence");
  EXPECT_EQ(back.Track, 2);
}

}  // namespace
