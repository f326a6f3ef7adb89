/*
 * Finds the executable's folder through /proc, the configuration folder through the environment,
 * and creates folders with their parents via stat and mkdir.
 */
#include "app/AppPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string ExecutableFolder() {
  char buf[4096];
  // readlink writes no terminator, so only n bytes are used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/usr/bin/app" gives "/usr/bin"; "/app" gives "/".
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  // With HOME unset this is "/.config".
  return std::string(home ? home : "") + "/.config";
}

std::string GetDocumentsFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
}

bool FolderExists(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& folder, bool parents, std::string* error) {
  if (folder.empty()) {
    if (error) *error = "empty folder name";
    return false;
  }
  if (FolderExists(folder)) return true;
  if (parents) {
    // Trailing slashes are skipped: "a/b/" recurses on "a".
    size_t slash = folder.find_last_of('/', folder.size() - 1);
    while (slash != std::string::npos && slash + 1 == folder.size())  // trailing slashes
      slash = folder.find_last_of('/', slash - 1);
    if (slash != std::string::npos && slash > 0) {
      if (!MakeFolder(folder.substr(0, slash), true, error)) return false;
    }
  }
  // A folder that another process created meanwhile makes mkdir fail but still counts as made.
  if (::mkdir(folder.c_str(), 0777) == 0 || FolderExists(folder)) return true;
  if (error) *error = std::strerror(errno);
  return false;
}
