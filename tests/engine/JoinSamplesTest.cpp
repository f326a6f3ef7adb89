// What a join keeps of each input, for every audio codec a join may write, with inputs that
// differ in sample rate, channel count and sample format. A lossless or PCM output runs one
// encoder across the joins: its decoded samples are those of the ffmpeg tool's concat filter
// over the same files (each input converted to its very end). So does a Vorbis output, whose
// decoder laps every block with the one before it: its decoded length is the inputs' sum to
// within one block, and its sound that of the tool's encode of the concat filter's output.
// Other lossy outputs restart their encoder at every joined input: their packets are those
// of the tool's own conversions of each input alone, one after the other, so that each input
// is there whole with the encoder's start-up delay and end padding. Every way the packet
// timestamps run on without a repeat, a step back or a gap.
#include "tests/common/Watchdog.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using test_watchdog::TWatchdog;

struct TJoinCodec {
  const char* name;
  const char* ext;      // the output's extension, which picks its muxer
  const char* options;  // codec options after -c:a
  int rate;             // the output's sample rate
  bool restarts;        // a lossy encoder: restarted at every joined input
  // A lossy encoder that runs on across the joins: its longest block in samples, the most
  // its decoded length may differ from the inputs' sum. 0: lossless (or restarted).
  int lossyBlock = 0;
  // Times are read from the Ogg pages: the Ogg reader guesses the length of a page's first
  // Vorbis packet where the block size changes, so its packet times step back and forward
  // there in the tool's own encodes too.
  bool pageTimes = false;
};

void PrintTo(const TJoinCodec& c, std::ostream* os) { *os << c.name; }

// One input: its sample rate (0: the output's), its channels, its WAV sample coding and its
// length in seconds (lengths that end in part frames of every encoder).
struct TJoinInput {
  int rate;
  int channels;
  const char* coding;
  double seconds;
};

struct TJoinCase {
  const char* name;
  std::vector<TJoinInput> inputs;
};

void PrintTo(const TJoinCase& c, std::ostream* os) { *os << c.name; }

// The other rate of each case: the one the output does not have.
int OtherRate(int rate) { return rate == 44100 ? 48000 : 44100; }
constexpr int kOther = -1;

const TJoinCodec kCodecs[] = {
    {"Mp3", "mp3", "libmp3lame -b:a 128k", 44100, true},
    {"Aac", "m4a", "aac -b:a 128k", 44100, true},
    {"Vorbis", "ogg", "libvorbis -b:a 128k", 44100, false, 2048, true},
    {"Opus", "opus", "libopus -b:a 96k", 48000, true},
    {"Flac", "flac", "flac", 44100, false},
    {"WavPack", "wv", "wavpack", 44100, false},
    {"Tta", "tta", "tta", 44100, false},
    {"Alac", "m4a", "alac", 44100, false},
    {"Pcm", "wav", "pcm_s16le", 44100, false},
};

const TJoinCase kCases[] = {
    {"SameRate", {{0, 2, "pcm_s16le", 0.73}, {0, 2, "pcm_f32le", 0.41}}},
    {"ResampledFirst", {{kOther, 2, "pcm_s16le", 0.73}, {0, 2, "pcm_s32le", 0.41}}},
    {"ResampledLast", {{0, 2, "pcm_s16le", 0.73}, {kOther, 2, "pcm_f32le", 0.41}}},
    {"MonoAmongStereo", {{0, 2, "pcm_s16le", 0.73}, {0, 1, "pcm_s16le", 0.41}, {0, 2, "pcm_s24le", 0.57}}},
};

// A packet as ffprobe lists it from the file.
struct TPacket {
  int64_t pts = AV_NOPTS_VALUE;
  int64_t duration = 0;
  int size = 0;
  std::string hash;
};

std::vector<TPacket> ProbePackets(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams a:0 -show_data_hash md5 "
             "-show_entries packet=pts,duration,size,data_hash " + Quote(path), &out);
  std::vector<TPacket> packets;
  for (const std::string& line : test_shell::SplitLines(out)) {
    if (line == "[PACKET]") {
      packets.emplace_back();
      continue;
    }
    const size_t eq = line.find('=');
    if (packets.empty() || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    TPacket& p = packets.back();
    if (key == "pts" && value != "N/A") p.pts = std::atoll(value.c_str());
    if (key == "duration" && value != "N/A") p.duration = std::atoll(value.c_str());
    if (key == "size") p.size = std::atoi(value.c_str());
    if (key == "data_hash") p.hash = value;
  }
  return packets;
}

// The sample format of the tool's output stream, from its verbose log ("Output #0" ...
// "Audio: codec, rate Hz, layout, format, ...").
std::string OutputSampleFormat(const std::string& log) {
  const size_t output = log.find("Output #0");
  if (output == std::string::npos) return "";
  const size_t audio = log.find("Audio: ", output);
  if (audio == std::string::npos) return "";
  const std::string line = log.substr(audio, log.find('\n', audio) - audio);
  const size_t hz = line.find(" Hz, ");
  if (hz == std::string::npos) return "";
  const size_t layout = hz + 5;
  const size_t format = line.find(", ", layout);
  if (format == std::string::npos) return "";
  const size_t end = line.find_first_of(", ", format + 2);
  return line.substr(format + 2, end == std::string::npos ? std::string::npos : end - format - 2);
}

