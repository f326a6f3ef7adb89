// -loglevel and -v: they act on the process-wide logger before anything else in an option
// string is parsed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

namespace {

struct TLevelName {
  const char* name;
  int level;
};

// The order here is also the order in which the error text lists the names.
constexpr TLevelName kLevels[] = {
    {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},
};

// A whole decimal number; an empty text is none.
bool ReadLevelNumber(const char* text, int& level) {
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // Refuses an empty text (end == text), trailing characters ("48x") and values outside int32;
  // "48" gives 48.
  if (end == text || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
    return false;
  level = static_cast<int>(n);
  return true;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

int opt_loglevel(void* /*optctx*/, const char* /*opt*/, const char* arg) {
  const char* rest = S(arg);
  // The flags come from avutil when it is loaded, else from the logger's stored flags.
  int flags = av::av_log_get_flags ? av::av_log_get_flags() : FFLogger().LogFlags();
  // "repeat" anywhere in the argument turns off the folding of repeated lines; an argument without
  // it turns folding back on.
  const char* repeat = std::strstr(rest, "repeat");
  if (repeat)
    flags &= ~AV_LOG_SKIP_REPEATED;
  else
    flags |= AV_LOG_SKIP_REPEATED;
  FFLogger().SetLogFlags(flags);

  // Only a leading "repeat" (and one "+") is stripped: "repeat+info" goes on as "info", and a bare
  // "repeat" ends here with just the flags changed.
  if (repeat == rest) {
    rest += 6;
    if (*rest == '+') ++rest;
    if (!*rest) return 0;
  }

  for (const TLevelName& l : kLevels) {
    if (strcasecmp(l.name, rest) == 0) {
      FFLogger().SetLogLevel(AVToLogLevel(l.level));
      return 0;
    }
  }

  int level = 0;
  if (ReadLevelNumber(rest, level)) {
    FFLogger().SetLogLevel(AVToLogLevel(level));
    return 0;
  }

  std::string text = Format("Invalid loglevel \"%s\". Possible levels are numbers or:", rest);
  text += "\r\n";
  for (const TLevelName& l : kLevels) text += Format("\"%s\"", l.name) + "\r\n";
  // The text is kept for this thread and also logged trimmed, with one line feed.
  LastOptionErrMsg = text;
  LogFF(AV_LOG_ERROR, Trimmed(text) + "\n");
  return AVERROR(EINVAL);
}

int parse_loglevel(int argc, char** argv, const TOptionDef* options) {
  // "-v" is looked for only when "-loglevel" is absent.
  int idx = locate_option(argc, argv, options, "loglevel");
  if (idx < 0) idx = locate_option(argc, argv, options, "v");
  // argv[argc] is the splitter's empty entry, so an option at the very end still gets "".
  if (idx >= 0 && idx + 1 <= argc && argv[idx + 1])
    return opt_loglevel(nullptr, "loglevel", argv[idx + 1]);
  // Reached when neither name is found, or when the entry after the option is null.
  return idx;
}
