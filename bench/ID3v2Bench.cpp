// The ID3 tag library against TagLib 1.13, doing the same work on files tagged by another
// tagger (mutagen): an ID3v2.3 tag with text frames, a comment and a 29 KB cover, and an ID3v1
// record at the end. TagLib's MPEG file looks for ID3v1 (and APE) tags whenever it opens a
// file, so our side reads the ID3v1 record as well.
//
// Every measurement is one library in a process of its own (this program started again with
// --child), on its own fresh copy of the files, so neither library inherits the other's heap.
// Timed: the loop over the files inside that process. Not timed: the process's start-up, the
// copying of the files before it and the checks after it (every title is read back by both
// libraries). The sides of a round run one after the other, the order rotating from round to
// round; a ratio is taken within each round and the report gives the median of those ratios,
// with each side's median time and spread. Pin the whole run to fixed cores (taskset): the
// children inherit the affinity, which the report prints.
//
//   bench_id3v2 [files] [rounds] [--keep]   (default 1500 files, 7 rounds; needs /usr/bin/python3
//                                            with mutagen; --keep leaves the folder and prints a
//                                            child's command line, to run under strace or time)
//
// Workloads: loading both tags and reading the title; changing the title and saving in place;
// adding a 200 KB picture, which rebuilds the file; loading a 50 MB tag, with the peak memory
// of the process. Both sides read the picture from its file on every save. The rebuild is
// measured for our library as shipped (the copy's data sync before the rename and the folder's
// sync after it) and with both syncs switched off (a switch for measuring only: the library
// always syncs), and for TagLib plain and with the same durability (its save followed by an
// fsync of the file and of its folder).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
std::string ChangedTitle(int round, int i) {
  return "Changed " + std::to_string(round) + " " + std::to_string(i);
}
std::string FileOf(const std::string& folder, int i) {
  return folder + "/" + std::to_string(i) + ".mp3";
}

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

// ---- the work of one side, in a child process

// The ID3v1 record keeps the title mutagen gave it: the saves change only the ID3v2 tag.
std::string V1Title(int i) { return Title(i).substr(0, 30); }

void LoadOurs(const std::string& file, const std::string& title, int i) {
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  TID3v1Tag v1;
  if (tag.LoadFromFile(file) != 0 || v1.LoadFromFile(file) != 0) Fail("our load failed");
  if (tag.GetUnicodeText("TIT2") != title || v1.Title != V1Title(i))
    Fail("our title differs in " + file);
}

void LoadTagLib(const std::string& file, const std::string& title, int i) {
  TagLib::MPEG::File f(file.c_str(), false);
  if (!f.ID3v2Tag() || !f.ID3v1Tag()) Fail("TagLib's load failed");
  if (f.ID3v2Tag()->title().to8Bit(true) != title ||
      f.ID3v1Tag()->title().to8Bit(true) != V1Title(i))
    Fail("TagLib's title differs in " + file);
}

void SaveTitleOurs(const std::string& file, const std::string& title) {
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  tag.LoadFromFile(file);
  tag.SetUnicodeText("TIT2", title);
  if (tag.SaveToFile(file) != 0) Fail("our save failed");
}

void SaveTitleTagLib(const std::string& file, const std::string& title) {
  TagLib::MPEG::File f(file.c_str(), false);
  f.ID3v2Tag(true)->setTitle(TagLib::String(title, TagLib::String::UTF8));
  if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
              TagLib::File::DoNotDuplicate))
    Fail("TagLib's save failed");
}

void AddPictureOurs(const std::string& file, const std::string& picture) {
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  tag.LoadFromFile(file);
  const int index = tag.AddFrame("APIC");
  if (!tag.SetUnicodeCoverPictureFromFile(index, "Back", picture, "image/jpeg", 4))
    Fail("our picture could not be set");
  if (tag.SaveToFile(file) != 0) Fail("our save failed");
}

void SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("could not sync " + path);
  ::close(fd);
}

void AddPictureTagLib(const std::string& file, const std::string& picture, bool durable) {
  {
    TagLib::FileStream source(picture.c_str(), true);
    if (!source.isOpen()) Fail("TagLib could not open the picture");
    const TagLib::ByteVector bytes = source.readBlock(static_cast<size_t>(source.length()));
    TagLib::MPEG::File f(file.c_str(), false);
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/jpeg");
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::BackCover);
    frame->setDescription("Back");
    frame->setTextEncoding(TagLib::String::UTF16);
    frame->setPicture(bytes);
    f.ID3v2Tag(true)->addFrame(frame);
    if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3,
                TagLib::File::DoNotDuplicate))
      Fail("TagLib's save failed");
  }
  if (durable) {
    SyncPath(file, O_RDONLY);
    SyncPath(fs::path(file).parent_path().string(), O_RDONLY | O_DIRECTORY);
  }
}

