// Bad input never crashes or hangs the player: a file that cannot be played fails through
// OnOpenFailed with its reason in LastErrMsg, and a damaged file that opens plays what it
// can and reaches its end.
#include <fstream>
#include <random>

#include "PlayerTestSupport.h"

using namespace player_test;

namespace {

// Writes `bytes` to `name` in the work directory, truncating any earlier file of that name, and
// returns the full path.
std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = WorkDir() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
  return path;
}

// Nothing in this file writes this path, so opening it fails on a file that is not there.
std::string MissingFile() { return WorkDir() + "/no-such-file.mp3"; }

// The fixed seed 17 makes every run write the same 64 KiB; each byte is the low 8 bits of one
// 32-bit draw.
std::string RandomBytes() {
  std::mt19937 gen(17);
  std::vector<uint8_t> bytes(64 * 1024);
  for (uint8_t& b : bytes) b = uint8_t(gen());
  return WriteBytes("random.bin", bytes);
}

// Keeps only the first `keep` bytes; std::min keeps the whole file when `keep` is larger. The name
// carries `keep`, so cut40.mp3 and cut20000.mp3 never overwrite each other.
std::string TruncatedMP3(size_t keep) {
  const std::string mp3 = MakeMedia("full.mp3", "-f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame -b:a 128k");
  std::vector<uint8_t> bytes = playcore_test::ReadFileBytes(mp3);
  bytes.resize(std::min(bytes.size(), keep));
  return WriteBytes("cut" + std::to_string(keep) + ".mp3", bytes);
}

// A subtitle file with one cue and no sound or picture, so its expected error is the generic open
// failure rather than the path.
std::string NoPlayableStream() {
  return WriteBytes("only-text.srt", {'1', '\n', '0', '0', ':', '0', '0', ':', '0', '1', ',', '0', '0', '0', ' ', '-',
                                      '-', '>', ' ', '0', '0', ':', '0', '0', ':', '0', '2', ',', '0', '0', '0', '\n',
                                      'h', 'i', '\n', '\n'});
}

struct BadCase {
  const char* name;
  std::function<std::string()> make;
  // "@file" stands for the path that `make` returned.
  const char* error;  // the start of LastErrMsg after the failed open
};

class PlayerBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(PlayerBadInput, FailsThroughOpenFailed) {
  const BadCase& c = GetParam();
  const std::string file = c.make();
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  // TryOpen only starts the open and returns true; the failure arrives later through OnOpenFailed.
  ASSERT_TRUE(player->TryOpen(file, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.OpenFailed() == 1; }));
  const std::string error = std::string(c.error) == "@file" ? file : c.error;
  // rfind(error, 0) == 0 means LastErrMsg starts with `error`.
  EXPECT_EQ(player->LastErrMsg().rfind(error, 0), 0u) << player->LastErrMsg();
  EXPECT_EQ(player->PlayState(), psStop);
  // A failed open tells no state at all, not even psStop.
  EXPECT_TRUE(rec.States().empty());
  // The player is free for the next file.
  const std::string wav = MakeIndexWav("short.wav", 1);
  ASSERT_TRUE(player->TryOpen(wav, false)) << player->LastErrMsg();
  EXPECT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  player->Stop(true);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlayerBadInput,
    ::testing::Values(BadCase{"Missing", MissingFile, "@file"},
                      BadCase{"RandomBytes", RandomBytes, "@file"},
                      BadCase{"MP3HeaderOnly", [] { return TruncatedMP3(40); }, "@file"},
                      BadCase{"NoAudioOrPictures", NoPlayableStream, "Failed to open file \""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlayerBadInputs, TruncatedMP3PlaysWhatItHasToTheEnd) {
  // At 128 kbit/s, 3 s are about 48000 bytes, so 20000 bytes keep roughly 1.25 s and cut the last
  // frame mid-way.
  const std::string mp3 = TruncatedMP3(20000);
  auto player = MakePlayer(false);
  TRecorder rec;
  Attach(*player, rec);
  ASSERT_TRUE(player->TryOpen(mp3, false)) << player->LastErrMsg();
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psEnd); }));
  player->Stop(true);
  // The stop after psEnd is still told as psStop, which may arrive only while pumping.
  ASSERT_TRUE(PumpUntil([&] { return rec.HasState(psStop); }));
  const std::vector<TPlayState> states = rec.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), psPlay);
  EXPECT_EQ(states.back(), psStop);
  EXPECT_EQ(rec.OpenFailed(), 0);
}

}  // namespace
