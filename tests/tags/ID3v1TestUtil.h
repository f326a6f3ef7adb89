// Helpers shared by the ID3v1 and Lyrics3 tests: a temporary folder, whole-file reads and
// writes, a few frames of fake MPEG audio, and hand-made records and Lyrics3 blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace id3v1test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cadenzo-id3v1-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

// Runs a Python script with /usr/bin/python3 and returns what it printed; the test fails when
// the script does.
inline std::string RunPython(const TempDir& dir, const std::string& script,
                             const std::string& args) {
  std::string scriptPath = dir.File("script.py");
  std::string outPath = dir.File("script.out");
  WriteBytes(scriptPath, script);
  std::string command = "/usr/bin/python3 '" + scriptPath + "' " + args + " > '" + outPath + "'";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return ReadBytes(outPath);
}

}  // namespace id3v1test
