// What the hook tests share: small planar pictures in frames of their own, a previewer that
// records what it is asked to paint, and reading the file a test module writes.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/engine/Previewer.h"
#include "platform/MainThread.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {

// A YUV 4:2:0 picture whose frame points at buffers of its own (no reference counting), with
// lines longer than the picture so that line sizes matter: Y = 2x + y, U = 100, V = 150.
class TTestPicture {
 public:
  static constexpr int kW = 64, kH = 48, kYStride = 80, kCStride = 48;

  TTestPicture() : y_(kYStride * kH), u_(kCStride * kH / 2, 100), v_(kCStride * kH / 2, 150) {
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) y_[r * kYStride + c] = static_cast<uint8_t>(2 * c + r);
    frame_ = av::av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = kW;
    frame_->height = kH;
    frame_->data[0] = y_.data();
    frame_->data[1] = u_.data();
    frame_->data[2] = v_.data();
    frame_->linesize[0] = kYStride;
    frame_->linesize[1] = kCStride;
    frame_->linesize[2] = kCStride;
  }
  ~TTestPicture() { av::av_frame_free(&frame_); }
  TTestPicture(const TTestPicture&) = delete;
  TTestPicture& operator=(const TTestPicture&) = delete;

  AVFrame* Frame() { return frame_; }
  int Y(int x, int y) const { return y_[y * kYStride + x]; }
  static int OriginalY(int x, int y) { return (2 * x + y) & 0xff; }
  // The picture's bytes, to compare before and after.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> all(y_);
    all.insert(all.end(), u_.begin(), u_.end());
    all.insert(all.end(), v_.begin(), v_.end());
    return all;
  }

 private:
  std::vector<uint8_t> y_, u_, v_;
  AVFrame* frame_ = nullptr;
};

// What the recording previewers saw, shared with the test.
struct TPreviewRecord {
  std::mutex lock;
  std::vector<int> frames;                // frame numbers painted
  std::vector<int64_t> pts;
  std::vector<platform::TBitmap> bitmaps;  // copies
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> requested{0};  // paints asked for, counted before they reach the main thread
  int closeAfter = -1;     // PaintFrame answers false from this paint on (counted from 1)
  bool syncToMain = false;  // paint through the main thread, as a window does
  bool keepBitmaps = true;

  size_t Paints() {
    std::lock_guard l(lock);
    return frames.size();
  }
};

class TRecordingPreviewer : public TPreviewer {
 public:
  explicit TRecordingPreviewer(std::shared_ptr<TPreviewRecord> r) : r_(std::move(r)) { r_->created++; }
  ~TRecordingPreviewer() override { r_->destroyed++; }
  bool PaintFrame(const platform::TBitmap& ABitmap, int AFrameNumber, int64_t APTS) override {
    auto paint = [&] {
      std::lock_guard l(r_->lock);
      r_->frames.push_back(AFrameNumber);
      r_->pts.push_back(APTS);
      if (r_->keepBitmaps) r_->bitmaps.push_back(ABitmap);
      ++paints_;
    };
    r_->requested++;
    if (r_->syncToMain)
      platform::Synchronize(paint);
    else
      paint();
    return r_->closeAfter < 0 || paints_ < r_->closeAfter;
  }

 private:
  std::shared_ptr<TPreviewRecord> r_;
  int paints_ = 0;
};

// Registers a recording previewer for the life of a test.
class TPreviewerRegistration {
 public:
  TPreviewerRegistration() : record(std::make_shared<TPreviewRecord>()) {
    auto r = record;
    RegisterPreviewerFactory([r] { return std::make_unique<TRecordingPreviewer>(r); });
  }
  ~TPreviewerRegistration() { RegisterPreviewerFactory(nullptr); }
  std::shared_ptr<TPreviewRecord> record;
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the monotonic clock has moved on, so that a zero preview interval has passed.
inline void NextClockTick() {
  const int64_t t = av::av_gettime_relative();
  while (av::av_gettime_relative() == t) {
  }
}

// A fixture with an opened job and one test picture, both made afresh for each test.
class HookFixture : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    opened_ = std::make_unique<TOpenedJob>();
    picture_ = std::make_unique<TTestPicture>();
  }
  void TearDown() override {
    opened_.reset();
    picture_.reset();
    EngineTest::TearDown();
  }
  TCustomFFmpeg& job() { return opened_->job; }
  TTestPicture& pic() { return *picture_; }

 private:
  std::unique_ptr<TOpenedJob> opened_;
  std::unique_ptr<TTestPicture> picture_;
};

}  // namespace engine_test
