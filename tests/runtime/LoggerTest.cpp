// The logger: level filter, log file lines, clearing, singleton rules and the delivery of
// workers' messages on the main thread.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "LoaderTestSupport.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"

using namespace loader_test;

namespace {

// Read in binary mode, so the CR LF endings stay exactly as written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on CR LF and drops the terminators. "a\r\nb\r\n" gives {"a", "b"}, while "a\r\nb" gives
// {"a"} and fails the check below.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

// The calling thread's id as eight zero-padded hex digits, as log file lines show it: 1234 gives
// "000004d2".
std::string ThreadHex() {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%.8x", static_cast<unsigned>(::gettid()));
  return hex;
}

class LoggerTest : public LoggerFixture {
 protected:
  // Logs to a file of its own, OnLog left out.
  std::string UseFile() {
    // Clearing the handler means only the file receives lines and the records stay empty.
    logger_->SetOnLog(nullptr);
    const std::string file = dir_.File("cadenzo.log");
    logger_->SetLogFile(file);
    logger_->SetLogToFile(true);
    return file;
  }
  TTempDir dir_;
};

TEST_F(LoggerTest, LevelFilterPassesTheSevereAndAlwaysQuiet) {
  logger_->SetLogLevel(llInfo);
  int sender = 0;
  logger_->Log(&sender, llVerbose, "verbose");
  logger_->Log(&sender, llDebug, "debug");
  logger_->Log(&sender, llInfo, "info");
  logger_->Log(&sender, llQuiet, "quiet");
  // At llPanic, even Error is filtered out, while llQuiet lines always pass.
  logger_->SetLogLevel(llPanic);
  logger_->Log(&sender, llError, "error");
  logger_->Log(&sender, llQuiet, "quiet again");
  const auto records = Records();
  ASSERT_EQ(Messages(), (std::vector<std::string>{"info", "quiet", "quiet again"}));
  EXPECT_EQ(records[0].Sender, &sender);
  EXPECT_EQ(records[0].ThreadID, ::gettid());
  EXPECT_EQ(records[0].Level, llInfo);
  EXPECT_EQ(records[1].Level, llQuiet);
}

TEST_F(LoggerTest, NothingIsDeliveredWithoutAReceiver) {
  // An inactive logger drops the message, so only "active" reaches OnLog.
  logger_->SetActive(false);
  logger_->Log(nullptr, llQuiet, "inactive");
  logger_->SetActive(true);
  logger_->Log(nullptr, llQuiet, "active");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"active"}));
  // File logging without a file name receives nothing either.
  logger_->SetOnLog(nullptr);
  logger_->SetLogToFile(true);
  // There is no handler and no file name, so the message goes nowhere and nothing throws.
  EXPECT_NO_THROW(logger_->Log(nullptr, llQuiet, "nowhere"));
}

