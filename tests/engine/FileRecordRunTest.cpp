// The record of the files a component's tasks read and write, through the component: a file
// that a task reads or will read is refused to a writer for as long as the task is in the
// list, whether the task has run, runs or waits, and whatever name, protocol or option the
// reader or the writer reached it by; a file another task writes or wrote is refused to a
// second writer; and the jobs users run every day are accepted as before. The writers here
// reach the files through links made after the tasks were configured, so that no prediction
// from names can see them: only the record at the open can.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/Format.h"
#include "platform/MainThread.h"
#include "tests/common/Watchdog.h"
#include "tests/engine/EncoderTestSupport.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;
using namespace encoder_test;

constexpr const char* kPcm = " -vn -c:a pcm_s16le";
constexpr const char* kSegments = " -vn -f segment -segment_time 10 -c:a pcm_s16le";

class FileRecordRunTest : public EngineTest {
 public:
  // For the cases' own set-up.
  using EngineTest::dir_;
  using EngineTest::Make;
  using EngineTest::Path;
  std::string Wav(const std::string& name, double seconds, int frequency = 440) {
    return Make(name, "-f lavfi -i sine=f=" + std::to_string(frequency) + ":d=" +
                          std::to_string(seconds) + " -ac 2 -c:a pcm_s16le");
  }
  void Link(const std::string& target, const std::string& name) {
    fs::create_symlink(Path(target), Path(name));
  }
  // The test's folder emptied for the next case.
  void Renew() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
};

// One task of a case: its input (with options) and its output (with options).
struct TTask {
  std::string input, inputOptions, output, outputOptions;
};

int AddTask(TFFEncoder& enc, const TTask& t) {
  const int i = enc.AddTask(t.input, t.inputOptions, "");
  if (i < 0) return i;
  return enc.SetOutput(i, t.output, t.outputOptions, "") < 0 ? -1 : i;
}

