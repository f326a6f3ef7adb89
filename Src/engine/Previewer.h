// The preview window of a conversion: the engine shows the picture about to be encoded in a
// TPreviewer, which the program's windows supply through a factory. Without a registered
// factory a job makes no previewer and preview does nothing, so that nothing below the
// windows needs a window system.
//
// Threads: a job calls PaintFrame on its conversion thread and never while it holds
// HookLock; an implementation may wait for the main thread there (the main thread keeps
// draining its queue while it waits for workers). The factory and the constructor must not
// wait for the main thread, because a job may create its previewer under HookLock. The
// destructor runs on whichever thread drops the last reference, never under HookLock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Bitmap.h"

class TPreviewer {
 public:
  TPreviewer() = default;
  virtual ~TPreviewer() = default;
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Shows ABitmap with the picture's frame number and time (microseconds); ABitmap is only
  // valid during the call, so an implementation copies what it keeps. False once the user
  // has closed the window: the job then stops previewing.
  virtual bool PaintFrame(const platform::TBitmap& ABitmap, int AFrameNumber, int64_t APTS) = 0;
};

using TPreviewerFactory = std::function<std::unique_ptr<TPreviewer>()>;

// Installs the factory for every later job (an empty one removes it). Any thread.
void RegisterPreviewerFactory(TPreviewerFactory AFactory);
bool PreviewerRegistered();
// A new previewer from the registered factory, or null when there is none.
std::unique_ptr<TPreviewer> CreatePreviewer();
