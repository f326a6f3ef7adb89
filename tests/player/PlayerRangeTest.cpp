// The Cutter's preview: a range played from StartTime for PlayTime reaches the device as
// exactly those samples, in order, then the player pauses and rewinds to the range start.
#include <cstdio>
#include <cstdlib>

#include "PlayerTestSupport.h"
#include "Src/player/FXPlayInternal.h"
#include "WavePlayTestSupport.h"

using namespace player_test;

namespace {

constexpr int kRate = 44100;
constexpr int64_t kStart = 10000000;
constexpr int64_t kLength = 2000000;

struct RangeCase {
  const char* name;
  bool sdl;
};

class PlayerRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PlayerRange, PlaysExactlyTheRangeThenPausesAndRewinds) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/disk.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  const std::string output = sdl ? disk : playcore_test::AlsaFileDeviceOutput();

  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(kStart);
  player->SetPlayTime(kLength);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  // A rewind that sounded while paused would reach the device meanwhile.
  PumpFor(400);
  EXPECT_EQ(player->PlayState(), psPause);
  player->Stop(true);

  const std::vector<TPlayState> states = rec.States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], psPlay);
  EXPECT_EQ(states[1], psPause);

  const std::vector<int16_t> pcm = ReadPCM(output);
  const TRun sound = FindRun(pcm);
  ASSERT_GE(sound.begin, 0) << "nothing but silence reached the device";
  const int16_t* frames = pcm.data();
  auto index = [&](int64_t frame) { return FrameIndex(frames + 2 * frame); };
  EXPECT_EQ(index(sound.begin), kStart * kRate / 1000000);
  int64_t length = 1;
  while (length < sound.length && index(sound.begin + length) == index(sound.begin + length - 1) + 1)
    length++;
  // The last frame played is the one before the end, whatever the device still held then.
  EXPECT_EQ(length, kLength * kRate / 1000000);

  // After the range nothing sounds: the player is paused, and its rewind (a seek while
  // paused) makes the new place known without playing it.
  const TRun after = FindRun(pcm, sound.begin + length);
  EXPECT_LT(after.begin, 0) << "frame " << index(after.begin) << " sounded after the range";

  std::lock_guard<std::mutex> l(rec.lock);
  ASSERT_FALSE(rec.positions.empty());
  // The disk driver is no sound card: under load a late buffer makes the audio clock's guess
  // at what is heard jump, so the end may be told up to three device buffers late. Positions
  // never go back though, but by the rewind: the first position back at the range start
  // after the range was played.
  constexpr int64_t kJitter = 3 * 2048 * 1000000LL / kRate;
  size_t n = 0;
  int64_t highest = 0;
  for (; n < rec.positions.size(); n++) {
    const int64_t pos = rec.positions[n].second;
    if (highest >= kStart + kLength - kJitter && pos < kStart + kJitter) break;  // the rewind
    EXPECT_GE(pos, kStart) << "position " << n;
    EXPECT_LE(pos, kStart + kLength + kJitter) << "position " << n;
    EXPECT_GE(pos, highest) << "position " << n << " went back";
    if (n > 0) {
      EXPECT_GT(std::llabs(pos - rec.positions[n - 1].second), player->PositionInterval());
    }
    highest = std::max(highest, pos);
  }
  EXPECT_GT(n, 10u) << "positions should keep coming while the range plays";
  EXPECT_GE(highest, kStart + kLength - kJitter);
  ASSERT_LT(n, rec.positions.size()) << "no position after the rewind";
  EXPECT_NEAR(double(rec.positions[n].second), double(kStart), double(kJitter));
  // Paused at the range start, the position stays there, also when the stop is told.
  for (size_t m = n; m < rec.positions.size(); m++)
    EXPECT_EQ(rec.positions[m].second, rec.positions[n].second) << "position " << m << " moved while paused at the range start";
}

