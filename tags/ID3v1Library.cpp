// The ID3v1 record in memory: genre table, fields, the 128-byte layout and the lyrics frames.
#include "tags/ID3v1Library.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/TextConv.h"
#include "tags/ID3v2Containers.h"

namespace {

// Indexed by the record's genre byte, so the order of entries must not change.
constexpr std::array<const char*, ID3V1_GENRE_COUNT> kGenres = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul",
    "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes",
    "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion",
    "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
    "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
    "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
    "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
    "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet",
    "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass",
    "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Trash Metal", "Anime",
    "JPop", "SynthPop"};

// Offsets and sizes of the record's text fields.
struct FieldPos {
  size_t offset;
  size_t size;
};
// The record is laid out as "TAG" at 0–2, then title, artist, album, year and comment, with the
// genre at 127. Comment bytes 125 and 126 double as the version 1.1 zero byte and track number.
constexpr FieldPos kTitle{3, 30}, kArtist{33, 30}, kAlbum{63, 30}, kYear{93, 4}, kComment{97, 30};

// Bytes up to the first zero, without blanks and control characters at either end.
std::string ReadField(const uint8_t* record, FieldPos field) {
  const char* p = reinterpret_cast<const char*>(record + field.offset);
  // strnlen stops at the field size, so a field filled with no zero byte still reads correctly.
  // Trimming treats every byte up to the space character as blank; bytes of 0x80 and above are
  // kept.
  size_t len = strnlen(p, field.size);
  size_t begin = 0;
  while (begin < len && static_cast<unsigned char>(p[begin]) <= ' ') ++begin;
  while (len > begin && static_cast<unsigned char>(p[len - 1]) <= ' ') --len;
  return platform::Cp1252ToUtf8(std::string_view(p + begin, len - begin));
}

// Truncates by CP1252 bytes, not by UTF-8 bytes. A shorter text leaves the rest of the field as
// the caller zeroed it.
void WriteField(uint8_t* record, FieldPos field, const std::string& text) {
  std::string bytes = platform::Utf8ToCp1252(text);
  std::memcpy(record + field.offset, bytes.data(), std::min(bytes.size(), field.size));
}

// The record's place: over the last 128 bytes when they hold a record, else appended.
// False on a read error; `replaced` receives the bytes that a write there would replace.
bool LocateRecord(TStream& stream, int64_t& position, std::array<uint8_t, 128>& replaced,
                  bool& overwrite) {
  // A negative size is treated as a read error.
  int64_t size = stream.Size();
  if (size < 0) return false;
  // Zero-filling first means that, after a short read, the bytes past the file's end in replaced
  // are 0.
  replaced.fill(0);
  // In a file shorter than 128 bytes, the whole file is read from 0. A "TAG" at its start makes
  // the write go over offset 0.
  int64_t start = size > 128 ? size - 128 : 0;
  size_t count = static_cast<size_t>(std::min<int64_t>(size, 128));
  if (!id3v1_internal::ReadAt(stream, start, replaced.data(), count)) return false;
  overwrite = count >= 3 && std::memcmp(replaced.data(), "TAG", 3) == 0;
  position = overwrite ? start : size;
  return true;
}

}  // namespace

namespace id3v1_internal {

// Returns false if either the seek or the read fails.
bool ReadAt(TStream& stream, int64_t position, void* data, size_t count) {
  return stream.SetPosition(position) && stream.ReadBuffer(data, count);
}

// Returns false if either the seek or the write fails.
bool WriteAt(TStream& stream, int64_t position, const void* data, size_t count) {
  return stream.SetPosition(position) && stream.WriteBuffer(data, count);
}

int CheckFileKind(TStream& stream, const std::string& fileName) {
  // The kind is that of the data in front of everything a save replaces: the record, and a
  // block before it or (with no record) at the very end.
  int64_t end = FindTrailerStart(stream);
  // -2 from FindTrailerStart is taken as a read error, and -1 means the end of the stream is used.
  if (end == -2) return ID3V1LIBRARY_ERROR_READING_FILE;
  if (end == -1) end = stream.Size();
  if (end < 0) return ID3V1LIBRARY_ERROR_READING_FILE;
  const int64_t block = FindLyricsBlock(stream, end);
  if (block == -2) return ID3V1LIBRARY_ERROR_READING_FILE;
  if (block >= 0) end = block;
  // The file name is passed through only to TrailingTagAccepted, which decides on the data ending
  // at end.
  return TrailingTagAccepted(stream, end, fileName) ? ID3V1LIBRARY_SUCCESS
                                                    : ID3V1LIBRARY_ERROR_NOT_SUPPORTED_FORMAT;
}

}  // namespace id3v1_internal

