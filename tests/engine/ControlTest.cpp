// Engine control: starting on a worker or the caller's thread, stopping with and without
// waiting (also from the job's own threads), pausing, destroying a running job, the end
// report, and failures that must not leave a stray file or touch freed state.
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <csignal>
#include <thread>

#include "platform/MainThread.h"
#include "tests/common/InodeReuse.h"
#include "tests/common/ProcessCounts.h"
#include "tests/common/Watchdog.h"
#include "tests/engine/EngineTestSupport.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

class ControlTest : public EngineTest {
 protected:
  // A few seconds of stereo sine as WAV: long enough to stop, pause and resume inside.
  std::string Wav(const std::string& name = "in.wav", double seconds = 4) {
    return Make(name, "-f lavfi -i sine=f=440:d=" + std::to_string(seconds) + " -ac 2 -c:a pcm_s16le");
  }
  std::unique_ptr<TOpenedJob> Opened(const std::string& in, const std::string& out,
                                     const std::string& options = " -vn -b:a 128k -c:a libmp3lame") {
    auto j = std::make_unique<TOpenedJob>();
    EXPECT_GE(j->AddInput(in), 0) << j->job.FLastErrMsg;
    EXPECT_GE(j->SetOutput(out, options), 0) << j->job.FLastErrMsg;
    return j;
  }
};

TEST_F(ControlTest, StartWithoutOutputReportsOnceOnTheCallingThread) {
  TOpenedJob j;
  ASSERT_GE(j.AddInput(Wav()), 0);
  int calls = 0;
  std::thread::id where;
  j.job.FOnTerminate = [&](TCustomFFmpeg* s) {
    ++calls;
    where = std::this_thread::get_id();
    EXPECT_TRUE(s->FatalException());
    EXPECT_FALSE(s->Finished());
    EXPECT_EQ(s->FatalMessage(), "At least one output file must be specified");
  };
  j.job.StartConvert(true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(where, std::this_thread::get_id());
  j.job.StartConvert(true);
  EXPECT_EQ(calls, 1);
}

TEST_F(ControlTest, NeverStartedJob) {
  TOpenedJob j;
  ASSERT_GE(j.AddInput(Wav()), 0);
  std::atomic<int> calls{0};
  std::thread::id where;
  j.job.FOnTerminate = [&](TCustomFFmpeg*) {
    where = std::this_thread::get_id();
    ++calls;
  };
  // Pause and Resume leave a job that never starts as it is; a waiting Stop returns at once.
  j.job.Pause();
  EXPECT_EQ(j.job.Suspended(), -1);
  j.job.Resume();
  EXPECT_EQ(j.job.Suspended(), -1);
  j.job.Stop(true);
  EXPECT_EQ(calls, 0);
  // StopConvert reports the end once, from a delivery thread, and waits for it.
  j.job.StopConvert(true);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(where, std::this_thread::get_id());
  j.job.StopConvert(true);
  EXPECT_EQ(calls, 1);
}

// The task component's caller thread picks a task and then starts it; a Stop from another
// thread may end that task in between. The task then counts as stopped: the start that comes
// after must not run it to the end behind the stopped report.
TEST_F(ControlTest, AStartAfterAStopOfTheIdleJobDoesNotRun) {
  const std::string in = Wav("short.wav", 0.5);
  for (int round = 0; round < 10; ++round) {
    const std::string out = Path("out" + std::to_string(round) + ".mp3");
    auto j = Opened(in, out);
    std::atomic<int> calls{0};
    j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++calls; };
    j->job.StopConvert(false);
    j->job.StartConvert(false);
    ASSERT_TRUE(platform::WaitDraining([&] { return calls > 0 && !j->job.Converting(); }, 20000));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1) << "round " << round;
    EXPECT_FALSE(j->job.Finished()) << "round " << round;
    j->job.StopConvert(true);
  }
}

