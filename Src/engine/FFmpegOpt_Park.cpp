// A job waiting for its turn: what it lets go of and how it takes it up again.
//
// A batch of a whole music library is tens of thousands of waiting jobs, so a waiting one
// keeps only what its callers read: each input's stream information in a shell context (no
// I/O, no packets, no parser), its records and options, and its output's muxer with the file
// already made. An input is read again from its start when the job is to run, opened and
// probed with the very options of the first time, so that the demuxer stands where the first
// probe left it and the job writes the same bytes as one that never waited.
#include <cerrno>
#include <cstring>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FormatTargets.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "platform/Format.h"
#include "platform/MainThread.h"

using namespace ffmpegopt_detail;
using platform::Format;

namespace {

// A copy of d; ok turns false when memory ran out.
AVDictionary* CopyDict(const AVDictionary* d, bool& ok) {
  AVDictionary* copy = nullptr;
  if (d && av::av_dict_copy(&copy, d, 0) < 0) {
    av::av_dict_free(&copy);
    ok = false;
  }
  return copy;
}

template <class T>
T** NewArray(unsigned count) {
  return count ? static_cast<T**>(av::av_mallocz(sizeof(T*) * count)) : nullptr;
}

// The stream information of `ic` in a context of its own without I/O. Null when memory ran
// out (the input then stays open).
AVFormatContext* MakeShellContext(const AVFormatContext* ic) {
  AVFormatContext* s = av::avformat_alloc_context();
  if (!s) return nullptr;
  bool ok = true;
  s->iformat = ic->iformat;
  s->url = ic->url ? av::av_strdup(ic->url) : nullptr;
  ok = ok && (!ic->url || s->url);
  s->ctx_flags = ic->ctx_flags;
  s->start_time = ic->start_time;
  s->duration = ic->duration;
  s->bit_rate = ic->bit_rate;
  s->packet_size = ic->packet_size;
  s->start_time_realtime = ic->start_time_realtime;
  s->duration_estimation_method = ic->duration_estimation_method;
  s->probe_score = ic->probe_score;
  s->metadata = ic->metadata ? CopyDict(ic->metadata, ok) : nullptr;
  for (unsigned i = 0; ok && i < ic->nb_streams; ++i) {
    const AVStream* from = ic->streams[i];
    AVStream* st = av::avformat_new_stream(s, nullptr);
    if (!st || av::avcodec_parameters_copy(st->codecpar, from->codecpar) < 0) {
      ok = false;
      break;
    }
    st->id = from->id;
    st->time_base = from->time_base;
    st->start_time = from->start_time;
    st->duration = from->duration;
    st->nb_frames = from->nb_frames;
    st->disposition = from->disposition;
    st->discard = from->discard;
    st->sample_aspect_ratio = from->sample_aspect_ratio;
    st->avg_frame_rate = from->avg_frame_rate;
    st->r_frame_rate = from->r_frame_rate;
    st->event_flags = from->event_flags;
    st->pts_wrap_bits = from->pts_wrap_bits;
    st->metadata = from->metadata ? CopyDict(from->metadata, ok) : nullptr;
    if (from->attached_pic.size > 0 &&
        av::av_packet_ref(&st->attached_pic, &from->attached_pic) < 0)
      ok = false;
  }
  // Chapters and programs are freed with the context as FFmpeg's own (av_free'd records).
  if (ok && ic->nb_chapters) {
    s->chapters = NewArray<AVChapter>(ic->nb_chapters);
    ok = s->chapters != nullptr;
    for (unsigned i = 0; ok && i < ic->nb_chapters; ++i) {
      auto* c = static_cast<AVChapter*>(av::av_mallocz(sizeof(AVChapter)));
      if (!c) {
        ok = false;
        break;
      }
      const AVChapter* from = ic->chapters[i];
      c->id = from->id;
      c->time_base = from->time_base;
      c->start = from->start;
      c->end = from->end;
      c->metadata = from->metadata ? CopyDict(from->metadata, ok) : nullptr;
      s->chapters[s->nb_chapters++] = c;
    }
  }
  if (ok && ic->nb_programs) {
    s->programs = NewArray<AVProgram>(ic->nb_programs);
    ok = s->programs != nullptr;
    for (unsigned i = 0; ok && i < ic->nb_programs; ++i) {
      auto* p = static_cast<AVProgram*>(av::av_mallocz(sizeof(AVProgram)));
      if (!p) {
        ok = false;
        break;
      }
      const AVProgram* from = ic->programs[i];
      s->programs[s->nb_programs++] = p;
      p->id = from->id;
      p->flags = from->flags;
      p->discard = from->discard;
      p->program_num = from->program_num;
      p->pmt_pid = from->pmt_pid;
      p->pcr_pid = from->pcr_pid;
      p->pmt_version = from->pmt_version;
      p->start_time = from->start_time;
      p->end_time = from->end_time;
      p->metadata = from->metadata ? CopyDict(from->metadata, ok) : nullptr;
      if (from->nb_stream_indexes) {
        p->stream_index =
            static_cast<unsigned*>(av::av_malloc(sizeof(unsigned) * from->nb_stream_indexes));
        if (!p->stream_index) {
          ok = false;
          break;
        }
        std::memcpy(p->stream_index, from->stream_index,
                    sizeof(unsigned) * from->nb_stream_indexes);
        p->nb_stream_indexes = from->nb_stream_indexes;
      }
    }
  }
  if (!ok) {
    av::avformat_free_context(s);
    return nullptr;
  }
  return s;
}

std::shared_ptr<AVFormatContext> MakeShell(const AVFormatContext* ic) {
  AVFormatContext* s = MakeShellContext(ic);
  if (!s) return nullptr;
  return {s, [](AVFormatContext* p) { CallIfBound(av::avformat_free_context, p); }};
}

// What the engine changed on an input's streams after opening (the -tag, the discard level
// that an output's use sets) goes along with the streams between the file and its shell.
void CarryStreamSettings(const AVStream* from, AVStream* to) {
  to->discard = from->discard;
  to->codecpar->codec_tag = from->codecpar->codec_tag;
  to->codecpar->codec_id = from->codecpar->codec_id;
}

}  // namespace

