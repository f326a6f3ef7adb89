// Opening outputs: the option strings the windows send, checked against ffmpeg's own stream
// mapping; times, metadata and attachments; and outputs that fail, which leave no record, no
// stream and no file of their own behind and never touch a file that was there before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "OpenTestSupport.h"

namespace open_test {
namespace {

// Reads the file byte for byte in binary mode, so comparisons see exactly what is on disk; a file
// that cannot be opened yields an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One window's option string. `label` names both the test instance and the output files, `input`
// makes the source media, and `ext` picks the output's extension for both the job and the ffmpeg
// oracle.
struct TWindowCase {
  const char* label;
  std::string (*input)();
  const char* options;
  const char* ext;
};

class WindowOptionsTest : public OpenTest, public ::testing::WithParamInterface<TWindowCase> {};

// Opens the case's input and output in the job, then runs ffmpeg on the same input and options and
// compares the two stream mappings.
TEST_P(WindowOptionsTest, ConfiguresWithTheStreamsAndEncodersFfmpegChooses) {
  const TWindowCase& c = GetParam();
  const std::string in = c.input();
  const std::string out = PathOf(std::string(c.label) + "." + c.ext);
  ASSERT_EQ(OpenInput(in), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenOutput(out, c.options), 0) << job_.FLastErrMsg;
  // The oracle writes to its own "-oracle" file, so the job's output and ffmpeg's never share a
  // name.
  const auto oracle = FFmpegMapping({in}, c.options, PathOf(std::string(c.label) + "-oracle." + c.ext));
  // An empty oracle would make the comparison below pass vacuously, so it is checked first.
  ASSERT_FALSE(oracle.empty());
  EXPECT_EQ(JobMapping(), oracle);
  // Every encoded stream's simple graph configures.
  for (const auto& ost : job_.Foutput_streams) {
    // Stream-copied outputs have no filter graph to build.
    if (ost->stream_copy) continue;
    TFilterGraph* fg =
        job_.init_simple_filtergraph(job_.Finput_streams[ost->source_index].get(), ost.get());
    EXPECT_EQ(job_.configure_filtergraph(fg), 0) << ost->avfilter;
  }
}

// Named wrappers, so each case holds a plain function pointer of the type `TWindowCase::input`
// takes.
std::string AudioVideo() { return VideoWithAudio(); }
std::string Wav() { return StereoWav(); }
std::string Mp3() { return MonoMp3(); }

// The lambda turns each case's label into the test's name. "main_no_codec" leaves the encoder to
// the default for the extension, and "copy" makes a stream-copied output that the graph loop
// skips.
INSTANTIATE_TEST_SUITE_P(
    Windows, WindowOptionsTest,
    ::testing::Values(
        TWindowCase{"main_mp3", AudioVideo, " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame", "mp3"},
        TWindowCase{"main_wav", Mp3, " -vn  -ac 2 -ar 22050 -c:a adpcm_ima_wav", "wav"},
        TWindowCase{"main_m4r", Wav, " -vn  -b:a 128k -c:a aac", "m4a"},
        TWindowCase{"main_no_codec", Wav, " -vn  -b:a 128k", "mp3"},
        TWindowCase{"cutter", Wav, " -vn -ss 60 -t 30.5 -c:a libmp3lame", "mp3"},
        TWindowCase{"cutter_fades", Wav,
                    " -vn -ss 0.5 -t 1 -c:a libmp3lame -af afade=t=in:st=0.5:d=0.2 -af "
                    "afade=t=out:st=1.3:d=0.2",
                    "mp3"},
        TWindowCase{"merger_one_input", Mp3, " -vn -c:a libmp3lame -b:a 256k -ar 44100", "mp3"},
        TWindowCase{"video_and_audio", AudioVideo, "", "mkv"},
        TWindowCase{"copy", Mp3, " -c:a copy", "mp3"}),
    [](const auto& info) { return std::string(info.param.label); });

// Times are in microseconds: -ss 5 gives a start of 5,000,000, and -t 10 gives a length of
// 10,000,000, which also becomes the muxer context's duration.
TEST_F(OpenTest, OutputTimesSetTheLengthAndTheMuxersDuration) {
  ASSERT_EQ(OpenInput(StereoWav()), 0) << job_.FLastErrMsg;
  ASSERT_EQ(OpenOutput(PathOf("times.mp3"), " -vn -ss 5 -t 10 -c:a libmp3lame"), 0)
      << job_.FLastErrMsg;
  const TOutputFile* of = job_.Foutput_files[0].get();
  EXPECT_EQ(of->recording_time, 10000000);
  EXPECT_EQ(of->start_time, 5000000);
  EXPECT_EQ(of->ctx->duration, 10000000);
  EXPECT_GE(job_.FOutputDuration, 10000000);
}

// With both -t and -to given, a warning is logged and -t alone sets the length.
TEST_F(OpenTest, LengthWinsOverEndTime) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("t-to.mp3"), " -t 10 -to 20"), 0) << job_.FLastErrMsg;
  EXPECT_TRUE(Logged(llWarning, "-t and -to cannot be used together; using -t."));
  EXPECT_EQ(job_.Foutput_files[0]->recording_time, 10000000);
}