// The stop of an idle job ends it on a thread of its own. A start, or a second stop, that looks
// at the job while that thread ends it must find it ended: the job does not run and its end is
// told once. The seam holds the second call between its looks until the stop's thread is gone.
TEST_F(ControlTest, ACallMadeWhileTheIdleStopEndsTheJobFindsItEnded) {
  const std::string in = Wav("short.wav", 0.5);
  for (const bool secondIsStart : {true, false}) {
    SCOPED_TRACE(secondIsStart ? "StartConvert after the stop" : "a second StopConvert");
    const std::string out = Path(secondIsStart ? "after-stop-start.mp3" : "after-stop-stop.mp3");
    auto j = Opened(in, out);
    std::atomic<int> calls{0};
    j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++calls; };
    const test_watchdog::TWatchdog guard(30s, "a call after the idle stop");
    const int threads = test_process::ThreadCount();
    auto stopThreadGone = [&] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!(calls > 0 && test_process::ThreadCount() <= threads) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      return calls > 0 && test_process::ThreadCount() <= threads;
    };
    j->job.StopConvert(false);
    std::atomic<bool> held{false};
    j->job.FBetweenEndLooks = [&] {
      if (held.exchange(true)) return;
      EXPECT_TRUE(stopThreadGone()) << "the stop's thread did not end";
    };
    if (secondIsStart)
      j->job.StartConvert(false);
    else
      j->job.StopConvert(false);
    EXPECT_TRUE(stopThreadGone()) << "a thread of the job was left";
    EXPECT_EQ(calls, 1) << "the end was told " << calls << " times";
    EXPECT_FALSE(j->job.Finished());
    EXPECT_FALSE(std::filesystem::exists(out)) << "the stopped job's output is left";
    j->job.FBetweenEndLooks = nullptr;
    j->job.StopConvert(true);
  }
}

TEST_F(ControlTest, WorkerRunDeliversEventsThroughTheMainThreadQueue) {
  const std::string out = Path("out.mp3");
  auto j = Opened(Wav(), out);
  j->job.FReportInterval = 20000;
  std::vector<int> fileIndexes;
  std::vector<int64_t> durations;
  int terminations = 0;
  // Like the task component: every event is run on the main thread, the worker waiting.
  j->job.FOnProgress = [&](TCustomFFmpeg*, int file, int frame, int fps, float, float, int64_t,
                           int64_t cur, int64_t total) {
    platform::Synchronize([&] {
      fileIndexes.push_back(file);
      durations.push_back(cur);
      EXPECT_EQ(frame, -1);
      EXPECT_EQ(fps, -1);
      EXPECT_GT(total, 3900000);
    });
  };
  j->job.FOnTerminate = [&](TCustomFFmpeg*) { platform::Synchronize([&] { ++terminations; }); };
  j->job.StartConvert(true);
  EXPECT_TRUE(platform::WaitDraining([&] { return terminations > 0; }, 20000));
  j->job.Stop(true);
  ASSERT_EQ(terminations, 1);
  EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
  ASSERT_FALSE(fileIndexes.empty());
  EXPECT_EQ(fileIndexes.back(), -1);
  EXPECT_TRUE(std::is_sorted(durations.begin(), durations.end()));
  EXPECT_NEAR(double(durations.back()), 4e6, 0.1e6);
  EXPECT_TRUE(Probe(out).ok);
}

TEST_F(ControlTest, PauseHoldsTheLoopAndResumeFinishes) {
  auto j = Opened(Wav("in.wav", 3), Path("out.mp3"));
  std::atomic<int> reports{0};
  std::atomic<int64_t> position{0};
  std::atomic<bool> done{false};
  j->job.FReportInterval = 1000;
  j->job.FOnProgress = [&](TCustomFFmpeg* s, int, int, int, float, float, int64_t, int64_t cur, int64_t) {
    position = cur;
    if (++reports == 3) s->Pause();  // pause from inside the run, between two steps
  };
  j->job.FOnTerminate = [&](TCustomFFmpeg*) { done = true; };
  j->job.StartConvert(true);
  ASSERT_TRUE(platform::WaitDraining([&] { return j->job.Suspended() == 1 || done; }, 10000));
  ASSERT_FALSE(done);
  const int64_t held = position;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(position.load(), held);
  EXPECT_FALSE(done);
  j->job.Resume();
  EXPECT_TRUE(platform::WaitDraining([&] { return done.load(); }, 20000));
  j->job.Stop(true);
  EXPECT_TRUE(j->job.Finished());
}

