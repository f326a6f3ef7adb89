// The conversion task component on real short conversions: configuring tasks, the order and
// thread of its events, stopping, pausing and clearing at awkward moments, and bad input.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

// ---- configuring tasks ----

TEST_F(EncoderComponentTest, AddTaskFillsAnEmptyFileNameInTheCallersRecord) {
  const std::string in = Source("a.wav");
  TInputOptions io;
  InitInputOptions(&io);
  io.Options = "-t 1";
  const int index = enc_->AddTask(in, &io);
  ASSERT_EQ(index, 0) << enc_->LastErrMsg();
  EXPECT_EQ(io.FileName, in);
  EXPECT_EQ(enc_->InputOptions(0, 0).FileName, in);
  EXPECT_EQ(enc_->InputOptions(0, 0).Options, "-t 1");
  EXPECT_EQ(enc_->InputCount(0), 1);
  ASSERT_NE(enc_->Decoders(0, 0), nullptr);
  // The decoder reads the input's stream information, kept apart from the file the task reads.
  ASSERT_NE(enc_->Decoders(0, 0)->FileHandle(), nullptr);
  EXPECT_EQ(enc_->Decoders(0, 0)->FileHandle()->duration, enc_->InputFiles(0, 0)->duration);
  EXPECT_EQ(enc_->Decoders(0, 0)->AudioStreamCount(), 1);
}

TEST_F(EncoderComponentTest, SetOutputTakesTheOwnSwitchesInAnyCase) {
  const std::string a = Source("a.wav", 1), b = Source("b.wav", 1);
  ASSERT_EQ(enc_->AddTask(a), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddInput(0, b), 1) << enc_->LastErrMsg();
  EXPECT_EQ(enc_->InputCount(0), 2);
  const int r = enc_->SetOutput(0, Path("joined.mp3"), "-vn -JOIN -AudioOutputHook -c:a libmp3lame", "");
  ASSERT_EQ(r, 0) << enc_->LastErrMsg();
  const TOutputOptions oo = enc_->OutputOptions(0, 0);
  EXPECT_TRUE(oo.Join);
  EXPECT_TRUE(oo.AudioOutputHook);
  EXPECT_FALSE(oo.AudioInputHook);
  EXPECT_FALSE(oo.VideoInputHook);
  EXPECT_EQ(oo.Options, "-vn -JOIN -AudioOutputHook -c:a libmp3lame");
  EXPECT_NE(enc_->OutputFiles(0, 0), nullptr);
}

TEST_F(EncoderComponentTest, FilesATaskDoesNotHaveAreEmptySlots) {
  ASSERT_EQ(enc_->AddTask(Source("a.wav", 1)), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->SetOutput(0, Path("out.mp3"), "-c:a libmp3lame", ""), 0) << enc_->LastErrMsg();
  ASSERT_NE(enc_->InputFiles(0, 0), nullptr);
  ASSERT_NE(enc_->OutputFiles(0, 0), nullptr);
  for (int file : {1, 7, -1}) {
    EXPECT_EQ(enc_->InputFiles(0, file), nullptr) << file;
    EXPECT_EQ(enc_->OutputFiles(0, file), nullptr) << file;
  }
}

TEST_F(EncoderComponentTest, RemovingTheFirstOfThreeMovesTheOthersDown) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(enc_->AddTask(in), i);
  TFFmpeg* second = enc_->FFmpegs(1);
  TFFmpeg* third = enc_->FFmpegs(2);
  enc_->RemoveTask(0);
  EXPECT_EQ(enc_->TasksCount(), 2);
  EXPECT_EQ(enc_->FFmpegs(0), second);
  EXPECT_EQ(enc_->FFmpegs(1), third);
  EXPECT_EQ(enc_->GetTaskIndex(third), 1);
  enc_->Exchange(0, 1);
  EXPECT_EQ(enc_->FFmpegs(0), third);
  EXPECT_THROW(enc_->FFmpegs(2), std::out_of_range);
}

