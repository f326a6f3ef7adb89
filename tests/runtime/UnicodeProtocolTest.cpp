// The "unicode" protocol end to end: FFmpeg opening, reading and seeking a file with a
// non-ASCII name through the format context's I/O hooks, and the protocol's file handlers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFUtils.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "UtilsTestSupport.h"

namespace {

using utils_test::ReadAll;

class UnicodeProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
    folder_ = dir_.File("Müsik ☃");
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    wav_ = folder_ + "/Tönë – 日本.wav";
    // One second of 8 kHz mono 16-bit: 16000 bytes of samples after the header.
    ASSERT_NO_FATAL_FAILURE(utils_test::RunFFmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 1 -c:a pcm_s16le "
        "-bitexact " + utils_test::Quote(wav_)));
    bytes_ = ReadAll(wav_);
    ASSERT_GT(bytes_.size(), 16000u);
  }

  // The bytes of the packets FFmpeg reads from now to the end of the file.
  std::vector<uint8_t> ReadPackets(AVFormatContext* ctx, int64_t* firstPos = nullptr) {
    std::vector<uint8_t> data;
    AVPacket* pkt = av::av_packet_alloc();
    bool first = true;
    while (av::av_read_frame(ctx, pkt) >= 0) {
      if (first && firstPos) *firstPos = pkt->pos;
      first = false;
      data.insert(data.end(), pkt->data, pkt->data + pkt->size);
      av::av_packet_unref(pkt);
    }
    av::av_packet_free(&pkt);
    return data;
  }

  std::vector<uint8_t> Tail(size_t from) const {
    return std::vector<uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(from), bytes_.end());
  }

  utils_test::TTempDir dir_;
  std::string folder_, wav_;
  std::vector<uint8_t> bytes_;
};

