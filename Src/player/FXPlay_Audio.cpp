// The audio path: the filter graph that turns decoded frames into 16-bit samples of the
// device's layout and rate, the audio decoder thread, and the device callback with its
// frame-to-buffer step (resampling, drift compensation, tempo change, volume). The decoder
// thread fills the sample queue; the callback only takes from it and never decodes.
#include <cmath>
#include <cstring>

#include "Src/bindings/SoundTouchApi.h"
#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLoad.h"

namespace {
constexpr double AV_NOSYNC_THRESHOLD = 10.0;
constexpr int SAMPLE_CORRECTION_PERCENT_MAX = 10;
constexpr int AUDIO_DIFF_AVG_NB = 20;

int set_int_list(void* obj, const char* name, const int* list, int count) {
  return av::av_opt_set_bin(obj, name, reinterpret_cast<const uint8_t*>(list),
                            int(sizeof(int)) * count, AV_OPT_SEARCH_CHILDREN);
}

int64_t layout_mask(const AVChannelLayout& l) {
  return l.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(l.u.mask) : 0;
}

// The frame's layout counts only when it matches its channel count.
int64_t frame_layout(const AVFrame* f) {
  const int64_t mask = layout_mask(f->ch_layout);
  return mask && av_popcount64(uint64_t(mask)) == f->ch_layout.nb_channels ? mask : 0;
}

std::string layout_text(int64_t mask, int channels) {
  AVChannelLayout l{};
  if (mask) av::av_channel_layout_from_mask(&l, uint64_t(mask));
  else av::av_channel_layout_default(&l, channels);
  char buf[128] = "";
  av::av_channel_layout_describe(&l, buf, sizeof buf);
  av::av_channel_layout_uninit(&l);
  return buf;
}
}  // namespace

int player_configure_filtergraph(AVFilterGraph* graph, const char* filtergraph,
                                 AVFilterContext* source_ctx, AVFilterContext* sink_ctx) {
  const unsigned nb_filters = graph->nb_filters;
  int ret;
  if (filtergraph) {
    ff::FilterInOutPtr outputs(av::avfilter_inout_alloc());
    ff::FilterInOutPtr inputs(av::avfilter_inout_alloc());
    if (!outputs || !inputs) return AVERROR(ENOMEM);
    outputs->name = av::av_strdup("in");
    outputs->filter_ctx = source_ctx;
    outputs->pad_idx = 0;
    inputs->name = av::av_strdup("out");
    inputs->filter_ctx = sink_ctx;
    inputs->pad_idx = 0;
    AVFilterInOut* in = inputs.release();
    AVFilterInOut* out = outputs.release();
    ret = av::avfilter_graph_parse_ptr(graph, filtergraph, &in, &out, nullptr);
    av::avfilter_inout_free(&in);
    av::avfilter_inout_free(&out);
    if (ret < 0) return ret;
  } else {
    if ((ret = av::avfilter_link(source_ctx, 0, sink_ctx, 0)) < 0) return ret;
  }
  // Configure the filters in the order they were inserted.
  for (unsigned i = 0; i < graph->nb_filters - nb_filters; i++)
    std::swap(graph->filters[i], graph->filters[i + nb_filters]);
  return av::avfilter_graph_config(graph, nullptr);
}

