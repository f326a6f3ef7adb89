// The files a job's formats open, seen by the record of opened files: a run that ends before
// its first packet leaves nothing it made, whatever the output's kind or spelling; a format
// that would write a file a task reads, or read a file a running task writes, fails its task
// instead; and a component's waiting tasks hold no descriptors, so a batch larger than the
// open-file limit converts whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#if defined(CADENZO_SANITIZE_BUILD)  // the test sources themselves are not instrumented
#include <sanitizer/lsan_interface.h>
#endif
#include "platform/MainThread.h"
#include "tests/common/ProcessCounts.h"
#include "tests/common/Watchdog.h"
#include "tests/engine/EncoderTestSupport.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

class OpenedFilesRunTest : public EngineTest {
 protected:
  std::string Wav(const std::string& name = "in.wav", double seconds = 4) {
    return Make(name, "-f lavfi -i sine=f=440:d=" + std::to_string(seconds) + " -ac 2 -c:a pcm_s16le");
  }
  // The names in the test's folder, other than `keep`; a link by its own name.
  std::set<std::string> Left(const std::set<std::string>& keep) const {
    std::set<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string name = e.path().lexically_relative(dir_).string();
      if (!keep.count(name) && !e.is_directory()) left.insert(name);
    }
    return left;
  }
};

struct TOutputKind {
  const char* name;
  const char* file;  // in the test's folder; "file:" is put before the folder
  const char* options;
};

const TOutputKind kOutputKinds[] = {
    {"segments", "seg%d.wav", " -vn -f segment -segment_time 1 -segment_list list.csv -c:a pcm_s16le"},
    {"a tee", "[f=wav]tee1.wav|[f=wav]tee2.wav", " -vn -f tee -map 0:a -c:a pcm_s16le"},
    {"an HLS playlist", "play.m3u8", " -vn -f hls -hls_time 1 -c:a mp2"},
    {"a file: name", "file:out.wav", " -vn -c:a pcm_s16le"},
    {"a plain name", "out.mp3", " -vn -c:a libmp3lame"},
};

struct TEarlyEnd {
  const char* name;
  void (*end)(TCustomFFmpeg& job, const std::function<bool()>& headed);
};

const TEarlyEnd kEarlyEnds[] = {
    {"never started", [](TCustomFFmpeg& job, const std::function<bool()>&) { job.StopConvert(true); }},
    {"stopped while paused at the start, after the headers",
     [](TCustomFFmpeg& job, const std::function<bool()>& headed) {
       job.Pause();
       job.StartConvert(true);
       EXPECT_TRUE(platform::WaitDraining(headed, 20000)) << "no header written";
       job.Stop(true);
     }},
    {"failed on its first frame",
     [](TCustomFFmpeg& job, const std::function<bool()>&) {
       job.FOnInputAudioHook = [](TCustomFFmpeg*, int64_t, AVFrame*, int, int, int, AVSampleFormat) {
         throw std::runtime_error("the hook gives up");
       };
       job.StartConvert(false);
     }},
};

std::string InFolder(const std::string& dir, const std::string& file) {
  if (file.rfind("file:", 0) == 0) return "file:" + dir + "/" + file.substr(5);
  if (file[0] != '[') return dir + "/" + file;
  std::string out;  // a tee's list: each slave's name after its options
  size_t pos = 0;
  while (pos < file.size()) {
    const size_t close = file.find(']', pos), bar = file.find('|', pos);
    out += file.substr(pos, close + 1 - pos) + dir + "/" +
           file.substr(close + 1, (bar == std::string::npos ? file.size() : bar) - close - 1);
    if (bar == std::string::npos) break;
    out += "|";
    pos = bar + 1;
  }
  return out;
}

