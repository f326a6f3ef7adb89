// FFmpeg's own log through the logger: object prefixes, lines assembled from pieces per
// thread, folding of repeated lines and messages longer than any fixed buffer.
#include <cstddef>
#include <thread>

#include "LoaderTestSupport.h"
#include "Src/bindings/FFmpegApi.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

using namespace loader_test;

namespace {

// Loads avutil and avformat and creates a format context. The context's AVClass supplies the
// "[name @ address] " prefix that FFmpeg's log lines carry.
class LoggerFFmpegTest : public LoggerFixture {
 protected:
  void SetUp() override {
    LoggerFixture::SetUp();
    // LoggerFixture::SetUp has already created the logger, so FFmpeg's log reaches the recording
    // handler.
    ASSERT_TRUE(FFLoader.Load(TLibraries{avUtil, avFormat})) << FFLoader.LastErrMsg();
    context_ = av::avformat_alloc_context();
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override {
    av::avformat_free_context(context_);
    LoggerFixture::TearDown();
  }
  // Reads the AVClass pointer from the object's first field and builds the prefix the same way the
  // logger is expected to: "[" + item_name + " @ " + %p + "] ".
  static std::string PrefixOf(void* object) {
    const AVClass* cls = *static_cast<AVClass**>(object);
    char text[256];
    std::snprintf(text, sizeof text, "[%s @ %p] ", cls->item_name(object), object);
    return text;
  }
  AVFormatContext* context_ = nullptr;
};

TEST_F(LoggerFFmpegTest, PiecesOfALineArriveAsOneLineWithOnePrefix) {
  // There is no newline yet, so the piece is held and nothing is delivered.
  av::av_log(context_, AV_LOG_INFO, "abc");
  EXPECT_TRUE(Records().empty()) << "an unfinished line went out";
  av::av_log(context_, AV_LOG_INFO, "d%s\n", "ef");
  // A null context produces a line with no prefix.
  av::av_log(nullptr, AV_LOG_WARNING, "plain %d\n", 7);
  // One call holding two newlines produces two records, and only the first of them carries the
  // prefix.
  av::av_log(context_, AV_LOG_ERROR, "two\nlines\n");
  const auto records = Records();
  ASSERT_EQ(Messages(), (std::vector<std::string>{PrefixOf(context_) + "abcdef", "plain 7",
                                                  PrefixOf(context_) + "two", "lines"}));
  EXPECT_EQ(records[0].Level, llInfo);
  // For FFmpeg's messages, the sender is the logger itself.
  EXPECT_EQ(records[0].Sender, logger_.get());
  EXPECT_EQ(records[0].ThreadID, ::gettid());
  EXPECT_EQ(records[1].Level, llWarning);
  EXPECT_EQ(records[2].Level, llError);
}

// An object whose log context names a parent, as FFmpeg's nested contexts do.
struct TChild {
  // Must come first, because FFmpeg looks for the AVClass pointer at the start of the object.
  const AVClass* Class;
  // Found through parent_log_context_offset; a null value means no parent prefix.
  void* Parent;
};

const char* ChildName(void*) { return "child"; }

TEST_F(LoggerFFmpegTest, ParentContextIsNamedFirst) {
  AVClass childClass{};
  childClass.class_name = "child";
  childClass.item_name = ChildName;
  childClass.version = LIBAVUTIL_VERSION_INT;
  // With this offset, av_log can find the parent pointer and put the parent's prefix first.
  childClass.parent_log_context_offset = offsetof(TChild, Parent);
  TChild child{&childClass, context_};
  av::av_log(&child, AV_LOG_INFO, "nested\n");
  TChild orphan{&childClass, nullptr};
  av::av_log(&orphan, AV_LOG_INFO, "alone\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{PrefixOf(context_) + PrefixOf(&child) + "nested",
                                                  PrefixOf(&orphan) + "alone"}));
}

