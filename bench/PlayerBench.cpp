// The player against ffplay (-nodisp -autoexit) on SDL's "disk" driver, playing the same MP3:
//   - as fast as they can (no per-buffer delay), a ten-minute file: CPU per second of audio;
//   - at real-time pace (SDL_DISKAUDIODELAY=46), a shorter file: CPU and wake-ups (voluntary
//     context switches) per second of playback.
// Each side is a process of its own (this program started again with --play) and its figures
// are the whole process's, start-up and library loading included on both sides. They are
// divided by the input's duration as ffprobe reports it, never by what reached the disk file
// (which holds whatever silence a player writes after the end). The sides take turns run by
// run (the first alternates); a ratio is taken within each pair of runs and the report gives
// their median and spread. Also, in this process: the time from TryOpen to the first audio
// buffer (ours only). Pin the run to fixed cores with taskset: the processes inherit it.
//   bench_player [folder for the media = /tmp] [runs = 3] [real-time seconds = 60]
//   (ffmpeg, ffprobe and ffplay on PATH)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Src/player/FXPlay.h"
#include "platform/MainThread.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

long file_size(const std::string& f) {
  FILE* fp = fopen(f.c_str(), "rb");
  if (!fp) return -1;
  fseek(fp, 0, SEEK_END);
  const long n = ftell(fp);
  fclose(fp);
  return n;
}

void pump_until(const std::function<bool()>& done) {
  while (!done()) platform::CheckSynchronize(5);
}

// Sleeps until the player posts a call to the main thread (its state changes come that way),
// as an application's event loop does: no wake-ups of the harness's own while the file plays.
void serve_until(const std::function<bool()>& done) {
  while (!done()) platform::CheckSynchronize(1000);
}

// Our side: play the file to its end in this process, then exit.
int play_main(const std::string& file) {
  TFXPlayer player;
  if (!player.LoadAVLib("", true)) {
    fprintf(stderr, "%s\n", player.LastErrMsg().c_str());
    return 1;
  }
  std::atomic<bool> ended{false};
  player.OnState = [&](TFFBaseComponent*, TPlayState s) {
    if (s == psEnd) ended = true;
  };
  if (!player.TryOpen(file, false)) return 1;
  serve_until([&] { return ended.load(); });
  player.Stop(true);
  return 0;
}

struct TUse {
  double cpu = 0, switches = 0;
};

// A whole process's CPU and voluntary switches.
TUse run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage r{};
  wait4(pid, &status, 0, &r);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed\n", args[0].c_str());
    exit(1);
  }
  TUse u;
  u.cpu = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
  u.switches = static_cast<double>(r.ru_nvcsw);
  return u;
}

double duration_of(const std::string& file) {
  const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  double d = 0;
  if (!p || fscanf(p, "%lf", &d) != 1) d = 0;
  if (p) pclose(p);
  return d;
}

std::string make_mp3(const std::string& dir, int seconds) {
  const std::string mp3 = dir + "/bench-" + std::to_string(seconds) + "s.mp3";
  if (file_size(mp3) <= 0) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                            std::to_string(seconds) + " -ac 2 -c:a libmp3lame -b:a 192k '" + mp3 + "'";
    if (std::system(cmd.c_str()) != 0) exit(1);
  }
  return mp3;
}

void compare(const char* what, const std::string& mp3, const std::string& dir, int runs) {
  const double seconds = duration_of(mp3);
  if (seconds <= 0) {
    fprintf(stderr, "no duration for %s\n", mp3.c_str());
    exit(1);
  }
  // SDL 1.2 and SDL 2 name the disk driver's file differently.
  const std::string out = dir + "/bench-disk.raw";
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  setenv("SDL_DISKAUDIOFILEOUT", out.c_str(), 1);
  std::vector<double> ours, theirs, ourWake, theirWake, ratio;
  for (int i = 0; i < runs; i++) {
    TUse a, b;
    auto us = [&] { a = run({"/proc/self/exe", "--play", mp3}); };
    auto them = [&] { b = run({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", mp3}); };
    if (i % 2) { them(); us(); } else { us(); them(); }
    ours.push_back(1000 * a.cpu / seconds);
    theirs.push_back(1000 * b.cpu / seconds);
    ourWake.push_back(a.switches / seconds);
    theirWake.push_back(b.switches / seconds);
    ratio.push_back(a.cpu / b.cpu);
  }
  printf("%s, %.0f s of audio: CPU ms per second player %.2f, ffplay %.2f, ratio %.2f (%.2f-%.2f); "
         "voluntary switches per second player %.0f, ffplay %.0f\n",
         what, seconds, median(ours), median(theirs), median(ratio),
         *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
         median(ourWake), median(theirWake));
  unlink(out.c_str());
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
  setenv("SDL_AUDIODRIVER", "disk", 1);
  if (argc == 3 && std::strcmp(argv[1], "--play") == 0) {
    platform::SetMainThread();
    return play_main(argv[2]);
  }
  platform::SetMainThread();
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int realtime = argc > 3 ? std::atoi(argv[3]) : 60;
  printf("timed: each side's whole process (start-up and library loading included), per second "
         "of the input's duration; %d runs a side\n", runs);

  setenv("SDL_DISKAUDIODELAY", "0", 1);
  compare("as fast as possible", make_mp3(dir, 600), dir, runs);
  setenv("SDL_DISKAUDIODELAY", "46", 1);
  const std::string short_mp3 = make_mp3(dir, realtime);
  compare("real-time pace (delay 46)", short_mp3, dir, runs);

  const std::string out = dir + "/bench-disk.raw";
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  printf("TryOpen to first audio buffer, in this process (median of 11): %.1f ms\n",
         open_to_first_buffer_ms(short_mp3));
  unlink(out.c_str());
  return 0;
}