// Each Ogg page's granule position and the number of packets that end on it.
struct TOggPage {
  int64_t granule = -1;
  int packets = 0;
};

std::vector<TOggPage> OggPages(const std::string& path) {
  const std::string d = ReadBytes(path);
  std::vector<TOggPage> pages;
  size_t at = 0;
  while (at + 27 <= d.size() && d.compare(at, 4, "OggS") == 0) {
    TOggPage page;
    uint64_t granule = 0;
    for (int b = 7; b >= 0; --b) granule = granule << 8 | uint8_t(d[at + 6 + b]);
    page.granule = static_cast<int64_t>(granule);
    const size_t lacing = uint8_t(d[at + 26]);
    size_t body = 0;
    for (size_t k = 0; k < lacing && at + 27 + k < d.size(); ++k) {
      const unsigned lace = uint8_t(d[at + 27 + k]);
      body += lace;
      page.packets += lace < 255;
    }
    pages.push_back(page);
    at += 27 + lacing + body;
  }
  EXPECT_EQ(at, d.size()) << path << " is not a row of whole Ogg pages";
  return pages;
}

// The samples that each decoded frame holds, as the tool's decoder gives them.
std::vector<int64_t> DecodedFrameLengths(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " + Quote(path),
             &out);
  std::vector<int64_t> lengths;
  for (const std::string& line : test_shell::SplitLines(out))
    if (!line.empty()) lengths.push_back(std::atoll(line.c_str()));
  return lengths;
}

// The times an Ogg Vorbis file's muxer wrote run on with its sound: each page's granule
// position is the count of samples decoded up to the end of the last packet that ends on
// it. After the three header packets, the decoder gives nothing for the first audio packet
// and one frame for each later one (the last cut to the stream's end).
void ExpectPageTimesRunOn(const std::string& path) {
  const std::vector<int64_t> frames = DecodedFrameLengths(path);
  ASSERT_FALSE(frames.empty()) << path;
  std::vector<int64_t> decodedBy{0};  // [k]: samples decoded by the end of audio packet k + 1
  for (int64_t n : frames) decodedBy.push_back(decodedBy.back() + n);
  int ended = 0;
  for (const TOggPage& page : OggPages(path)) {
    ended += page.packets;
    const int audio = ended - 3;
    if (page.granule < 0 || audio < 1) continue;
    ASSERT_LE(audio, static_cast<int>(decodedBy.size())) << path << ": more packets than frames";
    EXPECT_EQ(page.granule, decodedBy[audio - 1]) << path << ": the page that ends audio packet " << audio;
  }
}

int64_t TotalDuration(const std::vector<TPacket>& packets) {
  int64_t sum = 0;
  for (const TPacket& p : packets) sum += p.duration;
  return sum;
}

using TJoinParam = std::tuple<TJoinCodec, TJoinCase>;

class JoinSamplesTest : public EngineTest, public ::testing::WithParamInterface<TJoinParam> {
 protected:
  // The case's inputs, made by the ffmpeg tool.
  std::vector<std::pair<std::string, std::string>> MakeInputs(const TJoinCodec& codec, const TJoinCase& c) {
    const char* tones[] = {"440", "660", "550"};
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const TJoinInput& in = c.inputs[i];
      const int rate = in.rate == 0 ? codec.rate : in.rate == kOther ? OtherRate(codec.rate) : in.rate;
      char args[256];
      std::snprintf(args, sizeof args, "-f lavfi -i sine=f=%s:d=%.2f:r=%d -ac %d -c:a %s", tones[i],
                    in.seconds, rate, in.channels, in.coding);
      inputs.push_back({Make("in" + std::to_string(i) + ".wav", args), ""});
    }
    return inputs;
  }
  static std::string Options(const TJoinCodec& codec) {
    return " -vn -c:a " + std::string(codec.options) + " -ar " + std::to_string(codec.rate) + " -ac 2";
  }
};

