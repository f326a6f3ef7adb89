// Rewrites through a copy beside the file: see SafeFileWrite.h.
#include "tags/SafeFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/FileUtil.h"

namespace safefile {

std::string ResolveLinks(const std::string& FileName) {
  char* real = ::realpath(FileName.c_str(), nullptr);
  if (!real) return FileName;
  std::string result(real);
  std::free(real);
  return result;
}

void SyncFolderOf(const std::string& FileName) {
  const std::string dir = platform::ExtractFileDir(FileName);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill) {
  int fd = -1;
  const std::string temp = platform::CreateTempFileBeside(Target, &fd);
  if (temp.empty()) return WriteError;
  TFileStream out;
  out.Attach(fd);
  int result = Fill(out);
  if (result == 0 && !out.Sync()) result = WriteError;
  if (result == 0) {
    struct stat st {};
    const int got = OwnerHandle >= 0 ? ::fstat(OwnerHandle, &st) : ::stat(Target.c_str(), &st);
    if (got == 0 && ::fchown(out.Handle(), st.st_uid, st.st_gid) != 0) {
      // Only a privileged process can give the copy another's ownership; it stays ours, as
      // after any rewrite through a new file. The permission bits still carry over
      // (ReplaceFile).
    }
  }
  out.Close();
  if (result == 0 && !platform::ReplaceFile(temp, Target)) result = WriteError;
  if (result != 0) {
    ::unlink(temp.c_str());
    return result;
  }
  SyncFolderOf(Target);
  return 0;
}

}  // namespace safefile
