// What a durable rewrite of a file costs the disk, without any tag code: bare system calls on
// files of the size the tag benchmark's rebuild makes (a 71 KB file becoming 274 KB), in a
// folder of the benchmark's temporary place (pass another folder to measure another disk).
//
//   new copy:  create a copy, write it, fdatasync it, rename it over the file, fsync the folder
//              (what a rebuild through a copy must do so that a crash leaves the old or the
//              complete new file), and the same without the folder's sync and without any sync;
//              and the durable way and the way without syncs renamed onto a fresh name
//              instead, which leaves the old file in place: the difference is what freeing the
//              replaced file's blocks costs, after a sync and without one;
//   in place:  write the new content over the file from its start, fsync it, fsync the folder
//              (an in-place writer with the same durability), and with fsync only, and no sync.
//
// Every way runs over its own fresh set of files, the ways one after the other in an order that
// rotates from round to round. Timed: the loop of rewrites (not the making of the files).
// Reported: per file, the median of the rounds (min-max), the voluntary context switches (each
// wait for the disk is one or more), and the cache flushes and discards the folder's block
// device completed meanwhile (the device's own counters: another process's I/O on the same
// device is counted too). Then ratios of ways taken within each round (the two ran back to
// back), round by round and their median. Pin the run to fixed cores (taskset).
//
//   bench_sync_cost [folder] [files] [rounds]   (default: the temporary folder, 300 files, 5 rounds)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kOldSize = 72849, kNewSize = 280755;

[[noreturn]] void Fail(const std::string& what) {
  std::perror(("bench_sync_cost: " + what).c_str());
  std::exit(1);
}

void WriteAll(int fd, const std::vector<char>& bytes) {
  if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    Fail("write");
}

void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("folder sync");
  ::close(fd);
}

enum class Sync { None, Data, DataAndFolder };

void Copy(const std::string& dir, const std::string& target, const std::vector<char>& bytes,
          Sync sync) {
  const std::string copy = dir + "/.copy";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create");
  WriteAll(fd, bytes);
  if (sync != Sync::None && ::fdatasync(fd) != 0) Fail("fdatasync");
  if (::rename(copy.c_str(), target.c_str()) != 0) Fail("rename");
  ::close(fd);
  if (sync == Sync::DataAndFolder) SyncFolder(dir);
}

void ThroughCopy(const std::string& dir, const std::string& file, const std::vector<char>& bytes,
                 Sync sync) {
  Copy(dir, file, bytes, sync);
}

// The same steps, but the old file keeps its name and its blocks.
void CopyToFreshName(const std::string& dir, const std::string& file,
                     const std::vector<char>& bytes, Sync sync) {
  Copy(dir, file + ".new", bytes, sync);
}

void InPlace(const std::string& dir, const std::string& file, const std::vector<char>& bytes,
             Sync sync) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail("open");
  WriteAll(fd, bytes);
  if (sync != Sync::None && ::fsync(fd) != 0) Fail("fsync");
  ::close(fd);
  if (sync == Sync::DataAndFolder) SyncFolder(dir);
}

// Completed discards and cache flushes of a block device, from its stat file; -1 where the
// kernel does not count them.
struct DeviceCount {
  double Discards = -1, Flushes = -1;
};

DeviceCount ReadDevice(const std::string& statFile) {
  DeviceCount c;
  std::ifstream in(statFile);
  std::vector<double> f;
  for (double v; in >> v;) f.push_back(v);
  if (f.size() >= 15) c.Discards = f[11];
  if (f.size() >= 17) c.Flushes = f[15];
  return c;
}

