// Helpers shared by the ID3v1 and Lyrics3 tests: a few frames of fake MPEG audio and
// hand-made records and Lyrics3 blocks; folders, files and Python come from the shared tag test
// support.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "tags/ID3v1Library.h"

namespace id3v1test {

using ctest::TempDir;

inline std::string ReadBytes(const std::string& path) { return ctest::ReadFileString(path); }
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  ctest::WriteFileString(path, bytes);
}

// MPEG-1 layer III frames (128 kbit/s, 44.1 kHz, 417 bytes each) with a payload pattern that
// never holds 0xFF, so that readers find the frames and no false sync.
inline std::string MpegAudio(int frames) {
  std::string audio;
  for (int f = 0; f < frames; ++f) {
    audio += std::string("\xFF\xFB\x90\x00", 4);
    for (int i = 4; i < 417; ++i) audio += static_cast<char>((f * 31 + i * 7) % 251);
  }
  return audio;
}

// A 128-byte record from raw field bytes.
inline std::string Record(const std::string& title, const std::string& artist,
                          const std::string& album, const std::string& year,
                          const std::string& comment, int track, int genre) {
  std::string r(128, '\0');
  r.replace(0, 3, "TAG");
  r.replace(3, title.size(), title);
  r.replace(33, artist.size(), artist);
  r.replace(63, album.size(), album);
  r.replace(93, year.size(), year);
  r.replace(97, comment.size(), comment);
  if (track >= 0) {
    r[125] = 0;
    r[126] = static_cast<char>(track);
  }
  r[127] = static_cast<char>(genre);
  return r;
}

// A Lyrics3 v2.00 field and a block around already encoded fields.
inline std::string LyricsField(const std::string& id, const std::string& data) {
  char size[6];
  std::snprintf(size, sizeof size, "%05zu", data.size());
  return id + size + data;
}

inline std::string LyricsBlock(const std::string& fields) {
  std::string block = "LYRICSBEGIN" + fields;
  char size[7];
  std::snprintf(size, sizeof size, "%06zu", block.size());
  return block + size + "LYRICS200";
}

// A loaded record holds the fields of a table case (title, artist, album, year, comment,
// revision1, track, genre), each checked on its own so that a failure names the field.
template <class Case>
void ExpectRecordFields(const TID3v1Tag& tag, const Case& c) {
  EXPECT_TRUE(tag.Loaded);
  EXPECT_EQ(tag.Title, c.title);
  EXPECT_EQ(tag.Artist, c.artist);
  EXPECT_EQ(tag.Album, c.album);
  EXPECT_EQ(tag.Year, c.year);
  EXPECT_EQ(tag.Comment, c.comment);
  EXPECT_EQ(tag.Revision1, c.revision1);
  EXPECT_EQ(tag.Track, c.track);
  EXPECT_EQ(tag.Genre, c.genre);
}

// Runs a Python script with /usr/bin/python3 and returns what it printed; the test fails when
// the script does.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  int status = 0;
  std::string out = ctest::RunMutagen(script, args, &status);
  EXPECT_EQ(status, 0) << script;
  return out;
}

}  // namespace id3v1test
