// Picking the codec options for one stream, per-stream dictionaries for probing, and reading a
// whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "OptionTestSupport.h"
#include "Src/runtime/FFOptions.h"

namespace {

using TDict = std::map<std::string, std::string>;

// Walks every entry (empty key with AV_DICT_IGNORE_SUFFIX matches all). The sorted std::map makes
// comparisons independent of dictionary order.
TDict ToMap(const AVDictionary* d) {
  TDict out;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) out[e->key] = e->value;
  return out;
}

// Builds a fresh dictionary that the caller must free.
AVDictionary* FromMap(const TDict& m) {
  AVDictionary* d = nullptr;
  for (const auto& [k, v] : m) av::av_dict_set(&d, k.c_str(), v.c_str(), 0);
  return d;
}

// A format context with an AAC audio stream, an MPEG-4 video stream and a data stream without
// codec; an output context when `output`, else an input context.
class OptionStreamsTest : public option_test::FFmpegTest {
 protected:
  // An output context gets the matroska muxer, so filtering treats its streams as encoded; an
  // input context has no format set. Each stream sets only codec_type and codec_id, in the order
  // audio, video, data, so their indices are 0, 1 and 2.
  void MakeContext(bool output) {
    ctx_ = av::avformat_alloc_context();
    ASSERT_NE(ctx_, nullptr);
    if (output) {
      ctx_->oformat = av::av_guess_format("matroska", nullptr, nullptr);
      ASSERT_NE(ctx_->oformat, nullptr);
    }
    const std::pair<AVMediaType, AVCodecID> streams[] = {
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AAC},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG4},
        {AVMEDIA_TYPE_DATA, AV_CODEC_ID_NONE}};
    for (const auto& [type, id] : streams) {
      AVStream* st = av::avformat_new_stream(ctx_, nullptr);
      ASSERT_NE(st, nullptr);
      st->codecpar->codec_type = type;
      st->codecpar->codec_id = id;
    }
  }
  // Copies the filtered dictionary into a map and frees both dictionaries. The input is freed even
  // when filter_codec_opts throws, because MalformedSpecifierRaises expects that exception to pass
  // through.
  TDict Filter(const TDict& opts, int stream) {
    AVDictionary* in = FromMap(opts);
    AVStream* st = ctx_->streams[stream];
    AVDictionary* out = nullptr;
    try {
      out = filter_codec_opts(in, st->codecpar->codec_id, ctx_, st, nullptr);
    } catch (...) {
      av::av_dict_free(&in);
      throw;
    }
    TDict result = ToMap(out);
    av::av_dict_free(&out);
    av::av_dict_free(&in);
    return result;
  }
  void TearDown() override {
    if (ctx_) av::avformat_free_context(ctx_);
    FFmpegTest::TearDown();
  }

  AVFormatContext* ctx_ = nullptr;
};

TEST_F(OptionStreamsTest, OutputStreamsGetTheEncoderOptionsOfTheirType) {
  MakeContext(true);
  const TDict opts = {{"b:a", "128k"}, {"b:v", "1M"},       {"maxrate:0", "500k"},
                      {"vg", "300"},   {"ar", "44100"},     {"aac_coder", "fast"}};
  // For the AAC audio stream, "b:a" and "maxrate:0" (stream index 0) match and lose their
  // specifier. "ar" and the encoder-private "aac_coder" are kept, while "b:v" and "vg" are left
  // out.
  EXPECT_EQ(Filter(opts, 0), (TDict{{"b", "128k"}, {"maxrate", "500k"}, {"ar", "44100"},
                                    {"aac_coder", "fast"}}));
  // For the MPEG-4 video stream, "b:v" becomes "b" and "vg" becomes "g". Audio-only options such
  // as "ar" are dropped.
  EXPECT_EQ(Filter(opts, 1), (TDict{{"b", "1M"}, {"g", "300"}}));
  // Without a codec every option whose specifier matches is kept as written.
  EXPECT_EQ(Filter(opts, 2), (TDict{{"vg", "300"}, {"ar", "44100"}, {"aac_coder", "fast"}}));
}

TEST_F(OptionStreamsTest, InputStreamsGetTheDecoderOptions) {
  MakeContext(false);
  const TDict opts = {{"b:a", "128k"}, {"err_detect", "crccheck"}, {"ar", "22050"},
                      {"aac_coder", "fast"}};
  // On input, "aac_coder" is dropped from the audio stream as well as the video one, and "b:a"
  // reaches neither. "ar" stays only on the audio stream.
  EXPECT_EQ(Filter(opts, 0), (TDict{{"err_detect", "crccheck"}, {"ar", "22050"}}));
  EXPECT_EQ(Filter(opts, 1), (TDict{{"err_detect", "crccheck"}}));
}

