// Storing option values by a row's flags, matching names against a table, and applying a
// group of parsed options.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OptionTestSupport.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFUtils.h"

namespace {

// Each value field is a target that an OPT_OFFSET row reaches through offsetof. The four lists
// collect OPT_SPEC occurrences with different value kinds.
struct TTestContext {
  int int_value;
  int64_t int64_value;
  float float_value;
  double double_value;
  char* string_value;
  int64_t time_value;
  int bool_value;
  TSpecifierOptList names;   // texts
  TSpecifierOptList rates;   // 32-bit
  TSpecifierOptList scales;  // doubles
  TSpecifierOptList frames;  // 64-bit
};

// Every entry owns its specifier. Only text lists also own u.str. The count is reset so the list
// reads as empty afterwards.
void FreeList(TSpecifierOptList& list, bool texts) {
  for (int i = 0; i < list.nb_opt; ++i) {
    av::av_freep(&list.opt[i].specifier);
    if (texts) av::av_freep(&list.opt[i].u.str);
  }
  av::av_freep(&list.opt);
  list.nb_opt = 0;
}

struct THandlerCall {
  void* optctx = nullptr;
  std::string opt;
  std::string arg;
};

class OptionWriteTest : public option_test::FFmpegTest {
 protected:
  void SetUp() override {
    FFmpegTest::SetUp();
    ctx_ = TTestContext{};
    auto off = [](size_t o) {
      TOptionDefUnion u;
      u.off = o;
      return u;
    };
    auto dst = [](void* p) {
      TOptionDefUnion u;
      u.dst_ptr = p;
      return u;
    };
    // Builds a func_arg row that records each call. It sets LastOptionErrMsg only when *ownText is
    // non-empty and returns *result. Both are read through pointers, so a test can change the
    // outcome after the table is built.
    auto handler = [this](int* result, std::string* ownText) {
      TOptionDefUnion u;
      u.func_arg = [this, result, ownText](void* o, const char* opt, const char* arg) {
        calls_.push_back({o, opt, arg ? arg : "(nil)"});
        if (!ownText->empty()) LastOptionErrMsg = *ownText;
        return *result;
      };
      return u;
    };
    // OPT_OFFSET rows write into ctx_, OPT_SPEC rows append to its lists, and rows with neither
    // write through dst_ptr into the fixture's globals. "in" is a per-file input-only handler used
    // for the direction check. The empty last row ends the table.
    table_ = {
        {"i", HAS_ARG | OPT_INT | OPT_OFFSET, off(offsetof(TTestContext, int_value)), "int", ""},
        {"i64", HAS_ARG | OPT_INT64 | OPT_OFFSET, off(offsetof(TTestContext, int64_value)), "", ""},
        {"f", HAS_ARG | OPT_FLOAT | OPT_OFFSET, off(offsetof(TTestContext, float_value)), "", ""},
        {"d", HAS_ARG | OPT_DOUBLE | OPT_OFFSET, off(offsetof(TTestContext, double_value)), "", ""},
        {"s", HAS_ARG | OPT_STRING | OPT_OFFSET, off(offsetof(TTestContext, string_value)), "", ""},
        {"t", HAS_ARG | OPT_TIME | OPT_OFFSET, off(offsetof(TTestContext, time_value)), "", ""},
        {"shortest", OPT_BOOL | OPT_OFFSET, off(offsetof(TTestContext, bool_value)), "", ""},
        {"c", HAS_ARG | OPT_STRING | OPT_SPEC, off(offsetof(TTestContext, names)), "codec", ""},
        {"ar", HAS_ARG | OPT_INT | OPT_SPEC, off(offsetof(TTestContext, rates)), "", ""},
        {"q", HAS_ARG | OPT_DOUBLE | OPT_SPEC, off(offsetof(TTestContext, scales)), "", ""},
        {"frames", HAS_ARG | OPT_INT64 | OPT_SPEC, off(offsetof(TTestContext, frames)), "", ""},
        {"video", OPT_BOOL, dst(&globalBool_), "", ""},
        {"threshold", HAS_ARG | OPT_FLOAT, dst(&globalFloat_), "", ""},
        {"h", HAS_ARG, handler(&handlerResult_, &handlerText_), "handler", ""},
        {"in", HAS_ARG | OPT_PERFILE | OPT_INPUT, handler(&handlerResult_, &handlerText_),
         "input only", ""},
        {},
    };
  }
  // Frees every text that writes may have left in ctx_. names is the only list that owns its
  // values.
  void TearDown() override {
    av::av_freep(&ctx_.string_value);
    FreeList(ctx_.names, true);
    FreeList(ctx_.rates, false);
    FreeList(ctx_.scales, false);
    FreeList(ctx_.frames, false);
    FFmpegTest::TearDown();
  }

