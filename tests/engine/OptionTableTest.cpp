// The job's option table: its rows in order, building it once, the -vhook row reaching the
// engine's handler, and the program's own rows.
#include <gtest/gtest.h>

#include <sstream>

#include "JobTestSupport.h"

namespace {

using job_test::JobTest;

// Names of the table's rows, separated by spaces, in the order the table must hold them. Adding,
// removing or moving a row means editing this string and the count 169 in both tests below.
const char* const kRowNames =
    "L h ? help -help version buildconf formats devices codecs decoders encoders bsfs protocols "
    "filters pix_fmts layouts sample_fmts colors loglevel v report max_alloc cpuflags "
    "hide_banner f y n c codec pre map map_channel map_metadata map_chapters t t_microsecond to "
    "to_microsecond fs ss ss_microsecond accurate_seek itsoffset itsoffset_microsecond itsscale "
    "timestamp metadata dframes benchmark benchmark_all progress stdin timelimit dump hex re "
    "target vsync frame_drop_threshold async adrift_threshold copyts start_at_zero copytb "
    "shortest apad dts_delta_threshold dts_error_threshold xerror copyinkf copypriorss frames "
    "tag q qscale profile filter filter_script reinit_filter filter_complex lavfi "
    "filter_complex_script stats attach dump_attachment debug_ts max_error_rate discard "
    "disposition thread_queue_size vframes r s aspect pix_fmt bits_per_raw_sample intra vn "
    "rc_override vcodec sameq same_quant timecode pass passlogfile deinterlace psnr vstats "
    "vstats_file vf intra_matrix inter_matrix chroma_intra_matrix top vtag qphist force_fps "
    "streamid force_key_frames ab b hwaccel hwaccel_device aframes aq ar ac an acodec atag vol "
    "sample_fmt channel_layout af guess_layout_max sn scodec stag fix_sub_duration canvas_size "
    "vc tvstd isync muxdelay muxpreload override_ffserver sdp_file bsf absf vbsf apre vpre spre "
    "fpre dcodec dn vhook TimeStart timestart TimeLength timelength AudioInputHook "
    "AudioOutputHook VideoInputHook VideoOutputHook FrameInputHook FrameOutputHook Join";

// Walks rows until the one whose name is null, which ends the table, and keeps table order. A
// comparison with the expected list therefore catches moved rows as well as missing ones.
std::vector<std::string> TableNames(const TOptionDef* table) {
  std::vector<std::string> names;
  for (const TOptionDef* po = table; po->name; ++po) names.push_back(po->name);
  return names;
}

// The ASSERT on the expected size checks the string itself, so a typo that merges or splits names
// fails here rather than as a vector mismatch.
TEST_F(JobTest, TableHoldsEveryRowInOrderAndEnds) {
  std::vector<std::string> expected;
  std::istringstream in(kRowNames);
  for (std::string n; in >> n;) expected.push_back(n);
  ASSERT_EQ(expected.size(), 169u);
  EXPECT_EQ(TableNames(job_.OptionDef()), expected);
}

// Calling InitOptionDef again must keep both the table pointer and each row's address. A rebuild
// that reallocated would leave pointers such as vn dangling, and one that appended rows would push
// the count past 169.
TEST_F(JobTest, SecondBuildChangesNothing) {
  const TOptionDef* first = job_.OptionDef();
  const TOptionDef* vn = find_option(first, "vn");
  job_.InitOptionDef();
  EXPECT_EQ(job_.OptionDef(), first);
  EXPECT_EQ(find_option(job_.OptionDef(), "vn"), vn);
  EXPECT_EQ(TableNames(job_.OptionDef()).size(), 169u);
}

TEST_F(JobTest, EveryRowHasHelpAndAKindThatDecidesIt) {
  for (const TOptionDef* po = job_.OptionDef(); po->name; ++po) {
    SCOPED_TRACE(po->name);
    EXPECT_TRUE(po->help && *po->help);
    // True when the flags name any stored value kind. The check below then requires the handler to
    // be set exactly when no such kind is named.
    const bool value = po->flags & (OPT_BOOL | OPT_INT | OPT_INT64 | OPT_FLOAT | OPT_DOUBLE |
                                    OPT_TIME | OPT_STRING);
    // A row either stores a value or calls a handler, never neither.
    EXPECT_NE(value, static_cast<bool>(po->u.func_arg));
    // Rows kept by offset or per-stream specifier live in per-file option structures, so they must
    // say whether they apply to an input or an output.
    if (po->flags & (OPT_OFFSET | OPT_SPEC)) EXPECT_TRUE(po->flags & (OPT_INPUT | OPT_OUTPUT));
    // Value rows without offset or specifier write to a fixed variable, so their destination
    // pointer must be set.
    if (value && !(po->flags & (OPT_OFFSET | OPT_SPEC))) EXPECT_NE(po->u.dst_ptr, nullptr);
  }
}

TEST_F(JobTest, VhookRowCallsTheEngineHandler) {
  // The quotes are removed and the inner spaces kept, so the whole plugin command line arrives as
  // one entry. The -vn after it shows that parsing resumes at the next token.
  ASSERT_EQ(Parse("-vhook \"drawtext.so -t hi\" -vn"), 0) << job_.FLastErrMsg;
  ASSERT_EQ(job_.vhook_args.size(), 1u);
  EXPECT_EQ(job_.vhook_args[0], "drawtext.so -t hi");
  EXPECT_EQ(o_.video_disable, 1);
}

TEST_F(JobTest, HookAndJoinRowsTakeNoArgumentAndChangeNothing) {
  ASSERT_EQ(Parse("-Join -AudioInputHook -FrameOutputHook -vn"), 0) << job_.FLastErrMsg;
  EXPECT_EQ(o_.video_disable, 1);  // -vn was not eaten as an argument
  // Null codec and format dictionaries show that none of these rows was passed on as a bare FFmpeg
  // option.
  EXPECT_EQ(o_.g->codec_opts, nullptr);
  EXPECT_EQ(o_.g->format_opts, nullptr);

  // Names compare with case: "-join" has no row.
  EXPECT_EQ(Parse("-join"), OPTION_NOT_FOUND);
  // The message quotes the name without its leading dash.
  EXPECT_NE(job_.FLastErrMsg.find("Unrecognized option \"join\"."), std::string::npos);
}

TEST_F(JobTest, HideBannerIsAcceptedWithAWarning) {
  // The row is not rejected: it only warns, and the -an after it still takes effect.
  ASSERT_EQ(Parse("-hide_banner -an"), 0);
  EXPECT_EQ(o_.audio_disable, 1);
  EXPECT_TRUE(Logged(llWarning, "options \"hide_banner\" not supported, ignore"));
}

}  // namespace
