// The option layer shared by every media object: splitting an option string into arguments,
// option-table rows and their flag bits, storing a value into a row's target, sorting parsed
// options into the global and the per-file group, routing options that no table knows to
// FFmpeg's codec, format, scaler and resampler classes, and picking the codec options that
// apply to one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVDictionary;
struct AVOption;
struct AVFormatContext;
struct AVStream;
struct AVCodec;
struct SwsContext;

// ---- Flag bits of TOptionDef::flags -------------------------------------------------------
constexpr int HAS_ARG = 0x1;
constexpr int OPT_BOOL = 0x2;
constexpr int OPT_EXPERT = 0x4;
constexpr int OPT_STRING = 0x8;
constexpr int OPT_VIDEO = 0x10;
constexpr int OPT_AUDIO = 0x20;
constexpr int OPT_INT = 0x80;
constexpr int OPT_FLOAT = 0x100;
constexpr int OPT_SUBTITLE = 0x200;
constexpr int OPT_INT64 = 0x400;
constexpr int OPT_EXIT = 0x800;
constexpr int OPT_DATA = 0x1000;
constexpr int OPT_PERFILE = 0x2000;
constexpr int OPT_OFFSET = 0x4000;
constexpr int OPT_SPEC = 0x8000;
constexpr int OPT_TIME = 0x10000;
constexpr int OPT_DOUBLE = 0x20000;
constexpr int OPT_INPUT = 0x40000;
constexpr int OPT_OUTPUT = 0x80000;

// FFmpeg's option-not-found code, the result of routing a name that no class knows.
constexpr int OPTION_NOT_FOUND = -1414549496;

// A handler row's callable: (option context or nullptr, option name as written, argument).
// It is bound to its owner (typically a lambda capturing the job) and returns 0 or a
// negative FFmpeg error number.
using TOptionHandler = std::function<int(void* optctx, const char* opt, const char* arg)>;

// Which member is meaningful follows from the row's flags: `off` with OPT_OFFSET or OPT_SPEC,
// `func_arg` for handler rows, `dst_ptr` for every other row.
struct TOptionDefUnion {
  void* dst_ptr = nullptr;
  TOptionHandler func_arg;
  size_t off = 0;  // byte offset into the option context
};

// One row of an option table; a table ends with a row whose `name` is nullptr.
struct TOptionDef {
  const char* name = nullptr;
  int flags = 0;
  TOptionDefUnion u;
  const char* help = nullptr;
  const char* argname = nullptr;
};

// One element of a per-stream list: the stream specifier ("" when none; FFmpeg-allocated)
// and the value. Elements are grown with grow_array, so the type stays trivially copyable.
struct TSpecifierOpt {
  char* specifier;
  union {
    char* str;  // FFmpeg-allocated
    int i;
    int64_t i64;
    float f;
    double dbl;
  } u;
};

// The target of an OPT_SPEC row: the element array and its count.
struct TSpecifierOptList {
  TSpecifierOpt* opt = nullptr;
  int nb_opt = 0;
};

// One parsed option: the matched row, the name as written ("c:a") and the argument.
struct TOption {
  const TOptionDef* opt = nullptr;
  std::string key;
  std::string val;
};

struct TOptionGroup {
  std::vector<TOption> opts;
  AVDictionary* codec_opts = nullptr;
  AVDictionary* format_opts = nullptr;
  AVDictionary* resample_opts = nullptr;
  SwsContext* sws_opts = nullptr;
  AVDictionary* swr_opts = nullptr;
  // The option string's parse has handed the group its dictionaries (finish_group): later
  // routing belongs to the file.
  bool finished = false;
};

// One file group only: a job parses one option string per file.
struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroup file_opts;
};

// The text of the last option error of the calling thread. Each thread has its own, so that a
// job and the player parsing at the same time cannot tear it; a caller copies it right after
// the failing call, on the same thread.
extern thread_local std::string LastOptionErrMsg;

// Raised for an option value that is not a number of the row's kind.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Splitting ----------------------------------------------------------------------------
// Splits `cmd` by the Windows command-line rules. First call with argv and args nullptr to
// count; then again with room for `numargs` pointers and `numchars` bytes. After the last
// argument one more entry points to an empty text and is counted: argc = numargs - 1.
void ParseCommandLine(const char* cmd, char** argv, char* args, int& numargs, int& numchars);

// Both passes of ParseCommandLine into one owned block; argv()[argc()] is the empty extra entry.
class TCommandLineArgs {
 public:
  explicit TCommandLineArgs(const std::string& cmd);
  int argc() const { return numargs_ - 1; }
  char** argv() { return argv_.data(); }
  std::vector<std::string> ToVector() const;  // all entries including the extra one

