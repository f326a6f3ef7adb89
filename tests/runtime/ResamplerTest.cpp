// The shared audio resampler on frames made in memory: counts across rate changes and the
// flush, pass-through, interleaving, a source change mid-stream, reset and refused formats.
#include <cmath>
#include <cstring>

#include "DecoderTestSupport.h"
#include "Src/runtime/FFResampler.h"

using namespace decoder_test;

namespace {

// An audio frame over planes of its own; every sample of channel c is level(c).
class TTestFrame {
 public:
  TTestFrame(AVSampleFormat format, int channels, int rate, int samples,
             float (*level)(int channel)) {
    const bool planar = format == AV_SAMPLE_FMT_FLTP;
    planes_.assign(planar ? channels : 1, std::vector<float>());
    for (int c = 0; c < int(planes_.size()); ++c)
      planes_[c].resize(size_t(samples) * (planar ? 1 : channels));
    for (int i = 0; i < samples; ++i)
      for (int c = 0; c < channels; ++c) {
        if (planar)
          planes_[c][i] = level(c);
        else
          planes_[0][size_t(i) * channels + c] = level(c);
      }
    for (size_t c = 0; c < planes_.size(); ++c)
      pointers_.push_back(reinterpret_cast<uint8_t*>(planes_[c].data()));
    std::memset(&frame_, 0, sizeof frame_);
    for (size_t c = 0; c < pointers_.size() && c < AV_NUM_DATA_POINTERS; ++c)
      frame_.data[c] = pointers_[c];
    frame_.extended_data = pointers_.data();
    frame_.nb_samples = samples;
    frame_.format = format;
    frame_.sample_rate = rate;
    av::av_channel_layout_default(&frame_.ch_layout, channels);
  }
  const AVFrame* get() const { return &frame_; }
  AVFrame* mutable_frame() { return &frame_; }

 private:
  std::vector<std::vector<float>> planes_;
  std::vector<uint8_t*> pointers_;
  AVFrame frame_;
};

float Half(int) { return 0.5f; }
float LeftRight(int c) { return c == 0 ? 0.25f : -0.5f; }

int16_t SampleAt(const std::vector<uint8_t>& bytes, size_t index) {
  int16_t v;
  std::memcpy(&v, bytes.data() + index * 2, 2);
  return v;
}

// Feeds `frames` frames of `samples` each and returns the stereo s16 frames that come out.
long Feed(TAudioResampler& r, std::vector<uint8_t>& out, int rate, int frames, int samples) {
  const size_t before = out.size();
  for (int i = 0; i < frames; ++i) {
    TTestFrame f(AV_SAMPLE_FMT_FLTP, 2, rate, samples, Half);
    EXPECT_GE(r.Convert(f.get(), out), 0) << r.LastError();
  }
  return long(out.size() - before) / 4;
}

using ResamplerTest = DecoderFixture;

TEST_F(ResamplerTest, RateConversionWithFlushGivesEveryOutputSampleAtTheRightLevel) {
  TAudioResampler r;
  std::vector<std::string> notes;
  r.OnLog = [&](TLogLevel, const std::string& t) { notes.push_back(t); };
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16));
  std::vector<uint8_t> out;
  const long before = Feed(r, out, 48000, 10, 4800);
  // The filter holds some samples back until the end...
  EXPECT_LT(before, 44100);
  const int flushed = r.Flush(out);
  ASSERT_GE(flushed, 0) << r.LastError();
  // ...and the flush gives them: one second in, one second out.
  EXPECT_NEAR(double(out.size() / 4), 44100.0, 1.0);
  EXPECT_EQ(r.Flush(out), 0);
  // A steady level comes out steady once the filter has settled.
  for (size_t i = 2000; i < 40000; i += 997) EXPECT_NEAR(SampleAt(out, i), 16384, 2) << i;
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "need resample 48000 Hz fltp 2 channels to 44100 Hz s16 2 channels");
}

TEST_F(ResamplerTest, AFrameInTheTargetFormatIsCopiedAsItIs) {
  TAudioResampler r;
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_FLT));
  TTestFrame f(AV_SAMPLE_FMT_FLT, 2, 44100, 300, LeftRight);
  std::vector<uint8_t> out = {1, 2, 3};
  ASSERT_EQ(r.Convert(f.get(), out), 300 * 2 * 4);
  EXPECT_FALSE(r.Converting());
  // Appended after what the buffer held.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(std::memcmp(out.data() + 3, f.get()->data[0], 2400), 0);
}

TEST_F(ResamplerTest, APlanarTargetStandsForItsInterleavedTwin) {
  TAudioResampler r;
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16P));
  EXPECT_EQ(r.Target().SampleFormat, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(r.TargetFrameBytes(), 4);
  TTestFrame f(AV_SAMPLE_FMT_FLTP, 2, 44100, 256, LeftRight);
  std::vector<uint8_t> out;
  ASSERT_EQ(r.Convert(f.get(), out), 256 * 4) << r.LastError();
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(SampleAt(out, 2 * i), 8192);
    EXPECT_EQ(SampleAt(out, 2 * i + 1), -16384);
  }
}

TEST_F(ResamplerTest, ASourceChangeKeepsTheOldFormatsHeldSamplesAndMakesANewContext) {
  TAudioResampler r;
  std::vector<std::pair<TAudioFormatInfo, TAudioFormatInfo>> changes;
  r.OnSourceChange = [&](const TAudioFormatInfo& a, const TAudioFormatInfo& b) {
    changes.emplace_back(a, b);
  };
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16));
  std::vector<uint8_t> out;
  Feed(r, out, 32000, 10, 3200);
  Feed(r, out, 48000, 10, 4800);
  ASSERT_GE(r.Flush(out), 0);
  // One second of each: nothing of the first part is lost at the change.
  EXPECT_NEAR(double(out.size() / 4), 88200.0, 2.0);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first.SampleRate, 32000);
  EXPECT_EQ(changes[0].second.SampleRate, 48000);
  EXPECT_EQ(changes[0].second.SampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(r.Source().SampleRate, 48000);
}