  // find_option matches the part of the name before any colon, and returns the terminating row
  // when nothing matches.
  const TOptionDef* Row(const char* name) { return find_option(table_.data(), name); }
  int Write(const char* opt, const char* arg) {
    // The full name, specifier included, is passed on so write_option can split it.
    return write_option(&ctx_, Row(opt), opt, arg);
  }

  TTestContext ctx_;
  int globalBool_ = -1;
  float globalFloat_ = 0;
  int handlerResult_ = 0;
  std::string handlerText_;
  std::vector<THandlerCall> calls_;
  std::vector<TOptionDef> table_;
};

// Returns the exception text, or "no error" when f returns normally, so error messages can be
// compared as strings.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Renders an error code the way write_option's failure line does.
std::string ErrText(int err) {
  std::string text;
  print_error("", err, text);
  return text;
}

TEST_F(OptionWriteTest, StoresEachValueKindAtItsTarget) {
  EXPECT_EQ(Write("i", "42"), 0);
  EXPECT_EQ(ctx_.int_value, 42);
  EXPECT_EQ(Write("i64", "-5000000000"), 0);
  EXPECT_EQ(ctx_.int64_value, -5000000000LL);
  EXPECT_EQ(Write("f", "0.75"), 0);
  EXPECT_FLOAT_EQ(ctx_.float_value, 0.75f);
  EXPECT_EQ(Write("d", "2.5"), 0);
  EXPECT_DOUBLE_EQ(ctx_.double_value, 2.5);
  EXPECT_EQ(Write("shortest", "1"), 0);
  EXPECT_EQ(ctx_.bool_value, 1);
  EXPECT_EQ(Write("video", "0"), 0);
  EXPECT_EQ(globalBool_, 0);
  EXPECT_EQ(Write("threshold", "1.25"), 0);
  EXPECT_FLOAT_EQ(globalFloat_, 1.25f);

  // A second text replaces the first (the first is freed: the sanitizer build sees a leak).
  EXPECT_EQ(Write("s", "first"), 0);
  EXPECT_EQ(Write("s", "second"), 0);
  EXPECT_STREQ(ctx_.string_value, "second");
}

// Times are stored in microseconds. "00:01:02.5" is 62.5 s, which gives 62500000, and "250ms"
// gives 250000.
TEST_F(OptionWriteTest, TimesGoThroughFFmpegsTimeParser) {
  struct {
    const char* text;
    int64_t us;
  } cases[] = {{"1.5", 1500000}, {"00:01:02.5", 62500000}, {"90", 90000000},
               {"-0.25", -250000}, {"250ms", 250000}};
  for (const auto& c : cases) {
    EXPECT_EQ(Write("t", c.text), 0);
    EXPECT_EQ(ctx_.time_value, c.us) << c.text;
  }
  EXPECT_EQ(ErrorOf([&] { Write("t", "1:xx"); }),
            "Invalid duration specification for \"t\": \"1:xx\"");
  // With false as the third argument, the text is read as a date, which is why the failure below
  // says "date specification".
  EXPECT_EQ(parse_time_or_die("ctx", "2020-01-02T03:04:05Z", false), 1577934245000000LL);
  EXPECT_EQ(ErrorOf([] { parse_time_or_die("timestamp", "yesterday", false); }),
            "Invalid date specification for \"timestamp\": \"yesterday\"");
}

// Every bad number raises EConvertError with the conversion's own text. Boolean rows such as
// "shortest" also need an integer, and OPT_SPEC rows such as "ar:a" convert the same way.
TEST_F(OptionWriteTest, BadNumbersRaiseTheConversionError) {
  EXPECT_EQ(ErrorOf([&] { Write("i", "x1"); }), "'x1' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { Write("i64", "12.5"); }), "'12.5' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { Write("shortest", "yes"); }), "'yes' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { Write("d", "1/2"); }), "'1/2' is not a valid floating point value");
  EXPECT_EQ(ErrorOf([&] { Write("ar:a", "fast"); }), "'fast' is not a valid integer value");
  EXPECT_THROW(Write("i", "x1"), EConvertError);
}

// Each occurrence is appended in order with the text after the first colon as its specifier. For
// example "c:v:0" gives "v:0", and a bare "c" gives "".
TEST_F(OptionWriteTest, PerStreamListsKeepEachOccurrenceWithItsSpecifier) {
  EXPECT_EQ(Write("c:a", "libmp3lame"), 0);
  EXPECT_EQ(Write("c", "copy"), 0);
  EXPECT_EQ(Write("c:v:0", "mpeg4"), 0);
  ASSERT_EQ(ctx_.names.nb_opt, 3);
  EXPECT_STREQ(ctx_.names.opt[0].specifier, "a");
  EXPECT_STREQ(ctx_.names.opt[0].u.str, "libmp3lame");
  EXPECT_STREQ(ctx_.names.opt[1].specifier, "");
  EXPECT_STREQ(ctx_.names.opt[1].u.str, "copy");
  EXPECT_STREQ(ctx_.names.opt[2].specifier, "v:0");
  EXPECT_STREQ(ctx_.names.opt[2].u.str, "mpeg4");

  EXPECT_EQ(Write("ar:a", "44100"), 0);
  EXPECT_EQ(Write("q:a", "2.5"), 0);
  EXPECT_EQ(Write("frames:v", "100"), 0);
  ASSERT_EQ(ctx_.rates.nb_opt, 1);
  EXPECT_STREQ(ctx_.rates.opt[0].specifier, "a");
  EXPECT_EQ(ctx_.rates.opt[0].u.i, 44100);
  ASSERT_EQ(ctx_.scales.nb_opt, 1);
  EXPECT_DOUBLE_EQ(ctx_.scales.opt[0].u.dbl, 2.5);
  ASSERT_EQ(ctx_.frames.nb_opt, 1);
  EXPECT_STREQ(ctx_.frames.opt[0].specifier, "v");
  EXPECT_EQ(ctx_.frames.opt[0].u.i64, 100);
}

TEST_F(OptionWriteTest, HandlerGetsContextNameAndArgument) {
  // The handler receives the name exactly as written, specifier included, and the context pointer
  // passed to write_option.
  EXPECT_EQ(Write("h:a", "value"), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].optctx, &ctx_);
  EXPECT_EQ(calls_[0].opt, "h:a");
  EXPECT_EQ(calls_[0].arg, "value");
}

