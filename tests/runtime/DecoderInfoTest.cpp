// What the decoder reports about files and streams, compared with ffprobe's report of the
// same files.
#include <cmath>
#include <cstdlib>
#include <map>

#include "DecoderTestSupport.h"

using namespace decoder_test;

namespace {

// The decoder FFmpeg picks for each codec, named as the decoder reports it.
const std::map<std::string, std::string> kCodecNames = {
    {"pcm_s16le", "pcm_s16le(PCM signed 16-bit little-endian)"},
    {"pcm_f32le", "pcm_f32le(PCM 32-bit floating point little-endian)"},
    {"pcm_u8", "pcm_u8(PCM unsigned 8-bit)"},
    {"mp3", "mp3float(MP3 (MPEG audio layer 3))"},
    {"mp2", "mp2(MP2 (MPEG audio layer 2))"},
    {"aac", "aac(AAC (Advanced Audio Coding))"},
    {"vorbis", "vorbis(Vorbis)"},
    {"flac", "flac(FLAC (Free Lossless Audio Codec))"},
    {"opus", "opus(Opus)"},
    {"png", "png(PNG (Portable Network Graphics) image)"},
    {"subrip", "srt(SubRip subtitle)"},
    {"h264", "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)"},
    {"ffv1", "ffv1(FFmpeg video codec #1)"},
};

// Parses the leading decimal digits. Trailing text is ignored, and text with no leading number,
// such as "N/A", gives 0.
int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// "25/1" -> {25, 1}
AVRational Ratio(const std::string& s, char sep = '/') {
  // Splits at the first separator and parses each side with Int, narrowing each to int: "16:9"
  // with ':' gives {16, 9}.
  const size_t at = s.find(sep);
  return AVRational{int(Int(s.substr(0, at))), int(Int(s.substr(at + 1)))};
}

// What the decoder's metadata numbers make of a tag: plain integers only.
int TagNumber(const std::optional<std::string>& tag) {
  // A missing or empty tag counts as 0.
  if (!tag || tag->empty()) return 0;
  char* end = nullptr;
  const long v = std::strtol(tag->c_str(), &end, 10);
  // Only text that is a whole integer counts. "2021" gives 2021, while "3/12" stops at the slash
  // and gives 0.
  return *end == '\0' ? int(v) : 0;
}

// Each test takes one fixture name from the list instantiated below, and DecoderFixture's SetUp
// loads the libraries first.
class DecoderInfoTest : public DecoderFixture, public ::testing::WithParamInterface<const char*> {};

// Compares each value the decoder reports with the same field of ffprobe's flattened report. A
// field ffprobe leaves out is either skipped or expected as the decoder's empty or zero value.
TEST_P(DecoderInfoTest, AgreesWithFFprobe) {
  const std::string file = Fixture(GetParam());
  const TFlatJson probe = Probe(file);
  // An empty report has nothing to compare with, so the test stops here.
  ASSERT_FALSE(probe.empty());

  TFFDecoder dec;
  ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();

  // File level.
  EXPECT_EQ(dec.FormatName(), *Get(probe, "format.format_name"));
  // A report without a long name requires the decoder's long name to be empty.
  EXPECT_EQ(dec.FormatLongName(), Get(probe, "format.format_long_name").value_or(""));
  EXPECT_EQ(dec.FileName(), file);
  EXPECT_EQ(dec.FileSize(), Int(*Get(probe, "format.size")));
  // The loop below pairs decoder stream i with ffprobe's streams.i, so both must count and order
  // streams the same way.
  EXPECT_EQ(dec.StreamCount(), Int(*Get(probe, "format.nb_streams")));
  EXPECT_EQ(dec.ProgramCount(), Int(*Get(probe, "format.nb_programs")));
  const TFileStreamInfo fi = dec.FileStreamInfo();
  // The decoder's duration must be within 1000 microseconds of ffprobe's, and must be -1 when
  // ffprobe reports none.
  if (auto d = Get(probe, "format.duration"))
    EXPECT_NEAR(fi.Duration, SecondsToUs(*d), 1000);
  else
    EXPECT_EQ(fi.Duration, -1);
  if (auto s = Get(probe, "format.start_time")) {
    // The start time must match to 1 microsecond, and is skipped when ffprobe gives none.
    EXPECT_NEAR(fi.StartTime, SecondsToUs(*s), 1);
  }
  if (auto b = Get(probe, "format.bit_rate")) {
    EXPECT_EQ(fi.BitRate, Int(*b));
  }
  // Tag ignores case, so "YEAR" and "TRACK" written by the vorbis and flac fixtures are found as
  // "year" and "track". A missing tag must be an empty string.
  EXPECT_EQ(fi.Title, Tag(probe, "format.tags", "title").value_or(""));
  EXPECT_EQ(fi.Author, Tag(probe, "format.tags", "author").value_or(""));
  EXPECT_EQ(fi.Copyright, Tag(probe, "format.tags", "copyright").value_or(""));
  EXPECT_EQ(fi.Comment, Tag(probe, "format.tags", "comment").value_or(""));
  EXPECT_EQ(fi.Album, Tag(probe, "format.tags", "album").value_or(""));
  EXPECT_EQ(fi.Genre, Tag(probe, "format.tags", "genre").value_or(""));
  // Year and track are compared as numbers, so a track of "3/12" must come out of the decoder as
  // 0.
  EXPECT_EQ(fi.Year, TagNumber(Tag(probe, "format.tags", "year")));
  EXPECT_EQ(fi.Track, TagNumber(Tag(probe, "format.tags", "track")));

  // Streams.
  int counts[3] = {0, 0, 0};  // audio, video, subtitle
  // The first index of each kind, or -1 when there is none. Slots follow counts: 0 audio, 1 video,
  // 2 subtitle.
  int firsts[3] = {-1, -1, -1};
  for (int i = 0; i < dec.StreamCount(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const std::string p = "streams." + std::to_string(i) + ".";
    const std::string type = *Get(probe, p + "codec_type");
    const std::string codec = Get(probe, p + "codec_name").value_or("");
    const std::string language = Tag(probe, p + "tags", "language").value_or("");
    // Any other codec type gets -1 and must be reported as none of the three kinds.
    const int kind = type == "audio" ? 0 : type == "video" ? 1 : type == "subtitle" ? 2 : -1;
    // Post-increment makes this true only for the first stream of a kind. For streams audio,
    // audio, subtitle, the loop ends with counts {2, 0, 1} and firsts {0, -1, 2}.
    if (kind >= 0 && counts[kind]++ == 0) firsts[kind] = i;
    EXPECT_EQ(dec.IsAudioStream(i), kind == 0);
    EXPECT_EQ(dec.IsVideoStream(i), kind == 1);
    EXPECT_EQ(dec.IsSubtitleStream(i), kind == 2);
    if (kind == 0) {
      const TAudioStreamInfo a = dec.AudioStreamInfos(i);
      // at throws for a codec missing from kCodecNames, which fails the test, so each new fixture
      // codec needs an entry there.
      EXPECT_EQ(a.CodecName, kCodecNames.at(codec));
      EXPECT_EQ(a.Language, language);
      EXPECT_EQ(a.SampleRate, Int(*Get(probe, p + "sample_rate")));
      EXPECT_EQ(a.Channels, Int(*Get(probe, p + "channels")));
      // The sample format is compared by FFmpeg's name for it, such as "s16" or "fltp", which is
      // what ffprobe prints.
      EXPECT_STREQ(av::av_get_sample_fmt_name(a.SampleFormat), Get(probe, p + "sample_fmt")->c_str());
      if (auto b = Get(probe, p + "bit_rate")) {
        EXPECT_EQ(a.BitRate, Int(*b));
      }
      // StartTime and Duration are in stream time-base ticks, like start_pts and duration_ts. The
      // Scaled fields are microseconds and are compared with the seconds fields.
      if (auto s = Get(probe, p + "start_pts")) {
        EXPECT_EQ(a.StartTime, Int(*s));
      }
      if (auto s = Get(probe, p + "start_time")) {
        EXPECT_NEAR(a.StartTimeScaled, SecondsToUs(*s), 1);
      }
      if (auto d = Get(probe, p + "duration_ts")) {
        EXPECT_EQ(a.Duration, Int(*d));
      }
      if (auto d = Get(probe, p + "duration")) {
        EXPECT_NEAR(a.DurationScaled, SecondsToUs(*d), 1000);
      }
    } else if (kind == 1) {
      const TVideoStreamInfo v = dec.VideoStreamInfos(i);
      EXPECT_EQ(v.CodecName, kCodecNames.at(codec));
      EXPECT_EQ(v.Language, language);
      EXPECT_EQ(v.Width, Int(*Get(probe, p + "width")));
      EXPECT_EQ(v.Height, Int(*Get(probe, p + "height")));
      EXPECT_STREQ(av::av_get_pix_fmt_name(v.PixFmt), Get(probe, p + "pix_fmt")->c_str());
      const AVRational avg = Ratio(*Get(probe, p + "avg_frame_rate"));
      const AVRational real = Ratio(*Get(probe, p + "r_frame_rate"));
      // An average rate with a zero part, such as "0/0", cannot be used, so the base rate is
      // expected instead. av_cmp_q compares by value, so 50/2 equals 25/1.
      const AVRational want = (avg.num && avg.den) ? avg : real;
      EXPECT_EQ(av_cmp_q(v.FrameRate, want), 0) << v.FrameRate.num << "/" << v.FrameRate.den;
      // ffprobe's "0:1" counts as no aspect ratio, and then neither ratio is checked.
      if (auto sar = Get(probe, p + "sample_aspect_ratio"); sar && *sar != "0:1") {
        const AVRational s = Ratio(*sar, ':');
        EXPECT_EQ(av_cmp_q(v.SAR, s), 0);
        // The float fields must equal the fraction divided out, within a few units in the last
        // place: 4:3 gives 1.3333334f.
        EXPECT_FLOAT_EQ(v.SampleAspectRatio, float(s.num) / float(s.den));
        const AVRational d = Ratio(*Get(probe, p + "display_aspect_ratio"), ':');
        EXPECT_EQ(av_cmp_q(v.DAR, d), 0) << v.DAR.num << ":" << v.DAR.den;
        EXPECT_FLOAT_EQ(v.DisplayAspectRatio, float(d.num) / float(d.den));
      }
      if (auto s = Get(probe, p + "start_pts")) {
        EXPECT_EQ(v.StartTime, Int(*s));
      }
      if (auto d = Get(probe, p + "duration_ts")) {
        EXPECT_EQ(v.Duration, Int(*d));
      }
      if (auto d = Get(probe, p + "duration")) {
        EXPECT_NEAR(v.DurationScaled, SecondsToUs(*d), 1000);
      }
    } else if (kind == 2) {
      const TSubtitleStreamInfo s = dec.SubtitleStreamInfos(i);
      EXPECT_EQ(s.CodecName, kCodecNames.at(codec));
      EXPECT_EQ(s.Language, language);
      EXPECT_EQ(s.SubFormat, 1);  // every subtitle fixture is text
    }
  }
  // The totals and first indices gathered in the loop must match the decoder's own, with -1 for a
  // kind the file lacks.
  EXPECT_EQ(dec.AudioStreamCount(), counts[0]);
  EXPECT_EQ(dec.VideoStreamCount(), counts[1]);
  EXPECT_EQ(dec.SubtitleStreamCount(), counts[2]);
  EXPECT_EQ(dec.FirstAudioStreamIndex(), firsts[0]);
  EXPECT_EQ(dec.FirstVideoStreamIndex(), firsts[1]);
  EXPECT_EQ(dec.FirstSubtitleStreamIndex(), firsts[2]);
  // Each First…Info is checked against the indexed info by one field, only when that kind exists.
  if (firsts[0] >= 0) {
    EXPECT_EQ(dec.FirstAudioStreamInfo().CodecName, dec.AudioStreamInfos(firsts[0]).CodecName);
  }
  if (firsts[1] >= 0) {
    EXPECT_EQ(dec.FirstVideoStreamInfo().Width, dec.VideoStreamInfos(firsts[1]).Width);
  }
  if (firsts[2] >= 0) {
    EXPECT_EQ(dec.FirstSubtitleStreamInfo().Language, dec.SubtitleStreamInfos(firsts[2]).Language);
  }
}

// Each fixture name runs as one test. The name generator replaces anything but letters and digits
// with '_', so "cbr.mp3" runs as "cbr_mp3", as test names require.
INSTANTIATE_TEST_SUITE_P(Files, DecoderInfoTest,
                         ::testing::Values("s16.wav", "f32.wav", "u8.wav", "mono.wav",
                                           "surround.wav", "cbr.mp3", "vbr.mp3", "aac.m4a",
                                           "vorbis.ogg", "lossless.flac", "speech.opus",
                                           "cover.mp3", "multi.mkv", "piped.mkv", "h264.mp4",
                                           "program.ts"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
