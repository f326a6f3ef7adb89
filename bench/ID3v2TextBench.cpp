// One text frame of many megabytes: how long GetUnicodeText, GetUnicodeTextMultiple and a save
// as 2.3 take on it (an ID3 editor showing such a tag waits that long), and a whole load of the
// file with the text, beside TagLib opening the same file and reading its title. The frames are
// stored compressed (inflated on every read) in the encodings a tag may hold, with one value or
// many; one frame is stored plain. A plain timing program, run by hand:
//   bench_id3v2_text [MiB] [rounds]      (default 64 MiB, 3 rounds; the best round is shown)
#include <fcntl.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <unistd.h>

#include <time.h>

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

// Wall-clock and CPU seconds (user and system, this thread) of one piece of work. On a loaded
// machine the CPU time is the steadier figure.
struct TTime {
  double Wall = 1e9, Cpu = 1e9;
  void KeepBest(const TTime& T) {
    Wall = std::min(Wall, T.Wall);
    Cpu = std::min(Cpu, T.Cpu);
  }
};

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TTime Measure(const std::function<void()>& Work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpu();
  Work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          ThreadCpu() - cpu};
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

  std::printf("one text frame of %zu MiB; best of %d rounds, seconds wall / CPU; load average %s\n",
              mib, rounds, LoadAverage().c_str());
  std::printf("%-29s %13s %13s %13s %13s %13s\n", "frame", "text", "multiple", "save 2.3",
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
    std::printf("%-29s", v.Name);
    for (const TTime& t : {text, multiple, save, load, taglib}) std::printf(" %6.3f/%6.3f", t.Wall, t.Cpu);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
