// Join mode: the output file opened for the first input is repeated as one segment per
// further input. A segment's records are copies of segment 0's (TOutputFile::CloneForJoin,
// TOutputStream::CloneForJoin) that share its muxer streams and encoders and own nothing of
// them; each takes its data from the streams of its own input.
#include <cstring>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

namespace {

// Gives a free stream of the newest segment the input stream `source`.
void TakeSource(TCustomFFmpegOpt& job, TOutputStream* ost, int source, TInputStream* sync) {
  TInputStream* ist = job.Finput_streams[source].get();
  ost->source_index = source;
  ost->sync_ist = sync;
  ist->discard = 0;
  ist->st->discard = static_cast<AVDiscard>(ist->user_set_discard);
}

}  // namespace

TOutputStream* TCustomFFmpegOpt::find_join_stream(AVFormatContext*, AVMediaType type) {
  const size_t count = Foutput_streams.size();
  const size_t first = count - static_cast<size_t>(Fnb_output_streams_join);
  for (size_t i = first; i < count; ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (ost->enc_ctx->codec_type == type && ost->source_index < 0) return ost;
  }
  return nullptr;
}

int TCustomFFmpegOpt::map_join_streams(TOptionsContext* o, int k) {
  AVFormatContext* oc = Foutput_files[0]->ctx;
  const int S = Fnb_output_streams_join;
  const int segment_file = static_cast<int>(Foutput_files.size());
  for (int j = 0; j < S; ++j) {
    auto clone = TOutputStream::CloneForJoin(*Foutput_streams[j]);
    clone->file_index = segment_file;
    clone->source_index = -1;
    clone->sync_ist = nullptr;
    clone->filter = nullptr;  // a segment gets its own graph when transcoding starts
    Foutput_streams.push_back(std::move(clone));
  }

  const TInputFile* in = Finput_files[k].get();
  const int first = in->ist_index;
  const int last = first + in->nb_streams;
  if (o->nb_stream_maps > 0) {
    for (int i = 0; i < o->nb_stream_maps; ++i) {
      const TStreamMap& map = o->stream_maps[i];
      if (map.disabled || map.linklabel) continue;
      const int source = Finput_files[map.file_index]->ist_index + map.stream_index;
      TInputStream* ist = Finput_streams[source].get();
      if (ist->file_index != k) continue;
      const AVMediaType type = ist->st->codecpar->codec_type;
      if (TypeDisabled(o, type)) continue;
      if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_DATA &&
          type != AVMEDIA_TYPE_SUBTITLE && type != AVMEDIA_TYPE_ATTACHMENT) {
        FLastErrMsg = Format("Cannot map stream #%d:%d - unsupported type.", map.file_index,
                             map.stream_index);
        return -1;
      }
      if (TOutputStream* ost = find_join_stream(oc, type)) {
        TInputStream* sync = Finput_streams[Finput_files[map.sync_file_index]->ist_index +
                                            map.sync_stream_index].get();
        TakeSource(*this, ost, source, sync);
      }
    }
  } else {
    // The choice that made segment 0, over input k; each chosen stream fills the free stream
    // of its type.
    struct {
      AVMediaType type;
      int source;
    } const chosen[] = {{AVMEDIA_TYPE_VIDEO, auto_video_source(o, oc, first, last)},
                        {AVMEDIA_TYPE_AUDIO, auto_audio_source(o, oc, first, last)}};
    for (const auto& c : chosen)
      if (c.source >= 0)
        if (TOutputStream* ost = find_join_stream(oc, c.type))
          TakeSource(*this, ost, c.source, Finput_streams[c.source].get());
    if (!o->subtitle_disable && av::avcodec_find_encoder(oc->oformat->subtitle_codec)) {
      for (int i = first; i < last; ++i) {
        if (Finput_streams[i]->st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
        if (TOutputStream* ost = find_join_stream(oc, AVMEDIA_TYPE_SUBTITLE))
          TakeSource(*this, ost, i, Finput_streams[i].get());
        break;
      }
    }
    const int data = auto_data_source(o, oc, first, last);
    if (data >= 0)
      if (TOutputStream* ost = find_join_stream(oc, AVMEDIA_TYPE_DATA))
        TakeSource(*this, ost, data, Finput_streams[data].get());
  }

  for (size_t i = Foutput_streams.size() - S; i < Foutput_streams.size(); ++i)
    if (Foutput_streams[i]->source_index < 0) {
      FLastErrMsg = "Cannot join files with diffrent steams state";
      return -1;
    }

  auto segment = TOutputFile::CloneForJoin(*Foutput_files[0]);
  segment->ost_index = static_cast<int>(Foutput_streams.size()) - S;
  Foutput_files.push_back(std::move(segment));
  return segment_file;
}

int TCustomFFmpegOpt::setup_join(TOptionsContext* o) {
  Fnb_output_streams_join = static_cast<int>(Foutput_files[0]->ctx->nb_streams);
  for (size_t k = 1; k < Finput_files.size(); ++k) {
    if (map_join_streams(o, static_cast<int>(k)) < 0) {
      FFLogger().Log(this, llError, FLastErrMsg);
      discard_outputs_from(0, 0);  // the output disappears completely
      return -1;
    }
  }
  FOutputDuration = 0;
  for (const auto& f : Finput_files)
    if (f->ctx->duration != AV_NOPTS_VALUE) FOutputDuration += f->ctx->duration;
  if (FOutputDuration == 0) FOutputDuration = -1;
  return 0;
}

void TCustomFFmpegOpt::free_output_streams() {
  // A later segment's record frees only what it got after it was copied; its twin in
  // segment 0 frees the shared rest once.
  for (auto& fg : Ffiltergraphs)
    for (auto& ofilter : fg->outputs) ofilter->ost = nullptr;
  Foutput_streams.clear();
}