TEST_F(OpenedFilesRunTest, ARunEndedBeforeItsFirstPacketLeavesNothingItMade) {
  const std::string in = Wav();
  for (const TOutputKind& kind : kOutputKinds) {
    for (const TEarlyEnd& c : kEarlyEnds) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      const int fds = test_process::FdCount();
      auto j = std::make_unique<TOpenedJob>();
      ASSERT_GE(j->AddInput(in), 0) << j->job.FLastErrMsg;
      ASSERT_GE(j->SetOutput(InFolder(dir_.string(), kind.file), kind.options), 0) << j->job.FLastErrMsg;
      std::atomic<int> ends{0};
      j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++ends; };
      {
        std::lock_guard lock(logMutex_);
        log_.clear();
      }
      test_watchdog::TWatchdog watchdog(30s, c.name);
      {
#if defined(CADENZO_SANITIZE_BUILD)
        // The 5.1 tee writer freed without its trailer leaves its outputs' contexts behind,
        // inside the library, and the HLS writer a block of its own; the run and the freeing
        // are on this thread.
        std::optional<__lsan::ScopedDisabler> libraryLeaks;
        if (std::string(kind.name) == "a tee" || std::string(kind.name) == "an HLS playlist")
          libraryLeaks.emplace();
#endif
        c.end(j->job, [this] { return Logged("Stream mapping:"); });
        ASSERT_TRUE(platform::WaitDraining([&] { return ends > 0 && !j->job.Converting(); }, 20000));
        EXPECT_FALSE(j->job.Finished());
        j.reset();
      }
      // Nor a file open: a segment writer freed before its trailer leaves its segment open.
      EXPECT_EQ(test_process::FdCount(), fds);
      EXPECT_EQ(Left({"in.wav"}), std::set<std::string>{});
      for (const std::string& name : Left({"in.wav"})) fs::remove(Path(name));
    }
  }
}

// The same outputs run to their end keep what they wrote.
TEST_F(OpenedFilesRunTest, AFinishedRunKeepsWhatItWrote) {
  const std::string in = Wav("in.wav", 2.5);
  for (const TOutputKind& kind : kOutputKinds) {
    SCOPED_TRACE(kind.name);
    auto j = std::make_unique<TOpenedJob>();
    ASSERT_GE(j->AddInput(in), 0) << j->job.FLastErrMsg;
    ASSERT_GE(j->SetOutput(InFolder(dir_.string(), kind.file), kind.options), 0) << j->job.FLastErrMsg;
    test_watchdog::TWatchdog watchdog(30s, kind.name);
    j->job.StartConvert(false);
    EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
    j.reset();
    const std::set<std::string> left = Left({"in.wav"});
    EXPECT_FALSE(left.empty());
    for (const std::string& name : left) {
      EXPECT_GT(fs::file_size(Path(name)), 0u) << name;
      fs::remove(Path(name));
    }
  }
}

// An encoder that refuses its settings fails the run before any packet: a file: name leaves
// no empty file either.
TEST_F(OpenedFilesRunTest, ARefusedEncoderLeavesNoFileUnderAFileName) {
  auto j = std::make_unique<TOpenedJob>();
  ASSERT_GE(j->AddInput(Wav()), 0) << j->job.FLastErrMsg;
  ASSERT_GE(j->SetOutput("file:" + Path("out.mp2"), " -vn -c:a mp2 -b:a 7k"), 0) << j->job.FLastErrMsg;
  EXPECT_TRUE(fs::exists(Path("out.mp2")));
  EXPECT_FALSE(j->job.InitTranscode());
  j.reset();
  EXPECT_EQ(Left({"in.wav"}), std::set<std::string>{});
}

