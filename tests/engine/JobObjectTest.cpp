// The job object: its starting values, the I/O interrupt callbacks and their time-outs,
// fatal errors, the dictionary and channel-layout helpers, and who frees the records.
#include <gtest/gtest.h>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;
using job_test::TTestJob;

// TTestJob changes no defaults, so these are the job's own starting values. The read and write
// time-outs are in milliseconds.
TEST_F(JobTest, StartsWithItsDefaults) {
  TTestJob job;
  EXPECT_FLOAT_EQ(job.Faudio_drift_threshold, 0.1f);
  EXPECT_FLOAT_EQ(job.Fdts_error_threshold, 108000.0f);
  EXPECT_FLOAT_EQ(job.Fmax_error_rate, 2.0f / 3);
  EXPECT_EQ(job.Faudio_volume, 256);
  EXPECT_EQ(job.Fvideo_sync_method, -1);
  EXPECT_EQ(job.Fcopy_tb, -1);
  EXPECT_EQ(job.Fprint_stats, -1);
  EXPECT_TRUE(job.HaltOnInvalidOption);
  EXPECT_EQ(job.FReadTimeout, 30000);
  EXPECT_EQ(job.FWriteTimeout, 30000);
  // Both I/O interrupt records carry the job itself as opaque; that is how their callbacks reach
  // its clocks, time-outs and broken flag.
  EXPECT_EQ(job.FReadCallback.opaque, &job);
  EXPECT_EQ(job.FWriteCallback.opaque, &job);
  EXPECT_EQ(job.OptionDef(), nullptr);

  // o_ was prepared by the fixture's init_options: no start time, and INT64_MAX for the recording,
  // stop and size limits.
  EXPECT_EQ(o_.start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(o_.recording_time, INT64_MAX);
  EXPECT_EQ(o_.stop_time, INT64_MAX);
  EXPECT_EQ(o_.limit_filesize, INT64_MAX);
  EXPECT_EQ(o_.chapters_input_file, INT32_MAX);
  EXPECT_FLOAT_EQ(o_.mux_max_delay, 0.7f);
  EXPECT_EQ(o_.accurate_seek, 1);
  // The context's group points into the job's own output-context file options, so parsed options
  // land there.
  EXPECT_EQ(o_.g, &job_.FOptions->Foctx.file_opts);
}

TEST_F(JobTest, InterruptCallbacksFollowTheirClocks) {
  const int64_t now = av::av_gettime_relative();
  // A callback returns 1 to break off I/O. An armed time of INT64_MAX means not armed, and zero
  // means cancelled, which aborts whenever a time-out is set. Otherwise it aborts once more than
  // timeout_ms has passed: 5,000,000 µs ago against 1000 ms aborts, but an hour ago against
  // INT32_MAX ms does not. A zero time-out turns both checks off, and a broken job stops reading
  // only.
  struct TCase {
    const char* what;
    bool broken;
    int timeout_ms;
    int64_t armed_at;
    int read, write;
  } cases[] = {
      {"unarmed", false, 1000, INT64_MAX, 0, 0},
      {"within the time-out", false, 1000, now, 0, 0},
      {"past the time-out", false, 1000, now - 5000000, 1, 1},
      {"cancelled by a zero clock", false, 1000, 0, 1, 1},
      {"no time-out: never timed out nor cancelled", false, 0, 0, 0, 0},
      {"stopped job: only reading is broken off", true, 0, INT64_MAX, 1, 0},
      // 3,000,000 ms is 3e9 us: beyond 32 bits, which must not turn it into an abort.
      {"long time-out, just armed", false, 3000000, now, 0, 0},
      {"longest time-out, armed an hour ago", false, INT32_MAX, now - 3600000000LL, 0, 0},
      {"longest time-out still cancels at zero", false, INT32_MAX, 0, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TTestJob job;
    job.FBroken = c.broken;
    // Reading and writing get the same time-out and armed time, so the two callbacks can differ
    // only through FBroken.
    job.FReadTimeout = job.FWriteTimeout = c.timeout_ms;
    job.FLastRead = job.FLastWrite = c.armed_at;
    EXPECT_EQ(job.FReadCallback.callback(job.FReadCallback.opaque), c.read);
    EXPECT_EQ(job.FWriteCallback.callback(job.FWriteCallback.opaque), c.write);
  }
  // The reasons are logged at info level, with one text for each way of aborting: time-out, cancel
  // and broken job.
  EXPECT_TRUE(Logged(llInfo, "connecting/reading timeout"));
  EXPECT_TRUE(Logged(llInfo, "connecting/writing canceled"));
  EXPECT_TRUE(Logged(llInfo, "reading/writing broken"));
}

TEST_F(JobTest, FatalErrorKeepsLogsAndRaises) {
  try {
    // FatalErrorFmt formats printf-style, stores the text in FLastErrMsg, logs it at fatal level
    // and throws, so the next line is reached only if nothing is thrown.
    job_.FatalErrorFmt("Invalid input file index: %d.", 7);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Invalid input file index: 7.");
  }
  EXPECT_EQ(job_.FLastErrMsg, "Invalid input file index: 7.");
  EXPECT_TRUE(Logged(llFatal, "Invalid input file index: 7."));
  // abort_codec_experimental takes the same path with a fixed message.
  EXPECT_THROW(job_.abort_codec_experimental(), FFmpegException);
  EXPECT_EQ(job_.FLastErrMsg, "abort codec experimental");
}

TEST_F(JobTest, LeftOverOptionsFailOnlyWhenHalting) {
  AVDictionary* a = nullptr;
  AVDictionary* b = nullptr;
  av::av_dict_set(&a, "threads", "2", 0);
  av::av_dict_set(&a, "bogus", "1", 0);
  av::av_dict_set(&a, "Bogus", "1", 0);
  av::av_dict_set(&b, "threads", "x", 0);
  av::av_dict_set(&b, "bogus", "x", 0);
  // remove_avoptions drops from a every key that b also holds, whatever b's values are. threads
  // and bogus go; Bogus stays because keys are compared with case.
  job_.remove_avoptions(&a, b);
  EXPECT_EQ(av::av_dict_count(a), 1);  // the key differing in case stays
  EXPECT_EQ(Entry(a, "Bogus"), "1");

  // When not halting, a left-over key only records its message: nothing is thrown and nothing is
  // logged at fatal.
  job_.HaltOnInvalidOption = false;
  job_.FLastErrMsg.clear();
  EXPECT_NO_THROW(job_.assert_avoptions(a));
  EXPECT_EQ(job_.FLastErrMsg, "Option Bogus not found.");
  EXPECT_FALSE(Logged(llFatal, "Option Bogus not found."));

  job_.HaltOnInvalidOption = true;
  EXPECT_THROW(job_.assert_avoptions(a), FFmpegException);
  EXPECT_TRUE(Logged(llFatal, "Option Bogus not found."));
  // An absent dictionary has nothing left over, so it passes even when halting.
  EXPECT_NO_THROW(job_.assert_avoptions(nullptr));
  av::av_dict_free(&a);
  av::av_dict_free(&b);
}

TEST_F(JobTest, GuessedChannelLayoutStopsAtTheLimit) {
  AVFormatContext* ctx = av::avformat_alloc_context();
  AVStream* st = av::avformat_new_stream(ctx, nullptr);
  st->index = 1;
  struct TCase {
    int channels;
    int limit;
    bool result;
    AVChannelOrder order;
  } cases[] = {{1, 1, true, AV_CHANNEL_ORDER_NATIVE},
               {1, 0, false, AV_CHANNEL_ORDER_UNSPEC},
               {2, INT32_MAX, true, AV_CHANNEL_ORDER_NATIVE},
               {0, INT32_MAX, false, AV_CHANNEL_ORDER_UNSPEC}};
  // A layout is guessed only when the channel count is above zero and no more than
  // guess_layout_max. One channel with a limit of 1 becomes native mono, and two with INT32_MAX
  // become stereo. A limit of 0, or zero channels, leaves the order unspecified and returns false.
  // The channel count never changes.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.channels);
    TInputStream ist;
    ist.file_index = 2;
    ist.st = st;
    ist.guess_layout_max = c.limit;
    ist.dec_ctx = av::avcodec_alloc_context3(nullptr);
    ist.dec_ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    ist.dec_ctx->ch_layout.nb_channels = c.channels;
    EXPECT_EQ(job_.guess_input_channel_layout(&ist), c.result);
    EXPECT_EQ(ist.dec_ctx->ch_layout.order, c.order);
    EXPECT_EQ(ist.dec_ctx->ch_layout.nb_channels, c.channels);
  }
  // The warning names the stream by file index, then stream index: here #2.1, from file_index 2
  // and st->index 1.
  EXPECT_TRUE(Logged(llWarning, "Guessed Channel Layout for  Input Stream #2.1 : mono"));
  EXPECT_TRUE(Logged(llWarning, "Guessed Channel Layout for  Input Stream #2.1 : stereo"));

  // A layout already known is left alone.
  TInputStream ist;
  ist.st = st;
  ist.guess_layout_max = 0;
  ist.dec_ctx = av::avcodec_alloc_context3(nullptr);
  AVChannelLayout quad{};
  av::av_channel_layout_from_string(&quad, "quad");
  av::av_channel_layout_copy(&ist.dec_ctx->ch_layout, &quad);
  // An already known layout is kept and reported as usable, even with a limit of 0.
  EXPECT_TRUE(job_.guess_input_channel_layout(&ist));
  EXPECT_EQ(av::av_channel_layout_compare(&ist.dec_ctx->ch_layout, &quad), 0);
  av::avformat_free_context(ctx);
}

// Join segments share their twin's resources; the sanitizer build catches a double free or a
// leak here.
TEST_F(JobTest, JoinClonesShareWithoutFreeingTwice) {
  auto twin = std::make_unique<TOutputStream>();
  twin->enc_ctx = av::avcodec_alloc_context3(nullptr);
  av::av_dict_set(&twin->encoder_opts, "b", "128k", 0);
  twin->avfilter = av::av_strdup("anull");
  twin->forced_keyframes = av::av_strdup("expr:gte(t,n_forced*5)");
  twin->apad = av::av_strdup("");
  twin->audio_channels_map = {1, 0};
  twin->filtered_frame = av::av_frame_alloc();

  // The clone points at its twin and shares the encoder context, encoder options and
  // forced-keyframe text. It takes its own copy of the filter text and starts with no filtered
  // frame.
  auto clone = TOutputStream::CloneForJoin(*twin);
  EXPECT_EQ(clone->join_twin, twin.get());
  EXPECT_EQ(clone->enc_ctx, twin->enc_ctx);
  EXPECT_EQ(clone->encoder_opts, twin->encoder_opts);
  EXPECT_EQ(clone->forced_keyframes, twin->forced_keyframes);
  EXPECT_NE(clone->avfilter, twin->avfilter);
  EXPECT_STREQ(clone->avfilter, "anull");
  EXPECT_EQ(clone->filtered_frame, nullptr);
  EXPECT_EQ(clone->audio_channels_map, twin->audio_channels_map);
  // Frames the clone allocates itself are the clone's to free.
  clone->last_frame = av::av_frame_alloc();  // the clone's own

  // Destroying the clone must leave the twin's shared options and strings intact for the twin to
  // free later.
  clone.reset();
  EXPECT_EQ(Entry(twin->encoder_opts, "b"), "128k");  // still the twin's
  EXPECT_STREQ(twin->forced_keyframes, "expr:gte(t,n_forced*5)");
  twin.reset();

  auto file = std::make_unique<TOutputFile>();
  file->ctx = av::avformat_alloc_context();
  av::av_dict_set(&file->opts, "movflags", "faststart", 0);
  // A join segment of an output file shares the format context and the options dictionary with the
  // file it copies.
  auto segment = TOutputFile::CloneForJoin(*file);
  EXPECT_EQ(segment->ctx, file->ctx);
  EXPECT_EQ(segment->opts, file->opts);
  segment.reset();
  EXPECT_EQ(Entry(file->opts, "movflags"), "faststart");
}

TEST_F(JobTest, JobFreesWhatItsListsStillHold) {
  auto job = std::make_unique<TTestJob>();
  job->InitOptionDef();
  TOptionsContext o{};
  job->init_options(&o);
  // These options fill the context's lists and strings, so the uninit_options call that follows
  // has each kind to free.
  ASSERT_EQ(job->ParseOptions(&o, "-filter_complex anull -sdp_file a.sdp -vstats_file v.log "
                                  "-metadata title=x -c:a mp2 -f mp3 -map [a] -attach a.jpg "
                                  "-streamid 3:1 -map_channel -1 -b:a 1k",
                              "", "output file", "x.mp3", OPT_OUTPUT),
            0)
      << job->FLastErrMsg;
  // uninit_options frees the lists and strings, leaving their pointers null and their counts zero.
  job->uninit_options(&o);
  EXPECT_EQ(o.codec_names.nb_opt, 0);
  EXPECT_EQ(o.codec_names.opt, nullptr);
  EXPECT_EQ(o.format, nullptr);
  EXPECT_EQ(o.stream_maps, nullptr);
  EXPECT_EQ(o.attachments, nullptr);

  auto ist = std::make_unique<TInputStream>();
  ist->dec_ctx = av::avcodec_alloc_context3(nullptr);
  ist->decoded_frame = av::av_frame_alloc();
  av::av_dict_set(&ist->decoder_opts, "threads", "auto", 0);
  // Streams handed to the job's lists are the job's from then on: resetting the job frees their
  // codec contexts, frames, dictionaries and strings.
  job->Finput_streams.push_back(std::move(ist));
  auto ost = std::make_unique<TOutputStream>();
  ost->disposition = av::av_strdup("default");
  job->Foutput_streams.push_back(std::move(ost));
  job.reset();  // nothing leaks, nothing is freed twice
}

}  // namespace
