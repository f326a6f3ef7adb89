// Helpers of the loader and logger tests: temporary folders, shared libraries built at test
// time, and a logger fixture that records what it delivers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/bindings/Binder.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"

namespace loader_test {

// A fresh folder under the system's temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Compiles `source` (C) into the shared library `outPath`; fails the test when the compiler
// does.
void BuildSharedLibrary(const std::string& source, const std::string& outPath);

// C source defining a stub for every function of `binder` except those in `skip`, so that
// the library binds; the stubs do nothing and return nothing.
std::string StubsFor(const bindings::TBinder& binder, const std::vector<std::string>& skip = {});

// The first function the binder cannot do without.
std::string FirstRequired(const bindings::TBinder& binder);

struct TLogRecord {
  const void* Sender;
  int ThreadID;
  TLogLevel Level;
  std::string Msg;
  bool OnMainThread;
};

// Installs a logger of its own that records every message handed to OnLog; restores the
// process's logger state afterwards.
class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::vector<TLogRecord> Records();
  std::vector<std::string> Messages();
  void ClearRecords();

  std::unique_ptr<TFFLogger> logger_;
  std::mutex recordsLock_;
  std::vector<TLogRecord> records_;
};

}  // namespace loader_test