int configure_audio_filters(TCustomPlayerX* pl, TVideoState* is, const std::string& afilters,
                            bool force_output_format) {
  std::lock_guard<std::mutex> lock(is->afilter_lock);
  if (is->agraph) av::avfilter_graph_free(&is->agraph);
  ff::FilterGraphPtr graph(av::avfilter_graph_alloc());
  if (!graph) return AVERROR(ENOMEM);

  std::string swr_opts;
  for (const AVDictionaryEntry* e = nullptr;
       (e = av::av_dict_get(pl->FOptions.Fswr_opts, "", e, AV_DICT_IGNORE_SUFFIX));)
    swr_opts += std::string(e->key) + "=" + e->value + ":";
  if (swr_opts.size() > 511) swr_opts.resize(511);
  if (!swr_opts.empty() && swr_opts.back() == ':') swr_opts.pop_back();
  av::av_opt_set(graph.get(), "aresample_swr_opts", swr_opts.c_str(), 0);

  const TAudioParams& src = is->audio_filter_src;
  char args[256];
  int n = snprintf(args, sizeof args, "sample_rate=%d:sample_fmt=%s:channels=%d:time_base=%d/%d",
                   src.freq, av::av_get_sample_fmt_name(src.fmt), src.channels, 1, src.freq);
  if (src.channel_layout && n < int(sizeof args))
    snprintf(args + n, sizeof args - n, ":channel_layout=0x%" PRIx64, uint64_t(src.channel_layout));

  AVFilterContext* filt_asrc = nullptr;
  AVFilterContext* filt_asink = nullptr;
  int ret = av::avfilter_graph_create_filter(&filt_asrc, av::avfilter_get_by_name("abuffer"),
                                             "ffplay_abuffer", args, nullptr, graph.get());
  if (ret < 0) return ret;
  ret = av::avfilter_graph_create_filter(&filt_asink, av::avfilter_get_by_name("abuffersink"),
                                         "ffplay_abuffersink", nullptr, nullptr, graph.get());
  if (ret < 0) return ret;
  const int sample_fmts[] = {AV_SAMPLE_FMT_S16};
  if ((ret = set_int_list(filt_asink, "sample_fmts", sample_fmts, 1)) < 0) return ret;
  if ((ret = av::av_opt_set_int(filt_asink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0) return ret;
  if (force_output_format) {
    const TAudioParams& tgt = is->audio_tgt;
    if ((ret = av::av_opt_set_int(filt_asink, "all_channel_counts", 0, AV_OPT_SEARCH_CHILDREN)) < 0) return ret;
    const std::string layouts = layout_text(tgt.channel_layout, tgt.channels);
    if ((ret = av::av_opt_set(filt_asink, "ch_layouts", layouts.c_str(), AV_OPT_SEARCH_CHILDREN)) < 0) return ret;
    const int rates[] = {tgt.freq};
    if ((ret = set_int_list(filt_asink, "sample_rates", rates, 1)) < 0) return ret;
  }
  if (!afilters.empty()) FFLogger().Log(pl, llInfo, "Parse afilters: %s", afilters.c_str());
  ret = player_configure_filtergraph(graph.get(), afilters.empty() ? nullptr : afilters.c_str(),
                                     filt_asrc, filt_asink);
  if (ret < 0) return ret;
  is->in_audio_filter = filt_asrc;
  is->out_audio_filter = filt_asink;
  is->agraph = graph.release();
  return 0;
}

// ---- Audio decoder thread -----------------------------------------------------------------

static int queue_audio_frame(TVideoState* is, AVFrame* frame, AVRational tb) {
  TFFFrame* af = frame_queue_peek_writable(&is->sampq);
  if (!af) return -1;
  af->pts = frame->pts == AV_NOPTS_VALUE ? NAN : frame->pts * av_q2d(tb);
  af->pos = frame->pkt_pos;
  af->serial = is->auddec.pkt_serial;
  af->duration = double(frame->nb_samples) / frame->sample_rate;
  if (!std::isnan(af->pts)) {
    is->audio_queued_end.store(af->pts + af->duration);
    is->audio_queued_serial.store(af->serial);
  }
  av::av_frame_move_ref(af->frame, frame);
  frame_queue_push(&is->sampq);
  return 0;
}

static bool frame_differs(const TAudioParams& s, const AVFrame* f) {
  const AVSampleFormat ff = AVSampleFormat(f->format);
  const int ch = f->ch_layout.nb_channels;
  bool fmt_differs;
  if (s.channels == 1 && ch == 1)
    fmt_differs = av::av_get_packed_sample_fmt(s.fmt) != av::av_get_packed_sample_fmt(ff);
  else
    fmt_differs = s.channels != ch || s.fmt != ff;
  return fmt_differs || s.channel_layout != frame_layout(f) || s.freq != f->sample_rate;
}

int64_t sound_seek_preroll(const TCustomPlayerX* pl, const AVFormatContext* ic) {
  double preroll = 0;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    const AVStream* st = ic->streams[i];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !pl->Fvideo_disable &&
        !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return 0;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->sample_rate <= 0) continue;
    // Long enough for a decoder that needs earlier frames (an MP3 frame's bits may begin up
    // to two frames back, a transform overlaps the frame before) and for the stream's own
    // pre-roll.
    preroll = std::max({preroll, 0.1, double(par->seek_preroll) / par->sample_rate,
                        4.0 * par->frame_size / par->sample_rate});
  }
  return int64_t(preroll * AV_TIME_BASE);
}

