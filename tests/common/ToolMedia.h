// Media that a test has the ffmpeg tool make. A file made from the tool's own sources alone
// (every input a lavfi graph, nothing else read) depends on the arguments only: it is made once
// for the build and copied from there, since starting the tool costs more than most tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>

namespace test_media {

// True when every input of the tool's arguments is a lavfi graph that reads no file.
inline bool MadeFromLavfiAlone(const std::string& args) {
  bool inputs = false;
  for (size_t at = args.find("-i "); at != std::string::npos; at = args.find("-i ", at + 3)) {
    if (at > 0 && args[at - 1] != ' ') continue;  // the end of another option's name
    if (at < 9 || args.compare(at - 9, 9, "-f lavfi ") != 0) return false;
    inputs = true;
  }
  for (const char* reads : {"movie=", "subtitles=", "ass=", "-attach", " /", "'/"})
    if (args.find(reads) != std::string::npos) return false;
  return inputs;
}

// The build's copy of what `make(outputPath)` writes from `args` (the tool's exit status), made
// by the first test program that asks; "" when the tool failed.
inline std::string MadeOnce(const std::string& args, const std::string& name,
                            const std::function<int(const std::string&)>& make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cache = fs::path(CADENZO_BINARY_DIR) / "test-media";
  fs::create_directories(cache, ec);
  const fs::path made = cache / (std::to_string(std::hash<std::string>{}(args)) + "-" + name);
  if (fs::exists(made)) return made.string();
  // Made under a name of this process and renamed: test programs run side by side.
  const fs::path part = cache / ("part-" + std::to_string(::getpid()) + "-" + name);
  if (make(part.string()) != 0) return "";
  fs::rename(part, made, ec);
  return ec ? "" : made.string();
}

// Writes `path` with `make(outputPath)`, which runs the tool with `args` into the path it is
// given and returns its exit status; from the build's copy when the arguments allow one.
inline int MakeOnce(const std::string& args, const std::string& path,
                    const std::function<int(const std::string&)>& make) {
  namespace fs = std::filesystem;
  if (!MadeFromLavfiAlone(args)) return make(path);
  const std::string made = MadeOnce(args, "tool" + fs::path(path).extension().string(), make);
  if (made.empty()) return -1;
  std::error_code ec;
  fs::copy_file(made, path, fs::copy_options::overwrite_existing, ec);
  return ec ? -1 : 0;
}

}  // namespace test_media
