// The record of opened files through FFmpeg's own opens: an owner's files parked and reopened
// where they were, a file put in a parked file's place refused, and the record's two rules at
// the moment a format opens a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "UtilsTestSupport.h"

namespace {

using utils_test::ReadAll;

class OpenedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(utils_test::LoadFFmpeg());
    wav_ = dir_.File("in.wav");
    ASSERT_NO_FATAL_FAILURE(utils_test::RunFFmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -ac 1 -c:a pcm_s16le "
        "-bitexact " + utils_test::Quote(wav_)));
    bytes_ = ReadAll(wav_);
  }
  void TearDown() override {
    for (const int* owner : {&ownerA_, &ownerB_}) DetachFileOwner(owner);
  }

  // An input context of `owner`, its first packet read.
  AVFormatContext* OpenInput(const void* owner, const std::string& url) {
    AVFormatContext* ctx = av::avformat_alloc_context();
    ctx->interrupt_callback.opaque = const_cast<void*>(owner);
    if (OpenUnicodeInput(&ctx, url.c_str(), nullptr, nullptr) < 0) return nullptr;
    return ctx;
  }
  // An output context of `owner` with the hooks installed, no file open yet.
  AVFormatContext* OutputContext(const void* owner, const char* format) {
    AVFormatContext* oc = nullptr;
    av::avformat_alloc_output_context2(&oc, nullptr, format, "out");
    InstallUnicodeIO(oc);
    oc->interrupt_callback.opaque = const_cast<void*>(owner);
    return oc;
  }
  std::vector<uint8_t> ReadPackets(AVFormatContext* ctx, int count = -1) {
    std::vector<uint8_t> data;
    AVPacket* pkt = av::av_packet_alloc();
    while (count-- != 0 && av::av_read_frame(ctx, pkt) >= 0) {
      data.insert(data.end(), pkt->data, pkt->data + pkt->size);
      av::av_packet_unref(pkt);
    }
    av::av_packet_free(&pkt);
    return data;
  }

  utils_test::TTempDir dir_;
  std::string wav_;
  std::vector<uint8_t> bytes_;
  int ownerA_ = 0, ownerB_ = 0;
};

TEST_F(OpenedFilesTest, AParkedInputHoldsNoDescriptorAndReadsOnWhereItWas) {
  AttachFileOwner(&ownerA_);
  AVFormatContext* whole = nullptr;
  ASSERT_EQ(OpenUnicodeInput(&whole, wav_.c_str(), nullptr, nullptr), 0);  // owned by nobody
  const std::vector<uint8_t> expected = ReadPackets(whole);
  CloseUnicodeInput(&whole);

  const int fdsBefore = utils_test::OpenDescriptorCount();
  AVFormatContext* ctx = OpenInput(&ownerA_, wav_);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(OwnedDescriptors(&ownerA_), 1);
  std::vector<uint8_t> got = ReadPackets(ctx, 2);
  ParkOwnedFiles(&ownerA_);
  EXPECT_EQ(OwnedDescriptors(&ownerA_), 0);
  EXPECT_EQ(utils_test::OpenDescriptorCount(), fdsBefore);
  // The next read reopens the file at the offset it had.
  const std::vector<uint8_t> rest = ReadPackets(ctx);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(OwnedDescriptors(&ownerA_), 1);

  // A running owner keeps its files open.
  SetFileOwnerRunning(&ownerA_, true);
  ParkOwnedFiles(&ownerA_);
  EXPECT_EQ(OwnedDescriptors(&ownerA_), 1);
  CloseUnicodeInput(&ctx);
  EXPECT_EQ(utils_test::OpenDescriptorCount(), fdsBefore);
}

