// ID3v1 records against two independent implementations: what we write, mutagen and TagLib read
// back, and what they write, we read. Genres are compared by number, since the peers spell some
// names their own way.
#include <taglib/id3v1tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tstring.h>

#include <sstream>
#include <vector>

#include "ID3v1TestUtil.h"
#include "tags/ID3v1Library.h"

using namespace id3v1test;

namespace {

// Expected field values shared by our side and the peers. The year is kept as text, so a leading
// zero such as "0001" can be tested.
struct Fields {
  std::string title, artist, album, year, comment;
  int track;
  int genre;  // index; 255 for none
};

// The name doubles as the parameterized test's name.
struct InteropCase {
  const char* name;
  Fields fields;
};

// Text that Latin-1 (the peers' choice for ID3v1) and Windows-1252 encode alike.
const InteropCase kCases[] = {
    {"plain", {"Title", "Artist", "Album", "1999", "Comment", 7, 17}},
    {"latin1",
     {"Caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m", "Bj\xC3\xB6rk", "\xC3\x86on", "2001", "\xC2\xA9 note", 1,
      67}},
    {"fullWidth",
     {std::string(30, 'T'), std::string(30, 'A'), std::string(30, 'B'), "2024", std::string(28, 'C'),
      255, 147}},
    {"firstGenre", {"a", "b", "c", "0001", "", 12, 0}},
};


// Turns each pair of hex digits into one byte; for example, "4142" gives "AB". An odd trailing
// digit is dropped by the `i + 1 < size` test. An empty line gives an empty string, which is how a
// missing frame arrives.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The track is narrowed to uint8_t, the record's one byte. The genre index is turned into a name
// through ID3v1GenreName, because the tag stores the genre by name.
TID3v1Tag TagOf(const Fields& f) {
  TID3v1Tag tag;
  tag.Title = f.title;
  tag.Artist = f.artist;
  tag.Album = f.album;
  tag.Year = f.year;
  tag.Comment = f.comment;
  tag.Track = static_cast<uint8_t>(f.track);
  tag.Genre = ID3v1GenreName(f.genre);
  return tag;
}

// The genre is compared by index through ID3v1GenreIndex, since the peers spell some names
// differently.
void ExpectTagHolds(const TID3v1Tag& tag, const Fields& f) {
  EXPECT_EQ(tag.Title, f.title);
  EXPECT_EQ(tag.Artist, f.artist);
  EXPECT_EQ(tag.Album, f.album);
  EXPECT_EQ(tag.Year, f.year);
  EXPECT_EQ(tag.Comment, f.comment);
  EXPECT_EQ(tag.Track, f.track);
  EXPECT_EQ(ID3v1GenreIndex(tag.Genre), f.genre);
}

// Parses only the last 128 bytes of the file as a record. It prints exactly seven lines in a fixed
// order (title, artist, album, year, comment, track, genre). Each line is the hex form of the
// field's UTF-8, and a missing frame prints an empty line. Hex keeps non-ASCII text and newlines
// from breaking the line split.
const char kMutagenRead[] = R"(
import sys
from mutagen.id3 import ParseID3v1
frames = ParseID3v1(open(sys.argv[1], 'rb').read()[-128:])
for key in ('TIT2', 'TPE1', 'TALB', 'TDRC', 'COMM', 'TRCK', 'TCON'):
    frame = frames.get(key)
    print((str(frame.text[0]) if frame else '').encode('utf-8').hex())
)";

// mutagen's own record builder, appended to the audio as its save does.
const char kMutagenWrite[] = R"(
import sys
from mutagen.id3 import MakeID3v1, TIT2, TPE1, TALB, TDRC, COMM, TRCK, TCON
v = [bytes.fromhex(a).decode('utf-8') for a in sys.argv[2:]]
frames = {'TIT2': TIT2(encoding=3, text=v[0]), 'TPE1': TPE1(encoding=3, text=v[1]),
          'TALB': TALB(encoding=3, text=v[2]), 'TDRC': TDRC(encoding=3, text=v[3]),
          'COMM': COMM(encoding=3, lang='eng', desc='', text=v[4]),
          'TRCK': TRCK(encoding=3, text=v[5]), 'TCON': TCON(encoding=3, text='(%s)' % v[6])}