// -to is an end time, so the length is 7 - 2 = 5 s, i.e. 5,000,000 µs.
TEST_F(OpenTest, EndTimeBecomesALengthFromTheStart) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("to.mp3"), " -ss 2 -to 7"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(job_.Foutput_files[0]->recording_time, 5000000);
}

// Each option is routed by its stream specifier. Audio gets the numeric tag 0x55 and video gets
// the four characters packed by MKTAG. -q:a 0 sets QSCALE on audio only, with a global quality of
// 0. -frames reaches the audio stream, and the bitstream filter reaches video only.
TEST_F(OpenTest, StreamOptionsReachTheEncoderContext) {
  ASSERT_EQ(OpenInput(VideoWithAudio()), 0);
  ASSERT_EQ(OpenOutput(PathOf("opts.mkv"),
                       " -tag:a 0x55 -tag:v XVID -q:a 0 -frames 100 -c:v mpeg4 -bsf:v dump_extra"),
            0)
      << job_.FLastErrMsg;
  ASSERT_EQ(job_.Foutput_streams.size(), 2u);
  const TOutputStream* video = job_.Foutput_streams[0].get();
  const TOutputStream* audio = job_.Foutput_streams[1].get();
  EXPECT_EQ(audio->enc_ctx->codec_tag, 0x55u);
  EXPECT_EQ(video->enc_ctx->codec_tag, MKTAG('X', 'V', 'I', 'D'));
  EXPECT_TRUE(audio->enc_ctx->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(audio->enc_ctx->global_quality, 0);
  EXPECT_FALSE(video->enc_ctx->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(audio->max_frames, 100);
  EXPECT_NE(video->bitstream_filters, nullptr);
  EXPECT_EQ(audio->bitstream_filters, nullptr);
  // Once for the file, not once per stream.
  int hints = 0;
  // Counts the "-vframes" hint in the captured log; it must appear once for the whole file, not
  // once for each of its two streams.
  for (const auto& [level, text] : log_)
    if (text.find("maybe you meant -vframes ?") != std::string::npos) ++hints;
  EXPECT_EQ(hints, 1);
}

// The scaler settings of a file are made only when an option names them: a video output
// takes its flags from the string or from a preset line after it, else the default.
TEST_F(OpenTest, AVideoOutputTakesItsScalerFlagsFromTheStringOrItsPresets) {
  // `presets` is the preset text passed after the option string. A preset naming sws_flags wins
  // over the string, and a preset without it leaves the string's value in place.
  struct TCase {
    const char* options;
    const char* presets;
    int64_t flags;
  } const cases[] = {
      {" -c:v mpeg4", "", SWS_BICUBIC},
      {" -c:v mpeg4 -sws_flags lanczos", "", SWS_LANCZOS},
      {" -c:v mpeg4", "sws_flags=bilinear", SWS_BILINEAR},
      {" -c:v mpeg4 -sws_flags lanczos", "sws_flags=bilinear", SWS_BILINEAR},
      {" -c:v mpeg4 -sws_flags lanczos", "b=100k", SWS_LANCZOS},
  };
  // A video-only input, so each output has exactly one stream to check.
  const std::string in = VideoOnly();
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " | " + c.presets);
    // A fresh job for each case, so no scaler setting carries over from an earlier case.
    job_test::TTestJob job;
    job.InitOptionDef();
    TOptionsContext o;
    // The options context is initialised for the input, released, then initialised again for the
    // output, so each open parses into an empty context.
    job.init_options(&o);
    ASSERT_EQ(job.open_input_file(&o, "", in, ""), 0) << job.FLastErrMsg;
    job.uninit_options(&o);
    job.init_options(&o);
    const std::string out = PathOf("sws" + std::to_string(n++) + ".mkv");
    const int ret = job.open_output_file(&o, c.options, false, out, c.presets);
    job.uninit_options(&o);
    ASSERT_EQ(ret, 0) << job.FLastErrMsg;
    ASSERT_EQ(job.Foutput_streams.size(), 1u);
    EXPECT_EQ(job.Foutput_streams[0]->sws_flags, c.flags);
  }
}