// A file put under a parked file's name, or its removal, fails the next access with a text
// that says so; the file in its place is neither read nor written.
TEST_F(OpenedFilesTest, AFilePutInAParkedFilesPlaceIsRefused) {
  AttachFileOwner(&ownerA_);
  const std::string other = dir_.File("other.bin");
  const std::vector<uint8_t> otherBytes(5000, 0x5a);
  struct TCase {
    const char* name;
    bool write;
    bool removeOnly;
  } const cases[] = {{"an input replaced", false, false},
                     {"an output replaced", true, false},
                     {"an output removed", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("parked.bin");
    // Larger than an I/O context's buffer, so that a read past it reaches the file.
    utils_test::WriteAll(path, std::vector<uint8_t>(100000, 0x33));
    AVFormatContext* oc = OutputContext(&ownerA_, "wav");
    AVIOContext* pb = nullptr;
    ASSERT_EQ(oc->io_open(oc, &pb, path.c_str(), c.write ? AVIO_FLAG_WRITE : AVIO_FLAG_READ,
                          nullptr),
              0);
    uint8_t buf[100];
    if (c.write) {
      av::avio_write(pb, buf, sizeof buf);
      av::avio_flush(pb);
    } else {
      ASSERT_EQ(av::avio_read(pb, buf, sizeof buf), 100);
    }
    ParkOwnedFiles(&ownerA_);
    ASSERT_EQ(OwnedDescriptors(&ownerA_), 0);
    // The new file takes the name while the old one is kept alive elsewhere, so that their
    // inode numbers differ; the generation and birth time tell them apart all the same.
    ASSERT_EQ(std::rename(path.c_str(), dir_.File("kept.bin").c_str()), 0);
    if (!c.removeOnly) utils_test::WriteAll(path, otherBytes);
    EXPECT_EQ(TakeFileRefusal(&ownerA_), "");
    if (c.write) {
      av::avio_write(pb, buf, sizeof buf);
      av::avio_flush(pb);
      EXPECT_EQ(pb->error, AVERROR(ESTALE));
    } else {
      std::vector<uint8_t> more(50000);
      EXPECT_LT(av::avio_read(pb, more.data(), static_cast<int>(more.size())), 50000);
      EXPECT_EQ(pb->error, AVERROR(ESTALE));
    }
    const std::string refusal = TakeFileRefusal(&ownerA_);
    EXPECT_NE(refusal.find(c.removeOnly ? "was removed while its task waited"
                                        : "was replaced by another file while its task waited"),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("parked.bin"), std::string::npos) << refusal;
    oc->io_close2(oc, pb);
    av::avformat_free_context(oc);
    if (!c.removeOnly) {
      EXPECT_EQ(ReadAll(path), otherBytes);
    }
    std::remove(path.c_str());
    std::remove(dir_.File("kept.bin").c_str());
  }
}

// The two rules, by identity, whatever name reaches the file: a file an owner of the record
// reads is refused to writers; a file a running owner writes is refused to readers other than
// the context that writes it. Owners of other records are not held to them.
TEST_F(OpenedFilesTest, TheRecordsRulesAtTheOpen) {
  const std::string written = dir_.File("written.wav");
  utils_test::WriteAll(written, bytes_);
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0755), 0);
  struct TCase {
    const char* name;
    bool shared;         // the two owners share a record
    bool writerRunning;  // owner B, which writes `written`, is running
    bool sameContext;    // the read comes from the context that writes
    const char* writeName;  // owner B writes this spelling of owner A's input
    bool writeRefused;
    bool readRefused;
  } const cases[] = {
      {"another task's input", true, true, false, "in.wav", true, true},
      {"through a folder and back", true, true, false, "sub/../in.wav", true, true},
      {"a file: name", true, true, false, "file:in.wav", true, true},
      {"a writer that is not running", true, false, false, "in.wav", true, false},
      {"the writing context reads its own file back", true, true, true, "in.wav", true, false},
      {"tasks of another component", false, true, false, "in.wav", false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    DetachFileOwner(&ownerA_);
    DetachFileOwner(&ownerB_);
    if (c.shared) {
      ShareFileRecord(&ownerA_, this);
      ShareFileRecord(&ownerB_, this);
    } else {
      AttachFileOwner(&ownerA_);
      AttachFileOwner(&ownerB_);
    }
    SetFileOwnerRunning(&ownerB_, c.writerRunning);
    AVFormatContext* input = OpenInput(&ownerA_, wav_);
    ASSERT_NE(input, nullptr);

    const std::string target = std::string(c.writeName).rfind("file:", 0) == 0
                                   ? "file:" + dir_.File(c.writeName + 5)
                                   : dir_.File(c.writeName);
    AVFormatContext* oc = OutputContext(&ownerB_, "wav");
    AVIOContext* pb = nullptr;
    const int w = oc->io_open(oc, &pb, target.c_str(), AVIO_FLAG_WRITE, nullptr);
    EXPECT_EQ(w == AVERROR(EPERM), c.writeRefused) << w;
    if (pb) oc->io_close2(oc, pb);
    if (c.writeRefused) {
      EXPECT_EQ(ReadAll(wav_), bytes_) << "the input changed";
    }
    utils_test::WriteAll(wav_, bytes_);
    const std::string writeRefusal = TakeFileRefusal(&ownerB_);
    if (c.writeRefused) {
      EXPECT_NE(writeRefusal.find("is read by another task; refusing to write"), std::string::npos)
          << writeRefusal;
    }

    AVIOContext* out = nullptr;
    ASSERT_EQ(oc->io_open(oc, &out, written.c_str(), AVIO_FLAG_WRITE, nullptr), 0);
    AVFormatContext* reader = c.sameContext ? oc : OutputContext(&ownerA_, "wav");
    AVIOContext* in = nullptr;
    const int r = reader->io_open(reader, &in, written.c_str(), AVIO_FLAG_READ, nullptr);
    EXPECT_EQ(r == AVERROR(EPERM), c.readRefused) << r;
    if (in) reader->io_close2(reader, in);
    if (c.readRefused) {
      const std::string refusal = TakeFileRefusal(&ownerA_);
      EXPECT_NE(refusal.find("is written by a running task; refusing to read"), std::string::npos)
          << refusal;
    }
    oc->io_close2(oc, out);
    if (reader != oc) av::avformat_free_context(reader);
    av::avformat_free_context(oc);
    CloseUnicodeInput(&input);
  }
}

