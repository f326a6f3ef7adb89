// The record of opened files through FFmpeg's own opens: an owner's files parked and reopened
// where they were, a file put in a parked file's place refused, and the record's rules at the
// moment a format opens a file, whatever name or protocol reaches it, for as long as the owners
// are attached.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/NamePattern.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/URLTargets.h"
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
  // Opens `url` through the hooks of a context of `owner` and closes it again.
  bool OpenAndClose(const void* owner, const std::string& url, int flags,
                    AVDictionary** options = nullptr) {
    AVFormatContext* ctx = OutputContext(owner, "wav");
    AVIOContext* pb = nullptr;
    const int r = ctx->io_open(ctx, &pb, url.c_str(), flags, options);
    if (pb) ctx->io_close2(ctx, pb);
    av::avformat_free_context(ctx);
    return r == 0;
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

// The rules, by identity, whatever name reaches the file: a file an owner of the record
// reads is refused to writers; a file a running owner writes, or one another owner holds open
// to write, is refused to readers other than the context that writes it. Owners of other
// records are not held to them.
TEST_F(OpenedFilesTest, TheRecordsRulesAtTheOpen) {
  const std::string written = dir_.File("written.wav");
  utils_test::WriteAll(written, bytes_);
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0755), 0);
  enum TWriter { kRunning, kWaitingWithTheFileOpen, kWaitingWithTheFileClosed, kRunningWithTheFileClosed };
  struct TCase {
    const char* name;
    bool shared;         // the two owners share a record
    TWriter writer;      // owner B, which writes `written`
    bool sameContext;    // the read comes from the context that writes
    const char* writeName;  // owner B writes this spelling of owner A's input
    bool writeRefused;
    const char* readRefusal;  // "" when the read is served
  } const cases[] = {
      {"another task's input", true, kRunning, false, "in.wav", true, "a running task"},
      {"through a folder and back", true, kRunning, false, "sub/../in.wav", true, "a running task"},
      {"a file: name", true, kRunning, false, "file:in.wav", true, "a running task"},
      {"a unicode name under its own word", true, kRunning, false, "unicode:utf8:in.wav", true,
       "a running task"},
      {"a unicode name under another word", true, kRunning, false, "unicode:x:in.wav", true,
       "a running task"},
      {"a writer that waits, holding its file open", true, kWaitingWithTheFileOpen, false, "in.wav",
       true, "another task"},
      {"a writer that waits, its file closed", true, kWaitingWithTheFileClosed, false, "in.wav", true,
       ""},
      {"a running writer, its file closed", true, kRunningWithTheFileClosed, false, "in.wav", true,
       "a running task"},
      {"the writing context reads its own file back", true, kRunning, true, "in.wav", true, ""},
      {"tasks of another component", false, kRunning, false, "in.wav", false, ""},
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
    SetFileOwnerRunning(&ownerB_, c.writer == kRunning || c.writer == kRunningWithTheFileClosed);
    AVFormatContext* input = OpenInput(&ownerA_, wav_);
    ASSERT_NE(input, nullptr);

    const std::string name = c.writeName;
    const size_t colon = name.rfind(':');
    const std::string target = colon == std::string::npos
                                   ? dir_.File(name)
                                   : name.substr(0, colon + 1) + dir_.File(name.substr(colon + 1));
    AVFormatContext* oc = OutputContext(&ownerB_, "wav");
    AVIOContext* pb = nullptr;
    const int w = oc->io_open(oc, &pb, target.c_str(), AVIO_FLAG_WRITE, nullptr);
    EXPECT_EQ(w == AVERROR(EPERM), c.writeRefused) << w;
    EXPECT_EQ(w == 0, !c.writeRefused) << w;
    if (pb) {
      EXPECT_TRUE(IsOwnedFileIO(pb));
      oc->io_close2(oc, pb);
    }
    if (c.writeRefused) {
      EXPECT_EQ(ReadAll(wav_), bytes_) << "the input changed";
    }
    utils_test::WriteAll(wav_, bytes_);
    const std::string writeRefusal = TakeFileRefusal(&ownerB_);
    if (c.writeRefused) {
      EXPECT_NE(writeRefusal.find("\"" + target + "\" is read by another task; refusing to write"),
                std::string::npos)
          << writeRefusal;
    }

    AVIOContext* out = nullptr;
    ASSERT_EQ(oc->io_open(oc, &out, written.c_str(), AVIO_FLAG_WRITE, nullptr), 0);
    if (c.writer == kWaitingWithTheFileClosed || c.writer == kRunningWithTheFileClosed)
      oc->io_close2(oc, std::exchange(out, nullptr));
    AVFormatContext* reader = c.sameContext ? oc : OutputContext(&ownerA_, "wav");
    AVIOContext* in = nullptr;
    const int r = reader->io_open(reader, &in, written.c_str(), AVIO_FLAG_READ, nullptr);
    const bool readRefused = *c.readRefusal != 0;
    EXPECT_EQ(r == AVERROR(EPERM), readRefused) << r;
    EXPECT_EQ(r == 0, !readRefused) << r;
    if (in) reader->io_close2(reader, in);
    const std::string refusal = TakeFileRefusal(&ownerA_);
    if (readRefused) {
      EXPECT_NE(refusal.find("is written by " + std::string(c.readRefusal) + "; refusing to read"),
                std::string::npos)
          << refusal;
    } else {
      EXPECT_EQ(refusal, "");
    }
    if (out) oc->io_close2(oc, out);
    if (reader != oc) av::avformat_free_context(reader);
    av::avformat_free_context(oc);
    CloseUnicodeInput(&input);
  }
}