TEST_F(LoggerFFmpegTest, RepeatedLinesAreFolded) {
  struct Case {
    int Count;  // times the same line is logged before a different one
    std::vector<std::string> Expected;
  } cases[] = {
      {1, {"same", "other"}},
      {2, {"same", "other"}},
      {3, {"same", "same", "other"}},
      {5, {"same", "same (repeated 4 times)", "other"}},
  };
  for (const Case& c : cases) {
    ClearRecords();
    // With five calls, the first line goes out and the other four come back as one "same (repeated
    // 4 times)". The expected lists give what one, two and three calls produce.
    for (int i = 0; i < c.Count; ++i) av::av_log(nullptr, AV_LOG_INFO, "same\n");
    av::av_log(nullptr, AV_LOG_WARNING, "other\n");
    EXPECT_EQ(Messages(), c.Expected) << c.Count << " times";
  }
  // The fold carries the prefix, and reports with the level of the line that ends it.
  ClearRecords();
  // Four calls give the first line plus "(repeated 3 times)", both carrying the context prefix.
  for (int i = 0; i < 4; ++i) av::av_log(context_, AV_LOG_INFO, "again\n");
  av::av_log(nullptr, AV_LOG_ERROR, "end\n");
  const auto records = Records();
  ASSERT_EQ(Messages(), (std::vector<std::string>{PrefixOf(context_) + "again",
                                                  PrefixOf(context_) + "again (repeated 3 times)", "end"}));
  // The fold is reported at Error, the level of "end", not at Info.
  EXPECT_EQ(records[1].Level, llError);

  // With flags 0, every repeated line is delivered as it is.
  logger_->SetLogFlags(0);
  ClearRecords();
  for (int i = 0; i < 3; ++i) av::av_log(nullptr, AV_LOG_INFO, "unfolded\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>(3, "unfolded")));
}

TEST_F(LoggerFFmpegTest, LongMessagesAreLoggedWhole) {
  const std::string big(9000, 'y');
  av::av_log(context_, AV_LOG_INFO, "%s|%d\n", big.c_str(), 42);
  // There is no newline, so these 9000 characters are held and joined with the next call into one
  // 18000-character record.
  av::av_log(nullptr, AV_LOG_INFO, "%s", big.c_str());
  av::av_log(nullptr, AV_LOG_INFO, "%s\n", big.c_str());
  EXPECT_EQ(Messages(), (std::vector<std::string>{PrefixOf(context_) + big + "|42", big + big}));
}

TEST_F(LoggerFFmpegTest, LevelFollowsTheLogger) {
  logger_->SetLogLevel(llInfo);
  // Setting the logger's level also sets FFmpeg's own level.
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_INFO);
  av::av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  av::av_log(nullptr, AV_LOG_INFO, "info\n");
  logger_->SetLogLevel(llDebug);
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG);
  av::av_log(nullptr, AV_LOG_DEBUG, "debug\n");
  // The debug level is FFmpeg's most detailed one that passes: trace lines stay out.
  av::av_log(nullptr, AV_LOG_TRACE, "trace\n");
  const auto records = Records();
  ASSERT_EQ(Messages(), (std::vector<std::string>{"info", "debug"}));
  // FFmpeg's debug level maps to llDebug.
  EXPECT_EQ(records[1].Level, llDebug);
}

TEST_F(LoggerFFmpegTest, EachThreadAssemblesItsOwnLine) {
  // Workers deliver on their own thread, so the records arrive without the main thread serving
  // them.
  logger_->SetTriggerEventInMainThread(false);
  platform::TEvent aStarted, bStarted, aDone;
  platform::TOwnedThread a, b;
  int aId = 0, bId = 0;
  // The events enforce the order A1, B1, A2, B2, so the two threads' pieces interleave and only
  // per-thread buffering keeps the lines apart.
  a.Start([&] {
    aId = ::gettid();
    av::av_log(nullptr, AV_LOG_INFO, "A1 ");
    aStarted.SetEvent();
    bStarted.WaitFor(10000);
    av::av_log(nullptr, AV_LOG_INFO, "A2\n");
    aDone.SetEvent();
  });
  b.Start([&] {
    bId = ::gettid();
    aStarted.WaitFor(10000);
    av::av_log(nullptr, AV_LOG_INFO, "B1 ");
    bStarted.SetEvent();
    aDone.WaitFor(10000);
    av::av_log(nullptr, AV_LOG_INFO, "B2\n");
  });
  ASSERT_TRUE(a.Join(10000));
  ASSERT_TRUE(b.Join(10000));
  const auto records = Records();
  ASSERT_EQ(Messages(), (std::vector<std::string>{"A1 A2", "B1 B2"}));
  EXPECT_EQ(records[0].ThreadID, aId);
  EXPECT_EQ(records[1].ThreadID, bId);
}

}  // namespace
