// What a task holds while it waits for its turn, and what it writes once its turn comes.
// A batch of a whole music library is tens of thousands of waiting tasks, so each one's heap
// is counted through the C library's own counters (FFmpeg's allocator goes through them too):
// a figure that is the same on any machine. A waiting task reads its input again when it
// runs, which must not change a byte of what it writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Src/runtime/FFLog.h"
#include "tests/engine/EncoderTestSupport.h"

namespace encoder_test {
namespace {

// The main window's MP3 preset, as it gives it to SetOutput.
constexpr const char* kPresetMp3 = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

// Everything the C library has handed out and not taken back, in bytes.
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct TInputKind {
  const char* name;
  const char* file;
  const char* make;  // the ffmpeg tool's arguments
  int rate;
};

const TInputKind kKinds[] = {
    {"wav 44.1 kHz stereo", "stereo.wav",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2", 44100},
    {"wav 8 kHz mono", "mono.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=3",
     8000},
    {"mp3 320k 200 s", "long.mp3",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=200 -ac 2 -c:a libmp3lame "
     "-b:a 320k", 44100},
    {"flac 200 s", "long.flac",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=200 -ac 2 -c:a flac", 44100},
};

class WaitingTaskTest : public EncoderComponentTest {
 protected:
  // Logging off: the test's own log capture would grow with every task.
  void Quiet() {
    FFLogger().SetOnLog(nullptr);
    FFLogger().SetLogLevel(llError);
  }

  // Configures tasks `from` to `to` (outputs named by `tag` and the number) as the main
  // window does; false with a failure noted.
  bool Configure(const std::string& in, int from, int to, const std::string& tag) {
    for (int i = from; i < to; ++i) {
      const int task = enc_->AddTask(in);
      if (task < 0) {
        ADD_FAILURE() << "AddTask: " << enc_->LastErrMsg();
        return false;
      }
      if (enc_->SetOutput(task, Path(tag + std::to_string(i) + ".mp3"), kPresetMp3, "") < 0) {
        ADD_FAILURE() << "SetOutput: " << enc_->LastErrMsg();
        return false;
      }
    }
    return true;
  }
};

// A waiting task keeps the stream information its callers read, its options and its output's
// name, not the probe's packets, I/O buffers, decoder state or an option table of its own.
TEST_F(WaitingTaskTest, AWaitingTaskHoldsAtMost24KBOfHeap) {
  // The figure is the growth from the first tasks to the last, so that what the first tasks
  // of a kind make once for the whole process is not counted.
  constexpr int kFirst = 16, kMeasured = 64;
  constexpr size_t kMostPerTask = 24 * 1024;
  {
    // A sanitizer's allocator keeps its own books, which the C library's counters never see.
    const size_t was = HeapInUse();
    void* volatile block = std::malloc(1 << 20);
    const bool counted = HeapInUse() >= was + (1 << 20);
    std::free(block);
    if (!counted) GTEST_SKIP() << "the C library does not count this build's allocations";
  }
  for (const TInputKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string in = Make(kind.file, kind.make);
    Quiet();
    ASSERT_TRUE(Configure(in, 0, kFirst, "t"));
    const size_t before = HeapInUse();
    ASSERT_TRUE(Configure(in, kFirst, kFirst + kMeasured, "t"));
    const size_t after = HeapInUse();
    const size_t perTask = after > before ? (after - before) / kMeasured : 0;
    EXPECT_LE(perTask, kMostPerTask) << perTask << " bytes per waiting task";
    std::printf("%s: %zu bytes per waiting task\n", kind.name, perTask);
    // The stream information is still there for the callers that read it.
    const int last = kFirst + kMeasured - 1;
    AVFormatContext* ic = enc_->InputFiles(last, 0);
    ASSERT_NE(ic, nullptr);
    ASSERT_EQ(ic->nb_streams, 1u);
    EXPECT_EQ(ic->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(ic->streams[0]->codecpar->sample_rate, kind.rate);
    EXPECT_GT(ic->duration, 0);
    TFFDecoder* decoder = enc_->Decoders(last, 0);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->FileStreamInfo().Duration, ic->duration);
    AVFormatContext* oc = enc_->OutputFiles(last, 0);
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(std::string(oc->url), Path("t" + std::to_string(last) + ".mp3"));
    enc_->ClearTasks();
  }
}

// A task that waited behind another writes the very bytes of a job that ran straight after
// its input was opened: the rereading inputs read again from where their probe began, and an
// input that cannot be read again (a named pipe) is kept open, as before.
TEST_F(WaitingTaskTest, ATaskThatWaitedWritesTheBytesOfOneThatRanStraightAway) {
  const std::string lead = Make("lead.wav", kKinds[0].make);
  struct TCase {
    const TInputKind* kind;
    bool pipe;
    const char* options;  // the input's own
  };
  // Input options that the second open must repeat: a start that the probe seeks to, a forced
  // decoder.
  const TCase cases[] = {{&kKinds[0], false, ""},         {&kKinds[1], false, ""},
                         {&kKinds[2], false, ""},         {&kKinds[2], false, "-ss 30.5"},
                         {&kKinds[3], false, "-c:a flac"}, {&kKinds[0], true, ""}};
  for (const TCase& c : cases) {
    const std::string label = std::string(c.kind->name) + (c.pipe ? " through a named pipe" : "") +
                              " " + c.options;
    SCOPED_TRACE(label);
    const std::string file = Make(c.kind->file, c.kind->make);
    std::string in = file;
    if (c.pipe) {
      in = Path("pipe-" + std::string(c.kind->file));
      fs::remove(in);
      ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    }
    const std::string ref = Path("ref.mp3"), out = Path("waited.mp3");
    fs::remove(ref);
    fs::remove(out);
    TWatchdog watchdog(120s, "a conversion did not end");
    TRunResult straight;
    {
      std::unique_ptr<TPipeFeeder> feeder;
      if (c.pipe) feeder = std::make_unique<TPipeFeeder>(in, file);
      straight = Convert({{in, c.options}}, ref, kPresetMp3);
    }
    ASSERT_TRUE(straight.finished) << straight.message;

    ends_.clear();
    std::unique_ptr<TPipeFeeder> feeder;
    ASSERT_TRUE(Configure(lead, 0, 1, "lead-" + std::to_string(&c - cases)));
    if (c.pipe) feeder = std::make_unique<TPipeFeeder>(in, file);
    const int task = enc_->AddTask(in, c.options, "");
    ASSERT_EQ(task, 1) << enc_->LastErrMsg();
    ASSERT_GE(enc_->SetOutput(task, out, kPresetMp3, ""), 0) << enc_->LastErrMsg();
    // Waiting, the input is read no more unless it cannot be read again.
    EXPECT_EQ(enc_->InputFiles(task, 0)->pb != nullptr, c.pipe);
    enc_->Start(1);
    ASSERT_TRUE(WaitFinal());
    feeder.reset();
    for (const TEnd& e : Ends())
      if (e.task >= 0) EXPECT_TRUE(e.finished && !e.exception) << e.task << ": " << e.msg;
    EXPECT_TRUE(ReadBytes(out) == ReadBytes(ref)) << "the waiting task's output differs";
    EXPECT_GT(ReadBytes(out).size(), 1000u);
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
  }
}

// A file put in the place of a waiting task's input is not the file it probed: the task ends
// with an error naming it, and writes nothing.
TEST_F(WaitingTaskTest, AnInputReplacedWhileItsTaskWaitedFailsTheTaskWithAClearError) {
  const std::string in = Make(kKinds[0].file, kKinds[0].make);
  const std::string other = Make(kKinds[1].file, kKinds[1].make);
  const std::string out = Path("replaced.mp3");
  const int task = enc_->AddTask(in);
  ASSERT_GE(task, 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(task, out, kPresetMp3, ""), 0) << enc_->LastErrMsg();
  fs::rename(other, in);
  TWatchdog watchdog(60s, "the task did not end");
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  const std::vector<TEnd> ends = Ends();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_FALSE(ends[0].finished);
  EXPECT_TRUE(ends[0].exception);
  const std::string expected =
      "File \"" + in + "\" was replaced by another file while its task waited";
  EXPECT_NE(ends[0].msg.find(expected), std::string::npos)
      << ends[0].msg;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace encoder_test
