// A task's decoders after the task's run has ended: the run closes and frees the job's own
// files, while the tasks stay in the list until they are cleared and their decoders may still
// be asked what their inputs hold. A decoder asked for before the run and kept by its caller,
// and one asked for only after the run, both read the input's stream information then, for
// every way an input is held: closed while its task waits, made ready ahead of the run, kept
// open because it cannot be read again (a named pipe) or because the component looks at each
// input before it is probed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/EncoderTestSupport.h"

namespace encoder_test {
namespace {

constexpr int kRate = 22050;
constexpr const char* kTitle = "Kept after the run";

// What a decoder tells about its input, read through the calls that read its file.
struct TSeen {
  int streams = -1;
  int64_t duration = -1;
  std::string title;
  std::string fileName;
  std::string format;
  int rate = -1;
  int channels = -1;
};

TSeen Read(TFFDecoder& d) {
  TSeen s;
  s.streams = d.StreamCount();
  const TFileStreamInfo info = d.FileStreamInfo();
  s.duration = info.Duration;
  s.title = info.Title;
  s.fileName = d.FileName();
  s.format = d.FormatName();
  const TAudioStreamInfo audio = d.AudioStreamInfos(-1);
  s.rate = audio.SampleRate;
  s.channels = audio.Channels;
  return s;
}

void ExpectSame(const TSeen& now, const TSeen& was, const std::string& in) {
  EXPECT_EQ(now.streams, 1);
  EXPECT_EQ(now.streams, was.streams);
  EXPECT_EQ(now.duration, was.duration);
  EXPECT_EQ(now.title, kTitle);
  EXPECT_EQ(now.fileName, in);
  EXPECT_EQ(now.format, "wav");
  EXPECT_EQ(now.rate, kRate);
  EXPECT_EQ(now.channels, 1);
}

class TaskDecoderTest : public EncoderComponentTest {};

TEST_F(TaskDecoderTest, DecodersReadTheirInputsStreamInformationAfterTheRun) {
  const std::string source =
      Make("titled.wav", "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(kRate) +
                             ":duration=1 -ac 1 -metadata title='" + kTitle + "'");
  struct TCase {
    const char* name;
    bool pipe;        // the inputs are named pipes, which are never closed while a task waits
    bool lookFirst;   // the component handles OnBeforeFindStreamInfo: inputs stay open
    bool readyAhead;  // InitTask before the run
    int threads;      // Start's count
  };
  const TCase cases[] = {
      {"waiting files, one worker", false, false, false, 1},
      {"waiting files, the caller's thread", false, false, false, 0},
      {"files made ready ahead", false, false, true, 1},
      {"named pipes", true, false, false, 1},
      {"a component that looks at inputs first", false, true, false, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    NewEncoder();
    ends_.clear();
    if (c.lookFirst) enc_->OnBeforeFindStreamInfo = [](TCustomFFmpeg*, AVFormatContext*) {};
    TWatchdog watchdog(120s, std::string("the run of ") + c.name);
    // Task 0's decoder is asked for before the run and kept; task 1's only after it.
    std::vector<std::string> inputs;
    std::vector<std::unique_ptr<TPipeFeeder>> writers;
    for (int task = 0; task < 2; ++task) {
      std::string in = source;
      if (c.pipe) {
        in = Path("fifo" + std::to_string(task));
        fs::remove(in);
        ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
        writers.push_back(std::make_unique<TPipeFeeder>(in, source));
      }
      inputs.push_back(in);
      ASSERT_EQ(enc_->AddTask(in), task) << enc_->LastErrMsg();
      ASSERT_GE(enc_->SetOutput(task, Path("out" + std::to_string(task) + ".mp3"), kMp3, ""), 0)
          << enc_->LastErrMsg();
    }
    TFFDecoder* kept = enc_->Decoders(0, 0);
    ASSERT_NE(kept, nullptr);
    const TSeen before = Read(*kept);
    ExpectSame(before, before, inputs[0]);
    if (c.readyAhead) {
      for (int task = 0; task < 2; ++task) ASSERT_TRUE(enc_->InitTask(task)) << enc_->LastErrMsg();
    }

    enc_->Start(c.threads);
    ASSERT_TRUE(WaitFinal());
    writers.clear();
    for (const TEnd& e : Ends())
      EXPECT_TRUE(e.finished && !e.exception) << e.task << ": " << e.msg;

    // The run has ended and the tasks are still listed.
    ExpectSame(Read(*kept), before, inputs[0]);
    EXPECT_EQ(enc_->Decoders(0, 0), kept);
    TFFDecoder* late = enc_->Decoders(1, 0);
    ASSERT_NE(late, nullptr);
    ExpectSame(Read(*late), before, inputs[1]);
    // Their files are closed: the context a run read is no more.
    EXPECT_EQ(enc_->InputFiles(0, 0), nullptr);
    // A task's decoder reads a context it does not own, and says so for the calls that
    // would move a file's read position.
    for (TFFDecoder* d : {kept, late}) {
      EXPECT_THROW(d->Seek(0, TSeekFlags{sfBackward}), std::runtime_error);
      EXPECT_NE(d->LastErrMsg().find("handle is readonly"), std::string::npos) << d->LastErrMsg();
      EXPECT_THROW(d->Decode(dtAudio), std::runtime_error);
    }
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
  }
}

}  // namespace
}  // namespace encoder_test