struct Way {
  const char* Name;
  void (*Rewrite)(const std::string&, const std::string&, const std::vector<char>&, Sync);
  Sync Level;
  std::vector<double> Ms, Switches, Discards, Flushes;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string place = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  const int files = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (files <= 0 || rounds <= 0) Fail("usage: bench_sync_cost [folder] [files] [rounds]");
  std::string root = place + "/cadenzo-sync-XXXXXX";
  if (!::mkdtemp(root.data())) Fail("temporary folder");
  const std::vector<char> oldBytes(kOldSize, 'o'), newBytes(kNewSize, 'n');

  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) Fail("stat");
  const std::string device = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
  std::string deviceName = "no block device";
  std::error_code ec;
  if (fs::exists(device + "/stat", ec))
    deviceName = fs::canonical(device, ec).filename().string();

  enum {
    kCopyDurable, kCopyData, kCopyNone, kFreshName, kFreshNameNone,
    kInPlaceDurable, kInPlaceData, kInPlaceNone
  };
  std::vector<Way> ways = {
      {"new copy: fdatasync, rename, folder fsync", ThroughCopy, Sync::DataAndFolder, {}, {}, {}, {}},
      {"new copy: fdatasync, rename", ThroughCopy, Sync::Data, {}, {}, {}, {}},
      {"new copy: rename, no sync", ThroughCopy, Sync::None, {}, {}, {}, {}},
      {"new copy: durable, onto a fresh name", CopyToFreshName, Sync::DataAndFolder, {}, {}, {}, {}},
      {"new copy: no sync, onto a fresh name", CopyToFreshName, Sync::None, {}, {}, {}, {}},
      {"in place: fsync, folder fsync", InPlace, Sync::DataAndFolder, {}, {}, {}, {}},
      {"in place: fsync", InPlace, Sync::Data, {}, {}, {}, {}},
      {"in place: no sync", InPlace, Sync::None, {}, {}, {}, {}},
  };
  std::vector<size_t> order(ways.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int r = 0; r < rounds; ++r) {
    for (size_t w : order) {
      Way& way = ways[w];
      const std::string dir = root + "/" + std::to_string(w);
      fs::remove_all(dir);
      fs::create_directory(dir);
      for (int i = 0; i < files; ++i) {
        const int fd = ::open((dir + "/" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Fail("make");
        WriteAll(fd, oldBytes);
        ::close(fd);
      }
      ::sync();  // the files exist on the disk before the rewrites start
      rusage before {}, after {};
      ::getrusage(RUSAGE_SELF, &before);
      const DeviceCount d0 = ReadDevice(device + "/stat");
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < files; ++i)
        way.Rewrite(dir, dir + "/" + std::to_string(i), newBytes, way.Level);
      const auto t1 = std::chrono::steady_clock::now();
      const DeviceCount d1 = ReadDevice(device + "/stat");
      ::getrusage(RUSAGE_SELF, &after);
      way.Ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / files);
      way.Switches.push_back(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / files);
      way.Discards.push_back(d0.Discards < 0 ? -1 : (d1.Discards - d0.Discards) / files);
      way.Flushes.push_back(d0.Flushes < 0 ? -1 : (d1.Flushes - d0.Flushes) / files);
    }
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  fs::remove_all(root);
  std::printf("%d files of %zu bytes rewritten to %zu bytes in %s (%s), %d rounds; per file, "
              "median (min-max) of the rounds\n", files, kOldSize, kNewSize, place.c_str(),
              deviceName.c_str(), rounds);
  std::printf("  %-44s %7s %15s  %8s  %8s %8s\n", "", "ms", "", "switches", "flushes", "discards");
  for (const Way& way : ways) {
    const auto [lo, hi] = std::minmax_element(way.Ms.begin(), way.Ms.end());
    std::printf("  %-44s %7.3f (%.3f-%.3f)  %8.2f  ", way.Name, Median(way.Ms), *lo, *hi,
                Median(way.Switches));
    for (const std::vector<double>* c : {&way.Flushes, &way.Discards}) {
      if (Median(*c) < 0)
        std::printf(" %8s", "n/a");
      else
        std::printf(" %8.2f", Median(*c));
    }
    std::printf("\n");
  }

  struct Pair {
    int Of, To;
    const char* Name;
  };
  const Pair pairs[] = {
      {kCopyDurable, kInPlaceNone, "durable copy / in place, no sync"},
      {kCopyDurable, kInPlaceDurable, "durable copy / in place, fsync + folder fsync"},
      {kCopyDurable, kFreshName, "durable copy / the same onto a fresh name"},
      {kCopyNone, kFreshNameNone, "copy, no sync / the same onto a fresh name"},
      {kCopyDurable, kCopyData, "durable copy / without the folder fsync"},
  };
  std::printf("ratios of the per-file times, taken within each round (round 1 ... %d): median\n",
              rounds);
  for (const Pair& p : pairs) {
    std::vector<double> ratio;
    std::printf("  %-46s", p.Name);
    for (int r = 0; r < rounds; ++r) {
      ratio.push_back(ways[p.Of].Ms[r] / ways[p.To].Ms[r]);
      std::printf(" %6.2f", ratio.back());
    }
    std::printf("  : %.2f\n", Median(ratio));
  }
  return 0;
}
