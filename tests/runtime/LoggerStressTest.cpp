// Many threads logging at once, through the logger and through FFmpeg, while the main thread
// logs too and serves the workers' deliveries: every message arrives, in order per thread,
// and nothing dead-locks.
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "LoaderTestSupport.h"
#include "Src/bindings/FFmpegApi.h"
#include "platform/MainThread.h"
#include "platform/Sync.h"
#include "tests/common/Watchdog.h"

using namespace loader_test;

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 1000;

class LoggerStressTest : public LoggerFixture {
 protected:
  void SetUp() override {
    LoggerFixture::SetUp();
    ASSERT_TRUE(FFLoader.Load(TLibraries{avUtil, avFormat})) << FFLoader.LastErrMsg();
    logger_->SetLogLevel(llInfo);
  }
};

using test_watchdog::TWatchdog;

TEST_F(LoggerStressTest, EveryMessageArrivesInOrderWithoutDeadLock) {
  // A dead-lock would hang the whole test program; this ends it with a failure instead.
  TWatchdog watchdog(std::chrono::seconds(120), "the logger stress test");
  AVFormatContext* context = av::avformat_alloc_context();
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the threads go through FFmpeg's callback, the others straight to the logger.
        if (t % 2)
          av::av_log(nullptr, AV_LOG_INFO, "w%d %d\n", t, i);
        else
          logger_->Log(nullptr, llInfo, "w%d %d", t, i);
      }
      ++finished;
    });
  }
  int mainCount = 0;
  while (finished < kThreads) {
    logger_->Log(nullptr, llInfo, "m %d", mainCount++);
    // The main thread inside FFmpeg, taking the callback lock while workers wait on it.
    av::av_log(context, AV_LOG_INFO, "main in ffmpeg %d\n", mainCount);
    platform::CheckSynchronize(1);
  }
  for (auto& worker : workers) worker.join();
  platform::CheckSynchronize();
  av::avformat_free_context(context);

  std::map<int, int> next;  // thread number -> expected message number
  int mainNext = 0, mainInFFmpeg = 0;
  for (const auto& record : Records()) {
    EXPECT_TRUE(record.OnMainThread);
    int t = 0, i = 0;
    if (std::sscanf(record.Msg.c_str(), "w%d %d", &t, &i) == 2) {
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
      ++next[t];
    } else if (std::sscanf(record.Msg.c_str(), "m %d", &i) == 1) {
      ASSERT_EQ(i, mainNext++);
    } else {
      ++mainInFFmpeg;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
  EXPECT_EQ(mainNext, mainCount);
  EXPECT_EQ(mainInFFmpeg, mainCount);
}

}  // namespace