// The picture frame a rebuild added, as the other library sees it too.
void CheckPicture(const std::string& file, size_t pictureSize) {
  TID3v2Tag tag;
  if (tag.LoadFromFile(file) != 0 || tag.FrameExists("APIC") < 0) Fail("no picture in " + file);
  TagLib::MPEG::File f(file.c_str(), false);
  const auto& list = f.ID3v2Tag() ? f.ID3v2Tag()->frameList("APIC") : TagLib::ID3v2::FrameList();
  bool found = false;
  for (auto* frame : list)
    if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
      found = found || p->picture().size() == pictureSize;
  if (!found) Fail("TagLib misses the new picture in " + file);
}

struct ChildArgs {
  std::string Side, Work, Folder, Picture;
  int Files = 0, Round = 0;
  bool NoSync = false, Durable = false, NoCheck = false;
};

// Runs one side's workload and prints "milliseconds minor-faults voluntary-switches" of the
// timed loop; the checks come after the figures were taken.
int ChildMain(const ChildArgs& a) {
  const bool ours = a.Side == "ours";
  if (a.NoSync) {
    safefile::SetDataSyncBeforeRename(false);
    safefile::SetSyncFolderAfterRename(false);
  }
  std::function<void(int)> step;
  std::function<void(int)> check = [](int) {};
  const std::string& dir = a.Folder;
  if (a.Work == "load") {
    step = [&](int i) {
      ours ? LoadOurs(FileOf(dir, i), Title(i), i) : LoadTagLib(FileOf(dir, i), Title(i), i);
    };
  } else if (a.Work == "title") {
    step = [&](int i) {
      ours ? SaveTitleOurs(FileOf(dir, i), ChangedTitle(a.Round, i))
           : SaveTitleTagLib(FileOf(dir, i), ChangedTitle(a.Round, i));
    };
    check = [&](int i) {
      LoadOurs(FileOf(dir, i), ChangedTitle(a.Round, i), i);
      LoadTagLib(FileOf(dir, i), ChangedTitle(a.Round, i), i);
    };
  } else if (a.Work == "picture") {
    step = [&](int i) {
      ours ? AddPictureOurs(FileOf(dir, i), a.Picture)
           : AddPictureTagLib(FileOf(dir, i), a.Picture, a.Durable);
    };
    const size_t pictureSize = fs::file_size(a.Picture);
    check = [&, pictureSize](int i) {
      LoadOurs(FileOf(dir, i), Title(i), i);
      LoadTagLib(FileOf(dir, i), Title(i), i);
      CheckPicture(FileOf(dir, i), pictureSize);
    };
  } else if (a.Work == "bigload") {
    step = [&](int) {
      if (ours) {
        TID3v2Tag tag;
        tag.ParseAudioAttributes = false;
        if (tag.LoadFromFile(a.Picture) != 0 || tag.GetUnicodeText("TIT2") != Title(0))
          Fail("big load");
      } else {
        TagLib::MPEG::File f(a.Picture.c_str(), false);
        if (!f.ID3v2Tag() || f.ID3v2Tag()->title().to8Bit(true) != Title(0)) Fail("big load");
      }
    };
  } else if (a.Work != "idle") {
    Fail("unknown workload " + a.Work);
  }
  rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  if (step)
    for (int i = 0; i < a.Files; ++i) step(i);
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  std::printf("%.3f %ld %ld\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
              after.ru_minflt - before.ru_minflt, after.ru_nvcsw - before.ru_nvcsw);
  std::fflush(stdout);
  if (!a.NoCheck)
    for (int i = 0; i < a.Files; ++i) check(i);
  return 0;
}

// ---- the parent

struct ChildResult {
  double Ms = 0;
  long Faults = 0, Switches = 0, PeakKB = 0;
};

std::vector<std::string> ChildCommand(const ChildArgs& a) {
  std::vector<std::string> args = {"/proc/self/exe", "--child", a.Side, a.Work, a.Folder,
                                   std::to_string(a.Files), std::to_string(a.Round), a.Picture};
  if (a.NoSync) args.push_back("--no-sync");
  if (a.Durable) args.push_back("--durable");
  return args;
}