 private:
  int numargs_ = 0;
  std::vector<char*> argv_;
  std::vector<char> chars_;
};

// ---- Numbers and times --------------------------------------------------------------------
// Decimal numbers with an optional multiplier suffix ("100k", "1Ki", "1kB", "-6dB");
// integers must come out whole and in range; floats take "." and the locale's decimal
// separator. Bad text raises EConvertError.
int32_t parse_number_int(const char* text);
int64_t parse_number_int64(const char* text);
float parse_number_float(const char* text);
double parse_number_double(const char* text);
// The same with an explicit locale separator (the ones above read it from localeconv()).
float parse_number_float(const char* text, const char* decimal_point);
double parse_number_double(const char* text, const char* decimal_point);

// Microseconds through av_parse_time; raises std::runtime_error when the text is no time.
int64_t parse_time_or_die(const char* context, const char* timestr, bool is_duration);

// ---- Tables and parsing -------------------------------------------------------------------
// Functions taking (argc, argv) read argv[argc] too: the splitter's empty extra entry (or
// nullptr), so that an option at the very end gets an empty argument.
// The row whose name equals `name` up to its first ":", else the terminating row.
const TOptionDef* find_option(const TOptionDef* options, const char* name);
int locate_option(int argc, char** argv, const TOptionDef* options, const char* optname);
int parse_loglevel(int argc, char** argv, const TOptionDef* options);
int opt_loglevel(void* optctx, const char* opt, const char* arg);

int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg);
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options);
// kind: "global", "input file" or "output file"; flags: OPT_INPUT, OPT_OUTPUT or 0.
int parse_optgroup(void* optctx, TOptionGroup* g, const char* kind, const char* name, int flags);

// ---- FFmpeg option classes ----------------------------------------------------------------
const AVOption* opt_find(void* obj, const char* name, const char* unit, int opt_flags,
                         int search_flags);
// A new dictionary (the caller frees it) with the entries of `opts` that apply to stream `st`.
AVDictionary* filter_codec_opts(AVDictionary* opts, AVCodecID codec_id, AVFormatContext* s,
                                AVStream* st, const AVCodec* codec);
// One dictionary per stream in an FFmpeg-allocated array; nullptr without streams.
AVDictionary** setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts);
int check_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec);

// ---- Memory and files ---------------------------------------------------------------------
// Grows an FFmpeg-allocated array to new_size zeroed elements; raises std::runtime_error.
void* grow_array(void* array, int elem_size, int* size, int new_size);
template <class T>
T* grow_array(T* array, int* size, int new_size) {
  static_assert(std::is_trivially_copyable_v<T>, "grow_array moves elements bytewise");
  return static_cast<T*>(grow_array(static_cast<void*>(array), static_cast<int>(sizeof(T)),
                                    size, new_size));
}
// The whole file in an FFmpeg-allocated, zero-terminated buffer; size counts the terminator.
int cmdutils_read_file(const char* filename, char** buf, int* size);

// ---- The option dictionaries of one media object ------------------------------------------
class TFFOptions {
 public:
  TFFOptions() = default;
  ~TFFOptions();
  TFFOptions(const TFFOptions&) = delete;
  TFFOptions& operator=(const TFFOptions&) = delete;

  void init_opts();
  void uninit_opts();
  void init_parse_context();
  void uninit_parse_context();

  // Routes an option that no table knows; 0 when consumed, else a negative error number.
  int opt_default(const char* opt, const char* arg);
  int opt_default(const std::string& opt, const std::string& arg);

  // Records table options in the parse context and applies every other option at once.
  // `inout` is accepted and not used.
  int parse_options(void* optctx, int argc, char** argv, const TOptionDef* options,
                    const std::string& inout, bool AReturnOnInvalidOption);

  TOptionParseContext& OptionParseContext() { return Foctx; }

  int Fsws_flags = 4;  // bicubic
  // When set, init_opts makes no scaler context and the first scaler option routed makes
  // one; a missing context stands for the default flags (Fsws_flags). A job parses an option
  // string for every file it opens, most name no scaler option, and a scaler context is a
  // large block to allocate and clear each time.
  bool FScalerOnDemand = false;
  SwsContext* Fsws_opts = nullptr;
  AVDictionary* Fswr_opts = nullptr;
  AVDictionary* Fformat_opts = nullptr;
  AVDictionary* Fcodec_opts = nullptr;
  AVDictionary* Fresample_opts = nullptr;
  TOptionParseContext Foctx;

 protected:
  void finish_group();
  void add_opt(const TOptionDef* option, const char* key, const char* value);
};
