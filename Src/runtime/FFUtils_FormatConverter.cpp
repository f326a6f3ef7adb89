// TFormatConverter: decoded pictures to 32-bit BGRA bitmaps and back, through swscale.
#include <algorithm>
#include <cstring>

#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"

// Members start as 32-bit BGRA with SWS_BICUBIC, and with no buffer and no scalers until the first
// conversion needs them.
TFormatConverter::TFormatConverter() = default;

// The libraries may be gone already when the owner outlives them.
TFormatConverter::~TFormatConverter() { ReleaseLibraryObjects(); }

// Each part runs only while its library function is still bound. With av_free unbound, the buffer
// and the pictures pointing into it are kept. With sws_freeContext unbound, both scalers are kept.
void TFormatConverter::ReleaseLibraryObjects() {
  if (FRGBBuffer && av::av_free) {
    av::av_free(FRGBBuffer);
    FRGBBuffer = nullptr;
    FRGBBufSize = 0;
    // The picture pointed into the buffer.
    FRGBPicture = TAVPicture();
    // The reference is cleared too and marked invalid, so RGBPicture() returns null until the next
    // PictureToRGB.
    FRGBPictureRef = TAVPicture();
    FRGBPictureValid = false;
  }
  if (!av::sws_freeContext) return;
  if (FtoRGB_convert_ctx) av::sws_freeContext(FtoRGB_convert_ctx);
  if (FfromRGB_convert_ctx) av::sws_freeContext(FfromRGB_convert_ctx);
  // Nulled so that the next sws_getCachedContext call builds a new scaler instead of reusing a
  // freed one.
  FtoRGB_convert_ctx = nullptr;
  FfromRGB_convert_ctx = nullptr;
}

