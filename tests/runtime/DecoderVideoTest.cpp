// Video through the decoder: every frame to the end, pictures as bitmaps, seeking, stepping
// between (key) frames, deinterlacing and still images.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DecoderTestSupport.h"

using namespace decoder_test;

namespace {

// One video frame as ffprobe reports it: its presentation time and whether ffprobe flagged it as a
// key frame.
struct TProbeFrame {
  int64_t pts;  // microseconds
  bool key;
};

// The video frames of the file in presentation order, as ffprobe decodes them.
std::vector<TProbeFrame> ProbeFrames(const std::string& file) {
  // ffprobe prints every frame of the first video stream as JSON, which is read through flat keys
  // such as "frames.3.pts_time".
  std::string out;
  EXPECT_TRUE(RunCommand("ffprobe -v error -select_streams v:0 -show_frames -print_format json '" +
                             file + "'",
                         &out));
  const TFlatJson json = ParseJson(out);
  std::vector<TProbeFrame> frames;
  // Walks frames.0, frames.1, … and stops at the first index with neither pts_time nor
  // pkt_dts_time. A frame without pts_time falls back to its packet's decode time, and a missing
  // key_frame counts as not a key frame.
  for (int i = 0;; ++i) {
    const std::string p = "frames." + std::to_string(i) + ".";
    auto t = Get(json, p + "pts_time");
    if (!t) t = Get(json, p + "pkt_dts_time");
    if (!t) break;
    frames.push_back({SecondsToUs(*t), Get(json, p + "key_frame").value_or("0") == "1"});
  }
  return frames;
}

class DecoderVideoTest : public DecoderFixture {
 protected:
  void SetUp() override {
    DecoderFixture::SetUp();
    file_ = Fixture("h264.mp4");
    // The static is filled by the first SetUp only, so ffprobe runs once per test process and
    // every later test gets a copy of the same list.
    static const std::vector<TProbeFrame> probed = ProbeFrames(file_);
    frames_ = probed;
    // The tests index frames_ directly (up to frames_[31]) and count 50 pictures, so the fixture
    // must hold exactly 50 video frames.
    ASSERT_EQ(frames_.size(), 50u);
    ASSERT_TRUE(dec_.LoadFile(file_)) << dec_.LastErrMsg();
  }

  // True when a probed key frame lies within 1000 µs of pts, the same 1 ms tolerance every
  // comparison against ffprobe's times uses here.
  bool IsKeyFrameTime(int64_t pts) {
    for (const auto& f : frames_)
      if (f.key && std::llabs(f.pts - pts) <= 1000) return true;
    return false;
  }

  // Decodes from the start up to frame n (0-based).
  void DecodeTo(int n) {
    // Frame n is the (n+1)-th picture after a seek to 0. For example, DecodeTo(7) calls Decode
    // eight times and then checks the last picture against frames_[7].
    ASSERT_TRUE(dec_.Seek(0, {}));
    for (int i = 0; i <= n; ++i) ASSERT_TRUE(dec_.Decode(-1)) << i << ": " << dec_.LastErrMsg();
    ASSERT_NEAR(dec_.FrameInfo().PTS, frames_[size_t(n)].pts, 1000);
  }

  std::string file_;
  std::vector<TProbeFrame> frames_;
  TFFDecoder dec_;
};

// Decode is called until it returns false. Frames the decoder holds back must still come out
// before eof, so the count has to reach all 50.
TEST_F(DecoderVideoTest, EveryFrameArrivesInOrderIncludingTheDecodersDelayedOnes) {
  std::vector<int64_t> pts;
  while (dec_.Decode(-1)) {
    ASSERT_TRUE(dec_.FrameInfo().Ready);
    pts.push_back(dec_.FrameInfo().PTS);
  }
  EXPECT_EQ(dec_.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
  ASSERT_EQ(pts.size(), frames_.size());
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], frames_[i].pts, 1000) << i;
  // Eof() reports the end, and later calls keep failing with the same text instead of starting
  // over.
  EXPECT_TRUE(dec_.Eof());
  // Fails at once until the next seek.
  EXPECT_FALSE(dec_.Decode(-1));
  EXPECT_EQ(dec_.LastErrMsg(), "TFFDecoder.Decode() for video: stream eof reached.");
}