TEST_F(OpenTest, NegativeQualityLeavesTheEncoderAlone) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("q.mp3"), " -q:a -1"), 0) << job_.FLastErrMsg;
  EXPECT_FALSE(job_.Foutput_streams[0]->enc_ctx->flags & AV_CODEC_FLAG_QSCALE);
}

// The script is built from 11-character ",volume=1.0" pieces until it reaches at least 3000 bytes;
// starting from 10 bytes, that stops at 3002, which spans several 1024-byte reads.
TEST_F(OpenTest, LongFilterScriptIsReadWhole) {
  // More than one 1024-byte read: a chain of volume filters.
  std::string script = "volume=1.0";
  while (script.size() < 3000) script += ",volume=1.0";
  const std::string path = PathOf("chain.txt");
  std::ofstream(path) << script;
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("script.mp3"), " -filter_script:a " + path), 0)
      << job_.FLastErrMsg;
  // The whole script, not just its first read, becomes the stream's filter string.
  EXPECT_EQ(std::string(job_.Foutput_streams[0]->avfilter), script);
}

// The input carries title=Song. The output keeps that title and adds its own artist, and a second
// job given -map_metadata -1 drops the copied title.
TEST_F(OpenTest, MetadataIsCopiedUnlessMappedAway) {
  const std::string in = Media("titled.mp3", "-f lavfi -i sine=duration=1 -metadata title=Song -c:a libmp3lame");
  ASSERT_EQ(OpenInput(in), 0);
  ASSERT_EQ(OpenOutput(PathOf("meta.mp3"), " -metadata artist=Someone"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Entry(job_.Foutput_files[0]->ctx->metadata, "title"), "Song");
  EXPECT_EQ(Entry(job_.Foutput_files[0]->ctx->metadata, "artist"), "Someone");

  // A separate job, so the second output is opened against its own freshly opened input.
  job_test::TTestJob other;
  other.InitOptionDef();
  TOptionsContext o{};
  other.init_options(&o);
  ASSERT_EQ(other.open_input_file(&o, "", in, ""), 0);
  other.uninit_options(&o);
  other.init_options(&o);
  ASSERT_EQ(other.open_output_file(&o, " -map_metadata -1", false, PathOf("nometa.mp3"), ""), 0)
      << other.FLastErrMsg;
  other.uninit_options(&o);
  // "<absent>" is what Entry gives back for a key the dictionary lacks.
  EXPECT_EQ(Entry(other.Foutput_files[0]->ctx->metadata, "title"), "<absent>");
}

// The attachment follows the audio stream. It has no source (-1), is finished from the start, is
// named after the file's base name, and carries the file's bytes as extradata.
TEST_F(OpenTest, AttachmentIsNamedAfterItsFile) {
  const std::string cover = PathOf("cover.jpg");
  std::ofstream(cover) << "not really a picture, but an attachment is only bytes";
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  ASSERT_EQ(OpenOutput(PathOf("attach.mkv"), " -c:a pcm_s16le -attach " + cover), 0)
      << job_.FLastErrMsg;
  ASSERT_EQ(job_.Foutput_streams.size(), 2u);
  const TOutputStream* att = job_.Foutput_streams[1].get();
  EXPECT_EQ(att->st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  EXPECT_EQ(att->source_index, -1);
  EXPECT_EQ(att->finished, 1);
  EXPECT_EQ(Entry(att->st->metadata, "filename"), "cover.jpg");
  EXPECT_EQ(att->enc_ctx->extradata_size, static_cast<int>(ReadText(cover).size()));
}

// Stream copy combined with a filter throws rather than returning -1.
TEST_F(OpenTest, StreamCopyRefusesFilters) {
  ASSERT_EQ(OpenInput(MonoMp3()), 0);
  const std::string out = PathOf("copyfilter.mp3");
  try {
    OpenOutput(out, " -c:a copy -af volume=2");
    FAIL() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(),
                 "Filtergraph \"volume=2\" was defined for audio output stream 0:0 but codec copy "
                 "was selected.\r\nFiltering and streamcopy cannot be used together.");
  }
  // After the throw, no output record, stream or file remains.
  EXPECT_TRUE(job_.Foutput_files.empty());
  EXPECT_TRUE(job_.Foutput_streams.empty());
  EXPECT_FALSE(std::filesystem::exists(out));
  // The input stream the failed output took is free again.
  EXPECT_EQ(job_.Finput_streams[0]->discard, 1);
}

// Outputs that fail: the result, the text, and nothing left behind.
struct TBadOutput {
  const char* label;
  std::string (*name)();
  const char* options;
  const char* text;
  bool throws;
};

// Makes a regular file and names an output beneath it, so creating that output fails with "Not a
// directory".
std::string BelowAFile() {
  const std::string file = PathOf("plainfile");
  std::ofstream(file) << "x";
  return file + "/out.mp3";
}
std::string UnknownExtension() { return PathOf("out.nosuchextension"); }
std::string Mp3Out() { return PathOf("bad.mp3"); }
std::string MkvOut() { return PathOf("bad.mkv"); }

class BadOutputTest : public OpenTest, public ::testing::WithParamInterface<TBadOutput> {};

TEST_P(BadOutputTest, FailsWithItsTextAndLeavesNothing) {
  const TBadOutput& c = GetParam();
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  const std::string out = c.name();
  std::error_code ec;
  // Any file left by an earlier run is removed first, so the final existence check sees only this
  // attempt. The error_code overload ignores a missing file.
  std::filesystem::remove(out, ec);
  std::string message;
  if (c.throws) {
    try {
      OpenOutput(out, c.options);
      FAIL() << "no exception";
    } catch (const FFmpegException& e) {
      message = e.what();
    }
  } else {
    EXPECT_EQ(OpenOutput(out, c.options), -1);
    message = job_.FLastErrMsg;
  }
  // Only a substring is matched, because messages may carry a prefix such as the output's name.
  EXPECT_NE(message.find(c.text), std::string::npos) << message;
  EXPECT_TRUE(job_.Foutput_files.empty());
  EXPECT_TRUE(job_.Foutput_streams.empty());
  // The non-throwing overload is needed: probing the path beneath a regular file reports an error
  // instead of returning false.
  EXPECT_FALSE(std::filesystem::exists(out, ec));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOutputTest,
    ::testing::Values(
        TBadOutput{"folder_is_a_file", BelowAFile, " -c:a libmp3lame", "Not a directory", false},
        TBadOutput{"unknown_extension", UnknownExtension, "", "out.nosuchextension: ", false},
        TBadOutput{"to_before_ss", Mp3Out, " -ss 20 -to 10", "-to value smaller than -ss; aborting.",
                   false},
        TBadOutput{"metadata_without_equals", Mp3Out, " -metadata title",
                   "No \"=\" character in metadata string title.", false},
        TBadOutput{"bad_metadata_specifier", Mp3Out, " -metadata:x a=b", "Invalid metadata type x.",
                   false},
        TBadOutput{"missing_attachment", MkvOut, " -attach /no/such/cover.jpg",
                   "Could not open attachment file /no/such/cover.jpg.", false},
        TBadOutput{"unknown_encoder", Mp3Out, " -c:a nosuchcodec", "Unknown encoder \"nosuchcodec\"",
                   true},
        TBadOutput{"unknown_bsf", Mp3Out, " -bsf:a nosuchbsf", "Unknown bitstream filter \"nosuchbsf\"",
                   true},
        TBadOutput{"bad_sample_format", Mp3Out, " -sample_fmt:a nosuchfmt",
                   "Invalid sample format \"nosuchfmt\"", true},
        TBadOutput{"unmatched_label", Mp3Out, " -map [nolabel]",
                   "Output with label \"nolabel\" does not exist in any defined filter graph, or "
                   "was already used elsewhere.",
                   false}),
    [](const auto& info) { return std::string(info.param.label); });

// This option fails while the file is being opened, and the file that was already there keeps its
// contents.
TEST_F(OpenTest, FailingOutputLeavesAnExistingFileUntouched) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  const std::string out = PathOf("existing.mp3");
  std::ofstream(out) << "somebody's file";
  EXPECT_EQ(OpenOutput(out, " -metadata title"), -1);
  EXPECT_EQ(ReadText(out), "somebody's file");
}

