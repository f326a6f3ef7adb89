// The ID3 tag library against TagLib 1.13, doing the same work on files tagged by another
// tagger (mutagen): an ID3v2.3 tag with text frames, a comment and a 29 KB cover, and an ID3v1
// record at the end. TagLib's MPEG file looks for ID3v1 (and APE) tags whenever it opens a
// file, so our side reads the ID3v1 record as well. Each workload runs in rounds, the two sides
// interleaved (which goes first alternates), every title read back is checked, and the report
// gives the median of the rounds with their spread and the ratio of the medians.
//
//   bench_id3v2 [files] [rounds]          (default 1500 files, 7 rounds; needs /usr/bin/python3
//                                          with mutagen)
//
// Workloads: loading both tags and reading the title; changing the title and saving in place;
// adding a 200 KB picture, which rebuilds the file (ours measured with and without the folder
// sync after the rename); loading a 50 MB tag, with the peak memory of a process that does only
// that.
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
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

#include "tags/ID3v1Library.h"
#include "tags/ID3v2Library.h"
#include "tags/SafeFileWrite.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_id3v2: %s\n", what.c_str());
  std::exit(1);
}

void WriteBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// About 40 KB of plausible MPEG-1 Layer III frames.
Bytes Audio(uint32_t seed) {
  Bytes out;
  const Bytes payload = Pattern(100 * 413, seed);
  for (int f = 0; f < 100; ++f) {
    const uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x64};
    out.insert(out.end(), h, h + 4);
    out.insert(out.end(), payload.begin() + f * 413, payload.begin() + (f + 1) * 413);
  }
  return out;
}

std::string Title(int i) { return "Title number " + std::to_string(i); }

// mutagen tags every file: the frames a typical tagger writes, a cover, and an ID3v1 record.
void TagWithMutagen(const std::string& folder, int files, const std::string& cover) {
  const std::string script = R"(
import sys, os, mutagen.id3 as id3
folder, files, cover = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()
for i in range(files):
    t = id3.ID3()
    t.add(id3.TIT2(encoding=1, text='Title number %d' % i))
    t.add(id3.TPE1(encoding=1, text='Some Artist'))
    t.add(id3.TALB(encoding=1, text='An Album With A Longer Name'))
    t.add(id3.TRCK(encoding=0, text='%d/20' % (i % 20 + 1)))
    t.add(id3.TDRC(encoding=0, text='2024'))
    t.add(id3.TCON(encoding=0, text='Rock'))
    t.add(id3.COMM(encoding=1, lang='eng', desc='', text='A comment about the song'))
    t.add(id3.APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=cover))
    t.save(os.path.join(folder, '%d.mp3' % i), v1=2, v2_version=3, padding=lambda info: 1024)
)";
  const std::string scriptFile = folder + "/../tag.py";
  std::ofstream(scriptFile) << script;
  const std::string cmd = "/usr/bin/python3 '" + scriptFile + "' '" + folder + "' " +
                          std::to_string(files) + " '" + cover + "'";
  if (std::system(cmd.c_str()) != 0) Fail("mutagen could not tag the files");
}

struct Stats {
  std::vector<double> ms;
  double Median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : (s[s.size() / 2] + s[(s.size() - 1) / 2]) / 2;
  }
  double Min() const { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

double Millis(const std::function<void()>& Work, long* MinorFaults = nullptr) {
  rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  Work();
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  if (MinorFaults) *MinorFaults += after.ru_minflt - before.ru_minflt;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// ---- the work, side by side

// The ID3v1 record keeps the title mutagen gave it: the saves change only the ID3v2 tag.
std::string V1Title(const std::string& Path) {
  const std::string stem = Path.substr(Path.rfind('/') + 1);
  return Title(std::stoi(stem)).substr(0, 30);
}

void LoadOurs(const std::vector<std::string>& files, const std::vector<std::string>& titles) {
  for (size_t i = 0; i < files.size(); ++i) {
    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    TID3v1Tag v1;
    if (tag.LoadFromFile(files[i]) != 0 || v1.LoadFromFile(files[i]) != 0) Fail("our load failed");
    if (tag.GetUnicodeText("TIT2") != titles[i] || v1.Title != V1Title(files[i]))
      Fail("our title differs in " + files[i]);
  }
}

void LoadTagLib(const std::vector<std::string>& files, const std::vector<std::string>& titles) {
  for (size_t i = 0; i < files.size(); ++i) {
    TagLib::MPEG::File f(files[i].c_str(), false);
    if (!f.ID3v2Tag() || !f.ID3v1Tag()) Fail("TagLib's load failed");
    if (f.ID3v2Tag()->title().to8Bit(true) != titles[i] ||
        f.ID3v1Tag()->title().to8Bit(true) != V1Title(files[i]))
      Fail("TagLib's title differs in " + files[i]);
  }
}

void SaveTitleOurs(const std::vector<std::string>& files, std::vector<std::string>& titles,
                   int round) {
  for (size_t i = 0; i < files.size(); ++i) {
    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    tag.LoadFromFile(files[i]);
    titles[i] = "Changed " + std::to_string(round) + " " + std::to_string(i);
    tag.SetUnicodeText("TIT2", titles[i]);
    if (tag.SaveToFile(files[i]) != 0) Fail("our save failed");
  }
}

void SaveTitleTagLib(const std::vector<std::string>& files, std::vector<std::string>& titles,
                     int round) {
  for (size_t i = 0; i < files.size(); ++i) {
    TagLib::MPEG::File f(files[i].c_str(), false);
    titles[i] = "Changed " + std::to_string(round) + " " + std::to_string(i);
    f.ID3v2Tag(true)->setTitle(TagLib::String(titles[i], TagLib::String::UTF8));
    if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate))
      Fail("TagLib's save failed");
  }
}

