// Option strings against the options context, the job's settings and the file's dictionaries
// they produce: one case for each kind of row, and the routing of names no row knows.
#include <gtest/gtest.h>

#include <functional>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;
using job_test::TTestJob;
using Strings = std::vector<std::string>;

// One option string, the kind of file it is parsed for, and the checks that run on the options
// context and the job afterwards.
struct TCase {
  const char* options;
  int flags;
  std::function<void(const TOptionsContext& o, TTestJob& job)> check;
};

// Returns JobTest::Entry's text for a key; the checks below compare it with "<absent>" when a key
// is not set.
std::string Dict(const AVDictionary* d, const char* key) { return JobTest::Entry(d, key); }

// The cases cover every kind of option row. Each check runs on what the Parse of its own string
// produced.
TEST_F(JobTest, OptionStringsFillContextJobAndDictionaries) {
  const TCase cases[] = {
      // Boolean rows, with the "no" form
      {" -vn -an", OPT_OUTPUT,
       [](auto& o, auto&) {
         // A leading space before the first option is tolerated.
         EXPECT_EQ(o.video_disable, 1);
         EXPECT_EQ(o.audio_disable, 1);
         EXPECT_EQ(o.subtitle_disable, 0);
       }},
      {"-vn -novn -accurate_seek -noaccurate_seek", OPT_INPUT,
       [](auto& o, auto&) {
         // The "no" prefix resets a boolean set earlier in the same string, so the last spelling
         // wins.
         EXPECT_EQ(o.video_disable, 0);
         EXPECT_EQ(o.accurate_seek, 0);
       }},
      {"-y -nostats -copyts", OPT_OUTPUT,
       [](auto&, auto& job) {
         // -y, -nostats and -copyts set fields on the job, not on the file's context.
         EXPECT_EQ(job.Ffile_overwrite, 1);
         EXPECT_EQ(job.Fprint_stats, 0);
         EXPECT_EQ(job.Fcopy_ts, 1);
       }},
      {"-copyinkf:a -shortest", OPT_OUTPUT,
       [](auto& o, auto&) {
         // A per-stream boolean keeps its specifier and is stored as a=1.
         EXPECT_EQ(Ints(o.copy_initial_nonkeyframes), Strings{"a=1"});
         EXPECT_EQ(o.shortest, 1);
       }},
      // 32-bit integers, per stream and plain
      {"-ar 44100 -ar:a:1 22050 -ac 2 -map_chapters 1", OPT_OUTPUT,
       [](auto& o, auto&) {
         // Per-stream rows keep one entry per occurrence, in order, shown as specifier=value; the
         // plain -ar has an empty specifier.
         EXPECT_EQ(Ints(o.audio_sample_rate), (Strings{"=44100", "a:1=22050"}));
         EXPECT_EQ(Ints(o.audio_channels), Strings{"=2"});
         EXPECT_EQ(o.chapters_input_file, 1);
       }},
      {"-async 1 -vol 512 -copytb 0", OPT_OUTPUT,
       [](auto&, auto& job) {
         EXPECT_EQ(job.Faudio_sync_method, 1);
         EXPECT_EQ(job.Faudio_volume, 512);
         EXPECT_EQ(job.Fcopy_tb, 0);
       }},
      // 64-bit integers
      {"-fs 5000000000 -frames:v 10 -to_microsecond 7000000", OPT_OUTPUT,
       [](auto& o, auto&) {
         // 5000000000 does not fit in 32 bits, so -fs needs a 64-bit row.
         EXPECT_EQ(o.limit_filesize, 5000000000LL);
         EXPECT_EQ(Int64s(o.max_frames), Strings{"v=10"});
         // The value is taken as a plain integer, 7000000, without going through time parsing.
         EXPECT_EQ(o.stop_time, 7000000);
       }},
      // single and double precision
      {"-muxdelay 0.25 -muxpreload 1.5 -q:a 2.5", OPT_OUTPUT,
       [](auto& o, auto&) {
         EXPECT_FLOAT_EQ(o.mux_max_delay, 0.25f);
         EXPECT_FLOAT_EQ(o.mux_preload, 1.5f);
         ASSERT_EQ(o.qscale.nb_opt, 1);
         EXPECT_STREQ(o.qscale.opt[0].specifier, "a");
         // -q:a stores a double under the specifier a.
         EXPECT_DOUBLE_EQ(o.qscale.opt[0].u.dbl, 2.5);
       }},
      {"-dts_delta_threshold 5 -max_error_rate 0.25 -itsscale:0 2", OPT_INPUT,
       [](auto& o, auto& job) {
         EXPECT_FLOAT_EQ(job.Fdts_delta_threshold, 5.0f);
         EXPECT_FLOAT_EQ(job.Fmax_error_rate, 0.25f);
         ASSERT_EQ(o.ts_scale.nb_opt, 1);
         // The 2 is stored as the double 2.0 under the stream index specifier.
         EXPECT_DOUBLE_EQ(o.ts_scale.opt[0].u.dbl, 2.0);
       }},
      // times through FFmpeg's parser
      {"-ss 1:02.5 -t 90", OPT_OUTPUT,
       [](auto& o, auto&) {
         // 1:02.5 is one minute and 2.5 seconds, which is 62.5 seconds or 62500000 microseconds;
         // 90 seconds gives 90000000.
         EXPECT_EQ(o.start_time, 62500000);
         EXPECT_EQ(o.recording_time, 90000000);
       }},
      {"-itsoffset -0.5", OPT_INPUT, [](auto& o, auto&) { EXPECT_EQ(o.input_ts_offset, -500000); }},
      // texts, plain and per stream
      {"-f mp3 -c:a libmp3lame -codec:v copy -metadata:s:a:0 language=eng", OPT_OUTPUT,
       [](auto& o, auto&) {
         EXPECT_STREQ(o.format, "mp3");
         // -c:a and -codec:v fill the same codec_names row.
         EXPECT_EQ(Texts(o.codec_names), (Strings{"a=libmp3lame", "v=copy"}));
         // -metadata:s:a:0 keeps s:a:0 as the specifier and language=eng as the text.
         EXPECT_EQ(Texts(o.metadata), Strings{"s:a:0=language=eng"});
       }},
      {"-f wav -f mp3", OPT_INPUT, [](auto& o, auto&) { EXPECT_STREQ(o.format, "mp3"); }},
      // handlers that rewrite into other rows
      {"-acodec mp2 -vcodec mpeg4 -scodec srt -dcodec copy", OPT_OUTPUT,
       [](auto& o, auto&) {
         // The per-type aliases become codec_names entries with the type letter as specifier, in
         // the order given.
         EXPECT_EQ(Texts(o.codec_names), (Strings{"a=mp2", "v=mpeg4", "s=srt", "d=copy"}));
       }},
      {"-vframes 5 -aframes 6 -dframes 7", OPT_OUTPUT,
       [](auto& o, auto&) { EXPECT_EQ(Int64s(o.max_frames), (Strings{"v=5", "a=6", "d=7"})); }},
      {"-af volume=2 -vf scale=320:240 -af volume=3", OPT_OUTPUT,
       [](auto& o, auto&) {
         // -af and -vf share one filters list in order, and both volume entries remain.
         EXPECT_EQ(Texts(o.filters),
                   (Strings{"a=volume=2", "v=scale=320:240", "a=volume=3"}));
       }},
      {"-atag mp4a -vtag xvid -stag tx3g -absf aac_adtstoasc -vbsf h264_mp4toannexb", OPT_OUTPUT,
       [](auto& o, auto&) {
         // The tag and bitstream-filter aliases also become per-type entries, kept in two separate
         // lists.
         EXPECT_EQ(Texts(o.codec_tags), (Strings{"a=mp4a", "v=xvid", "s=tx3g"}));
         EXPECT_EQ(Texts(o.bitstream_filters), (Strings{"a=aac_adtstoasc", "v=h264_mp4toannexb"}));
       }},
      {"-aq 4 -qscale:v 3", OPT_OUTPUT,
       [](auto& o, auto&) {
         // -aq and -qscale:v both land in qscale, under the specifiers a and v.
         ASSERT_EQ(o.qscale.nb_opt, 2);
         EXPECT_STREQ(o.qscale.opt[0].specifier, "a");
         EXPECT_DOUBLE_EQ(o.qscale.opt[0].u.dbl, 4);
         EXPECT_STREQ(o.qscale.opt[1].specifier, "v");
         EXPECT_DOUBLE_EQ(o.qscale.opt[1].u.dbl, 3);
       }},
      // handlers that write the file's codec options
      {" -vn -b:a 256k -ar 44100", OPT_OUTPUT,
       [](auto& o, auto&) {
         // -b:a is stored in the file's codec options under its full name, while -vn and -ar in
         // the same string still go to their rows.
         EXPECT_EQ(Dict(o.g->codec_opts, "b:a"), "256k");
         EXPECT_EQ(o.video_disable, 1);
         EXPECT_EQ(Ints(o.audio_sample_rate), Strings{"=44100"});
       }},
      {"-ab 64k -profile:a aac_low", OPT_OUTPUT,
       [](auto& o, auto&) {
         EXPECT_EQ(Dict(o.g->codec_opts, "b:a"), "64k");
         EXPECT_EQ(Dict(o.g->codec_opts, "profile:a"), "aac_low");
       }},
      {"-channel_layout:a stereo", OPT_OUTPUT,
       [](auto& o, auto&) {
         // stereo is front left plus front right, a channel mask of 1 + 2 = 3. Its channel count
         // of 2 is added to audio_channels under the same specifier.
         EXPECT_EQ(Dict(o.g->codec_opts, "channel_layout:a"), "3");
         EXPECT_EQ(Ints(o.audio_channels), Strings{"a=2"});
       }},
      {"-channel_layout FL+FR+LFE", OPT_INPUT,
       [](auto& o, auto&) {
         // FL+FR+LFE gives a mask of 1 + 2 + 8 = 11 and three channels.
         EXPECT_EQ(Dict(o.g->codec_opts, "channel_layout"), "11");
         EXPECT_EQ(Ints(o.audio_channels), Strings{"=3"});
       }},
      {"-timecode 01:00:00:00", OPT_OUTPUT,
       [](auto& o, auto&) {
         // -timecode writes both a global metadata entry and the gop_timecode codec option.
         EXPECT_EQ(Texts(o.metadata), Strings{"g=timecode=01:00:00:00"});
         EXPECT_EQ(Dict(o.g->codec_opts, "gop_timecode"), "01:00:00:00");
       }},
      // handlers with a structure of their own
      {"-streamid 0:33 -streamid 2:7", OPT_OUTPUT,
       [](auto& o, auto&) {
         // The map grows to the highest index plus one. Indices 0 and 2 give three entries, and
         // the unset index 1 stays 0.
         ASSERT_EQ(o.nb_streamid_map, 3);
         EXPECT_EQ(o.streamid_map[0], 33);
         EXPECT_EQ(o.streamid_map[1], 0);
         EXPECT_EQ(o.streamid_map[2], 7);
       }},
      {"-attach cover.jpg -attach \"my notes.txt\"", OPT_OUTPUT,
       [](auto& o, auto&) {
         ASSERT_EQ(o.nb_attachments, 2);
         EXPECT_STREQ(o.attachments[0], "cover.jpg");
         // Quotes around an argument are removed and the space inside is kept.
         EXPECT_STREQ(o.attachments[1], "my notes.txt");
       }},
      {"-map [mix] -map [out2]", OPT_OUTPUT,
       [](auto& o, auto&) {
         ASSERT_EQ(o.nb_stream_maps, 2);
         // The brackets around a link label are stripped.
         EXPECT_STREQ(o.stream_maps[0].linklabel, "mix");
         EXPECT_STREQ(o.stream_maps[1].linklabel, "out2");
         EXPECT_EQ(o.stream_maps[0].disabled, 0);
       }},
      {"-map_channel -1 -map_channel -1:0.1", OPT_OUTPUT,
       [](auto& o, auto&) {
         ASSERT_EQ(o.nb_audio_channel_maps, 2);
         const TAudioChannelMap& a = o.audio_channel_maps[0];
         // A lone -1 sets every index to -1.
         EXPECT_EQ((std::vector<int>{a.file_idx, a.stream_idx, a.channel_idx, a.ofile_idx,
                                     a.ostream_idx}),
                   (std::vector<int>{-1, -1, -1, -1, -1}));
         const TAudioChannelMap& b = o.audio_channel_maps[1];
         // -1:0.1 gives no source channel, and output file 0, stream 1.
         EXPECT_EQ((std::vector<int>{b.channel_idx, b.ofile_idx, b.ostream_idx}),
                   (std::vector<int>{-1, 0, 1}));
       }},
      {"-vsync drop", OPT_OUTPUT, [](auto&, auto& job) { EXPECT_EQ(job.Fvideo_sync_method, 255); }},
      {"-sdp_file out.sdp -vstats_file stats.log -override_ffserver", OPT_OUTPUT,
       [](auto&, auto& job) {
         // -override_ffserver is accepted; only the two file names are checked.
         EXPECT_STREQ(job.Fsdp_filename, "out.sdp");
         EXPECT_STREQ(job.Fvstats_filename, "stats.log");
       }},
      // names without a row go to FFmpeg's option classes
      {"-maxrate 1150000 -packetsize 2324 -id3v2_version 3", OPT_OUTPUT,
       [](auto& o, auto&) {
         // A name with no row goes to FFmpeg's option classes and is stored in the dictionary of
         // the class that knows it. maxrate goes into codec options, while packetsize and a muxer
         // option go only into format options.
         EXPECT_EQ(Dict(o.g->codec_opts, "maxrate"), "1150000");
         EXPECT_EQ(Dict(o.g->format_opts, "packetsize"), "2324");
         EXPECT_EQ(Dict(o.g->format_opts, "id3v2_version"), "3");  // a muxer's own option
         EXPECT_EQ(Dict(o.g->codec_opts, "packetsize"), "<absent>");
       }},
      {"-dither_method triangular -sws_flags bilinear", OPT_OUTPUT,
       [](auto& o, auto&) {
         // dither_method goes only into the resampler's options. sws_flags is set on the scaler
         // context and is read back as the SWS_BILINEAR flag.
         EXPECT_EQ(Dict(o.g->swr_opts, "dither_method"), "triangular");
         EXPECT_EQ(Dict(o.g->codec_opts, "dither_method"), "<absent>");
         int64_t flags = 0;
         ASSERT_GE(av::av_opt_get_int(o.g->sws_opts, "sws_flags", 0, &flags), 0);
         EXPECT_EQ(flags, SWS_BILINEAR);
       }},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.options);
    // ASSERT stops at the first string that fails to parse, and the trace names that string.
    ASSERT_EQ(Parse(c.options, "", c.flags), 0) << job_.FLastErrMsg;
    c.check(o_, job_);
  }
}