// Without -n the old file is truncated to zero bytes when the output opens, and `created_file`
// stays false because the file already existed.
TEST_F(OpenTest, ExistingOutputFileIsReplacedWithoutAQuestion) {
  ASSERT_EQ(OpenInput(StereoWav()), 0);
  const std::string out = PathOf("replaced.mp3");
  std::ofstream(out) << "old content";
  ASSERT_EQ(OpenOutput(out, ""), 0) << job_.FLastErrMsg;
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  EXPECT_FALSE(job_.Foutput_files[0]->created_file);
}

// The input is refused as an output under its own name, through a symbolic link, and through a
// hard link, and its size stays unchanged.
TEST_F(OpenTest, OutputThatIsAnInputIsRefused) {
  const std::string in = PathOf("precious.wav");
  std::filesystem::copy_file(StereoWav(), in, std::filesystem::copy_options::overwrite_existing);
  const auto size = std::filesystem::file_size(in);
  const std::string link = PathOf("precious-link.wav");
  // Links left by an earlier run are removed first, because creating a link over an existing name
  // throws.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(in, link);
  const std::string hard = PathOf("precious-hard.wav");
  std::filesystem::remove(hard);
  std::filesystem::create_hard_link(in, hard);
  ASSERT_EQ(OpenInput(in), 0);
  for (const std::string& out : {in, link, hard}) {
    EXPECT_EQ(OpenOutput(out, " -c:a pcm_s16le"), -1) << out;
    EXPECT_NE(job_.FLastErrMsg.find("is the same file as input"), std::string::npos)
        << job_.FLastErrMsg;
    EXPECT_TRUE(job_.Foutput_files.empty());
  }
  EXPECT_EQ(std::filesystem::file_size(in), size);
}

