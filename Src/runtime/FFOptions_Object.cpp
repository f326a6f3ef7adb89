// TFFOptions: the option dictionaries of one media object and the routing of options that no
// table knows to FFmpeg's codec, format, scaler and resampler classes.
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

namespace {

// After the libraries were unloaded nothing can be freed any more; the pointers are dropped.
void FreeDict(AVDictionary*& d) {
  if (d && av::av_dict_free) av::av_dict_free(&d);
  d = nullptr;
}

void FreeSws(SwsContext*& c) {
  if (c && av::sws_freeContext) av::sws_freeContext(c);
  c = nullptr;
}

void FreeGroup(TOptionGroup& g) {
  g.opts.clear();
  FreeDict(g.codec_opts);
  FreeDict(g.format_opts);
  FreeDict(g.resample_opts);
  FreeSws(g.sws_opts);
  FreeDict(g.swr_opts);
}

// Flags-type options collect every value given ("+a" then "+b"), others keep the last.
int DictFlags(const AVOption* o) { return o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0; }

int SettingFailed(const char* opt, int ret) {
  LastOptionErrMsg = Format("Error setting option \"%s\"", opt);
  LogFF(AV_LOG_ERROR, LastOptionErrMsg + "\n");
  return ret;
}

// A small scaler context that only collects scaler options for the file's scalers.
SwsContext* NewScalerContext(int flags) {
  NeedLib(reinterpret_cast<const void*>(av::sws_getContext), "swscale");
  return av::sws_getContext(16, 16, AVPixelFormat(0), 16, 16, AVPixelFormat(0), flags, nullptr,
                            nullptr, nullptr);
}

constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

}  // namespace

TFFOptions::~TFFOptions() { uninit_parse_context(); }

void TFFOptions::init_opts() {
  uninit_opts();
  if (!FScalerOnDemand) Fsws_opts = NewScalerContext(Fsws_flags);
}

void TFFOptions::uninit_opts() {
  FreeSws(Fsws_opts);
  FreeDict(Fswr_opts);
  FreeDict(Fformat_opts);
  FreeDict(Fcodec_opts);
  FreeDict(Fresample_opts);
}

void TFFOptions::init_parse_context() {
  uninit_parse_context();
  Foctx = TOptionParseContext{};
  init_opts();
}

void TFFOptions::uninit_parse_context() {
  FreeGroup(Foctx.file_opts);
  FreeGroup(Foctx.global_opts);
  uninit_opts();
}

int TFFOptions::opt_default(const std::string& opt, const std::string& arg) {
  return opt_default(opt.c_str(), arg.c_str());
}

int TFFOptions::opt_default(const char* opt, const char* arg) {
  opt = S(opt);
  arg = S(arg);
  NeedLib(reinterpret_cast<const void*>(av::avcodec_get_class), "avcodec");
  NeedLib(reinterpret_cast<const void*>(av::avformat_get_class), "avformat");
  NeedLib(reinterpret_cast<const void*>(av::sws_get_class), "swscale");
  NeedLib(reinterpret_cast<const void*>(av::swr_get_class), "swresample");

  if (std::strcmp(opt, "debug") == 0 || std::strcmp(opt, "fdebug") == 0)
    FFLogger().SetLogLevel(llDebug);

  std::string stripped(opt, std::strcspn(opt, ":"));
  if (stripped.size() > 127) stripped.resize(127);

  const AVClass* cc = av::avcodec_get_class();
  const AVClass* fc = av::avformat_get_class();
  const AVClass* sc = av::sws_get_class();
  const AVClass* swr_class = av::swr_get_class();
  bool consumed = false;
  const AVOption* o = nullptr;

  if ((o = opt_find(&cc, stripped.c_str(), nullptr, 0, kSearch)) ||
      ((opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's') &&
       (o = opt_find(&cc, opt + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ)))) {
    if (const int ret = av::av_dict_set(&Fcodec_opts, opt, arg, DictFlags(o)); ret < 0)
      return ret;
    consumed = true;
  }
  if ((o = opt_find(&fc, opt, nullptr, 0, kSearch))) {
    if (const int ret = av::av_dict_set(&Fformat_opts, opt, arg, DictFlags(o)); ret < 0)
      return ret;
    if (consumed)
      LogFF(AV_LOG_VERBOSE, Format("Routing option %s to both codec and muxer layer\n", opt));
    consumed = true;
  }
  if (!consumed && opt_find(&sc, opt, nullptr, 0, kSearch)) {
    if (!Fsws_opts)  // routing before any parse context was set up
      Fsws_opts = NewScalerContext(Fsws_flags);
    if (!Fsws_opts) return SettingFailed(opt, AVERROR(ENOMEM));
    const int ret = av::av_opt_set(Fsws_opts, opt, arg, 0);
    if (ret < 0) return SettingFailed(opt, ret);
    // A scaler option is as much consumed as a codec or format option; without this, a
    // valid "-sws_flags bicubic" would be reported as an unknown option.
    consumed = true;
  }
  if (!consumed && (o = opt_find(&swr_class, opt, nullptr, 0, kSearch))) {
    SwrContext* swr = av::swr_alloc();
    if (!swr) return SettingFailed(opt, AVERROR(ENOMEM));
    const int ret = av::av_opt_set(swr, opt, arg, 0);
    av::swr_free(&swr);
    if (ret < 0) return SettingFailed(opt, ret);
    if (const int set = av::av_dict_set(&Fswr_opts, opt, arg, DictFlags(o)); set < 0)
      return set;
    consumed = true;
  }
  return consumed ? 0 : OPTION_NOT_FOUND;
}
