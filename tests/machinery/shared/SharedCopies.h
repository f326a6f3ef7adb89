// A stand-in for a library header whose inline functions both the library and a test call out
// of line, so that each of their objects holds a copy and the link keeps one
// (tests/machinery/copies). The copy a call runs is the one the link kept: a test can tell
// whose by SideOfCopy, and under the sanitizers whether the library's calls are checked by
// CopyPastItsEnd.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifndef CADENZO_COPY_SIDE
#error "the library and the test that include this header say whose copy they compile"
#endif

namespace machinery_copies {

constexpr int kLibrarySide = 1;
constexpr int kTestSide = 2;

// Which object's copy ran: the library and the test compile it with their own side. (Two
// bodies of one inline function break the one-definition rule on purpose: the link picks
// one, and this is how the test sees which.) noipa keeps every caller on the linked copy.
[[gnu::noipa]] inline int SideOfCopy() { return CADENZO_COPY_SIDE; }

// Copies n bytes and ends them with a zero one byte past what it allocated: the fault that
// the sanitizers report when the copy that runs is instrumented.
[[gnu::noipa]] inline char* CopyPastItsEnd(const char* text, std::size_t n) {
  char* copy = static_cast<char*>(std::malloc(n));
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// The library's own calls of the two.
int LibrarySideOfCopy();
void LibraryCopyPastItsEnd();

}  // namespace machinery_copies