TEST_F(LoggerTest, FileLinesCarryTimeThreadLevelAndText) {
  const std::string file = UseFile();
  // The loop takes llQuiet to llDebug as 0 to 7, matching the names table below.
  for (int level = llQuiet; level <= llDebug; ++level)
    logger_->Log(nullptr, TLogLevel(level), "message %d", level);
  // Written through at once: readable while the logger keeps the file open.
  const auto lines = SplitCrLf(ReadFile(file));
  const char* const names[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug"};
  ASSERT_EQ(lines.size(), 8u);
  for (int level = 0; level < 8; ++level) {
    // A line looks like "12:03:45 067 [000004d2] Info: message 5": time, milliseconds, thread,
    // level name and text.
    const std::regex pattern(R"(\d\d:\d\d:\d\d \d\d\d \[)" + ThreadHex() + R"(\] )" + names[level] +
                             ": message " + std::to_string(level));
    EXPECT_TRUE(std::regex_match(lines[level], pattern)) << lines[level];
  }
}

TEST_F(LoggerTest, FileIsAppendedToAndClearedToOffsetZero) {
  const std::string file = dir_.File("cadenzo.log");
  // Content written earlier has to survive, because the logger appends to the file.
  std::ofstream(file, std::ios::binary) << "earlier\r\n";
  UseFile();
  logger_->Log(nullptr, llInfo, "first");
  auto lines = SplitCrLf(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");

  // Clearing empties the open file.
  logger_->ClearLogFile();
  EXPECT_EQ(ReadFile(file), "");
  logger_->Log(nullptr, llInfo, "second");
  const std::string text = ReadFile(file);
  // The next line has to start at offset 0. A write at the old end would leave a run of zero bytes
  // in front of it.
  EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole in front of the new line";
  lines = SplitCrLf(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Info: second")) << lines[0];

  // With the file closed, clearing deletes it.
  logger_->SetLogToFile(false);
  logger_->ClearLogFile();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LoggerTest, LinesSurviveACrash) {
  const std::string file = UseFile();
  // The child logs and then aborts without any cleanup, so the line has to be in the file already
  // when Log returns.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logger_->Log(nullptr, llError, "before the crash");
    std::abort();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that the child really crashed instead of exiting normally.
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto lines = SplitCrLf(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Error: before the crash")) << lines[0];
}

TEST_F(LoggerTest, UnopenableFileRaisesToTheCallerAndTheLoggerCarriesOn) {
  logger_->SetLogFile(dir_.File("missing/folder/cadenzo.log"));
  logger_->SetLogToFile(true);
  try {
    logger_->Log(nullptr, llInfo, "lost");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message names the file in quotes.
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot open file \"" + dir_.File("missing/folder/cadenzo.log") + "\"")) << e.what();
  }
  logger_->SetLogToFile(false);
  logger_->Log(nullptr, llInfo, "next");
  // "lost" still reached OnLog even though opening the file failed, and once file logging is off,
  // logging goes on as usual.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"lost", "next"}));
}

TEST_F(LoggerTest, LongFormattedMessagesAreKeptWhole) {
  const std::string big(10000, 'x');
  logger_->Log(nullptr, llInfo, "<%s>", big.c_str());
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "<" + big + ">");
}

TEST_F(LoggerTest, OnlyOneLoggerBesidesAnAutoCreatedOne) {
  EXPECT_EQ(&FFLogger(), logger_.get());
  try {
    // A second explicit logger is refused while one exists.
    TFFLogger second;
    ADD_FAILURE() << "a second logger was created";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogger.");
  }
  EXPECT_EQ(&FFLogger(), logger_.get());
  logger_.reset();
  // With no logger left, FFLogger() creates one of its own.
  TFFLogger& automatic = FFLogger();
  EXPECT_TRUE(automatic.AutoCreated());
  // Creating a logger explicitly replaces the automatically created one instead of being refused.
  logger_ = std::make_unique<TFFLogger>();  // replaces the automatic one
  EXPECT_EQ(&FFLogger(), logger_.get());
  EXPECT_FALSE(logger_->AutoCreated());
}

TEST_F(LoggerTest, OptLogLevelTakesWordsAndFFmpegNumbers) {
  // Words match in any case. Numbers follow FFmpeg's levels (-8 quiet, 0 panic, 32 info, 48
  // debug), and a number falls to the nearest level at or below it: 33 gives Info, and 56 or 100
  // gives Debug.
  const std::pair<const char*, TLogLevel> cases[] = {
      {"Verbose", llVerbose}, {"QUIET", llQuiet}, {"warning", llWarning}, {"56", llDebug},
      {"-8", llQuiet},        {"0", llPanic},     {"33", llInfo},         {"100", llDebug}};
  for (auto [arg, level] : cases) {
    // Each case starts from a level different from the one expected, so a call that changes
    // nothing is caught.
    logger_->SetLogLevel(level == llError ? llInfo : llError);
    logger_->OptLogLevel(arg);
    EXPECT_EQ(logger_->LogLevel(), level) << arg;
  }
  for (const char* bad : {"loud", "12x", ""}) {
    try {
      logger_->OptLogLevel(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // A bad word, a number with trailing characters, and an empty string are all rejected the
      // same way.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
    }
  }
}

TEST_F(LoggerTest, WorkersMessagesReachOnLogOnTheMainThread) {
  platform::TOwnedThread worker;
  int workerId = 0;
  worker.Start([&] {
    workerId = ::gettid();
    // By default, a worker's message is handed over and delivered on the main thread.
    logger_->Log(nullptr, llInfo, "from the worker");
  });
  ASSERT_TRUE(worker.Join(10000));
  // After this call, the worker's handler runs on its own thread.
  logger_->SetTriggerEventInMainThread(false);
  worker.Start([&] { logger_->Log(nullptr, llInfo, "directly"); });
  ASSERT_TRUE(worker.Join(10000));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ThreadID, workerId);
  EXPECT_TRUE(records[0].OnMainThread);
  EXPECT_FALSE(records[1].OnMainThread);
}

TEST_F(LoggerTest, HandlerExceptionsReachTheCallerOnEitherThread) {
  logger_->SetOnLog([](const void*, int, TLogLevel, const std::string& msg) {
    if (msg == "boom") throw std::runtime_error("handler failed");
  });
  // The handler's exception comes out of Log on the main thread.
  EXPECT_THROW(logger_->Log(nullptr, llInfo, "boom"), std::runtime_error);
  std::string caught;
  platform::TOwnedThread worker;
  worker.Start([&] {
    try {
      // The worker's exception reaches this catch on the worker itself.
      logger_->Log(nullptr, llInfo, "boom");
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  ASSERT_TRUE(worker.Join(10000));
  EXPECT_EQ(caught, "handler failed");
  // The logger keeps working after a handler has thrown.
  EXPECT_NO_THROW(logger_->Log(nullptr, llInfo, "fine"));
}

TEST_F(LoggerTest, HandlerThatLogsGetsItsLineAfterTheCurrentOne) {
  // Records directly instead of through the fixture's handler, and logs again from inside that
  // handler.
  logger_->SetOnLog([this](const void*, int, TLogLevel, const std::string& msg) {
    {
      std::lock_guard lock(recordsLock_);
      records_.push_back({nullptr, 0, llInfo, msg, true});
    }
    // This nested Log is delivered after the current handler returns, not inside it, so "inner"
    // follows "outer".
    if (msg == "outer") logger_->Log(nullptr, llInfo, "inner");
  });
  platform::TOwnedThread worker;
  worker.Start([&] { logger_->Log(nullptr, llInfo, "outer"); });
  ASSERT_TRUE(worker.Join(10000));
  logger_->Log(nullptr, llInfo, "outer");
  // The same order holds for a worker's message and for a main-thread call.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"outer", "inner", "outer", "inner"}));
}

}  // namespace
