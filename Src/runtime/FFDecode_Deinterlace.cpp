// The decoder's deinterlacer: each line of the second field is rebuilt from the lines around
// it with a short vertical low-pass filter, which removes the comb of interlaced pictures while
// keeping the first field's lines as they are.
#include <cstring>

#include "Src/runtime/FFDecode.h"

namespace {

inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void DeinterlacePlane(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width,
                      int height) {
  auto line = [&](int y) { return src + static_cast<ptrdiff_t>(y) * srcStride; };
  for (int y = 0; y < height; ++y) {
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
    if ((y & 1) == 0) {
      std::memcpy(out, line(y), static_cast<size_t>(width));
      continue;
    }
    // Weights -1 4 2 4 -1 over eight: the neighbouring first-field lines carry the picture,
    // the line itself and its own field's neighbours only sharpen it a little. At the edges a
    // missing line of the same field is the line itself, a missing first-field line its twin
    // above, so that the borders get no comb of their own.
    const uint8_t* c = line(y);
    const uint8_t* b = line(y - 1);
    const uint8_t* d = y + 1 < height ? line(y + 1) : b;
    const uint8_t* a = y >= 2 ? line(y - 2) : c;
    const uint8_t* e = y + 2 < height ? line(y + 2) : c;
    for (int x = 0; x < width; ++x)
      out[x] = Clip((-a[x] + 4 * b[x] + 2 * c[x] + 4 * d[x] - e[x] + 4) >> 3);
  }
}

}  // namespace

int DeinterlacePlanarPicture(TAVPicture& ADst, const TAVPicture& ASrc, int APixFmt, int AWidth,
                             int AHeight) {
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(AVPixelFormat(APixFmt));
  if (!desc || AWidth <= 0 || AHeight <= 0) return AVERROR(EINVAL);
  // Only 8-bit planar YUV and grey pictures: one byte per sample, every component in its own
  // plane. Packed, paletted, RGB and deeper formats are refused.
  if (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                     AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
    return AVERROR(EINVAL);
  if (desc->nb_components != 1 && !(desc->flags & AV_PIX_FMT_FLAG_PLANAR)) return AVERROR(EINVAL);
  for (int i = 0; i < desc->nb_components; ++i) {
    const AVComponentDescriptor& c = desc->comp[i];
    if (c.depth != 8 || c.step != 1 || c.shift != 0 || c.offset != 0 || c.plane != i)
      return AVERROR(EINVAL);
  }
  for (int i = 0; i < desc->nb_components; ++i) {
    const bool chroma = (i == 1 || i == 2) && desc->nb_components >= 3;
    const int w = chroma ? -((-AWidth) >> desc->log2_chroma_w) : AWidth;
    const int h = chroma ? -((-AHeight) >> desc->log2_chroma_h) : AHeight;
    if (!ADst.data[i] || !ASrc.data[i]) return AVERROR(EINVAL);
    DeinterlacePlane(ADst.data[i], ADst.linesize[i], ASrc.data[i], ASrc.linesize[i], w, h);
  }
  return 0;
}
