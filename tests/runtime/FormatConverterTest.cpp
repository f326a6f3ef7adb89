// TFormatConverter against the ffmpeg tool's own conversion of the same frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFUtils.h"
#include "UtilsTestSupport.h"

namespace {

using utils_test::Quote;
using utils_test::ReadAll;
using utils_test::RunFFmpeg;

constexpr int kW = 320, kH = 240;

// A picture over a caller's buffer in FFmpeg's plane layout (no padding between lines).
TAVPicture PictureOver(std::vector<uint8_t>& buffer, AVPixelFormat fmt, int w, int h) {
  TAVPicture pic;
  const int size = av::av_image_get_buffer_size(fmt, w, h, 1);
  buffer.resize(static_cast<size_t>(size));
  av::av_image_fill_arrays(pic.data, pic.linesize, buffer.data(), fmt, w, h, 1);
  return pic;
}

std::vector<uint8_t> BitmapBytes(platform::TBitmap& bmp) {
  return std::vector<uint8_t>(bmp.Bits(), bmp.Bits() + bmp.ByteSize());
}

class FormatConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
    // One frame of the test pattern as raw YUV 4:2:0, then the tool's own BGRA of it with
    // the converter's scaler flags.
    yuv_ = dir_.File("frame.yuv");
    bgra_ = dir_.File("frame.bgra");
    ASSERT_NO_FATAL_FAILURE(RunFFmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1 "
                                      "-pix_fmt yuv420p -f rawvideo " + Quote(yuv_)));
    ASSERT_NO_FATAL_FAILURE(RunFFmpeg(
        "-f rawvideo -pix_fmt yuv420p -s 320x240 -i " + Quote(yuv_) +
        " -sws_flags bicubic -pix_fmt bgra -f rawvideo " + Quote(bgra_)));
    yuvBytes_ = ReadAll(yuv_);
    ASSERT_EQ(yuvBytes_.size(), static_cast<size_t>(kW * kH * 3 / 2));
  }

  TAVPicture YuvPicture() {
    TAVPicture pic;
    av::av_image_fill_arrays(pic.data, pic.linesize, yuvBytes_.data(), AV_PIX_FMT_YUV420P, kW,
                             kH, 1);
    return pic;
  }

  utils_test::TTempDir dir_;
  std::string yuv_, bgra_;
  std::vector<uint8_t> yuvBytes_;
};

TEST_F(FormatConverterTest, YuvToBitmapMatchesTheFFmpegTool) {
  TFormatConverter conv;
  ASSERT_EQ(conv.sws_flags(), SWS_BICUBIC);
  const TAVPicture pic = YuvPicture();
  ASSERT_TRUE(conv.PictureToRGB(&pic, AV_PIX_FMT_YUV420P, kW, kH, true)) << conv.LastErrMsg();
  ASSERT_EQ(conv.Bitmap()->Width(), kW);
  ASSERT_EQ(conv.Bitmap()->Height(), kH);
  EXPECT_EQ(BitmapBytes(*conv.Bitmap()), ReadAll(bgra_));
  // The picture went through the converter's own buffer, described by the DIB.
  EXPECT_EQ(conv.RGBPicture()->data[0], conv.OwnRGBPicture()->data[0]);
  EXPECT_EQ(conv.DIB()->bmWidth, kW);
  EXPECT_EQ(conv.DIB()->bmHeight, kH);
  EXPECT_EQ(conv.DIB()->bmWidthBytes, kW * 4);
  EXPECT_EQ(conv.DIB()->bmBitsPixel, 32);
  EXPECT_EQ(conv.DIB()->bmBits, conv.OwnRGBPicture()->data[0]);
}

TEST_F(FormatConverterTest, BitmapBackToYuvMatchesTheFFmpegTool) {
  const std::string back = dir_.File("back.yuv");
  ASSERT_NO_FATAL_FAILURE(RunFFmpeg("-f rawvideo -pix_fmt bgra -s 320x240 -i " + Quote(bgra_) +
                                    " -sws_flags bicubic -pix_fmt yuv420p -f rawvideo " +
                                    Quote(back)));
  TFormatConverter conv;
  const TAVPicture pic = YuvPicture();
  ASSERT_TRUE(conv.PictureToRGB(&pic, AV_PIX_FMT_YUV420P, kW, kH, true));
  // What a video hook does: change the bitmap, take it back, then make a YUV picture of it.
  platform::TBitmap& bmp = *conv.Bitmap();
  std::memset(bmp.ScanLine(0), 0xFF, static_cast<size_t>(bmp.Stride()));
  ASSERT_TRUE(conv.BitmapToRGB());
  EXPECT_EQ(conv.RGBPicture()->data[0][0], 0xFF);
  std::memcpy(bmp.ScanLine(0), ReadAll(bgra_).data(), static_cast<size_t>(bmp.Stride()));
  ASSERT_TRUE(conv.BitmapToRGB());

  std::vector<uint8_t> outBuf;
  TAVPicture out = PictureOver(outBuf, AV_PIX_FMT_YUV420P, kW, kH);
  ASSERT_TRUE(conv.RGBToPicture(&out, AV_PIX_FMT_YUV420P, kW, kH)) << conv.LastErrMsg();
  EXPECT_EQ(outBuf, ReadAll(back));

  EXPECT_FALSE(conv.RGBToPicture(&out, AV_PIX_FMT_YUV420P, kW / 2, kH));  // not its size
}

