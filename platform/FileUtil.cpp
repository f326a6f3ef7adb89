/*
 * Path helpers that split strings at the last '/', stat-based size and existence queries, and
 * writing helpers. A temporary file is made beside its target with an exclusive create, filled
 * with WriteAll and put in place by ReplaceFile, which keeps the target's permission bits.
 * RenameNoReplace never overwrites an existing name. WriteAll and ReadAt loop over short transfers
 * and retry on EINTR. Failures fill the optional error string with the system message.
 */
#include "platform/FileUtil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace platform {
namespace {
void SetError(std::string* error, const std::string& what) {
  // Reads errno at the call, so it must follow the failing call directly.
  if (error) *error = what + ": " + std::strerror(errno);
}
}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  // Follows links; false for a directory or a missing entry.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

int64_t FileSizeByName(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
  // A directory reports size 0; an empty name or a missing entry gives -1.
  if (S_ISDIR(st.st_mode)) return 0;
  return st.st_size;
}

std::string ExtractFileDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // For example, "/a" gives "/", "a/b/c" gives "a/b", and "name" gives "".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ExtractFileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFileExt(const std::string& path) {
  std::string name = ExtractFileName(path);
  auto dot = name.find_last_of('.');
  // The dot is included and only the final name is searched: "d.x/f.tar.gz" gives ".gz".
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  std::string name = ExtractFileName(path);
  auto dot = name.find_last_of('.');
  // "a/b.txt" with ".mp3" gives "a/b.mp3"; a name without a dot gets ext appended.
  std::string base = dot == std::string::npos ? path : path.substr(0, path.size() - (name.size() - dot));
  return base + ext;
}

std::string CreateTempFileBeside(const std::string& path, int* fd, std::string* error) {
  std::string dir = ExtractFileDir(path);
  // For "/music/x.mp3" the candidates look like "/music/.x.mp3." followed by twelve hex digits and
  // ".tmp".
  std::string prefix = (dir.empty() ? std::string() : dir + "/") + "." + ExtractFileName(path) + ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%012llx.tmp",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
    std::string candidate = prefix + suffix;
    // O_EXCL makes an existing name fail with EEXIST, which tries another suffix; any other error
    // ends at once.
    int handle = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (handle >= 0) {
      // Without fd the file is closed but left on disk; the caller gets only its name.
      if (fd) {
        *fd = handle;
      } else {
        ::close(handle);
      }
      return candidate;
    }
    if (errno != EEXIST) {
      SetError(error, "Cannot create a temporary file beside " + path);
      return "";
    }
  }
  // A hundred collisions in a row are reported as EEXIST.
  errno = EEXIST;
  SetError(error, "Cannot create a temporary file beside " + path);
  return "";
}

bool ReplaceFile(const std::string& tempPath, const std::string& target, std::string* error) {
  struct stat st {};
  // The temporary file was created 0600, so the existing target's permission bits are copied
  // first; a failing chmod is ignored.
  if (::stat(target.c_str(), &st) == 0) ::chmod(tempPath.c_str(), st.st_mode & 07777);
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    SetError(error, "Cannot replace " + target);
    return false;
  }
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // Some file systems lack the flag: a hard link fails on an existing name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
  }
  SetError(error, "Cannot rename " + from + " to " + to);
  return false;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // A short write continues from where it stopped.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t ReadAt(int fd, void* data, size_t size, int64_t offset) {
  char* p = static_cast<char*>(data);
  size_t total = 0;
  while (total < size) {
    ssize_t n = ::pread(fd, p + total, size - total, offset + static_cast<int64_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file returns the count so far, so a result below size means the file ended.
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(total);
}

}  // namespace platform
