// Helpers of the SDL-loader, SDL-layer and wave-device tests: a temporary folder, a shared
// library compiled at test time, and waiting for a condition with a guard against hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace playcore_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Compiles the C `source` into the shared library `outPath`; false when the compiler fails.
bool BuildSharedLibrary(const std::string& source, const std::string& outPath);

// Polls `done` every millisecond; false when it is still false after `guard` (a hang guard,
// not a timing check: it is far longer than the condition normally takes).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds guard = std::chrono::seconds(20));

std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Sets (or, for a null value, removes) an environment variable for the object's life and
// restores what was there before.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value);
  ~TScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace playcore_test