TEST_F(FormatConverterTest, PlainBgraIsUsedWithoutACopy) {
  std::vector<uint8_t> even;
  TAVPicture evenPic = PictureOver(even, AV_PIX_FMT_BGRA, 640, 480);
  ASSERT_EQ(evenPic.linesize[0], 2560);
  for (size_t i = 0; i < even.size(); ++i) even[i] = static_cast<uint8_t>(i * 31 + 7);
  TFormatConverter conv;
  ASSERT_TRUE(conv.PictureToRGB(&evenPic, AV_PIX_FMT_BGRA, 640, 480, true));
  EXPECT_EQ(conv.RGBPicture()->data[0], even.data());
  EXPECT_EQ(conv.RGBBufSize(), 0);  // no buffer of its own was needed
  EXPECT_EQ(BitmapBytes(*conv.Bitmap()), even);

  // An odd width goes through the scaler, which copies BGRA unchanged.
  std::vector<uint8_t> odd;
  TAVPicture oddPic = PictureOver(odd, AV_PIX_FMT_BGRA, 641, 480);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_TRUE(conv.PictureToRGB(&oddPic, AV_PIX_FMT_BGRA, 641, 480, true));
  EXPECT_NE(conv.RGBPicture()->data[0], odd.data());
  EXPECT_EQ(conv.RGBBufSize(), 641 * 480 * 4);
  EXPECT_EQ(BitmapBytes(*conv.Bitmap()), odd);

  // Lines padded beyond the plain size also go through the scaler.
  std::vector<uint8_t> padded(static_cast<size_t>(2600) * 480, 0x5A);
  TAVPicture paddedPic;
  paddedPic.data[0] = padded.data();
  paddedPic.linesize[0] = 2600;
  ASSERT_TRUE(conv.PictureToRGB(&paddedPic, AV_PIX_FMT_BGRA, 640, 480, true));
  EXPECT_NE(conv.RGBPicture()->data[0], padded.data());
  EXPECT_EQ(BitmapBytes(*conv.Bitmap()), std::vector<uint8_t>(640 * 480 * 4, 0x5A));
}

TEST_F(FormatConverterTest, OwnBufferGrowsButNeverShrinks) {
  TFormatConverter conv;
  std::vector<uint8_t> small, big;
  TAVPicture smallPic = PictureOver(small, AV_PIX_FMT_YUV420P, 320, 240);
  TAVPicture bigPic = PictureOver(big, AV_PIX_FMT_YUV420P, 1920, 1080);
  ASSERT_TRUE(conv.PictureToRGB(&smallPic, AV_PIX_FMT_YUV420P, 320, 240, false));
  EXPECT_EQ(conv.RGBBufSize(), 320 * 240 * 4);
  ASSERT_TRUE(conv.PictureToRGB(&bigPic, AV_PIX_FMT_YUV420P, 1920, 1080, false));
  EXPECT_EQ(conv.RGBBufSize(), 1920 * 1080 * 4);
  const uint8_t* bigBuffer = conv.OwnRGBPicture()->data[0];
  ASSERT_TRUE(conv.PictureToRGB(&smallPic, AV_PIX_FMT_YUV420P, 320, 240, true));
  EXPECT_EQ(conv.RGBBufSize(), 1920 * 1080 * 4);
  EXPECT_EQ(conv.OwnRGBPicture()->data[0], bigBuffer);
  EXPECT_EQ(conv.OwnRGBPicture()->linesize[0], 320 * 4);
  EXPECT_EQ(conv.Bitmap()->Width(), 320);
}

TEST_F(FormatConverterTest, UnusableFormatsFailWithAText) {
  TFormatConverter conv;
  std::vector<uint8_t> buf(kW * kH * 4);
  TAVPicture pic;
  pic.data[0] = buf.data();
  pic.linesize[0] = kW * 4;
  // A hardware surface format has no pixels that the scaler could read.
  EXPECT_FALSE(conv.PictureToRGB(&pic, AV_PIX_FMT_VAAPI, kW, kH, true));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the toRGB conversion context");
  EXPECT_EQ(conv.RGBPicture(), nullptr);
  EXPECT_FALSE(conv.RGBToBitmap());
  EXPECT_FALSE(conv.RGBToPicture(&pic, AV_PIX_FMT_YUV420P, kW, kH));
  EXPECT_FALSE(conv.PictureToRGB(&pic, AV_PIX_FMT_YUV420P, 0, kH, true));

  // Converting to a format the scaler cannot write fails the other way.
  const TAVPicture yuv = YuvPicture();
  ASSERT_TRUE(conv.PictureToRGB(&yuv, AV_PIX_FMT_YUV420P, kW, kH, false));
  EXPECT_FALSE(conv.RGBToPicture(&pic, AV_PIX_FMT_VAAPI, kW, kH));
  EXPECT_EQ(conv.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
}

}  // namespace
