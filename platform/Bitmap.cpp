/*
 * Sizes and fills a four-byte-per-pixel buffer; a non-positive side empties it.
 */
#include "platform/Bitmap.h"

#include <cstring>

namespace platform {

void TBitmap::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    width_ = height_ = 0;
    data_.clear();
    return;
  }
  width_ = width;
  height_ = height;
  data_.assign(static_cast<size_t>(width) * height * 4, 0);
}

void TBitmap::Clear(uint32_t bgra) {
  // Copies bgra's bytes in host order into each pixel.
  for (size_t i = 0; i + 4 <= data_.size(); i += 4) std::memcpy(&data_[i], &bgra, 4);
}

}  // namespace platform