// A fresh job with `in` opened, then the output opened with `options`; the output's result.
int OpenOnFreshJob(job_test::TTestJob& job, const std::string& in, const std::string& inOptions,
                   const std::string& out, const std::string& options) {
  job.InitOptionDef();
  TOptionsContext o{};
  job.init_options(&o);
  const int input = job.open_input_file(&o, inOptions, in, "");
  job.uninit_options(&o);
  EXPECT_EQ(input, 0) << job.FLastErrMsg;
  job.init_options(&o);
  const int ret = job.open_output_file(&o, options, false, out, "");
  job.uninit_options(&o);
  return ret;
}

// The job's own check, without the task component: an input read through a protocol that
// wraps its file is that file.
TEST_F(OpenTest, AnOutputOntoTheFileBehindAWrappedInputIsRefused) {
  const std::string in = PathOf("wrapped.wav");
  std::filesystem::copy_file(StereoWav(), in, std::filesystem::copy_options::overwrite_existing);
  const std::string list = PathOf("wrapped-list.txt");
  std::ofstream(list) << in << "\n";
  const std::string bytes = ReadText(in);
  const std::string spellings[] = {"async:" + in, "cache:" + in, "subfile,,start,0,end,0,,:" + in,
                                   "subfile:" + in, "concat:" + in, "concatf:" + list,
                                   "cache:async:file:" + in};
  for (const std::string& input : spellings)
    for (const char* overwrite : {" -y", ""}) {
      SCOPED_TRACE(input + overwrite);
      // The input is rewritten before each case, so every case starts from the original bytes.
      std::ofstream(in, std::ios::binary) << bytes;  // intact whatever an earlier case did
      job_test::TTestJob job;
      EXPECT_EQ(OpenOnFreshJob(job, input, "", in, overwrite + std::string(" -c:a pcm_s16le")), -1);
      EXPECT_EQ(job.FLastErrMsg, "Output file \"" + in + "\" is the same file as input \"" + input +
                                     "\"; refusing to overwrite an input.");
      EXPECT_TRUE(job.Foutput_files.empty());
      EXPECT_TRUE(ReadText(in) == bytes) << "the input changed";
    }
}

