// Bitmap subtitles through a whole conversion: DVD subpictures made at run time (and the same
// events as DVB subtitles), encoded again as DVB subtitles (two packets per event, the second
// clearing the screen) or as DVD subtitles, with and without a cut, each compared with the
// ffmpeg tool's output for the same option string: packet times and durations, and the
// decoded rectangles pixel by pixel. Broken subtitle packets; DVB subtitles painted over a
// picture while they are re-encoded.
#include "tests/engine/BitmapSubtitleSupport.h"
#include "tests/engine/EngineTestSupport.h"

#include <set>
#include <sstream>

namespace engine_test {
namespace {

// Colour index at (x, y): the first line in colour 1 and the last in colour 2 (so the decoder
// keeps the whole area), runs of growing length between them, some of them transparent.
std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[static_cast<size_t>(y) * w + x] =
          y == 0 ? 1 : y == h - 1 ? 2 : static_cast<uint8_t>((x / (1 + 3 * y) + y) % 4);
  return px;
}

TSubPicture Picture(int64_t ptsMs, int x, int y, int w, int h, uint16_t start, uint16_t stop) {
  TSubPicture p;
  p.ptsMs = ptsMs;
  p.x = x;
  p.y = y;
  p.w = w;
  p.h = h;
  p.indices = Pattern(w, h);
  p.startDelay = start;
  p.stopDelay = stop;
  return p;
}

// Three events: one from the packet's time, one that starts a little after it, one small.
// Even heights: the DVB encoder and decoder of the libraries lose the last line of an odd one.
std::vector<TSubPicture> ThreeEvents() {
  return {Picture(500, 40, 400, 100, 10, 0, 132), Picture(2000, 200, 450, 64, 8, 9, 97),
          Picture(4000, 8, 8, 30, 12, 0, 105)};
}

// Display times in milliseconds as the decoder turns the ticks of 1024/90000 s into them.
uint32_t TicksToMs(uint16_t ticks) { return static_cast<uint32_t>((uint32_t(ticks) << 10) / 90); }

// The colour an index stands for: the stream palette's RGB under the command's alpha.
uint32_t Rgba(uint8_t index) {
  const uint32_t colour = index == 0 ? 0x000000 : index == 1 ? 0xf0e020 : index == 2 ? 0x2040f0 : 0x30c050;
  return colour | (uint32_t(kAlpha[index]) * 17u) << 24;
}

std::string PacketTimes(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams s:0 -show_entries packet=pts,pts_time,duration_time "
             "-of compact=nk=1 " + Quote(path), &out);
  return out;
}

class BitmapSubtitleTest : public EngineTest {
 protected:
  // The pictures as a DVD subtitle stream beside a six-second tone.
  std::string MakeInput(const std::vector<TSubPicture>& pics) {
    const std::string subs = Path("subs.mkv");
    const std::string error = WriteDvdSubtitleMkv(subs, pics);
    EXPECT_EQ(error, "");
    return Make("in.mkv", "-f lavfi -i sine=f=440:d=6 -i " + Quote(subs) +
                          " -map 0 -map 1 -c:a flac -c:s copy");
  }
  // The same events as DVB subtitles, as the tool encodes them.
  std::string MakeDvb(const std::string& in) {
    return Make("dvb.mkv", "-i " + Quote(in) + " -map 0 -c:a copy -c:s dvbsub");
  }
  std::vector<TDecodedSub> Decode(const std::string& path) {
    std::string error;
    std::vector<TDecodedSub> subs = DecodeSubtitles(path, error);
    EXPECT_EQ(error, "") << path;
    return subs;
  }
};