// A file a format opens for writing is refused when a task of the component reads it,
// however the format came to that name: the task fails with a text that names the file, and
// the input is left whole. The names here cannot be foreseen when the output is set: the
// segment's file comes into being, as a link to the input, only after that.
TEST_F(OpenedFilesRunTest, AFormatThatWouldWriteAnInputFailsItsTask) {
  using namespace encoder_test;
  struct TCase {
    const char* name;
    void (*place)(const std::string& in, const std::string& segment);
  } const cases[] = {
      {"a hard link made after the output was set",
       [](const std::string& in, const std::string& seg) { fs::create_hard_link(in, seg); }},
      {"a symbolic link made after the output was set",
       [](const std::string& in, const std::string& seg) { fs::create_symlink(in, seg); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Wav("in.wav", 2);
    const std::string bytes = ReadBytes(in);
    TFFEncoder enc;
    std::vector<TTerminateInfo> ends;
    enc.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) { ends.push_back(info); };
    ASSERT_EQ(enc.AddTask(in), 0) << enc.LastErrMsg();
    ASSERT_GE(enc.SetOutput(0, Path("seg%d.wav"), " -vn -f segment -segment_time 10 -c:a pcm_s16le", ""), 0)
        << enc.LastErrMsg();
    c.place(in, Path("seg0.wav"));
    test_watchdog::TWatchdog watchdog(30s, "the run");
    enc.Start(0);
    ASSERT_TRUE(platform::WaitDraining([&] { return !ends.empty() && ends.back().TaskIndex == -1; }, 20000));
    ASSERT_GE(ends.size(), 2u);
    EXPECT_FALSE(ends[0].Finished);
    EXPECT_NE(ends[0].ExceptionMsg.find("seg0.wav\" is read by this task; refusing to write a file "
                                        "that a task reads."),
              std::string::npos)
        << ends[0].ExceptionMsg;
    EXPECT_TRUE(ReadBytes(in) == bytes) << "in.wav changed";
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A named pipe the test feeds: its reader gets the first `head` bytes of `bytes` and then
// waits in its next read until Release, after which the rest follows and the stream ends. A
// task that reads it is held at a known point without a clock: it runs, and stays running,
// until the test lets it go. The pipe holds one page, so what the writer has written is what
// the reader has taken in, give or take that page. Should nobody release it within `limit`,
// or the reader stop reading, it lets go by itself, and the test's checks fail instead of
// waiting.
class TFedPipe {
 public:
  TFedPipe(const std::string& path, std::string bytes, size_t head, std::chrono::seconds limit)
      : bytes_(std::move(bytes)), head_(std::min(head, bytes_.size())) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path);
    thread_ = std::thread([this, path, limit] { Feed(path, std::chrono::steady_clock::now() + limit); });
  }
  ~TFedPipe() {
    Release();
    thread_.join();
  }
  TFedPipe(const TFedPipe&) = delete;
  TFedPipe& operator=(const TFedPipe&) = delete;

  size_t Written() const { return written_; }
  bool HeadWritten() const { return written_ >= head_; }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    released_ = true;
    cv_.notify_all();
  }

  static constexpr size_t kPipeSize = 4096;

 private:
  void Feed(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    // A reader that has gone makes a write fail, not end the test program.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int fd = -1;
    // Without a reader the writing end does not open (ENXIO).
    while (fd < 0 && !Released() && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    auto send = [&](size_t to) {
      while (written_ < to) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::write(fd, bytes_.data() + written_, std::min(to - written_, kPipeSize));
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) written_ += static_cast<size_t>(n);
      }
      return true;
    };
    if (send(head_)) {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_until(lock, deadline, [this] { return released_; });
      lock.unlock();
      send(bytes_.size());
    }
    ::close(fd);
  }
  bool Released() {
    std::lock_guard<std::mutex> lock(m_);
    return released_;
  }

  const std::string bytes_;
  const size_t head_;
  std::atomic<size_t> written_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

// B's playlist: its first segment, then `segment` and its end; without a segment, a live
// playlist that the reader reloads once its first segment is read. Put in place whole.
void WritePlaylist(const fs::path& dir, const std::string& segment) {
  std::ofstream(dir / "play.tmp") << "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:3,\nb.ts\n"
                                  << (segment.empty() ? "" : "#EXTINF:6,\n" + segment + "\n#EXT-X-ENDLIST\n");
  fs::rename(dir / "play.tmp", dir / "play.m3u8");
}

