// The threads and open descriptors of this process, as /proc lists them: what the tests and the
// stress drivers compare before and after a component is freed, to see that it left nothing
// running or open. Counts only; the callers decide what a difference means.
#pragma once

#include <dirent.h>

namespace test_process {

// Entries of a /proc folder, less the descriptor that reading it holds open itself.
inline int EntriesOf(const char* folder, bool readingHoldsOne) {
  int n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - (readingHoldsOne ? 1 : 0);
}

inline int ThreadCount() { return EntriesOf("/proc/self/task", false); }
inline int FdCount() { return EntriesOf("/proc/self/fd", true); }

}  // namespace test_process