// The task component pauses every task of a run, those it has not started yet among them:
// a job paused before its start starts paused (the loop makes no step) until Resume, and one
// resumed before its start runs straight through.
TEST_F(ControlTest, APauseBeforeTheStartHoldsFromTheFirstStep) {
  const std::string in = Wav("in.wav", 1);
  for (const bool resumedFirst : {false, true}) {
    SCOPED_TRACE(resumedFirst ? "resumed before the start" : "paused before the start");
    auto j = Opened(in, Path(resumedFirst ? "resumed.mp3" : "paused.mp3"));
    std::atomic<int> reports{0};
    std::atomic<bool> done{false};
    j->job.FReportInterval = 1000;
    j->job.FOnProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int64_t,
                             int64_t) { ++reports; };
    j->job.FOnTerminate = [&](TCustomFFmpeg*) { done = true; };
    j->job.Pause();
    EXPECT_EQ(j->job.Suspended(), -1);
    if (resumedFirst) j->job.Resume();
    test_watchdog::TWatchdog watchdog(30s, "a job paused before its start");
    j->job.StartConvert(true);
    if (!resumedFirst) {
      EXPECT_EQ(j->job.Suspended(), 1);
      EXPECT_FALSE(platform::WaitDraining([&] { return reports > 0 || done; }, 200))
          << reports << " reports while paused";
      j->job.Resume();
    }
    EXPECT_TRUE(platform::WaitDraining([&] { return done.load(); }, 20000));
    j->job.Stop(true);
    EXPECT_TRUE(j->job.Finished()) << j->job.FatalMessage();
    EXPECT_GT(reports, 0);
    EXPECT_NEAR(Probe(Path(resumedFirst ? "resumed.mp3" : "paused.mp3")).duration, 1.0, 0.06);
  }
}

TEST_F(ControlTest, StopWithWaitingFromTheJobsOwnThreadsDoesNotWaitForItself) {
  // From the progress event (the worker) and from the terminate report.
  for (int where = 0; where < 2; ++where) {
    auto j = Opened(Wav(), Path("out" + std::to_string(where) + ".mp3"));
    std::atomic<bool> done{false};
    j->job.FReportInterval = 1000;
    j->job.FOnProgress = [&](TCustomFFmpeg* s, int, int, int, float, float, int64_t, int64_t, int64_t) {
      if (where == 0) s->Stop(true);
    };
    j->job.FOnTerminate = [&](TCustomFFmpeg* s) {
      if (where == 1) s->Stop(true);
      done = true;
    };
    j->job.StartConvert(true);
    EXPECT_TRUE(platform::WaitDraining([&] { return done.load(); }, 20000)) << where;
    j->job.Stop(true);
    EXPECT_FALSE(j->job.FatalException()) << j->job.FatalMessage();
    if (where == 0) EXPECT_FALSE(j->job.Finished());
  }
  // Without a worker the run is on the caller's thread: a waiting Stop inside it returns too.
  auto j = Opened(Wav(), Path("out_caller.mp3"));
  bool stopped = false;
  j->job.FOnTerminate = [&](TCustomFFmpeg* s) {
    s->Stop(true);
    stopped = true;
  };
  j->job.StartConvert(false);
  EXPECT_TRUE(stopped);
}

TEST_F(ControlTest, StoppedRunLeavesAPlayableShorterFile) {
  const std::string out = Path("out.mp3");
  auto j = Opened(Wav("in.wav", 4), out);
  j->job.FReportInterval = 1000;
  std::atomic<bool> done{false};
  j->job.FOnProgress = [&](TCustomFFmpeg* s, int, int, int, float, float, int64_t, int64_t cur, int64_t) {
    if (cur > 1000000) s->Stop(false);
  };
  j->job.FOnTerminate = [&](TCustomFFmpeg*) { done = true; };
  j->job.StartConvert(true);
  ASSERT_TRUE(platform::WaitDraining([&] { return done.load(); }, 20000));
  j->job.StopConvert(true);
  EXPECT_FALSE(j->job.Finished());
  EXPECT_FALSE(j->job.FatalException()) << j->job.FatalMessage();
  const TProbe p = Probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_GT(p.duration, 0.9);
  EXPECT_LT(p.duration, 3.5);
}