void AddPictureOurs(const std::vector<std::string>& files, const std::string& picture) {
  for (const auto& name : files) {
    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    tag.LoadFromFile(name);
    const int index = tag.AddFrame("APIC");
    if (!tag.SetUnicodeCoverPictureFromFile(index, "Back", picture, "image/jpeg", 4))
      Fail("our picture could not be set");
    if (tag.SaveToFile(name) != 0) Fail("our save failed");
  }
}

void AddPictureTagLib(const std::vector<std::string>& files, const TagLib::ByteVector& picture) {
  for (const auto& name : files) {
    TagLib::MPEG::File f(name.c_str(), false);
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/jpeg");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::BackCover);
    frame->setDescription("Back");
    frame->setTextEncoding(TagLib::String::UTF16);
    frame->setPicture(picture);
    f.ID3v2Tag(true)->addFrame(frame);
    if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3, TagLib::File::DoNotDuplicate))
      Fail("TagLib's save failed");
  }
}

void CopyFolder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to);
  ::sync();  // the copies' write-back must not land in the timed rounds
}

// Runs Work in a child process; its peak resident size in KB, and the time.
long ChildPeakKB(const std::function<void()>& Work, double& Ms) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    Work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("a measuring child failed");
  return usage.ru_maxrss;
}

void Report(const char* What, const Stats& Ours, const Stats& Theirs, const char* Note = "") {
  std::printf("%-34s ours %9.1f ms (%.1f-%.1f)  TagLib %9.1f ms (%.1f-%.1f)  ratio %.2f %s\n",
              What, Ours.Median(), Ours.Min(), Ours.Max(), Theirs.Median(), Theirs.Min(),
              Theirs.Max(), Theirs.Median() > 0 ? Ours.Median() / Theirs.Median() : 0, Note);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (files <= 0 || rounds <= 0) Fail("usage: bench_id3v2 [files] [rounds]");

  std::string templ = (fs::temp_directory_path() / "cadenzo-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) Fail("no temporary folder");
  const std::string root = templ, pristine = root + "/pristine";
  fs::create_directory(pristine);
  WriteBytes(root + "/cover.jpg", Pattern(29 * 1024, 1));
  WriteBytes(root + "/big.jpg", Pattern(200 * 1024, 2));
  for (int i = 0; i < files; ++i) WriteBytes(pristine + "/" + std::to_string(i) + ".mp3", Audio(i));
  TagWithMutagen(pristine, files, root + "/cover.jpg");

  std::vector<std::string> titles, oursFiles, theirFiles;
  for (int i = 0; i < files; ++i) {
    titles.push_back(Title(i));
    oursFiles.push_back(root + "/ours/" + std::to_string(i) + ".mp3");
    theirFiles.push_back(root + "/taglib/" + std::to_string(i) + ".mp3");
  }
  CopyFolder(pristine, root + "/ours");
  CopyFolder(pristine, root + "/taglib");
  std::printf("%d files tagged by mutagen (ID3v2.3 with a 29 KB cover, ID3v1), %d rounds; "
              "median (min-max) per round\n", files, rounds);

  // Loading: the files stay as tagged.
  Stats loadOurs, loadTheirs;
  for (int r = 0; r < rounds; ++r) {
    auto ours = [&] { loadOurs.ms.push_back(Millis([&] { LoadOurs(oursFiles, titles); })); };
    auto theirs = [&] { loadTheirs.ms.push_back(Millis([&] { LoadTagLib(theirFiles, titles); })); };
    if (r % 2) { theirs(); ours(); } else { ours(); theirs(); }
  }
  Report("load ID3v2 + ID3v1, read title", loadOurs, loadTheirs);

  // In-place title saves, checked by loading every file back after each round.
  Stats saveOurs, saveTheirs;
  std::vector<std::string> ourTitles = titles, theirTitles = titles;
  for (int r = 0; r < rounds; ++r) {
    auto ours = [&] { saveOurs.ms.push_back(Millis([&] { SaveTitleOurs(oursFiles, ourTitles, r); })); };
    auto theirs = [&] { saveTheirs.ms.push_back(Millis([&] { SaveTitleTagLib(theirFiles, theirTitles, r); })); };
    if (r % 2) { theirs(); ours(); } else { ours(); theirs(); }
    LoadOurs(oursFiles, ourTitles);
    LoadTagLib(theirFiles, theirTitles);
  }
  Report("change title, save in place", saveOurs, saveTheirs);

  // Rebuilds: every round starts from the tagged files again.
  const std::string big = root + "/big.jpg";
  std::ifstream in(big, std::ios::binary);
  const std::string bigBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const TagLib::ByteVector bigVector(bigBytes.data(), static_cast<unsigned>(bigBytes.size()));
  struct Variant {
    const char* Name;
    bool Folder;
  };
  for (const Variant v : {Variant{"add 200 KB picture (folder sync)", true},
                          Variant{"add 200 KB picture (no folder sync)", false}}) {
    safefile::SetSyncFolderAfterRename(v.Folder);
    Stats ours, theirs;
    long oursFaults = 0, theirFaults = 0;
    for (int r = 0; r < rounds; ++r) {
      CopyFolder(pristine, root + "/ours");
      CopyFolder(pristine, root + "/taglib");
      auto a = [&] { ours.ms.push_back(Millis([&] { AddPictureOurs(oursFiles, big); }, &oursFaults)); };
      auto b = [&] { theirs.ms.push_back(Millis([&] { AddPictureTagLib(theirFiles, bigVector); }, &theirFaults)); };
      if (r % 2) { b(); a(); } else { a(); b(); }
      LoadOurs(oursFiles, titles);
      LoadTagLib(theirFiles, titles);
    }
    char note[96];
    std::snprintf(note, sizeof note, "(page faults a file: ours %.0f, TagLib %.0f)",
                  double(oursFaults) / rounds / files, double(theirFaults) / rounds / files);
    Report(v.Name, ours, theirs, note);
  }
  safefile::SetSyncFolderAfterRename(true);

  // A 50 MB tag: one picture frame that large; each load in a process of its own.
  const std::string bigTag = root + "/bigtag.mp3";
  {
    TID3v2Tag tag;
    tag.SetUnicodeText("TIT2", Title(0));
    WriteBytes(root + "/huge.jpg", Pattern(50u << 20, 3));
    tag.SetUnicodeCoverPictureFromFile("APIC", "", root + "/huge.jpg", "image/jpeg", 3);
    WriteBytes(bigTag, Audio(1));
    if (tag.SaveToFile(bigTag) != 0) Fail("the 50 MB tag could not be written");
  }
  Stats bigOurs, bigTheirs;
  long peakOurs = 0, peakTheirs = 0, peakIdle = 0;
  const std::vector<std::string> one = {bigTag}, oneTitle = {Title(0)};
  for (int r = 0; r < rounds; ++r) {
    double ms = 0;
    peakIdle = std::max(peakIdle, ChildPeakKB([] {}, ms));
    auto a = [&] {
      peakOurs = std::max(peakOurs, ChildPeakKB([&] {
        TID3v2Tag tag;
        tag.ParseAudioAttributes = false;
        if (tag.LoadFromFile(bigTag) != 0 || tag.GetUnicodeText("TIT2") != Title(0)) Fail("big load");
      }, ms));
      bigOurs.ms.push_back(ms);
    };
    auto b = [&] {
      peakTheirs = std::max(peakTheirs, ChildPeakKB([&] {
        TagLib::MPEG::File f(bigTag.c_str(), false);
        if (!f.ID3v2Tag() || f.ID3v2Tag()->title().to8Bit(true) != Title(0)) Fail("big load");
      }, ms));
      bigTheirs.ms.push_back(ms);
    };
    if (r % 2) { b(); a(); } else { a(); b(); }
  }
  char note[128];
  std::snprintf(note, sizeof note, "(peak memory above an idle child: ours %ld KB, TagLib %ld KB)",
                peakOurs - peakIdle, peakTheirs - peakIdle);
  Report("load a 50 MB tag (own process)", bigOurs, bigTheirs, note);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
