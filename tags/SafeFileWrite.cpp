// Rewrites through a copy beside the file: see SafeFileWrite.h.
#include "tags/SafeFileWrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/FileUtil.h"

namespace safefile {

namespace {

constexpr char kCopySuffix[] = ".tagsave";
constexpr size_t kHexDigits = 12;
constexpr size_t kCopyBuffer = 256 * 1024;

std::atomic<bool> gSyncFolder{true};
std::atomic<bool> gSyncData{true};
std::mutex gHookLock;
std::function<void(const std::string&)> gBeforeReplace;

// What the one look into each folder found that may be leftover copies, by folder; an entry
// leaves the list when a rewrite of its file deals with it.
std::mutex gLeftoverLock;
std::map<std::string, std::vector<std::string>> gLeftovers;

std::string FolderOf(const std::string& FileName) {
  const std::string dir = platform::ExtractFileDir(FileName);
  return dir.empty() ? "." : dir;
}

// "." + name + "." : what every copy of that file's name starts with.
std::string CopyPrefix(const std::string& Target) { return "." + platform::ExtractFileName(Target) + "."; }

// Ends in "." + 12 hex digits + the suffix, behind a hidden name.
bool HasCopyEnding(const std::string& Entry) {
  const size_t suffix = sizeof kCopySuffix - 1;
  if (Entry.size() < 3 + kHexDigits + suffix || Entry[0] != '.') return false;
  const size_t digits = Entry.size() - suffix - kHexDigits;
  if (Entry[digits - 1] != '.' || Entry.compare(digits + kHexDigits, suffix, kCopySuffix) != 0)
    return false;
  for (size_t i = digits; i < digits + kHexDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(Entry[i]))) return false;
  return true;
}

bool IsCopyName(const std::string& Entry, const std::string& Prefix) {
  return Entry.size() == Prefix.size() + kHexDigits + sizeof kCopySuffix - 1 &&
         Entry.compare(0, Prefix.size(), Prefix) == 0 && HasCopyEnding(Entry);
}

std::vector<std::string> ListCopies(const std::string& Folder) {
  std::vector<std::string> found;
  if (DIR* dir = ::opendir(Folder.c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (HasCopyEnding(e->d_name)) found.emplace_back(e->d_name);
    ::closedir(dir);
  }
  return found;
}

// Removes the copy of that name when no writer holds it; whether it did.
bool RemoveIfDead(const std::string& Name) {
  const int fd = ::open(Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held {}, named {};
  // Our lock only proves the writer is gone while the name still leads to the file locked.
  const bool removed = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                       ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(Name.c_str(), &named) == 0 &&
                       held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
                       ::unlink(Name.c_str()) == 0;
  ::close(fd);
  return removed;
}

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// The same file with the same length and modification time: nobody wrote to it in between.
bool SameContent(const struct stat& A, const struct stat& B) {
  return SameFile(A, B) && A.st_size == B.st_size && A.st_mtim.tv_sec == B.st_mtim.tv_sec &&
         A.st_mtim.tv_nsec == B.st_mtim.tv_nsec;
}

// The digits a file's copies try first, the same in every process: a copy that a killed save of
// this file left under them is found by the next save's create, without reading the folder.
uint64_t OwnDigits(const std::string& Target) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (const unsigned char c : platform::ExtractFileName(Target)) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A new, empty copy under a fresh name, locked by us, and its status. The lock is taken after
// the create, so a cleaner may get in between and remove the file: the name is then checked to
// still be ours.
std::string CreateLockedCopy(const std::string& Target, int& Fd, struct stat& Status) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = platform::ExtractFileDir(Target);
  const std::string prefix = (dir.empty() ? std::string() : dir + "/") + CopyPrefix(Target);
  bool clearedOwn = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[kHexDigits + 1];
    std::snprintf(hex, sizeof hex, "%012llx",
                  static_cast<unsigned long long>((attempt == 0 ? OwnDigits(Target) : rng()) &
                                                  0xFFFFFFFFFFFFull));
    const std::string name = prefix + hex + kCopySuffix;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return {};
      // Under the file's own digits: a killed save's copy is cleared and the name taken.
      if (attempt == 0 && !clearedOwn && RemoveIfDead(name)) {
        clearedOwn = true;
        attempt = -1;
      }
      continue;
    }
    struct stat mine {}, there {};
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && ::fstat(fd, &mine) == 0 && ::stat(name.c_str(), &there) == 0 &&
        SameFile(mine, there)) {
      Fd = fd;
      Status = mine;
      return name;
    }
    ::close(fd);  // a cleaner had it: whatever it did, the name is not ours any more
  }
  return {};
}

// The name still stands for the file that was read, as it was when the copy began.
bool StillNames(const std::string& Target, const struct stat& Original) {
  struct stat named {};
  return ::stat(Target.c_str(), &named) == 0 && SameContent(Original, named);
}

// The buffer for copies the kernel cannot make, taken once per thread.
char* CopyBuffer() {
  static thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kCopyBuffer]);
  return buffer.get();
}

