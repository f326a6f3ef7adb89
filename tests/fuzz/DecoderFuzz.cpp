// Damaged media through the decoder, run by hand (scripts/fuzz-decoder.sh), not in CI.
// Each seed file is mutated a number of times (byte flips, truncations, duplicated or
// dropped blocks); every mutant is loaded, decoded to the end (video and audio), seeked to
// the start and the middle, and stepped back, in a child process of its own so that a crash
// is counted and the run goes on. A child that does not finish in time is killed and counted
// as a hang.
//   decoder_fuzz <seconds> <mutants per seed> <work dir> <seed files...>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "tests/fuzz/Mutate.h"

namespace {

using fuzz::Mutate;
using fuzz::ReadFile;
using fuzz::WriteFile;

// 0: decoded, 1: refused to open. Anything else is the child's death.
int Exercise(const std::string& file) {
  TFFDecoder dec;
  if (!dec.LoadFile(file)) return 1;
  int steps = 0;
  while (dec.Decode(dtBoth) != drError && ++steps < 20000) {
  }
  uint8_t buf[4096];
  if (dec.FirstAudioStreamIndex() >= 0) {
    dec.Seek(0, TSeekFlags{});
    for (int i = 0; i < 20000 && dec.ReadAudio(buf, sizeof buf, -1) >= 0; ++i) {
    }
  }
  if (dec.FirstVideoStreamIndex() >= 0) {
    const int64_t duration = dec.FileStreamInfo().Duration;
    dec.Seek(duration > 0 ? duration / 2 : 0, TSeekFlags{});
    for (int i = 0; i < 5 && dec.Decode(-1); ++i) {
    }
    dec.DecodePreviousKeyFrame(-1);
    dec.DecodePreviousFrame(-1);
    dec.DecodeNextKeyFrame(-1);
  }
  dec.CloseFile();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <seconds> <mutants per seed> <work dir> <seeds...>\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const int perSeed = std::atoi(argv[2]);
  const std::string work = argv[3];
  FFLogger().SetLogLevel(llQuiet);
  if (!FFLoader.Load(DecoderLibraries)) {
    std::fprintf(stderr, "cannot load FFmpeg: %s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  std::mt19937 rng(12345);
  int crashes = 0, hangs = 0;
  for (int s = 4; s < argc; ++s) {
    const std::vector<uint8_t> seed = ReadFile(argv[s]);
    const std::string ext = std::string(argv[s]).substr(std::string(argv[s]).rfind('.'));
    int runs = 0, unopened = 0, localCrashes = 0;
    double slowest = 0;
    std::string slowestName;
    // Each seed gets its share of the time.
    const double until = seconds * (s - 3) / (argc - 4);
    for (int m = 0; m < perSeed && elapsed() < until; ++m) {
      const std::string name = work + "/mutant-" + std::to_string(s) + "-" + std::to_string(m) + ext;
      WriteFile(name, Mutate(seed, rng));
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t child = fork();
      if (child == 0) _exit(Exercise(name));
      int status = 0;
      bool hung = false;
      while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) {
          kill(child, SIGKILL);
          waitpid(child, &status, 0);
          hung = true;
          break;
        }
        usleep(2000);
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ++runs;
      if (took > slowest) slowest = took, slowestName = name;
      if (hung) {
        ++hangs;
        std::printf("HANG %s\n", name.c_str());
        continue;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 1) ++unopened;
      if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        ++localCrashes;
        std::printf("CRASH %s (status %d)\n", name.c_str(), status);
        continue;  // keep the file for a look
      }
      std::remove(name.c_str());
    }
    crashes += localCrashes;
    std::printf("%-12s runs %4d  not opened %4d  crashes %d  slowest %.2f s (%s)\n", ext.c_str(),
                runs, unopened, localCrashes, slowest, slowestName.c_str());
    std::fflush(stdout);
  }
  std::printf("total %.0f s, crashes %d, hangs %d\n", elapsed(), crashes, hangs);
  return crashes || hangs ? 1 : 0;
}
