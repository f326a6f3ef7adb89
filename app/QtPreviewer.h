// The preview window of a conversion: a small tool window that shows the picture about to be
// encoded, captioned with its time. The engine creates one per job through the factory that
// RegisterQtPreviewer installs.
//
// Threads: PaintFrame runs on the job's worker, copies the picture and has the main thread
// paint it, waiting for that; the window is created, painted and deleted on the main thread
// only. The user closing the window makes PaintFrame answer false, which ends the job's
// preview.
#pragma once

#include <atomic>
#include <cstdint>

#include "Src/engine/Previewer.h"

class QWidget;
class TPreviewerForm;

class TQtPreviewer : public TPreviewer {
 public:
  TQtPreviewer();
  ~TQtPreviewer() override;
  bool PaintFrame(const platform::TBitmap& ABitmap, int AFrameNumber, int64_t APTS) override;

  // Main thread: the window, null before the first paint.
  QWidget* Window() const;
  bool Closed() const { return FClosed; }

 private:
  void Paint();  // main thread

  std::atomic<bool> FClosed{false};  // set on the main thread when the user closes the window
  // Written by the worker before it hands the paint over, read by the main thread during it.
  platform::TBitmap FBitmap;
  int FFrameNumber = 0;
  int64_t FPTS = 0;
  TPreviewerForm* FForm = nullptr;  // main thread only
};

// Makes every later job preview in a TQtPreviewer. Call once the application object exists.
void RegisterQtPreviewer();