TEST_P(JoinSamplesTest, EveryInputIsThereWholeWithRisingTimestamps) {
  const auto& [codec, c] = GetParam();
  const auto inputs = MakeInputs(codec, c);
  const std::string ours = Path(std::string("join.") + codec.ext);
  TRunResult r;
  {
    TWatchdog watchdog(120s, std::string("a join into ") + codec.name);
    r = Convert(inputs, ours, Options(codec), true);
  }
  ASSERT_TRUE(r.finished) << r.message;

  const std::vector<TPacket> mine = ProbePackets(ours);
  ASSERT_FALSE(mine.empty());
  if (codec.restarts) {
    // Each input alone, converted by the tool with the same options and the sample format
    // the first input gave the encoder (the join's one encoder setting): the join's packets
    // are theirs, in input order.
    std::vector<TPacket> theirs;
    std::vector<size_t> ends;  // index of each input's last packet
    std::string format;
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string log;
      const std::string one = Oracle({inputs[i]}, Options(codec) + format,
                                     "alone" + std::to_string(i) + "." + codec.ext, &log);
      if (i == 0) {
        format = " -sample_fmt " + OutputSampleFormat(log);
        ASSERT_NE(format, " -sample_fmt ") << log;
      }
      const std::vector<TPacket> p = ProbePackets(one);
      ASSERT_FALSE(p.empty());
      theirs.insert(theirs.end(), p.begin(), p.end());
      ends.push_back(theirs.size() - 1);
    }
    std::printf("packet time: join %lld, inputs alone %lld\n", static_cast<long long>(TotalDuration(mine)),
                static_cast<long long>(TotalDuration(theirs)));
    ASSERT_EQ(mine.size(), theirs.size()) << "packets of the join against those of each input alone";
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].size, theirs[i].size) << "packet " << i;
      EXPECT_EQ(mine[i].hash, theirs[i].hash) << "packet " << i;
      if (mine[i].hash != theirs[i].hash) break;
    }
    // Durations too (where a container keeps none of its own, as MP4, each comes from the
    // next packet's time, so a gap or an overlap at a join shows in the packet before it).
    // The end of a file may cut its last packet short; inside the join nothing can, so there
    // an input's last packet lasts its whole frame. The end of an MP4 file is cut in whole
    // milliseconds of the movie's time scale.
    const int64_t cut = codec.rate / 2000 + 1;
    for (size_t i = 0; i < mine.size(); ++i) {
      const bool inputEnd = std::find(ends.begin(), ends.end(), i) != ends.end();
      if (i + 1 == mine.size())
        EXPECT_NEAR(double(mine[i].duration), double(theirs[i].duration), double(cut)) << "last packet";
      else if (inputEnd)
        EXPECT_GE(mine[i].duration, theirs[i].duration) << "packet " << i;
      else
        EXPECT_EQ(mine[i].duration, theirs[i].duration) << "packet " << i;
    }
  } else {
    // Each input is brought to the output's rate and channels on its own before the concat
    // filter joins them (left to itself, the filter would join at the first input's rate and
    // resample the whole again). The two may round a converted sample differently by one.
    std::string filter = "-filter_complex \"";
    for (size_t i = 0; i < inputs.size(); ++i)
      filter += "[" + std::to_string(i) + ":a]aformat=sample_rates=" + std::to_string(codec.rate) +
                ":channel_layouts=stereo[a" + std::to_string(i) + "];";
    for (size_t i = 0; i < inputs.size(); ++i) filter += "[a" + std::to_string(i) + "]";
    filter += "concat=n=" + std::to_string(inputs.size()) + ":v=0:a=1\"";
    const std::string theirs = Oracle(inputs, filter + Options(codec), std::string("concat.") + codec.ext);
    const std::vector<int16_t> pa = DecodePcm(ours), pb = DecodePcm(theirs);
    std::printf("stereo samples: join %zu, concat filter %zu\n", pa.size() / 2, pb.size() / 2);
    ASSERT_FALSE(pb.empty());
    if (codec.lossyBlock > 0) {
      double seconds = 0;
      for (const TJoinInput& in : c.inputs) seconds += in.seconds;
      const double sum = seconds * codec.rate;
      EXPECT_NEAR(double(pb.size() / 2), sum, codec.lossyBlock) << "the concat filter's encode";
      EXPECT_NEAR(double(pa.size() / 2), sum, codec.lossyBlock) << "the join's decoded length";
      // The same samples through the same encoder: the two sound alike, in step.
      const TAlign a = AlignedDiff(pb, pa, 2, 2 * codec.lossyBlock);
      std::printf("against the concat filter's encode: lag %d, largest %d, rms %.2f\n", a.lag / 2,
                  a.max_diff, a.rms_diff);
      EXPECT_EQ(a.lag, 0);
      EXPECT_LE(a.rms_diff, 20.0);
      if (codec.pageTimes) {
        SCOPED_TRACE("the tool's own encode");
        ExpectPageTimesRunOn(theirs);
      }
    } else {
      ASSERT_EQ(pa.size(), pb.size());
      int largest = 0;
      size_t first = pa.size();
      for (size_t i = 0; i < pa.size(); ++i) {
        const int d = std::abs(int(pa[i]) - int(pb[i]));
        if (d > 1 && first == pa.size()) first = i;
        largest = std::max(largest, d);
      }
      EXPECT_LE(largest, 1) << "first stereo sample that differs: " << first / 2;
    }
  }

  // Timestamps rise, and run on: each packet starts where the one before it ended.
  for (size_t i = 1; i < mine.size(); ++i) {
    ASSERT_NE(mine[i].pts, AV_NOPTS_VALUE) << "packet " << i;
    ASSERT_GT(mine[i].pts, mine[i - 1].pts) << "packet " << i;
    if (!codec.pageTimes) {
      ASSERT_EQ(mine[i].pts, mine[i - 1].pts + mine[i - 1].duration) << "packet " << i;
    }
  }
  if (codec.pageTimes) ExpectPageTimesRunOn(ours);
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinSamplesTest,
                         ::testing::Combine(::testing::ValuesIn(kCodecs), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace engine_test