// The audio hook is handed what sounds of a range: its first sample is Begin's, its last the one
// before End, each chunk's time is where its samples end, and nothing past End follows.
TEST_P(PlayerRange, TheAudioHookGetsExactlyTheRange) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/hook.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);

  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  struct TChunk {
    int64_t apts;
    std::vector<int64_t> frames;  // the frame indices the chunk holds
  };
  std::mutex lock;
  std::vector<TChunk> chunks;
  player->SetAudioHook(true);
  player->OnAudioHook = [&](TFFBaseComponent*, int64_t apts, uint8_t* samples, int size, int rate, int channels) {
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(channels, 2);
    TChunk chunk{apts, {}};
    const auto* pcm = reinterpret_cast<const int16_t*>(samples);
    for (int i = 0; i + 1 < size / 2; i += 2) chunk.frames.push_back(FrameIndex(pcm + i));
    std::lock_guard<std::mutex> l(lock);
    chunks.push_back(std::move(chunk));
  };
  player->SetStartTime(kStart);
  player->SetPlayTime(kLength);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  // A chunk handed over after the range's end would come within a device buffer or two.
  PumpFor(200);
  player->Stop(true);

  std::lock_guard<std::mutex> l(lock);
  ASSERT_FALSE(chunks.empty()) << "the hook was never called";
  int64_t expected = kStart * kRate / 1000000;
  for (size_t n = 0; n < chunks.size(); n++) {
    const TChunk& c = chunks[n];
    ASSERT_FALSE(c.frames.empty()) << "chunk " << n << " is empty";
    EXPECT_EQ(c.frames.front(), expected) << "chunk " << n << " does not follow the one before";
    for (size_t i = 1; i < c.frames.size(); i++) ASSERT_EQ(c.frames[i], c.frames[i - 1] + 1) << "chunk " << n;
    expected = c.frames.back() + 1;
    EXPECT_NEAR(double(c.apts), (c.frames.back() + 1) * 1000000.0 / kRate, 1.0)
        << "chunk " << n << ": its time is not where its samples end";
  }
  EXPECT_EQ(expected, (kStart + kLength) * kRate / 1000000) << "the hook's last sample is not the one before End";
}