std::string ID3v1GenreName(int index) {
  // Taggers write 255 for a record without a genre.
  if (index == ID3V1_GENRE_NONE) return std::string();
  // Any other byte out of range maps to the entry at ID3V1_GENRE_OTHER.
  if (index < 0 || index >= ID3V1_GENRE_COUNT) return kGenres[ID3V1_GENRE_OTHER];
  return kGenres[static_cast<size_t>(index)];
}

// Matches exact and case-sensitive; an unknown name gives ID3V1_GENRE_OTHER.
int ID3v1GenreIndex(const std::string& name) {
  // A spelling that older taggers wrote into their genre lists.
  const std::string& wanted = name == "Psychadelic" ? std::string("Psychedelic") : name;
  for (size_t i = 0; i < kGenres.size(); ++i) {
    if (wanted == kGenres[i]) return static_cast<int>(i);
  }
  return ID3V1_GENRE_OTHER;
}

// ---- the tag object ----

TID3v1Tag::TID3v1Tag() { Clear(); }

void TID3v1Tag::Clear() {
  FileName.clear();
  Title.clear();
  Artist.clear();
  Album.clear();
  Year.clear();
  Comment.clear();
  TrackString.clear();
  Genre.clear();
  Loaded = false;
  Revision1 = false;
  LyricsHasTimeStamp = false;
  InhibitTracksForRandomSelection = false;
  Track = 0;
  LyricsFrames.clear();
  FLyricsTagSize = 0;
  // -1 means that no genre byte was read, so GenreByteToWrite falls back to looking up the name.
  FGenreByteRead = -1;
  FGenreNameRead.clear();
}

bool TID3v1Tag::Assign(const TID3v1Tag& Source) {
  // Checked first, since Clear would otherwise wipe the source before it is copied.
  if (&Source == this) return true;
  Clear();
  FileName = Source.FileName;
  Loaded = Source.Loaded;
  Revision1 = Source.Revision1;
  Title = Source.Title;
  Artist = Source.Artist;
  Album = Source.Album;
  Year = Source.Year;
  Comment = Source.Comment;
  Track = Source.Track;
  TrackString = Source.TrackString;
  Genre = Source.Genre;
  FGenreByteRead = Source.FGenreByteRead;
  FGenreNameRead = Source.FGenreNameRead;
  // Each frame is copied into a new object, so the two tags never share frames.
  for (const auto& frame : Source.LyricsFrames) {
    LyricsFrames.push_back(std::make_unique<TID3LyricsFrame>(frame->ID, frame->Data));
  }
  LyricsHasTimeStamp = Source.LyricsHasTimeStamp;
  InhibitTracksForRandomSelection = Source.InhibitTracksForRandomSelection;
  return true;
}

int TID3v1Tag::LoadFromStream(TStream& TagStream) {
  Loaded = false;
  int64_t size = TagStream.Size();
  uint8_t record[128] = {};
  // Reads the last 128 bytes, or the whole stream when it is shorter, with the rest of record left
  // at zero.
  if (size < 0 || !id3v1_internal::ReadAt(TagStream, size > 128 ? size - 128 : 0, record,
                                          static_cast<size_t>(std::min<int64_t>(size, 128)))) {
    Clear();
    return ID3V1LIBRARY_ERROR_READING_FILE;
  }
  // Without "TAG", it returns with Loaded false and the fields untouched.
  if (std::memcmp(record, "TAG", 3) != 0) return ID3V1LIBRARY_ERROR_UNKNOWN;

  Title = ReadField(record, kTitle);
  Artist = ReadField(record, kArtist);
  Album = ReadField(record, kAlbum);
  Year = ReadField(record, kYear);
  Comment = ReadField(record, kComment);
  Genre = ID3v1GenreName(record[127]);
  FGenreByteRead = record[127];
  FGenreNameRead = Genre;
  // Version 1.1: byte 125 is zero and byte 126 is the track. For example, 28 comment bytes
  // followed by 0 and 7 give track 7. A zero at 125 with 0 at 126 still sets Revision1 and gives
  // "0".
  if (record[125] == 0) {
    Track = record[126];
    TrackString = std::to_string(Track);
    Revision1 = true;
  } else {
    Track = 0;
    TrackString.clear();
    Revision1 = false;
  }
  Loaded = true;
  return ID3V1LIBRARY_SUCCESS;
}

