// Lyrics3 v2.00 blocks before the ID3v1 record: their bytes, reading them field by field,
// refusing what cannot be encoded, and removing or replacing the trailer without touching audio.
#include <sys/stat.h>

#include <filesystem>

#include "ID3v1TestUtil.h"
#include "tags/ID3v1Library.h"

using namespace id3v1test;

namespace {

// Lets the stream API run on the same bytes that the file tests write to disk.
TMemoryStream StreamOf(const std::string& bytes) { return TMemoryStream(bytes.data(), bytes.size()); }

std::string BytesOf(const TMemoryStream& stream) {
  return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

// Shared old trailer. IND "100" means lyrics are present, with no time stamp and no inhibit flag.
const std::string kOldBlock = LyricsBlock(LyricsField("IND", "100") + LyricsField("LYR", "old words"));
const std::string kOldRecord = Record("Old", "Old artist", "", "", "", 2, 255);

// IND is rebuilt from the tag: LYR is present and the time stamp is set, with no inhibit, which
// gives "110". ETT and EAL take the long title and album in place of their own data. The empty INF
// is dropped. The other frames keep the order in which they were added.
TEST(Lyrics3, WrittenBlockHasTheByteLayoutAndPrecedesTheRecord) {
  TempDir dir;
  std::string path = dir.File("song.mp3");
  std::string audio = MpegAudio(3);
  WriteBytes(path, audio);

  TID3v1Tag tag;
  tag.Title = "Extended title longer than thirty bytes";
  tag.Album = "An album";
  tag.LyricsHasTimeStamp = true;
  tag.AddLyricsFrame("IND")->Data = "999";  // the indications are always written afresh
  tag.AddLyricsFrame("LYR")->Data = "[00:01]Hi";
  tag.AddLyricsFrame("ETT")->Data = "x";    // extended texts come from the fields
  tag.AddLyricsFrame("INF");                // empty: not written
  tag.AddLyricsFrame("AUT")->Data = "Me";
  tag.AddLyricsFrame("EAL")->Data = "y";
  ASSERT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_SUCCESS);

  // The size is 11 (start marker) + 11 (IND) + 17 (LYR) + 47 (ETT) + 10 (AUT) + 16 (EAL) = 112,
  // written as six digits.
  const std::string expectedBlock =
      "LYRICSBEGIN"
      "IND00003110"
      "LYR00009[00:01]Hi"
      "ETT00039Extended title longer than thirty bytes"
      "AUT00002Me"
      "EAL00008An album"
      "000112"
      "LYRICS200";
  // The record keeps only the first 30 bytes of the title, while the block holds the full 39.
  std::string expectedRecord = Record("Extended title longer than thi", "", "An album", "", "", 0, 255);
  EXPECT_EQ(ReadBytes(path), audio + expectedBlock + expectedRecord);
}

// The 8-bit LYR text must come back as UTF-8. EAR does not continue the record's "Band", so the
// artist stays as it is. EAL and ETT continue the album and the title, so they replace them.
TEST(Lyrics3, HandWrittenBlockIsReadFieldByField) {
  std::string fields = LyricsField("IND", "011") +
                       LyricsField("LYR", "[00:01]la \xE9") +       // 8-bit text
                       LyricsField("EAL", "Long album, the extended one") +
                       LyricsField("EAR", "Someone else") +         // does not continue "Band"
                       LyricsField("ETT", "Caf\xC3\xA9 extended") +  // UTF-8
                       LyricsField("INF", "note");
  std::string block = LyricsBlock(fields);
  std::string bytes = MpegAudio(2) + block + Record("Caf\xE9", "Band", "Long album", "", "", 1, 1);

  TempDir dir;
  std::string path = dir.File("lyrics.mp3");
  WriteBytes(path, bytes);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  // 15 is the six size digits plus "LYRICS200", which the size field does not count.
  EXPECT_EQ(tag.FLyricsTagSize, block.size() - 15);
  // IND "011" sets both the time stamp and the inhibit flag.
  EXPECT_TRUE(tag.LyricsHasTimeStamp);
  EXPECT_TRUE(tag.InhibitTracksForRandomSelection);

  const std::pair<std::string, std::string> expected[] = {
      {"IND", "011"},
      {"LYR", "[00:01]la \xC3\xA9"},
      {"EAL", "Long album, the extended one"},
      {"EAR", "Someone else"},
      {"ETT", "Caf\xC3\xA9 extended"},
      {"INF", "note"}};
  ASSERT_EQ(tag.LyricsFrames.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(tag.LyricsFrames[i]->ID, expected[i].first);
    EXPECT_EQ(tag.LyricsFrames[i]->Data, expected[i].second);
  }
  EXPECT_EQ(tag.GetLyrics(), "[00:01]la \xC3\xA9");
  EXPECT_EQ(tag.Album, "Long album, the extended one");
  EXPECT_EQ(tag.Artist, "Band");
  EXPECT_EQ(tag.Title, "Caf\xC3\xA9 extended");

  // The same through a memory stream.
  TMemoryStream stream = StreamOf(bytes);
  TID3v1Tag fromStream;
  // On a stream the record and the block take two calls: LoadFromStream, then LoadLyricsTag.
  ASSERT_EQ(fromStream.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
  ASSERT_EQ(fromStream.LoadLyricsTag(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(fromStream.LyricsFrames.size(), std::size(expected));
  EXPECT_EQ(fromStream.Title, "Caf\xC3\xA9 extended");
}

TEST(Lyrics3, NonAsciiLyricsSurviveASaveAndLoad) {
  TempDir dir;
  std::string path = dir.File("song.mp3");
  WriteBytes(path, MpegAudio(1));
  // The literal is split after "\x9F" because "\x9Fe" would be read as one hex escape. The text is
  // 15 bytes of UTF-8: 2+2+2+2+3+1+3.
  const std::string lyrics = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE2\x9C\x93";
  TID3v1Tag tag;
  tag.Title = "\xC3\x89t\xC3\xA9";
  tag.SetLyrics(lyrics);
  tag.AddLyricsFrame("ETT")->Data = "x";
  ASSERT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_SUCCESS);
  // Field lengths count UTF-8 bytes, and the text is stored without conversion, hence "LYR00015".
  EXPECT_NE(ReadBytes(path).find("LYR00015" + lyrics), std::string::npos);

  TID3v1Tag back;
  ASSERT_EQ(back.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(back.GetLyrics(), lyrics);
  EXPECT_EQ(back.Title, "\xC3\x89t\xC3\xA9");
  // A second save writes the same bytes again.
  std::string first = ReadBytes(path);
  ASSERT_EQ(back.SaveToFile(path, true), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(ReadBytes(path), first);
}

// 99999 is the largest length five digits can state. The LYR field begins at offset 22, after the
// 11-byte start marker and the 11-byte IND field. The block size is 11 + 11 + 8 + 99999 = 100029.
TEST(Lyrics3, LongestFieldThatFitsIsWritten) {
  TID3v1Tag tag;
  tag.SetLyrics(std::string(99999, 'w'));
  TMemoryStream stream;
  ASSERT_EQ(tag.LyricsTagSaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  std::string bytes = BytesOf(stream);
  EXPECT_EQ(bytes.substr(22, 8), "LYR99999");
  EXPECT_EQ(bytes.substr(bytes.size() - 15), "100029LYRICS200");
}

// fill puts the tag into a state that cannot be encoded as a Lyrics3 block.
struct RefusedCase {
  const char* name;
  void (*fill)(TID3v1Tag&);
};

class Lyrics3RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A refused block must fail with ERROR_WRITING_FILE before any byte is written, and it must not
// record the file name.
TEST_P(Lyrics3RefusedTest, BlockThatCannotBeEncodedLeavesEverythingAsItWas) {
  TID3v1Tag tag;
  GetParam().fill(tag);

  TempDir dir;
  std::string path = dir.File("song.mp3");
  std::string original = MpegAudio(2) + kOldBlock + kOldRecord;
  WriteBytes(path, original);
  EXPECT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_ERROR_WRITING_FILE);
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_TRUE(tag.FileName.empty());

  // The stream path must refuse in the same way and leave the old block in place.
  std::string inMemory = MpegAudio(1) + kOldBlock;
  TMemoryStream stream = StreamOf(inMemory);
  EXPECT_EQ(tag.LyricsTagSaveToStream(stream), ID3V1LIBRARY_ERROR_WRITING_FILE);
  EXPECT_EQ(BytesOf(stream), inMemory);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lyrics3RefusedTest,
    ::testing::Values(
        RefusedCase{"fieldOverFiveDigits", [](TID3v1Tag& t) { t.SetLyrics(std::string(100000, 'w')); }},
        RefusedCase{"extendedTitleOverFiveDigits",
                    [](TID3v1Tag& t) {
                      // 100000 bytes cannot be stated in five digits.
                      t.Title = std::string(100000, 't');
                      // ETT asks for the long title to be written as an extended text.
                      t.AddLyricsFrame("ETT")->Data = "x";
                    }},
        RefusedCase{"blockOverSixDigits",
                    [](TID3v1Tag& t) {
                      // Each field fits alone, but 11 fields of 95008 bytes make 1045088, which is
                      // more than six size digits can state.
                      for (int i = 0; i < 11; ++i) t.AddLyricsFrame("LYR")->Data = std::string(95000, 'w');
                    }},
        RefusedCase{"shortIdentifier", [](TID3v1Tag& t) { t.AddLyricsFrame("LY")->Data = "x"; }},
        RefusedCase{"longIdentifier", [](TID3v1Tag& t) { t.AddLyricsFrame("LYRX")->Data = "x"; }}),
    [](const auto& info) { return info.param.name; });

// The file is kept followed by removed. Only kept may remain, both on disk and in a stream.
struct RemoveCase {
  const char* name;
  std::string kept;     // what must stay
  std::string removed;  // what must go
  int result;
};

class ID3v1RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

// The file and the stream removal must give the same result and leave the same bytes.
TEST_P(ID3v1RemoveTest, RemovesOnlyTheTrailer) {
  const RemoveCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("song.mp3");
  WriteBytes(path, c.kept + c.removed);
  EXPECT_EQ(RemoveID3v1Tag(path), c.result);
  EXPECT_EQ(ReadBytes(path), c.kept);

  TMemoryStream stream = StreamOf(c.kept + c.removed);
  EXPECT_EQ(RemoveID3v1Tag(stream), c.result);
  EXPECT_EQ(BytesOf(stream), c.kept);
}

// The last size digit sits 10 bytes from the end, just before "LYRICS200". With a size that is not
// decimal, the block stays as plain data and only the record goes.
std::string BadSizeBlock() {
  std::string block = kOldBlock;
  block[block.size() - 10] = 'x';  // last size digit
  return block;
}

// Take kOldBlock: 11 + 11 + 17 = 39 bytes, written "000039". The last digit drops from '9' to '8',
// so the size says 38.
std::string MisplacedBlock() {
  // The size points one byte short of the start marker.
  std::string block = kOldBlock;
  block[block.size() - 10] = static_cast<char>(block[block.size() - 10] - 1);
  return block;
}

// Without a record at the end, nothing is removed, not even a block. A file shorter than 128 bytes
// cannot hold a record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ID3v1RemoveTest,
    ::testing::Values(
        RemoveCase{"recordAndBlock", MpegAudio(3), kOldBlock + kOldRecord, ID3V1LIBRARY_SUCCESS},
        RemoveCase{"recordOnly", MpegAudio(3), kOldRecord, ID3V1LIBRARY_SUCCESS},
        RemoveCase{"nothingButTheTrailer", "", kOldBlock + kOldRecord, ID3V1LIBRARY_SUCCESS},
        RemoveCase{"noRecord", MpegAudio(3) + kOldBlock, "", ID3V1LIBRARY_ERROR_UNKNOWN},
        RemoveCase{"shortFile", "TAG short", "", ID3V1LIBRARY_ERROR_UNKNOWN},
        RemoveCase{"sizeNotDecimal", MpegAudio(1) + BadSizeBlock(), kOldRecord, ID3V1LIBRARY_SUCCESS},
        RemoveCase{"startMarkerMissing", MpegAudio(1) + MisplacedBlock(), kOldRecord,
                   ID3V1LIBRARY_SUCCESS}),
    [](const auto& info) { return info.param.name; });

// Whatever trailer stood there, including a block with no record behind it, the result is the
// audio, one new block and one record.
TEST(Lyrics3, SaveWithBlockReplacesOldBlockAndRecord) {
  struct Case {
    const char* name;
    std::string trailer;
  } cases[] = {{"blockAndRecord", kOldBlock + kOldRecord},
               {"recordOnly", kOldRecord},
               {"blockWithoutRecord", kOldBlock},
               {"nothing", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("song.mp3");
    std::string audio = MpegAudio(5);
    WriteBytes(path, audio + c.trailer);

    TID3v1Tag tag;
    tag.Title = "New";
    tag.SetLyrics("new words");
    ASSERT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_SUCCESS);
    // IND "100": lyrics are present and neither flag is set.
    std::string block = LyricsBlock(LyricsField("IND", "100") + LyricsField("LYR", "new words"));
    EXPECT_EQ(ReadBytes(path), audio + block + Record("New", "", "", "", "", 0, 255));
    EXPECT_EQ(tag.FileName, path);
  }
}

// Without the lyrics argument only the 128-byte record is rewritten, and the block in front of it
// stays byte for byte.
TEST(Lyrics3, SaveWithoutBlockKeepsTheOldBlock) {
  TempDir dir;
  std::string path = dir.File("song.mp3");
  std::string audio = MpegAudio(2);
  WriteBytes(path, audio + kOldBlock + kOldRecord);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  tag.Title = "Renamed";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(ReadBytes(path), audio + kOldBlock + Record("Renamed", "Old artist", "", "", "", 2, 255));
}

// The tag has no lyrics, so only IND "001" (inhibit set) is written, over the block at the end of
// the stream.
TEST(Lyrics3, BlockSaveToStreamReplacesABlockAtTheEnd) {
  std::string audio = MpegAudio(1);
  TMemoryStream stream = StreamOf(audio + kOldBlock);
  TID3v1Tag tag;
  tag.InhibitTracksForRandomSelection = true;
  ASSERT_EQ(tag.LyricsTagSaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(BytesOf(stream), audio + LyricsBlock(LyricsField("IND", "001")));
}

// Each case damages a field. The load reports ERROR_UNKNOWN but still takes the record, and it
// keeps no frame, not even a valid one in front of the damage.
TEST(Lyrics3, DamagedBlockIsReportedAndNotTaken) {
  struct Case {
    const char* name;
    std::string fields;
  } cases[] = {{"lengthPastTheBlock", "LYR00050short"},
               {"lengthNotDecimal", "LYR000x5short"},
               {"truncatedHeader", "LYR00"},
               {"validThenDamaged", LyricsField("LYR", "fine") + "INF9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("song.mp3");
    WriteBytes(path, MpegAudio(1) + LyricsBlock(c.fields) + Record("Title", "", "", "", "", 1, 1));
    TID3v1Tag tag;
    EXPECT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_ERROR_UNKNOWN);
    EXPECT_EQ(tag.Title, "Title");
    EXPECT_TRUE(tag.LyricsFrames.empty());
  }
}

// IND holds one character. The flags past its end must read as unset, clearing the time stamp that
// was set before the load.
TEST(Lyrics3, ShortIndicationsDoNotOverrun) {
  std::string bytes = LyricsBlock(LyricsField("IND", "1")) + Record("", "", "", "", "", 1, 1);
  TMemoryStream stream = StreamOf(bytes);
  TID3v1Tag tag;
  tag.LyricsHasTimeStamp = true;
  ASSERT_EQ(tag.LoadLyricsTag(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_FALSE(tag.LyricsHasTimeStamp);
  EXPECT_FALSE(tag.InhibitTracksForRandomSelection);
}

// A save through a symbolic link must rewrite the target and leave the link a link. It must keep
// mode 0640, and the folder must end with just the target and the link.
TEST(Lyrics3, RewriteKeepsLinkPermissionsAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir.File("real.mp3");
  std::string link = dir.File("link.mp3");
  std::string audio = MpegAudio(2);
  WriteBytes(target, audio + kOldBlock + kOldRecord);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real.mp3", link.c_str()), 0);

  TID3v1Tag tag;
  tag.Title = "Via link";
  ASSERT_EQ(tag.SaveToFile(link, true), ID3V1LIBRARY_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // IND "000": the new tag has no lyrics and no flags, yet the old block is still replaced.
  EXPECT_EQ(ReadBytes(target), audio + LyricsBlock(LyricsField("IND", "000")) +
                                   Record("Via link", "", "", "", "", 0, 255));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 07777 keeps the permission bits together with the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