// Pictures come from the key frame before the place a range starts: the video clock reads
// their times, but no position before the range's begin is told, nor one past its end.
TEST_P(PlayerRange, AVideoRangeTellsNoPositionOutsideIt) {
  const std::string video = SharedMedia("range-video.mp4",
                                        "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                        "-t 4 -c:v mpeg4 -g 50 -c:a aac -ac 2");
  constexpr int64_t kBegin = 1500000, kRange = 1000000;
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/video.raw";
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(kBegin);
  player->SetPlayTime(kRange);
  ASSERT_TRUE(player->TryOpen(video, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  player->Stop(true);
  std::lock_guard<std::mutex> l(rec.lock);
  ASSERT_GT(rec.positions.size(), 5u);
  for (size_t n = 0; n < rec.positions.size(); n++) {
    EXPECT_GE(rec.positions[n].second, kBegin) << "position " << n << " lies before the range's begin";
    EXPECT_LE(rec.positions[n].second, kBegin + kRange) << "position " << n << " lies past the range's end";
  }
}

// An open made paused plays nothing: a seek then tells its place and stays there until the
// resume, which is told and plays from exactly that place.
TEST_P(PlayerRange, AnOpenMadePausedStaysAtASeeksPlaceUntilTheResume) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/openpaused.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  const std::string output = sdl ? disk : playcore_test::AlsaFileDeviceOutput();
  constexpr int64_t kTarget = 5000000;

  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  auto lastPosition = [&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.positions.empty() ? int64_t(-1) : rec.positions.back().second;
  };
  ASSERT_TRUE(player->TryOpen(wav, true)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  player->Seek(kTarget, TSeekFlags{}, true);
  ASSERT_TRUE(PumpUntil([&] { return lastPosition() >= kTarget; })) << "the new place was not told";
  PumpFor(600);
  EXPECT_EQ(player->PlayState(), psPause);
  EXPECT_LT(lastPosition(), kTarget + player->PositionInterval()) << "the place moved on while paused";
  player->Resume();
  ASSERT_TRUE(PumpUntil([&] { return lastPosition() > kTarget + 500000; }));
  player->Stop(true);

  EXPECT_EQ(rec.States(), (std::vector<TPlayState>{psPause, psResume, psStop}));
  const std::vector<int16_t> pcm = ReadPCM(output);
  const TRun sound = FindRun(pcm);
  ASSERT_GE(sound.begin, 0) << "nothing played after the resume";
  EXPECT_EQ(FrameIndex(pcm.data() + 2 * sound.begin), kTarget * kRate / 1000000);
}

// Paused, a seek plays nothing, neither the new place nor what was left of the old one; the
// new place is told as the position, and the resume plays from exactly there.
TEST_P(PlayerRange, ASeekWhilePausedPlaysNothingAndTheResumeStartsAtItsPlace) {
  const std::string wav = MakeIndexWav("index.wav", 13);
  const bool sdl = GetParam().sdl;
  const std::string disk = WorkDir() + "/paused.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  const std::string output = sdl ? disk : playcore_test::AlsaFileDeviceOutput();
  constexpr int64_t kTarget = 6000000;

  auto player = MakePlayer(sdl);
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  auto lastPosition = [&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return rec.positions.empty() ? int64_t(-1) : rec.positions.back().second;
  };
  ASSERT_TRUE(PumpUntil([&] { return lastPosition() > 700000; }));
  player->Pause();
  PumpFor(300);
  // The device's callback runs twice between the ask and the read thread's seek, as it may on
  // a busy machine: what it finds queued then is from before the seek.
  TFXPlayer* p = player.get();
  player->FBeforeSeekServed = [p] {
    int64_t seen = p->Faudio_callback_time;
    int runs = 0;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs < 2 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (p->Faudio_callback_time != seen) {
        seen = p->Faudio_callback_time;
        runs++;
      }
    }
  };
  player->Seek(kTarget, TSeekFlags{}, true);
  ASSERT_TRUE(PumpUntil([&] { return lastPosition() >= kTarget; })) << "the new place was not told";
  PumpFor(500);
  EXPECT_EQ(player->PlayState(), psPause);
  EXPECT_GE(lastPosition(), kTarget);
  EXPECT_LT(lastPosition(), kTarget + 30000) << "the place moved on while paused";
  player->Resume();
  ASSERT_TRUE(PumpUntil([&] { return lastPosition() > kTarget + 700000; }));
  player->Stop(true);

  const std::vector<int16_t> pcm = ReadPCM(output);
  auto index = [&](int64_t frame) { return FrameIndex(pcm.data() + 2 * frame); };
  // Frame 0 of the file is silent itself: the first run starts at its frame 1.
  const TRun before = FindRun(pcm);
  ASSERT_GE(before.begin, 0);
  EXPECT_LE(index(before.begin), 1);
  EXPECT_EQ(index(before.begin + before.length - 1), index(before.begin) + before.length - 1)
      << "what played before the pause is not one piece";
  const TRun after = FindRun(pcm, before.begin + before.length);
  ASSERT_GE(after.begin, 0) << "nothing played after the resume";
  EXPECT_EQ(index(after.begin), kTarget * kRate / 1000000);
  EXPECT_GT(after.length, kRate / 2) << "the sound after the pause came in pieces";
  EXPECT_EQ(index(after.begin + after.length - 1), index(after.begin) + after.length - 1);

  std::lock_guard<std::mutex> l(rec.lock);
  for (size_t n = 0; n < rec.positions.size(); n++) EXPECT_GE(rec.positions[n].second, 0) << "position " << n;
}

INSTANTIATE_TEST_SUITE_P(Devices, PlayerRange,
                         ::testing::Values(RangeCase{"SdlDisk", true}, RangeCase{"WaveFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- Where a range starts and ends, for every format and both outputs ------------------

namespace {

constexpr double kGap1 = 0.25, kGap2 = 5.55;  // seconds: 40 ms of silence in the tone
constexpr int64_t kRangeLength = 1000000;     // µs

// A 437 Hz tone at half scale with two short silent gaps, 8 s, in `ext`'s format at `rate`:
// the gaps mark time, so where a played piece of it started and ended can be told from the
// first gap in it.
std::string MarkedTone(const std::string& ext, const std::string& codec, int rate) {
  char expr[200];
  snprintf(expr, sizeof expr, "aevalsrc=0.5*sin(2*PI*437*t)*(1-between(t\\,%g\\,%g))*(1-between(t\\,%g\\,%g)):s=%d:d=8",
           kGap1, kGap1 + 0.04, kGap2, kGap2 + 0.04, rate);
  return SharedMedia("marked." + ext, std::string("-f lavfi -i '") + expr + "' -ac 2 " + codec);
}

// The file decoded by the ffmpeg tool: frame n is the sound at position n / rate.
std::vector<int16_t> DecodedByTool(const std::string& file, int rate) {
  const std::string raw = WorkDir() + "/decoded.raw";
  const std::string cmd = "ffmpeg -nostdin -v error -y -i '" + file + "' -f s16le -ac 2 -ar " +
                          std::to_string(rate) + " '" + raw + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadPCM(raw);
}

// The first frame from `from` on where the left channel stays quiet for 10 ms (a gap of the
// marked tone, whose loud samples are never that quiet for that long); -1 when none.
int64_t FindGap(const std::vector<int16_t>& pcm, int64_t from, int rate) {
  const int64_t frames = int64_t(pcm.size() / 2);
  int64_t quiet = 0;
  for (int64_t i = std::max<int64_t>(from, 0); i < frames; i++) {
    quiet = std::abs(int(pcm[2 * i])) < 2000 ? quiet + 1 : 0;
    if (quiet == rate / 100) return i - quiet + 1;
  }
  return -1;
}

struct EdgeCase {
  const char* name;
  const char* ext;
  const char* codec;
  int64_t begin;  // µs
  bool sdl;       // SDL's disk driver, else the wave device into ALSA's file device
  int rate = kRate;
};

class PlayerRangeEdges : public ::testing::TestWithParam<EdgeCase> {};

// A range plays from its begin, not from where the seek to it landed (a page of Ogg, a frame
// before or after it), and stops sounding at its end, not once the device's buffers have
// played past it; its positions never lie before its begin.
TEST_P(PlayerRangeEdges, TheSoundIsExactlyTheRangeAndNoPositionLiesBeforeIt) {
  const EdgeCase& c = GetParam();
  const int rate = c.rate;
  const std::string file = MarkedTone(c.ext, c.codec, rate);
  const std::vector<int16_t> source = DecodedByTool(file, rate);
  const int64_t beginFrame = c.begin * rate / 1000000;
  const int64_t endFrame = (c.begin + kRangeLength) * rate / 1000000;
  const int64_t sourceGap = FindGap(source, beginFrame, rate);
  ASSERT_GT(sourceGap, beginFrame);
  ASSERT_LT(sourceGap, beginFrame + rate / 2) << "the marks of the tone are not where they were put";

  const std::string disk = WorkDir() + "/edges.raw";
  std::remove(disk.c_str());
  std::unique_ptr<TDiskAudio> diskAudio;
  if (c.sdl) diskAudio = std::make_unique<TDiskAudio>(disk);
  const std::string output = c.sdl ? disk : playcore_test::AlsaFileDeviceOutput();
  auto player = MakePlayer(c.sdl);
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(c.begin);
  player->SetPlayTime(kRangeLength);
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  player->Stop(true);

  const std::vector<int16_t> played = ReadPCM(output);
  int64_t first = -1;
  const int64_t sounding = SoundingFrames(played, &first);
  ASSERT_GE(first, 0) << "nothing but silence reached the device";
  const int64_t playedGap = FindGap(played, first, rate);
  ASSERT_GT(playedGap, first) << "the range's mark was not played";
  // Where in the source the first played frame lies, and how far that is from the begin; the
  // same for the first frame that was no longer played and the end.
  const int64_t beginOffset = sourceGap - (playedGap - first) - beginFrame;
  const int64_t endOffset = sourceGap + (first + sounding - playedGap) - endFrame;
  std::printf("%s: the range starts %+lld frames (%+.1f ms) from its begin and ends %+lld frames (%+.1f ms) from its end\n",
              c.name, (long long)beginOffset, beginOffset * 1000.0 / rate, (long long)endOffset,
              endOffset * 1000.0 / rate);
  // Within a millisecond, far less than one frame of any of these codecs or one buffer of
  // either device.
  EXPECT_LE(std::llabs(beginOffset), rate / 1000) << beginOffset << " frames";
  EXPECT_LE(std::llabs(endOffset), rate / 1000) << endOffset << " frames";

  std::lock_guard<std::mutex> l(rec.lock);
  ASSERT_FALSE(rec.positions.empty());
  for (size_t n = 0; n < rec.positions.size(); n++) {
    EXPECT_GE(rec.positions[n].second, c.begin) << "position " << n;
    EXPECT_LE(rec.positions[n].second, c.begin + kRangeLength) << "position " << n << " lies past the range's end";
  }
}

// psEnd says that the file was played to its end. A range that ends before the file's end
// pauses (and rewinds) there without it, although its sound was decoded and handed on to the
// end meanwhile; a range that reaches the end tells psEnd before its pause.
struct EndCase {
  const char* name;
  const char* ext;
  const char* codec;
  int64_t beforeFileEnd;  // how far the range's end lies before the file's end, µs
};

class PlayerRangeEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(PlayerRangeEnd, PsEndOnlyWhenTheRangeReachesTheFilesEnd) {
  const EndCase& c = GetParam();
  const std::string file = MarkedTone(c.ext, c.codec, kRate);
  constexpr int64_t kFileEnd = 8000000;
  constexpr int64_t kBegin = 7300000;
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  player->SetStartTime(kBegin);
  player->SetPlayTime(kFileEnd - c.beforeFileEnd - kBegin);
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); })) << player->LastErrMsg();
  // A late psEnd would come while the rewind settles.
  PumpFor(200);
  player->Stop(true);
  const std::vector<TPlayState> expected = c.beforeFileEnd > 0 ? std::vector<TPlayState>{psPlay, psPause, psStop}
                                                               : std::vector<TPlayState>{psPlay, psEnd, psPause, psStop};
  const std::vector<TPlayState> states = rec.States();
  EXPECT_EQ(states, expected) << "states (as numbers): " << ::testing::PrintToString(states);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayerRangeEnd,
                         ::testing::Values(EndCase{"WavBeforeTheEnd", "wav", "-c:a pcm_s16le", 100000},
                                           EndCase{"FlacBeforeTheEnd", "flac", "-c:a flac", 100000},
                                           EndCase{"WavToTheEnd", "wav", "-c:a pcm_s16le", 0},
                                           EndCase{"FlacToTheEnd", "flac", "-c:a flac", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Formats, PlayerRangeEdges,
    ::testing::Values(EdgeCase{"Vorbis", "ogg", "-c:a libvorbis", 5300000, true},
                      EdgeCase{"Mp3", "mp3", "-c:a libmp3lame", 5300000, true},
                      EdgeCase{"Aac", "m4a", "-c:a aac", 5300000, true},
                      EdgeCase{"Flac", "flac", "-c:a flac", 5300000, true},
                      EdgeCase{"Wav", "wav", "-c:a pcm_s16le", 5300000, true},
                      EdgeCase{"Opus", "opus", "-c:a libopus", 5300000, true, 48000},
                      EdgeCase{"Mp3FromZero", "mp3", "-c:a libmp3lame", 0, true},
                      EdgeCase{"AacFromZero", "m4a", "-c:a aac", 0, true},
                      EdgeCase{"VorbisFromZero", "ogg", "-c:a libvorbis", 0, true},
                      EdgeCase{"VorbisWaveFile", "ogg", "-c:a libvorbis", 5300000, false},
                      EdgeCase{"Mp3WaveFile", "mp3", "-c:a libmp3lame", 5300000, false},
                      EdgeCase{"AacWaveFile", "m4a", "-c:a aac", 5300000, false},
                      EdgeCase{"FlacWaveFile", "flac", "-c:a flac", 5300000, false},
                      EdgeCase{"WavWaveFile", "wav", "-c:a pcm_s16le", 5300000, false},
                      EdgeCase{"OpusWaveFile", "opus", "-c:a libopus", 5300000, false, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- Positions after a pause, whatever ends the playback -------------------------------------

namespace {

enum TPausedEnd { peStop, peOpen, peUnload, peFree };

struct PausedEndCase {
  const char* name;
  const char* ext;
  const char* codec;
  int rate;
  TPausedEnd end;
};

class PlayerPausedEnd : public ::testing::TestWithParam<PausedEndCase> {};

// Paused, the position stands where the pause found it, until the playback's psStop, however it
// ends: its clocks are not set running again for the threads to end.
TEST_P(PlayerPausedEnd, NoPositionAfterThePauseDiffersFromThePausedPlace) {
  const PausedEndCase& c = GetParam();
  const std::string file = MarkedTone(c.ext, c.codec, c.rate);
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  TFXPlayer* p = player.get();
  // Where the told positions stand once psPause and psStop have been told.
  size_t atPause = 0, atStop = 0;
  bool paused = false, stopped = false;
  player->OnState = [&](TFFBaseComponent*, TPlayState s) {
    std::lock_guard<std::mutex> l(rec.lock);
    rec.states.push_back(s);
    if (s == psPause && !paused) {
      paused = true;
      atPause = rec.positions.size();
    }
    if (s == psStop && !stopped) {
      stopped = true;
      atStop = rec.positions.size();
    }
  };
  // The audio clock once the play thread has ended, read by the stop that ends the playback.
  std::atomic<bool> seen{false};
  double clockAtEnd = NAN;
  player->FBeforePlayThreadJoined = [p, &seen, &clockAtEnd] {
    if (!seen.exchange(true)) clockAtEnd = get_clock_position(&p->FVideoStateT->audclk);
  };
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(rec.lock);
    return !rec.positions.empty() && rec.positions.back().second > 700000;
  }));
  player->Pause();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psPause); }));
  TVideoState* is = player->VideoState();
  ASSERT_NE(is, nullptr);
  const double clockAtPause = get_clock_position(&is->audclk);
  const int64_t place = std::llround(1000000.0 * clockAtPause) - is->StartTime;
  switch (c.end) {
    case peStop: player->Stop(true); break;
    case peOpen: ASSERT_TRUE(player->Open(file, false)) << player->LastErrMsg(); break;
    case peUnload: player->UnloadAVLib(); break;
    case peFree: player.reset(); break;
  }
  // Freed, the player tells nothing more, psStop neither.
  if (c.end != peFree) {
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> l(rec.lock);
      return stopped;
    })) << "the paused playback's psStop was never told";
  }
  if (player) player->Stop(true);
  player.reset();
  EXPECT_TRUE(seen) << "no waiting stop ended the play thread";
  EXPECT_EQ(clockAtEnd, clockAtPause) << "the clock ran on while the paused playback ended";
  std::lock_guard<std::mutex> l(rec.lock);
  if (!stopped) atStop = rec.positions.size();
  for (size_t n = atPause; n < atStop; n++)
    EXPECT_EQ(rec.positions[n].second, place) << "position " << n << " after the pause";
}

INSTANTIATE_TEST_SUITE_P(Ends, PlayerPausedEnd,
                         ::testing::Values(PausedEndCase{"WavStopTrue", "wav", "-c:a pcm_s16le", kRate, peStop},
                                           PausedEndCase{"WavOpen", "wav", "-c:a pcm_s16le", kRate, peOpen},
                                           PausedEndCase{"WavUnload", "wav", "-c:a pcm_s16le", kRate, peUnload},
                                           PausedEndCase{"WavFree", "wav", "-c:a pcm_s16le", kRate, peFree},
                                           PausedEndCase{"OpusStopTrue", "opus", "-c:a libopus", 48000, peStop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
