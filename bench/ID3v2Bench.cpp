// The ID3v2 tag library against TagLib on 1,000 generated MP3 files: loading the tag, and
// changing the title and saving in place. Audio properties are not read on either side.
//   bench_id3v2 [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"

namespace {

constexpr int kFiles = 1000;

// A typical tagged file: nine text frames, a comment, a 4 KiB picture, 1 KiB of padding and
// about 40 KiB of MPEG audio.
std::vector<uint8_t> MakeFile(int n) {
  TID3v2Tag tag;
  tag.MajorVersion = 3;
  tag.SetUnicodeText("TIT2", "Title number " + std::to_string(n));
  tag.SetUnicodeText("TPE1", "Some Artist");
  tag.SetUnicodeText("TALB", "An Album With A Longer Name");
  tag.SetText("TRCK", std::to_string(n % 20 + 1) + "/20");
  tag.SetText("TYER", "2024");
  tag.SetText("TCON", "(17)");
  tag.SetUnicodeText("TCOM", "Composer");
  tag.SetUnicodeText("TENC", "encoder");
  tag.SetTLEN("TLEN", 215000);
  int c = tag.AddFrame("COMM");
  std::string comm("\0eng\0A comment about the song", 29);
  tag.Frames[c]->Stream.Write(comm.data(), comm.size());
  int p = tag.AddFrame("APIC");
  std::vector<uint8_t> pic = {0, 'i', 'm', 'a', 'g', 'e', '/', 'j', 'p', 'e', 'g', 0, 3, 0};
  for (int i = 0; i < 4096; ++i) pic.push_back(static_cast<uint8_t>(i * 7 + n));
  tag.Frames[p]->Stream.Write(pic.data(), pic.size());
  TMemoryStream out;
  tag.SaveTagToStream(out, 1024);
  std::vector<uint8_t> bytes = out.Bytes();
  uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1;
  for (int f = 0; f < 100; ++f) {
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
    bytes.insert(bytes.end(), header, header + 4);
    for (int i = 0; i < 413; ++i) {
      x = x * 1664525u + 1013904223u;
      bytes.push_back(static_cast<uint8_t>(x >> 24));
    }
  }
  return bytes;
}

// Two identical sets of files, one per library, so that saves of one never feed the other.
struct Corpus {
  std::string root;
  std::vector<std::string> ours, taglib;
  Corpus() {
    std::string templ = (std::filesystem::temp_directory_path() / "cadenzo-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    for (const char* side : {"ours", "taglib"}) std::filesystem::create_directory(root + "/" + side);
    for (int i = 0; i < kFiles; ++i) {
      std::vector<uint8_t> bytes = MakeFile(i);
      for (auto* list : {&ours, &taglib}) {
        std::string name = root + (list == &ours ? "/ours/" : "/taglib/") + std::to_string(i) + ".mp3";
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        list->push_back(name);
      }
    }
  }
  ~Corpus() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Corpus& Files() {
  static Corpus corpus;
  return corpus;
}

void BM_Load_Cadenzo(benchmark::State& state) {
  const auto& files = Files().ours;
  for (auto _ : state) {
    for (const auto& name : files) {
      TID3v2Tag tag;
      tag.ParseAudioAttributes = false;
      if (tag.LoadFromFile(name) != 0) state.SkipWithError("load failed");
      std::string title = tag.GetUnicodeText("TIT2");
      benchmark::DoNotOptimize(title);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_Load_TagLib(benchmark::State& state) {
  const auto& files = Files().taglib;
  for (auto _ : state) {
    for (const auto& name : files) {
      TagLib::MPEG::File file(name.c_str(), false);
      TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
      if (!tag) state.SkipWithError("load failed");
      std::string title = tag->title().to8Bit(true);
      benchmark::DoNotOptimize(title);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_SaveTitle_Cadenzo(benchmark::State& state) {
  const auto& files = Files().ours;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (const auto& name : files) {
      TID3v2Tag tag;
      tag.ParseAudioAttributes = false;
      tag.LoadFromFile(name);
      tag.SetUnicodeText("TIT2", "Changed title " + std::to_string(round));
      if (tag.SaveToFile(name) != 0) state.SkipWithError("save failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_SaveTitle_TagLib(benchmark::State& state) {
  const auto& files = Files().taglib;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (const auto& name : files) {
      TagLib::MPEG::File file(name.c_str(), false);
      file.ID3v2Tag(true)->setTitle(TagLib::String("Changed title " + std::to_string(round)));
      if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3))
        state.SkipWithError("save failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_Load_Cadenzo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load_TagLib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTitle_Cadenzo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTitle_TagLib)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