TEST_F(OptionWriteTest, HandlerErrorTextComesBeforeTheFailedToSetLine) {
  CaptureLog(llError);
  handlerResult_ = AVERROR(EINVAL);
  handlerText_ = "Invalid stream map: 9";
  EXPECT_EQ(Write("h", "v"), AVERROR(EINVAL));
  const std::string failed =
      "Failed to set value \"v\" for option \"h\": " + ErrText(AVERROR(EINVAL));
  // The handler's own text comes first and is joined to the failed-to-set line by "\r\n". Only the
  // failed-to-set line is checked in the log.
  EXPECT_EQ(LastOptionErrMsg, "Invalid stream map: 9\r\n" + failed);
  EXPECT_TRUE(Logged(llError, failed));

  // Without a text of its own, the line stands alone; an older text is not kept.
  handlerText_.clear();
  handlerResult_ = AVERROR(ENOMEM);
  LastOptionErrMsg = "stale text of an earlier option";
  EXPECT_EQ(Write("h", "w"), AVERROR(ENOMEM));
  EXPECT_EQ(LastOptionErrMsg,
            "Failed to set value \"w\" for option \"h\": " + ErrText(AVERROR(ENOMEM)));
}

TEST_F(OptionWriteTest, OffsetRowWithoutContextFailsInsteadOfWritingAnywhere) {
  // A row that writes relative to the context refuses a null context, for both plain offset rows
  // and per-stream lists.
  EXPECT_THROW(write_option(nullptr, Row("i"), "i", "1"), std::logic_error);
  EXPECT_THROW(write_option(nullptr, Row("c"), "c:a", "aac"), std::logic_error);
}

// Matching is exact and case-sensitive on the whole name before the colon. A prefix such as "sh"
// or a longer word such as "ca" falls through to the terminating row, whose name is null.
TEST_F(OptionWriteTest, FindOptionComparesTheNameBeforeTheColon) {
  EXPECT_STREQ(Row("c:a")->name, "c");
  EXPECT_STREQ(Row("shortest:x")->name, "shortest");
  EXPECT_EQ(Row("ca")->name, nullptr);
  EXPECT_EQ(Row("sh")->name, nullptr);  // a prefix of a row's name is not that row
  EXPECT_EQ(Row("SHORTEST")->name, nullptr);
  EXPECT_EQ(Row("nothing"), &table_.back());  // the terminating row
}

// parse_option returns how many arguments it consumed: 0 for a Boolean row, 1 for a row with
// HAS_ARG. A Boolean row stores 1 whatever argument it is given, and the "no" prefix stores 0.
TEST_F(OptionWriteTest, ParseOptionHandlesBooleansNoPrefixAndMissingRows) {
  EXPECT_EQ(parse_option(&ctx_, "video", "0", table_.data()), 0);  // the row itself means 1
  EXPECT_EQ(globalBool_, 1);
  EXPECT_EQ(parse_option(&ctx_, "novideo", nullptr, table_.data()), 0);
  EXPECT_EQ(globalBool_, 0);
  EXPECT_EQ(parse_option(&ctx_, "i", "5", table_.data()), 1);  // one argument consumed
  EXPECT_EQ(ctx_.int_value, 5);
  // "no" before a row that is not Boolean keeps the argument as given.
  EXPECT_EQ(parse_option(&ctx_, "noi", "7", table_.data()), 1);
  EXPECT_EQ(ctx_.int_value, 7);

  // An unknown name or a missing argument for a HAS_ARG row returns EINVAL and sets its own
  // message.
  EXPECT_EQ(parse_option(&ctx_, "zzz", "1", table_.data()), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, "Unrecognized option \"zzz\"");
  EXPECT_EQ(parse_option(&ctx_, "i", nullptr, table_.data()), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg, "Missing argument for option \"i\"");
}

