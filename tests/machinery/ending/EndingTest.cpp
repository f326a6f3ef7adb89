// A fixture program for tests/machinery/check-groups.py, not a test of the project: its
// groups are meant to fail where a test ends its process and takes the tests after it along.
// Each suite is one group (scripts/test-groups.py), in the order written here.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

TEST(EndsByExit, Passes) {}
TEST(EndsByExit, ExitsWithZero) { std::exit(0); }
TEST(EndsByExit, FailsAfterIt) { FAIL() << "the test after the exit ran"; }

TEST(EndsByUnderscoreExit, Passes) {}
TEST(EndsByUnderscoreExit, ExitsWithZero) { ::_exit(0); }
TEST(EndsByUnderscoreExit, FailsAfterIt) { FAIL() << "the test after the _exit ran"; }

TEST(EndsLast, Passes) {}
TEST(EndsLast, ExitsWithZero) { std::exit(0); }

TEST(Whole, Passes) {}
TEST(Whole, DISABLED_WouldFail) { FAIL() << "a disabled test ran"; }
TEST(Whole, PassesToo) {}

// Not run, so in no group.
TEST(DISABLED_Off, WouldFail) { FAIL() << "a disabled suite ran"; }

TEST(AllSkipped, Skips) { GTEST_SKIP() << "a skip of every test of the group"; }