TEST_F(EncoderComponentTest, IntervalsBelowElevenAreStoredAsTenAndReachExistingTasks) {
  ASSERT_EQ(enc_->AddTask(Source("a.wav", 1)), 0);
  struct Case { int asked, stored; } cases[] = {{5, 10}, {10, 10}, {11, 11}, {500, 500}};
  for (const auto& c : cases) {
    enc_->SetProgressInterval(c.asked);
    enc_->SetPreviewInterval(c.asked);
    EXPECT_EQ(enc_->ProgressInterval(), c.stored);
    EXPECT_EQ(enc_->FFmpegs(0)->FReportInterval, int64_t(c.stored) * 1000);
    EXPECT_EQ(enc_->FFmpegs(0)->FPreviewInterval, int64_t(c.stored) * 1000);
  }
  enc_->SetReadTimeout(1234);
  EXPECT_EQ(enc_->FFmpegs(0)->FReadTimeout, 1234);
}

// ---- bad input ----

TEST_F(EncoderComponentTest, AMissingFileOrAnUnknownCodecGivesANegativeResultAndItsText) {
  EXPECT_LT(enc_->AddTask(Path("missing.wav")), 0);
  EXPECT_NE(enc_->LastErrMsg().find("missing.wav"), std::string::npos) << enc_->LastErrMsg();
  EXPECT_EQ(enc_->TasksCount(), 0);

  ASSERT_EQ(enc_->AddTask(Source("a.wav", 1)), 0);
  EXPECT_LT(enc_->SetOutput(0, Path("x.mp3"), "-c:a nosuchcodec", ""), 0);
  EXPECT_NE(enc_->LastErrMsg().find("nosuchcodec"), std::string::npos) << enc_->LastErrMsg();
  EXPECT_FALSE(fs::exists(Path("x.mp3")));
  // The task stays, with a cleared record for the failed output.
  EXPECT_EQ(enc_->TasksCount(), 1);
  EXPECT_TRUE(enc_->OutputOptions(0, 0).Options.empty());
  EXPECT_EQ(enc_->OutputOptions(0, 0).VideoHookBitsPixel, 32);
}

TEST_F(EncoderComponentTest, AddTaskRaisesWhenTheLibrariesAreNotLoaded) {
  enc_->UnloadAVLib();
  try {
    enc_->AddTask(Source("a.wav", 1));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FFmpeg libraries not loaded.");
  }
  std::string error;
  ASSERT_TRUE(job_test::LoadFFmpeg(error)) << error;
}

// Two tasks writing one file would both report success over a file that holds one output
// or a splice of both: the second is refused whatever names the file, -y or not.
TEST_F(EncoderComponentTest, AFileThatAnotherTaskWritesIsRefusedAsItsOutput) {
  const std::string in = Source("a.wav", 1);
  const std::string one = Path("one.mp3");
  AddMp3Task(in, one);
  ASSERT_EQ(enc_->AddTask(in), 1);
  ASSERT_GE(enc_->SetOutput(1, "/dev/null", "-f mp3 -c:a libmp3lame", ""), 0) << enc_->LastErrMsg();
  // Whatever a refused output would truncate shows as a lost marker.
  std::ofstream(one, std::ios::binary | std::ios::app) << "marker";
  fs::create_directories(Path("sub"));
  ASSERT_EQ(::link(one.c_str(), Path("hard.mp3").c_str()), 0);
  ASSERT_EQ(::symlink(one.c_str(), Path("soft.mp3").c_str()), 0);
  const std::string taken = "\" is already the output of task ";
  struct Case {
    std::string name;
    std::string options;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {one, " -y" + std::string(kMp3), taken + "0."},
      {one, kMp3, taken + "0."},
      {Path("sub/../one.mp3"), " -y" + std::string(kMp3), taken + "0."},
      {"file:" + one, " -y" + std::string(kMp3), taken + "0."},
      {Path("hard.mp3"), " -y" + std::string(kMp3), taken + "0."},
      {Path("soft.mp3"), " -y" + std::string(kMp3), taken + "0."},
      {Path("two.mp3"), kMp3, ""},
      {"/dev/null", " -y -f mp3 -c:a libmp3lame", ""},  // not a regular file
      {one, " -y -f null", ""},                         // a muxer without a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.options);
    const int task = enc_->AddTask(in);
    ASSERT_GE(task, 2) << enc_->LastErrMsg();
    const int r = enc_->SetOutput(task, c.name, c.options, "");
    if (c.refusal.empty()) {
      EXPECT_GE(r, 0) << enc_->LastErrMsg();
    } else {
      EXPECT_LT(r, 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + c.name + c.refusal);
    }
    enc_->RemoveTask(task);
    EXPECT_EQ(ReadBytes(one), "marker");
  }
  // Nothing else was left behind: the accepted other file went with its task.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Path(""))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "hard.mp3", "one.mp3", "soft.mp3", "sub"}));
}

