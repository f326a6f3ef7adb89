// Connects the main-thread call queue of the platform layer to the Qt event loop: a worker
// that posts a call wakes the loop, which then runs the pending calls; main-thread waits
// pump Qt's events. Install once the application object exists, remove before it goes.
#pragma once

void InstallMainThreadBridge();
void RemoveMainThreadBridge();
