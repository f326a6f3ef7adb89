// Routing options that no table knows to FFmpeg's codec, format, scaler and resampler classes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "OptionTestSupport.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFUtils.h"

namespace {

// The bit values follow the order of the classes array in KnownBy: bit i stands for classes[i].
enum TClassBit { kCodec = 1, kFormat = 2, kScaler = 4, kResampler = 8 };

// Which of FFmpeg's classes know a name, asked the way the router asks them.
int KnownBy(const char* name) {
  const AVClass* classes[] = {av::avcodec_get_class(), av::avformat_get_class(),
                              av::sws_get_class(), av::swr_get_class()};
  int bits = 0;
  for (int i = 0; i < 4; ++i) {
    // AV_OPT_SEARCH_FAKE_OBJ lets av_opt_find search a class pointer without a real object.
    // AV_OPT_SEARCH_CHILDREN also searches child classes, such as codec private options like
    // "aac_coder".
    const AVOption* o = av::av_opt_find(&classes[i], name, nullptr, 0,
                                        AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // A found option whose flags field is 0 is not counted as known.
    if (o && o->flags) bits |= 1 << i;
  }
  return bits;
}

std::string Entry(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<absent>";
}

// Reads the scaler's integer "sws_flags". If the read fails, the EXPECT records the failure and -1
// is returned.
int64_t ScalerFlags(SwsContext* sws) {
  int64_t v = -1;
  EXPECT_GE(av::av_opt_get_int(sws, "sws_flags", 0, &v), 0);
  return v;
}

// One routing case: the option as passed to opt_default, the name the classes are asked about, and
// two bit sets built from TClassBit.
struct TRouteCase {
  const char* label;
  const char* name;   // the option as written, without "-"
  const char* value;
  const char* known;  // the name the classes are asked about
  int knownBy;        // which classes know it (checked against FFmpeg first)
  int landsIn;        // where it must end up
};

// "b:a" keeps its specifier in the stored key while the classes are asked only about "b". "vg" is
// known by no class under that name but must still land in the codec dictionary.
const TRouteCase kRoutes[] = {
    {"codec_only", "maxrate", "1150000", "maxrate", kCodec, kCodec},
    {"format_only", "packetsize", "2324", "packetsize", kFormat, kFormat},
    {"scaler_only", "sws_flags", "lanczos", "sws_flags", kScaler, kScaler},
    {"resampler_only", "dither_method", "triangular", "dither_method", kResampler, kResampler},
    {"codec_and_format", "strict", "experimental", "strict", kCodec | kFormat, kCodec | kFormat},
    // The codec claims a name first; the scaler and resampler are asked only about the rest.
    {"codec_before_scaler", "threads", "2", "threads", kCodec | kScaler, kCodec},
    {"codec_before_resampler", "cutoff", "18000", "cutoff", kCodec | kResampler, kCodec},
    {"stream_specifier_kept_in_key", "b:a", "128k", "b", kCodec, kCodec},
    {"codec_private_option", "aac_coder", "fast", "aac_coder", kCodec, kCodec},
    {"media_letter_before_codec_name", "vg", "250", "vg", 0, kCodec},
};

// Gives gtest a readable name for a case in failure messages.
void PrintTo(const TRouteCase& c, std::ostream* os) { *os << c.label; }

class OptionRoutingTest : public option_test::FFmpegTest,
                    public ::testing::WithParamInterface<TRouteCase> {};

TEST_P(OptionRoutingTest, LandsInExactlyTheRightPlace) {
  const TRouteCase& c = GetParam();
  // The case first confirms that FFmpeg's classes still know the name as recorded. A change in
  // FFmpeg then fails here, not in the routing expectations below.
  ASSERT_EQ(KnownBy(c.known), c.knownBy) << "FFmpeg's classes no longer fit this case";

  TFFOptions o;
  // init_opts creates the scaler context. The dictionaries stay null until something is routed
  // into them.
  o.init_opts();
  ASSERT_NE(o.Fsws_opts, nullptr);
  EXPECT_EQ(o.opt_default(c.name, c.value), 0) << LastOptionErrMsg;

  const std::string absent = "<absent>";
  EXPECT_EQ(Entry(o.Fcodec_opts, c.name), (c.landsIn & kCodec) ? c.value : absent);
  EXPECT_EQ(Entry(o.Fformat_opts, c.name), (c.landsIn & kFormat) ? c.value : absent);
  EXPECT_EQ(Entry(o.Fswr_opts, c.name), (c.landsIn & kResampler) ? c.value : absent);
  // The counts, together with the values above, prove the option landed nowhere else: each
  // dictionary holds exactly one entry or none.
  EXPECT_EQ(av::av_dict_count(o.Fcodec_opts), (c.landsIn & kCodec) ? 1 : 0);
  EXPECT_EQ(av::av_dict_count(o.Fformat_opts), (c.landsIn & kFormat) ? 1 : 0);
  EXPECT_EQ(av::av_dict_count(o.Fswr_opts), (c.landsIn & kResampler) ? 1 : 0);
  EXPECT_EQ(o.Fresample_opts, nullptr);
  // An untouched scaler keeps its bicubic default, so lanczos shows the option reached the scaler.
  EXPECT_EQ(ScalerFlags(o.Fsws_opts), (c.landsIn & kScaler) ? SWS_LANCZOS : SWS_BICUBIC);
}

// Each instantiated test is named after its case label.
INSTANTIATE_TEST_SUITE_P(Cases, OptionRoutingTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.label); });