TEST_F(ControlTest, DestroyingARunningJobStopsAndReleasesIt) {
  const std::string in = Wav();
  std::atomic<int> ends{0};
  for (int i = 0; i < 3; ++i) {
    auto j = Opened(in, Path("out" + std::to_string(i) + ".mp3"));
    j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++ends; };
    j->job.StartConvert(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    j.reset();
  }
  EXPECT_EQ(ends, 3);
}

TEST_F(ControlTest, StartStopCyclesAtRandomMoments) {
  // CADENZO_ENGINE_CYCLES raises the count for a run by hand (200 cycles).
  const char* env = std::getenv("CADENZO_ENGINE_CYCLES");
  const int cycles = env ? std::atoi(env) : 12;
  const std::string in = Wav("in.wav", 1);
  std::mt19937 rng(1234);
  for (int i = 0; i < cycles; ++i) {
    const std::string out = Path("cycle.mp3");
    auto j = Opened(in, out);
    std::atomic<int> ends{0};
    j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++ends; };
    j->job.StartConvert(true);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    if (rng() % 2) j->job.Pause();
    j->job.Stop(true);
    j.reset();
    ASSERT_EQ(ends, 1) << "cycle " << i;
    // Whatever is left is a playable file (one stopped before its first packet leaves
    // none); nothing else is left in the folder.
    if (fs::exists(out)) {
      EXPECT_TRUE(Probe(out).ok) << "cycle " << i << ": " << fs::file_size(out) << " bytes";
      fs::remove(out);
    }
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir_)) files += e.path().filename() != "in.wav";
    ASSERT_EQ(files, 0u) << "cycle " << i;
  }
}

// A run that ends before its first packet, however it ends, leaves no file of its own: the
// header alone plays nowhere, and a job that never starts leaves no empty file. A file that
// was there before the job stays, whatever the job wrote into it.
struct TNoPacketEnd {
  const char* name;
  bool fatal;  // the end is a failure, not a stop
  // `headed` tells whether the job has written its output's header (still in its buffer).
  void (*end)(TCustomFFmpeg& job, const std::function<bool()>& headed);
};

const TNoPacketEnd kNoPacketEnds[] = {
    {"never started", false, [](TCustomFFmpeg& job, const std::function<bool()>&) { job.StopConvert(true); }},
    {"stopped while paused at the start, after the header", false,
     [](TCustomFFmpeg& job, const std::function<bool()>& headed) {
       job.Pause();
       job.StartConvert(true);
       EXPECT_TRUE(platform::WaitDraining(headed, 20000)) << "no header written";
       job.Stop(true);
     }},
    {"a hook that raises on the first frame", true,
     [](TCustomFFmpeg& job, const std::function<bool()>&) {
       job.FOnInputAudioHook = [](TCustomFFmpeg*, int64_t, AVFrame*, int, int, int, AVSampleFormat) {
         throw std::runtime_error("the hook gives up");
       };
       job.StartConvert(false);
     }},
};