open(sys.argv[1], 'ab').write(MakeID3v1(frames))
)";

// Splits the script's output on newlines and decodes each line from hex.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Unhex(line));
  return lines;
}

class ID3v1InteropTest : public ::testing::TestWithParam<InteropCase> {};

// Track and genre come back from mutagen as decimal text, so they are compared against to_string
// of the numbers.
TEST_P(ID3v1InteropTest, MutagenReadsWhatWeWrite) {
  const Fields& f = GetParam().fields;
  TempDir dir;
  std::string path = dir.File("ours.mp3");
  // Three MPEG frames give the file a kind the ID3v1 save accepts.
  WriteBytes(path, MpegAudio(3));
  ASSERT_EQ(TagOf(f).SaveToFile(path), ID3V1LIBRARY_SUCCESS);

  std::vector<std::string> got = Lines(RunPython(kMutagenRead, {path}));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], f.title);
  EXPECT_EQ(got[1], f.artist);
  EXPECT_EQ(got[2], f.album);
  EXPECT_EQ(got[3], f.year);
  EXPECT_EQ(got[4], f.comment);
  EXPECT_EQ(got[5], std::to_string(f.track));
  EXPECT_EQ(got[6], std::to_string(f.genre));
}

// Every argument goes to the script hex-encoded, so empty and non-ASCII values pass the command
// line intact. The script wraps the genre number as "(n)" for TCON.
TEST_P(ID3v1InteropTest, WeReadWhatMutagenWrites) {
  const Fields& f = GetParam().fields;
  TempDir dir;
  std::string path = dir.File("mutagen.mp3");
  WriteBytes(path, MpegAudio(3));
  std::vector<std::string> args{path};
  for (const std::string& field : {f.title, f.artist, f.album, f.year, f.comment,
                                   std::to_string(f.track), std::to_string(f.genre)})
    args.push_back(ctest::Hex(field));
  RunPython(kMutagenWrite, args);

  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  ExpectTagHolds(tag, f);
  // A record from mutagen's builder is expected to read back as version 1.1.
  EXPECT_TRUE(tag.Revision1);
}

// TagLib keeps the year as a number, so the expected year goes through stoi; for example, "0001"
// becomes 1.
TEST_P(ID3v1InteropTest, TagLibReadsWhatWeWrite) {
  const Fields& f = GetParam().fields;
  TempDir dir;
  std::string path = dir.File("ours.mp3");
  WriteBytes(path, MpegAudio(3));
  ASSERT_EQ(TagOf(f).SaveToFile(path), ID3V1LIBRARY_SUCCESS);

  TagLib::MPEG::File file(path.c_str());
  ASSERT_TRUE(file.isValid());
  TagLib::ID3v1::Tag* v1 = file.ID3v1Tag();
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->title().to8Bit(true), f.title);
  EXPECT_EQ(v1->artist().to8Bit(true), f.artist);
  EXPECT_EQ(v1->album().to8Bit(true), f.album);
  EXPECT_EQ(v1->year(), static_cast<unsigned>(std::stoi(f.year)));
  EXPECT_EQ(v1->comment().to8Bit(true), f.comment);
  EXPECT_EQ(v1->track(), static_cast<unsigned>(f.track));
  EXPECT_EQ(v1->genreNumber(), static_cast<unsigned>(f.genre));
}