bool TFormatConverter::PictureToRGB(const TAVPicture* APicture, int APixFmt, int AWidth,
                                    int AHeight, bool AUpdateBitmap) {
  // Every failure path clears FRGBPictureValid, so RGBPicture(), RGBToBitmap, BitmapToRGB and
  // RGBToPicture all refuse to run until a later call succeeds.
  if (!APicture || AWidth <= 0 || AHeight <= 0) {
    FRGBPictureValid = false;
    FLastErrMsg = "Invalid picture";
    return false;
  }
  // The bitmap is resized only when the size changes, so equal-sized frames reuse it.
  if (FBitmap.Width() != AWidth || FBitmap.Height() != AHeight) FBitmap.SetSize(AWidth, AHeight);

  // The no-copy test. A 640x480 BGRA frame has LineSizeBytes(640, 32, 32) = 20480 / 8 = 2560, so a
  // linesize of 2560 passes through unchanged, while a padded 2576 line or an odd width or height
  // goes through swscale.
  if (APixFmt == FAVPixFmt && AWidth % 2 == 0 && AHeight % 2 == 0 &&
      APicture->linesize[0] == LineSizeBytes(AWidth, FBitsPixel, 32)) {
    // Already what a bitmap holds: use the caller's lines as they are.
    FRGBPictureRef = *APicture;
  } else {
    if (!av::av_image_get_buffer_size || !av::av_image_fill_arrays || !av::av_malloc ||
        !av::av_free || !av::sws_getCachedContext || !av::sws_scale) {
      FRGBPictureValid = false;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    // Alignment 1 packs the lines tightly. For 641x480 that is 641 * 4 * 480 = 1,230,720 bytes.
    const int size =
        av::av_image_get_buffer_size(static_cast<AVPixelFormat>(FAVPixFmt), AWidth, AHeight, 1);
    if (size <= 0) {
      FRGBPictureValid = false;
      FLastErrMsg = "Invalid picture size";
      return false;
    }
    // The buffer only grows, so that a stream of equal pictures never reallocates.
    if (!FRGBBuffer || size > FRGBBufSize) {
      // The old buffer is freed before the new allocation. On failure the buffer is null and its
      // size 0, so the next call tries again.
      if (FRGBBuffer) av::av_free(FRGBBuffer);
      FRGBBuffer = static_cast<uint8_t*>(av::av_malloc(static_cast<size_t>(size)));
      FRGBBufSize = FRGBBuffer ? size : 0;
      if (!FRGBBuffer) {
        FRGBPictureValid = false;
        FLastErrMsg = "Cannot allocate the RGB picture";
        return false;
      }
    }
    // Reset first so that every plane after the first stays null for this single-plane format.
    FRGBPicture = TAVPicture();
    av::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer,
                             static_cast<AVPixelFormat>(FAVPixFmt), AWidth, AHeight, 1);
    // Reuses the previous scaler when the sizes, formats and flags are unchanged, and otherwise
    // replaces it.
    FtoRGB_convert_ctx = av::sws_getCachedContext(
        FtoRGB_convert_ctx, AWidth, AHeight, static_cast<AVPixelFormat>(APixFmt), AWidth,
        AHeight, static_cast<AVPixelFormat>(FAVPixFmt), Fsws_flags, nullptr, nullptr, nullptr);
    if (!FtoRGB_convert_ctx) {
      FRGBPictureValid = false;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    // Converts all AHeight rows, starting from slice 0, into the converter's own buffer.
    av::sws_scale(FtoRGB_convert_ctx, APicture->data, APicture->linesize, 0, AHeight,
                  FRGBPicture.data, FRGBPicture.linesize);
    FRGBPictureRef = FRGBPicture;
  }
  FRGBPictureValid = true;
  FRGBWidth = AWidth;
  FRGBHeight = AHeight;
  // Describes whichever picture is now in use. On the no-copy path, bmBits points into the
  // caller's frame and stays valid only as long as that frame does.
  FDIB = TDIB{0, AWidth, AHeight, FRGBPictureRef.linesize[0], 1,
              static_cast<uint16_t>(FBitsPixel), FRGBPictureRef.data[0]};
  // Runs last because RGBToBitmap reads the picture, validity flag and size set just above.
  if (AUpdateBitmap) RGBToBitmap();
  return true;
}

bool TFormatConverter::RGBToBitmap() {
  if (!FRGBPictureValid || FBitmap.IsEmpty() || !FRGBPictureRef.data[0]) {
    FFLogger().Log(this, llError, "RGBToBitmap() failed. Could not Map Bitmap.");
    return false;
  }
  // Copies only the overlap of the bitmap and the picture in rows and bytes, so neither side is
  // overrun if their sizes differ.
  const int rows = std::min(FBitmap.Height(), FRGBHeight);
  const int bytes = std::min(FBitmap.Stride(), FRGBWidth * 4);
  const uint8_t* src = FRGBPictureRef.data[0];
  // The source pointer advances by the picture's own line size, which skips any padding at the end
  // of each line.
  for (int y = 0; y < rows; ++y, src += FRGBPictureRef.linesize[0])
    std::memcpy(FBitmap.ScanLine(y), src, static_cast<size_t>(bytes));
  return true;
}

// On the no-copy path this writes straight into the caller's decoded frame.
bool TFormatConverter::BitmapToRGB() {
  if (!FRGBPictureValid || FBitmap.IsEmpty() || !FRGBPictureRef.data[0]) {
    FFLogger().Log(this, llError, "BitmapToRGB() failed. Could not Map Bitmap.");
    return false;
  }
  const int rows = std::min(FBitmap.Height(), FRGBHeight);
  const int bytes = std::min(FBitmap.Stride(), FRGBWidth * 4);
  uint8_t* dst = FRGBPictureRef.data[0];
  for (int y = 0; y < rows; ++y, dst += FRGBPictureRef.linesize[0])
    std::memcpy(dst, FBitmap.ScanLine(y), static_cast<size_t>(bytes));
  return true;
}

bool TFormatConverter::RGBToPicture(TAVPicture* APicture, int APixFmt, int AWidth, int AHeight) {
  if (!FRGBPictureValid || !APicture) {
    FLastErrMsg = "No RGB picture to convert";
    return false;
  }
  // Only the pixel format changes; scaling to another size is refused.
  if (AWidth != FRGBWidth || AHeight != FRGBHeight) {
    FLastErrMsg = "The picture size differs from the RGB picture";
    return false;
  }
  if (!av::sws_getCachedContext || !av::sws_scale) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // A separate cached scaler, so converting back does not disturb the toRGB scaler.
  FfromRGB_convert_ctx = av::sws_getCachedContext(
      FfromRGB_convert_ctx, AWidth, AHeight, static_cast<AVPixelFormat>(FAVPixFmt), AWidth,
      AHeight, static_cast<AVPixelFormat>(APixFmt), Fsws_flags, nullptr, nullptr, nullptr);
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // APicture's planes must already be allocated for APixFmt at this size, because nothing is
  // allocated here.
  av::sws_scale(FfromRGB_convert_ctx, FRGBPictureRef.data, FRGBPictureRef.linesize, 0, AHeight,
                APicture->data, APicture->linesize);
  return true;
}
