// ID3v1 / ID3v1.1 records (the 128 bytes at the end of an audio file), the genre table, and
// the Lyrics3 v2.00 block that may stand before the record. Loads from and saves to files and
// byte streams; never throws, every operation reports an integer result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tags/TagStream.h"

// Result codes of this unit.
constexpr int ID3V1LIBRARY_SUCCESS = 0;
constexpr int ID3V1LIBRARY_ERROR_OPENING_FILE = 3;  // file missing or not openable
constexpr int ID3V1LIBRARY_ERROR_READING_FILE = 4;
constexpr int ID3V1LIBRARY_ERROR_WRITING_FILE = 5;  // also: a Lyrics3 block that cannot be encoded
// The data is of a kind whose end holds no record: the same kinds that an ID3v2 save refuses
// (see FindLeadingTag in ID3v2Containers.h), judged on the data in front of the record and its
// Lyrics3 block, and the containers, whose tags live in their chunks. Nothing is changed.
constexpr int ID3V1LIBRARY_ERROR_NOT_SUPPORTED_FORMAT = 9;
constexpr int ID3V1LIBRARY_ERROR_UNKNOWN = 65535;   // no record found, or any other error

constexpr int ID3V1_GENRE_COUNT = 148;
constexpr int ID3V1_GENRE_OTHER = 12;
// The genre byte of a record without a genre.
constexpr int ID3V1_GENRE_NONE = 255;

// The genre's name; indexes outside the table give "Other".
std::string ID3v1GenreName(int index);
// The genre's index by exact name ("Psychadelic" is taken as "Psychedelic"); unknown gives 12.
int ID3v1GenreIndex(const std::string& name);

// One field of a Lyrics3 block: a three-character identifier and its text.
class TID3LyricsFrame {
 public:
  TID3LyricsFrame(std::string id, std::string data) : ID(std::move(id)), Data(std::move(data)) {}
  std::string ID;
  std::string Data;
};

class TID3v1Tag {
 public:
  TID3v1Tag();

  void Clear();
  bool Assign(const TID3v1Tag& Source);

  int LoadFromFile(const std::string& FileName);
  int LoadFromStream(TStream& TagStream);
  // Reads the 128 bytes at `MemoryAddress`.
  int LoadFromMemory(const void* MemoryAddress);
  // Reads the Lyrics3 block before the record and appends its fields: 0 when read, 65535 when
  // there is none, 4 when it is damaged or unreadable (then nothing is taken from it).
  int LoadLyricsTag(TStream& TagStream);

  // With `WriteLyricsTag` the file's old record and block are replaced by new ones, through a
  // new copy of the file when something has to go. A file of a kind that holds no record gives
  // 9 (its name has a say, as for an ID3v2 save); so does such a stream, which has no name.
  int SaveToFile(const std::string& FileName, bool WriteLyricsTag = false);
  int SaveToStream(TStream& TagStream);
  int LyricsTagSaveToStream(TStream& TagStream);

  TID3LyricsFrame* AddLyricsFrame(const std::string& ID);
  bool DeleteLyricsFrame(int Index);
  TID3LyricsFrame* FindLyricsFrame(const std::string& ID);

  std::string GetLyrics() const;
  void SetLyrics(const std::string& Text);

  // Size value of the last Lyrics3 block read (bytes from "LYRICSBEGIN" through its last
  // field), 0 when none.
  uint32_t FLyricsTagSize = 0;

  std::string FileName;
  bool Loaded = false;
  bool Revision1 = false;
  std::string Title;
  std::string Artist;
  std::string Album;
  std::string Year;
  std::string Comment;
  uint8_t Track = 0;
  std::string TrackString;
  std::string Genre;
  std::vector<std::unique_ptr<TID3LyricsFrame>> LyricsFrames;
  bool LyricsHasTimeStamp = false;
  bool InhibitTracksForRandomSelection = false;

 private:
  // The record's genre byte as loaded, and the name it was shown as: saving writes that byte
  // back while `Genre` still holds that name, so a "none" (255) or a code beyond the table
  // survives a save that did not touch the genre.
  int FGenreByteRead = -1;
  std::string FGenreNameRead;

  uint8_t GenreByteToWrite() const;
  void BuildRecord(uint8_t record[128]) const;
  // Encodes the Lyrics3 block; false when a field does not fit its size digits.
  bool BuildLyricsBlock(std::string& block) const;
  int SaveLyricsAndRecord(const std::string& fileName);
  // Writes the record over the stream's last one, or appends it; the kind is checked before.
  int WriteRecord(TStream& stream);
};

// Removes the ID3v1 record and a Lyrics3 block before it from the end of a file or stream.
// 0 when something was removed; 65535 when there was no record, 9 when the data is of a kind
// that a save refuses (nothing changes).
int RemoveID3v1Tag(const std::string& FileName);
int RemoveID3v1Tag(TStream& stream);

// Shared by the unit's sources.
namespace id3v1_internal {
// Exact transfers at a position: false unless every byte moved.
bool ReadAt(TStream& stream, int64_t position, void* data, size_t count);
bool WriteAt(TStream& stream, int64_t position, const void* data, size_t count);
// Start of a well-formed Lyrics3 v2.00 block whose end marker ends at `end`; -1 when none,
// -2 when it cannot be read. `sizeValue` receives the block's size field.
int64_t FindLyricsBlock(TStream& stream, int64_t end, uint32_t* sizeValue = nullptr);
// Where the trailer begins that removing the record takes away: the Lyrics3 block before the
// record when there is one, else the record; -1 when the stream does not end with a record,
// -2 when it cannot be read.
int64_t FindTrailerStart(TStream& stream);
// 0 when the end of the data may take a record and block, or lose them, by the rule of file
// kinds (see ID3V1LIBRARY_ERROR_NOT_SUPPORTED_FORMAT; `fileName` empty for a stream); else 9,
// or 4 when the data cannot be read.
int CheckFileKind(TStream& stream, const std::string& fileName);
// Takes the trailer (see FindTrailerStart) off the end, when the kind allows it.
int RemoveTrailer(TStream& stream, const std::string& fileName);
}  // namespace id3v1_internal
