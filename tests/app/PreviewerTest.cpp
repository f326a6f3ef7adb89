// The Qt preview window: painted from a worker through the main thread, captioned with the
// picture's time, closed by the user (which ends the preview) and deleted on the main thread.
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <thread>

#include "Src/runtime/FFUtils.h"
#include "app/QtPreviewer.h"
#include "platform/MainThread.h"
#include "tests/app/AppTestSupport.h"

namespace app_test {
namespace {

// Runs `work` on a worker thread while this (main) thread serves its paints.
template <typename F>
void OnWorker(F work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  EXPECT_TRUE(platform::WaitDraining([&] { return done.load(); }, 60000));
  worker.join();
}

platform::TBitmap Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  platform::TBitmap bmp(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bmp.ScanLine(y) + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  return bmp;
}

TEST(PreviewerTest, PaintsFromAWorkerAndStopsOnceClosed) {
  EnsureQtApp();
  auto previewer = std::make_unique<TQtPreviewer>();
  bool shown = false;
  OnWorker([&] { shown = previewer->PaintFrame(Solid(96, 64, 10, 20, 200), 1, 1500000); });
  EXPECT_TRUE(shown);
  QPointer<QWidget> window = previewer->Window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowTitle().toStdString(), GetDurationText(1500000));
  EXPECT_EQ(window->size(), QSize(96, 64));
  auto* image = window->findChild<QLabel*>("Image");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->pixmap().toImage().pixel(50, 30), qRgb(200, 20, 10));

  // The next picture replaces the first, with its own time and size.
  OnWorker([&] { shown = previewer->PaintFrame(Solid(80, 60, 0, 255, 0), 2, 3723004000); });
  EXPECT_TRUE(shown);
  EXPECT_EQ(window->windowTitle().toStdString(), "01:02:03.004");
  EXPECT_EQ(window->size(), QSize(80, 60));
  EXPECT_EQ(image->pixmap().toImage().pixel(10, 10), qRgb(0, 255, 0));

  // The user closes the window: the next paint answers false and shows nothing.
  window->close();
  EXPECT_TRUE(previewer->Closed());
  OnWorker([&] { shown = previewer->PaintFrame(Solid(80, 60, 255, 0, 0), 3, 0); });
  EXPECT_FALSE(shown);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "01:02:03.004");

  // Freed on a worker, the window goes on the main thread.
  OnWorker([&] { previewer.reset(); });
  EXPECT_FALSE(window);
}

TEST(PreviewerTest, RegistrationGivesJobsAQtPreviewer) {
  EnsureQtApp();
  RegisterQtPreviewer();
  auto made = CreatePreviewer();
  RegisterPreviewerFactory(nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<TQtPreviewer*>(made.get()), nullptr);
  EXPECT_EQ(CreatePreviewer(), nullptr);
}

}  // namespace
}  // namespace app_test