// A task that opens for reading a file that a running task of the component writes fails,
// with a text that names the file, however the file came to be read: the name is made, or
// the playlist gains it, only once both tasks are configured, so the early refusal cannot see
// it. The writer finishes with its output whole. The same file read once its writer has
// ended, or a file that merely shares the output's name, is read as any other.
// Task A reads a pipe and is held in it, running, while B reads the first segment of its HLS
// playlist from another pipe; B's second segment is the file under test.
TEST_F(OpenedFilesRunTest, AFileThatARunningTaskWritesIsRefusedToAReader) {
  using namespace encoder_test;
  struct TCase {
    const char* name;
    const char* segment;  // B's second segment, beside its playlist
    void (*place)(const fs::path& dir);  // while A runs
    bool afterA;          // B reads the segment only once A has ended
    bool refused;
    bool live = false;    // the playlist names the segment only once `place` has run
  } const cases[] = {
      {"a symbolic link to the output", "late.ts",
       [](const fs::path& dir) { fs::create_symlink(dir / "out.ts", dir / "late.ts"); }, false, true},
      {"a hard link to the output", "late.ts",
       [](const fs::path& dir) { fs::create_hard_link(dir / "out.ts", dir / "late.ts"); }, false, true},
      {"the output's name through a folder link", "lnk/out.ts",
       [](const fs::path& dir) { fs::create_directory_symlink(dir, dir / "lnk"); }, false, true},
      {"a live playlist that gains the output as its next segment", "out.ts",
       [](const fs::path& dir) { WritePlaylist(dir, "out.ts"); }, false, true, true},
      {"a symbolic link to the output, read once the output's task has ended", "late.ts",
       [](const fs::path& dir) { fs::create_symlink(dir / "out.ts", dir / "late.ts"); }, true, false},
      {"a file of the output's name in another folder", "sub/out.ts",
       [](const fs::path& dir) {
         fs::create_directories(dir / "sub");
         fs::copy_file(dir / "c.ts", dir / "sub/out.ts");
       },
       false, false},
  };
  constexpr std::chrono::seconds kLimit{60};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough that opening A, which reads the first second or so for the stream's
    // facts, leaves most of the first half unread; B's opening reads from its first segment
    // alike.
    const std::string a = Wav("a.wav", 6);
    const std::string b0 = Make("b0.ts", "-f lavfi -i sine=f=330:d=3 -ac 2 -c:a mp2 -f mpegts");
    Make("c.ts", "-f lavfi -i sine=f=550:d=1 -ac 2 -c:a mp2 -f mpegts");
    const std::string aBytes = ReadBytes(a), b0Bytes = ReadBytes(b0);
    WritePlaylist(dir_, c.live ? "" : c.segment);
    TFedPipe feedA(Path("a.pipe"), aBytes, aBytes.size() / 2, kLimit);
    TFedPipe feedB(Path("b.ts"), b0Bytes, b0Bytes.size() - 2 * TFedPipe::kPipeSize, kLimit);
    std::optional<test_watchdog::TWatchdog> configuring(std::in_place, kLimit, "configuring");

    TTaskEnds ends;
    TFFEncoder enc;
    ends.Watch(enc);
    auto endOf = [&](int task) { return ends.Of(task); };
    auto ended = [&](int task) { return ends.Of(task).has_value(); };
    ASSERT_EQ(enc.AddTask(Path("a.pipe")), 0) << enc.LastErrMsg();
    ASSERT_GE(enc.SetOutput(0, Path("out.ts"), " -vn -ac 2 -c:a mp2 -f mpegts", ""), 0) << enc.LastErrMsg();
    ASSERT_EQ(enc.AddTask(Path("play.m3u8")), 1) << enc.LastErrMsg();
    ASSERT_GE(enc.SetOutput(1, Path("bout.wav"), " -vn -c:a pcm_s16le", ""), 0) << enc.LastErrMsg();
    // What A's opening took in: once the writer is a page past it, A's run is reading.
    ASSERT_LT(feedA.Written() + 2 * TFedPipe::kPipeSize, aBytes.size() / 2);
    ASSERT_FALSE(feedB.HeadWritten());
    configuring.reset();

    test_watchdog::TWatchdog watchdog(kLimit, c.name);
    enc.Start(2);
    ASSERT_TRUE(platform::WaitDraining([&] { return feedA.HeadWritten(); }, 30000)) << "A never ran";
    c.place(dir_);
    if (c.afterA) {
      feedA.Release();
      ASSERT_TRUE(platform::WaitDraining([&] { return ended(0); }, 30000));
    }
    feedB.Release();
    ASSERT_TRUE(platform::WaitDraining([&] { return ended(1); }, 30000));
    if (!c.afterA) {
      EXPECT_FALSE(ended(0)) << "A was not running when B read";
    }
    feedA.Release();
    ASSERT_TRUE(platform::WaitDraining([&] { return ended(-1); }, 30000));

    const TTerminateInfo endA = *endOf(0), endB = *endOf(1);
    EXPECT_TRUE(endA.Finished) << endA.ExceptionMsg;
    const TProbe out = Probe(Path("out.ts"));
    EXPECT_NEAR(out.duration, 6.0, 0.05) << "A's output is not whole";
    if (c.refused) {
      EXPECT_FALSE(endB.Finished);
      EXPECT_NE(endB.ExceptionMsg.find("Input file \"" + Path(c.segment) + "\" is written by a running "
                                       "task; refusing to read a file that a task writes."),
                std::string::npos)
          << endB.ExceptionMsg;
    } else {
      EXPECT_TRUE(endB.Finished) << endB.ExceptionMsg;
      EXPECT_NEAR(Probe(Path("bout.wav")).duration, 3.0 + Probe(Path(c.segment)).duration, 0.1)
          << "B did not read its segments whole";
    }
    // Nothing else was touched: no file came or went, and A's input is as it was.
    std::set<std::string> names = {"a.wav", "a.pipe", "b0.ts", "b.ts", "c.ts", "play.m3u8", "out.ts",
                                   "bout.wav", c.segment};
    if (fs::is_symlink(Path("lnk"))) names.erase(c.segment);
    EXPECT_EQ(Left({}), names);
    EXPECT_TRUE(ReadBytes(a) == aBytes);
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A component's waiting tasks hold no descriptors: a batch of many more tasks than the soft
// open-file limit leaves room for is configured and converts whole.
TEST_F(OpenedFilesRunTest, ABatchLargerThanTheOpenFileLimitConvertsWhole) {
  using namespace encoder_test;
  constexpr int kTasks = 150;
  std::vector<std::string> inputs;
  const std::string first = Wav("src.wav", 0.3);
  for (int i = 0; i < kTasks; ++i) {
    inputs.push_back(Path("in" + std::to_string(i) + ".wav"));
    fs::copy_file(first, inputs.back());
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct TRestore {
    rlimit limit;
    ~TRestore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  rlimit lowered = saved;
  // Room for what is open now and a few running tasks, far from two per task.
  lowered.rlim_cur = static_cast<rlim_t>(test_process::FdCount() + 60);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  TTaskEnds ends;
  TFFEncoder enc;
  ends.Watch(enc);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(enc.AddTask(inputs[i]), i) << enc.LastErrMsg();
    ASSERT_GE(enc.SetOutput(i, Path("out" + std::to_string(i) + ".mp3"), kMp3, ""), 0)
        << i << ": " << enc.LastErrMsg();
  }
  test_watchdog::TWatchdog watchdog(240s, "the batch");
  enc.Start(0);
  ASSERT_TRUE(platform::WaitDraining([&] { return ends.RunEnded(); }, 200000));
  int finished = 0;
  for (const TTerminateInfo& e : ends.All())
    if (e.TaskIndex >= 0) {
      finished += e.Finished;
      EXPECT_TRUE(e.Finished) << e.TaskIndex << ": " << e.ExceptionMsg;
    }
  EXPECT_EQ(finished, kTasks);
  ASSERT_TRUE(ClearTasksWithin(enc, 20000));
}

}  // namespace
}  // namespace engine_test
