// The ID3v1 record: reading and writing its 128 bytes, genres, and the object's own bookkeeping.
#include <sys/stat.h>

#include <set>

#include "ID3v1TestUtil.h"
#include "tags/ID3v1Library.h"

using namespace id3v1test;

namespace {

// Builds a memory stream from the string's bytes, so inputs can be assembled from MpegAudio and
// Record strings.
TMemoryStream StreamOf(const std::string& bytes) { return TMemoryStream(bytes.data(), bytes.size()); }

// Returns the stream's whole contents as a string, so a saved record can be compared byte for byte
// with a Record result.
std::string BytesOf(const TMemoryStream& stream) {
  return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

// One row of the read table: the 128-byte record, then the value each field should hold after
// loading. trackString is checked apart because ExpectRecordFields does not cover it.
struct ReadCase {
  const char* name;
  std::string record;
  std::string title, artist, album, year, comment;
  bool revision1;
  int track;
  std::string trackString, genre;
};

class ID3v1ReadTest : public ::testing::TestWithParam<ReadCase> {};

// Two MPEG frames come before the record, so it is found at the stream's end with audio ahead of
// it.
TEST_P(ID3v1ReadTest, FieldsComeOutAsTheRecordHoldsThem) {
  const ReadCase& c = GetParam();
  std::string bytes = MpegAudio(2) + c.record;
  TMemoryStream stream = StreamOf(bytes);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
  ExpectRecordFields(tag, c);
  EXPECT_EQ(tag.TrackString, c.trackString);
}

// 30 comment bytes that fill record offsets 97 to 126. Record gets track -1 here, so offset 125
// keeps a 'c' instead of a zero. The record therefore reads as version 1.0, with track 0 and an
// empty track string.
std::string Version10Comment() { return std::string(29, 'c') + "d"; }

// Worked cases: "trimmed" drops the outer blanks, tab and 0x01 but keeps the inner double space.
// Its track byte 0, after a zero at offset 125, still reads as revision 1 with trackString "0".
// "full" keeps all 30 title bytes. Its genre byte 255 gives an empty genre, and 148 in
// "beyondTable" gives "Other".
INSTANTIATE_TEST_SUITE_P(
    Records, ID3v1ReadTest,
    ::testing::Values(
        ReadCase{"v11", Record("Title", "Artist", "Album", "2004", "Note", 5, 17), "Title",
                 "Artist", "Album", "2004", "Note", true, 5, "5", "Rock"},
        ReadCase{"v10", Record("T", "A", "B", "1999", Version10Comment(), -1, 0), "T", "A", "B",
                 "1999", Version10Comment(), false, 0, "", "Blues"},
        // Blanks and control characters around a field go; inner ones stay.
        ReadCase{"trimmed", Record("  two  words \t", "\x01x", "", "", "", 0, 147), "two  words",
                 "x", "", "", "", true, 0, "0", "SynthPop"},
        // 8-bit text is Windows-1252.
        ReadCase{"cp1252", Record("\x80 caf\xE9", "\x9Cuvre", "", "", "", 1, 12),
                 "\xE2\x82\xAC caf\xC3\xA9", "\xC5\x93uvre", "", "", "", true, 1, "1", "Other"},
        // A full 30-byte field has no terminating zero.
        ReadCase{"full", Record(std::string(30, 'x'), "", "", "1234", "", 255, 255),
                 std::string(30, 'x'), "", "", "1234", "", true, 255, "255", ""},
        ReadCase{"beyondTable", Record("", "", "", "", "", 0, 148), "", "", "", "", "", true, 0,
                 "0", "Other"}),
    [](const auto& info) { return info.param.name; });

// A stream of exactly 128 bytes: the record starts at offset 0 with no audio in front.
TEST(ID3v1Record, StreamThatIsOnlyARecordIsReadFromItsStart) {
  TMemoryStream stream = StreamOf(Record("Solo", "", "", "", "", 3, 8));
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(tag.Title, "Solo");
  EXPECT_EQ(tag.Genre, "Jazz");
}

// The last 128 bytes of one fake frame do not start with "TAG", so the load fails, Loaded stays
// false and Title keeps its value. An empty stream fails with the same code.
TEST(ID3v1Record, NoRecordLeavesTheFieldsAlone) {
  std::string bytes = MpegAudio(1);
  TMemoryStream stream = StreamOf(bytes);
  TID3v1Tag tag;
  tag.Title = "kept";
  EXPECT_EQ(tag.LoadFromStream(stream), ID3V1LIBRARY_ERROR_UNKNOWN);
  EXPECT_FALSE(tag.Loaded);
  EXPECT_EQ(tag.Title, "kept");

  TMemoryStream empty;
  EXPECT_EQ(tag.LoadFromStream(empty), ID3V1LIBRARY_ERROR_UNKNOWN);
}

// A null address gives ERROR_UNKNOWN. Otherwise the 128 bytes at the address are parsed as a
// record, here with track 9 and genre byte 3.
TEST(ID3v1Record, LoadFromMemoryReadsTheBytesAtTheAddress) {
  std::string record = Record("Memory", "", "", "", "", 9, 3);
  TID3v1Tag tag;
  EXPECT_EQ(tag.LoadFromMemory(nullptr), ID3V1LIBRARY_ERROR_UNKNOWN);
  ASSERT_EQ(tag.LoadFromMemory(record.data()), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(tag.Title, "Memory");
  EXPECT_EQ(tag.Track, 9);
  EXPECT_EQ(tag.Genre, "Dance");
}

// The title is the euro sign as three UTF-8 bytes plus 40 't'. It is written in the single-byte
// encoding as 0x80 and then cut to the 30-byte field: 0x80 plus 29 't'. The year "20245" is cut to
// its 4-byte field, giving "2024". The genre "Hard Rock" is written as byte 79. Track 12 goes to
// offset 126, with a zero byte at 125.
TEST(ID3v1Record, WrittenBytesFollowTheLayout) {
  TID3v1Tag tag;
  tag.Title = "\xE2\x82\xAC" + std::string(40, 't');  // cut to 30 bytes, the euro sign as 0x80
  tag.Artist = "Artist";
  tag.Album = "Album";
  tag.Year = "20245";
  tag.Comment = "Comment";
  tag.Track = 12;
  tag.Genre = "Hard Rock";
  TMemoryStream stream;
  ASSERT_EQ(tag.SaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  std::string expected = Record("\x80" + std::string(29, 't'), "Artist", "Album", "2024",
                                "Comment", 12, 79);
  EXPECT_EQ(BytesOf(stream), expected);
}

// A comment of up to 28 bytes leaves offset 125 zero, so the record reads back as revision 1 even
// with track 0. A comment of 29 or 30 bytes fills offset 125, so the record reads as 1.0. In every
// case the comment comes back whole and the track is 0.
TEST(ID3v1Record, CommentLengthDecidesTheVersion) {
  struct Case {
    size_t commentLength;
    bool revision1;
  } cases[] = {{28, true}, {29, false}, {30, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commentLength);
    TID3v1Tag tag;
    tag.Comment = std::string(c.commentLength, 'k');
    tag.Track = 0;
    TMemoryStream stream;
    ASSERT_EQ(tag.SaveToStream(stream), ID3V1LIBRARY_SUCCESS);
    TID3v1Tag back;
    ASSERT_EQ(back.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
    EXPECT_EQ(back.Revision1, c.revision1);
    EXPECT_EQ(back.Track, 0);
    EXPECT_EQ(back.Comment, std::string(c.commentLength, 'k'));
  }
}

// The first save appends 128 bytes after three frames. The second save overwrites that record in
// place, so the size stays at audio plus 128 and the audio bytes are unchanged.
TEST(ID3v1Record, SaveAppendsOrOverwritesAndKeepsWhatIsBefore) {
  std::string audio = MpegAudio(3);
  TMemoryStream stream = StreamOf(audio);
  TID3v1Tag tag;
  tag.Title = "first";
  ASSERT_EQ(tag.SaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(audio.size() + 128));
  tag.Title = "second";
  ASSERT_EQ(tag.SaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  std::string bytes = BytesOf(stream);
  ASSERT_EQ(bytes.size(), audio.size() + 128);
  EXPECT_EQ(bytes.substr(0, audio.size()), audio);
  TID3v1Tag back;
  ASSERT_EQ(back.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(back.Title, "second");
}

// Every table index maps to a distinct name that maps back to the same index. The indexes -1 and
// 148 to 254 give "Other", and 255 gives "". Both spellings map to 67. Lookup is case-sensitive,
// and "rock" or an unknown name gives 12, the index read back as "Other".
TEST(ID3v1Genre, TableRoundTripsAndKnowsItsNeighbours) {
  std::set<std::string> names;
  for (int i = 0; i < ID3V1_GENRE_COUNT; ++i) {
    std::string name = ID3v1GenreName(i);
    EXPECT_EQ(ID3v1GenreIndex(name), i) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(ID3V1_GENRE_COUNT));
  EXPECT_EQ(ID3v1GenreName(0), "Blues");
  EXPECT_EQ(ID3v1GenreName(79), "Hard Rock");
  EXPECT_EQ(ID3v1GenreName(147), "SynthPop");
  EXPECT_EQ(ID3v1GenreName(148), "Other");
  EXPECT_EQ(ID3v1GenreName(-1), "Other");
  EXPECT_EQ(ID3v1GenreName(254), "Other");
  EXPECT_EQ(ID3v1GenreName(255), "") << "255 is a record without a genre";
  EXPECT_EQ(ID3v1GenreIndex("Psychadelic"), 67);
  EXPECT_EQ(ID3v1GenreIndex("Psychedelic"), 67);
  EXPECT_EQ(ID3v1GenreIndex("rock"), 12);  // names compare exactly
  EXPECT_EQ(ID3v1GenreIndex("Chiptune"), 12);
}

// One save case: the genre byte in the loaded record, the genre assigned before saving, and the
// byte expected at offset 127.
struct GenreSaveCase {
  const char* name;
  int byteRead;          // -1: a new tag
  const char* newGenre;  // nullptr: left as read
  int byteWritten;
};

class ID3v1GenreSaveTest : public ::testing::TestWithParam<GenreSaveCase> {};

// Loaded cases save over a stream that already holds their 128-byte record, and new tags save into
// an empty stream. Either way the result must be exactly one record.
TEST_P(ID3v1GenreSaveTest, GenreByteWritten) {
  const GenreSaveCase& c = GetParam();
  TID3v1Tag tag;
  TMemoryStream stream;
  if (c.byteRead >= 0) {
    std::string record = Record("Song", "", "", "", "", 1, c.byteRead);
    stream = StreamOf(record);
    ASSERT_EQ(tag.LoadFromStream(stream), ID3V1LIBRARY_SUCCESS);
  }
  tag.Title = "Changed title";
  if (c.newGenre) tag.Genre = c.newGenre;
  ASSERT_EQ(tag.SaveToStream(stream), ID3V1LIBRARY_SUCCESS);
  ASSERT_EQ(stream.Size(), 128);
  EXPECT_EQ(stream.Bytes()[127], c.byteWritten);
}

// Worked: a genre left as read keeps its byte even when that byte is outside the table (200) or
// means no genre (255). Assigning a name writes its index, so "Rock" gives 17. Assigning "" writes
// 255, and an unknown name writes 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ID3v1GenreSaveTest,
    ::testing::Values(GenreSaveCase{"noneKept", 255, nullptr, 255},
                      GenreSaveCase{"beyondTableKept", 200, nullptr, 200},
                      GenreSaveCase{"knownKept", 67, nullptr, 67},
                      GenreSaveCase{"noneChanged", 255, "Rock", 17},
                      GenreSaveCase{"genreCleared", 17, "", 255},
                      GenreSaveCase{"newWithoutGenre", -1, nullptr, 255},
                      GenreSaveCase{"oldSpelling", -1, "Psychadelic", 67},
                      GenreSaveCase{"unknownName", -1, "Chiptune", 12},
                      GenreSaveCase{"lastInTable", -1, "SynthPop", 147}),
    [](const auto& info) { return info.param.name; });

// Assign carries over the state that lets a loaded 255 genre be saved as 255 again.
TEST(ID3v1Genre, KeptByteSurvivesAssign) {
  std::string record = Record("", "", "", "", "", 1, 255);
  TMemoryStream in = StreamOf(record);
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromStream(in), ID3V1LIBRARY_SUCCESS);
  TID3v1Tag copy;
  copy.Assign(tag);
  TMemoryStream out;
  ASSERT_EQ(copy.SaveToStream(out), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(out.Bytes()[127], 255);
}

// Assigning into a tag that holds an "OLD" lyrics frame leaves exactly the source's two frames, as
// new objects at different addresses. Self-assign changes nothing. Clear empties the frames,
// Loaded and the text fields.
TEST(ID3v1Tag, AssignMakesAnIndependentCopy) {
  TID3v1Tag tag;
  tag.FileName = "a.mp3";
  tag.Loaded = true;
  tag.Revision1 = true;
  tag.Title = "T";
  tag.Artist = "A";
  tag.Album = "B";
  tag.Year = "Y";
  tag.Comment = "C";
  tag.Track = 4;
  tag.TrackString = "4";
  tag.Genre = "Funk";
  tag.LyricsHasTimeStamp = true;
  tag.InhibitTracksForRandomSelection = true;
  tag.AddLyricsFrame("LYR")->Data = "words";
  tag.AddLyricsFrame("AUT")->Data = "me";

  TID3v1Tag copy;
  copy.AddLyricsFrame("OLD");
  EXPECT_TRUE(copy.Assign(tag));
  EXPECT_EQ(copy.FileName, "a.mp3");
  EXPECT_TRUE(copy.Loaded && copy.Revision1 && copy.LyricsHasTimeStamp &&
              copy.InhibitTracksForRandomSelection);
  EXPECT_EQ(copy.Title + copy.Artist + copy.Album + copy.Year + copy.Comment, "TABYC");
  EXPECT_EQ(copy.Track, 4);
  EXPECT_EQ(copy.TrackString, "4");
  EXPECT_EQ(copy.Genre, "Funk");
  ASSERT_EQ(copy.LyricsFrames.size(), 2u);
  EXPECT_EQ(copy.LyricsFrames[0]->ID, "LYR");
  EXPECT_EQ(copy.LyricsFrames[1]->Data, "me");
  EXPECT_NE(copy.LyricsFrames[0].get(), tag.LyricsFrames[0].get());

  tag.Assign(tag);
  EXPECT_EQ(tag.Title, "T");
  EXPECT_EQ(tag.LyricsFrames.size(), 2u);

  copy.Clear();
  EXPECT_TRUE(copy.LyricsFrames.empty());
  EXPECT_FALSE(copy.Loaded);
  EXPECT_EQ(copy.Title, "");
}

// GetLyrics reads the last "LYR" frame, and SetLyrics writes the first, adding one if none exists.
// Trace: frames LYR "one", INF, LYR "two" give "two"; setting "uno" changes frame 0. Setting ""
// then removes frame 0, leaving INF and LYR "two". FindLyricsFrame compares IDs exactly.
// DeleteLyricsFrame refuses indexes outside 0 to size-1.
TEST(ID3v1Tag, LyricsFrameAccessors) {
  TID3v1Tag tag;
  EXPECT_EQ(tag.GetLyrics(), "");
  tag.SetLyrics("");
  EXPECT_TRUE(tag.LyricsFrames.empty());
  tag.SetLyrics("one");
  ASSERT_EQ(tag.LyricsFrames.size(), 1u);
  tag.AddLyricsFrame("INF")->Data = "info";
  tag.AddLyricsFrame("LYR")->Data = "two";
  EXPECT_EQ(tag.GetLyrics(), "two");  // the last one
  tag.SetLyrics("uno");               // the first one
  EXPECT_EQ(tag.LyricsFrames[0]->Data, "uno");
  EXPECT_EQ(tag.FindLyricsFrame("LYR"), tag.LyricsFrames[0].get());
  EXPECT_EQ(tag.FindLyricsFrame("lyr"), nullptr);
  tag.SetLyrics("");
  ASSERT_EQ(tag.LyricsFrames.size(), 2u);
  EXPECT_EQ(tag.LyricsFrames[0]->ID, "INF");
  EXPECT_FALSE(tag.DeleteLyricsFrame(2));
  EXPECT_FALSE(tag.DeleteLyricsFrame(-1));
  EXPECT_TRUE(tag.DeleteLyricsFrame(0));
  EXPECT_EQ(tag.LyricsFrames[0]->Data, "two");
}

// Two saves through a file append once and then overwrite, as with streams. Both save and load
// store the path in FileName. A file without a Lyrics3 block loads with FLyricsTagSize 0.
TEST(ID3v1File, SaveAndLoadThroughAFile) {
  TempDir dir;
  std::string path = dir.File("song.mp3");
  std::string audio = MpegAudio(4);
  WriteBytes(path, audio);

  TID3v1Tag tag;
  tag.Title = "On disk";
  tag.Track = 3;
  tag.Genre = "Jazz";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(tag.FileName, path);
  tag.Title = "On disk again";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);
  std::string bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), audio.size() + 128);
  EXPECT_EQ(bytes.substr(0, audio.size()), audio);

  TID3v1Tag back;
  ASSERT_EQ(back.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(back.FileName, path);
  EXPECT_EQ(back.Title, "On disk again");
  EXPECT_EQ(back.Track, 3);
  EXPECT_EQ(back.Genre, "Jazz");
  EXPECT_EQ(back.FLyricsTagSize, 0u);
}

// A path that does not exist yet is created and ends up holding only the 128-byte record.
TEST(ID3v1File, SaveCreatesAMissingFile) {
  TempDir dir;
  std::string path = dir.File("new.mp3");
  TID3v1Tag tag;
  tag.Title = "fresh";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(ReadBytes(path).size(), 128u);
}

// A missing file, a missing folder and a directory path all give ERROR_OPENING_FILE, with or
// without the second SaveToFile argument. RemoveID3v1Tag on a missing file gives ERROR_UNKNOWN. No
// failed call stores a path in FileName.
TEST(ID3v1File, FilesThatCannotBeUsedGiveTheirCodes) {
  TempDir dir;
  TID3v1Tag tag;
  EXPECT_EQ(tag.LoadFromFile(dir.File("missing.mp3")), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(tag.SaveToFile(dir.File("no/such/folder.mp3")), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(tag.SaveToFile(dir.Path()), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(tag.SaveToFile(dir.Path(), true), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(RemoveID3v1Tag(dir.File("missing.mp3")), ID3V1LIBRARY_ERROR_UNKNOWN);
  EXPECT_TRUE(tag.FileName.empty());
}

// Mode 0444 does not stop root, so the test skips when run as root. Otherwise every write path
// fails to open the file and its bytes stay exactly as written.
TEST(ID3v1File, ReadOnlyFileIsNotWritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop writes";
  TempDir dir;
  std::string path = dir.File("locked.mp3");
  std::string original = MpegAudio(1) + Record("old", "", "", "", "", 1, 1);
  WriteBytes(path, original);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  TID3v1Tag tag;
  tag.Title = "new";
  EXPECT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(tag.SaveToFile(path, true), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(RemoveID3v1Tag(path), ID3V1LIBRARY_ERROR_OPENING_FILE);
  EXPECT_EQ(ReadBytes(path), original);
}

}  // namespace