using OptionDefaultTest = option_test::FFmpegTest;

// Values starting with "+" for "flags" and "fflags" are concatenated: "+bitexact" then
// "+global_header" gives "+bitexact+global_header". A plain option like maxrate keeps only its
// last value, 2000.
TEST_F(OptionDefaultTest, FlagsTypeOptionsAccumulateOthersKeepTheLast) {
  TFFOptions o;
  o.init_opts();
  EXPECT_EQ(o.opt_default("flags", "+bitexact"), 0);
  EXPECT_EQ(o.opt_default("flags", "+global_header"), 0);
  EXPECT_EQ(o.opt_default("fflags", "+genpts"), 0);
  EXPECT_EQ(o.opt_default("fflags", "+igndts"), 0);
  EXPECT_EQ(o.opt_default("maxrate", "1000"), 0);
  EXPECT_EQ(o.opt_default("maxrate", "2000"), 0);
  EXPECT_EQ(Entry(o.Fcodec_opts, "flags"), "+bitexact+global_header");
  EXPECT_EQ(Entry(o.Fformat_opts, "fflags"), "+genpts+igndts");
  EXPECT_EQ(Entry(o.Fcodec_opts, "maxrate"), "2000");
}

// An unknown name returns the option-not-found code and creates none of the three dictionaries.
TEST_F(OptionDefaultTest, UnknownNameIsOptionNotFound) {
  TFFOptions o;
  o.init_opts();
  ASSERT_EQ(KnownBy("zzzz_no_such_option"), 0);
  const int ret = o.opt_default("zzzz_no_such_option", "1");
  EXPECT_EQ(ret, -1414549496);
  std::string text;
  print_error("", ret, text);
  EXPECT_EQ(text, "Option not found");
  EXPECT_EQ(o.Fcodec_opts, nullptr);
  EXPECT_EQ(o.Fformat_opts, nullptr);
  EXPECT_EQ(o.Fswr_opts, nullptr);
}

// A bad value for a scaler or resampler option is a different error from not found. It sets
// LastOptionErrMsg, logs an error, and leaves the resampler dictionary uncreated.
TEST_F(OptionDefaultTest, BadScalerOrResamplerValueIsAnErrorWithText) {
  TFFOptions o;
  o.init_opts();
  CaptureLog(llError);
  int ret = o.opt_default("sws_flags", "no_such_flag");
  EXPECT_LT(ret, 0);
  EXPECT_NE(ret, -1414549496);
  EXPECT_EQ(LastOptionErrMsg, "Error setting option \"sws_flags\"");
  EXPECT_TRUE(Logged(llError, "Error setting option \"sws_flags\""));

  ret = o.opt_default("dither_method", "no_such_method");
  EXPECT_LT(ret, 0);
  EXPECT_EQ(LastOptionErrMsg, "Error setting option \"dither_method\"");
  EXPECT_EQ(o.Fswr_opts, nullptr);
}

// The capture level is debug, so the verbose line about routing to both layers is recorded.
TEST_F(OptionDefaultTest, BothLayersAreNamedInTheLog) {
  TFFOptions o;
  o.init_opts();
  CaptureLog(llDebug);
  EXPECT_EQ(o.opt_default("strict", "-2"), 0);
  EXPECT_TRUE(Logged(llVerbose, "Routing option strict to both codec and muxer layer"));
}

// Setting "debug" raises the logger to debug level, and the option is still stored in the codec
// dictionary.
TEST_F(OptionDefaultTest, DebugOptionRaisesTheLogLevel) {
  TFFOptions o;
  o.init_opts();
  FFLogger().SetLogLevel(llInfo);
  EXPECT_EQ(o.opt_default("debug", "1"), 0);
  EXPECT_EQ(FFLogger().LogLevel(), llDebug);
  EXPECT_EQ(Entry(o.Fcodec_opts, "debug"), "1");
}

// Without init_opts, opt_default still routes codec options and creates the scaler context when a
// scaler option first arrives.
TEST_F(OptionDefaultTest, ScalerOptionWorksBeforeAnyParseContext) {
  TFFOptions o;  // no init_opts yet
  EXPECT_EQ(o.opt_default("maxrate", "1000"), 0);
  EXPECT_EQ(o.opt_default("sws_flags", "lanczos"), 0);
  ASSERT_NE(o.Fsws_opts, nullptr);
  EXPECT_EQ(ScalerFlags(o.Fsws_opts), SWS_LANCZOS);
  EXPECT_EQ(Entry(o.Fcodec_opts, "maxrate"), "1000");  // what was routed before stays
}

}  // namespace