// What an owner reads or writes stays in the record after the file is closed, and what its
// configuration names is known before it is opened, for as long as the owner is attached:
// the notes are the record's, not the opens'. A second writer of a file is refused.
TEST_F(OpenedFilesTest, TheRecordKeepsEveryFileAnOwnerReadsOrWroteUntilTheOwnerGoes) {
  const std::string other = dir_.File("other.wav");
  utils_test::WriteAll(other, bytes_);
  for (const char* frame : {"img1.png", "img2.png"}) utils_test::WriteAll(dir_.File(frame), bytes_);
  struct TCase {
    const char* name;
    // What owner A does first; false when it could no
    std::function<bool()> first;
    const char* bWrites;  // then owner B writes this file of the folder
    const char* refusal;  // "" when B's write is served
  } const cases[] = {
      {"an input read whole and closed",
       [this] { return OpenAndClose(&ownerA_, wav_, AVIO_FLAG_READ); }, "in.wav",
       "is read by another task"},
      {"an input named, not opened yet",
       [this] {
         TURLTargets targets;
         targets.files.push_back(wav_);
         SetFilesToRead(&ownerA_, {&targets});
         return true;
       },
       "in.wav", "is read by another task"},
      {"an image sequence named, a frame not read yet",
       [this] {
         TURLTargets targets;
         targets.patterns.push_back(MakeNamePattern(dir_.File("img%d.png"), TNameKind::nkSequence));
         SetFilesToRead(&ownerA_, {&targets});
         return true;
       },
       "img2.png", "is read by another task"},
      {"a file named once, named no more",
       [this] {
         TURLTargets targets, none;
         targets.files.push_back(wav_);
         SetFilesToRead(&ownerA_, {&targets});
         SetFilesToRead(&ownerA_, {&none});
         return true;
       },
       "in.wav", ""},
      {"a file named, then opened, then named no more",
       [this] {
         TURLTargets targets, none;
         targets.files.push_back(wav_);
         SetFilesToRead(&ownerA_, {&targets});
         const bool opened = OpenAndClose(&ownerA_, wav_, AVIO_FLAG_READ);
         SetFilesToRead(&ownerA_, {&none});
         return opened;
       },
       "in.wav", "is read by another task"},
      {"a file written and closed", [this] { return OpenAndClose(&ownerA_, dir_.File("o.wav"), AVIO_FLAG_WRITE); },
       "o.wav", "is written by another task; refusing to write one file twice"},
      {"an input read under a unicode name of another word",
       [this] { return OpenAndClose(&ownerA_, "unicode:x:" + wav_, AVIO_FLAG_READ); },
       "in.wav", "is read by another task"},
      {"a file A read once it was detached",
       [this] {
         const bool opened = OpenAndClose(&ownerA_, wav_, AVIO_FLAG_READ);
         DetachFileOwner(&ownerA_);
         return opened;
       },
       "in.wav", ""},
      {"another file", [this] { return OpenAndClose(&ownerA_, wav_, AVIO_FLAG_READ); },
       "other.wav", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    DetachFileOwner(&ownerA_);
    DetachFileOwner(&ownerB_);
    ShareFileRecord(&ownerA_, this);
    ShareFileRecord(&ownerB_, this);
    ASSERT_TRUE(c.first());
    // B reaches the file through a link made only now, so no name of A's could foresee i
    const std::string link = dir_.File("late.lnk");
    std::remove(link.c_str());
    ASSERT_EQ(::symlink(dir_.File(c.bWrites).c_str(), link.c_str()), 0);
    const std::vector<uint8_t> before = ReadAll(dir_.File(c.bWrites));
    AVFormatContext* oc = OutputContext(&ownerB_, "wav");
    AVIOContext* pb = nullptr;
    const int w = oc->io_open(oc, &pb, link.c_str(), AVIO_FLAG_WRITE, nullptr);
    const std::string refusal = TakeFileRefusal(&ownerB_);
    if (*c.refusal) {
      EXPECT_EQ(w, AVERROR(EPERM));
      EXPECT_NE(refusal.find("\"" + link + "\" " + c.refusal), std::string::npos) << refusal;
      EXPECT_EQ(ReadAll(dir_.File(c.bWrites)), before) << "the file changed";
    } else {
      EXPECT_EQ(w, 0);
      EXPECT_EQ(refusal, "");
    }
    if (pb) oc->io_close2(oc, pb);
    av::avformat_free_context(oc);
    std::remove(link.c_str());
    utils_test::WriteAll(wav_, bytes_);
  }
}

// The HLS reader opens every segment with "seekable" at -1, the file protocol's own default;
// 0 asks for a stream. Either is served, so held to the record's rules, and taken from the
// options as the file protocol takes it. "follow" is the file protocol's alone: the open is
// left to it (and still held to the rules: the next tests), and so is a "seekable" value the
// hook does not serve, which that protocol refuses as out of its range.
TEST_F(OpenedFilesTest, AReadersSeekableOptionIsServed) {
  AttachFileOwner(&ownerA_);
  struct TCase {
    const char* key;
    const char* value;
    int result;
    bool served;
    bool seekable;
  } const cases[] = {
      {"seekable", "-1", 0, true, true},
      {"seekable", "0", 0, true, false},
      {"seekable", "1", AVERROR(ERANGE), false, false},
      {"follow", "1", 0, false, false},
  };
  AVFormatContext* reader = OutputContext(&ownerA_, "wav");
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    AVDictionary* options = nullptr;
    av::av_dict_set(&options, c.key, c.value, 0);
    AVIOContext* pb = nullptr;
    const int r = reader->io_open(reader, &pb, wav_.c_str(), AVIO_FLAG_READ, &options);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(IsOwnedFileIO(pb), c.served) << r;
    EXPECT_EQ(pb != nullptr, c.result == 0);
    if (c.served) {
      EXPECT_EQ((pb->seekable & AVIO_SEEKABLE_NORMAL) != 0, c.seekable);
      EXPECT_EQ(av::av_dict_get(options, "seekable", nullptr, 0), nullptr);
    }
    if (pb) reader->io_close2(reader, pb);
    av::av_dict_free(&options);
  }
  av::avformat_free_context(reader);
}