TEST_F(BitmapSubtitleTest, MadeSubpicturesDecodeToTheDrawnRectangles) {
  const std::vector<TSubPicture> pics = ThreeEvents();
  const std::string in = MakeInput(pics);
  std::string probe;
  RunCommand("ffprobe -v error -select_streams s:0 -show_entries stream=codec_name,width,height "
             "-of default=nw=1:nk=1 " + Quote(in), &probe);
  EXPECT_EQ(probe, "dvd_subtitle\n720\n576\n");

  const std::vector<TDecodedSub> subs = Decode(in);
  ASSERT_EQ(subs.size(), pics.size());
  for (size_t i = 0; i < pics.size(); ++i) {
    const TSubPicture& p = pics[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(subs[i].pts, p.ptsMs * 1000);
    EXPECT_EQ(subs[i].start, TicksToMs(p.startDelay));
    EXPECT_EQ(subs[i].end, TicksToMs(p.stopDelay));
    ASSERT_EQ(subs[i].rects.size(), 1u);
    const TDecodedRect& r = subs[i].rects[0];
    EXPECT_EQ(r.x, p.x);
    EXPECT_EQ(r.y, p.y);
    ASSERT_EQ(r.w, p.w);
    ASSERT_EQ(r.h, p.h);
    for (size_t k = 0; k < p.indices.size(); ++k)
      ASSERT_EQ(r.rgba[k], Rgba(p.indices[k])) << "pixel " << k % p.w << "," << k / p.w;
  }
}

// The rectangle shows the picture: same place and size, and its colours stand one to one for
// the picture's colour indices (an encoder may move the colours, never merge or split them).
::testing::AssertionResult ShowsPicture(const TDecodedRect& r, const TSubPicture& p) {
  if (r.x != p.x || r.y != p.y || r.w != p.w || r.h != p.h)
    return ::testing::AssertionFailure() << "rect " << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
  std::map<uint8_t, uint32_t> colourOf;
  std::map<uint32_t, uint8_t> indexOf;
  for (size_t k = 0; k < p.indices.size(); ++k) {
    const uint8_t i = p.indices[k];
    const uint32_t c = r.rgba[k];
    if (colourOf.emplace(i, c).first->second != c || indexOf.emplace(c, i).first->second != i)
      return ::testing::AssertionFailure() << "pixel " << k % p.w << "," << k / p.w;
  }
  return ::testing::AssertionSuccess();
}

struct TBitmapCase {
  const char* name;
  bool dvbInput;          // the input's subtitles re-encoded as DVB by the tool first
  const char* inOptions;  // input options
  const char* options;    // output options
  const char* output;
  const char* outCodec;
  int firstEvent, events;  // which of the three events the output keeps
};

// A DVB stream gives no canvas size: -s sets the DVD encoder's.
const TBitmapCase kCases[] = {
    {"DvbInTs", false, "", " -c:a mp2 -c:s dvbsub", "out.ts", "dvb_subtitle", 0, 3},
    {"DvbInMkv", false, "", " -c:a copy -c:s dvbsub", "out.mkv", "dvb_subtitle", 0, 3},
    {"DvdInMkv", false, "", " -c:a copy -c:s dvdsub", "out.mkv", "dvd_subtitle", 0, 3},
    // From 1 s (the first event began before it and is left out) for 3.2 s: the last event
    // starts inside and its clearing packet still follows.
    {"DvbCutInMkv", false, "", " -ss 1 -t 3.2 -c:a copy -c:s dvbsub", "out.mkv", "dvb_subtitle", 1, 2},
    {"DvbCutInTs", false, "", " -ss 1 -t 3.2 -c:a mp2 -c:s dvbsub", "out.ts", "dvb_subtitle", 1, 2},
    {"DvdCutInMkv", false, "", " -ss 1 -t 2.5 -c:a copy -c:s dvdsub", "out.mkv", "dvd_subtitle", 1, 1},
    // Decoded DVB subtitles end where the next display set (the clearing one) begins...
    {"DvbToDvd", true, "", " -c:a copy -s 720x576 -c:s dvdsub", "out.mkv", "dvd_subtitle", 0, 3},
    {"DvbToDvb", true, "", " -c:a copy -c:s dvbsub", "out.mkv", "dvb_subtitle", 0, 3},
    // ...unless the input asks for the page time-out.
    {"DvbToDvdTimeOut", true, "-compute_edt 0", " -c:a copy -s 720x576 -c:s dvdsub", "out.mkv",
     "dvd_subtitle", 0, 3},
};

void PrintTo(const TBitmapCase& c, std::ostream* os) { *os << c.name; }

class BitmapCaseTest : public BitmapSubtitleTest, public ::testing::WithParamInterface<TBitmapCase> {};

TEST_P(BitmapCaseTest, PacketsAndPicturesMatchTheTool) {
  const TBitmapCase& c = GetParam();
  const std::vector<TSubPicture> pics = ThreeEvents();
  std::string in = MakeInput(pics);
  if (c.dvbInput) in = MakeDvb(in);
  const std::string ours = Path(std::string("ours_") + c.output);
  const TRunResult r = Convert({{in, c.inOptions}}, ours, c.options);
  ASSERT_EQ(r.terminations, 1) << r.message;
  ASSERT_TRUE(r.finished) << r.message;
  ASSERT_FALSE(r.fatal) << r.message;
  const std::string theirs = Oracle({{in, c.inOptions}}, c.options, std::string("tool_") + c.output);

  std::string codec;
  RunCommand("ffprobe -v error -select_streams s:0 -show_entries stream=codec_name "
             "-of default=nw=1:nk=1 " + Quote(ours), &codec);
  // MPEG-TS lists its streams twice, once for the program.
  EXPECT_EQ(codec.substr(0, codec.find('\n')), c.outCodec);
  const std::string packets = PacketTimes(ours);
  EXPECT_EQ(packets, PacketTimes(theirs));

  const std::vector<TDecodedSub> a = Decode(ours), b = Decode(theirs);
  EXPECT_EQ(a, b);
  // DVB: each event, then the packet that clears it.
  const bool dvb = std::string(c.outCodec) == "dvb_subtitle";
  const size_t perEvent = dvb ? 2 : 1;
  ASSERT_EQ(a.size(), perEvent * c.events) << packets;
  for (int e = 0; e < c.events; ++e) {
    SCOPED_TRACE(e);
    const TDecodedSub& shown = a[perEvent * e];
    ASSERT_EQ(shown.rects.size(), 1u);
    EXPECT_TRUE(ShowsPicture(shown.rects[0], pics[c.firstEvent + e]));
    if (dvb) {
      EXPECT_TRUE(a[perEvent * e + 1].rects.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, BitmapCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A subtitle packet cut down to four bytes. The DVD decoder of the libraries drops such a
// unit without a word; the DVB decoder refuses it as invalid data, which is logged and, with
// -xerror, ends the run.
struct TBrokenCase {
  const char* name;
  bool dvbInput;        // the input's subtitles re-encoded as DVB by the tool first
  int brokenPacket;     // which subtitle packet of the input is cut
  const char* options;  // output options
  bool reported;        // a decoding error is logged (and fatal with -xerror)
};

const TBrokenCase kBroken[] = {
    {"DvdToDvb", false, 1, " -c:a copy -c:s dvbsub", false},
    {"DvdToDvbXerror", false, 1, " -xerror -c:a copy -c:s dvbsub", false},
    {"DvbToDvd", true, 2, " -c:a copy -s 720x576 -c:s dvdsub", true},
    {"DvbToDvdXerror", true, 2, " -xerror -c:a copy -s 720x576 -c:s dvdsub", true},
};

void PrintTo(const TBrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenBitmapTest : public BitmapSubtitleTest, public ::testing::WithParamInterface<TBrokenCase> {};

TEST_P(BrokenBitmapTest, IsHandledLikeTheTool) {
  const TBrokenCase& c = GetParam();
  const std::vector<TSubPicture> pics = ThreeEvents();
  std::string source = MakeInput(pics);
  if (c.dvbInput) source = MakeDvb(source);
  const std::string in = Path("broken.mkv");
  ASSERT_EQ(CopyWithShortSubtitlePacket(source, in, c.brokenPacket, 4), "");

  const bool xerror = std::string(c.options).find("-xerror") != std::string::npos;
  const std::string ours = Path("ours.mkv");
  const TRunResult r = Convert({{in, ""}}, ours, c.options);
  EXPECT_EQ(r.terminations, 1);
  const std::string error = "Error while decoding stream #0:1: Invalid data found when processing input";
  EXPECT_EQ(Logged(error), c.reported);
  if (c.reported && xerror) {
    EXPECT_FALSE(r.finished);
    EXPECT_TRUE(r.fatal);
    EXPECT_EQ(r.message, error);
    // The tool stops as well (without naming the error); what either wrote up to there is
    // not compared.
    EXPECT_NE(RunCommand("ffmpeg -hide_banner -y -threads 1 -i " + Quote(in) + c.options + " " +
                         Quote(Path("tool.mkv"))),
              0);
    return;
  }
  ASSERT_TRUE(r.finished) << r.message;
  ASSERT_FALSE(r.fatal) << r.message;

  std::string toolLog;
  const std::string theirs = Oracle({{in, ""}}, c.options, "tool.mkv", &toolLog);
  EXPECT_EQ(toolLog.find("Error while decoding stream #0:1") != std::string::npos, c.reported) << toolLog;
  EXPECT_EQ(PacketTimes(ours), PacketTimes(theirs));
  const std::vector<TDecodedSub> a = Decode(ours);
  EXPECT_EQ(a, Decode(theirs));
  // The first and the last event come through; the broken middle one does not.
  std::vector<TDecodedRect> shown;
  for (const TDecodedSub& s : a) shown.insert(shown.end(), s.rects.begin(), s.rects.end());
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(ShowsPicture(shown[0], pics[0]));
  EXPECT_TRUE(ShowsPicture(shown[1], pics[2]));
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBitmapTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BitmapSubtitleTest, DvdEncoderWithoutACanvasEndsTheRunLikeTheTool) {
  // DVB subtitles carry no canvas size, and the DVD encoder refuses to place a rectangle
  // on none: the job ends with the tool's message.
  const std::string dvb = MakeDvb(MakeInput(ThreeEvents()));
  const TRunResult r = Convert({{dvb, ""}}, Path("ours.mkv"), " -c:a copy -c:s dvdsub");
  EXPECT_EQ(r.terminations, 1);
  EXPECT_FALSE(r.finished);
  EXPECT_TRUE(r.fatal);
  EXPECT_EQ(r.message, "Subtitle encoding failed");
  std::string toolLog;
  EXPECT_NE(RunCommand("ffmpeg -hide_banner -y -threads 1 -i " + Quote(dvb) +
                           " -c:a copy -c:s dvdsub " + Quote(Path("tool.mkv")), &toolLog, true),
            0);
  EXPECT_NE(toolLog.find("Subtitle encoding failed"), std::string::npos) << toolLog;
}

// Subtitles painted over a picture (the canvas a graph takes) and re-encoded at once.
struct TOverlayCase {
  const char* name;
  bool dvbInput;
  const char* subCodec;
  size_t pictures;  // distinct pictures: black and the events painted in
};

// DVB subtitles warn: the tool too misses the middle event in this mode, as the decoder gives
// each subtitle only when the next display set comes.
const TOverlayCase kOverlays[] = {
    {"Dvd", false, "dvdsub", 4},
    {"Dvb", true, "dvbsub", 3},
};

void PrintTo(const TOverlayCase& c, std::ostream* os) { *os << c.name; }

class OverlayBitmapTest : public BitmapSubtitleTest, public ::testing::WithParamInterface<TOverlayCase> {};

TEST_P(OverlayBitmapTest, PicturesAndSubtitlesMatchTheTool) {
  const TOverlayCase& c = GetParam();
  std::string subs = MakeInput(ThreeEvents());
  if (c.dvbInput) subs = MakeDvb(subs);
  // Five pictures a second: no picture falls on an event's first instant, where the order in
  // which the two inputs are read decides which canvas the overlay takes.
  const std::string video =
      Make("video.mkv", "-f lavfi -i color=c=black:s=720x576:d=6:r=5 -c:v ffv1");
  const std::string options = " -filter_complex \"[0:v][1:s]overlay[v]\" -map \"[v]\" -map 1:s "
                              "-c:v ffv1 -c:s " + std::string(c.subCodec);
  const std::string ours = Path("ours.mkv");
  const TRunResult r = Convert({{video, ""}, {subs, ""}}, ours, options);
  ASSERT_TRUE(r.finished) << r.message;
  const char* warning =
      "Warning using DVB subtitles for filtering and output at the same time is not fully "
      "supported, also see -compute_edt [0|1]";
  EXPECT_EQ(Logged(warning, llWarning, false), c.dvbInput);
  std::string toolLog;
  const std::string theirs = Oracle({{video, ""}, {subs, ""}}, options, "tool.mkv", &toolLog);
  EXPECT_EQ(toolLog.find(warning) != std::string::npos, c.dvbInput) << toolLog;

  EXPECT_EQ(PacketTimes(ours), PacketTimes(theirs));
  EXPECT_EQ(Decode(ours), Decode(theirs));
  // The pictures, frame by frame, with the subtitles painted in.
  auto frames = [](const std::string& path) {
    std::string out;
    RunCommand("ffmpeg -v error -i " + Quote(path) + " -map 0:v -f framemd5 -", &out);
    return out;
  };
  const std::string a = frames(ours);
  EXPECT_EQ(a, frames(theirs));
  std::set<std::string> pictures;
  std::istringstream lines(a);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') pictures.insert(line.substr(line.rfind(',') + 1));
  EXPECT_EQ(pictures.size(), c.pictures) << a;
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayBitmapTest, ::testing::ValuesIn(kOverlays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
