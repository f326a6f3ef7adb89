// Loading the tag of an MP3 that carries a long run of tagging's leftovers in front of its audio,
// side by side with TagLib on the same file: the rule on what may stand in front of MPEG audio
// walks those bytes once whatever they are. Two files, each about 240 KB of leftovers in front of
// 20 frames of MPEG-1 Layer III:
//  - "junk + 2.2 frames": runs of 10 junk bytes and one ID3v2.2 frame (a damaged tag's header
//    and its frames, over and over);
//  - "ID3v1 records": 1,900 ID3v1 records.
// Timed: one LoadFromFile (with the audio attributes, as the ID3 editor loads) against opening a
// TagLib::MPEG::File with its audio properties, each in a process of its own (this program
// started again with --child), on the file in the page cache. The sides take turns, the order
// rotating from round to round; the report gives each side's median and spread and the median
// of the ratios within the rounds. Pin the run to fixed cores (taskset); the children inherit it.
//
//   bench_junk_scan [rounds]   (default 9)
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_junk_scan: %s\n", what.c_str());
  std::exit(1);
}

uint8_t Next(uint32_t& x) {
  x = x * 1664525u + 1013904223u;
  return static_cast<uint8_t>(x >> 24);
}

// 20 frames of MPEG-1 Layer III, 128 kbit/s at 44.1 kHz, with a payload of noise.
Bytes Audio() {
  Bytes out;
  uint32_t x = 7;
  for (int f = 0; f < 20; ++f) {
    out.insert(out.end(), {0xFF, 0xFB, 0x90, 0x64});
    for (int i = 0; i < 413; ++i) out.push_back(Next(x));
  }
  return out;
}

Bytes JunkAndFrames(size_t Size) {
  Bytes out;
  uint32_t x = 11;
  const char text[] = "\0Leftover";
  while (out.size() < Size) {
    for (int i = 0; i < 10; ++i) out.push_back(static_cast<uint8_t>('a' + Next(x) % 26));
    out.insert(out.end(), {'T', 'T', '2', 0, 0, sizeof text - 1});
    out.insert(out.end(), text, text + sizeof text - 1);
  }
  return out;
}

Bytes ID3v1Records(int Count) {
  Bytes out;
  for (int i = 0; i < Count; ++i) {
    Bytes record(128, 0);
    std::memcpy(record.data(), "TAG", 3);
    const std::string title = "Title " + std::to_string(i);
    std::memcpy(record.data() + 3, title.data(), title.size());
    record[127] = 12;
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

void Write(const std::string& Path, const Bytes& Head, const Bytes& Audio) {
  std::ofstream f(Path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Head.data()), static_cast<std::streamsize>(Head.size()));
  f.write(reinterpret_cast<const char*>(Audio.data()), static_cast<std::streamsize>(Audio.size()));
  if (!f) Fail("cannot write " + Path);
}

// One load in this process; prints the seconds it took and what it found.
int Child(const std::string& Side, const std::string& File) {
  const auto t0 = Clock::now();
  std::string found;
  if (Side == "ours") {
    TID3v2Tag tag;
    const int result = tag.LoadFromFile(File);
    found = "result " + std::to_string(result) + ", audio " +
            (tag.SourceFileType() == sftMPEG ? "MPEG" : "none");
  } else {
    TagLib::MPEG::File f(File.c_str(), true);
    found = std::string("valid ") + (f.isValid() ? "yes" : "no") + ", audio " +
            (f.audioProperties() && f.audioProperties()->bitrate() > 0 ? "MPEG" : "none");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.9f %s\n", seconds, found.c_str());
  return 0;
}

struct TRun {
  double Seconds;
  std::string Found;
};

TRun RunChild(const std::string& Self, const std::string& Side, const std::string& File) {
  const std::string command = "'" + Self + "' --child " + Side + " '" + File + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) Fail("cannot start " + command);
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !got) Fail("the child failed: " + command);
  TRun run{};
  char* rest = nullptr;
  run.Seconds = std::strtod(line, &rest);
  run.Found = rest ? std::string(rest + 1, std::strcspn(rest + 1, "\n")) : "";
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return Child(argv[2], argv[3]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path dir = fs::temp_directory_path() / ("bench_junk_scan." + std::to_string(::getpid()));
  fs::create_directories(dir);

  const Bytes audio = Audio();
  const struct {
    const char* Name;
    Bytes Head;
  } files[] = {
      {"junk + 2.2 frames", JunkAndFrames(240 * 1024)},
      {"ID3v1 records", ID3v1Records(1900)},
  };
  std::printf("bench_junk_scan: %d rounds, one load per process, times in ms\n", rounds);
  for (size_t f = 0; f < std::size(files); ++f) {
    const std::string path = (dir / ("file" + std::to_string(f) + ".mp3")).string();
    Write(path, files[f].Head, audio);
    std::vector<double> ours, taglib, ratio;
    std::string foundOurs, foundTagLib;
    for (int r = 0; r < rounds; ++r) {
      TRun a, b;
      if (r % 2 == 0) {
        a = RunChild(self, "ours", path);
        b = RunChild(self, "taglib", path);
      } else {
        b = RunChild(self, "taglib", path);
        a = RunChild(self, "ours", path);
      }
      ours.push_back(a.Seconds * 1000);
      taglib.push_back(b.Seconds * 1000);
      ratio.push_back(a.Seconds / b.Seconds);
      foundOurs = a.Found;
      foundTagLib = b.Found;
    }
    std::printf("%s (%zu bytes in front of the audio):\n", files[f].Name, files[f].Head.size());
    std::printf("  ours   %9.3f (%.3f-%.3f)  %s\n", Median(ours), *std::min_element(ours.begin(), ours.end()),
                *std::max_element(ours.begin(), ours.end()), foundOurs.c_str());
    std::printf("  TagLib %9.3f (%.3f-%.3f)  %s\n", Median(taglib), *std::min_element(taglib.begin(), taglib.end()),
                *std::max_element(taglib.begin(), taglib.end()), foundTagLib.c_str());
    std::printf("  ours / TagLib, median of the rounds' ratios: %.2f (%.2f-%.2f)\n", Median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  }
  fs::remove_all(dir);
  return 0;
}
