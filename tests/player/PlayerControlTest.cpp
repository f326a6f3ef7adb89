// Control of a running playback: switching to another audio stream changes what is heard,
// filter commands change the audio filter's level now or at a stream time, and option
// strings reach the decoder; each refusal with its text.
#include <cmath>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

// The samples handed to the device, each buffer with its stream time (audio hook; on the
// device's thread).
struct TAudioTap {
  // Guards `buffers` and `rate`, which the device's thread writes while the test thread reads
  // them.
  std::mutex lock;
  // Each buffer's stream time in µs, with its interleaved 16-bit samples.
  std::vector<std::pair<int64_t, std::vector<int16_t>>> buffers;
  // Sample rate of the last stereo buffer; it stays 0 until one arrives.
  int rate = 0;

  // Must be attached before `TryOpen` so that the first buffers are captured too.
  void Attach(TFXPlayer& player) {
    player.SetAudioHook(true);
    player.OnAudioHook = [this](TFFBaseComponent*, int64_t pts, uint8_t* data, int size, int sampleRate, int channels) {
      // Only stereo buffers are kept, which is why the test media is made with `-ac 2`.
      if (channels != 2) return;
      std::lock_guard<std::mutex> l(lock);
      rate = sampleRate;
      const auto* s = reinterpret_cast<const int16_t*>(data);
      // `size` counts bytes, so a 4096-byte buffer gives 2048 `int16_t` values, or 1024 stereo
      // frames.
      buffers.emplace_back(pts, std::vector<int16_t>(s, s + size / 2));
    };
  }
  // The samples of the buffers whose time lies in [from, to) µs.
  std::vector<int16_t> Between(int64_t from, int64_t to) {
    std::lock_guard<std::mutex> l(lock);
    std::vector<int16_t> out;
    // A buffer is taken whole by its start time, even when it runs past `to`; buffers without a
    // time are skipped.
    for (const auto& [pts, samples] : buffers)
      if (pts != AV_NOPTS_VALUE && pts >= from && pts < to) out.insert(out.end(), samples.begin(), samples.end());
    return out;
  }
};

// False until a position has been reported; after that, true once the latest one is beyond `us`.
bool PositionPassed(TRecorder& rec, int64_t us) {
  std::lock_guard<std::mutex> l(rec.lock);
  return !rec.positions.empty() && rec.positions.back().second > us;
}

TEST(PlayerStreams, SwitchingTheAudioStreamPlaysTheOtherTone) {
  const std::string file = MakeMedia(
      "two-tones.mkv",
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -f lavfi -i sine=frequency=1000:sample_rate=44100 "
      "-t 4 -map 0 -map 1 -ac 2 -c:a pcm_s16le");
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TAudioTap tap;
  tap.Attach(*player);
  EXPECT_EQ(player->AudioStreamIndex(), -1) << "no stream open";
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  // Playing past 1 s makes sure the first tone fills the window checked at the end.
  ASSERT_TRUE(PumpUntil([&] { return PositionPassed(rec, 1000000); }));
  ASSERT_EQ(player->AudioStreamIndex(), 0);

  // Refusals leave the stream playing.
  struct {
    std::function<void()> write;
    const char* error;
  } refusals[] = {
      {[&] { player->SetAudioStreamIndex(2); }, "the stream index is invalid."},
      {[&] { player->SetAudioStreamIndex(-1); }, "the stream index is invalid."},
      {[&] { player->SetVideoStreamIndex(1); }, "the current stream is invalid."},
      {[&] { player->SetSubtitleStreamIndex(1); }, "the stream type is not matched."},
  };
  for (const auto& r : refusals) {
    r.write();
    EXPECT_EQ(player->LastErrMsg(), r.error);
    EXPECT_EQ(player->AudioStreamIndex(), 0);
  }

  player->SetAudioStreamIndex(1);
  EXPECT_EQ(player->AudioStreamIndex(), 1);
  // The last position reported when the switch was asked, in µs.
  const int64_t switchedAt = [&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.positions.back().second;
  }();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  player->Stop(true);

  const int rate = tap.rate;
  ASSERT_EQ(rate, 44100);
  // Before the switch, only the 440 Hz tone, within 5 Hz.
  EXPECT_NEAR(ToneFrequency(tap.Between(0, 900000), rate), 440.0, 5.0);
  // Well after the switch (the device was still playing what it held): only the other tone.
  const std::vector<int16_t> after = tap.Between(switchedAt + 500000, 4000000);
  // `rate / 2` is 22050 values, which with two interleaved channels is a quarter second.
  ASSERT_GT(after.size(), size_t(rate / 2));
  EXPECT_NEAR(ToneFrequency(after, rate), 1000.0, 5.0);
}

