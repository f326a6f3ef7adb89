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
#include <mutex>
#include <random>
#include <vector>

#include "platform/FileUtil.h"

namespace safefile {

namespace {

constexpr char kCopySuffix[] = ".tagsave";
constexpr size_t kHexDigits = 12;
constexpr size_t kCopyBuffer = 1 << 20;

std::atomic<bool> gSyncFolder{true};
std::mutex gHookLock;
std::function<void(const std::string&)> gBeforeReplace;

std::string FolderOf(const std::string& FileName) {
  const std::string dir = platform::ExtractFileDir(FileName);
  return dir.empty() ? "." : dir;
}

// "." + name + "." : what every copy of that file's name starts with.
std::string CopyPrefix(const std::string& Target) { return "." + platform::ExtractFileName(Target) + "."; }

bool IsCopyName(const std::string& Entry, const std::string& Prefix) {
  const size_t suffix = sizeof kCopySuffix - 1;
  if (Entry.size() != Prefix.size() + kHexDigits + suffix) return false;
  if (Entry.compare(0, Prefix.size(), Prefix) != 0) return false;
  if (Entry.compare(Prefix.size() + kHexDigits, suffix, kCopySuffix) != 0) return false;
  for (size_t i = Prefix.size(); i < Prefix.size() + kHexDigits; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(Entry[i]))) return false;
  return true;
}

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// A new, empty copy under a fresh name, locked by us. The lock is taken after the create, so a
// cleaner may get in between and remove the file: the name is then checked to still be ours.
std::string CreateLockedCopy(const std::string& Target, int& Fd) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = platform::ExtractFileDir(Target);
  const std::string prefix = (dir.empty() ? std::string() : dir + "/") + CopyPrefix(Target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[kHexDigits + 1];
    std::snprintf(hex, sizeof hex, "%012llx",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
    const std::string name = prefix + hex + kCopySuffix;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    struct stat mine {}, there {};
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && ::fstat(fd, &mine) == 0 && ::stat(name.c_str(), &there) == 0 &&
        SameFile(mine, there)) {
      Fd = fd;
      return name;
    }
    ::close(fd);  // a cleaner had it: whatever it did, the name is not ours any more
  }
  return {};
}

// The name still stands for the file behind Handle.
bool StillNames(const std::string& Target, int Handle) {
  struct stat opened {}, named {};
  return ::fstat(Handle, &opened) == 0 && ::stat(Target.c_str(), &named) == 0 &&
         SameFile(opened, named);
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

void SetBeforeReplaceHook(std::function<void(const std::string& CopyName)> Hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gBeforeReplace = std::move(Hook);
}

int RemoveDeadCopies(const std::string& Target) {
  const std::string folder = FolderOf(Target);
  const std::string prefix = CopyPrefix(Target);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir))
    if (IsCopyName(e->d_name, prefix)) candidates.push_back(folder + "/" + e->d_name);
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : candidates) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {}, named {};
    // Our lock only proves the writer is gone while the name still leads to the file locked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(name.c_str(), &named) == 0 && SameFile(held, named) && ::unlink(name.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

bool CopyRange(int Src, int64_t SrcPos, int64_t Length, int Dst, int64_t DstPos) {
  std::vector<char> buffer;
  const int64_t end = SrcPos + Length;
  while (SrcPos < end) {
    off_t data = ::lseek(Src, SrcPos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole up to the end of the file
      data = SrcPos;                    // no hole support: copy everything
    }
    if (data >= end) return true;
    DstPos += data - SrcPos;
    SrcPos = data;
    const off_t hole = ::lseek(Src, SrcPos, SEEK_HOLE);
    const int64_t stop = hole < 0 || hole <= SrcPos ? end : std::min<int64_t>(hole, end);
    while (SrcPos < stop) {
      loff_t in = SrcPos, out = DstPos;
      ssize_t n = ::copy_file_range(Src, &in, Dst, &out, static_cast<size_t>(stop - SrcPos), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Not supported between these files (or nothing moved): plain reads and writes.
        const size_t want = static_cast<size_t>(std::min<int64_t>(stop - SrcPos, kCopyBuffer));
        if (buffer.size() < want) buffer.resize(kCopyBuffer);
        const int64_t got = platform::ReadAt(Src, buffer.data(), want, SrcPos);
        if (got <= 0 || !WriteAt(Dst, buffer.data(), static_cast<size_t>(got), DstPos)) return false;
        n = static_cast<ssize_t>(got);
      }
      SrcPos += n;
      DstPos += n;
    }
  }
  return true;
}

int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill) {
  if (OwnerHandle < 0) return WriteError;
  RemoveDeadCopies(Target);
  int fd = -1;
  const std::string copy = CreateLockedCopy(Target, fd);
  if (copy.empty()) return WriteError;
  TFileStream out;
  out.Attach(fd);  // closing it drops the lock, so it stays open until the rename is done
  int result = Fill(out);
  if (result == 0) {
    // Owner and mode before the sync: a journal then commits them no later than the rename.
    struct stat st {};
    if (::fstat(OwnerHandle, &st) == 0) {
      if (::fchown(out.Handle(), st.st_uid, st.st_gid) != 0) {
        // Only a privileged process can give the copy another's ownership; it stays ours, as
        // after any rewrite through a new file.
      }
      ::fchmod(out.Handle(), st.st_mode & 07777);
    }
    // The rename must not reach the disk before the copy's content does. The data sync
    // carries the size and block map along with the bytes, all a reader of the copy needs;
    // the timestamps a full sync would add change nothing about which file a crash leaves.
    if (!out.DataSync()) result = WriteError;
  }
  if (result == 0) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(gHookLock);
      hook = gBeforeReplace;
    }
    if (hook) hook(copy);
    if (!StillNames(Target, OwnerHandle) || ::rename(copy.c_str(), Target.c_str()) != 0)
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
