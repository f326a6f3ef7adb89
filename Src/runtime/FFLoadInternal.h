// Loader internals shared between its sources and its tests.
#pragma once

namespace ffload_internal {

// From here on the lock-manager callback does nothing and returns 0: FFmpeg may still call
// it while the process ends, after the mutexes are gone.
void BeginFinalization();
bool Finalizing();
// The number of mutex nodes the lock manager currently keeps.
int LockNodeCount();

}  // namespace ffload_internal
