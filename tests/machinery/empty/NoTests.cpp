// A fixture program for tests/machinery/check-groups.py: it lists no tests (a build that lost
// its test sources, a filter that matches nothing), which must fail rather than give no groups.
namespace {
[[maybe_unused]] int nothing_to_test = 0;
}