// -n keeps a file that is there, -y with -n is refused, neither replaces it as always; the
// texts are the ffmpeg tool's for the same options.
TEST_F(OpenTest, MinusNKeepsAnExistingOutputAndMinusYWithMinusNIsRefused) {
  const std::string in = StereoWav();
  const std::string kept = "File '%s' already exists. Exiting.";
  const std::string both = "Error, both -y and -n supplied. Exiting.";
  struct Case {
    const char* options;
    bool exists;
    bool file_url;      // the output named as a "file:" URL
    std::string text;   // the refusal ("%s": the output's name); empty: opened
  } cases[] = {
      {" -n", true, false, kept},
      {" -n", true, true, kept},
      {" -n", false, false, ""},
      {" -y -n", true, false, both},
      {" -n -y", false, false, both},
      {" -y", true, false, ""},
      {"", true, false, ""},
      {" -n -f null", true, false, ""},  // nothing is written
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = PathOf("minus-n-" + std::to_string(n++) + ".wav");
    const std::string out = (c.file_url ? "file:" : "") + path;
    SCOPED_TRACE(out + c.options);
    // Each case starts from a known state: the file exists exactly when the case says so.
    std::filesystem::remove(path);
    if (c.exists) std::ofstream(path) << "somebody's file";
    job_test::TTestJob job;
    const int ret = OpenOnFreshJob(job, in, "", out, c.options + std::string(" -c:a pcm_s16le"));
    if (c.text.empty()) {
      EXPECT_EQ(ret, 0) << job.FLastErrMsg;
      continue;
    }
    char text[512];
    // Formats the expected refusal with the output's name, the same way ffmpeg prints it.
    std::snprintf(text, sizeof text, c.text.c_str(), out.c_str());
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(job.FLastErrMsg, text);
    EXPECT_TRUE(job.Foutput_files.empty());
    EXPECT_TRUE(job.Foutput_streams.empty());
    EXPECT_EQ(std::filesystem::exists(path), c.exists);
    if (c.exists) {
      EXPECT_EQ(ReadText(path), "somebody's file");
    }
    std::string log;
    // Runs the ffmpeg tool with the same options and expects it to fail. Its log must contain the
    // same text, and an existing file must survive it too.
    EXPECT_FALSE(open_test::Run("ffmpeg -nostdin -hide_banner" + std::string(c.options) + " -i " +
                                    Quote(in) + " -c:a pcm_s16le " + Quote(out) + " 2>&1",
                                &log));
    EXPECT_NE(log.find(text), std::string::npos) << log;
    if (c.exists) {
      EXPECT_EQ(ReadText(path), "somebody's file");
    }
  }
}