bool WriteAt(int Fd, const char* Data, size_t Count, int64_t Pos) {
  while (Count > 0) {
    const ssize_t n = ::pwrite(Fd, Data, Count, Pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Count -= static_cast<size_t>(n);
    Pos += n;
  }
  return true;
}

}  // namespace

std::string ResolveLinks(const std::string& FileName) {
  // Only a link in the last place changes which file a rename in its folder replaces.
  struct stat st {};
  if (::lstat(FileName.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return FileName;
  char* real = ::realpath(FileName.c_str(), nullptr);
  if (!real) return FileName;
  std::string result(real);
  std::free(real);
  return result;
}

void SyncFolderOf(const std::string& FileName) {
  const int fd = ::open(FolderOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void SetSyncFolderAfterRename(bool Sync) { gSyncFolder = Sync; }

void SetDataSyncBeforeRename(bool Sync) { gSyncData = Sync; }

void SetBeforeReplaceHook(std::function<void(const std::string& CopyName)> Hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gBeforeReplace = std::move(Hook);
}

int RemoveDeadCopies(const std::string& Target) {
  const std::string folder = FolderOf(Target);
  const std::string prefix = CopyPrefix(Target);
  std::vector<std::string> mine;
  {
    std::lock_guard<std::mutex> lock(gLeftoverLock);
    auto [found, fresh] = gLeftovers.try_emplace(folder);
    if (fresh) found->second = ListCopies(folder);
    std::vector<std::string>& names = found->second;
    for (auto i = names.begin(); i != names.end();) {
      if (IsCopyName(*i, prefix)) {
        mine.push_back(folder + "/" + *i);
        i = names.erase(i);
      } else {
        ++i;
      }
    }
  }
  int removed = 0;
  for (const std::string& name : mine) removed += RemoveIfDead(name) ? 1 : 0;
  return removed;
}

bool CopyRange(int Src, int64_t SrcPos, int64_t Length, int Dst, int64_t DstPos) {
  bool kernel = true;
  const int64_t end = SrcPos + Length;
  while (SrcPos < end) {
    off_t data = ::lseek(Src, SrcPos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {  // only a hole up to the end of the file, which must be far enough
        struct stat st {};
        return ::fstat(Src, &st) == 0 && st.st_size >= end;
      }
      data = SrcPos;                    // no hole support: copy everything
    }
    if (data >= end) return true;
    DstPos += data - SrcPos;
    SrcPos = data;
    const off_t hole = ::lseek(Src, SrcPos, SEEK_HOLE);
    const int64_t stop = hole < 0 || hole <= SrcPos ? end : std::min<int64_t>(hole, end);
    while (SrcPos < stop) {
      ssize_t n = -1;
      if (kernel) {
        loff_t in = SrcPos, out = DstPos;
        n = ::copy_file_range(Src, &in, Dst, &out, static_cast<size_t>(stop - SrcPos), 0);
        if (n < 0 && errno == EINTR) continue;
        // Not supported between these files (or nothing moved): plain reads and writes from
        // here on.
        kernel = n > 0;
      }
      if (n <= 0) {
        char* buffer = CopyBuffer();
        const size_t want = static_cast<size_t>(std::min<int64_t>(stop - SrcPos, kCopyBuffer));
        const int64_t got = platform::ReadAt(Src, buffer, want, SrcPos);
        if (got <= 0 || !WriteAt(Dst, buffer, static_cast<size_t>(got), DstPos)) return false;
        n = static_cast<ssize_t>(got);
      }
      SrcPos += n;
      DstPos += n;
    }
  }
  return true;
}

int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill, const struct stat* Original) {
  if (OwnerHandle < 0) return WriteError;
  struct stat original {};
  if (Original)
    original = *Original;
  else if (::fstat(OwnerHandle, &original) != 0)
    return WriteError;
  RemoveDeadCopies(Target);
  int fd = -1;
  struct stat made {};
  const std::string copy = CreateLockedCopy(Target, fd, made);
  if (copy.empty()) return WriteError;
  TFileStream out;
  out.Attach(fd);  // closing it drops the lock, so it stays open until the rename is done
  int result = Fill(out);
  if (result == 0) {
    // Owner and mode before the sync: a journal then commits them no later than the rename.
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid) &&
        ::fchown(out.Handle(), original.st_uid, original.st_gid) != 0) {
      // Only a privileged process can give the copy another's ownership; it stays ours, as
      // after any rewrite through a new file.
    }
    ::fchmod(out.Handle(), original.st_mode & 07777);
    // The rename must not reach the disk before the copy's content does. The data sync
    // carries the size and block map along with the bytes, all a reader of the copy needs;
    // the timestamps a full sync would add change nothing about which file a crash leaves.
    if (gSyncData && !out.DataSync()) result = WriteError;
  }
  if (result == 0) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(gHookLock);
      hook = gBeforeReplace;
    }
    if (hook) hook(copy);
    if (!StillNames(Target, original) || ::rename(copy.c_str(), Target.c_str()) != 0)
      result = WriteError;
  }
  if (result != 0) {
    ::unlink(copy.c_str());
    return result;
  }
  out.Close();
  if (gSyncFolder) SyncFolderOf(Target);
  return 0;
}

}  // namespace safefile