// The HLS reader opens every segment with "seekable" at -1, the file protocol's own default;
// 0 asks for a stream. Either is served, so held to the record's rules, and taken from the
// options as the file protocol takes it; a value the file protocol does not take, or
// "follow", is left to it (and still held to the rules: the next test).
TEST_F(OpenedFilesTest, AReadersSeekableOptionIsServed) {
  AttachFileOwner(&ownerA_);
  struct TCase {
    const char* key;
    const char* value;
    bool served;
    bool seekable;
  } const cases[] = {
      {"seekable", "-1", true, true},
      {"seekable", "0", true, false},
      {"seekable", "1", false, false},
      {"follow", "1", false, false},
  };
  AVFormatContext* reader = OutputContext(&ownerA_, "wav");
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    AVDictionary* options = nullptr;
    av::av_dict_set(&options, c.key, c.value, 0);
    AVIOContext* pb = nullptr;
    const int r = reader->io_open(reader, &pb, wav_.c_str(), AVIO_FLAG_READ, &options);
    EXPECT_EQ(IsOwnedFileIO(pb), c.served) << r;
    if (c.served) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ((pb->seekable & AVIO_SEEKABLE_NORMAL) != 0, c.seekable);
      EXPECT_EQ(av::av_dict_get(options, "seekable", nullptr, 0), nullptr);
    }
    if (pb) reader->io_close2(reader, pb);
    av::av_dict_free(&options);
  }
  av::avformat_free_context(reader);
}

