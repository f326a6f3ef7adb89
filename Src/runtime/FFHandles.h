// Owning handles for FFmpeg objects: std::unique_ptr with a deleter that calls the bound free
// function, so that every early return and every exception frees what was made so far.
// A handle owns its object outright. A record that only refers to an object another record
// owns (a join segment to segment 0, a stream to its file's context) holds a plain pointer.
// The deleters call through the run-time binders; a handle must therefore be emptied before
// its library is unloaded, which the components guarantee by freeing everything on destroy.
#pragma once

#include <memory>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/UnicodeProtocol.h"

namespace ff {

struct InputFormatDeleter {
  // Inputs are opened through OpenUnicodeInput and must close through its partner.
  void operator()(AVFormatContext* p) const { CloseUnicodeInput(&p); }
};
struct OutputFormatDeleter {
  void operator()(AVFormatContext* p) const { av::avformat_free_context(p); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* p) const { av::avcodec_free_context(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* p) const { av::av_frame_free(&p); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av::av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* p) const { av::swr_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* p) const { av::sws_freeContext(p); }
};
struct FilterGraphDeleter {
  void operator()(AVFilterGraph* p) const { av::avfilter_graph_free(&p); }
};
struct FilterInOutDeleter {
  void operator()(AVFilterInOut* p) const { av::avfilter_inout_free(&p); }
};
struct BsfDeleter {
  void operator()(AVBSFContext* p) const { av::av_bsf_free(&p); }
};
struct DictDeleter {
  void operator()(AVDictionary* p) const { av::av_dict_free(&p); }
};
struct AvMemDeleter {
  void operator()(void* p) const { av::av_free(p); }
};

using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphDeleter>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using DictPtr = std::unique_ptr<AVDictionary, DictDeleter>;
template <typename T>
using AvMemPtr = std::unique_ptr<T, AvMemDeleter>;

// A decoded subtitle is a value the decoder fills in place: this frees its rectangles when the
// scope that holds it ends, an exception included. Freeing twice is harmless (the free
// clears it), so code that frees early may keep doing so.
class SubtitleGuard {
 public:
  explicit SubtitleGuard(AVSubtitle& s) : s_(s) {}
  SubtitleGuard(const SubtitleGuard&) = delete;
  SubtitleGuard& operator=(const SubtitleGuard&) = delete;
  ~SubtitleGuard() { av::avsubtitle_free(&s_); }

 private:
  AVSubtitle& s_;
};

// A dictionary that FFmpeg fills through an AVDictionary** and may replace or free on the way
// (avcodec_open2, avformat_write_header): hand it out with Slot(), and the handle still frees
// whatever is left afterwards.
class DictSlot {
 public:
  DictSlot() = default;
  explicit DictSlot(AVDictionary* d) : d_(d) {}
  DictSlot(const DictSlot&) = delete;
  DictSlot& operator=(const DictSlot&) = delete;
  ~DictSlot() { av::av_dict_free(&d_); }
  AVDictionary** Slot() { return &d_; }
  AVDictionary* Get() const { return d_; }
  AVDictionary* Release() {
    AVDictionary* d = d_;
    d_ = nullptr;
    return d;
  }

 private:
  AVDictionary* d_ = nullptr;
};

}  // namespace ff