TEST_F(OptionWriteTest, ParseOptionFallsBackToTheDefaultRow) {
  // A "default" row replaces the terminator and a new terminator is appended. A name with no row
  // of its own then goes to that handler with the name and argument unchanged, and one argument is
  // consumed.
  table_.back() = TOptionDef{"default", HAS_ARG, {}, "", ""};
  table_.back().u.func_arg = [this](void* o, const char* opt, const char* arg) {
    calls_.push_back({o, opt, arg});
    return 0;
  };
  table_.emplace_back();
  EXPECT_EQ(parse_option(&ctx_, "maxrate", "100", table_.data()), 1);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].opt, "maxrate");
  EXPECT_EQ(calls_[0].arg, "100");
}

TEST_F(OptionWriteTest, LocateOptionStepsOverArgumentsOfUnknownAndArgumentRows) {
  // The arguments are indexed 0 "-maxrate", 1 "loglevel", 2 "-i", 3 "3", 4 "-novideo", 5
  // "-loglevel", 6 "debug".
  TCommandLineArgs args("-maxrate loglevel -i 3 -novideo -loglevel debug");
  // The "loglevel" at index 1 is stepped over as the argument of the unknown "-maxrate", so index
  // 5 is found. "-novideo" matches "video" at 4, and an absent name gives -1.
  EXPECT_EQ(locate_option(args.argc(), args.argv(), table_.data(), "loglevel"), 5);
  EXPECT_EQ(locate_option(args.argc(), args.argv(), table_.data(), "video"), 4);
  EXPECT_EQ(locate_option(args.argc(), args.argv(), table_.data(), "maxrate"), 0);
  EXPECT_EQ(locate_option(args.argc(), args.argv(), table_.data(), "absent"), -1);
}

TEST_F(OptionWriteTest, ParseOptgroupChecksTheDirectionOfFileOptions) {
  TOptionGroup g;
  g.opts.push_back({Row("in"), "in", "x"});
  // The input-only row is refused for an output file before its handler runs. The message names
  // the row and its help text.
  EXPECT_EQ(parse_optgroup(&ctx_, &g, "output file", "out.mp3", OPT_OUTPUT), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg,
            "Option in (input only) cannot be applied to output file out.mp3 -- you are trying "
            "to apply an input option to an output file or vice versa. Move this option before "
            "the file it belongs to.");
  EXPECT_TRUE(calls_.empty());

  EXPECT_EQ(parse_optgroup(&ctx_, &g, "input file", "in.wav", OPT_INPUT), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].arg, "x");

  // The global pass (flags 0) checks no direction.
  TOptionGroup global;
  global.opts.push_back({Row("i"), "i", "3"});
  EXPECT_EQ(parse_optgroup(&ctx_, &global, "global", "", 0), 0);
  EXPECT_EQ(ctx_.int_value, 3);
}

TEST_F(OptionWriteTest, ParseOptgroupStopsAtTheFirstFailingOption) {
  handlerResult_ = AVERROR(EINVAL);
  TOptionGroup g;
  g.opts.push_back({Row("h"), "h", "a"});
  g.opts.push_back({Row("i"), "i", "9"});
  // The handler fails first, so the following "i" option is never applied and int_value keeps its
  // zero.
  EXPECT_EQ(parse_optgroup(&ctx_, &g, "global", "", 0), AVERROR(EINVAL));
  EXPECT_EQ(ctx_.int_value, 0);
}

TEST_F(OptionWriteTest, GrowArrayZeroesNewElementsAndRefusesHugeSizes) {
  int size = 0;
  // New elements are zeroed and size becomes the requested count.
  int* a = grow_array<int>(nullptr, &size, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(size, 3);
  a[0] = 7;
  a = grow_array(a, &size, 6);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(a[0], 7);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(a[i], 0);
  // A smaller request returns the same array and keeps the size.
  EXPECT_EQ(grow_array(a, &size, 2), a);  // never shrinks
  EXPECT_EQ(size, 6);
  // A request too large to allocate throws "Array too big." and leaves size unchanged.
  EXPECT_EQ(ErrorOf([&] { a = grow_array(a, &size, INT_MAX / 4); }), "Array too big.");
  EXPECT_EQ(size, 6);
  av::av_free(a);
}

}  // namespace
