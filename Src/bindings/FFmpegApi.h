// FFmpeg as this program sees it: the 5.1 headers for types, constants and inline helpers, and
// one process-wide pointer per function we call, in namespace av (av::avcodec_open2(...)).
// Nothing links FFmpeg: the pointers are null until the loader has opened the library and
// bound its list (see Binder.h for the list syntax).
#pragma once

#include <type_traits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/avfft.h>
#include <libavcodec/bsf.h>
#include <libavcodec/vorbis_parser.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Some bound functions are deprecated in 5.1 but still what the engine needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace av {
#define BIND_DECLARE_LIST "Src/bindings/avcodec.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/avdevice.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/avfilter.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/avformat.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/avutil.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/swresample.list"
#include "Src/bindings/BindDeclare.inc"
#define BIND_DECLARE_LIST "Src/bindings/swscale.list"
#include "Src/bindings/BindDeclare.inc"

// The lock-manager registration of older FFmpeg generations; 5.1 locks internally and no
// longer exports it, so av::av_lockmgr_register is normally null.
using TLockManagerCallback = int (*)(void** mutex, int op);
}  // namespace av

#pragma GCC diagnostic pop