bool TCustomFFmpegOpt::CanReadAgain(const AVFormatContext* ic) {
  // Only a regular local file served to the job can be opened again as the very same file;
  // a pipe, a device, standard input or a network name is read once. A format that reads
  // further files (a playlist, a list of entries, a numbered sequence) keeps them open.
  if (!ic || !ic->pb || !IsOwnedFileIO(ic->pb) || !ic->iformat) return false;
  const TURLTargets targets = InputTargets(ic);
  return targets.files.size() == 1 && targets.patterns.empty() && targets.folders.empty() &&
         targets.unknown.empty();
}

bool TCustomFFmpegOpt::Parked() const {
  for (const auto& f : Finput_files)
    if (f->parked) return true;
  for (const auto& of : Foutput_files)
    if (of->parked_buffer_size || of->parked_muxer) return true;
  return false;
}

void TCustomFFmpegOpt::KeepShells() {
  for (auto& f : Finput_files)
    if (!f->shell && f->ctx) f->shell = MakeShell(f->ctx);
}

void TCustomFFmpegOpt::Park() {
  for (auto& f : Finput_files) {
    if (f->parked || !f->reopen || !f->ctx) continue;
    AVFormatContext* ic = f->ctx;
    if (!f->shell) f->shell = MakeShell(ic);
    if (!f->shell || f->shell->nb_streams != ic->nb_streams) continue;
    for (unsigned j = 0; j < ic->nb_streams; ++j) {
      CarryStreamSettings(ic->streams[j], f->shell->streams[j]);
      Finput_streams[f->ist_index + j]->st = f->shell->streams[j];
    }
    CloseUnicodeInput(&f->ctx);
    f->ctx = f->shell.get();
    f->parked = true;
  }
  // A decoder's state is made again when it is opened: its private part is made there with
  // the same defaults when missing.
  for (auto& ist : Finput_streams) {
    AVCodecContext* dec = ist->dec_ctx;
    if (!dec || !dec->priv_data || av::avcodec_is_open(dec) || !dec->codec) continue;
    if (dec->codec->priv_class) av::av_opt_free(dec->priv_data);
    av::av_freep(&dec->priv_data);
  }
  for (auto& of : Foutput_files) {
    AVFormatContext* oc = of->join_twin ? nullptr : of->ctx;
    if (oc && oc->oformat && oc->priv_data && !of->parked_muxer &&
        oc->oformat->priv_data_size > 0) {
      if (oc->oformat->priv_class) av::av_opt_free(oc->priv_data);
      av::av_freep(&oc->priv_data);
      of->parked_muxer = true;
    }
    AVIOContext* pb = oc ? oc->pb : nullptr;
    if (!pb || of->parked_buffer_size || !pb->write_flag || !pb->buffer) continue;
    // Only a buffer that holds nothing yet: its content would otherwise be lost.
    if (pb->buf_ptr != pb->buffer || pb->buf_ptr_max != pb->buffer ||
        pb->buf_end != pb->buffer + pb->buffer_size)
      continue;
    of->parked_buffer_size = pb->buffer_size;
    av::av_freep(&pb->buffer);
    pb->buf_ptr = pb->buf_ptr_max = pb->buf_end = nullptr;
  }
  // The option table is needed only to parse option strings; configuring builds it again.
  FOptionDef = nullptr;
  FOptionTable.reset();
}

