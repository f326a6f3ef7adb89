// The player against ffplay on the same SDL driver: CPU time per second of playback for a
// ten-minute MP3 (both through the "disk" driver without its per-buffer delay, so the run is
// bounded by decoding and the player's own overhead), and the time from TryOpen to the first
// audio buffer. Run by hand: bench_player [folder for the media] (ffmpeg and ffplay on PATH).
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Src/player/FXPlay.h"
#include "platform/MainThread.h"

namespace {

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

long file_size(const std::string& f) {
  FILE* fp = fopen(f.c_str(), "rb");
  if (!fp) return -1;
  fseek(fp, 0, SEEK_END);
  const long n = ftell(fp);
  fclose(fp);
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) platform::CheckSynchronize(5);
}

// CPU seconds per second of audio that reached the disk file.
double player_cpu_per_second(const std::string& mp3, const std::string& out) {
  TFXPlayer player;
  if (!player.LoadAVLib("", true)) {
    fprintf(stderr, "%s\n", player.LastErrMsg().c_str());
    exit(1);
  }
  std::atomic<bool> ended{false};
  player.OnState = [&](TFFBaseComponent*, TPlayState s) {
    if (s == psEnd) ended = true;
  };
  const double before = self_cpu();
  player.TryOpen(mp3, false);
  pump_until([&] { return ended.load(); });
  player.Stop(true);
  const double cpu = self_cpu() - before;
  return cpu / (double(file_size(out)) / (44100.0 * 4));
}

double ffplay_cpu_per_second(const std::string& mp3, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffplay", "ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", mp3.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  return cpu_seconds(r) / (double(file_size(out)) / (44100.0 * 4));
}

double open_to_first_buffer_ms(const std::string& file) {
  TFXPlayer player;
  player.LoadAVLib("", true);
  std::vector<double> ms;
  for (int i = 0; i < 11; i++) {
    player.Faudio_callback_time = 0;
    const auto start = std::chrono::steady_clock::now();
    player.TryOpen(file, false);
    pump_until([&] { return player.Faudio_callback_time != 0; });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    player.Stop(true);
  }
  return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string mp3 = dir + "/bench-10min.mp3";
  if (file_size(mp3) <= 0) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=600 -ac 2 -c:a libmp3lame -b:a 192k '" + mp3 + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const std::string out = dir + "/bench-disk.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);

  std::vector<double> ours, theirs;
  for (int i = 0; i < 3; i++) {
    ours.push_back(player_cpu_per_second(mp3, out));
    theirs.push_back(ffplay_cpu_per_second(mp3, out));
  }
  printf("CPU ms per second of playback (median of 3): player %.2f, ffplay %.2f\n",
         1000 * median(ours), 1000 * median(theirs));

  setenv("SDL_DISKAUDIODELAY", "46", 1);
  printf("TryOpen to first audio buffer (median of 11): %.1f ms\n", open_to_first_buffer_ms(mp3));
  return 0;
}