ChildResult RunChild(const ChildArgs& a) {
  int out[2];
  if (::pipe(out) != 0) Fail("no pipe");
  const std::vector<std::string> args = ChildCommand(a);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("a measuring child failed: " + a.Side + " " + a.Work);
  ChildResult r;
  if (std::sscanf(text.c_str(), "%lf %ld %ld", &r.Ms, &r.Faults, &r.Switches) != 3)
    Fail("a measuring child gave no figures");
  r.PeakKB = usage.ru_maxrss;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

struct Series {
  std::vector<double> Ms;
  long Faults = 0, Switches = 0;
  void Add(const ChildResult& r) {
    Ms.push_back(r.Ms);
    Faults += r.Faults;
    Switches += r.Switches;
  }
};

void Report(const std::string& What, const Series& Ours, const Series& Theirs, int Files,
            const std::string& Note = "") {
  std::vector<double> ratios;
  for (size_t i = 0; i < Ours.Ms.size() && i < Theirs.Ms.size(); ++i)
    ratios.push_back(Theirs.Ms[i] > 0 ? Ours.Ms[i] / Theirs.Ms[i] : 0);
  auto [oMin, oMax] = std::minmax_element(Ours.Ms.begin(), Ours.Ms.end());
  auto [tMin, tMax] = std::minmax_element(Theirs.Ms.begin(), Theirs.Ms.end());
  auto [rMin, rMax] = std::minmax_element(ratios.begin(), ratios.end());
  const double runs = static_cast<double>(Ours.Ms.size()) * Files;
  std::printf("%-46s ours %8.1f ms (%.1f-%.1f)  TagLib %8.1f ms (%.1f-%.1f)  ratio %.2f (%.2f-%.2f)"
              "  faults/file %.1f vs %.1f, switches/file %.1f vs %.1f %s\n",
              What.c_str(), Median(Ours.Ms), *oMin, *oMax, Median(Theirs.Ms), *tMin, *tMax,
              Median(ratios), *rMin, *rMax, Ours.Faults / runs, Theirs.Faults / runs,
              Ours.Switches / runs, Theirs.Switches / runs, Note.c_str());
}

void CopyFolder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to);
  ::sync();  // the copies' write-back must not land in a timed loop
}

