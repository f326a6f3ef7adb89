// A 32-bit BGRA bitmap: the picture type that converters, hooks and windows exchange.
// Rows are `Stride` bytes apart; the windows wrap the bytes as a QImage without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(int width, int height) { SetSize(width, height); }

  // Resizes to width x height; the contents become transparent black.
  void SetSize(int width, int height);
  void Clear(uint32_t bgra = 0);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return width_ * 4; }
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }

  uint8_t* Bits() { return data_.data(); }
  const uint8_t* Bits() const { return data_.data(); }
  uint8_t* ScanLine(int y) { return data_.data() + static_cast<size_t>(y) * Stride(); }
  const uint8_t* ScanLine(int y) const { return data_.data() + static_cast<size_t>(y) * Stride(); }
  size_t ByteSize() const { return data_.size(); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace platform