TEST_F(ControlTest, ARunEndedBeforeItsFirstPacketLeavesNoFileOfItsOwn) {
  const std::string in = Wav("in.wav", 1);
  for (const TNoPacketEnd& c : kNoPacketEnds) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", over an existing file" : ", a new file"));
      const std::string out = Path(existed ? "existing.mp3" : "new.mp3");
      if (existed) std::ofstream(out) << "the user's own bytes";
      auto j = Opened(in, out);
      std::atomic<int> ends{0};
      j->job.FOnTerminate = [&](TCustomFFmpeg*) { ++ends; };
      {
        std::lock_guard lock(logMutex_);
        log_.clear();
      }
      test_watchdog::TWatchdog watchdog(30s, c.name);
      // The stream mapping is told once the headers are written.
      c.end(j->job, [this] { return Logged("Stream mapping:"); });
      ASSERT_TRUE(platform::WaitDraining([&] { return ends > 0 && !j->job.Converting(); }, 20000));
      EXPECT_FALSE(j->job.Finished());
      EXPECT_EQ(j->job.FatalException(), c.fatal) << j->job.FatalMessage();
      // Told at its end, before the job is freed.
      EXPECT_EQ(fs::exists(out), existed);
      j.reset();
      EXPECT_EQ(fs::exists(out), existed);
      fs::remove(out);
    }
  }
}

// The output the job made is the job's by its full identity. Once the job's descriptor is let
// go (as a task waiting in the queue lets it go), another program may put a file under the
// name that gets our removed file's inode number: the job's end, without a packet, leaves it.
TEST_F(ControlTest, AFileThatGotTheOutputsInodeNumberIsNotTheJobs) {
  const std::string out = Path("new.mp3");
  auto j = Opened(Wav("in.wav", 1), out);
  AVFormatContext* s = j->job.Foutput_files[0]->ctx;
  ASSERT_TRUE(j->job.Foutput_files[0]->created_file);
  ASSERT_GE(s->io_close2(s, s->pb), 0);
  s->pb = nullptr;
  // A stand-in that writes nowhere, so that the end still closes an output of the job's.
  ASSERT_GE(av::avio_open2(&s->pb, "/dev/null", AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  if (!test_files::ReplaceKeepingInode(out, "another program's file"))
    GTEST_SKIP() << "this file system gave no inode number back, or keeps nothing that tells such "
                    "files apart";
  j->job.StopConvert(true);
  EXPECT_EQ(ReadBytes(out), "another program's file");
}

TEST_F(ControlTest, FailedInitialisationIsKeptAndNothingFreedIsTouched) {
  const std::string out = Path("out.mp2");
  auto j = Opened(Wav(), out, " -vn -c:a mp2 -b:a 7k");
  ASSERT_FALSE(j->job.InitTranscode());
  const std::string first = j->job.FLastErrMsg;
  EXPECT_NE(first.find("transcode_init() error"), std::string::npos) << first;
  EXPECT_NE(first.find("Please check error log message(reported by FFLogger)"), std::string::npos);
  EXPECT_TRUE(Logged("Error while opening encoder for output stream #0:0 (Audio)"));
  // A second attempt reports the first failure again.
  EXPECT_FALSE(j->job.InitTranscode());
  EXPECT_EQ(j->job.FLastErrMsg, first);
  int calls = 0;
  j->job.FOnTerminate = [&](TCustomFFmpeg* s) {
    ++calls;
    EXPECT_TRUE(s->FatalException());
    EXPECT_EQ(s->FatalMessage(), first);
  };
  j->job.StartConvert(false);
  EXPECT_EQ(calls, 1);
  // The job made the file and nothing was written: it is gone.
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ControlTest, CleanupKeepsAnEmptyFileTheJobDidNotCreate) {
  const std::string out = Path("existing.mp2");
  { std::ofstream(out) << "the user's own bytes"; }
  auto j = Opened(Wav(), out, " -vn -c:a mp2 -b:a 7k");
  j->job.StartConvert(false);
  EXPECT_TRUE(j->job.FatalException());
  // Opening truncated it (outputs are overwritten), but it was there before the job.
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(ControlTest, FullDiskEndsWithAnErrorAndNoHang) {
  const std::string in = Wav("in.wav", 4);
  const std::string out = Path("out.wav");
  auto j = Opened(in, out, " -vn -c:a pcm_s16le");
  // A file-size limit stands in for a full disk: writes beyond it fail with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  j->job.StartConvert(false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old);
  EXPECT_FALSE(j->job.Finished());
  EXPECT_TRUE(j->job.FatalException());
  EXPECT_EQ(j->job.FatalMessage(), "At least one output file failed to be written trailer: File too large");
  EXPECT_TRUE(Logged("av_interleaved_write_frame()") || Logged("av_write_trailer()"));
}

// A full disk: the end report names the reason, whether a packet write fails first (a long
// output fills the write buffer) or only the trailer does (a short one fits in it).
TEST_F(ControlTest, FullDiskNamesTheReason) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct TCase {
    double seconds;
    const char* options;
    const char* failing;
  };
  for (const TCase& c : {TCase{4, " -vn -c:a pcm_s16le -f wav", "av_interleaved_write_frame()"},
                         TCase{0.1, " -vn -b:a 128k -c:a libmp3lame -f mp3", "av_write_trailer()"}}) {
    SCOPED_TRACE(c.options);
    {
      std::lock_guard lock(logMutex_);
      log_.clear();
    }
    auto j = Opened(Wav("in.wav", c.seconds), "/dev/full", c.options);
    j->job.StartConvert(false);
    EXPECT_FALSE(j->job.Finished());
    EXPECT_TRUE(j->job.FatalException());
    EXPECT_EQ(j->job.FatalMessage(), "At least one output file failed to be written trailer: No space left on device");
    EXPECT_TRUE(Logged(c.failing));
  }
}

// A muxer may refuse a packet with no I/O error at all: the image muxer writes the first
// picture to a name without a sequence pattern and refuses every later one, and its trailer
// then succeeds. The output lacks pictures, so the job fails with the refusal's reason, as the
// tool ends with status 1; the picture that was written stays.
TEST_F(ControlTest, APacketTheMuxerRefusesFailsTheJobThoughTheTrailerIsWritten) {
  const std::string in = Make("in.mkv", "-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v ffv1");
  const std::string options = " -an -c:v png";
  auto j = Opened(in, Path("one.png"), options);
  j->job.StartConvert(false);
  EXPECT_FALSE(j->job.Finished());
  EXPECT_TRUE(j->job.FatalException());
  EXPECT_EQ(j->job.FatalMessage(),
            "At least one output file failed to be written trailer: Invalid argument / Invalid data found when "
            "processing input");
  EXPECT_TRUE(Logged("av_interleaved_write_frame(): Invalid argument"));
  EXPECT_FALSE(Logged("av_write_trailer()"));
  std::string picture;
  EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " + Quote(Path("one.png")),
                       &picture), 0);
  EXPECT_EQ(picture, "png,64\n");
  std::string toolLog;
  EXPECT_EQ(RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(in) + options + " " + Quote(Path("tool.png")),
                       &toolLog, true), 1)
      << toolLog;
  EXPECT_NE(toolLog.find("av_interleaved_write_frame(): Invalid argument"), std::string::npos) << toolLog;
}

