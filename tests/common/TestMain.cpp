// The main of every test program. CTest runs a program's tests a group at a time
// (scripts/test-groups.py); a group whose every test skipped itself (a corpus folder that is
// absent, a tool that is missing) exits with 77, which CTest shows as skipped rather than
// passed. A group with a failure fails as usual.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (rc == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) return 77;
  return rc;
}