// The rule asks one index of the tasks' files, which follows the list: a task moved is named
// by its new index, a removed task's files and an output that its open left out meet nothing.
TEST_F(EncoderComponentTest, TheSameFileRuleFollowsTheTasksAsTheyAreMovedRemovedAndRefused) {
  const std::string a = Source("a.wav", 0.3), c = Source("c.wav", 0.3);
  const std::string b = Path("b.mp3"), e = Path("e.mp3");
  std::ofstream(e) << "there before";
  ASSERT_EQ(AddMp3Task(a, b), 0);
  ASSERT_EQ(enc_->AddTask(c), 1) << enc_->LastErrMsg();
  enc_->Exchange(0, 1);  // a's task is task 1 now
  EXPECT_LT(enc_->SetOutput(0, a, kMp3, ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + a + "\" is an input of task 1; refusing to overwrite an input.");
  EXPECT_LT(enc_->SetOutput(0, b, kMp3, ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + b + "\" is already the output of task 1.");
  // Refused after its streams were set up: the output goes, and with it its place in the rule.
  EXPECT_LT(enc_->SetOutput(1, e, std::string(" -n") + kMp3, ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "File '" + e + "' already exists. Exiting.");
  EXPECT_GE(enc_->SetOutput(0, e, std::string(" -y") + kMp3, ""), 0) << enc_->LastErrMsg();
  enc_->RemoveTask(1);
  ASSERT_EQ(enc_->AddTask(c), 1) << enc_->LastErrMsg();
  // Neither does any task write b.mp3 nor read a.wav any more.
  EXPECT_GE(enc_->SetOutput(1, b, kMp3, ""), 0) << enc_->LastErrMsg();
  EXPECT_GE(enc_->SetOutput(1, a, " -y -f wav", ""), 0) << enc_->LastErrMsg();
}

// Opening an output empties its file at once: onto another task's input it would destroy
// that input before the task has read it, and that task would still report success on a
// short output. Refused whatever names the file, -y or not, and however the run starts.
TEST_F(EncoderComponentTest, AnInputOfAnotherTaskIsRefusedAsAnOutput) {
  const std::string x = Source("x.wav", 2), y = Source("y.wav", 1);
  const std::string other = Source("other.wav", 1);
  const std::string xBytes = ReadBytes(x), yBytes = ReadBytes(y);
  fs::create_directories(Path("sub"));
  ASSERT_EQ(::link(x.c_str(), Path("hard.wav").c_str()), 0);
  ASSERT_EQ(::symlink(x.c_str(), Path("soft.wav").c_str()), 0);
  const std::string refusal = "\" is an input of task 0; refusing to overwrite an input.";
  const std::string names[] = {x, Path("sub/../x.wav"), "file:" + x, Path("hard.wav"),
                               Path("soft.wav"), y /* the second input of a join */};
  for (int threads : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "Start(" << threads << ")");
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    // Task 0 joins x.wav and y.wav into one MP3.
    ASSERT_EQ(enc_->AddTask(x), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddInput(0, y), 1) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->SetOutput(0, Path("joined.mp3"), " -join" + std::string(kMp3), ""), 0)
        << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other), 1) << enc_->LastErrMsg();
    for (const std::string& name : names)
      for (const char* options : {" -y -f wav", " -f wav"}) {
        SCOPED_TRACE(name + options);
        EXPECT_LT(enc_->SetOutput(1, name, options, ""), 0);
        EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + name + refusal);
        EXPECT_TRUE(ReadBytes(x) == xBytes) << "x.wav changed";
        EXPECT_TRUE(ReadBytes(y) == yBytes) << "y.wav changed";
      }
    enc_->Start(threads);
    ASSERT_TRUE(WaitFinal());
    const std::vector<TEnd> ends = Ends();
    ASSERT_EQ(ends.size(), 3u);
    for (const TEnd& e : ends) {
      if (e.task == 0) {
        EXPECT_TRUE(e.finished) << e.msg;
        EXPECT_EQ(e.msg, "");
      } else if (e.task == 1) {
        EXPECT_FALSE(e.finished);
        EXPECT_EQ(e.msg, "At least one output file must be specified");
      }
    }
    // Nothing of either input is lost (an emptied input cut it short).
    EXPECT_GE(Probe(Path("joined.mp3")).duration, 3.0);
    EXPECT_TRUE(ReadBytes(x) == xBytes) << "x.wav changed";
    EXPECT_TRUE(ReadBytes(y) == yBytes) << "y.wav changed";
    enc_->ClearTasks();
  }
}

