// A library's calls of an inline function that its header defines run the library's copy,
// not the copy in the test that calls it too: under the sanitizers the test's sources are not
// instrumented (cmake/Cadenzo.cmake), and a library that ran the test's copy went unchecked.
#include <gtest/gtest.h>

#include "tests/machinery/shared/SharedCopies.h"

namespace {

using namespace machinery_copies;

TEST(LibraryCopies, TheLibraryRunsItsOwnCopy) {
  // The test's own call makes this object hold a copy of its own, as a test does.
  const int testsCall = SideOfCopy();
  EXPECT_EQ(LibrarySideOfCopy(), kLibrarySide) << "the library ran the test's copy";
  // The library's copy came first in the link, so it serves the test as well.
  EXPECT_EQ(testsCall, kLibrarySide);
}

TEST(LibraryCopies, TheSanitizersSeeAFaultInTheLibrarysCall) {
#ifndef CADENZO_SANITIZE_BUILD
  GTEST_SKIP() << "only the sanitizer build reports the fault";
#else
  // The test holds a copy of the function too, taken here by its address.
  char* (*volatile own)(const char*, std::size_t) = &CopyPastItsEnd;
  ASSERT_NE(own, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LibraryCopyPastItsEnd(), "heap-buffer-overflow");
#endif
}

}  // namespace