// A writer whose segment reaches, by a link made once the tasks are configured, a file that
// another task reads or will read fails with a text that names the file, and the file is left
// whole: before the reader has run, after it has read the file to its end and closed it, and
// whatever wrapper or pattern the reader named it by. Once the reader has left the list the
// writer may write the file.
TEST_F(FileRecordRunTest, AFileATaskReadsOrWillReadIsRefusedToAWriterWhileTheTaskIsInTheList) {
  struct TCase {
    const char* name;
    std::function<TTask(FileRecordRunTest&)> reader;  // makes the reader's files too
    const char* target;   // the reader's file that the writer's segment links to
    bool readerFirst;     // the reader is task 0 and runs before the writer
    bool removed = false; // the reader is removed before the run
  } const cases[] = {
      {"an input its task has read whole and closed",
       [](FileRecordRunTest& t) { return TTask{t.Wav("in.wav", 1), "", t.Path("r.wav"), kPcm}; },
       "in.wav", true},
      {"an input whose task runs after the writer",
       [](FileRecordRunTest& t) { return TTask{t.Wav("in.wav", 1), "", t.Path("r.wav"), kPcm}; },
       "in.wav", false},
      {"an input read through async:",
       [](FileRecordRunTest& t) { return TTask{"async:" + t.Wav("in.wav", 1), "", t.Path("r.wav"), kPcm}; },
       "in.wav", true},
      {"an input read through cache:",
       [](FileRecordRunTest& t) { return TTask{"cache:" + t.Wav("in.wav", 1), "", t.Path("r.wav"), kPcm}; },
       "in.wav", true},
      {"a frame of an image sequence not read yet",
       [](FileRecordRunTest& t) {
         EXPECT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=32x32:rate=5:d=1 -start_number 1 " +
                              Quote(t.Path("img%d.png"))),
                   0);
         return TTask{t.Path("img%d.png"), " -f image2 -framerate 5", t.Path("r.mkv"), " -an -c:v ffv1"};
       },
       "img4.png", false},
      {"an HLS segment not opened yet",
       [](FileRecordRunTest& t) {
         t.Make("s0.ts", "-f lavfi -i sine=f=330:d=1 -ac 2 -c:a mp2 -f mpegts");
         t.Make("s1.ts", "-f lavfi -i sine=f=550:d=1 -ac 2 -c:a mp2 -f mpegts");
         std::ofstream(t.Path("play.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1,\ns0.ts\n"
                                               "#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n";
         return TTask{t.Path("play.m3u8"), "", t.Path("r.wav"), kPcm};
       },
       "s1.ts", false},
      {"an input whose task was removed", [](FileRecordRunTest& t) { return TTask{t.Wav("in.wav", 1), "", t.Path("r.wav"), kPcm}; },
       "in.wav", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TTask reader = c.reader(*this);
    const TTask writer{Wav("w.wav", 1, 880), "", Path("seg%d.wav"), kSegments};
    const std::string target = ReadBytes(Path(c.target));
    ASSERT_FALSE(target.empty());
    TTaskEnds ends;
    TFFEncoder enc;
    ends.Watch(enc);
    test_watchdog::TWatchdog watchdog(60s, c.name);
    for (const TTask* t : c.readerFirst ? std::vector{&reader, &writer} : std::vector{&writer, &reader})
      ASSERT_GE(AddTask(enc, *t), 0) << enc.LastErrMsg();
    if (c.removed) enc.RemoveTask(0);
    const int w = c.removed || !c.readerFirst ? 0 : 1;
    Link(c.target, "seg0.wav");
    enc.Start(1);
    ASSERT_TRUE(ends.WaitFor(-1));
    const TTerminateInfo endW = *ends.Of(w);
    if (c.removed) {
      EXPECT_TRUE(endW.Finished) << endW.ExceptionMsg;
    } else {
      EXPECT_FALSE(endW.Finished);
      EXPECT_NE(endW.ExceptionMsg.find("Output file \"" + Path("seg0.wav") +
                                       "\" is read by another task; refusing to write a file that a "
                                       "task reads."),
                std::string::npos)
          << endW.ExceptionMsg;
      EXPECT_TRUE(ReadBytes(Path(c.target)) == target) << c.target << " changed";
      const TTerminateInfo endR = *ends.Of(1 - w);
      EXPECT_TRUE(endR.Finished) << endR.ExceptionMsg;
    }
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    Renew();
  }
}

// A task's writer that reaches, by a link made once the tasks are configured, the file that
// another task writes or wrote fails with a text that names the file; the first writer's file
// holds its own output whole, whether the first writer has ended or runs beside it.
TEST_F(FileRecordRunTest, ASecondWriterOfAFileFailsItsTask) {
  struct TCase {
    const char* name;
    const char* output;   // task 1's, in the test's folder
    const char* options;
    const char* link;     // made to task 0's o.wav
    int threads;
  } const cases[] = {
      {"a tee's slave, the first writer ended", "[f=wav]late.wav", " -vn -f tee -map 0:a -c:a pcm_s16le",
       "late.wav", 1},
      {"a segment, the first writer ended", "seg%d.wav", kSegments, "seg0.wav", 1},
      {"a tee's slave, the first writer beside it", "[f=wav]late.wav",
       " -vn -f tee -map 0:a -c:a pcm_s16le", "late.wav", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("o.wav");
    const std::string name = c.output[0] == '[' ? std::string("[f=wav]") + Path(c.output + 7) : Path(c.output);
    TTaskEnds ends;
    TFFEncoder enc;
    ends.Watch(enc);
    test_watchdog::TWatchdog watchdog(60s, c.name);
    ASSERT_EQ(AddTask(enc, {Wav("a.wav", 2), "", out, kPcm}), 0) << enc.LastErrMsg();
    ASSERT_EQ(AddTask(enc, {Wav("b.wav", 1, 880), "", name, c.options}), 1) << enc.LastErrMsg();
    Link("o.wav", c.link);
    enc.Start(c.threads);
    ASSERT_TRUE(ends.WaitFor(-1));
    const TTerminateInfo first = *ends.Of(0), second = *ends.Of(1);
    EXPECT_TRUE(first.Finished) << first.ExceptionMsg;
    EXPECT_FALSE(second.Finished);
    EXPECT_NE(second.ExceptionMsg.find("Output file \"" + Path(c.link) +
                                       "\" is written by another task; refusing to write one file twice."),
              std::string::npos)
        << second.ExceptionMsg;
    EXPECT_NEAR(Probe(out).duration, 2.0, 0.01) << "o.wav is not task 0's output";
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    Renew();
  }
}

// The program's own protocol opens the file its name ends in under any word: such a name is
// held to the record as a plain one is, as an output, a tee's slave, a segment or an input.
TEST_F(FileRecordRunTest, AUnicodeNameUnderAnyWordIsHeldToTheRecord) {
  const std::string tee = " -vn -f tee -map 0:a -c:a pcm_s16le";
  struct TCase {
    const char* name;
    std::function<std::vector<TTask>(FileRecordRunTest&, const std::string& a)> tasks;
    const char* link;        // made to a.wav once the tasks are configured; "" for none
    const char* refusedName; // the name the refusal gives, in the test's folder
    const char* who;         // "this task" or "another task"
  } const cases[] = {
      {"a segment of the task that reads the file",
       [](FileRecordRunTest& t, const std::string& a) {
         return std::vector<TTask>{{a, "", "unicode:x:" + t.Path("seg%d.wav"), kSegments}};
       },
       "seg0.wav", "unicode:x:%s/seg0.wav", "this task"},
      {"a tee's slave of the task that reads the file",
       [tee](FileRecordRunTest& t, const std::string& a) {
         return std::vector<TTask>{{a, "", "[f=wav]unicode:x:" + t.Path("late.wav"), tee}};
       },
       "late.wav", "unicode:x:%s/late.wav", "this task"},
      {"an input under another word, a tee's slave of another task",
       [tee](FileRecordRunTest& t, const std::string& a) {
         return std::vector<TTask>{{t.Wav("b.wav", 1, 880), "", "[f=wav]" + t.Path("late.wav"), tee},
                                   {"unicode:x:" + a, "", t.Path("r.wav"), kPcm}};
       },
       "late.wav", "%s/late.wav", "another task"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Wav("a.wav", 2);
    const std::string bytes = ReadBytes(a);
    TTaskEnds ends;
    TFFEncoder enc;
    ends.Watch(enc);
    test_watchdog::TWatchdog watchdog(60s, c.name);
    const std::vector<TTask> tasks = c.tasks(*this, a);
    for (size_t i = 0; i < tasks.size(); ++i) ASSERT_EQ(AddTask(enc, tasks[i]), int(i)) << enc.LastErrMsg();
    Link("a.wav", c.link);
    enc.Start(1);
    ASSERT_TRUE(ends.WaitFor(-1));
    const TTerminateInfo end = *ends.Of(0);
    EXPECT_FALSE(end.Finished);
    const std::string refused = platform::Format(c.refusedName, dir_.string().c_str());
    EXPECT_NE(end.ExceptionMsg.find("Output file \"" + refused + "\" is read by " + c.who +
                                    "; refusing to write a file that a task reads."),
              std::string::npos)
        << end.ExceptionMsg;
    EXPECT_TRUE(ReadBytes(a) == bytes) << "a.wav changed";
    if (tasks.size() > 1) {
      const TTerminateInfo reader = *ends.Of(1);
      EXPECT_TRUE(reader.Finished) << reader.ExceptionMsg;
      EXPECT_NEAR(Probe(Path("r.wav")).duration, 2.0, 0.01);
    }
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    Renew();
  }

  // Named as the output itself, the file is refused when the output is set.
  const std::string a = Wav("a.wav", 2);
  const std::string bytes = ReadBytes(a);
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(a), 0) << enc.LastErrMsg();
  EXPECT_LT(enc.SetOutput(0, "unicode:x:" + a, kPcm, ""), 0);
  EXPECT_NE(enc.LastErrMsg().find("a.wav"), std::string::npos) << enc.LastErrMsg();
  EXPECT_TRUE(ReadBytes(a) == bytes) << "a.wav changed";
}

// An input read with "follow", which only FFmpeg's file protocol takes, is noted as the files
// the hook serves are: a writer that reaches it later is refused. The reader, left to follow
// its file for ever, is stopped once the writer has ended.
TEST_F(FileRecordRunTest, AnInputReadWithFollowIsRefusedToAWriter) {
  // Raw samples: opening them reads no further than their first packets, where a WAVE
  // reader would look past the samples and wait there for more.
  const std::string in = Make("in.raw", "-f lavfi -i sine=f=440:d=4 -ac 2 -ar 44100 -f s16le");
  const std::string bytes = ReadBytes(in);
  TTaskEnds ends;
  TFFEncoder enc;
  ends.Watch(enc);
  test_watchdog::TWatchdog watchdog(60s, "the run");
  ASSERT_EQ(AddTask(enc, {Wav("w.wav", 1, 880), "", Path("seg%d.wav"), kSegments}), 0) << enc.LastErrMsg();
  ASSERT_EQ(AddTask(enc, {in, " -f s16le -ar 44100 -ac 2 -follow 1", Path("r.wav"), kPcm}), 1)
      << enc.LastErrMsg();
  Link("in.raw", "seg0.wav");
  enc.Start(1);
  ASSERT_TRUE(ends.WaitFor(0));
  enc.Stop(true);
  ASSERT_TRUE(ends.WaitFor(-1));
  const TTerminateInfo writer = *ends.Of(0);
  EXPECT_FALSE(writer.Finished);
  EXPECT_NE(writer.ExceptionMsg.find("Output file \"" + Path("seg0.wav") +
                                     "\" is read by another task; refusing to write a file that a task reads."),
            std::string::npos)
      << writer.ExceptionMsg;
  EXPECT_TRUE(ReadBytes(in) == bytes) << "in.raw changed";
  ASSERT_TRUE(ClearTasksWithin(enc, 20000));
}

// A segment refused at its open, the run under way, ends its task with the refusal's text,
// not with the error number its trailer was left with.
TEST_F(FileRecordRunTest, ASegmentRefusedAtItsOpenEndsItsTaskWithTheRefusal) {
  for (const char* segment : {"seg0.wav", "seg1.wav"}) {
    SCOPED_TRACE(segment);
    const std::string in = Wav("in.wav", 3);
    const std::string bytes = ReadBytes(in);
    TTaskEnds ends;
    TFFEncoder enc;
    ends.Watch(enc);
    test_watchdog::TWatchdog watchdog(60s, segment);
    ASSERT_EQ(AddTask(enc, {in, "", Path("seg%d.wav"), " -vn -f segment -segment_time 1 -c:a pcm_s16le"}), 0)
        << enc.LastErrMsg();
    Link("in.wav", segment);
    enc.Start(1);
    ASSERT_TRUE(ends.WaitFor(-1));
    const TTerminateInfo end = *ends.Of(0);
    EXPECT_FALSE(end.Finished);
    // A refusal at the header is told before the header's own failure.
    EXPECT_EQ(end.ExceptionMsg.substr(0, end.ExceptionMsg.find('\r')),
              "Output file \"" + Path(segment) + "\" is read by this task; refusing to write a file that a task reads.");
    EXPECT_EQ(end.ExceptionMsg.find("Error number"), std::string::npos) << end.ExceptionMsg;
    EXPECT_TRUE(ReadBytes(in) == bytes) << "in.wav changed";
    ASSERT_TRUE(ClearTasksWithin(enc, 20000));
    Renew();
  }
}

// The jobs users run every day are accepted and converted whole, one task at a time or side by
// side; a task that reads what an earlier task writes is refused when it is configured, as
// before, since the order of a run is no promise.
TEST_F(FileRecordRunTest, OrdinaryJobsAreAccepted) {
  struct TCase {
    const char* name;
    std::function<std::vector<TTask>(FileRecordRunTest&)> tasks;
    int refusedAt = -1;  // the task whose configuring is refused
  } const cases[] = {
      {"two tasks reading one input",
       [](FileRecordRunTest& t) {
         const std::string in = t.Wav("in.wav", 1);
         return std::vector<TTask>{{in, "", t.Path("o1.wav"), kPcm}, {in, "", t.Path("o2.mp3"), kMp3}};
       }},
      {"hard-linked inputs",
       [](FileRecordRunTest& t) {
         const std::string in = t.Wav("in.wav", 1);
         fs::create_hard_link(in, t.Path("hard.wav"));
         return std::vector<TTask>{{in, "", t.Path("o1.wav"), kPcm}, {t.Path("hard.wav"), "", t.Path("o2.wav"), kPcm}};
       }},
      {"the same names in different folders",
       [](FileRecordRunTest& t) {
         fs::create_directories(t.dir_ / "x");
         fs::create_directories(t.dir_ / "y");
         return std::vector<TTask>{{t.Wav("x/in.wav", 1), "", t.Path("x/out.wav"), kPcm},
                                   {t.Wav("y/in.wav", 1, 880), "", t.Path("y/out.wav"), kPcm}};
       }},
      {"a segment writer in the folder of another task's input",
       [](FileRecordRunTest& t) {
         return std::vector<TTask>{{t.Wav("in.wav", 1), "", t.Path("o.wav"), kPcm},
                                   {t.Wav("w.wav", 2, 880), "", t.Path("seg%d.wav"),
                                    " -vn -f segment -segment_time 1 -c:a pcm_s16le"}};
       }},
      {"a task reading what an earlier task writes",
       [](FileRecordRunTest& t) {
         return std::vector<TTask>{{t.Wav("in.wav", 1), "", t.Path("mid.wav"), kPcm},
                                   {t.Path("mid.wav"), "", t.Path("o.wav"), kPcm}};
       },
       1},
  };
  for (const TCase& c : cases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " at a time");
      const std::vector<TTask> tasks = c.tasks(*this);
      TTaskEnds ends;
      TFFEncoder enc;
      ends.Watch(enc);
      test_watchdog::TWatchdog watchdog(60s, c.name);
      int added = 0;
      for (size_t i = 0; i < tasks.size(); ++i) {
        const int r = AddTask(enc, tasks[i]);
        if (int(i) == c.refusedAt) {
          EXPECT_LT(r, 0);
          EXPECT_NE(enc.LastErrMsg().find("refusing to read a file that a task writes"), std::string::npos)
              << enc.LastErrMsg();
          if (enc.TasksCount() > added) enc.RemoveTask(added);
          continue;
        }
        ASSERT_EQ(r, added++) << enc.LastErrMsg();
      }
      enc.Start(threads);
      ASSERT_TRUE(ends.WaitFor(-1));
      for (int i = 0; i < added; ++i) {
        const TTerminateInfo end = *ends.Of(i);
        EXPECT_TRUE(end.Finished) << i << ": " << end.ExceptionMsg;
        const std::string out = tasks[i].output.find('%') == std::string::npos
                                    ? tasks[i].output
                                    : Path("seg1.wav");
        EXPECT_GT(Probe(out).duration, 0.9) << out;
      }
      ASSERT_TRUE(ClearTasksWithin(enc, 20000));
      Renew();
    }
  }
}

}  // namespace
}  // namespace engine_test