// The reference is frame index 7 from the ffmpeg tool, written as raw BGRA bytes.
TEST_F(DecoderVideoTest, APictureCopiedToABitmapEqualsTheFFmpegToolsBGRAFrame) {
  const int n = 7;
  const std::string ref = WorkDir() + "/frame7.bgra";
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -i '" + file_ +
                         "' -map 0:v -vf 'select=eq(n\\,7)' -vsync 0 -frames:v 1 -f rawvideo "
                         "-pix_fmt bgra '" + ref + "'"));
  const std::vector<uint8_t> want = ReadBytes(ref);
  // 160 × 120 pixels × 4 bytes = 76800 bytes.
  ASSERT_EQ(want.size(), 160u * 120 * 4);

  platform::TBitmap bmp;
  // Before any Decode there is no picture, so the copy is refused with a text.
  EXPECT_FALSE(dec_.CopyToBitmap(&bmp));
  EXPECT_EQ(dec_.LastErrMsg(), "picture not ready, please decode first");
  DecodeTo(n);
  ASSERT_TRUE(dec_.CopyToBitmap(&bmp)) << dec_.LastErrMsg();
  ASSERT_EQ(bmp.Width(), 160);
  ASSERT_EQ(bmp.Height(), 120);
  int worst = 0;
  // worst is the largest difference of any byte; the bitmap must match the tool's output exactly.
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(bmp.Bits()[i]) - int(want[i])));
  EXPECT_EQ(worst, 0);

  const TDIB* dib = dec_.GetBitmapPtr();
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->bmWidth, 160);
  EXPECT_EQ(dib->bmHeight, 120);
  // Only the first row is compared: 160 × 4 = 640 bytes.
  EXPECT_EQ(std::memcmp(dib->bmBits, want.data(), 160 * 4), 0);
}

// Each case seeks, decodes one picture, and expects a key frame within 40 ms of expected. For
// example, 790000 µs without a flag lands on the key frame at 400000, and 10 s lies past the last
// key frame at 1.6 s.
TEST_F(DecoderVideoTest, SeekingLandsOnTheKeyFrameAtTheTarget) {
  struct {
    int64_t target;
    TSeekFlags flags;
    int64_t expected;
  } cases[] = {
      {790000, {}, 400000},             // without a flag too: at or before, never later
      {1210000, {sfBackward}, 1200000}, // backward: the last key frame at or before
      {0, {}, 0},
      {400000, {}, 400000},
      // Past the last key frame a forward seek fails and is retried backwards.
      {10000000, {}, 1600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(dec_.Seek(c.target, c.flags)) << dec_.LastErrMsg();
    ASSERT_TRUE(dec_.Decode(-1)) << dec_.LastErrMsg();
    EXPECT_LE(std::llabs(dec_.FrameInfo().PTS - c.expected), 40000) << dec_.FrameInfo().PTS;
    EXPECT_TRUE(dec_.FrameInfo().IsKeyFrame);
    EXPECT_TRUE(IsKeyFrameTime(dec_.FrameInfo().PTS));
  }
}

// The first Decode sits on the first key frame, so forward steps visit keys[1] onward. The
// backward loop then runs k from size−2 down to 0.
TEST_F(DecoderVideoTest, StepsToTheNextAndThePreviousKeyFrame) {
  ASSERT_TRUE(dec_.Decode(-1));
  std::vector<int64_t> keys;
  for (const auto& f : frames_)
    if (f.key) keys.push_back(f.pts);
  ASSERT_GE(keys.size(), 3u);
  for (size_t k = 1; k < keys.size(); ++k) {
    ASSERT_TRUE(dec_.DecodeNextKeyFrame(-1)) << dec_.LastErrMsg();
    EXPECT_NEAR(dec_.FrameInfo().PTS, keys[k], 1000);
    EXPECT_TRUE(dec_.FrameInfo().IsKeyFrame);
  }
  for (size_t k = keys.size() - 1; k-- > 0;) {
    ASSERT_TRUE(dec_.DecodePreviousKeyFrame(-1)) << dec_.LastErrMsg();
    EXPECT_NEAR(dec_.FrameInfo().PTS, keys[k], 1000);
    EXPECT_TRUE(dec_.FrameInfo().IsKeyFrame);
  }
  // From between two key frames, the one before.
  DecodeTo(13);
  // Frame 13 lies past frames_[10], and stepping back must land on frames_[10] rather than on the
  // key frame last visited.
  ASSERT_TRUE(dec_.DecodePreviousKeyFrame(-1));
  EXPECT_NEAR(dec_.FrameInfo().PTS, frames_[10].pts, 1000);
}

TEST_F(DecoderVideoTest, StepsBackOneFrame) {
  // For each n, stepping back one frame from frame n must yield frame n−1, down to frame 1, which
  // steps back to the first frame.
  for (int n : {13, 10, 31, 1}) {
    SCOPED_TRACE(n);
    DecodeTo(n);
    ASSERT_TRUE(dec_.DecodePreviousFrame(-1)) << dec_.LastErrMsg();
    EXPECT_NEAR(dec_.FrameInfo().PTS, frames_[size_t(n - 1)].pts, 1000);
  }
}

// With dtBoth each call returns a picture or an audio chunk, until drError at the end of the
// stream.
TEST_F(DecoderVideoTest, DecodesVideoAndAudioSideBySide) {
  int pictures = 0;
  int64_t audioBytes = 0;
  for (;;) {
    const TDecodeResult r = dec_.Decode(dtBoth);
    if (r == drError) break;
    if (r == drVideo) ++pictures;
    if (r == drAudio) audioBytes += dec_.WaveInfo().Size;
  }
  EXPECT_EQ(dec_.LastErrMsg(), "TFFDecoder.Decode() for video and/or audio: stream eof reached.");
  EXPECT_EQ(pictures, 50);
  const std::string ref = WorkDir() + "/h264.audio.raw";
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -i '" + file_ +
                         "' -map 0:a -ar 44100 -ac 2 -f s16le '" + ref + "'"));
  // The summed chunk sizes must equal the byte count of the tool's 44.1 kHz stereo 16-bit
  // little-endian decode.
  EXPECT_EQ(audioBytes, int64_t(ReadBytes(ref).size()));

  // Only one kind when asked for one.
  ASSERT_TRUE(dec_.Seek(0, {}));
  // After a seek, asking for one kind yields only that kind, ten calls in a row.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dec_.Decode(dtAudio), drAudio);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(dec_.Decode(dtVideo), drVideo);
}