void TCustomFFmpegOpt::Unpark() {
  for (auto& of : Foutput_files) {
    if (of->parked_muxer) {
      // As avformat_alloc_output_context2 makes it.
      AVFormatContext* oc = of->ctx;
      oc->priv_data = av::av_mallocz(oc->oformat->priv_data_size);
      if (!oc->priv_data) FatalError("av_mallocz() failed");
      of->parked_muxer = false;
      if (oc->oformat->priv_class) {
        *static_cast<const AVClass**>(oc->priv_data) = oc->oformat->priv_class;
        av::av_opt_set_defaults(oc->priv_data);
      }
    }
    if (!of->parked_buffer_size) continue;
    AVIOContext* pb = of->ctx->pb;
    auto* buffer = static_cast<unsigned char*>(av::av_malloc(of->parked_buffer_size));
    if (!buffer) FatalError("av_malloc() failed");
    pb->buffer = pb->buf_ptr = pb->buf_ptr_max = buffer;
    pb->buf_end = buffer + of->parked_buffer_size;
    of->parked_buffer_size = 0;
  }
  for (auto& f : Finput_files)
    if (f->parked) ReopenInput(*f);
}

void TCustomFFmpegOpt::ReopenInput(TInputFile& f) {
  const TInputReopen& r = *f.reopen;
  AVFormatContext* ic = av::avformat_alloc_context();
  if (!ic) FatalError("avformat_alloc_context() failed");
  struct TClose {
    AVFormatContext*& ic;
    ~TClose() {
      if (ic) CloseUnicodeInput(&ic);
    }
  } close{ic};
  ic->video_codec_id = r.forced_ids[0];
  ic->video_codec = r.forced_codecs[0];
  ic->audio_codec_id = r.forced_ids[1];
  ic->audio_codec = r.forced_codecs[1];
  ic->subtitle_codec_id = r.forced_ids[2];
  ic->subtitle_codec = r.forced_codecs[2];
  ic->data_codec_id = r.forced_ids[3];
  ic->data_codec = r.forced_codecs[3];
  ic->flags |= AVFMT_FLAG_NONBLOCK;
  ic->interrupt_callback = FReadCallback;
  bool copied = true;
  AVDictionary* opts = CopyDict(r.format_opts, copied);
  if (!copied) FatalError("av_dict_copy() failed");
  FLastRead = av::av_gettime_relative();
  const int ret = OpenUnicodeInput(&ic, r.name.c_str(), r.format, &opts);
  av::av_dict_free(&opts);
  if (ret < 0) {
    ic = nullptr;  // the open freed it
    std::string text;
    if (ret == AVERROR(ENOENT))
      text = Format("File \"%s\" was removed while its task waited: %s", r.file.c_str(),
                    std::strerror(ENOENT));
    else
      print_error(r.file, ret, text);
    FatalError(WithFileRefusal(text));
  }
  if (!platform::IdentityOfTarget(r.file).SameFile(r.identity))
    FatalError(Format("File \"%s\" was replaced by another file while its task waited; refusing "
                      "to use it.", r.file.c_str()));
  const std::string changed =
      Format("File \"%s\" changed while its task waited; refusing to use it.", r.file.c_str());
  if (ic->nb_streams == r.stream_ids.size())
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      ic->streams[i]->codecpar->codec_id = r.stream_ids[i];
  {
    TStreamInfoOpts info;
    info.opts = setup_find_stream_info_opts(ic, r.codec_opts);
    info.count = static_cast<int>(ic->nb_streams);
    FLastRead = av::av_gettime_relative();
    if (av::avformat_find_stream_info(ic, info.opts) < 0 && ic->nb_streams == 0)
      FatalError(Format("%s: could not find codec parameters", r.file.c_str()));
  }
  if (r.seek) {
    FLastRead = av::av_gettime_relative();
    if (av::avformat_seek_file(ic, -1, INT64_MIN, r.seek_ts, r.seek_ts, 0) < 0)
      FFLogger().Log(this, llWarning, "%s: could not seek to position %0.3f", r.file.c_str(),
                     double(r.seek_ts) / AV_TIME_BASE);
  }
  const AVFormatContext* shell = f.shell.get();
  bool same = ic->nb_streams == shell->nb_streams;
  for (unsigned j = 0; same && j < ic->nb_streams; ++j) {
    const AVCodecParameters* now = ic->streams[j]->codecpar;
    const AVCodecParameters* was = shell->streams[j]->codecpar;
    same = now->codec_type == was->codec_type && now->codec_id == was->codec_id;
  }
  if (!same) FatalError(changed);
  for (unsigned j = 0; j < ic->nb_streams; ++j) {
    CarryStreamSettings(shell->streams[j], ic->streams[j]);
    Finput_streams[f.ist_index + j]->st = ic->streams[j];
  }
  {
    const auto files = HoldFiles();
    f.ctx = ic;
  }
  f.parked = false;
  ic = nullptr;
}

std::unique_lock<std::recursive_mutex> TCustomFFmpegOpt::HoldFiles() const {
  std::unique_lock<std::recursive_mutex> lock(FFilesLock, std::defer_lock);
  if (platform::IsMainThread())
    platform::WaitDraining([&lock] { return lock.try_lock(); }, -1, 1);
  else
    lock.lock();
  return lock;
}
