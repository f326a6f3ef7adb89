// What a durable rewrite of a file costs the disk, without any tag code: bare system calls on
// files of the size the tag benchmark's rebuild makes (a 71 KB file becoming 274 KB), in a
// folder of the benchmark's temporary place (pass another folder to measure another disk).
//
//   new copy:  create a copy, write it, fdatasync it, rename it over the file, fsync the folder
//              (what a rebuild through a copy must do so that a crash leaves the old or the
//              complete new file), and the same without the folder's sync and without any sync;
//   in place:  write the new content over the file from its start, fsync it, fsync the folder
//              (an in-place writer with the same durability), and with fsync only, and no sync.
//
// Every way runs over its own fresh set of files, the ways one after the other in an order that
// rotates from round to round. Timed: the loop of rewrites (not the making of the files).
// Reported: per file, the median of the rounds (min-max) and the voluntary context switches
// (each wait for the disk is one or more). Pin the run to fixed cores (taskset).
//
//   bench_sync_cost [folder] [files] [rounds]   (default: the temporary folder, 300 files, 5 rounds)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

void ThroughCopy(const std::string& dir, const std::string& file, const std::vector<char>& bytes,
                 Sync sync) {
  const std::string copy = dir + "/.copy";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create");
  WriteAll(fd, bytes);
  if (sync != Sync::None && ::fdatasync(fd) != 0) Fail("fdatasync");
  if (::rename(copy.c_str(), file.c_str()) != 0) Fail("rename");
  ::close(fd);
  if (sync == Sync::DataAndFolder) SyncFolder(dir);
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

struct Way {
  const char* Name;
  void (*Rewrite)(const std::string&, const std::string&, const std::vector<char>&, Sync);
  Sync Level;
  std::vector<double> Ms, Switches;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

  std::vector<Way> ways = {
      {"new copy: fdatasync, rename, folder fsync", ThroughCopy, Sync::DataAndFolder, {}, {}},
      {"new copy: fdatasync, rename", ThroughCopy, Sync::Data, {}, {}},
      {"new copy: rename, no sync", ThroughCopy, Sync::None, {}, {}},
      {"in place: fsync, folder fsync", InPlace, Sync::DataAndFolder, {}, {}},
      {"in place: fsync", InPlace, Sync::Data, {}, {}},
      {"in place: no sync", InPlace, Sync::None, {}, {}},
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
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < files; ++i)
        way.Rewrite(dir, dir + "/" + std::to_string(i), newBytes, way.Level);
      const auto t1 = std::chrono::steady_clock::now();
      ::getrusage(RUSAGE_SELF, &after);
      way.Ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / files);
      way.Switches.push_back(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / files);
    }
    std::rotate(order.begin(), order.begin() + 1, order.end());
  }
  fs::remove_all(root);
  std::printf("%d files of %zu bytes rewritten to %zu bytes in %s, %d rounds; per file, median "
              "(min-max) of the rounds\n", files, kOldSize, kNewSize, place.c_str(), rounds);
  for (const Way& way : ways) {
    const auto [lo, hi] = std::minmax_element(way.Ms.begin(), way.Ms.end());
    std::printf("  %-44s %7.3f ms (%.3f-%.3f)  %5.2f voluntary switches\n", way.Name,
                Median(way.Ms), *lo, *hi, Median(way.Switches));
  }
  return 0;
}