// An open with options that only the file protocol takes is left to it, and still held to the
// record's rules: a read of a file that a running task writes and a write of a file that a
// task reads are refused; a read once the writer has stopped running is not.
TEST_F(OpenedFilesTest, AnOpenLeftToTheFileProtocolIsStillHeldToTheRules) {
  ShareFileRecord(&ownerA_, this);
  ShareFileRecord(&ownerB_, this);
  const std::string written = dir_.File("written.wav");
  AVFormatContext* writer = OutputContext(&ownerB_, "wav");
  AVIOContext* out = nullptr;
  ASSERT_EQ(writer->io_open(writer, &out, written.c_str(), AVIO_FLAG_WRITE, nullptr), 0);
  AVFormatContext* input = OpenInput(&ownerA_, wav_);
  ASSERT_NE(input, nullptr);
  struct TCase {
    const char* key;
    const char* value;
    bool write;           // owner B writes owner A's input, else owner A reads `written`
    bool writerRunning;   // owner B is running
    bool refused;
  } const cases[] = {
      {"follow", "1", false, true, true},      {"seekable", "1", false, true, true},
      {"follow", "1", false, false, false},    {"seekable", "1", true, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value + (c.write ? ", a write" : ", a read") +
                 (c.writerRunning ? ", the writer running" : ""));
    SetFileOwnerRunning(&ownerB_, c.writerRunning);
    AVDictionary* options = nullptr;
    av::av_dict_set(&options, c.key, c.value, 0);
    AVFormatContext* ctx = c.write ? writer : OutputContext(&ownerA_, "wav");
    AVIOContext* pb = nullptr;
    const int r = ctx->io_open(ctx, &pb, (c.write ? wav_ : written).c_str(),
                               c.write ? AVIO_FLAG_WRITE : AVIO_FLAG_READ, &options);
    EXPECT_EQ(r == AVERROR(EPERM), c.refused) << r;
    EXPECT_FALSE(IsOwnedFileIO(pb));
    if (!c.refused) {
      EXPECT_NE(pb, nullptr) << r;
    }
    if (pb) ctx->io_close2(ctx, pb);
    const std::string refusal = TakeFileRefusal(c.write ? &ownerB_ : &ownerA_);
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (ctx != writer) av::avformat_free_context(ctx);
    av::av_dict_free(&options);
  }
  EXPECT_EQ(ReadAll(wav_), bytes_) << "the input changed";
  writer->io_close2(writer, out);
  av::avformat_free_context(writer);
  CloseUnicodeInput(&input);
}

// Files the hook created are listed for their owner and removed by identity only.
TEST_F(OpenedFilesTest, CreatedFilesAreRemovedOnlyWhileTheyAreStillTheOnesMade) {
  AttachFileOwner(&ownerA_);
  AVFormatContext* oc = OutputContext(&ownerA_, "wav");
  const std::string made = dir_.File("made.wav"), replaced = dir_.File("replaced.wav");
  for (const std::string& path : {made, replaced, wav_}) {
    AVIOContext* pb = nullptr;
    ASSERT_EQ(oc->io_open(oc, &pb, path.c_str(), AVIO_FLAG_WRITE, nullptr), 0);
    oc->io_close2(oc, pb);
  }
  const std::vector<TCreatedFile> created = TakeCreatedFiles(&ownerA_);
  ASSERT_EQ(created.size(), 2u);  // the input existed before
  EXPECT_TRUE(TakeCreatedFiles(&ownerA_).empty());
  ASSERT_EQ(std::remove(replaced.c_str()), 0);
  utils_test::WriteAll(replaced, bytes_);
  for (const TCreatedFile& f : created) {
    SCOPED_TRACE(f.Path);
    EXPECT_EQ(f.Context, oc);
    EXPECT_EQ(RemoveCreatedFile(f, false), f.Path == made);
  }
  EXPECT_EQ(ReadAll(replaced), bytes_);
  av::avformat_free_context(oc);
}

}  // namespace