// A refused -n is no part of the job afterwards: the next try with -y replaces the file.
TEST_F(OpenTest, ARefusedOutputLeavesMinusYAndMinusNAsTheyWere) {
  const std::string out = PathOf("retry.wav");
  std::ofstream(out) << "somebody's file";
  job_test::TTestJob job;
  ASSERT_EQ(OpenOnFreshJob(job, StereoWav(), "", out, " -n -c:a pcm_s16le"), -1);
  TOptionsContext o{};
  job.init_options(&o);
  EXPECT_EQ(job.open_output_file(&o, " -y -c:a pcm_s16le", false, out, ""), 0) << job.FLastErrMsg;
  job.uninit_options(&o);
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
}

}  // namespace
}  // namespace open_test

namespace open_test {
namespace {

// An FFMETADATA file with two chapters in milliseconds (0–1000 "One", 1000–2000 "Two") is muxed
// into a 2-second mkv through -map_chapters.
std::string ChapteredMkv() {
  const std::string meta = PathOf("chapters.txt");
  std::ofstream(meta) << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
  return Media("chapters.mkv", "-f lavfi -i sine=duration=2 -i " + Quote(meta) +
                                   " -map 0 -map_chapters 1 -c:a pcm_s16le");
}

// Without -t both chapters are copied. With -t 0.5 the second chapter, which starts at 1000 ms,
// falls outside the output, and the first is cut to end at 500 ms.
TEST_F(OpenTest, ChaptersAreCopiedWithinTheOutputsLength) {
  ASSERT_EQ(OpenInput(ChapteredMkv()), 0) << job_.FLastErrMsg;
  ASSERT_EQ(job_.Finput_files[0]->ctx->nb_chapters, 2u);
  ASSERT_EQ(OpenOutput(PathOf("chapters-all.mkv"), " -c:a pcm_s16le"), 0) << job_.FLastErrMsg;
  const AVFormatContext* all = job_.Foutput_files[0]->ctx;
  ASSERT_EQ(all->nb_chapters, 2u);
  EXPECT_EQ(Entry(all->chapters[1]->metadata, "title"), "Two");

  job_test::TTestJob cut;
  cut.InitOptionDef();
  TOptionsContext o{};
  cut.init_options(&o);
  ASSERT_EQ(cut.open_input_file(&o, "", ChapteredMkv(), ""), 0);
  cut.uninit_options(&o);
  cut.init_options(&o);
  ASSERT_EQ(cut.open_output_file(&o, " -t 0.5 -c:a pcm_s16le", false, PathOf("chapters-cut.mkv"), ""), 0)
      << cut.FLastErrMsg;
  cut.uninit_options(&o);
  const AVFormatContext* part = cut.Foutput_files[0]->ctx;
  ASSERT_EQ(part->nb_chapters, 1u);
  // Rescales the kept chapter's end from its own time base to milliseconds: 500 for a 0.5 s
  // output.
  EXPECT_EQ(av::av_rescale_q(part->chapters[0]->end, part->chapters[0]->time_base, AVRational{1, 1000}),
            500);
}

}  // namespace
}  // namespace open_test