// The reverse order: a file that a task will write is refused as an input added after it,
// to another task or to the writing task itself, whatever names it. The writers here open
// their files only when the run starts, so the file is still whole when the input is added,
// and the run would overwrite it before (or while) it is read.
TEST_F(EncoderComponentTest, AFileThatATaskWritesIsRefusedAsAnInput) {
  const std::string in = Source("a.wav", 1);
  const std::string seg0 = Source("seg0.wav", 1), tee = Source("tee.wav", 1);
  const std::string segBytes = ReadBytes(seg0), teeBytes = ReadBytes(tee);
  ASSERT_EQ(enc_->AddTask(in), 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(0, Path("seg%d.wav"), " -f segment -segment_time 10 -c:a pcm_s16le", ""), 0)
      << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(in), 1) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(1, "[f=wav]" + tee, " -f tee -map 0:a -c:a pcm_s16le", ""), 0)
      << enc_->LastErrMsg();
  const std::string other = "; refusing to read a file that a task writes.";
  struct Case {
    std::string name;
    int task;              // -1: AddTask, else AddInput to this task
    std::string refusal;   // the text after the name; empty: accepted
  } cases[] = {
      {seg0, -1, "\" is written by task 0" + other},
      {"file:" + seg0, -1, "\" is written by task 0" + other},
      {Path("sub/../seg0.wav"), -1, "\" is written by task 0" + other},
      {tee, -1, "\" is written by task 1" + other},
      {seg0, 1, "\" is written by task 0" + other},
      {seg0, 0, "\" is written by this task" + other},
      {tee, 1, "\" is written by this task" + other},
      {in, -1, ""},
  };
  fs::create_directories(Path("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " to task " + std::to_string(c.task));
    const int count = enc_->TasksCount();
    const int inputs = c.task < 0 ? 0 : enc_->InputCount(c.task);
    const int r = c.task < 0 ? enc_->AddTask(c.name) : enc_->AddInput(c.task, c.name);
    if (c.refusal.empty()) {
      EXPECT_GE(r, 0) << enc_->LastErrMsg();
      if (c.task < 0) enc_->RemoveTask(r);
    } else {
      EXPECT_LT(r, 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Input file \"" + c.name + c.refusal);
      EXPECT_EQ(enc_->TasksCount(), count);
      if (c.task >= 0) {
        EXPECT_EQ(enc_->InputCount(c.task), inputs);
      }
    }
  }
  EXPECT_TRUE(ReadBytes(seg0) == segBytes) << "seg0.wav changed";
  EXPECT_TRUE(ReadBytes(tee) == teeBytes) << "tee.wav changed";
  // Both tasks still run as they were set up, from their own inputs.
  enc_->Start(0);
  ASSERT_EQ(EndOrder(), (std::vector<int>{0, 1, -1}));
  EXPECT_TRUE(Ends()[0].finished) << Ends()[0].msg;
  EXPECT_TRUE(Ends()[1].finished) << Ends()[1].msg;
  enc_->ClearTasks();
}

