// Damaged media and unusual streams through whole conversions: a decoder whose flush fails,
// samples that are not numbers, and the pictures a decoder releases only when flushed. Each
// run must end, report what went wrong, and keep whatever it could convert.
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/MainThread.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

class DamagedMediaTest : public EngineTest {
 protected:
  // Runs the job on its worker. False (and the job stopped) when it has not ended within the
  // limit: a hang shows as a failure instead of blocking the suite.
  static bool RunToEnd(TOpenedJob& j, int64_t limitMs = 60000) {
    std::atomic<bool> ended{false};
    j.job.FOnTerminate = [&](TCustomFFmpeg*) { ended = true; };
    j.job.StartConvert(true);
    const bool done = platform::WaitDraining([&] { return ended.load(); }, limitMs);
    j.job.Stop(true);
    return done;
  }

  std::unique_ptr<TOpenedJob> Opened(const std::string& in, const std::string& out,
                                     const std::string& options, const std::string& inputOptions = "") {
    auto j = std::make_unique<TOpenedJob>();
    EXPECT_GE(j->AddInput(in, inputOptions), 0) << j->job.FLastErrMsg;
    EXPECT_GE(j->SetOutput(out, options), 0) << j->job.FLastErrMsg;
    return j;
  }

  // Runs the job, whose end must be a finish that names the decoding error.
  static void ExpectEndsWithTheDecodingError(TOpenedJob& j) {
    ASSERT_TRUE(RunToEnd(j)) << "the run hangs";
    EXPECT_TRUE(j.job.Finished()) << j.job.FatalMessage();
    EXPECT_FALSE(j.job.FatalException());
    EXPECT_NE(j.job.RunErrorText().find("Error while decoding stream #0:0: Invalid data found"),
              std::string::npos)
        << j.job.RunErrorText();
  }

  // A copy of `src` whose `count` bytes from `from` on (all of them by default) are zero.
  std::string ZeroedFrom(const std::string& src, size_t from, const std::string& name,
                         size_t count = std::string::npos) {
    std::string bytes = ReadBytes(src);
    EXPECT_LT(from, bytes.size());
    std::memset(bytes.data() + from, 0, std::min(count, bytes.size() - from));
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// The last frame's body is zeroed: the decoder fails on it only when flushed at the end of
// the input, and the run must still end, keep the rest and name the decoding error.
TEST_F(DamagedMediaTest, FlushThatFailsEndsTheRunWithTheDecodingError) {
  const std::string flac = Make("in.flac", "-f lavfi -i sine=f=440:d=2 -c:a flac");
  const std::string bytes = ReadBytes(flac);
  // Frames of a fixed block size start with the sync code FF F8.
  const size_t last = bytes.rfind("\xFF\xF8");
  ASSERT_NE(last, std::string::npos);
  const std::string damaged = ZeroedFrom(flac, last + 10, "damaged.flac");
  const std::string out = Path("out.mp3");
  auto j = Opened(damaged, out, " -vn -b:a 128k -c:a libmp3lame");
  ASSERT_NO_FATAL_FAILURE(ExpectEndsWithTheDecodingError(*j));
  const TProbe p = Probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_GT(p.duration, 1.8);
}

// Decoded on several threads, a picture's error shows only once later packets are sent; the
// last pictures' show only when the decoder is flushed. The run must still end with every
// other picture, the ones after the damaged one too, as the tool's does, and name the error.
TEST_F(DamagedMediaTest, VideoFlushThatFailsEndsTheRunWithTheDecodingError) {
  const std::string mov = Make("in.mov", "-f lavfi -i testsrc=d=1:s=128x96:r=10 -c:v prores");
  std::string text;
  ASSERT_EQ(RunCommand("ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 " +
                       Quote(mov), &text), 0);
  std::vector<std::pair<size_t, size_t>> packets;  // size, position
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const size_t comma = line.find(','); comma != std::string::npos)
      packets.emplace_back(std::stoul(line.substr(0, comma)), std::stoul(line.substr(comma + 1)));
  ASSERT_EQ(packets.size(), 10u);
  auto pictures = [](const std::string& file) {
    std::string n;
    RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                   Quote(file), &n);
    return std::atoi(n.c_str());
  };
  const std::string input = "-threads 4", options = " -an -c:v mpeg4";
  // The last picture, or the third from the end, with two good ones behind it.
  for (const size_t fromEnd : {1u, 3u}) {
    SCOPED_TRACE(fromEnd);
    const auto [size, pos] = packets[packets.size() - fromEnd];
    const std::string name = "damaged" + std::to_string(fromEnd);
    const std::string damaged = ZeroedFrom(mov, pos, name + ".mov", size);
    const std::string out = Path(name + ".mkv");
    auto j = Opened(damaged, out, options, input);
    ASSERT_NO_FATAL_FAILURE(ExpectEndsWithTheDecodingError(*j));
    const std::string theirs = Oracle({{damaged, input}}, options, name + "-tool.mkv");
    EXPECT_EQ(pictures(theirs), 9);
    EXPECT_EQ(pictures(out), pictures(theirs));
  }
}