TEST_F(OptionStreamsTest, MalformedSpecifierRaises) {
  MakeContext(true);
  try {
    // The "ar" entry is sorted first and matches, so the bad specifier on "b:xyz" is still reached
    // and raises.
    Filter({{"ar", "8000"}, {"b:xyz", "1"}}, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid stream specification");
  }
  // check_stream_specifier returns a negative value for a malformed specifier, a positive value
  // for a match and 0 for a valid specifier that does not match.
  EXPECT_LT(check_stream_specifier(ctx_, ctx_->streams[0], "xyz"), 0);
  EXPECT_GT(check_stream_specifier(ctx_, ctx_->streams[0], "a"), 0);
  EXPECT_EQ(check_stream_specifier(ctx_, ctx_->streams[0], "v"), 0);
}

TEST_F(OptionStreamsTest, FindStreamInfoOptionsHasOneDictionaryPerStream) {
  MakeContext(false);
  AVDictionary* codecOpts = FromMap({{"err_detect", "crccheck"}, {"ar:a", "22050"}});
  // Returns one dictionary per stream, indexed like ctx_->streams. "ar:a" reaches only the audio
  // stream, with its specifier removed.
  AVDictionary** perStream = setup_find_stream_info_opts(ctx_, codecOpts);
  ASSERT_NE(perStream, nullptr);
  EXPECT_EQ(ToMap(perStream[0]), (TDict{{"err_detect", "crccheck"}, {"ar", "22050"}}));
  EXPECT_EQ(ToMap(perStream[1]), (TDict{{"err_detect", "crccheck"}}));
  EXPECT_EQ(ToMap(perStream[2]), (TDict{{"err_detect", "crccheck"}}));
  // The caller owns each dictionary and the array itself.
  for (unsigned i = 0; i < ctx_->nb_streams; ++i) av::av_dict_free(&perStream[i]);
  av::av_free(perStream);

  AVFormatContext* empty = av::avformat_alloc_context();
  // A context with no streams yields null instead of an empty array.
  EXPECT_EQ(setup_find_stream_info_opts(empty, codecOpts), nullptr);
  av::avformat_free_context(empty);
  av::av_dict_free(&codecOpts);
}

class OptionReadFileTest : public option_test::FFmpegTest {
 protected:
  void SetUp() override {
    FFmpegTest::SetUp();
    // The folder name includes the process id, so test runs in separate processes use separate
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("cadenzo-readfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    FFmpegTest::TearDown();
  }
  std::string Write(const char* name, const std::string& data) {
    const auto path = dir_ / name;
    // Binary mode writes the bytes unchanged, including the embedded NUL.
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(OptionReadFileTest, ReadsTheWholeFileZeroTerminated) {
  // Ten bytes with a NUL inside them: the reader must not stop at that NUL.
  const std::string data("anull=a\0b\n", 10);
  char* buf = nullptr;
  int size = 0;
  ASSERT_EQ(cmdutils_read_file(Write("script.txt", data).c_str(), &buf, &size), 0);
  // The size counts the added terminator: 10 bytes plus 1 gives 11.
  EXPECT_EQ(size, 11);
  EXPECT_EQ(std::string(buf, 10), data);
  EXPECT_EQ(buf[10], '\0');
  av::av_free(buf);

  ASSERT_EQ(cmdutils_read_file(Write("empty.txt", "").c_str(), &buf, &size), 0);
  // An empty file still yields a one-byte buffer holding only the terminator.
  EXPECT_EQ(size, 1);
  EXPECT_EQ(buf[0], '\0');
  av::av_free(buf);
}

TEST_F(OptionReadFileTest, FailuresAreNegativeAndLogged) {
  CaptureLog(llError);
  // buf starts non-null, so the test can see the failing call reset it to null.
  char* buf = reinterpret_cast<char*>(1);
  int size = 0;
  const std::string missing = (dir_ / "missing.txt").string();
  EXPECT_EQ(cmdutils_read_file(missing.c_str(), &buf, &size), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_TRUE(Logged(llError, "Cannot read file \"" + missing + "\""));

  // A folder opens but cannot be read as a file.
  EXPECT_LT(cmdutils_read_file(dir_.string().c_str(), &buf, &size), 0);
  // A folder fails at the read step, reported as "IO error", and leaves buf null.
  EXPECT_EQ(buf, nullptr);
  EXPECT_TRUE(Logged(llError, "IO error"));
}

}  // namespace