// A task's own input is as safe from its output as another task's, whatever names either
// side: "file:" in front of the input, of the output or of a join's second input slipped past
// the check within the task, and the input was overwritten while being read, with success
// reported.
TEST_F(EncoderComponentTest, ATasksOwnInputIsRefusedAsItsOutputWhateverNamesIt) {
  const std::string x = Source("x.wav", 2), y = Source("y.wav", 1);
  const std::string xBytes = ReadBytes(x), yBytes = ReadBytes(y);
  struct Case {
    const char* name;
    std::string first, second;  // the inputs (second empty: one input)
    std::string output;
    std::string shownInput;     // the input the refusal names
  } cases[] = {
      {"output as file: URL", x, "", "file:" + x, x},
      {"input as file: URL", "file:" + x, "", x, "file:" + x},
      {"both as file: URLs", "file:" + x, "", "file:" + x, "file:" + x},
      {"join, second input as file: URL", x, "file:" + y, y, "file:" + y},
      {"join, output as file: URL onto the second input", x, y, "file:" + y, y},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(enc_->AddTask(c.first), 0) << enc_->LastErrMsg();
    const bool join = !c.second.empty();
    if (join) {
      ASSERT_EQ(enc_->AddInput(0, c.second), 1) << enc_->LastErrMsg();
    }
    for (const char* y_ : {" -y", ""}) {
      const std::string options = y_ + std::string(" -f wav") + (join ? " -join" : "");
      EXPECT_LT(enc_->SetOutput(0, c.output, options, ""), 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + c.output + "\" is the same file as input \"" +
                                        c.shownInput + "\"; refusing to overwrite an input.");
    }
    EXPECT_TRUE(ReadBytes(x) == xBytes) << "x.wav changed";
    EXPECT_TRUE(ReadBytes(y) == yBytes) << "y.wav changed";
    enc_->ClearTasks();
  }
}

// A failed filter command or initialisation leaves its reason with the component, as every
// other failed call does.
TEST_F(EncoderComponentTest, AFailedFilterCommandOrInitialisationLeavesItsText) {
  const std::string in = Source("a.wav", 1);
  ASSERT_EQ(enc_->AddTask(in), 0);
  ASSERT_GE(enc_->SetOutput(0, Path("good.mp3"), " -af volume=1" + std::string(kMp3), ""), 0)
      << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(in), 1);
  // The encoder refuses this rate only when it is opened, at initialisation.
  ASSERT_GE(enc_->SetOutput(1, Path("bad.mp2"), " -vn -c:a mp2 -b:a 7k", ""), 0)
      << enc_->LastErrMsg();
  auto init1 = [&] { return enc_->InitTask(1); };
  auto send0 = [&] { return enc_->SendFilterCommand(0, "nosuchfilter", "volume", "0.5", 0); };
  auto send1 = [&] { return enc_->SendFilterCommand(1, "volume", "volume", "0.5", 0); };
  auto queue1 = [&] { return enc_->QueueFilterCommand(1, "volume", "volume", "0.5", 0, 1.0); };
  const char* const kInit = "transcode_init() error";
  const char* const kSend = "avfilter_graph_send_command() failed for stream 0";
  // Each text differs from the one before, so that a text left over is no pass.
  struct Case {
    const char* call;
    std::function<bool()> run;
    const char* text;
  } cases[] = {
      {"InitTask", init1, kInit},
      {"SendFilterCommand", send0, kSend},
      {"QueueFilterCommand after a failed initialisation", queue1, kInit},
      {"SendFilterCommand again", send0, kSend},
      {"SendFilterCommand after a failed initialisation", send1, kInit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_FALSE(c.run());
    EXPECT_NE(enc_->LastErrMsg().find(c.text), std::string::npos) << enc_->LastErrMsg();
  }
  // A command that works leaves nothing to report and the run goes on as usual.
  EXPECT_TRUE(enc_->SendFilterCommand(0, "volume", "volume", "0.5", 0)) << enc_->LastErrMsg();
}