// Without deinterlacing, the first comb.nut picture alternates luma lines: row 0 reads 200 and row
// 1 reads 50.
TEST_F(DecoderVideoTest, DeinterlacingBlendsTheSecondFieldAndRefusesFormatsItCannotHandle) {
  TFFDecoder comb;
  ASSERT_TRUE(comb.LoadFile(Fixture("comb.nut"))) << comb.LastErrMsg();
  ASSERT_TRUE(comb.Decode(-1));
  const TFrameInfo& plain = comb.FrameInfo();
  ASSERT_EQ(plain.PixFmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(plain.Picture.data[0][0], 200);
  EXPECT_EQ(plain.Picture.data[0][plain.Picture.linesize[0]], 50);

  // The setting applies from the next Decode, so the second picture is the one checked.
  comb.SetDeinterlace(true);
  ASSERT_TRUE(comb.Decode(-1));
  const TFrameInfo& f = comb.FrameInfo();
  ASSERT_TRUE(comb.Deinterlace());
  // Every luma sample of the deinterlaced picture must read 200.
  for (int y = 0; y < f.Height; ++y)
    for (int x = 0; x < f.Width; ++x)
      ASSERT_EQ(f.Picture.data[0][y * f.Picture.linesize[0] + x], 200) << x << "," << y;
  // Chroma planes are flat and stay so.
  EXPECT_EQ(f.Picture.data[1][f.Picture.linesize[1] * 3 + 5], 128);

  TLogRecorder log;
  TFFDecoder rgb;
  ASSERT_TRUE(rgb.LoadFile(Fixture("rgb.nut"))) << rgb.LastErrMsg();
  rgb.SetDeinterlace(true);
  ASSERT_TRUE(rgb.Decode(-1));
  EXPECT_TRUE(rgb.FrameInfo().Ready);
  EXPECT_EQ(rgb.FrameInfo().PixFmt, AV_PIX_FMT_RGB24);
  // For RGB24 the picture is still delivered, but Deinterlace() turns false and the failure is
  // only logged.
  EXPECT_FALSE(rgb.Deinterlace());
  EXPECT_TRUE(log.Contains("deinterlacing failed."));
}

// A still image decodes; a second Decode also succeeds, but Seek is refused with the format's
// name.
TEST_F(DecoderVideoTest, AStillImageDecodesOnceAndCannotSeek) {
  TFFDecoder still;
  ASSERT_TRUE(still.LoadFile(Fixture("cover.png"), "image2")) << still.LastErrMsg();
  EXPECT_EQ(still.FormatName(), "image2");
  ASSERT_TRUE(still.Decode(-1)) << still.LastErrMsg();
  EXPECT_EQ(still.FrameInfo().Width, 64);
  EXPECT_TRUE(still.Decode(-1));
  EXPECT_FALSE(still.Seek(0, {}));
  EXPECT_EQ(still.LastErrMsg(), "\"image2\" format cannot to be seeked.");
}

// The context is opened and probed outside the decoder, which only borrows it.
TEST_F(DecoderVideoTest, AContextOpenedElsewhereIsReadButNeitherDecodedNorClosed) {
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(av::avformat_open_input(&ctx, file_.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(av::avformat_find_stream_info(ctx, nullptr), 0);
  TFFDecoder other;
  other.SetFileHandle(ctx);
  EXPECT_EQ(other.FileHandle(), ctx);
  EXPECT_EQ(other.StreamCount(), 2);
  EXPECT_EQ(other.VideoStreamInfos(-1).Width, 160);
  // Decoding a borrowed context throws instead of returning false.
  try {
    other.Decode(-1);
    ADD_FAILURE() << "decoding a borrowed context must raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
  }
  // CloseFile drops the handle, and StreamCount falls back to −1.
  other.CloseFile();
  EXPECT_EQ(other.FileHandle(), nullptr);
  EXPECT_EQ(other.StreamCount(), -1);
  // Still open: the decoder left it alone.
  EXPECT_EQ(ctx->nb_streams, 2u);
  AVPacket* pkt = av::av_packet_alloc();
  // The context still reads packets after CloseFile; the test closes it itself.
  EXPECT_GE(av::av_read_frame(ctx, pkt), 0);
  av::av_packet_free(&pkt);
  av::avformat_close_input(&ctx);
}

}  // namespace