// The main window's MP3 options.
constexpr const char* kMainWindowMp3 = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

struct TFailedFlushCase {
  const char* name;
  const char* make;     // the tool's arguments that make the clean file, or "" for the fixture
  const char* extension;
  int permille;         // where four bytes are zeroed, in thousandths of the file
  const char* threads;  // the input's thread count: frame threads hold frames until the flush
};

class FailedFlushTest : public DamagedMediaTest, public ::testing::WithParamInterface<TFailedFlushCase> {
 protected:
  // The damaged input: four bytes zeroed in a file made by the tool, or the fixture whose
  // flush already fails when it is sent.
  std::string Damaged(const TFailedFlushCase& c) {
    if (!*c.make) {
      const std::string path = Path(std::string("fixture.") + c.extension);
      fs::copy_file(std::string(CADENZO_SOURCE_DIR) + "/tests/engine/data/flush-send-fails.flac", path);
      return path;
    }
    const std::string clean = Make(std::string("clean.") + c.extension, c.make);
    return ZeroedFrom(clean, ReadBytes(clean).size() * c.permille / 1000, std::string("damaged.") + c.extension, 4);
  }
};

// A decoder on several frame threads still holds the frames after a damaged one when it is
// flushed: the failure of one must not end the flush, or those frames are lost. The run must
// keep as many samples as the tool with the same thread count, end in a few seconds, and end
// with the decoding error.
TEST_P(FailedFlushTest, KeepsTheFramesAfterTheFailureAsTheTool) {
  const TFailedFlushCase& c = GetParam();
  const std::string in = Damaged(c);
  const std::string input = std::string("-threads ") + c.threads;
  const std::string out = Path("out.mp3");
  auto j = Opened(in, out, kMainWindowMp3, input);
  ASSERT_TRUE(RunToEnd(*j, 20000)) << "the run hangs";
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  EXPECT_FALSE(j->job.FatalException());
  EXPECT_EQ(j->job.RunErrorText(), "Error while decoding stream #0:0: Invalid data found when processing input");
  std::string toolLog;
  const std::string theirs = Oracle({{in, input}}, kMainWindowMp3, "tool.mp3", &toolLog);
  ASSERT_NE(toolLog.find("Error while decoding stream #0:0"), std::string::npos) << toolLog;
  const size_t ours = DecodePcm(out).size() / 2, tools = DecodePcm(theirs).size() / 2;
  EXPECT_GT(tools, 0u);
  EXPECT_EQ(ours, tools);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedFlushTest,
    ::testing::Values(
        TFailedFlushCase{"WavPack", "-f lavfi -i sine=f=440:d=10 -ac 2 -c:a wavpack", "wv", 750, "8"},
        TFailedFlushCase{"Flac", "-f lavfi -i sine=f=440:d=10 -ac 2 -c:a flac", "flac", 950, "9"},
        TFailedFlushCase{"Alac", "-f lavfi -i sine=f=440:d=10 -ac 2 -c:a alac", "m4a", 970, "9"},
        TFailedFlushCase{"WavPackOneThread", "-f lavfi -i sine=f=440:d=10 -ac 2 -c:a wavpack", "wv", 750, "1"},
        TFailedFlushCase{"FlushSendFails", "", "flac", 0, "9"},
        TFailedFlushCase{"FlushSendFailsOneThread", "", "flac", 0, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoder that, once flushed, fails on every call and never answers end of file: the
// library's calls are swapped for the life of the object.
class FailingFlushDecoder {
 public:
  FailingFlushDecoder() {
    send_ = av::avcodec_send_packet;
    receive_ = av::avcodec_receive_frame;
    av::avcodec_send_packet = &Send;
    av::avcodec_receive_frame = &Receive;
  }
  ~FailingFlushDecoder() {
    av::avcodec_send_packet = send_;
    av::avcodec_receive_frame = receive_;
    flushed_ = nullptr;
    failures_ = 0;
  }
  FailingFlushDecoder(const FailingFlushDecoder&) = delete;
  FailingFlushDecoder& operator=(const FailingFlushDecoder&) = delete;
  static int Failures() { return failures_; }

 private:
  static int Send(AVCodecContext* c, const AVPacket* p) {
    if (!p || !p->size) flushed_ = c;
    return send_(c, p);
  }
  // Gives in after a thousand failures, so that a flush that never stops asking still ends.
  static int Receive(AVCodecContext* c, AVFrame* f) {
    if (c != flushed_) return receive_(c, f);
    return ++failures_ > 1000 ? AVERROR_EOF : AVERROR_INVALIDDATA;
  }
  static inline decltype(av::avcodec_send_packet) send_ = nullptr;
  static inline decltype(av::avcodec_receive_frame) receive_ = nullptr;
  static inline std::atomic<AVCodecContext*> flushed_{nullptr};
  static inline std::atomic<int> failures_{0};
};

// A flush that only ever fails must still end, after a few failures, with what was decoded
// before it kept and the decoding error named.
TEST_F(DamagedMediaTest, AFlushThatOnlyFailsEndsAfterAFewFailures) {
  const std::string in = Make("in.wav", "-f lavfi -i sine=f=440:d=1 -ac 2 -c:a pcm_s16le");
  const std::string out = Path("out.mp3");
  auto j = Opened(in, out, kMainWindowMp3, "-threads 1");
  {
    FailingFlushDecoder failing;
    ASSERT_TRUE(RunToEnd(*j, 20000)) << "the run hangs";
    EXPECT_LT(FailingFlushDecoder::Failures(), 10) << "the flush did not give up";
  }
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  EXPECT_EQ(j->job.RunErrorText(), "Error while decoding stream #0:0: Invalid data found when processing input");
  EXPECT_NEAR(static_cast<double>(DecodePcm(out).size()) / 2, 44100.0, 1152.0);
}

// Where a WAV file's samples start, and how many bytes they take.
std::pair<size_t, size_t> WavData(const std::string& bytes) {
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) return {pos + 8, std::min<size_t>(size, bytes.size() - pos - 8)};
    pos += 8 + size + (size & 1);
  }
  return {0, 0};
}

template <class T>
std::vector<T> WavSamples(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  const auto [at, size] = WavData(bytes);
  std::vector<T> samples(size / sizeof(T));
  std::memcpy(samples.data(), bytes.data() + at, samples.size() * sizeof(T));
  return samples;
}

struct TNonFiniteCase {
  const char* name;
  const char* pcm;        // the input's sample coding
  const char* options;    // the output's
  const char* extension;
};

class NonFiniteTest : public DamagedMediaTest, public ::testing::WithParamInterface<TNonFiniteCase> {};

// Samples 1000 (NaN) and 50001 (+Inf) of a two-second stereo float WAV.
constexpr size_t kNanAt = 1000;
constexpr size_t kInfAt = 50001;

template <class T>
std::string PoisonedWav(const std::string& clean) {
  std::string bytes = ReadBytes(clean);
  const size_t at = WavData(bytes).first;
  const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
  std::memcpy(bytes.data() + at + kNanAt * sizeof(T), &nan, sizeof(T));
  std::memcpy(bytes.data() + at + kInfAt * sizeof(T), &inf, sizeof(T));
  const std::string path = clean + ".poisoned.wav";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

template <class T>
void ExpectOnlyThePoisonedSamplesSilenced(const std::string& clean, const std::string& out) {
  const std::vector<T> a = WavSamples<T>(clean), b = WavSamples<T>(out);
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == kNanAt || i == kInfAt) {
      EXPECT_EQ(b[i], T(0)) << i;
    } else if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) {
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

// Non-finite samples would make an encoder abort the program (libmp3lame does) or pass on into
// the output; they become silence with one warning, and every other sample is kept exactly.
TEST_P(NonFiniteTest, BecomeSilenceAndTheRestIsConverted) {
  const TNonFiniteCase& c = GetParam();
  const std::string clean =
      Make(std::string(c.name) + ".wav", std::string("-f lavfi -i sine=f=440:d=2 -ac 2 -c:a ") + c.pcm);
  const bool doubles = std::string(c.pcm) == "pcm_f64le";
  const std::string in = doubles ? PoisonedWav<double>(clean) : PoisonedWav<float>(clean);
  const std::string out = Path(std::string("out.") + c.extension);
  auto j = Opened(in, out, c.options);
  ASSERT_TRUE(RunToEnd(*j)) << "the run hangs";
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  int warnings = 0;
  for (const std::string& line : LogLines())
    if (line.find("non-finite audio samples") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(line, "Replaced 1 non-finite audio samples with silence in output stream #0:0");
    }
  EXPECT_EQ(warnings, 1);
  const TProbe p = Probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.duration, 2.0, 0.06);
  if (std::string(c.extension) != "wav") {
    EXPECT_NEAR(static_cast<double>(DecodePcm(out).size()), 2 * 2 * 44100.0, 2 * 2 * 1152.0);
  } else if (doubles) {
    ExpectOnlyThePoisonedSamplesSilenced<double>(clean, out);
  } else {
    ExpectOnlyThePoisonedSamplesSilenced<float>(clean, out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NonFiniteTest,
    ::testing::Values(
        TNonFiniteCase{"FloatToMp3", "pcm_f32le", " -vn -b:a 128k -c:a libmp3lame", "mp3"},
        TNonFiniteCase{"DoubleToMp3", "pcm_f64le", " -vn -b:a 128k -c:a libmp3lame", "mp3"},
        TNonFiniteCase{"FloatToFloat", "pcm_f32le", " -vn -c:a pcm_f32le", "wav"},
        TNonFiniteCase{"DoubleToDouble", "pcm_f64le", " -vn -c:a pcm_f64le", "wav"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TOutOfRangeCase {
  const char* name;
  const char* pcm;      // the input's sample coding
  bool everySample;     // every sample absurd, else a few among a clean tone
  const char* options;  // the output's
  const char* extension;
};

class OutOfRangeTest : public DamagedMediaTest, public ::testing::WithParamInterface<TOutOfRangeCase> {};

// A clean stereo tone with absurd but finite samples written over it: either every sample,
// or two loud ones a real recording could hold (8 and -999) followed by one absurd one in the
// same frame, and two more absurd ones later.
template <class T>
std::string AbsurdWav(const std::string& clean, bool everySample) {
  std::string bytes = ReadBytes(clean);
  const auto [at, size] = WavData(bytes);
  auto put = [&, at = at](size_t i, double v) {
    const T t = static_cast<T>(v);
    std::memcpy(bytes.data() + at + i * sizeof(T), &t, sizeof(T));
  };
  if (everySample) {
    for (size_t i = 0; i < size / sizeof(T); ++i)
      put(i, (i % 3 ? 1.0 : -1.0) * std::pow(10.0, 4 + double(i * 7919 % 30)));
  } else {
    put(100, 8.0);
    put(101, -999.0);
    put(102, 1.4e26);
    put(30001, -3.0e12);
    put(60000, 5.0e4);
  }
  const std::string path = clean + (everySample ? ".absurd.wav" : ".spikes.wav");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Finite samples far beyond any recording's range make libmp3lame abort the program; before a
// lossy encoder they are held at a bound with one warning, while lossless outputs (WavPack's
// coder is both lossy and lossless) keep every sample exactly as it came.
TEST_P(OutOfRangeTest, ALossyEncoderGetsThemBoundedALosslessOneExactly) {
  const TOutOfRangeCase& c = GetParam();
  const std::string clean =
      Make(std::string(c.name) + ".wav", std::string("-f lavfi -i sine=f=440:d=2 -ac 2 -c:a ") + c.pcm);
  const bool doubles = std::string(c.pcm) == "pcm_f64le";
  const std::string in = doubles ? AbsurdWav<double>(clean, c.everySample) : AbsurdWav<float>(clean, c.everySample);
  const std::string out = Path(std::string("out.") + c.extension);
  auto j = Opened(in, out, c.options);
  ASSERT_TRUE(RunToEnd(*j)) << "the run hangs";
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  const std::string extension = c.extension;
  const bool lossless = extension == "wav" || extension == "wv";
  std::vector<std::string> warnings;
  for (const std::string& line : LogLines())
    if (line.find("out-of-range audio samples") != std::string::npos) warnings.push_back(line);
  if (lossless) {
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    // Only the absurd sample of the first frame that holds one counts, not the loud ones.
    if (!c.everySample) {
      EXPECT_EQ(warnings[0], "Clamped 1 out-of-range audio samples in output stream #0:0");
    }
    EXPECT_EQ(warnings[0].rfind("Clamped ", 0), 0u) << warnings[0];
  }
  const TProbe p = Probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.duration, 2.0, 0.06);
  if (!lossless) {
    EXPECT_NEAR(static_cast<double>(DecodePcm(out).size()), 2 * 2 * 44100.0, 2 * 2 * 1152.0);
  } else if (extension == "wv") {
    // Its coder takes floats: both files decoded to floats must be the same samples.
    auto floats = [](const std::string& path) {
      std::string pcm;
      RunCommand("ffmpeg -v error -i " + Quote(path) + " -f f32le -", &pcm);
      return pcm;
    };
    const std::string a = floats(in), b = floats(out);
    EXPECT_EQ(a.size(), size_t(2 * 2 * 44100 * 4));
    EXPECT_TRUE(a == b) << "the samples changed";
  } else {
    const std::string a = ReadBytes(in), b = ReadBytes(out);
    const auto [ia, na] = WavData(a);
    const auto [ib, nb] = WavData(b);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(a.compare(ia, na, b, ib, nb), 0) << "the samples changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutOfRangeTest,
    ::testing::Values(
        TOutOfRangeCase{"FloatSpikesToMp3", "pcm_f32le", false, " -vn -b:a 192k -ac 2 -ar 44100 -c:a libmp3lame", "mp3"},
        TOutOfRangeCase{"FloatAllToMp3", "pcm_f32le", true, " -vn -b:a 32k -c:a libmp3lame", "mp3"},
        TOutOfRangeCase{"DoubleAllToMp3Vbr", "pcm_f64le", true, " -vn -q:a 2 -c:a libmp3lame", "mp3"},
        TOutOfRangeCase{"DoubleSpikesToAac", "pcm_f64le", false, " -vn -c:a aac", "m4a"},
        TOutOfRangeCase{"FloatSpikesToFloat", "pcm_f32le", false, " -vn -c:a pcm_f32le", "wav"},
        TOutOfRangeCase{"DoubleAllToDouble", "pcm_f64le", true, " -vn -c:a pcm_f64le", "wav"},
        TOutOfRangeCase{"FloatSpikesToWavPack", "pcm_f32le", false, " -vn -c:a wavpack", "wv"},
        TOutOfRangeCase{"FloatAllToWavPack", "pcm_f32le", true, " -vn -c:a wavpack", "wv"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