// ---- running ----

TEST_F(EncoderComponentTest, OneWorkerRunsThreeTasksInTurnThenTheFinalEvent) {
  const std::string in = Source("a.wav");
  for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  std::atomic<int> overlaps{0};
  std::vector<int64_t> durations;
  std::vector<int> fileIndexes;
  enc_->SetProgressInterval(50);
  enc_->OnProgress = [&](TCustomEncoder* sender, TProgressInfo* p) {
    EXPECT_TRUE(platform::IsMainThread());
    // A task starts only after the one before it has ended.
    for (int i = 0; i < p->TaskIndex; ++i)
      if (!enc_->FFmpegs(i)->Terminated()) overlaps++;
    if (p->TaskIndex == 0) {
      durations.push_back(p->CurrentDuration);
      fileIndexes.push_back(p->FileIndex);
      EXPECT_NEAR(double(p->TotalDuration), 2e6, 1e4);
    }
  };
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  EXPECT_EQ(EndOrder(), (std::vector<int>{0, 1, 2, -1}));
  for (const auto& e : Ends()) {
    EXPECT_TRUE(e.finished) << e.task << " " << e.msg;
    EXPECT_FALSE(e.exception) << e.msg;
    EXPECT_TRUE(e.onMainThread);
  }
  EXPECT_EQ(overlaps, 0);
  ASSERT_FALSE(fileIndexes.empty());
  EXPECT_EQ(fileIndexes.back(), -1);  // the last report of a task
  EXPECT_TRUE(std::is_sorted(durations.begin(), durations.end()));
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(Probe(Path("out" + std::to_string(i) + ".mp3")).duration, 2.0, 0.06);
  // The run stays working until ClearTasks.
  EXPECT_THROW(enc_->AddTask(in), std::runtime_error);
  try {
    enc_->Start(1);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot StartTask while working.");
  }
  enc_->ClearTasks();
  EXPECT_EQ(enc_->AddTask(in), 0);
}

TEST_F(EncoderComponentTest, WithoutWorkersEveryEventComesBeforeStartReturns) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  const auto caller = std::this_thread::get_id();
  bool allHere = true;
  onEnd_ = [&](const TTerminateInfo&) { allHere &= std::this_thread::get_id() == caller; };
  enc_->Start(0);
  EXPECT_EQ(EndOrder(), (std::vector<int>{0, 1, 2, -1}));
  EXPECT_TRUE(allHere);
}

TEST_F(EncoderComponentTest, AWaitingStopInTheFirstOfThreeEndsTheRunInOrder) {
  const std::string in = Source("long.wav", 30);
  for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  std::atomic<bool> progressed{false};
  enc_->SetProgressInterval(10);
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo*) { progressed = true; };
  enc_->Start(1);
  ASSERT_TRUE(platform::WaitDraining([&] { return progressed.load(); }, 30000));
  enc_->Stop(true);
  EXPECT_TRUE(enc_->FFmpegs(0)->Terminated());
  ASSERT_TRUE(WaitFinal());
  const auto ends = Ends();
  ASSERT_EQ(EndOrder(), (std::vector<int>{0, 1, 2, -1}));
  EXPECT_FALSE(ends[0].finished);
  EXPECT_FALSE(ends[1].finished);
  EXPECT_FALSE(ends[2].finished);
  EXPECT_TRUE(ends[3].finished);
  // The first output is a playable part; the two that never ran leave no empty file behind
  // once they are released.
  EXPECT_GT(fs::file_size(Path("out0.mp3")), 0u);
  enc_->ClearTasks();
  EXPECT_FALSE(fs::exists(Path("out1.mp3")));
  EXPECT_FALSE(fs::exists(Path("out2.mp3")));
}

