// Handlers of the global rows: options that act on the job or on the process rather than on
// one file (informational and unsupported options, video sync, complex filter graphs, the
// progress URL, statistics and SDP files, allocation limit, CPU flags).
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"
#include "Src/runtime/URLTargets.h"

using namespace ffmpegopt_detail;

int TCustomFFmpegOpt::opt_not_supported_ignore(void*, const char* opt, const char*) {
  // Only a warning: returning 0 lets parsing go on, where opt_not_supported below returns EINVAL.
  OptionError(this, llWarning, Format("options \"%s\" not supported, ignore", S(opt)));
  return 0;
}

int TCustomFFmpegOpt::opt_not_supported(void*, const char* opt, const char*) {
  OptionError(this, llError, Format("options \"%s\" not supported", S(opt)));
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::opt_noop(void*, const char*, const char*) { return 0; }

int TCustomFFmpegOpt::opt_sameq(void*, const char* opt, const char*) {
  OptionError(this, llWarning,
              Format("Option \"%s\" was removed. If you are looking for an option to preserve "
                     "the quality (which is not what -%s was for), use -qscale 0 or an "
                     "equivalent quality factor option.",
                     S(opt), S(opt)));
  // The message is logged as a warning, yet the handler still returns EINVAL.
  return AVERROR(EINVAL);
}

// -vc and -tvstd go to the job's own dictionaries; only a -target in the same option string
// carries them into the file's.
int TCustomFFmpegOpt::opt_video_channel(void*, const char*, const char* arg) {
  FFLogger().Log(this, llWarning, "This option is deprecated, use -channel.");
  // Stored under the current name through the job's own options, not the file context.
  return FOptions->opt_default("channel", S(arg));
}

int TCustomFFmpegOpt::opt_video_standard(void*, const char*, const char* arg) {
  FFLogger().Log(this, llWarning, "This option is deprecated, use -standard.");
  return FOptions->opt_default("standard", S(arg));
}

namespace {

int ReplaceText(char*& field, const char* arg) {
  // The copy is made before the old text is freed, so on allocation failure the field keeps its
  // old value; a null argument stores an empty string.
  char* copy = av::av_strdup(arg ? arg : "");
  if (!copy) return AVERROR(ENOMEM);
  av::av_freep(&field);
  field = copy;
  return 0;
}

}  // namespace

int TCustomFFmpegOpt::opt_sdp_file(void*, const char*, const char* arg) {
  return ReplaceText(Fsdp_filename, arg);
}

int TCustomFFmpegOpt::opt_vstats_file(void*, const char*, const char* arg) {
  return ReplaceText(Fvstats_filename, arg);
}

int TCustomFFmpegOpt::opt_vstats(void* o, const char* opt, const char*) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  // The name comes from the local clock, e.g. 14:05:09 gives "vstats_140509.log", and is then set
  // as if given to -vstats_file.
  std::strftime(name, sizeof name, "vstats_%H%M%S.log", &local);
  return opt_vstats_file(o, opt, name);
}

int TCustomFFmpegOpt::opt_vsync(void*, const char*, const char* arg) {
  const char* a = S(arg);
  // Names match without regard to case: cfr sets 1, vfr 2, passthrough 0, drop 255.
  if (strcasecmp(a, "cfr") == 0)
    Fvideo_sync_method = 1;
  else if (strcasecmp(a, "vfr") == 0)
    Fvideo_sync_method = 2;
  else if (strcasecmp(a, "passthrough") == 0)
    Fvideo_sync_method = 0;
  else if (strcasecmp(a, "drop") == 0)
    Fvideo_sync_method = 255;

  // The numeric form is tried only while the field still holds -1; "2" sets 2, while "3" or an
  // empty text fails, and the accepted numbers are -1, 0, 1, 2 and 255.
  if (Fvideo_sync_method == -1) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(a, &end, 10);
    const bool number = *a && end && *end == '\0' && errno == 0;
    if (!number || (v != -1 && v != 0 && v != 1 && v != 2 && v != 255)) {
      OptionError(this, llError,
                  Format("The value for \"%s\" was \"%s\" which is invalid", "vsync", a));
      return AVERROR(EINVAL);
    }
    Fvideo_sync_method = static_cast<int>(v);
  }
  return 0;
}