// A name that is no regular file goes back to FFmpeg as it came, options and all: "truncate"
// and "blocksize" are the file protocol's, and only a file the hook serves drops them.
TEST_F(OpenedFilesTest, ANameHandedBackKeepsItsOptions) {
  AttachFileOwner(&ownerA_);
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct TCase {
    std::string name;
    int flags;
    int result;  // 1: served
  } const cases[] = {
      {"/dev/null", AVIO_FLAG_WRITE, 0},
      {fifo, AVIO_FLAG_WRITE, 0},
      {dir_.Path(), AVIO_FLAG_READ, 0},
      {"unicode:x:/dev/null", AVIO_FLAG_WRITE, 0},
      {dir_.File("new.wav"), AVIO_FLAG_WRITE, 1},
  };
  AVFormatContext* oc = OutputContext(&ownerA_, "wav");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    AVDictionary* options = nullptr;
    av::av_dict_set(&options, "truncate", "0", 0);
    av::av_dict_set(&options, "blocksize", "4096", 0);
    AVIOContext* pb = nullptr;
    EXPECT_EQ(OpenOwnedFile(oc, &pb, c.name.c_str(), c.flags, &options), c.result);
    EXPECT_EQ(av::av_dict_count(options), c.result == 1 ? 0 : 2);
    if (pb) CloseUnicodeIO(&pb);
    av::av_dict_free(&options);
  }
  av::avformat_free_context(oc);
}