std::string Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  return cpus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::strcmp(argv[1], "--child") == 0) {
    ChildArgs a;
    a.Side = argv[2];
    a.Work = argv[3];
    a.Folder = argv[4];
    a.Files = std::atoi(argv[5]);
    a.Round = std::atoi(argv[6]);
    a.Picture = argv[7];
    for (int i = 8; i < argc; ++i) {
      a.NoSync = a.NoSync || std::strcmp(argv[i], "--no-sync") == 0;
      a.Durable = a.Durable || std::strcmp(argv[i], "--durable") == 0;
      a.NoCheck = a.NoCheck || std::strcmp(argv[i], "--no-check") == 0;
    }
    return ChildMain(a);
  }
  std::vector<std::string> positional;
  bool keep = false;
  for (int i = 1; i < argc; ++i)
    std::strcmp(argv[i], "--keep") == 0 ? void(keep = true) : positional.push_back(argv[i]);
  const int files = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 1500;
  const int rounds = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 7;
  if (files <= 0 || rounds <= 0) Fail("usage: bench_id3v2 [files] [rounds] [--keep]");

  std::string templ = (fs::temp_directory_path() / "cadenzo-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) Fail("no temporary folder");
  const std::string root = templ, pristine = root + "/pristine";
  fs::create_directory(pristine);
  WriteBytes(root + "/cover.jpg", Pattern(29 * 1024, 1));
  const std::string big = root + "/big.jpg";
  WriteBytes(big, Pattern(200 * 1024, 2));
  for (int i = 0; i < files; ++i) WriteBytes(FileOf(pristine, i), Audio(i));
  TagWithMutagen(pristine, files, root + "/cover.jpg");
  const std::string oursDir = root + "/ours", theirDir = root + "/taglib";

  std::printf("%d files tagged by mutagen (ID3v2.3 with a 29 KB cover, ID3v1), %d rounds, cores %s\n"
              "timed: the loop over the files in a fresh process per side and round; not timed: "
              "process start-up, copying the files, checking every result with both libraries\n"
              "figures: median (min-max) of the rounds; ratio: median (min-max) of the rounds' "
              "own ratios\n", files, rounds, Affinity().c_str());

  auto side = [&](const char* who, const char* work, int round, const std::string& picture = "-") {
    ChildArgs a;
    a.Side = who;
    a.Work = work;
    a.Folder = std::string(who) == "ours" ? oursDir : theirDir;
    a.Files = files;
    a.Round = round;
    a.Picture = picture;
    return a;
  };

  {
    CopyFolder(pristine, oursDir);
    CopyFolder(pristine, theirDir);
    Series ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      auto a = [&] { ours.Add(RunChild(side("ours", "load", r))); };
      auto b = [&] { theirs.Add(RunChild(side("taglib", "load", r))); };
      if (r % 2) { b(); a(); } else { a(); b(); }
    }
    Report("load ID3v2 + ID3v1, read title", ours, theirs, files);
  }
  {
    Series ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      auto a = [&] { ours.Add(RunChild(side("ours", "title", r))); };
      auto b = [&] { theirs.Add(RunChild(side("taglib", "title", r))); };
      if (r % 2) { b(); a(); } else { a(); b(); }
    }
    Report("change title, save in place", ours, theirs, files);
  }

  // Rebuilds: each side of each round starts from the tagged files again.
  {
    Series shipped, unsynced, plain, durable;
    for (int r = 0; r < rounds; ++r) {
      auto run = [&](const std::string& dir, const char* lib, Series& into, bool noSync, bool withFsyncs) {
        CopyFolder(pristine, dir);
        ChildArgs a = side(lib, "picture", r, big);
        a.NoSync = noSync;
        a.Durable = withFsyncs;
        into.Add(RunChild(a));
      };
      std::vector<std::function<void()>> sides = {
          [&] { run(oursDir, "ours", shipped, false, false); },
          [&] { run(oursDir, "ours", unsynced, true, false); },
          [&] { run(theirDir, "taglib", plain, false, false); },
          [&] { run(theirDir, "taglib", durable, false, true); },
      };
      std::rotate(sides.begin(), sides.begin() + r % sides.size(), sides.end());
      for (auto& s : sides) s();
    }
    Report("add 200 KB picture: ours shipped / TagLib", shipped, plain, files);
    Report("add 200 KB picture: ours shipped / TagLib+fsyncs", shipped, durable, files,
           "(TagLib's save, then fsync of the file and of its folder)");
    Report("add 200 KB picture: ours without syncs / TagLib", unsynced, plain, files,
           "(our data sync and folder sync off)");
  }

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
  {
    Series ours, theirs;
    long peakOurs = 0, peakTheirs = 0, peakIdle = 0;
    for (int r = 0; r < rounds; ++r) {
      ChildArgs idle = side("ours", "idle", r, bigTag);
      peakIdle = std::max(peakIdle, RunChild(idle).PeakKB);
      auto a = [&] {
        ChildArgs c = side("ours", "bigload", r, bigTag);
        c.Files = 1;
        const ChildResult res = RunChild(c);
        peakOurs = std::max(peakOurs, res.PeakKB);
        ours.Add(res);
      };
      auto b = [&] {
        ChildArgs c = side("taglib", "bigload", r, bigTag);
        c.Files = 1;
        const ChildResult res = RunChild(c);
        peakTheirs = std::max(peakTheirs, res.PeakKB);
        theirs.Add(res);
      };
      if (r % 2) { b(); a(); } else { a(); b(); }
    }
    Report("load a 50 MB tag", ours, theirs, 1,
           "(peak memory above an idle child: ours " + std::to_string(peakOurs - peakIdle) +
               " KB, TagLib " + std::to_string(peakTheirs - peakIdle) + " KB)");
  }

  if (keep) {
    CopyFolder(pristine, oursDir);
    CopyFolder(pristine, theirDir);
    std::printf("kept %s; one side's rebuild run (copy %s over %s/ours or %s/taglib first):\n",
                root.c_str(), pristine.c_str(), root.c_str(), root.c_str());
    for (const char* who : {"ours", "taglib"}) {
      std::string line = argv[0];
      const auto args = ChildCommand(side(who, "picture", 0, big));
      for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
      std::printf("  %s   (add --no-sync or --durable; --no-check skips the checks after)\n",
                  line.c_str());
    }
    return 0;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