// The inner braces destroy the TagLib file before our load, so TagLib has finished with the file
// by the time we read it.
TEST_P(ID3v1InteropTest, WeReadWhatTagLibWrites) {
  const Fields& f = GetParam().fields;
  TempDir dir;
  std::string path = dir.File("taglib.mp3");
  WriteBytes(path, MpegAudio(3));
  {
    TagLib::MPEG::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    TagLib::ID3v1::Tag* v1 = file.ID3v1Tag(true);
    v1->setTitle(TagLib::String(f.title, TagLib::String::UTF8));
    v1->setArtist(TagLib::String(f.artist, TagLib::String::UTF8));
    v1->setAlbum(TagLib::String(f.album, TagLib::String::UTF8));
    v1->setYear(static_cast<unsigned>(std::stoi(f.year)));
    v1->setComment(TagLib::String(f.comment, TagLib::String::UTF8));
    v1->setTrack(static_cast<unsigned>(f.track));
    v1->setGenreNumber(static_cast<unsigned>(f.genre));
    // StripNone keeps any other tags; only the ID3v1 record is written.
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone));
  }
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  // TagLib writes the year back as a plain number: "0001" becomes "1", while "1999" stays as it
  // is.
  Fields expected = f;
  expected.year = std::to_string(std::stoi(f.year));  // TagLib keeps the year as a number
  ExpectTagHolds(tag, expected);
}

INSTANTIATE_TEST_SUITE_P(Peers, ID3v1InteropTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// mutagen reads every record as version 1.1, so only TagLib can judge a version 1.0 one.
TEST(ID3v1Interop, VersionOneZeroCommentReachesTagLibWhole) {
  TempDir dir;
  std::string path = dir.File("v10.mp3");
  WriteBytes(path, MpegAudio(2));
  TID3v1Tag tag;
  // The comment is 29 'c' characters plus '!', which makes 30 bytes, the full version 1.0 width.
  // The 'c' at record byte 125 takes the zero that marks version 1.1, and the '!' at byte 126 sits
  // where the track would go.
  tag.Comment = std::string(29, 'c') + "!";
  tag.Track = 9;  // no room for it
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);

  TagLib::MPEG::File file(path.c_str());
  ASSERT_NE(file.ID3v1Tag(), nullptr);
  EXPECT_EQ(file.ID3v1Tag()->comment().to8Bit(true), tag.Comment);
  // TagLib must see version 1.0: the comment comes back whole and the track reads as 0.
  EXPECT_EQ(file.ID3v1Tag()->track(), 0u);
}

// TagLib's genre name of the record (empty for none).
std::string TagLibGenre(const std::string& path) {
  TagLib::MPEG::File file(path.c_str());
  return file.ID3v1Tag() ? file.ID3v1Tag()->genre().to8Bit(true) : "?";
}

// A record written by TagLib with genre byte 255 must load with an empty genre. After our save,
// that byte must still be 255.
TEST(ID3v1Interop, RecordWithoutGenreKeepsItThroughOurSave) {
  TempDir dir;
  std::string path = dir.File("nogenre.mp3");
  WriteBytes(path, MpegAudio(2));
  {
    TagLib::MPEG::File file(path.c_str());
    file.ID3v1Tag(true)->setTitle("Untitled genre");
    file.ID3v1Tag()->setGenreNumber(255);
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v1, TagLib::File::StripNone));
  }
  TID3v1Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), ID3V1LIBRARY_SUCCESS);
  EXPECT_EQ(tag.Genre, TagLibGenre(path));
  EXPECT_EQ(tag.Genre, "");
  tag.Title = "Retitled";
  ASSERT_EQ(tag.SaveToFile(path), ID3V1LIBRARY_SUCCESS);

  TagLib::MPEG::File file(path.c_str());
  ASSERT_NE(file.ID3v1Tag(), nullptr);
  EXPECT_EQ(file.ID3v1Tag()->title().to8Bit(true), "Retitled");
  EXPECT_EQ(file.ID3v1Tag()->genreNumber(), 255u);
  std::vector<std::string> got = Lines(RunPython(kMutagenRead, {path}));
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6], "");  // mutagen shows no genre
}

}  // namespace
