// Helpers of the tests of the utilities, file names, unicode protocol and picture converter:
// loading FFmpeg through the loader, temporary folders, and media made with the ffmpeg tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace utils_test {

// Loads avutil, avcodec, avformat, swresample and swscale through FFLoader from an empty
// library folder (so the system's libraries are found by soname) and registers the unicode
// protocol. Use with ASSERT_NO_FATAL_FAILURE.
void LoadFFmpeg();

// A fresh folder under the system's temporary folder, removed with the object.
class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "cadenzo-utils-");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the ffmpeg tool with `args` (already quoted where needed); fails the test when it
// fails.
void RunFFmpeg(const std::string& args);
// Single-quoted for the shell.
std::string Quote(const std::string& text);

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);

// Number of open file descriptors of this process.
int OpenDescriptorCount();

}  // namespace utils_test
