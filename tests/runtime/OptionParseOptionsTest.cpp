// TFFOptions::parse_options: sorting one option string into the global and the file group.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OptionTestSupport.h"
#include "Src/runtime/FFOptions.h"

namespace {

// Per-file target that the OPT_OFFSET and OPT_SPEC rows reach through offsetof. ctx_
// value-initialises it, so TearDown can free lists that no parse filled (count 0, null array).
struct TFileContext {
  int video_disable;
  TSpecifierOptList sample_rates;
  TSpecifierOptList codec_names;
};

// Looks up the exact key (flags 0, no suffix match) and returns "<absent>" for a missing key, so
// expectations compare plain strings.
std::string Entry(const AVDictionary* d, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
  return e ? e->value : "<absent>";
}

// Flattens a group's options in command-line order into "key=val". One comparison then checks
// routing, order and arguments. A Boolean row shows the value stored for it, for example "vn=1" or
// "novideo=0".
std::vector<std::string> Keys(const TOptionGroup& g) {
  std::vector<std::string> out;
  for (const TOption& o : g.opts) out.push_back(o.key + "=" + o.val);
  return out;
}

class OptionParseOptionsTest : public option_test::FFmpegTest {
 protected:
  void SetUp() override {
    FFmpegTest::SetUp();
    auto off = [](size_t o) {
      TOptionDefUnion u;
      u.off = o;
      return u;
    };
    // This row has neither OPT_OFFSET nor OPT_SPEC, so it writes through dst_ptr into globalVideo_
    // rather than into the context. That is why the global group can later be applied with a null
    // context.
    TOptionDefUnion video;
    video.dst_ptr = &globalVideo_;
    // The file rows are marked for both directions, so applying the file group with OPT_OUTPUT
    // passes the direction check.
    const int io = OPT_INPUT | OPT_OUTPUT;
    // The empty last row ends the table. Rows carrying OPT_OFFSET or OPT_SPEC are expected in the
    // file group, and the plain "video" row in the global group.
    table_ = {
        {"vn", OPT_BOOL | OPT_OFFSET | io, off(offsetof(TFileContext, video_disable)), "", ""},
        {"ar", HAS_ARG | OPT_INT | OPT_SPEC | io, off(offsetof(TFileContext, sample_rates)),
         "audio sampling rate", "rate"},
        {"c", HAS_ARG | OPT_STRING | OPT_SPEC | io, off(offsetof(TFileContext, codec_names)),
         "codec name", "codec"},
        {"video", OPT_BOOL, video, "global switch", ""},
        {},
    };
    // A parse needs a fresh parse context. The tests call init_parse_context again before each
    // later Parse, because a second parse into a used context throws.
    options_.init_parse_context();
  }
  // Both lists own their specifier strings. Only codec_names also owns its u.str texts, because
  // sample_rates stores ints.
  void TearDown() override {
    for (int i = 0; i < ctx_.sample_rates.nb_opt; ++i)
      av::av_freep(&ctx_.sample_rates.opt[i].specifier);
    av::av_freep(&ctx_.sample_rates.opt);
    for (int i = 0; i < ctx_.codec_names.nb_opt; ++i) {
      av::av_freep(&ctx_.codec_names.opt[i].specifier);
      av::av_freep(&ctx_.codec_names.opt[i].u.str);
    }
    av::av_freep(&ctx_.codec_names.opt);
    options_.uninit_parse_context();
    FFmpegTest::TearDown();
  }

  // TCommandLineArgs splits the text like a command line. returnOnInvalid decides whether a stray
  // word or an unknown option fails the parse or is only logged and skipped.
  int Parse(const std::string& text, bool returnOnInvalid) {
    TCommandLineArgs args(text);
    return options_.parse_options(&ctx_, args.argc(), args.argv(), table_.data(), "",
                                  returnOnInvalid);
  }
  TOptionGroup& Global() { return options_.OptionParseContext().global_opts; }
  TOptionGroup& File() { return options_.OptionParseContext().file_opts; }

