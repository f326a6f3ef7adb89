/*
 * Implements the test helpers on POSIX calls: mkdtemp makes the folder, which is removed with all
 * its contents; the system C compiler builds libraries; a polling loop waits with a deadline; an
 * environment variable is swapped and restored.
 */
#include "SDLTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace playcore_test {

TTempDir::TTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "cadenzo-playcore-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ holds the created path; on failure the test is
  // marked failed but construction goes on.
  if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool BuildSharedLibrary(const std::string& source, const std::string& outPath) {
  const std::string src = outPath + ".c";
  std::ofstream(src) << source;
  // A nonzero exit status, including a missing compiler, gives false.
  const std::string cmd = "cc -shared -fPIC -o '" + outPath + "' '" + src + "' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    // Only after done() returned false is the deadline checked, so a condition true at the last
    // poll still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TScopedEnv::TScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv, which may invalidate getenv's pointer.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

TScopedEnv::~TScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace playcore_test