TEST_F(EncoderComponentTest, ClearTasksWorksFromTheFinalHandlerOnly) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 2; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  std::string perTaskError;
  bool clearedInFinal = false;
  onEnd_ = [&](const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      try {
        enc_->ClearTasks();
      } catch (const std::runtime_error& e) {
        perTaskError = e.what();
      }
    } else if (info.TaskIndex == -1) {
      enc_->ClearTasks();
      clearedInFinal = true;
    }
  };
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  EXPECT_EQ(perTaskError, "Cannot ClearTasks while working.");
  EXPECT_TRUE(clearedInFinal);
  EXPECT_EQ(enc_->TasksCount(), 0);
  EXPECT_FALSE(enc_->Working());
}

TEST_F(EncoderComponentTest, AutoReleaseFreesEachDeliveredTaskAndKeepsItsSlot) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 2; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  enc_->SetAutoReleaseTask(true);
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  ASSERT_TRUE(platform::WaitDraining([&] { return enc_->FFmpegs(1) == nullptr; }, 10000));
  EXPECT_EQ(enc_->FFmpegs(0), nullptr);
  EXPECT_EQ(enc_->TasksCount(), 2);
  EXPECT_EQ(enc_->InputCount(0), -1);
  EXPECT_EQ(enc_->Decoders(0, 0), nullptr);
  const TOutputOptions cleared = enc_->OutputOptions(1, 0);
  EXPECT_TRUE(cleared.FileName.empty());
  EXPECT_EQ(cleared.VideoHookBitsPixel, 32);
  EXPECT_FALSE(cleared.Join);
}

TEST_F(EncoderComponentTest, AJoinReportsTheSumOfItsInputsAsTotalDuration) {
  const std::string a = Source("a.wav", 1), b = Source("b.wav", 2);
  ASSERT_EQ(enc_->AddTask(a), 0);
  ASSERT_EQ(enc_->AddInput(0, b), 1);
  ASSERT_EQ(enc_->SetOutput(0, Path("ab.mp3"), " -vn -c:a libmp3lame -b:a 256k -ar 44100 -join", ""), 0)
      << enc_->LastErrMsg();
  std::vector<int64_t> totals;
  enc_->SetProgressInterval(10);
  enc_->OnProgress = [&](TCustomEncoder*, TProgressInfo* p) { totals.push_back(p->TotalDuration); };
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  ASSERT_FALSE(totals.empty());
  for (int64_t t : totals) EXPECT_NEAR(double(t), 3e6, 1e4);
  EXPECT_TRUE(Ends()[0].finished) << Ends()[0].msg;
}

// A task whose input is damaged halfway still finishes, and its terminate event says what
// went wrong, so that a window need not show it as converted cleanly.
TEST_F(EncoderComponentTest, AFinishedTaskWithDecodingErrorsCarriesTheError) {
  const std::string src = Make("src.mp3", "-f lavfi -i sine=frequency=440:duration=4 -c:a libmp3lame -b:a 128k");
  std::string bytes = ReadBytes(src);
  std::mt19937 rng(7);
  for (size_t i = bytes.size() / 2; i < bytes.size(); i += 3) bytes[i] = char(rng());
  const std::string damaged = Path("damaged.mp3");
  std::ofstream(damaged, std::ios::binary) << bytes;
  AddMp3Task(damaged, Path("out.mp3"));
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal());
  const TEnd first = Ends()[0];
  EXPECT_TRUE(first.finished);
  EXPECT_FALSE(first.exception);
  EXPECT_NE(first.msg.find("Error while decoding stream #0:0"), std::string::npos) << first.msg;
}