  TFFOptions options_;
  TFileContext ctx_{};
  int globalVideo_ = -1;
  std::vector<TOptionDef> table_;
};

TEST_F(OptionParseOptionsTest, SortsTableOptionsAndRoutesTheRest) {
  ASSERT_EQ(Parse(" -vn -b:a 256k -ar 44100 -maxrate 1150000 -novideo -c:a libmp3lame", true), 0)
      << LastOptionErrMsg;

  // "-novideo" resolves to the Boolean "video" row with value 0. "-b:a" and "-maxrate" have no
  // row, so they go to the codec dictionary and never appear in either option list.
  EXPECT_EQ(Keys(Global()), (std::vector<std::string>{"novideo=0"}));
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1", "ar=44100", "c:a=libmp3lame"}));
  EXPECT_EQ(Entry(File().codec_opts, "b:a"), "256k");
  EXPECT_EQ(Entry(File().codec_opts, "maxrate"), "1150000");
  // The dictionaries moved into the file group and the object starts afresh.
  EXPECT_EQ(options_.Fcodec_opts, nullptr);
  // The replacement scaler context is new rather than the one handed to the file group.
  EXPECT_NE(options_.Fsws_opts, nullptr);
  EXPECT_NE(options_.Fsws_opts, File().sws_opts);

  // The flags are 0, so no direction is checked. A null context works here only because the global
  // row writes through dst_ptr.
  ASSERT_EQ(parse_optgroup(nullptr, &Global(), "global", "", 0), 0);
  EXPECT_EQ(globalVideo_, 0);
  // "c:a" is stored with the specifier "a" (the text after the colon), and "ar" stores the integer
  // 44100.
  ASSERT_EQ(parse_optgroup(&ctx_, &File(), "output file", "out.mp3", OPT_OUTPUT), 0);
  EXPECT_EQ(ctx_.video_disable, 1);
  ASSERT_EQ(ctx_.sample_rates.nb_opt, 1);
  EXPECT_EQ(ctx_.sample_rates.opt[0].u.i, 44100);
  ASSERT_EQ(ctx_.codec_names.nb_opt, 1);
  EXPECT_STREQ(ctx_.codec_names.opt[0].specifier, "a");
  EXPECT_STREQ(ctx_.codec_names.opt[0].u.str, "libmp3lame");
}

TEST_F(OptionParseOptionsTest, BooleanRowTakesNoArgument) {
  // A Boolean row consumes no argument, so "-vn" is read as the next option rather than as the
  // value of "-video".
  ASSERT_EQ(Parse("-video -vn", true), 0);
  EXPECT_EQ(Keys(Global()), (std::vector<std::string>{"video=1"}));
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1"}));
}

TEST_F(OptionParseOptionsTest, OptionAtTheEndGetsAnEmptyArgument) {
  // The split text always ends with an extra empty entry at argv[argc], so a trailing option that
  // needs an argument gets "" instead of failing.
  ASSERT_EQ(Parse("-vn -ar", true), 0);
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1", "ar="}));
}

TEST_F(OptionParseOptionsTest, StrayWordsAreSkippedOrFailByTheSwitch) {
  CaptureLog(llError);
  // With returnOnInvalid false, a word without a leading "-" is logged and skipped, and parsing
  // goes on to "-ar 8000".
  EXPECT_EQ(Parse("-vn stray -ar 8000", false), 0);
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1", "ar=8000"}));
  EXPECT_TRUE(Logged(llError, "Invalid option stray found while parsing options, ignore"));

  options_.init_parse_context();
  EXPECT_EQ(Parse("-vn stray -ar 8000", true), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, "Failed to parse options on stray");
  options_.init_parse_context();
  // An empty argument gives the message without the "on <word>" part. A lone "-" counts as
  // invalid, just as a stray word does.
  EXPECT_EQ(Parse("-vn \"\"", true), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, "Failed to parse options");
  options_.init_parse_context();
  EXPECT_EQ(Parse("- -vn", true), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, "Failed to parse options on -");
}

TEST_F(OptionParseOptionsTest, UnknownOptionFailsOnlyWhenAskedTo) {
  CaptureLog(llError);
  // This is the same code opt_default returns for a name that no FFmpeg class knows (see the
  // routing tests).
  EXPECT_EQ(Parse("-zzzz 1 -vn", true), -1414549496);
  EXPECT_EQ(LastOptionErrMsg, "Unrecognized option \"zzzz\".");
  EXPECT_TRUE(Logged(llError, "Unrecognized option \"zzzz\"."));

  options_.init_parse_context();
  // Without the switch, neither "-zzzz" nor its value "1" reaches any group, and parsing
  // continues.
  EXPECT_EQ(Parse("-zzzz 1 -vn", false), 0);
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1"}));
}

TEST_F(OptionParseOptionsTest, ScalerOptionIsConsumed) {
  // "-sws_flags" has no row. It is applied to the scaler context that moves into the file group,
  // and it is not listed as a file option.
  ASSERT_EQ(Parse("-sws_flags lanczos -vn", true), 0) << LastOptionErrMsg;
  ASSERT_NE(File().sws_opts, nullptr);
  int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(File().sws_opts, "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_LANCZOS);
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"vn=1"}));
}

TEST_F(OptionParseOptionsTest, FailingFFmpegOptionEndsParsing) {
  CaptureLog(llError);
  // A known FFmpeg option with a bad value ends the parse even with returnOnInvalid false. The
  // error code differs from the unknown-option code. "-vn" comes later, so it is never stored.
  const int ret = Parse("-sws_flags no_such_flag -vn", false);
  EXPECT_LT(ret, 0);
  EXPECT_NE(ret, -1414549496);
  EXPECT_TRUE(
      Logged(llError, "Error parsing option \"sws_flags\" with argument \"no_such_flag\"."));
  EXPECT_TRUE(File().opts.empty());
}

TEST_F(OptionParseOptionsTest, ParsingTwiceIntoOneContextIsRefused) {
  ASSERT_EQ(Parse("-vn", true), 0);
  // The context was used by the first Parse, and init_parse_context was not called again.
  EXPECT_THROW(Parse("-vn", true), std::logic_error);
}

}  // namespace
