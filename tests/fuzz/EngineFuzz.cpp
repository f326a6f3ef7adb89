// Damaged media through whole conversions, run by hand (scripts/fuzz-engine.sh), not in CI.
//   engine_fuzz mutate <seed file> <count> <out dir> <random seed>
//     writes <count> mutants of the seed (mutant-<n>.<ext>) into the folder;
//   engine_fuzz convert <input> <output>
//     converts the input to MP3 with the main window's default option string through the
//     task component on one worker, as the window does, and prints how the task ended.
//     Exit status 0: finished; 3: the task reported a failure; 2: could not start.
// The script runs each conversion in its own process under a time limit and reads the
// sanitizers' reports from its output.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "platform/MainThread.h"
#include "tests/fuzz/Mutate.h"

namespace {

// What the main window passes for its MP3 preset with the default choices.
constexpr const char* kMainWindowMp3 = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

int MakeMutants(const std::string& seed, int count, const std::string& dir, unsigned random) {
  const std::vector<uint8_t> bytes = fuzz::ReadFile(seed);
  if (bytes.empty()) return 2;
  const std::string ext = seed.substr(seed.rfind('.'));
  std::mt19937 rng(random);
  for (int m = 0; m < count; ++m)
    fuzz::WriteFile(dir + "/mutant-" + std::to_string(m) + ext, fuzz::Mutate(bytes, rng));
  return 0;
}

int ConvertOne(const std::string& in, const std::string& out) {
  FFLogger().SetLogLevel(llError);
  if (!FFLoader.Load(EncoderLibraries)) {
    std::printf("cannot load FFmpeg: %s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  TFFEncoder enc;
  std::atomic<bool> ended{false};
  TTerminateInfo task;
  enc.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) task = info;
    if (info.TaskIndex == -1) ended = true;
  };
  const int index = enc.AddTask(in);
  if (index < 0) {
    std::printf("not added: %s\n", enc.LastErrMsg().c_str());
    return 3;
  }
  if (enc.SetOutput(index, out, kMainWindowMp3, "") < 0) {
    std::printf("no output: %s\n", enc.LastErrMsg().c_str());
    return 3;
  }
  enc.Start(1);
  platform::WaitDraining([&] { return ended.load(); });
  enc.ClearTasks();
  std::printf("finished=%d exception=%d msg=%s\n", task.Finished, task.Exception, task.ExceptionMsg.c_str());
  return task.Finished ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mutate" && argc == 6)
    return MakeMutants(argv[2], std::atoi(argv[3]), argv[4], static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  if (mode == "convert" && argc == 4) return ConvertOne(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: %s mutate <seed> <count> <out dir> <random seed>\n"
               "       %s convert <input> <output>\n",
               argv[0], argv[0]);
  return 2;
}