int TID3v1Tag::LoadFromMemory(const void* MemoryAddress) {
  if (MemoryAddress == nullptr) return ID3V1LIBRARY_ERROR_UNKNOWN;
  // The caller must provide at least 128 readable bytes at MemoryAddress.
  TMemoryStream stream(MemoryAddress, 128);
  return LoadFromStream(stream);
}

uint8_t TID3v1Tag::GenreByteToWrite() const {
  // Keeps the byte as read while the name is unchanged, so a byte of 255, or one out of range,
  // survives a save. For example, a byte of 200 reads as "Other" and is written back as 200.
  if (FGenreByteRead >= 0 && Genre == FGenreNameRead) return static_cast<uint8_t>(FGenreByteRead);
  if (Genre.empty()) return ID3V1_GENRE_NONE;
  return static_cast<uint8_t>(ID3v1GenreIndex(Genre));
}

void TID3v1Tag::BuildRecord(uint8_t record[128]) const {
  // Zeroing first pads short fields and gives byte 125 its zero.
  std::memset(record, 0, 128);
  std::memcpy(record, "TAG", 3);
  WriteField(record, kTitle, Title);
  WriteField(record, kArtist, Artist);
  WriteField(record, kAlbum, Album);
  WriteField(record, kYear, Year);
  WriteField(record, kComment, Comment);
  record[127] = GenreByteToWrite();
  // A comment of up to 28 bytes leaves room for the track number of version 1.1.
  if (record[125] == 0) record[126] = Track;
}

// A nonzero result from CheckFileKind is returned as is, and nothing is written.
int TID3v1Tag::SaveToStream(TStream& TagStream) {
  if (int kind = id3v1_internal::CheckFileKind(TagStream, std::string())) return kind;
  return WriteRecord(TagStream);
}

int TID3v1Tag::WriteRecord(TStream& TagStream) {
  int64_t position = 0;
  bool overwrite = false;
  std::array<uint8_t, 128> replaced{};
  int64_t oldSize = TagStream.Size();
  // The bytes about to be overwritten are captured here, before any write.
  if (!LocateRecord(TagStream, position, replaced, overwrite)) return ID3V1LIBRARY_ERROR_READING_FILE;

  uint8_t record[128];
  BuildRecord(record);
  if (!id3v1_internal::WriteAt(TagStream, position, record, sizeof record)) {
    // Put back what was there, so that a failed save leaves the stream as it found it.
    if (overwrite) {
      // Over a tail record at size - 128, this is 128. Over a short file written at 0, it is the
      // whole old size.
      size_t oldBytes = static_cast<size_t>(std::min<int64_t>(128, oldSize - position));
      id3v1_internal::WriteAt(TagStream, position, replaced.data(), oldBytes);
    }
    // Cuts off whatever an appended or partly written record added.
    TagStream.SetSize(oldSize);
    return ID3V1LIBRARY_ERROR_WRITING_FILE;
  }
  return ID3V1LIBRARY_SUCCESS;
}

// ---- lyrics frames ----

TID3LyricsFrame* TID3v1Tag::AddLyricsFrame(const std::string& ID) {
  // Duplicate IDs are allowed. The tag owns the frame, and the pointer stays valid until that
  // frame is erased or Clear runs.
  LyricsFrames.push_back(std::make_unique<TID3LyricsFrame>(ID, std::string()));
  return LyricsFrames.back().get();
}

bool TID3v1Tag::DeleteLyricsFrame(int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= LyricsFrames.size()) return false;
  LyricsFrames.erase(LyricsFrames.begin() + Index);
  return true;
}

// Returns the first frame with that ID, or nullptr if there is none.
TID3LyricsFrame* TID3v1Tag::FindLyricsFrame(const std::string& ID) {
  for (auto& frame : LyricsFrames) {
    if (frame->ID == ID) return frame.get();
  }
  return nullptr;
}

// Searches from the back, so the last "LYR" frame wins.
std::string TID3v1Tag::GetLyrics() const {
  for (auto it = LyricsFrames.rbegin(); it != LyricsFrames.rend(); ++it) {
    if ((*it)->ID == "LYR") return (*it)->Data;
  }
  return {};
}

// Only the first "LYR" frame is changed, or erased when Text is empty. A new frame is added only
// if no "LYR" frame exists and Text is not empty.
void TID3v1Tag::SetLyrics(const std::string& Text) {
  for (size_t i = 0; i < LyricsFrames.size(); ++i) {
    if (LyricsFrames[i]->ID != "LYR") continue;
    if (Text.empty()) {
      LyricsFrames.erase(LyricsFrames.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      LyricsFrames[i]->Data = Text;
    }
    return;
  }
  if (!Text.empty()) AddLyricsFrame("LYR")->Data = Text;
}