TEST(PlayerFilters, CommandsChangeTheLevelNowAndAtAStreamTime) {
  const std::string sine =
      MakeMedia("level.wav", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2 -c:a pcm_s16le");
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TAudioTap tap;
  tap.Attach(*player);
  // The graph's single volume filter gets the parsed name `Parsed_volume_0` used below.
  player->SetAudioFilters("volume=1");
  // With no open stream there is no graph yet, so the command is refused.
  EXPECT_FALSE(player->SendAudioFilterCommand("Parsed_volume_0", "volume", "0.5", 0));
  EXPECT_EQ(player->LastErrMsg(), "filter is not available");

  ASSERT_TRUE(player->TryOpen(sine, false)) << player->LastErrMsg();
  // Waiting past 0.7 s lets the full-level window [0, 0.6 s) play before any change.
  ASSERT_TRUE(PumpUntil([&] { return PositionPassed(rec, 700000); }));
  EXPECT_FALSE(player->SendAudioFilterCommand("no_such_filter", "volume", "0.5", 0));
  // `rfind(..., 0) == 0` checks that the message starts with this text.
  EXPECT_EQ(player->LastErrMsg().rfind("avfilter_graph_send_command() failed", 0), 0u) << player->LastErrMsg();
  // The WAV has no pictures, so there is no video filter to reach.
  EXPECT_FALSE(player->SendVideoFilterCommand("Parsed_volume_0", "volume", "0.5", 0));
  EXPECT_EQ(player->LastErrMsg(), "filter is not available");

  ASSERT_TRUE(player->SendAudioFilterCommand("Parsed_volume_0", "volume", "0.5", 0)) << player->LastErrMsg();
  // Queued for stream time 2.0, which is why the quarter level is checked only from 2.1 s on.
  ASSERT_TRUE(player->QueueAudioFilterCommand("Parsed_volume_0", "volume", "0.25", 0, 2.0)) << player->LastErrMsg();
  const int64_t sentAt = [&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.positions.back().second;
  }();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  player->Stop(true);

  const int full = PeakOf(tap.Between(0, 600000));
  // A loud peak keeps half and quarter levels clearly apart within the tolerance of 2.
  ASSERT_GT(full, 2000);
  // The filter works ahead of the device: the sent level shows well after the position seen.
  ASSERT_LT(sentAt + 500000, 1900000) << "the machine was too slow to tell the two changes apart";
  // For example, a full peak of 16000 should give 8000 here and 4000 on the next line.
  EXPECT_NEAR(PeakOf(tap.Between(sentAt + 500000, 1900000)), full / 2, 2);
  EXPECT_NEAR(PeakOf(tap.Between(2100000, 3000000)), full / 4, 2);
}

TEST(PlayerOptions, OptionStringsReachTheDecoder) {
  // Key frames every 5 pictures: a decoder told to skip the others shows only those.
  const std::string video = MakeMedia("gop5.mkv", "-f lavfi -i testsrc=size=64x48:rate=25 -t 2 -c:v mpeg4 -g 5 -bf 0");
  struct {
    const char* options;
    int64_t step;  // between the pictures shown, µs
  } cases[] = {{"", 40000}, {"-skip_frame nokey", 200000}};
  for (const auto& c : cases) {
    auto player = MakePlayer(false);
    TRecorder rec;
    Attach(*player, rec);
    std::vector<int64_t> pts;
    player->OnDisplayVideo = [&](TFFBaseComponent*, platform::TBitmap*, float, int64_t t) { pts.push_back(t); };
    // Without frame dropping, every decoded picture is shown, so the gaps stay exact.
    player->set_framedrop(0);
    // Set before the open so that the decoder gets these options.
    ASSERT_TRUE(player->DefaultOptions(c.options)) << player->LastErrMsg();
    ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
    PumpFor(100);
    player->Stop(true);
    // A 2 s clip gives at least 2000000/40000 - 1 = 49 or 2000000/200000 - 1 = 9 pictures.
    ASSERT_GE(pts.size(), size_t(2000000 / c.step - 1)) << c.options;
    for (size_t i = 1; i < pts.size(); i++) ASSERT_EQ(pts[i] - pts[i - 1], c.step) << c.options << " picture " << i;
  }
}

TEST(PlayerOptions, DefaultOptionsSetsEachPairAndSkipsStrayWords) {
  auto player = MakePlayer(false);
  TLogLines log;
  // `stray` has no leading dash and no pair, so it is logged and skipped while both pairs are
  // still set.
  EXPECT_TRUE(player->DefaultOptions("-probesize 5000000 stray -skip_frame nokey"));
  PumpFor(50);
  EXPECT_TRUE(log.Contains("Invalid option found while parsing options, ignore"));
  // `probesize` lands among the format options, while `skip_frame` lands among the codec options.
  const AVDictionaryEntry* probesize = av::av_dict_get(player->FOptions.Fformat_opts, "probesize", nullptr, 0);
  ASSERT_NE(probesize, nullptr);
  EXPECT_STREQ(probesize->value, "5000000");
  const AVDictionaryEntry* skip = av::av_dict_get(player->FOptions.Fcodec_opts, "skip_frame", nullptr, 0);
  ASSERT_NE(skip, nullptr);
  EXPECT_STREQ(skip->value, "nokey");

  // An unknown option fails the whole call, and the message names that option.
  EXPECT_FALSE(player->DefaultOptions("-no_such_option 1"));
  EXPECT_NE(player->LastErrMsg().find("no_such_option"), std::string::npos) << "[" << player->LastErrMsg() << "]";
}

}  // namespace