// An open left to FFmpeg's file protocol ("follow") or made by one of FFmpeg's wrapping
// protocols is held to the record's rules by the files the name reaches, and those files are
// noted as an open the hook serves notes them. A name whose files cannot be told is refused.
TEST_F(OpenedFilesTest, AnOpenLeftToFFmpegIsHeldToTheRulesAndNoted) {
  const std::string written = dir_.File("written.wav");
  const std::string key = "00112233445566778899aabbccddeeff";
  auto withFollow = [](AVDictionary** o) { av::av_dict_set(o, "follow", "1", 0); };
  auto withKey = [&key](AVDictionary** o) {
    av::av_dict_set(o, "key", key.c_str(), 0);
    av::av_dict_set(o, "iv", key.c_str(), 0);
  };
  auto none = [](AVDictionary**) {};
  struct TCase {
    const char* name;
    // Owner A's open, made and closed first.
    std::string aName;
    int aFlags;
    std::function<void(AVDictionary**)> aOptions;
    // Then owner B's, while B runs.
    std::string bName;
    int bFlags;
    std::function<void(AVDictionary**)> bOptions;
    const char* refusal;  // of B's open; "" when it is made
  } const cases[] = {
      {"A reads with follow, B writes", wav_, AVIO_FLAG_READ, withFollow, wav_, AVIO_FLAG_WRITE, none,
       "is read by another task"},
      {"A reads, B writes with follow", wav_, AVIO_FLAG_READ, none, wav_, AVIO_FLAG_WRITE, withFollow,
       "is read by another task"},
      {"A writes with follow, B writes", written, AVIO_FLAG_WRITE, withFollow, written, AVIO_FLAG_WRITE,
       none, "is written by another task"},
      {"A reads through async:, B writes", "async:" + wav_, AVIO_FLAG_READ, none, wav_, AVIO_FLAG_WRITE,
       none, "is read by another task"},
      {"A reads through cache:, B writes", "cache:" + wav_, AVIO_FLAG_READ, none, wav_, AVIO_FLAG_WRITE,
       none, "is read by another task"},
      {"A reads through crypto:, B writes", "crypto:" + wav_, AVIO_FLAG_READ, withKey, wav_,
       AVIO_FLAG_WRITE, none, "is read by another task"},
      {"A reads a byte range, B writes", "subfile,,start,0,end,100,,:" + wav_, AVIO_FLAG_READ, none,
       wav_, AVIO_FLAG_WRITE, none, "is read by another task"},
      {"A reads, B writes through crypto:", wav_, AVIO_FLAG_READ, none, "crypto:" + wav_,
       AVIO_FLAG_WRITE, withKey, "is read by another task"},
      {"A writes, B reads through async:", written, AVIO_FLAG_WRITE, none, "async:" + written,
       AVIO_FLAG_READ, none, "is written by a running task"},
      {"A writes with follow, B reads", written, AVIO_FLAG_WRITE, withFollow, written, AVIO_FLAG_READ,
       none, "is written by a running task"},
      {"A reads, B reads through cache:", wav_, AVIO_FLAG_READ, none, "cache:" + wav_, AVIO_FLAG_READ,
       none, ""},
      {"A reads, B reads a list that cannot be read", wav_, AVIO_FLAG_READ, none,
       "concatf:" + dir_.File("missing.txt"), AVIO_FLAG_READ, none, "reaches files that cannot be told"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    DetachFileOwner(&ownerA_);
    DetachFileOwner(&ownerB_);
    ShareFileRecord(&ownerA_, this);
    ShareFileRecord(&ownerB_, this);
    utils_test::WriteAll(written, bytes_);
    // A runs while it opens, and has ended when B opens.
    SetFileOwnerRunning(&ownerA_, (c.aFlags & AVIO_FLAG_WRITE) != 0);
    AVDictionary* options = nullptr;
    c.aOptions(&options);
    ASSERT_TRUE(OpenAndClose(&ownerA_, c.aName, c.aFlags, &options));
    av::av_dict_free(&options);
    const bool aWrites = (c.aFlags & AVIO_FLAG_WRITE) != 0;
    SetFileOwnerRunning(&ownerB_, true);
    // A writer's file stays A's while A runs.
    SetFileOwnerRunning(&ownerA_, aWrites);
    c.bOptions(&options);
    AVFormatContext* ctx = OutputContext(&ownerB_, "wav");
    AVIOContext* pb = nullptr;
    const int r = ctx->io_open(ctx, &pb, c.bName.c_str(), c.bFlags, &options);
    const std::string refusal = TakeFileRefusal(&ownerB_);
    if (*c.refusal) {
      EXPECT_EQ(r, AVERROR(EPERM));
      EXPECT_EQ(pb, nullptr);
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("\"" + c.bName + "\""), std::string::npos) << refusal;
      if (c.bFlags & AVIO_FLAG_WRITE) {
        EXPECT_EQ(ReadAll(wav_), bytes_) << "A's input changed";
      }
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_NE(pb, nullptr);
      EXPECT_EQ(refusal, "");
    }
    if (pb) ctx->io_close2(ctx, pb);
    av::avformat_free_context(ctx);
    av::av_dict_free(&options);
    SetFileOwnerRunning(&ownerA_, false);
    SetFileOwnerRunning(&ownerB_, false);
    utils_test::WriteAll(wav_, bytes_);
  }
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