TEST_F(ResamplerTest, ResetDropsTheHeldSamplesAndKeepsConverting) {
  TAudioResampler r;
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16));
  std::vector<uint8_t> out;
  Feed(r, out, 48000, 1, 4800);
  r.Reset();
  std::vector<uint8_t> rest;
  EXPECT_EQ(r.Flush(rest), 0);
  // The next second after the reset comes out whole, as from a fresh start.
  Feed(r, rest, 48000, 10, 4800);
  ASSERT_GE(r.Flush(rest), 0);
  EXPECT_NEAR(double(rest.size() / 4), 44100.0, 1.0);
}

TEST_F(ResamplerTest, FreeForgetsTheSourceSoTheNextFrameStartsAfresh) {
  TAudioResampler r;
  int changes = 0;
  r.OnSourceChange = [&](const TAudioFormatInfo&, const TAudioFormatInfo&) { ++changes; };
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16));
  std::vector<uint8_t> out;
  Feed(r, out, 48000, 1, 480);
  r.Free();
  EXPECT_FALSE(r.HasSource());
  EXPECT_FALSE(r.Converting());
  Feed(r, out, 32000, 1, 320);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(r.Converting());
}

// Drift compensation: each frame asked longer comes out longer by about as much, at the
// frame's level; asked at its own length it comes out as it went in. Frames of the target
// format get a context for it, and keep it.
TEST_F(ResamplerTest, CompensationStretchesEachFrameToTheWantedLength) {
  struct {
    int extra;  // samples wanted beyond the frame's 1024
  } cases[] = {{0}, {40}, {-40}};
  for (const auto& c : cases) {
    TAudioResampler r;
    ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_FLT));
    std::vector<uint8_t> out;
    const int frames = 30, samples = 1024;
    for (int i = 0; i < frames; ++i) {
      TTestFrame f(AV_SAMPLE_FMT_FLT, 2, 44100, samples, LeftRight);
      ASSERT_GE(r.Convert(f.get(), out, samples + c.extra), 0) << r.LastError();
    }
    EXPECT_EQ(r.Converting(), c.extra != 0) << c.extra;
    const long got = long(out.size() / 8);
    if (c.extra == 0) {
      EXPECT_EQ(got, long(frames) * samples);
    } else {
      // The context's filter holds back a few samples; the stretch is all the rest.
      EXPECT_NEAR(double(got), double(frames) * (samples + c.extra), 64.0) << c.extra;
    }
    // A constant signal keeps its level in both channels once the filter has settled.
    for (long i = got / 2; i < got / 2 + 100; ++i) {
      float left, right;
      std::memcpy(&left, out.data() + i * 8, 4);
      std::memcpy(&right, out.data() + i * 8 + 4, 4);
      ASSERT_NEAR(left, 0.25f, 1e-3) << c.extra << " sample " << i;
      ASSERT_NEAR(right, -0.5f, 1e-3) << c.extra << " sample " << i;
    }
  }
}

TEST_F(ResamplerTest, UnusableFormatsAreRefusedWithATextAndNothingAppended) {
  {
    TAudioResampler r;
    TTestFrame f(AV_SAMPLE_FMT_FLTP, 2, 48000, 64, Half);
    std::vector<uint8_t> out;
    EXPECT_LT(r.Convert(f.get(), out), 0);
    EXPECT_EQ(r.LastError(), "no output format set");
    EXPECT_TRUE(out.empty());
  }
  struct Target {
    int channels, rate;
    AVSampleFormat format;
  };
  for (const Target& t : {Target{0, 44100, AV_SAMPLE_FMT_S16}, Target{2, 0, AV_SAMPLE_FMT_S16},
                          Target{2, 44100, AV_SAMPLE_FMT_NONE}, Target{2, 44100, AV_SAMPLE_FMT_NB}}) {
    TAudioResampler r;
    EXPECT_FALSE(r.SetTarget(t.channels, t.rate, t.format));
    EXPECT_EQ(r.LastError().rfind("Can not resample to ", 0), 0u) << r.LastError();
  }

  TAudioResampler r;
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16));
  // A frame that claims no rate, or no channels, cannot be converted.
  for (int which = 0; which < 2; ++which) {
    TTestFrame f(AV_SAMPLE_FMT_FLTP, 2, 48000, 64, Half);
    if (which == 0) f.mutable_frame()->sample_rate = 0;
    else av::av_channel_layout_default(&f.mutable_frame()->ch_layout, 0);
    std::vector<uint8_t> out = {9};
    EXPECT_LT(r.Convert(f.get(), out), 0);
    EXPECT_EQ(r.LastError().rfind("Can not resample ", 0), 0u) << r.LastError();
    EXPECT_EQ(out, std::vector<uint8_t>{9});
  }
}

TEST_F(ResamplerTest, ALayoutMaskThatDisagreesWithTheChannelCountGivesTheDefaultLayout) {
  TAudioResampler r;
  // A 5.1 mask for two channels: the byte counts follow the channel count.
  ASSERT_TRUE(r.SetTarget(2, 44100, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_5POINT1));
  TTestFrame f(AV_SAMPLE_FMT_FLTP, 2, 44100, 100, LeftRight);
  std::vector<uint8_t> out;
  ASSERT_EQ(r.Convert(f.get(), out), 100 * 4) << r.LastError();
  EXPECT_EQ(SampleAt(out, 0), 8192);
  EXPECT_EQ(SampleAt(out, 1), -16384);
}

}  // namespace