TEST_F(JobTest, AmbiguousShorthandsWarnAndPickVideo) {
  // -b, -qscale and -profile without a specifier are taken as video, and each logs its own
  // warning.
  ASSERT_EQ(Parse("-b 1M -qscale 3 -profile high"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(Codec("b:v"), "1M");
  EXPECT_EQ(Codec("profile:v"), "high");
  ASSERT_EQ(o_.qscale.nb_opt, 1);
  EXPECT_STREQ(o_.qscale.opt[0].specifier, "v");
  EXPECT_TRUE(Logged(llWarning, "Please use -b:a or -b:v, -b is ambiguous"));
  EXPECT_TRUE(Logged(llWarning, "Please use -q:a or -q:v, -qscale is ambiguous"));
  EXPECT_TRUE(Logged(llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous"));
}

TEST_F(JobTest, VsyncNumberAfterAMethodIsIgnored) {
  // Once a method name has been given, a later number is ignored, so the value 1 set by cfr stays.
  ASSERT_EQ(Parse("-vsync cfr -vsync 2"), 0);
  EXPECT_EQ(job_.Fvideo_sync_method, 1);
  // A separate job shows that a number alone is accepted. It needs InitOptionDef and init_options
  // before ParseOptions, and uninit_options afterwards.
  TTestJob fresh;
  fresh.InitOptionDef();
  TOptionsContext o{};
  fresh.init_options(&o);
  EXPECT_EQ(fresh.ParseOptions(&o, "-vsync 255", "", "output file", "x", OPT_OUTPUT), 0);
  EXPECT_EQ(fresh.Fvideo_sync_method, 255);
  fresh.uninit_options(&o);
}

TEST_F(JobTest, FilterComplexAddsGraphsInOrder) {
  // -lavfi is another name for -filter_complex. Quotes are stripped, and the graphs are indexed
  // from 0 in the order given.
  ASSERT_EQ(Parse("-filter_complex [0:a]anull[a] -lavfi \"[1:a]volume=2\""), 0);
  ASSERT_EQ(job_.Ffiltergraphs.size(), 2u);
  EXPECT_EQ(job_.Ffiltergraphs[0]->index, 0);
  EXPECT_STREQ(job_.Ffiltergraphs[0]->graph_desc, "[0:a]anull[a]");
  EXPECT_EQ(job_.Ffiltergraphs[1]->index, 1);
  EXPECT_STREQ(job_.Ffiltergraphs[1]->graph_desc, "[1:a]volume=2");
}

TEST_F(JobTest, LogLevelInTheStringReachesTheLogger) {
  // The logger starts at info so that the switch to warning shows the string reached it.
  FFLogger().SetLogLevel(llInfo);
  ASSERT_EQ(Parse("-loglevel warning -vn"), 0);
  EXPECT_EQ(FFLogger().LogLevel(), llWarning);
  // Setting the log level does not stop -vn after it from being applied.
  EXPECT_EQ(o_.video_disable, 1);
}

}  // namespace