TEST_F(UnicodeProtocolTest, FFmpegReadsAndSeeksThroughTheHooks) {
  const int fdsBefore = utils_test::OpenDescriptorCount();
  AVFormatContext* ctx = av::avformat_alloc_context();
  ASSERT_NE(ctx, nullptr);
  InstallUnicodeIO(ctx);
  const std::string url = "unicode:utf8:" + wav_;
  ASSERT_EQ(av::avformat_open_input(&ctx, url.c_str(), nullptr, nullptr), 0);
  ASSERT_TRUE(IsUnicodeIO(ctx->pb));
  ASSERT_EQ(ctx->nb_streams, 1u);
  EXPECT_EQ(ctx->streams[0]->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
  // The size query goes to the protocol's seek handler.
  EXPECT_EQ(av::avio_size(ctx->pb), static_cast<int64_t>(bytes_.size()));

  int64_t dataStart = -1;
  const std::vector<uint8_t> all = ReadPackets(ctx, &dataStart);
  ASSERT_EQ(all.size(), 16000u);
  ASSERT_GT(dataStart, 0);
  EXPECT_EQ(all, Tail(static_cast<size_t>(dataStart)));

  // Back to half a second: FFmpeg seeks the file and reads on from there.
  ASSERT_GE(av::av_seek_frame(ctx, 0, 4000, AVSEEK_FLAG_ANY), 0);
  int64_t pos = -1;
  const std::vector<uint8_t> rest = ReadPackets(ctx, &pos);
  EXPECT_EQ(pos, dataStart + 8000);
  EXPECT_EQ(rest, Tail(static_cast<size_t>(dataStart + 8000)));

  CloseUnicodeInput(&ctx);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(utils_test::OpenDescriptorCount(), fdsBefore);
  EXPECT_EQ(ReadAll(wav_), bytes_);  // reading left the file alone
}

TEST_F(UnicodeProtocolTest, OpenInputWrapperAndOrdinaryNamesSideBySide) {
  AVFormatContext* viaProtocol = nullptr;
  const std::string url = "unicode:utf8:" + wav_;
  ASSERT_EQ(OpenUnicodeInput(&viaProtocol, url.c_str(), nullptr, nullptr), 0);
  EXPECT_TRUE(IsUnicodeIO(viaProtocol->pb));

  // An ordinary name with the hooks installed still opens through FFmpeg's own file calls.
  AVFormatContext* plain = nullptr;
  ASSERT_EQ(OpenUnicodeInput(&plain, wav_.c_str(), nullptr, nullptr), 0);
  EXPECT_FALSE(IsUnicodeIO(plain->pb));

  EXPECT_EQ(ReadPackets(viaProtocol), ReadPackets(plain));
  CloseUnicodeInput(&viaProtocol);
  CloseUnicodeInput(&plain);
}

TEST_F(UnicodeProtocolTest, FailedOpensLeaveNothingOpen) {
  const int fdsBefore = utils_test::OpenDescriptorCount();
  AVFormatContext* ctx = nullptr;
  const std::string missing = "unicode:utf8:" + folder_ + "/missing ü.wav";
  EXPECT_EQ(OpenUnicodeInput(&ctx, missing.c_str(), nullptr, nullptr), AVERROR(ENOENT));
  EXPECT_EQ(ctx, nullptr);

  // The file opens, but FFmpeg finds nothing it can read in it.
  const std::string junkPath = folder_ + "/jünk.bin";
  utils_test::WriteAll(junkPath, std::vector<uint8_t>(64, 0));
  const std::string junk = "unicode:utf8:" + junkPath;
  EXPECT_LT(OpenUnicodeInput(&ctx, junk.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(ctx, nullptr);

  // A folder is not a file.
  const std::string folder = "unicode:utf8:" + folder_;
  AVIOContext* pb = nullptr;
  EXPECT_EQ(OpenUnicodeIO(&pb, folder.c_str(), AVIO_FLAG_READ), AVERROR(ENOENT));
  EXPECT_EQ(pb, nullptr);

  EXPECT_EQ(utils_test::OpenDescriptorCount(), fdsBefore);
  std::string text;
  print_error("", AVERROR(ENOENT), text);
  EXPECT_EQ(text, "No such file or directory");
}

TEST_F(UnicodeProtocolTest, ReadingNeitherCreatesNorTruncates) {
  const std::string missingPath = folder_ + "/nöt there.wav";
  const std::string missing = "unicode:utf8:" + missingPath;
  AVIOContext* pb = nullptr;
  EXPECT_EQ(OpenUnicodeIO(&pb, missing.c_str(), AVIO_FLAG_READ), AVERROR(ENOENT));
  struct stat st {};
  EXPECT_NE(::stat(missingPath.c_str(), &st), 0);

  const std::string url = "unicode:utf8:" + wav_;
  ASSERT_EQ(OpenUnicodeIO(&pb, url.c_str(), AVIO_FLAG_READ), 0);
  std::vector<uint8_t> head(12);
  EXPECT_EQ(av::avio_read(pb, head.data(), 12), 12);
  EXPECT_EQ(0, std::memcmp(head.data(), bytes_.data(), 12));
  EXPECT_EQ(CloseUnicodeIO(&pb), 0);
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(ReadAll(wav_), bytes_);
}

TEST_F(UnicodeProtocolTest, WritingCreatesOrReplacesTheFile) {
  const std::string path = folder_ + "/öut.bin";
  utils_test::WriteAll(path, std::vector<uint8_t>(100000, 0xEE));
  const std::string url = "unicode:utf8:" + path;
  AVIOContext* pb = nullptr;
  ASSERT_EQ(OpenUnicodeIO(&pb, url.c_str(), AVIO_FLAG_WRITE), 0);
  std::vector<uint8_t> data(70000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  av::avio_write(pb, data.data(), static_cast<int>(data.size()));
  // Seeking back and patching, as muxers do for their headers.
  ASSERT_EQ(av::avio_seek(pb, 10, SEEK_SET), 10);
  const uint8_t patch[4] = {1, 2, 3, 4};
  av::avio_write(pb, patch, 4);
  EXPECT_EQ(CloseUnicodeIO(&pb), 0);
  std::memcpy(data.data() + 10, patch, 4);
  EXPECT_EQ(ReadAll(path), data);

  // A folder that does not exist: the open fails as "No such file or directory".
  const std::string nowhere = "unicode:utf8:" + folder_ + "/nö/such/dir/x.bin";
  EXPECT_EQ(OpenUnicodeIO(&pb, nowhere.c_str(), AVIO_FLAG_WRITE), AVERROR(ENOENT));
}

TEST_F(UnicodeProtocolTest, HandlersReadToTheEndAndAnswerTheSizeQuery) {
  const std::string url = "unicode:utf8:" + wav_;
  const TURLProtocol* p = FindURLProtocol(url);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "unicode");
  EXPECT_EQ(FindURLProtocol("unicodex:utf8:/a"), nullptr);
  EXPECT_EQ(FindURLProtocol("/plain/name"), nullptr);

  TURLContext h;
  ASSERT_EQ(p->url_open(&h, url.c_str(), AVIO_FLAG_READ), 0);
  unsigned char buf[10];
  ASSERT_EQ(p->url_read(&h, buf, 10), 10);
  EXPECT_EQ(p->url_seek(&h, 0, AVSEEK_SIZE), static_cast<int64_t>(bytes_.size()));
  EXPECT_EQ(p->url_seek(&h, 0, SEEK_CUR), 10);  // the size query did not move
  EXPECT_EQ(p->url_seek(&h, -4, SEEK_END), static_cast<int64_t>(bytes_.size()) - 4);
  EXPECT_EQ(p->url_read(&h, buf, 10), 4);
  EXPECT_EQ(p->url_read(&h, buf, 10), 0);  // end of file
  EXPECT_EQ(p->url_seek(&h, -1, SEEK_SET), -1);
  EXPECT_EQ(p->url_write(&h, buf, 4), -1);  // opened for reading only
  EXPECT_EQ(p->url_close(&h), 0);
}

}  // namespace
