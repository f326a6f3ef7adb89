// The library half of tests/machinery/shared/SharedCopies.h, compiled as the project's
// libraries are (instrumented under the sanitizers).
#include "tests/machinery/shared/SharedCopies.h"

namespace machinery_copies {

int LibrarySideOfCopy() { return SideOfCopy(); }

void LibraryCopyPastItsEnd() { std::free(CopyPastItsEnd("abc", 3)); }

}  // namespace machinery_copies