int TCustomFFmpegOpt::opt_filter_complex(void*, const char*, const char* arg) {
  auto graph = std::make_unique<TFilterGraph>();
  // The index is taken before the push, so it equals the graph's position in Ffiltergraphs,
  // starting at 0; on ENOMEM the unique_ptr frees the graph.
  graph->index = static_cast<int>(Ffiltergraphs.size());
  graph->graph_desc = av::av_strdup(S(arg));
  if (!graph->graph_desc) return AVERROR(ENOMEM);
  Ffiltergraphs.push_back(std::move(graph));
  return 0;
}

int TCustomFFmpegOpt::opt_filter_complex_script(void*, const char*, const char* arg) {
  // The file's whole text becomes the graph description; a failed read is recorded in
  // LastOptionErrMsg rather than through OptionError.
  char* text = read_file(S(arg));
  if (!text) {
    LastOptionErrMsg = Format("Error opening file %s.", S(arg));
    return AVERROR(EINVAL);
  }
  auto graph = std::make_unique<TFilterGraph>();
  graph->index = static_cast<int>(Ffiltergraphs.size());
  graph->graph_desc = text;
  Ffiltergraphs.push_back(std::move(graph));
  return 0;
}

int TCustomFFmpegOpt::opt_progress(void*, const char*, const char* arg) {
  // "-" means standard output through the "pipe:" protocol; the clash checks below still use the
  // text as given.
  const std::string url = (S(arg) == std::string("-")) ? "pipe:" : S(arg);
  // Opening empties the file at once: never one that a job reads.
  const TNamedFile file{S(arg), "-progress", URLTargets(url, true)};
  std::string refused = NamedFilesClash(file);
  // The callback is asked only when no clash with the job's named files was found; any non-empty
  // answer refuses the target.
  if (refused.empty() && FCheckNamedFiles) refused = FCheckNamedFiles(&file, false);
  if (!refused.empty()) {
    OptionError(this, llError, refused);
    return AVERROR(EINVAL);
  }
  AVIOContext* avio = nullptr;
  // The last-write time is reset just before the open, which passes FWriteCallback as its
  // interrupt callback.
  FLastWrite = av::av_gettime_relative();
  const int ret = av::avio_open2(&avio, url.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  if (ret < 0) {
    OptionError(this, llError, Format("Failed to open progress URL \"%s\": %s", url.c_str(),
                                      ErrorText(ret).c_str()));
    return ret;
  }
  // A second -progress replaces the first; the first is closed, not leaked.
  if (Fprogress_avio) av::avio_closep(&Fprogress_avio);
  Fprogress_avio = avio;
  Fprogress_url = url;
  return 0;
}

int TCustomFFmpegOpt::opt_max_alloc(void*, const char*, const char* arg) {
  const char* a = S(arg);
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(a, &end, 10);
  // Only a whole decimal number is taken, so "", "64k" and out-of-range text are refused; the
  // value goes to av_max_alloc as a byte count.
  if (!*a || !end || *end != '\0' || errno == ERANGE) {
    OptionError(this, llFatal, Format("Invalid max_alloc \"%s\".", a));
    return AVERROR(EINVAL);
  }
  av::av_max_alloc(static_cast<size_t>(v));
  return 0;
}

int TCustomFFmpegOpt::opt_cpuflags(void*, const char*, const char* arg) {
  // Parsing starts from the current flags, so the argument can add or remove flags relative to
  // them; they are forced only when the whole text parsed.
  unsigned flags = static_cast<unsigned>(av::av_get_cpu_flags());
  const int ret = av::av_parse_cpu_caps(&flags, S(arg));
  if (ret < 0) {
    std::string text;
    print_error(Format("Failed to parse cpu flags \"%s\"", S(arg)), ret, text);
    OptionError(this, llFatal, text);
    return ret;
  }
  av::av_force_cpu_flags(static_cast<int>(flags));
  return 0;
}
