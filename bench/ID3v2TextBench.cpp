// One text frame of many megabytes: how long GetUnicodeText, GetUnicodeTextMultiple and a save
// as 2.3 take on it (an ID3 editor showing such a tag waits that long), and a whole load of the
// file with the text, beside TagLib opening the same file and reading its title. The frames are
// stored compressed (inflated on every read) in the encodings a tag may hold, with one value or
// many; one frame is stored plain. A plain timing program, run by hand:
//   bench_id3v2_text [MiB] [rounds]      (default 64 MiB, 3 rounds; the best round is shown)
#include <fcntl.h>
#include <sys/resource.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"

namespace fs = std::filesystem;

namespace {

// Wall-clock and CPU seconds (user and system, this thread) of one piece of work, and the page
// faults it took. On a loaded machine the CPU time is the steadier figure; in a virtual machine
// a first touch of a page can cost tens of microseconds, so every megabyte of fresh memory shows.
struct TTime {
  double Wall = 1e9, Cpu = 1e9;
  long Faults = 0;
  void KeepBest(const TTime& T) {
    if (T.Cpu < Cpu) Faults = T.Faults;
    Wall = std::min(Wall, T.Wall);
    Cpu = std::min(Cpu, T.Cpu);
  }
};

void ThreadUsage(double& Cpu, long& Faults) {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  Cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  Faults = u.ru_minflt + u.ru_majflt;
}

TTime Measure(const std::function<void()>& Work) {
  const auto start = std::chrono::steady_clock::now();
  double cpu0, cpu1;
  long faults0, faults1;
  ThreadUsage(cpu0, faults0);
  Work();
  ThreadUsage(cpu1, faults1);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpu1 - cpu0, faults1 - faults0};
}

[[noreturn]] void Fail(const char* What) {
  std::fprintf(stderr, "bench_id3v2_text: %s\n", What);
  std::exit(1);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct TVariant {
  const char* Name;
  uint8_t Encoding;    // 0 8-bit, 1 UTF-16 with a mark before every value, 3 UTF-8
  size_t ValueLength;  // characters per value; 0: one value
  bool Compressed;
};

// A text body of about Size bytes: letters with an accented one now and then, in values of
// ValueLength characters.
std::vector<uint8_t> Body(const TVariant& V, size_t Size) {
  std::vector<uint8_t> b = {V.Encoding};
  const bool utf16 = V.Encoding == 1;
  if (utf16) b.insert(b.end(), {0xFF, 0xFE});
  b.reserve(Size + 8);
  for (size_t chars = 0; b.size() < Size; ++chars) {
    if (V.ValueLength && chars && chars % V.ValueLength == 0) {
      b.insert(b.end(), utf16 ? 2 : 1, 0);
      if (utf16) b.insert(b.end(), {0xFF, 0xFE});
    }
    const bool accented = chars % 7 == 0;
    const uint8_t letter = static_cast<uint8_t>("abcdefghij"[chars % 10]);
    if (utf16) b.insert(b.end(), {accented ? uint8_t(0xE9) : letter, 0});
    else if (V.Encoding == 3 && accented) b.insert(b.end(), {0xC3, 0xA9});
    else b.push_back(accented ? uint8_t(0xE9) : letter);
  }
  return b;
}

// A few MPEG audio frames for the tag to stand in front of.
void WriteAudio(const std::string& File) {
  std::vector<uint8_t> audio;
  for (int f = 0; f < 8; ++f) {
    audio.insert(audio.end(), {0xFF, 0xFB, 0x90, 0x64});
    audio.resize(audio.size() + 413, static_cast<uint8_t>(f));
  }
  TFileStream out;
  if (!out.Open(File, O_RDWR | O_CREAT | O_TRUNC, 0644) || !out.WriteBuffer(audio.data(), audio.size()))
    Fail("cannot write the file");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) Fail("usage: bench_id3v2_text [MiB] [rounds]");
  std::string folder = (fs::temp_directory_path() / "cadenzo-textbench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) Fail("no temporary folder");
  const std::string file = folder + "/big.mp3";

  std::printf("one text frame of %zu MiB; best of %d rounds: seconds wall / CPU, thousands of page "
              "faults; load average %s\n", mib, rounds, LoadAverage().c_str());
  std::printf("%-28s %18s %18s %18s %18s %18s\n", "frame", "text", "multiple", "save 2.3",
              "load+text", "TagLib");
  const TVariant variants[] = {{"8-bit, compressed", 0, 0, true},
                               {"UTF-8, compressed", 3, 0, true},
                               {"UTF-16, compressed", 1, 0, true},
                               {"UTF-8, values of 40, compr", 3, 40, true},
                               {"UTF-16, values of 40, compr", 1, 40, true},
                               {"UTF-8, stored plain", 3, 0, false}};
  for (const TVariant& v : variants) {
    const std::vector<uint8_t> body = Body(v, mib << 20);
    TTime text, multiple, save, load, taglib;
    for (int r = 0; r < rounds; ++r) {
      TID3v2Tag tag;
      const int i = tag.AddFrame("TIT2");
      tag.Frames[i]->Stream.LoadFromBuffer(body.data(), body.size());
      if (v.Compressed && !tag.Frames[i]->Compress()) Fail("compression failed");
      tag.MajorVersion = 4;
      std::string got;
      text.KeepBest(Measure([&] { got = tag.GetUnicodeText(i); }));
      if (got.size() < body.size() / 3) Fail("the text is short");
      TStringList list;
      multiple.KeepBest(Measure([&] { tag.GetUnicodeTextMultiple(i, list); }));
      if (list.empty() || (v.ValueLength > 0) != (list.size() > 1)) Fail("other values than written");

      WriteAudio(file);
      if (tag.SaveToFile(file) != 0) Fail("save as 2.4 failed");
      load.KeepBest(Measure([&] {
        TID3v2Tag again;
        again.ParseAudioAttributes = false;
        if (again.LoadFromFile(file) != 0 || again.GetUnicodeText("TIT2").size() != got.size())
          Fail("the load read another text");
      }));
      taglib.KeepBest(Measure([&] {
        TagLib::MPEG::File f(file.c_str(), false);
        if (!f.ID3v2Tag() || f.ID3v2Tag()->title().isEmpty()) Fail("TagLib read nothing");
      }));

      tag.MajorVersion = 3;
      std::vector<uint8_t> out;
      save.KeepBest(Measure([&] {
        if (tag.SaveTagToBuffer(out, 0) != 0) Fail("save as 2.3 failed");
      }));
    }
    std::printf("%-28s", v.Name);
    for (const TTime& t : {text, multiple, save, load, taglib})
      std::printf(" %6.3f/%6.3f %4ld", t.Wall, t.Cpu, (t.Faults + 500) / 1000);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
