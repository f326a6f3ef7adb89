// Which form a file name takes on its way to FFmpeg and back.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Src/runtime/FFLoad.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "UtilsTestSupport.h"

namespace {

const char* const kImageExtensions[] = {
    "jpeg", "jpg",  "jps",  "ljpg", "jls",  "png",    "pns",      "mng",      "ppm",  "pnm",
    "pgm",  "pgmyuv", "pbm", "pam", "mpg1-img", "mpg2-img", "mpg4-img", "ffv1-img", "y", "raw",
    "bmp",  "gif",  "tga",  "tiff", "tif",  "sgi",    "ptx",      "pcx",      "pix",  "sun",
    "ras",  "rs",   "im1",  "im8",  "im24", "im32",   "sunras",   "j2c",      "j2k",  "jp2",
    "jpc",  "dpx",  "exr",  "pic",  "yuv10", "xbm",   "xface",    "xwd"};

// A name that is not valid UTF-8 (a Latin-1 "ä"): the only kind that changes on the way
// through the 8-bit form here, where that form is UTF-8.
const std::string kLatin1Png = "/tmp/b\xE4r/frame.png";

TEST(GuessImageCodecTest, AllImageExtensionsAnyCase) {
  EXPECT_EQ(sizeof kImageExtensions / sizeof kImageExtensions[0], 48u);
  for (const char* ext : kImageExtensions) {
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(GuessImageCodec(std::string("/x/name.") + ext), 0) << ext;
    EXPECT_NE(GuessImageCodec("/x/NAME." + upper), 0) << upper;
  }
  EXPECT_EQ(GuessImageCodec("/x/cover.png"), AV_CODEC_ID_PNG);
  EXPECT_EQ(GuessImageCodec("/x/cover.JPG"), AV_CODEC_ID_MJPEG);
}

TEST(GuessImageCodecTest, OtherNames) {
  const char* const names[] = {"/x/song.mp3", "/x/noext", "/x.png/noext", "/x/a.png.wav",
                               "/x/a.", "/x/a.pngx", "/x/a.jpe", ""};
  for (const char* name : names) EXPECT_EQ(GuessImageCodec(name), 0) << name;
}

TEST(NeedsUnicodeNameTest, OnlyNamesThatWouldChange) {
  struct Case {
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {"/home/u/Müsik/日本語.png", false},  // valid UTF-8 survives
      {"C:\\Users\\u\\Müsik.mp3", false},
      {kLatin1Png, true},
      {"C:\\b\xE4r.png", true},             // a drive letter is no protocol
      {"http://host/b\xE4r.png", false},    // listed schemes never change
      {"pipe:b\xE4r.png", false},
      {"unicode:utf8:/b\xE4r.png", false},
      {"udp://b\xE4r", false},
      {"ftp://host/b\xE4r.png", true},      // not a listed scheme
      {"HTTP://host/b\xE4r.png", true},     // the list is compared exactly
      {":b\xE4r.png", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NeedsUnicodeName(c.name), c.expected) << c.name;
}

class FileNameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg()); }
};

TEST_F(FileNameTest, OrdinaryNamesPassAsTheirUtf8Bytes) {
  const std::string names[] = {"C:\\Müsik\\Ünïcode ☃.mp3", "/home/u/Песня.flac",
                               "/tmp/b\xE4r.wav", "http://host/a b.mp3", "/x/日本語.png"};
  for (const std::string& name : names) {
    EXPECT_EQ(FileNameToFFmpeg(name), name);
    EXPECT_EQ(FileNameFromFFmpeg(name), name);
  }
}

TEST_F(FileNameTest, ImageNamesThatWouldChangeTakeThePrefix) {
  ASSERT_TRUE(UnicodeProtocolRegistered());
  EXPECT_EQ(FileNameToFFmpeg(kLatin1Png), "unicode:utf8:" + kLatin1Png);
  EXPECT_EQ(FileNameFromFFmpeg("unicode:utf8:" + kLatin1Png), kLatin1Png);
  // A listed scheme keeps its name as it is.
  EXPECT_EQ(FileNameToFFmpeg("http://host/b\xE4r.png"), "http://host/b\xE4r.png");
  // Only image names lose the prefix on the way back.
  EXPECT_EQ(FileNameFromFFmpeg("unicode:utf8:/x/a.wav"), "unicode:utf8:/x/a.wav");
  EXPECT_EQ(FileNameFromFFmpeg("unicode:utf8:.png"), ".png");
}

TEST_F(FileNameTest, WithoutTheProtocolImageNamesStayAsTheyAre) {
  FFLoader.Unload(avFormat);
  EXPECT_FALSE(RegisterUnicodeProtocol());
  EXPECT_FALSE(UnicodeProtocolRegistered());
  EXPECT_EQ(FileNameToFFmpeg(kLatin1Png), kLatin1Png);
  EXPECT_EQ(FileNameFromFFmpeg("unicode:utf8:" + kLatin1Png), "unicode:utf8:" + kLatin1Png);

  // Loading avformat registers the protocol by itself.
  ASSERT_TRUE(FFLoader.Load(avFormat)) << FFLoader.LastErrMsg();
  EXPECT_TRUE(UnicodeProtocolRegistered());
  EXPECT_TRUE(RegisterUnicodeProtocol());
  EXPECT_TRUE(RegisterUnicodeProtocol());  // a second registration is harmless
  EXPECT_EQ(FileNameToFFmpeg(kLatin1Png), "unicode:utf8:" + kLatin1Png);
}

}  // namespace