TEST_F(ControlTest, BrokenInputsEndCleanly) {
  // Cut halfway, and with a second half of random bytes: the job ends, reports, and leaves a
  // playable file.
  const std::string mp3 = Make("full.mp3", "-f lavfi -i sine=f=440:d=4 -c:a libmp3lame -b:a 128k");
  const std::string bytes = ReadBytes(mp3);
  const std::string cut = Path("cut.mp3");
  { std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2); }
  std::string noisy = bytes;
  std::mt19937 rng(7);
  for (size_t i = noisy.size() / 2; i < noisy.size(); ++i) noisy[i] = char(rng());
  const std::string random = Path("random.mp3");
  { std::ofstream(random, std::ios::binary) << noisy; }
  for (const std::string& in : {cut, random}) {
    const std::string out = in + ".out.mp3";
    const TRunResult r = Convert({{in, ""}}, out, " -vn -b:a 128k -c:a libmp3lame");
    EXPECT_EQ(r.terminations, 1) << in << " " << r.message;
    if (r.finished) {
      const TProbe p = Probe(out);
      EXPECT_TRUE(p.ok) << in;
      EXPECT_GT(p.duration, 1.5) << in;
    } else {
      EXPECT_FALSE(r.message.empty()) << in;
    }
  }
}

}  // namespace
}  // namespace engine_test