void audio_skip_before(TVideoState* is, int64_t target_us) {
  is->audio_skip_pts.store(target_us == AV_NOPTS_VALUE ? NAN : target_us / double(AV_TIME_BASE));
  is->audio_skip_serial.store(is->audioq.serial, std::memory_order_release);
}

void note_place_asked(TVideoState* is, int64_t target_us) {
  is->place_asked.store(target_us == AV_NOPTS_VALUE ? NAN : target_us / double(AV_TIME_BASE));
  is->place_video_serial.store(is->videoq.serial);
}

// A seek lands on a packet at or before the place asked for (an Ogg page, a frame of a
// compressed stream): what the decoder gives before that place is not played, and the frame
// that holds it loses its samples before it. False when the whole frame goes.
static bool skip_before_start(TVideoState* is, AVFrame* frame) {
  if (is->auddec.pkt_serial != is->audio_skip_serial.load(std::memory_order_acquire)) return true;
  const double target = is->audio_skip_pts.load();
  if (std::isnan(target) || frame->pts == AV_NOPTS_VALUE || frame->sample_rate <= 0) return true;
  // The first whole sample at or after the place (the decoder's time base is 1/rate).
  const int64_t first = int64_t(std::ceil(target * frame->sample_rate - 1e-6));
  if (first <= frame->pts) return true;
  if (first >= frame->pts + frame->nb_samples) return false;
  if (av::av_frame_make_writable(frame) < 0) return true;
  const int skip = int(first - frame->pts);
  const AVSampleFormat fmt = AVSampleFormat(frame->format);
  const bool planar = av::av_get_packed_sample_fmt(fmt) != fmt;
  const int channels = frame->ch_layout.nb_channels;
  const size_t sample_bytes = size_t(av::av_get_bytes_per_sample(fmt)) * (planar ? 1 : channels);
  const size_t keep = size_t(frame->nb_samples - skip) * sample_bytes;
  for (int p = 0; p < (planar ? channels : 1); p++)
    memmove(frame->extended_data[p], frame->extended_data[p] + size_t(skip) * sample_bytes, keep);
  frame->nb_samples -= skip;
  frame->pts += skip;
  return true;
}

void audio_thread(TVideoState* is) {
  TCustomPlayerX* pl = is->Owner;
  ff::FramePtr frame(av::av_frame_alloc());
  if (!frame) return;
  int last_serial = -1;
  int ret = 0;
  do {
    const int got = decoder_decode_frame(pl, &is->auddec, frame.get(), nullptr);
    if (got < 0) break;
    if (got == 0) continue;
    if (!skip_before_start(is, frame.get())) {
      av::av_frame_unref(frame.get());
      continue;
    }
    if (pl->FDisableAudioFilter) {
      if (queue_audio_frame(is, frame.get(), AVRational{1, frame->sample_rate}) < 0) break;
      continue;
    }
    if (frame_differs(is->audio_filter_src, frame.get()) ||
        (pl->FResetFilterAfterSeeking && is->auddec.pkt_serial != last_serial)) {
      const TAudioParams& s = is->audio_filter_src;
      FFLogger().Log(pl, llDebug,
                     "Audio frame changed from rate:%d ch:%d fmt:%s layout:%s serial:%d to rate:%d ch:%d fmt:%s layout:%s serial:%d",
                     s.freq, s.channels, av::av_get_sample_fmt_name(s.fmt),
                     layout_text(s.channel_layout, s.channels).c_str(), last_serial,
                     frame->sample_rate, frame->ch_layout.nb_channels,
                     av::av_get_sample_fmt_name(AVSampleFormat(frame->format)),
                     layout_text(frame_layout(frame.get()), frame->ch_layout.nb_channels).c_str(),
                     is->auddec.pkt_serial);
      is->audio_filter_src.fmt = AVSampleFormat(frame->format);
      is->audio_filter_src.channels = frame->ch_layout.nb_channels;
      is->audio_filter_src.channel_layout = frame_layout(frame.get());
      is->audio_filter_src.freq = frame->sample_rate;
      last_serial = is->auddec.pkt_serial;
      if ((ret = configure_audio_filters(pl, is, pl->Fafilters, true)) < 0) break;
    }
    {
      std::lock_guard<std::mutex> lock(is->afilter_lock);
      ret = av::av_buffersrc_add_frame(is->in_audio_filter, frame.get());
    }
    if (ret < 0) break;
    for (;;) {
      AVRational tb;
      {
        std::lock_guard<std::mutex> lock(is->afilter_lock);
        ret = av::av_buffersink_get_frame_flags(is->out_audio_filter, frame.get(), 0);
        if (ret >= 0) tb = av::av_buffersink_get_time_base(is->out_audio_filter);
      }
      if (ret < 0) break;
      if (queue_audio_frame(is, frame.get(), tb) < 0) {
        ret = -1;
        break;
      }
      if (is->audioq.serial != is->auddec.pkt_serial) break;
    }
    if (ret == AVERROR_EOF) is->auddec.finished = is->auddec.pkt_serial;
  } while (ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF);
  std::lock_guard<std::mutex> lock(is->afilter_lock);
  if (is->agraph) av::avfilter_graph_free(&is->agraph);
}

