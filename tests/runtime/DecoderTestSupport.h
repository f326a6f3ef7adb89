// Helpers of the decoder tests: FFmpeg loaded from an empty library folder, media files made
// with the ffmpeg tool into a temporary folder (once per test program), ffprobe's JSON report
// flattened into keys such as "streams.0.sample_rate", and a log recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"

namespace decoder_test {

// Runs a shell command; its standard output, and whether it exited with 0.
bool RunCommand(const std::string& command, std::string* output = nullptr);

// The temporary folder of this test program (created on first use, removed at exit).
const std::string& WorkDir();
// Where media files made by ffmpeg are kept between runs (in the build folder).
const std::string& MediaDir();

// The media file `name`, made on first use by the ffmpeg arguments `args` (input and codec
// options; the output name is appended, or put where "{out}" stands). Fails the test when
// ffmpeg does.
std::string MakeMedia(const std::string& name, const std::string& args);

// One of the test media files by name ("cbr.mp3", "h264.mp4", "multi.mkv", ...), made on
// first use.
std::string Fixture(const std::string& name);

// Flattened JSON: objects and arrays become dotted keys ("format.tags.title",
// "streams.1.codec_type"); every scalar is kept as its text.
using TFlatJson = std::map<std::string, std::string>;
TFlatJson ParseJson(const std::string& text);
// ffprobe -print_format json -show_format -show_streams of the file.
TFlatJson Probe(const std::string& file);
std::optional<std::string> Get(const TFlatJson& json, const std::string& key);
// A tag of a flattened object ("format.tags"), looked up without regard to case.
std::optional<std::string> Tag(const TFlatJson& json, const std::string& prefix,
                               const std::string& key);

// Seconds in ffprobe's text as microseconds.
int64_t SecondsToUs(const std::string& seconds);

// The whole file.
std::vector<uint8_t> ReadBytes(const std::string& file);

// Loads the decoder's libraries (from an empty folder, so the system's are used) when some
// other test has unloaded them.
void EnsureDecoderLibraries();

// Records what the process's logger delivers while it lives.
class TLogRecorder {
 public:
  TLogRecorder();
  ~TLogRecorder();
  std::vector<std::string> Messages();
  bool Contains(const std::string& text);

 private:
  std::mutex lock_;
  std::vector<std::string> messages_;
  TLogEvent saved_;
  TLogLevel savedLevel_;
};

// Base of the decoder test fixtures: libraries loaded.
class DecoderFixture : public ::testing::Test {
 protected:
  void SetUp() override { EnsureDecoderLibraries(); }
};

}  // namespace decoder_test