// A waiting Stop from inside the component's own handler must not wait for itself.
TEST_F(EncoderComponentTest, AWaitingStopFromAHandlerReturnsAndTheRestStillArrives) {
  const std::string in = Source("a.wav", 1);
  for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
  onEnd_ = [&](const TTerminateInfo& info) {
    if (info.TaskIndex == 0) enc_->Stop(true);
  };
  enc_->Start(1);
  ASSERT_TRUE(WaitFinal(30000)) << "dead-locked";
  // The second task had started before the stop and ends after the third, which never ran.
  auto order = EndOrder();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 0);
  EXPECT_EQ(order[3], -1);
  std::sort(order.begin() + 1, order.begin() + 3);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1}));
  EXPECT_TRUE(Ends()[0].finished);
}

// A Stop from the first task's handler meets the second task anywhere from its start to its
// first packets, and the third before its start. When the run has ended, each of their
// outputs plays or is not there: none holds a header alone, and none is left empty.
TEST_F(EncoderComponentTest, AStopFromAHandlerLeavesNoOutputWithoutSound) {
  const std::string in = Source("a.wav", 0.3);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("out" + std::to_string(i) + ".mp3"));
    onEnd_ = [&](const TTerminateInfo& info) {
      if (info.TaskIndex == 0) enc_->Stop(false);
    };
    enc_->Start(1);
    ASSERT_TRUE(WaitFinal(30000));
    EXPECT_TRUE(Ends()[0].finished);
    for (int i = 0; i < 3; ++i) {
      const std::string out = Path("out" + std::to_string(i) + ".mp3");
      if (fs::exists(out)) {
        EXPECT_TRUE(Probe(out).ok) << out << ": " << fs::file_size(out) << " bytes";
      }
    }
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    for (int i = 0; i < 3; ++i) fs::remove(Path("out" + std::to_string(i) + ".mp3"));
    std::lock_guard lock(endMutex_);
    ends_.clear();
  }
}

// Many runs with a Stop, Pause, Resume or ClearTasks at random moments: each ends with its
// final event last, starts nothing after a Stop, and leaves no empty output behind.
TEST_F(EncoderComponentTest, RandomControlDuringRunsNeverBreaksTheOrder) {
  const std::string in = Source("a.wav", 1);
  std::mt19937 rng(12345);
  const int runs = std::getenv("CADENZO_STRESS_RUNS") ? std::atoi(std::getenv("CADENZO_STRESS_RUNS")) : 25;
  for (int run = 0; run < runs; ++run) {
    {
      std::lock_guard lock(endMutex_);
      ends_.clear();
    }
    for (int i = 0; i < 3; ++i) AddMp3Task(in, Path("r" + std::to_string(i) + ".mp3"));
    enc_->Start(2);
    const int action = rng() % 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    bool stopped = false;
    switch (action) {
      case 0: enc_->Stop(rng() % 2 == 0); stopped = true; break;
      case 1: enc_->Pause(); std::this_thread::sleep_for(5ms); enc_->Resume(); break;
      case 2: try { enc_->ClearTasks(); } catch (const std::runtime_error&) {} break;
      default: break;
    }
    ASSERT_TRUE(WaitFinal(60000)) << "run " << run << " never ended";
    const auto order = EndOrder();
    ASSERT_EQ(order.size(), 4u) << "run " << run;
    EXPECT_EQ(order.back(), -1);
    std::vector<int> tasks(order.begin(), order.end() - 1);
    std::sort(tasks.begin(), tasks.end());
    EXPECT_EQ(tasks, (std::vector<int>{0, 1, 2}));
    enc_->ClearTasks();
    if (stopped) {
      // A task that the stop caught before it wrote anything leaves no empty file behind.
      for (int i = 0; i < 3; ++i) {
        const std::string out = Path("r" + std::to_string(i) + ".mp3");
        if (fs::exists(out)) {
          EXPECT_GT(fs::file_size(out), 0u) << "run " << run;
        }
      }
    }
    for (int i = 0; i < 3; ++i) fs::remove(Path("r" + std::to_string(i) + ".mp3"));
  }
}

}  // namespace