// ---- Frame to buffer ---------------------------------------------------------------------

int synchronize_audio(TVideoState* is, int nb_samples) {
  const int master = get_master_sync_type(is);
  if (master == stAudio) return nb_samples;
  if (master == stExternal) {
    const double speed = clock_speed(&is->extclk);
    if (speed != 1.0) return int(std::lround(nb_samples / speed));
  }
  int wanted = nb_samples;
  const double diff = get_clock(&is->audclk) - get_master_clock(is);
  if (!std::isnan(diff) && std::fabs(diff) < AV_NOSYNC_THRESHOLD) {
    is->audio_diff_cum = diff + is->audio_diff_avg_coef * is->audio_diff_cum;
    if (is->audio_diff_avg_count < AUDIO_DIFF_AVG_NB) {
      is->audio_diff_avg_count++;
    } else {
      const double avg_diff = is->audio_diff_cum * (1.0 - is->audio_diff_avg_coef);
      if (std::fabs(avg_diff) >= is->audio_diff_threshold) {
        wanted = nb_samples + int(diff * is->audio_src.freq);
        const int min_nb = nb_samples * (100 - SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        const int max_nb = nb_samples * (100 + SAMPLE_CORRECTION_PERCENT_MAX) / 100;
        wanted = std::clamp(wanted, min_nb, max_nb);
      }
    }
  } else {
    is->audio_diff_avg_count = 0;
    is->audio_diff_cum = 0;
  }
  return wanted;
}

void free_soundtouch(TVideoState* is) {
  if (is->soundtouch && st::soundtouch_destroyInstance) st::soundtouch_destroyInstance(is->soundtouch);
  is->soundtouch = nullptr;
}

// The tempo change: SoundTouch for 16-bit mono or stereo, else silence of the new length.
static int change_tempo(TCustomPlayerX* pl, TVideoState* is, AVFrame* af, int data_size) {
  const double speed = clock_speed(&is->extclk);
  const int channels = af->ch_layout.nb_channels;
  if (af->format != AV_SAMPLE_FMT_S16) {
    FFLogger().Log(pl, llError, "Invalidate audio format for changing playback speed.");
    return -1;
  }
  const int frame_bytes = 2 * channels;
  const int out_size = int(std::trunc(data_size / speed)) / frame_bytes * frame_bytes;
  av::av_fast_malloc(&is->audio_buf1, &is->audio_buf1_size, size_t(out_size));
  if (!is->audio_buf1) {
    FFLogger().Log(pl, llError, "av_fast_malloc() failed");
    return AVERROR(ENOMEM);
  }
  int size = out_size;
  if (pl->FEnableAudioSpeed && FFLoader.Loaded(libSoundTouch) && (channels == 1 || channels == 2)) {
    if (!is->soundtouch) {
      is->soundtouch = st::soundtouch_createInstance();
      if (!is->soundtouch) {
        FFLogger().Log(pl, llError, "soundtouch_createInstance() failed");
        return AVERROR(ENOMEM);
      }
    }
    if (is->st_channels != channels) {
      st::soundtouch_setChannels(is->soundtouch, unsigned(channels));
      is->st_channels = channels;
    }
    if (is->st_sample_rate != is->audio_tgt.freq) {
      st::soundtouch_setSampleRate(is->soundtouch, unsigned(is->audio_tgt.freq));
      is->st_sample_rate = is->audio_tgt.freq;
    }
    if (is->st_tempo != float(speed)) {
      st::soundtouch_setTempo(is->soundtouch, float(speed));
      is->st_tempo = float(speed);
    }
    st::soundtouch_putSamples_i16(is->soundtouch, reinterpret_cast<const short*>(af->data[0]),
                                  unsigned(data_size / frame_bytes));
    const unsigned got = st::soundtouch_receiveSamples_i16(
        is->soundtouch, reinterpret_cast<short*>(is->audio_buf1), unsigned(out_size / frame_bytes));
    if (got == 0) return -1;
    size = int(got) * frame_bytes;
  } else {
    memset(is->audio_buf1, 0, size_t(out_size));
  }
  is->audio_buf = is->audio_buf1;
  return size;
}

static int resample(TCustomPlayerX* pl, TVideoState* is, AVFrame* af, int data_size, int wanted_nb_samples) {
  const int64_t dec_layout = frame_layout(af);
  const int channels = af->ch_layout.nb_channels;
  TAudioResampler& rs = is->resampler;
  if (af->format != is->audio_src.fmt || dec_layout != is->audio_src.channel_layout ||
      af->sample_rate != is->audio_src.freq || (wanted_nb_samples != af->nb_samples && !rs.Converting())) {
    AVChannelLayout in_layout{};
    if (dec_layout) av::av_channel_layout_from_mask(&in_layout, uint64_t(dec_layout));
    else av::av_channel_layout_default(&in_layout, channels);
    // A new source starts afresh; drift compensation needs a context even without conversion.
    rs.Free();
    const int r = rs.SetSource(AVSampleFormat(af->format), in_layout, af->sample_rate,
                               wanted_nb_samples != af->nb_samples);
    av::av_channel_layout_uninit(&in_layout);
    if (r < 0) {
      FFLogger().Log(pl, llError,
                     "Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d Hz %s %d channels!",
                     af->sample_rate, av::av_get_sample_fmt_name(AVSampleFormat(af->format)), channels,
                     is->audio_tgt.freq, av::av_get_sample_fmt_name(is->audio_tgt.fmt), is->audio_tgt.channels);
      rs.Free();
      return -1;
    }
    is->audio_src.channel_layout = dec_layout;
    is->audio_src.channels = channels;
    is->audio_src.freq = af->sample_rate;
    is->audio_src.fmt = AVSampleFormat(af->format);
  }
  if (!rs.Converting()) {
    is->audio_buf = af->data[0];
    return data_size;
  }
  is->audio_resampled.clear();
  const int size = rs.Convert(af, is->audio_resampled, wanted_nb_samples);
  if (size < 0) {
    FFLogger().Log(pl, llError, "%s", rs.LastError() == "swr_set_compensation() failed" ? rs.LastError().c_str()
                                                                                         : "swr_convert() failed");
    return -1;
  }
  is->audio_buf = is->audio_resampled.data();
  return size;
}

double range_end(TCustomPlayerX* pl, TVideoState* is) {
  const int64_t play_time = pl->FPlayTime;
  if (play_time == AV_NOPTS_VALUE || pl->FRepeatType == rtNone) return NAN;
  const int64_t start = pl->Fstart_time;
  return double((start != AV_NOPTS_VALUE ? start : 0) + play_time + is->StartTime) / AV_TIME_BASE;
}

// Bytes of a buffer of `size` holding the frame [pts, pts + duration) that lie before the
// range's end. The position that ends the range is the one heard, which lags the device by
// its buffers: what is fed past the end meanwhile must not sound.
static int audible_bytes(TCustomPlayerX* pl, TVideoState* is, double pts, double duration, int size) {
  const double end = range_end(pl, is);
  if (std::isnan(end) || std::isnan(pts) || duration <= 0 || pts + duration <= end) return size;
  if (pts >= end) return 0;
  const int frame = std::max(1, is->audio_tgt.frame_size);
  const int64_t frames = size / frame;
  const int64_t keep = std::clamp<int64_t>(std::llround(frames * (end - pts) / duration), 0, frames);
  return int(keep * frame);
}

int audio_decode_frame(TCustomPlayerX* pl, TVideoState* is, double* pts) {
  if (is->paused || is->audioq.abort_request) return -1;

  TFFFrame* af;
  do {
    af = frame_queue_peek_readable(&is->sampq);
    if (!af) return is->audioq.abort_request ? -1 : AVERROR_EOF;
    frame_queue_next(&is->sampq);
  } while (af->serial != is->audioq.serial);

  AVFrame* f = af->frame;
  const int data_size = av::av_samples_get_buffer_size(nullptr, f->ch_layout.nb_channels, f->nb_samples,
                                                       AVSampleFormat(f->format), 1);
  const int wanted_nb_samples = synchronize_audio(is, f->nb_samples);
  int size;
  if (get_master_sync_type(is) == stExternal && clock_speed(&is->extclk) != 1.0)
    size = change_tempo(pl, is, f, data_size);
  else
    size = resample(pl, is, f, data_size, wanted_nb_samples);
  if (size < 0) return size;

  const double duration = double(f->nb_samples) / f->sample_rate;
  is->audio_buf_audible = audible_bytes(pl, is, af->pts, duration, size);
  is->audio_clock = std::isnan(af->pts) ? NAN : af->pts + duration;
  // The audible part ends where the range does when the range ends inside the frame.
  *pts = is->audio_buf_audible < size && size > 0 ? af->pts + duration * is->audio_buf_audible / size
                                                   : is->audio_clock;
  is->audio_clock_serial = af->serial;
  if (af->serial != is->audio_serial_start_serial) {
    is->audio_serial_start_serial = af->serial;
    is->audio_serial_start = af->pts;
  }
  is->audio_frame_available = 1;
  return size;
}

void update_sample_display(TVideoState* is, const int16_t* samples, int samples_size) {
  std::lock_guard<std::mutex> lock(is->sample_lock);
  int size = samples_size / int(sizeof(int16_t));
  while (size > 0) {
    int len = SAMPLE_ARRAY_SIZE - is->sample_array_index;
    if (len > size) len = size;
    memcpy(is->sample_array + is->sample_array_index, samples, size_t(len) * sizeof(int16_t));
    samples += len;
    is->sample_array_index += len;
    if (is->sample_array_index >= SAMPLE_ARRAY_SIZE) is->sample_array_index = 0;
    size -= len;
  }
}

// Where the sound of `serial` starts: its first frame, or the place its seek asked for when
// a time-base change rounded the frame's time a little below it.
static double serial_start(TVideoState* is, int serial) {
  double start = is->audio_serial_start;
  if (is->audio_skip_serial.load(std::memory_order_acquire) == serial) {
    const double target = is->audio_skip_pts.load();
    if (!std::isnan(target) && (std::isnan(start) || start < target)) start = target;
  }
  return start;
}

// A seek asked while paused: the position it reached becomes known without a sound, from the
// first frame of the new serial, which stays queued for the resume. Until that frame is
// decoded, the next callback looks again.
static void note_paused_seek(TVideoState* is) {
  // Until the read thread has flushed for the seek, every queued frame is from before it; a
  // later flush (another seek) makes this one's place moot.
  const int serial = is->seek_paused_serial.load();
  if (serial < 0 || serial != is->audioq.serial) return;
  TFFFrame* af = nullptr;
  while (frame_queue_nb_remaining(&is->sampq) > 0) {
    af = frame_queue_peek(&is->sampq);
    if (af->serial == serial) break;
    frame_queue_next(&is->sampq);
    af = nullptr;
  }
  if (!af) return;
  is->audio_buf_index = int(is->audio_buf_size);
  is->audio_serial_start_serial = serial;
  is->audio_serial_start = af->pts;
  is->audio_clock = af->pts;
  is->audio_clock_serial = serial;
  const double start = serial_start(is, serial);
  if (!std::isnan(start)) {
    set_clock_at(&is->audclk, start, serial, is->Owner->Faudio_callback_time / 1000000.0);
    sync_clock_to_slave(&is->extclk, &is->audclk);
  }
  is->audio_frame_available = 1;
  if (is->video_stream < 0) is->seek_paused = 2;
}

void sdl_audio_callback(void* opaque, uint8_t* stream, int len) {
  auto* is = static_cast<TVideoState*>(opaque);
  TCustomPlayerX* pl = is->Owner;
  mark_engine_thread(pl);
  pl->Faudio_callback_time = av::av_gettime_relative();
  if (!is->audio_callback_ready.load(std::memory_order_acquire)) {
    memset(stream, 0, size_t(len));
    return;
  }
  // Nothing sounds while paused, not even the rest of the frame being played.
  if (is->paused) {
    memset(stream, 0, size_t(len));
    if (is->seek_paused == 1) note_paused_seek(is);
    return;
  }
  int audio_size = 0;
  while (len > 0) {
    // What is left of a frame from before a seek is not played.
    if (is->audio_buf != is->silence_buf && is->audio_clock_serial != is->audioq.serial)
      is->audio_buf_index = int(is->audio_buf_size);
    if (is->audio_buf_index >= int(is->audio_buf_size)) {
      double pts = NAN;
      audio_size = audio_decode_frame(pl, is, &pts);
      if (is->audioq.abort_request) break;
      if (audio_size < 0) {
        is->audio_buf = is->silence_buf;
        const int frame = std::max(1, is->audio_tgt.frame_size);
        is->audio_buf_size = unsigned(sizeof(is->silence_buf) / frame * frame);
        is->audio_buf_audible = int(is->audio_buf_size);
      } else {
        // The owner hears of the samples that sound: none past the range's end.
        if (is->audio_buf_audible > 0) DeliverAudioHook(pl, is, is->audio_buf, is->audio_buf_audible, pts);
        if (is->show_mode != SHOW_MODE_NONE)
          update_sample_display(is, reinterpret_cast<const int16_t*>(is->audio_buf), audio_size);
        is->audio_buf_size = unsigned(audio_size);
      }
      is->audio_buf_index = 0;
    }
    int n = std::min(len, int(is->audio_buf_size) - is->audio_buf_index);
    // Past the range's end: silence, while the clock still moves on to the end.
    const bool audible = is->audio_buf_index < is->audio_buf_audible;
    if (audible) n = std::min(n, is->audio_buf_audible - is->audio_buf_index);
    const int volume = pl->FAudioVolume;
    const uint8_t* src = is->audio_buf + is->audio_buf_index;
    if (!audible || pl->FMute || volume == 0 || is->stopping)
      memset(stream, 0, size_t(n));
    else if (volume == 128)
      memcpy(stream, src, size_t(n));
    else {
      memset(stream, 0, size_t(n));
      MixAudioS16(reinterpret_cast<const int16_t*>(src), reinterpret_cast<int16_t*>(stream), n, volume);
    }
    len -= n;
    stream += n;
    is->audio_buf_index += n;
  }
  is->audio_write_buf_size = int(is->audio_buf_size) - is->audio_buf_index;
  if (!std::isnan(is->audio_clock) && audio_size != AVERROR_EOF && is->audio_tgt.bytes_per_sec > 0) {
    double clock = is->audio_clock - double(2 * is->audio_hw_buf_size + is->audio_write_buf_size) /
                                          is->audio_tgt.bytes_per_sec;
    // The device's latency is a guess: the sound heard cannot be older than the first sound
    // played since the serial changed (the start of a range, the file's start).
    if (is->audio_clock_serial == is->audio_serial_start_serial)
      clock = std::max(clock, serial_start(is, is->audio_clock_serial));
    // Until the next call nothing after what was handed over now can sound: a late call (a
    // busy machine) must not let the clock, and a range's end, run ahead of the sound.
    const double handed = is->audio_clock - double(is->audio_write_buf_size) / is->audio_tgt.bytes_per_sec;
    set_clock_at(&is->audclk, clock, is->audio_clock_serial, pl->Faudio_callback_time / 1000000.0,
                 std::max(handed, clock));
    sync_clock_to_slave(&is->extclk, &is->audclk);
  } else if (audio_size == AVERROR_EOF) {
    // Everything was handed over: the clock runs on to the file's end.
    set_clock_limit(&is->audclk, NAN);
  }
}
