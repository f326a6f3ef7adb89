// Opening inputs: -ss and -itsoffset offsets, the input duration, decoder choice by name or
// descriptor, hardware decoders, the event before probing, and inputs that cannot be opened,
// which leave no record behind.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OpenTestSupport.h"

namespace open_test {
namespace {

TEST_F(OpenTest, SeekOnAnInputShiftsItsTimestampsAndShortensItsDuration) {
  const std::string in = MonoMp3();
  ASSERT_EQ(OpenInput(in, " -ss 0.5"), 0) << job_.FLastErrMsg;
  const TInputFile* f = job_.Finput_files[0].get();
  ASSERT_NE(f->ctx->start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(f->start_time, 500000);
  EXPECT_EQ(f->ts_offset, -(500000 + f->ctx->start_time));
  // The duration less the -ss start; the container's start time is not subtracted.
  EXPECT_EQ(job_.FInputDuration, f->ctx->duration - 500000);
  EXPECT_EQ(f->ist_index, 0);
  EXPECT_EQ(f->nb_streams, 1);
  // Every stream starts discarded until an output takes it.
  EXPECT_EQ(job_.Finput_streams[0]->discard, 1);
  EXPECT_EQ(job_.Finput_streams[0]->st->discard, AVDISCARD_ALL);
}

TEST_F(OpenTest, InputOffsetWithCopytsIsKeptAsItIs) {
  ASSERT_EQ(OpenInput(MonoMp3(), " -copyts -itsoffset 2"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(job_.Finput_files[0]->ts_offset, 2000000);
  EXPECT_EQ(job_.Finput_files[0]->input_ts_offset, 2000000);
}

TEST_F(OpenTest, SecondInputRecordsItsStreamsAfterTheFirst) {
  ASSERT_EQ(OpenInput(VideoWithAudio()), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenInput(MonoMp3()), 1) << job_.FLastErrMsg;
  ASSERT_EQ(job_.Finput_streams.size(), 3u);
  EXPECT_EQ(job_.Finput_files[1]->ist_index, 2);
  EXPECT_EQ(job_.Finput_streams[2]->file_index, 1);
  EXPECT_EQ(job_.Finput_streams[0]->resample_width, 160);
  EXPECT_EQ(job_.Finput_streams[1]->resample_channels, 1);
  EXPECT_EQ(job_.Finput_streams[2]->avdec->type, AVMEDIA_TYPE_AUDIO);
}

TEST_F(OpenTest, DecoderIsFoundByNameOrThroughItsDescriptor) {
  ASSERT_EQ(OpenInput(StereoWav(), " -c:a pcm_s16le"), 0) << job_.FLastErrMsg;
  EXPECT_STREQ(job_.Finput_streams[0]->avdec->name, "pcm_s16le");
  // No decoder is called "amr_nb"; the descriptor of that name leads to the decoder of its id.
  EXPECT_EQ(OpenInput(StereoWav(), " -c:a amr_nb"), 1) << job_.FLastErrMsg;
  EXPECT_TRUE(Logged(llVerbose, "Matched decoder \"amrnb\" for codec \"amr_nb\"."));
  EXPECT_EQ(job_.Finput_streams[1]->avdec->id, AV_CODEC_ID_AMR_NB);
}

TEST_F(OpenTest, HardwareDecodingOnlyByAutomaticChoice) {
  ASSERT_EQ(OpenInput(VideoOnly(), " -hwaccel auto"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(job_.Finput_streams[0]->hwaccel_id, HWACCEL_AUTO);
  try {
    OpenInput(VideoOnly(), " -hwaccel dxva2");
    FAIL() << "a named hardware decoder was accepted";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Unrecognized hwaccel: dxva2.\r\nSupported hwaccels:");
  }
  EXPECT_EQ(job_.Finput_files.size(), 1u);
  EXPECT_EQ(job_.Finput_streams.size(), 1u);
}

TEST_F(OpenTest, EventBeforeProbingNamesTheJobAndTheOpenedInput) {
  int calls = 0;
  job_.FOnBeforeFindStreamInfo = [&](TCustomFFmpegOpt* sender, AVFormatContext* ctx) {
    ++calls;
    EXPECT_EQ(sender, &job_);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->iformat->name, "wav");
  };
  ASSERT_EQ(OpenInput(StereoWav()), 0) << job_.FLastErrMsg;
  EXPECT_EQ(calls, 1);
}

// A failed input open leaves the job as it was: no file record, no stream record pointing
// into a closed context.
struct TBadInput {
  const char* label;
  std::string (*file)();
  const char* options;
  const char* text;  // part of FLastErrMsg or of the exception
  bool throws;
};

std::string MissingFile() { return PathOf("no-such-file.wav"); }
std::string TextFile() {
  const std::string path = PathOf("notes.wav");
  std::ofstream(path) << "these are not samples, just some words in a text file\n";
  return path;
}
std::string Wav() { return StereoWav(); }

class BadInputTest : public OpenTest, public ::testing::WithParamInterface<TBadInput> {};

TEST_P(BadInputTest, LeavesNoRecordAndSaysWhy) {
  const TBadInput& c = GetParam();
  ASSERT_EQ(OpenInput(MonoMp3()), 0) << job_.FLastErrMsg;  // a good one first, kept
  const std::string file = c.file();
  std::string message;
  if (c.throws) {
    try {
      OpenInput(file, c.options);
      FAIL() << "no exception";
    } catch (const FFmpegException& e) {
      message = e.what();
    }
  } else {
    EXPECT_LT(OpenInput(file, c.options), 0);
    message = job_.FLastErrMsg;
  }
  EXPECT_NE(message.find(c.text), std::string::npos) << message;
  EXPECT_EQ(job_.Finput_files.size(), 1u);
  EXPECT_EQ(job_.Finput_streams.size(), 1u);
  EXPECT_EQ(job_.Finput_streams[0]->st, job_.Finput_files[0]->ctx->streams[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        TBadInput{"missing", MissingFile, "", "no-such-file.wav: No such file or directory", false},
        TBadInput{"not_media", TextFile, "", "notes.wav: ", false},
        TBadInput{"unknown_format", Wav, " -f nosuchformat", "Unknown input format: \"nosuchformat\"",
                  false},
        TBadInput{"unknown_decoder", Wav, " -c:a nosuchcodec", "Unknown decoder \"nosuchcodec\"",
                  true},
        TBadInput{"decoder_of_other_type", Wav, " -c:a h264", "Invalid decoder type \"h264\"", true},
        // The streams are recorded by then: they have to go again with the file.
        TBadInput{"encoding_option", Wav, " -maxrate 100k",
                  "Codec AVOption maxrate (", false},
        TBadInput{"bad_discard", Wav, " -discard:a sometimes", "Error parsing discard sometimes.",
                  true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace open_test

namespace open_test {
namespace {

TEST_F(OpenTest, AttachmentIsDumpedOnceAndNeverOverwritten) {
  const std::string note = PathOf("note.txt");
  std::ofstream(note) << "attached words";
  const std::string mkv = Media("attached.mkv", "-f lavfi -i sine=duration=1 -attach " + Quote(note) +
                                                    " -metadata:s:t mimetype=text/plain -c:a pcm_s16le");
  const std::string dumped = PathOf("dumped.txt");
  std::filesystem::remove(dumped);
  ASSERT_EQ(OpenInput(mkv, " -dump_attachment:t " + dumped), 0) << job_.FLastErrMsg;
  std::ifstream in(dumped);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "attached words");

  std::ofstream(dumped) << "mine";
  ASSERT_EQ(OpenInput(mkv, " -dump_attachment:t " + dumped), 1) << job_.FLastErrMsg;
  EXPECT_TRUE(Logged(llWarning, "File \"" + dumped + "\" already exists. Ignore."));
  std::ifstream again(dumped);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "mine");
}

}  // namespace
}  // namespace open_test
