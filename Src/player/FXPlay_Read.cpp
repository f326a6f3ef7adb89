// Opening a playback: stream_open makes the state and starts the read thread, which opens the
// file, chooses and opens the streams, and then feeds packets into the queues while serving
// seek and flush requests. Also the stream components' open and close, and stream switching.
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/MyUtils.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "platform/MainThread.h"

namespace {

// Monotonic microseconds. Used for FLastRead and the read time-out check.
int64_t now_us() { return av::av_gettime_relative(); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A main-thread wait keeps serving synchronised calls: the read thread may be inside one.
void sleep_serving(int ms) {
  if (platform::IsMainThread()) {
    platform::CheckSynchronize();
    PumpMessages();
  }
  sleep_ms(ms);
}

// Returns after ms or earlier when notified, for example by StreamSwitch. Every caller loops, so
// spurious wakes do no harm.
void wait_continue(TVideoState* is, int ms) {
  std::unique_lock<std::mutex> lock(is->continue_read_thread.mutex);
  is->continue_read_thread.cond.wait_for(lock, std::chrono::milliseconds(ms));
}

void tell_open_stopped(TCustomPlayerX* pl, TVideoState* is) {
  pl->SetError(is->filename + ": Open stopped.");
}

// A stop asked while the file is being opened ends the open as a failed one, whatever step
// the stop interrupted.
bool open_stopped(TCustomPlayerX* pl, TVideoState* is) {
  if (!is->abort_request) return false;
  tell_open_stopped(pl, is);
  return true;
}

bool bitmap_subtitle(AVCodecID id) {
  const AVCodecDescriptor* desc = av::avcodec_descriptor_get(id);
  // Unknown codec ids and text subtitles give false.
  return desc && (desc->props & AV_CODEC_PROP_BITMAP_SUB);
}

}  // namespace

// Failures are told one at a time. The first caller starts the fail thread, and calls made while
// it runs are queued and handled by that thread in order.
void tell_open_failed(TCustomPlayerX* pl, TCustomPlayerX::TFailedOpen failed) {
  std::lock_guard<std::mutex> lock(pl->FFailLock);
  if (pl->FFailTelling) {
    pl->FFailPending.push_back(failed);
    return;
  }
  pl->FFailTelling = true;
  // The previous fail thread took nothing more once it let go of the lock: the join in Start
  // waits only for its return.
  pl->FFailThread.Start([pl, failed] {
    mark_engine_thread(pl);
    for (TCustomPlayerX::TFailedOpen f = failed;;) {
      // Nobody waits for an open that did not wait, so its state is closed and SDL quit here
      // before the failure is delivered. A waiting open closes its state in stream_open.
      if (!f.wait) {
        close_video_state(pl, f.is);
        sdl_quit(pl);
      }
      DeliverOpenFailed(pl, !f.wait);
      std::lock_guard<std::mutex> lock(pl->FFailLock);
      // Checked under the lock that pushers take. A failure queued after FFailTelling drops starts
      // a new thread instead of being lost.
      if (pl->FFailPending.empty()) {
        pl->FFailTelling = false;
        return;
      }
      f = pl->FFailPending.front();
      pl->FFailPending.pop_front();
    }
  });
}

namespace {

// Frees what the open made: the streams, the decoder's view of the file, the input.
void read_thread_cleanup(TCustomPlayerX* pl, TVideoState* is, int result) {
  // Anything not opened becomes -1 (failed). Below it turns -2 once the failure is handed on,
  // which ends a waiting stream_open's second loop.
  if (is->FileOpened != 1) is->FileOpened = -1;
  // INT64_MAX switches off the time-out in decode_interrupt_cb.
  pl->FLastRead = INT64_MAX;
  // Detached so the closing steps below no longer call decode_interrupt_cb, which reports an
  // interrupt once abort_request is set.
  if (is->ic) is->ic->interrupt_callback = AVIOInterruptCB{nullptr, nullptr};
  pl->FVideoStateCB = nullptr;
  // Components close while ic and its streams still exist, since their close reads ic->streams.
  if (is->audio_stream >= 0) stream_component_close(pl, is, is->audio_stream);
  if (is->video_stream >= 0) stream_component_close(pl, is, is->video_stream);
  if (is->subtitle_stream >= 0) stream_component_close(pl, is, is->subtitle_stream);
  pl->FDecoder->SetFileHandle(nullptr);
  pl->FAVFormatContext = nullptr;
  if (is->ic) CloseUnicodeInput(&is->ic);
  // A playback that did open and then ended on an error is told to quit through an engine event.
  if (result != 0 && is->FileOpened == 1) {
    PushEngineEvent(pl, FF_QUIT_EVENT, is);
    sleep_ms(10);
  }
  if (is->FileOpened == -1) {
    is->FileOpened = -2;
    // A waiting open tells its failure itself, once it has returned; so does one that did not
    // wait when its call has not returned yet.
    if (!is->wait_for_stream_opened && decide_failure_told(pl, is))
      tell_open_failed(pl, TCustomPlayerX::TFailedOpen{is, false});
  }
}

}  // namespace

// A nonzero return makes FFmpeg abandon the blocking I/O. FLastRead is set just before each
// blocking call. For example, with ReadTimeout 5000 ms and a read started 6 s ago, 6,000,000 >
// 5,000,000 µs and the call is interrupted. A FLastRead of 0 is logged as a cancel.
int decode_interrupt_cb(void* ctx) {
  auto* is = static_cast<TVideoState*>(ctx);
  TCustomPlayerX* pl = is->Owner;
  if (is->abort_request) {
    FFLogger().Log(pl, llInfo, "connecting/reading broken");
    return 1;
  }
  const int64_t last = pl->FLastRead;
  if (last != INT64_MAX && pl->ReadTimeout() > 0 &&
      now_us() - last > int64_t(pl->ReadTimeout()) * 1000) {
    FFLogger().Log(pl, llInfo, last == 0 ? "connecting/reading canceled" : "connecting/reading timeout");
    return 1;
  }
  return 0;
}

int is_realtime(AVFormatContext* s) {
  const char* name = s->iformat->name;
  if (!strcmp(name, "rtp") || !strcmp(name, "rtsp") || !strcmp(name, "sdp")) return 1;
  // URL prefixes count only when the format has an I/O context.
  if (s->pb && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4))) return 1;
  return 0;
}

bool stream_open(TCustomPlayerX* pl, const std::string& filename, const AVInputFormat* iformat,
                 bool paused, bool wait) {
  // Only one playback state may exist at a time.
  if (pl->FVideoState) throw std::logic_error("Assertion failure");
  if (pl->FVideoStateT) {
    // The previous state's read thread is joined before its hold is released.
    pl->FVideoStateT->read_tid.Join();
    release_library_hold(pl->FVideoStateT.get());
  }
  // Replaced where Stop decides; a stop that came since the open began is seen here at the
  // latest, and the open ends as stopped.
  std::unique_ptr<TVideoState> fresh = std::make_unique<TVideoState>();
  TVideoState* is = fresh.get();
  decide_state_made(pl, fresh);
  fresh.reset();
  is->Owner = pl;
  is->library_hold = true;
  if (paused) {
    is->paused = 1;
    is->open_paused = 1;
    is->opened_paused = true;
    is->step = 0;
  }
  // With the longest fixed text, about 60 characters, the messages built below in 1200-byte
  // buffers still fit.
  is->filename = filename.substr(0, 1023);
  is->iformat = iformat;
  // Pictures and samples keep their last shown frame; subtitles do not.
  if (frame_queue_init(&is->pictq, &is->videoq, VIDEO_PICTURE_QUEUE_SIZE, 1) < 0 ||
      frame_queue_init(&is->subpq, &is->subtitleq, SUBPICTURE_QUEUE_SIZE, 0) < 0 ||
      frame_queue_init(&is->sampq, &is->audioq, SAMPLE_QUEUE_SIZE, 1) < 0) {
    close_video_state(pl, is);
    return false;
  }
  // The queues stay aborted, refusing puts, until each is started.
  packet_queue_init(&is->videoq);
  packet_queue_init(&is->audioq);
  packet_queue_init(&is->subtitleq);
  // Each clock is given a serial to compare with. The video and audio clocks follow their packet
  // queue's serial, while the external clock follows its own, so a queue flush leaves it alone.
  init_clock(&is->vidclk, &is->videoq.serial);
  init_clock(&is->audclk, &is->audioq.serial);
  init_clock(&is->extclk, &is->extclk.serial);
  // Opened paused, nothing plays and the clocks stand still until the resume.
  if (paused)
    for (TClock* c : {&is->vidclk, &is->audclk, &is->extclk}) set_clock_paused(c, 1);
  // No audio has been clocked yet.
  is->audio_clock_serial = -1;
  is->av_sync_type = pl->Fav_sync_type;
  set_clock_speed(&is->extclk, pl->FPlaybackSpeed);
  is->wait_for_stream_opened = wait;
  is->open_in_caller_thread = pl->FOpenInCallerThread;
  // A waiting Stop must not return before this playback's play thread has ended.
  pl->FStopEvent.ResetEvent();

  // The open runs in the caller's thread. On failure a waiting open closes the state itself; for
  // one that does not wait, read_thread_cleanup hands the failure to the fail thread.
  if (is->open_in_caller_thread && read_thread_open(pl, is) < 0) {
    read_thread_cleanup(pl, is, -1);
    if (wait) close_video_state(pl, is);
    return false;
  }
  try {
    is->read_tid.Start([is] {
      mark_engine_thread(is->Owner);
      read_thread(is);
    });
  } catch (const std::exception&) {
    pl->SetError("FF_CreateThread() failed.");
    close_video_state(pl, is);
    return false;
  }
  // An open that does not wait reports its outcome later.
  if (!wait) return true;
  while (is->FileOpened == 0) sleep_serving(10);
  // The read thread moves FileOpened off 0; 1 or more means opened. Otherwise the loop below waits
  // for cleanup to move it past -1 before the state is closed.
  if (is->FileOpened > 0) {
    playback_known(pl, is);
    return true;
  }
  while (is->FileOpened == -1) sleep_serving(10);
  close_video_state(pl, is);
  return false;
}

static void choose_streams(TCustomPlayerX* pl, TVideoState* is, int st_index[AVMEDIA_TYPE_NB]) {
  AVFormatContext* ic = is->ic;
  // Every stream starts discarded, and the component open undoes that for the chosen ones. The
  // first stream matching a type's specifier wins; the specifiers are indexed by type plus one.
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    const int type = st->codecpar->codec_type;
    st->discard = AVDISCARD_ALL;
    if (type >= 0 && type < AVMEDIA_TYPE_NB && !pl->Fwanted_stream_spec[type + 1].empty() &&
        st_index[type] == -1 &&
        av::avformat_match_stream_specifier(ic, st, pl->Fwanted_stream_spec[type + 1].c_str()) > 0)
      st_index[type] = int(i);
  }
  for (int t = 0; t < AVMEDIA_TYPE_NB; t++) {
    if (!pl->Fwanted_stream_spec[t + 1].empty() && st_index[t] == -1) {
      FFLogger().Log(pl, llError, "Stream specifier %s does not match any %s stream",
                     pl->Fwanted_stream_spec[t + 1].c_str(), GetMediaTypeText(t).c_str());
      // INT_MAX names no existing stream, so av_find_best_stream then fails for this type instead
      // of picking another stream.
      st_index[t] = INT_MAX;
    }
  }
  // Video is chosen first, audio related to it, and subtitles related to the audio, or to the
  // video when there is no audio.
  if (!pl->Fvideo_disable)
    st_index[AVMEDIA_TYPE_VIDEO] = av::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);
  if (!pl->Faudio_disable)
    st_index[AVMEDIA_TYPE_AUDIO] = av::av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, st_index[AVMEDIA_TYPE_AUDIO],
                                                           st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
  if (!pl->Fvideo_disable && !pl->Fsubtitle_disable) {
    st_index[AVMEDIA_TYPE_SUBTITLE] = av::av_find_best_stream(
        ic, AVMEDIA_TYPE_SUBTITLE, st_index[AVMEDIA_TYPE_SUBTITLE],
        st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
    // Only bitmap subtitles can be opened, so a text subtitle stream is dropped here.
    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0 &&
        !bitmap_subtitle(ic->streams[st_index[AVMEDIA_TYPE_SUBTITLE]]->codecpar->codec_id))
      st_index[AVMEDIA_TYPE_SUBTITLE] = -1;
  }
}

// Returns 0 or a negative value. On failure the error text is already set, and cleanup is left to
// the caller.
int read_thread_open(TCustomPlayerX* pl, TVideoState* is) {
  int st_index[AVMEDIA_TYPE_NB];
  for (int& i : st_index) i = -1;
  is->last_video_stream = is->video_stream = -1;
  is->last_audio_stream = is->audio_stream = -1;
  is->last_subtitle_stream = is->subtitle_stream = -1;
  is->eof = 0;

  AVFormatContext* ic = av::avformat_alloc_context();
  if (!ic) {
    FFLogger().Log(pl, llFatal, "Could not allocate context.");
    return AVERROR(ENOMEM);
  }
  // Set before opening, so the open itself can be stopped or time out.
  ic->interrupt_callback.callback = decode_interrupt_cb;
  ic->interrupt_callback.opaque = is;

  ff::DictSlot format_opts;
  av::av_dict_copy(format_opts.Slot(), pl->FOptions.Fformat_opts, 0);
  // Added only if not given, and removed again after the open so it is not reported as unused.
  bool scan_all_pmts_set = false;
  if (!av::av_dict_get(format_opts.Get(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    av::av_dict_set(format_opts.Slot(), "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  // FLastRead is reset before each blocking step, so the time-out measures that step alone.
  pl->FLastRead = now_us();
  const std::string url = FileNameToFFmpeg(is->filename);
  int err = OpenUnicodeInput(&ic, url.c_str(), is->iformat, format_opts.Slot());
  if (err < 0) {
    // A stop during the open is reported as a stop, not as a file error.
    if (open_stopped(pl, is)) return -1;
    std::string text;
    print_error(is->filename, err, text);
    pl->SetError(text);
    return -1;
  }
  is->ic = ic;
  if (scan_all_pmts_set) av::av_dict_set(format_opts.Slot(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
  // What remains in format_opts was not taken by the demuxer.
  for (const AVDictionaryEntry* t = nullptr;
       (t = av::av_dict_get(format_opts.Get(), "", t, AV_DICT_IGNORE_SUFFIX));)
    FFLogger().Log(pl, llError, "Option %s not found, ignored.", t->key);

  pl->FAVFormatContext = ic;
  if (pl->Fgenpts) ic->flags |= AVFMT_FLAG_GENPTS;
  av::av_format_inject_global_side_data(ic);
  if (pl->OnBeforeFindStreamInfo) {
    auto handler = pl->OnBeforeFindStreamInfo;
    // While the handler runs, StreamSwitch may switch streams directly. The flag is cleared on an
    // exception as well.
    pl->FDeliveringOpen = true;
    try {
      pl->Deliver([&] {
        const TDeliveryScope scope(pl, dkFileOpen);
        handler(pl, ic);
      });
    } catch (...) {
      pl->FDeliveringOpen = false;
      throw;
    }
    pl->FDeliveringOpen = false;
  }
  if (open_stopped(pl, is)) return -1;

  AVDictionary** opts = setup_find_stream_info_opts(ic, pl->FOptions.Fcodec_opts);
  // Probing may add streams, but opts has dictionaries only for the original ones.
  const unsigned orig_nb_streams = ic->nb_streams;
  pl->FLastRead = now_us();
  err = av::avformat_find_stream_info(ic, opts);
  for (unsigned i = 0; opts && i < orig_nb_streams; i++) av::av_dict_free(&opts[i]);
  av::av_freep(&opts);
  if (err < 0) {
    if (open_stopped(pl, is)) return -1;
    char text[1200];
    snprintf(text, sizeof text, "%s: could not find codec parameters", is->filename.c_str());
    pl->SetError(text);
    return -1;
  }
  if (ic->pb) {
    // Probing may have reached the end or failed; clearing the flags keeps the read loop from
    // taking that for the playback's own end or error.
    ic->pb->eof_reached = 0;
    ic->pb->error = 0;
  }
  // A negative value means automatic: bytes are used for formats with timestamp discontinuities,
  // except ogg.
  if (pl->Fseek_by_bytes < 0)
    pl->Fseek_by_bytes = (ic->iformat->flags & AVFMT_TS_DISCONT) && strcmp("ogg", ic->iformat->name) != 0;
  is->max_frame_duration = (ic->iformat->flags & AVFMT_TS_DISCONT) ? 10.0 : 3600.0;
  const char* fmt = ic->iformat->name;
  is->IsImage2 = !strcmp(fmt, "image2");
  is->IsDevice = !strcmp(fmt, "vfwcap") || !strcmp(fmt, "vfwcapture") || !strcmp(fmt, "dshow");
  // A start time of 0 and a duration of -1 stand for unknown.
  is->StartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
  is->FileDuration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;

  int64_t sound_start = is->StartTime;
  // The start is relative to the file's start. For example, a file start of 1.5 s and Fstart_time
  // of 10 s give 11,500,000 µs, and the seek aims a preroll earlier with no bounds.
  if (pl->Fstart_time != AV_NOPTS_VALUE) {
    int64_t timestamp = pl->Fstart_time;
    if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
    sound_start = timestamp;
    pl->FLastRead = now_us();
    if (av::avformat_seek_file(ic, -1, INT64_MIN, timestamp - sound_seek_preroll(pl, ic), INT64_MAX, 0) < 0)
      FFLogger().Log(pl, llWarning, "%s: could not seek to position %0.3f", is->filename.c_str(),
                     double(timestamp) / AV_TIME_BASE);
  }
  is->realtime = is_realtime(ic);

  choose_streams(pl, is, st_index);
  // Each TShowMode after smDefault maps to the SHOW_MODE value one below it.
  is->show_mode = pl->FShowMode == smDefault ? SHOW_MODE_AUTO : int(pl->FShowMode) - 1;
  int ret = -1;
  // Audio opens first. ret stays -1 when there is no audio stream and decides the automatic show
  // mode below.
  if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) ret = stream_component_open(pl, is, st_index[AVMEDIA_TYPE_AUDIO]);
  audio_skip_before(is, sound_start);
  if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) stream_component_open(pl, is, st_index[AVMEDIA_TYPE_VIDEO]);
  note_place_asked(is, sound_start);
  if (is->show_mode == SHOW_MODE_AUTO)
    is->show_mode = (ret >= 0 || st_index[AVMEDIA_TYPE_AUDIO] < 0) ? SHOW_MODE_WAVES : SHOW_MODE_NONE;
  if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0) stream_component_open(pl, is, st_index[AVMEDIA_TYPE_SUBTITLE]);

  if (open_stopped(pl, is)) return -1;
  if (audio_device_refused(pl, is)) return -1;
  // A subtitle stream alone does not make a playable file.
  if (is->video_stream < 0 && is->audio_stream < 0) {
    char text[1200];
    snprintf(text, sizeof text, "Failed to open file \"%s\" or configure filtergraph", is->filename.c_str());
    {
      std::lock_guard<std::mutex> lock(pl->FErrLock);
      pl->FLastErrMsg = text;
    }
    FFLogger().Log(pl, llFatal, "%s", text);
    return -1;
  }
  // A negative setting means automatic: realtime sources buffer without limit.
  if (pl->Finfinite_buffer < 0 && is->realtime) pl->Finfinite_buffer = 1;

  pl->FPictEvent.SetEvent();
  if (pl->FBeforeOpenDecided) pl->FBeforeOpenDecided();
  // Stop decides between ending the open and stopping the playback in the same way; the stop
  // is told once the decision is made, since its log line may wait for the main thread.
  if (!decide_opened(pl, is)) {
    tell_open_stopped(pl, is);
    return -1;
  }
  if (!is->wait_for_stream_opened && !pl->StreamOpened()) {
    // Stopped before the owner heard of the file: it never opened.
    is->FileOpened = -1;
    tell_open_stopped(pl, is);
    return -1;
  }
  return 0;
}

// ---- Reading ------------------------------------------------------------------------------

// On the read thread, the only user of the I/O context while playing.
static void note_byte_pos(TVideoState* is) {
  // Seeking 0 from the current position returns the current byte position; -1 when there is no I/O
  // context.
  is->read_byte_pos = is->ic->pb ? av::avio_seek(is->ic->pb, 0, SEEK_CUR) : -1;
}

// Each open stream's queue is emptied, and a flush marker then raises its serial, so the decoders
// can drop anything from before.
static void flush_all_queues(TCustomPlayerX* pl, TVideoState* is) {
  if (is->audio_stream >= 0) {
    packet_queue_flush(&is->audioq);
    packet_queue_put_flush(&is->audioq);
  }
  if (is->subtitle_stream >= 0) {
    packet_queue_flush(&is->subtitleq);
    packet_queue_put_flush(&is->subtitleq);
  }
  if (is->video_stream >= 0) {
    packet_queue_flush(&is->videoq);
    packet_queue_put_flush(&is->videoq);
    is->seek_flushed = 0;
    pl->FPictEvent.ResetEvent();
  }
}

static void serve_seek(TCustomPlayerX* pl, TVideoState* is) {
  if (pl->FBeforeSeekServed) pl->FBeforeSeekServed();
  AVFormatContext* ic = is->ic;
  const int64_t seek_target = is->seek_pos;
  const int64_t rel = is->seek_rel;
  // Relative seeks keep the demuxer from landing on or behind the old position. For example,
  // target 10,000,000 with rel +5,000,000 gives a minimum of 5,000,002; rel -5,000,000 with target
  // 5,000,000 gives a maximum of 9,999,998.
  const int64_t seek_min = rel > 0 ? seek_target - rel + 2 : INT64_MIN;
  const int64_t seek_max = rel < 0 ? seek_target - rel - 2 : INT64_MAX;
  // The preroll is taken only for absolute time seeks.
  const int64_t seek_at =
      rel == 0 && !(is->seek_flags & AVSEEK_FLAG_BYTE) ? seek_target - sound_seek_preroll(pl, ic) : seek_target;
  pl->FLastRead = now_us();
  int ret = av::avformat_seek_file(ic, -1, seek_min, seek_at, seek_max, is->seek_flags);
  if (ret < 0) {
    pl->FLastRead = now_us();
    // Retried with the direction flag flipped.
    ret = av::avformat_seek_file(ic, -1, seek_min, seek_at, seek_max, is->seek_flags ^ AVSEEK_FLAG_BACKWARD);
  }
  if (ret < 0) {
    FFLogger().Log(pl, llError, "%s: error while seeking", is->filename.c_str());
    // On failure the queues are kept, and playback goes on from where it was.
    is->seek_paused = 0;
    if (is->video_stream >= 0) pl->FPictEvent.SetEvent();
  } else {
    is->audio_frame_available = -1;
    flush_all_queues(pl, is);
    audio_skip_before(is, (is->seek_flags & AVSEEK_FLAG_BYTE) ? AV_NOPTS_VALUE : seek_target);
    note_place_asked(is, (is->seek_flags & AVSEEK_FLAG_BYTE) ? AV_NOPTS_VALUE : seek_target);
    // Records the audio serial that follows the flush, as the mark for this seek.
    is->seek_paused_serial = is->audioq.serial.load();
    if (is->seek_flags & AVSEEK_FLAG_BYTE)
      set_clock(&is->extclk, NAN, 0);
    else
      set_clock(&is->extclk, seek_target / double(AV_TIME_BASE), 0);
    // The seek already flushed, so a pending flush request is dropped.
    is->flush_req = 0;
  }
  // End and error messages get logged again, and the end can be decided anew.
  is->IOEOFLog = 0;
  is->IOERRLog = 0;
  is->EndEventDone = 0;
  is->seek_done = 1;
  note_byte_pos(is);
  is->pictq_total_size = 0;
  pl->FSeekEvent.SetEvent();
  // Only without video is FSeeking cleared here.
  if (is->video_stream < 0) pl->FSeeking = false;
  is->seek_req = 0;
  // The flush removed any attached picture, so it is queued again.
  is->queue_attachments_req = 1;
  is->eof = 0;
}

// The read thread starts or stops serving switch requests; one left unserved is released.
static void set_switch_serving(TVideoState* is, bool serving) {
  std::lock_guard<std::mutex> lock(is->switch_req.lock);
  is->switch_req.serving = serving;
  if (!serving) {
    is->switch_req.ended = true;
    is->switch_req.pending = 0;
  }
}

static bool queue_filled(TVideoState* is, int index, AVStream* st, TPacketQueue* q) {
  // An attached-picture stream holds only its single picture packet, so it never blocks reading.
  return index < 0 || q->abort_request || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ||
         packet_queue_nb_packets(q) > MIN_FRAMES;
}

static bool decoder_done(TDecoder* d, TPacketQueue* q, TFrameQueue* f) {
  // The decoder has finished the data of the latest serial, and every frame it made has been
  // taken.
  return d->finished == q->serial && frame_queue_nb_remaining(f) == 0;
}

// Everything was decoded and taken, but a play range ends before the last of it: the range's
// end stops the sound, and the file is not played to its end.
static bool range_ends_first(TCustomPlayerX* pl, TVideoState* is) {
  // For example, a range ending at 30 s with audio queued up to 45 s gives true, so the end is not
  // decided in the read loop.
  const double end = range_end(pl, is);
  if (std::isnan(end)) return false;
  double last = NAN;
  if (is->audio_st) {
    if (is->audio_queued_serial.load() == is->audioq.serial) last = is->audio_queued_end.load();
  } else if (is->FileDuration > 0) {
    last = double(is->StartTime + is->FileDuration) / AV_TIME_BASE;
  }
  return !std::isnan(last) && last > end + 1e-6;
}

void read_thread(TVideoState* is) {
  TCustomPlayerX* pl = is->Owner;
  int ret = 0;
  // Unless the caller's thread already opened the file.
  if (!is->open_in_caller_thread) ret = read_thread_open(pl, is);
  ff::PacketPtr pkt(av::av_packet_alloc());
  if (ret >= 0 && pkt) {
    AVFormatContext* ic = is->ic;
    note_byte_pos(is);
    // Switch requests are served from here on.
    set_switch_serving(is, true);
    while (!is->abort_request) {
      // Network demuxers are paused or resumed only when the state changes.
      if (is->paused != is->last_paused) {
        is->last_paused = is->paused;
        if (is->paused)
          is->read_pause_return = av::av_read_pause(ic);
        else
          av::av_read_play(ic);
      }
      // Paused rtsp and mmsh sources are not read at all.
      if (is->paused && (!strcmp(ic->iformat->name, "rtsp") ||
                         (ic->pb && !strncmp(is->filename.c_str(), "mmsh:", 5)))) {
        sleep_ms(10);
        continue;
      }
      // A pending seek takes precedence over a flush request.
      if (is->seek_req) {
        serve_seek(pl, is);
      } else if (is->flush_req) {
        flush_all_queues(pl, is);
        set_clock(&is->extclk, double(AV_NOPTS_VALUE), 0);
        is->flush_req = 0;
        is->seek_done = 1;
      }
      serve_stream_switch(pl, is);
      if (is->queue_attachments_req) {
        // The picture is queued, followed by an empty packet, so the decoder outputs it. A failed
        // copy ends the loop.
        if (is->video_st && (is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
          ff::PacketPtr copy(av::av_packet_alloc());
          if (!copy || av::av_packet_ref(copy.get(), &is->video_st->attached_pic) < 0) break;
          packet_queue_put(&is->videoq, copy.get());
          packet_queue_put_nullpacket(&is->videoq, is->video_stream);
        }
        is->queue_attachments_req = 0;
      }
      // Unless buffering without limit, reading waits while the queues hold too much in total or
      // every open stream has enough.
      if (pl->Finfinite_buffer < 1 &&
          (is->audioq.size + is->videoq.size + is->subtitleq.size > MAX_QUEUE_SIZE ||
           (queue_filled(is, is->audio_stream, is->audio_st, &is->audioq) &&
            queue_filled(is, is->video_stream, is->video_st, &is->videoq) &&
            queue_filled(is, is->subtitle_stream, is->subtitle_st, &is->subtitleq)))) {
        wait_continue(is, 10);
        continue;
      }
      // The end is decided once per run, when the decoders have drained their current serial and
      // every frame is taken, the playback is not paused, the source is not a device, and no play
      // range ends earlier.
      if (!is->paused && !is->IsDevice && !is->EndEventDone &&
          (!is->audio_st || decoder_done(&is->auddec, &is->audioq, &is->sampq)) &&
          (!is->video_st || decoder_done(&is->viddec, &is->videoq, &is->pictq)) && !range_ends_first(pl, is)) {
        if (pl->FBeforeEndDecided) pl->FBeforeEndDecided();
        decide_end(pl, is);
      }
      is->Reading = 1;
      pl->FLastRead = now_us();
      // Reading is set around the read, and FLastRead drives the time-out.
      ret = av::av_read_frame(ic, pkt.get());
      is->Reading = 0;
      note_byte_pos(is);
      if (is->abort_request) {
        av::av_packet_unref(pkt.get());
        break;
      }
      if (ret < 0) {
        if (is->video_stream >= 0) pl->FPictEvent.SetEvent();
        bool at_end = false;
        // EOF and EPIPE end the file. EAGAIN is retried with the flags cleared. eof_reached ends
        // the file only with FCheckIOEOF. Other errors are logged once, and -1 counts as the end
        // with FNegativeOneAsEOF.
        if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
          at_end = true;
        } else if (ret == AVERROR(EAGAIN) || (ic->pb && ic->pb->error == AVERROR(EAGAIN))) {
          sleep_ms(10);
          if (ic->pb) {
            ic->pb->eof_reached = 0;
            ic->pb->error = 0;
          }
        } else if (ic->pb && ic->pb->eof_reached) {
          if (pl->FCheckIOEOF) {
            at_end = true;
          } else {
            ic->pb->eof_reached = 0;
            ic->pb->error = 0;
          }
        } else {
          if (!is->IOERRLog && !is->IsImage2)
            FFLogger().Log(pl, llError, "error #%d while reading file: %s", ret, is->filename.c_str());
          is->IOERRLog = 1;
          if (ret == -1 && pl->FNegativeOneAsEOF) at_end = true;
        }
        if (at_end) {
          // Empty packets go out once per end so each decoder drains. eof stops repeats until a
          // packet or a seek clears it.
          if (!is->eof) {
            if (is->video_stream >= 0) packet_queue_put_nullpacket(&is->videoq, is->video_stream);
            if (is->audio_stream >= 0) packet_queue_put_nullpacket(&is->audioq, is->audio_stream);
            if (is->subtitle_stream >= 0) packet_queue_put_nullpacket(&is->subtitleq, is->subtitle_stream);
            is->eof = 1;
          }
          // Audio's eof is raised only once its packets are all taken. The signal wakes a reader
          // blocked in frame_queue_peek_readable.
          if (packet_queue_nb_packets(&is->audioq) == 0) {
            is->audioq.eof = 1;
            frame_queue_signal(&is->sampq);
          }
          if (!is->IOEOFLog && !is->IsImage2)
            FFLogger().Log(pl, llInfo, "reach end of file: %s", is->filename.c_str());
          is->IOEOFLog = 1;
          if (ic->pb) ic->pb->error = 0;
        }
        if (ic->pb && ic->pb->error) {
          // With FCheckIOERR a lasting error ends reading; otherwise the error is cleared and
          // reading is retried.
          if (pl->FCheckIOERR) break;
          ic->pb->eof_reached = 0;
          ic->pb->error = 0;
        }
        wait_continue(is, 10);
        continue;
      }
      is->eof = 0;
      // packet_queue_put moves the packet, so pkt is blank for the next read. Packets of the
      // attached-picture stream and of unopened streams are dropped.
      if (pkt->stream_index == is->audio_stream) {
        packet_queue_put(&is->audioq, pkt.get());
      } else if (pkt->stream_index == is->video_stream &&
                 !(is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        packet_queue_put(&is->videoq, pkt.get());
      } else if (pkt->stream_index == is->subtitle_stream) {
        packet_queue_put(&is->subtitleq, pkt.get());
      } else {
        av::av_packet_unref(pkt.get());
      }
    }
    // Switch requests are still answered until the stop, so a caller waiting in StreamSwitch is
    // released.
    is->seek_paused = 0;
    pl->FLastRead = INT64_MAX;
    while (!is->abort_request) {
      serve_stream_switch(pl, is);
      sleep_ms(10);
    }
  }
  // Stops serving switch requests and releases any request left pending.
  set_switch_serving(is, false);
  read_thread_cleanup(pl, is, ret < 0 ? ret : 0);
}

// ---- Stream components --------------------------------------------------------------------

int stream_component_open(TCustomPlayerX* pl, TVideoState* is, int stream_index) {
  // Returns 0 or a negative value. last_*_stream is recorded even when the open fails later. On
  // success the decoder thread is started.
  AVFormatContext* ic = is->ic;
  if (stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return -1;
  AVStream* st = ic->streams[stream_index];
  const AVMediaType type = st->codecpar->codec_type;
  if (type == AVMEDIA_TYPE_SUBTITLE && !bitmap_subtitle(st->codecpar->codec_id)) {
    FFLogger().Log(pl, llError, "Only bitmap based sutitles supported.");
    return -1;
  }
  // Owned until it is released to decoder_init, so every early return frees it.
  ff::CodecContextPtr avctx(av::avcodec_alloc_context3(nullptr));
  if (!avctx) return AVERROR(ENOMEM);
  int ret = av::avcodec_parameters_to_context(avctx.get(), st->codecpar);
  if (ret < 0) return ret;
  avctx->pkt_timebase = st->time_base;

  const AVCodec* codec = av::avcodec_find_decoder(avctx->codec_id);
  const std::string* forced = nullptr;
  switch (type) {
    case AVMEDIA_TYPE_AUDIO: is->last_audio_stream = stream_index; forced = &pl->Faudio_codec_name; break;
    case AVMEDIA_TYPE_SUBTITLE: is->last_subtitle_stream = stream_index; forced = &pl->Fsubtitle_codec_name; break;
    case AVMEDIA_TYPE_VIDEO: is->last_video_stream = stream_index; forced = &pl->Fvideo_codec_name; break;
    default: break;
  }
  // A forced codec name replaces the lookup by id.
  if (forced && !forced->empty()) codec = av::avcodec_find_decoder_by_name(forced->c_str());
  if (!codec) {
    if (forced && !forced->empty())
      FFLogger().Log(pl, llError, "No codec could be found with name \"%s\"", forced->c_str());
    else
      FFLogger().Log(pl, llError, "No codec could be found with id %d", int(avctx->codec_id));
    return -1;
  }
  avctx->codec_id = codec->id;
  int stream_lowres = pl->Flowres;
  // For example, Flowres 3 with max_lowres 2 opens at 2 with a warning.
  if (stream_lowres > codec->max_lowres) {
    FFLogger().Log(pl, llWarning, "The maximum value for lowres supported by the decoder is %d",
                   int(codec->max_lowres));
    stream_lowres = codec->max_lowres;
  }
  avctx->lowres = stream_lowres;
  if (pl->Ffast) avctx->flags2 |= AV_CODEC_FLAG2_FAST;

  ff::DictSlot opts(filter_codec_opts(pl->FOptions.Fcodec_opts, avctx->codec_id, ic, st, codec));
  if (!av::av_dict_get(opts.Get(), "threads", nullptr, 0)) av::av_dict_set(opts.Slot(), "threads", "auto", 0);
  if (stream_lowres) av::av_dict_set_int(opts.Slot(), "lowres", stream_lowres, 0);
  ret = av::avcodec_open2(avctx.get(), codec, opts.Slot());
  if (ret < 0) {
    FFLogger().Log(pl, llError, "avcodec_open2() failed.");
    return ret;
  }
  // An option still left after the open was not recognised, so the open fails.
  if (const AVDictionaryEntry* t = av::av_dict_get(opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    FFLogger().Log(pl, llError, "Option %s not found.", t->key);
    return AVERROR_OPTION_NOT_FOUND;
  }

  is->eof = 0;
  st->discard = AVDISCARD_DEFAULT;
  switch (type) {
    case AVMEDIA_TYPE_AUDIO: {
      int sample_rate, nb_channels;
      int64_t channel_layout;
      // The filter's source takes the decoder's format, and the device is opened for the sink's
      // output. A layout without native order gives mask 0.
      if (!pl->FDisableAudioFilter) {
        is->audio_filter_src.freq = avctx->sample_rate;
        is->audio_filter_src.channels = avctx->ch_layout.nb_channels;
        is->audio_filter_src.channel_layout =
            avctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(avctx->ch_layout.u.mask) : 0;
        is->audio_filter_src.fmt = avctx->sample_fmt;
        ret = configure_audio_filters(pl, is, pl->Fafilters, false);
        if (ret < 0) return ret;
        AVFilterContext* sink = is->out_audio_filter;
        sample_rate = av::av_buffersink_get_sample_rate(sink);
        AVChannelLayout layout{};
        av::av_buffersink_get_ch_layout(sink, &layout);
        nb_channels = layout.nb_channels;
        channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(layout.u.mask) : 0;
        av::av_channel_layout_uninit(&layout);
      } else {
        sample_rate = avctx->sample_rate;
        nb_channels = avctx->ch_layout.nb_channels;
        channel_layout = avctx->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(avctx->ch_layout.u.mask) : 0;
      }
      // Release stores: a thread loading this flag with acquire sees the fields set between them.
      is->audio_callback_ready.store(0, std::memory_order_release);
      // On success, returns the device buffer size in bytes.
      ret = audio_open(pl, is, channel_layout, nb_channels, sample_rate, &is->audio_tgt);
      if (ret < 0) {
        std::lock_guard<std::mutex> lock(is->afilter_lock);
        if (is->agraph) av::avfilter_graph_free(&is->agraph);
        return ret;
      }
      is->audio_hw_buf_size = ret;
      is->audio_src = is->audio_tgt;
      is->resampler.SetTarget(is->audio_tgt.channels, is->audio_tgt.freq, is->audio_tgt.fmt,
                              uint64_t(is->audio_tgt.channel_layout));      is->audio_buf_size = 0;
      is->audio_buf_index = 0;
      // 0.01^(1/20) ≈ 0.794, so a difference weighs 1% after 20 more measurements.
      is->audio_diff_avg_coef = std::exp(std::log(0.01) / 20);
      is->audio_diff_avg_count = 0;
      // In seconds. For example, 8192 bytes at 176,400 B/s (44.1 kHz stereo s16) is about 0.046 s.
      is->audio_diff_threshold = double(is->audio_hw_buf_size) / is->audio_tgt.bytes_per_sec;
      is->audio_stream = stream_index;
      is->audio_st = st;
      is->AudioDuration = st->duration != AV_NOPTS_VALUE
                              ? av::av_rescale_q(st->duration, st->time_base, AVRational{1, AV_TIME_BASE})
                              : -1;
      decoder_init(&is->auddec, avctx.release(), &is->audioq, &is->continue_read_thread);
      // Formats that can neither search nor seek start decoding at the stream's start.
      if ((ic->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
          !ic->iformat->read_seek) {
        is->auddec.start_pts = st->start_time;
        is->auddec.start_pts_tb = st->time_base;
      }
      decoder_start(&is->auddec, audio_thread, is);
      is->audio_callback_ready.store(1, std::memory_order_release);
      audio_device_start(pl, is);
      break;
    }
    case AVMEDIA_TYPE_VIDEO: {
      is->video_stream = stream_index;
      is->video_st = st;
      const AVRational fr = st->avg_frame_rate;
      const AVRational tb = avctx->time_base;
      // When the container rate disagrees with the codec's time base times ticks_per_frame, the
      // container rate wins. For example, 30000/1001 against 1/25 gives 1001/30000 ≈ 0.0334 s.
      if (fr.num && fr.den && tb.num && tb.den &&
          (tb.num != fr.den || int64_t(fr.num) * avctx->ticks_per_frame != tb.den)) {
        FFLogger().Log(pl, llInfo,
                       "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> %2.2f (%d/%d)",
                       stream_index, double(tb.den) / tb.num, tb.den, tb.num, double(fr.num) / fr.den, fr.num, fr.den);
        is->frame_delay = double(fr.den) / fr.num;
      } else if (tb.den) {
        is->frame_delay = double(tb.num) / tb.den;
      }
      decoder_init(&is->viddec, avctx.release(), &is->videoq, &is->continue_read_thread);
      decoder_start(&is->viddec, video_thread, is);
      is->queue_attachments_req = 1;
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      is->subtitle_stream = stream_index;
      is->subtitle_st = st;
      decoder_init(&is->subdec, avctx.release(), &is->subtitleq, &is->continue_read_thread);
      decoder_start(&is->subdec, subtitle_thread, is);
      break;
    default:
      break;
  }
  // A positive ret, the audio buffer size, counts as success.
  return ret < 0 ? ret : 0;
}

void stream_component_close(TCustomPlayerX* pl, TVideoState* is, int stream_index) {
  AVFormatContext* ic = is->ic;
  // A missing context or an invalid index is ignored.
  if (!ic || stream_index < 0 || unsigned(stream_index) >= ic->nb_streams) return;
  AVStream* st = ic->streams[stream_index];
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // The decoder is aborted first, which also wakes anyone waiting on its frame queue.
      decoder_abort(&is->auddec, &is->sampq);
      // The device's thread is stopped and joined before anything it reads is freed.
      audio_device_close(pl, is);
      decoder_destroy(&is->auddec);
      is->resampler.Free();
      // Swapping with an empty vector releases its capacity too.
      std::vector<uint8_t>().swap(is->audio_resampled);
      av::av_freep(&is->audio_buf1);
      is->audio_buf1_size = 0;
      is->audio_buf = nullptr;
      free_soundtouch(is);
      if (is->rdft) {
        av::av_rdft_end(is->rdft);
        is->rdft = nullptr;
        av::av_freep(&is->rdft_data);
      }
      {
        std::lock_guard<std::mutex> lock(is->afilter_lock);
        if (is->agraph) av::avfilter_graph_free(&is->agraph);
      }
      is->audio_st = nullptr;
      is->audio_stream = -1;
      is->AudioDuration = -1;
      break;
    case AVMEDIA_TYPE_VIDEO:
      decoder_abort(&is->viddec, &is->pictq);
      decoder_destroy(&is->viddec);
      is->video_st = nullptr;
      is->video_stream = -1;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      decoder_abort(&is->subdec, &is->subpq);
      decoder_destroy(&is->subdec);
      is->subtitle_st = nullptr;
      is->subtitle_stream = -1;
      break;
    default:
      break;
  }
  // The demuxer drops this stream's packets again.
  st->discard = AVDISCARD_ALL;
}

// ---- Stream switching -------------------------------------------------------------------------

static std::atomic<int>* stream_field(TVideoState* is, int media_type) {
  // Only these three types have a stream index; any other gives nullptr.
  switch (media_type) {
    case AVMEDIA_TYPE_VIDEO: return &is->video_stream;
    case AVMEDIA_TYPE_AUDIO: return &is->audio_stream;
    case AVMEDIA_TYPE_SUBTITLE: return &is->subtitle_stream;
    default: return nullptr;
  }
}

// Closes the current component of the type and opens the new one, under FDataLock. On the
// read thread, or on a caller while the read thread cannot route packets.
static void switch_components(TCustomPlayerX* pl, TVideoState* is, int media_type, int new_index) {
  // The main thread keeps serving while it waits. Other threads try every 10 ms and give up on an
  // abort.
  std::unique_lock<std::timed_mutex> data(pl->FDataLock, std::defer_lock);
  if (platform::IsMainThread()) {
    platform::WaitDraining([&] { return data.try_lock(); }, -1, 1);
  } else {
    // The play thread may be closing this playback, which joins the read thread.
    while (!try_lock_data_for(pl, 10))
      if (is->abort_request) return;
    // Adopts the lock already taken by try_lock_data_for.
    data = std::unique_lock<std::timed_mutex>(pl->FDataLock, std::adopt_lock);
  }
  const int current = *stream_field(is, media_type);
  // Rechecked under the lock. If the new stream fails to open, this type is left without a stream.
  if (new_index == current) return;
  if (current >= 0) stream_component_close(pl, is, current);
  if (new_index >= 0) stream_component_open(pl, is, new_index);
}

void serve_stream_switch(TCustomPlayerX* pl, TVideoState* is) {
  // The acquire pairs with the release in StreamSwitch, so the fields written before it are
  // visible.
  if (!is->switch_req.pending.load(std::memory_order_acquire)) return;
  int media_type, new_index;
  {
    std::lock_guard<std::mutex> lock(is->switch_req.lock);
    media_type = is->switch_req.media_type;
    new_index = is->switch_req.new_index;
  }
  switch_components(pl, is, media_type, new_index);
  // Cleared only after the switch, so a waiting caller resumes once it is done.
  is->switch_req.pending.store(0, std::memory_order_release);
}

bool StreamSwitch(TCustomPlayerX* pl, TVideoState* is, int media_type, int new_index) {
  const THandlerFrame frame(pl);  // the handlers its wait serves may free the player
  std::atomic<int>* field = stream_field(is, media_type);
  if (!field) {
    pl->SetError("the stream type is invalid.");
    return false;
  }
  const int current = *field;
  // Subtitles may be switched from none and to none (-1). Audio and video need a current stream.
  if (current < 0 && media_type != AVMEDIA_TYPE_SUBTITLE) {
    pl->SetError("the current stream is invalid.");
    return false;
  }
  const int lowest = media_type == AVMEDIA_TYPE_SUBTITLE ? -1 : 0;
  if (new_index < lowest || new_index >= int(is->ic->nb_streams)) {
    pl->SetError("the stream index is invalid.");
    return false;
  }
  if (new_index == current) return true;
  if (new_index >= 0) {
    const AVCodecParameters* par = is->ic->streams[new_index]->codecpar;
    if (par->codec_type != media_type) {
      pl->SetError("the stream type is not matched.");
      return false;
    }
    // An audio stream without a sample rate or channels cannot be opened.
    if (media_type == AVMEDIA_TYPE_AUDIO && (par->sample_rate == 0 || par->ch_layout.nb_channels == 0)) {
      pl->SetError("the audio stream is invalid.");
      return false;
    }
  }
  {
    std::unique_lock<std::mutex> lock(is->switch_req.lock);
    // Once the read thread stops serving, the request is accepted without a switch.
    if (is->switch_req.ended) return true;
    // The read thread itself (a handler it calls), or the file-open handler of an open that
    // does not wait, which runs before the read thread's packet loop (that open waits for
    // it): nothing routes packets meanwhile.
    const bool direct = std::this_thread::get_id() == is->read_tid.Id() ||
                        (!is->switch_req.serving && pl->FDeliveringOpen && !is->wait_for_stream_opened);
    if (direct) {
      lock.unlock();
      switch_components(pl, is, media_type, new_index);
      return true;
    }
    // One switch at a time: a second caller waits for the first to be served.
    while (is->switch_req.pending) {
      lock.unlock();
      platform::WaitDraining([&] { return pl->FVideoState != is || !is->switch_req.pending; }, -1, 1);
      if (pl->FVideoState != is) return true;
      lock.lock();
    }
    is->switch_req.media_type = media_type;
    is->switch_req.new_index = new_index;
    // Set last, after the fields it publishes.
    is->switch_req.pending.store(1, std::memory_order_release);
  }
  {
    // Wakes the read thread from wait_continue, so it serves the request without waiting out its
    // 10 ms.
    std::lock_guard<std::mutex> lock(is->continue_read_thread.mutex);
    is->continue_read_thread.cond.notify_all();
  }
  // A log line of the read thread may wait for the main thread: keep serving it. A handler
  // served meanwhile may end or replace this playback.
  platform::WaitDraining([&] { return pl->FVideoState != is || !is->switch_req.pending; }, -1, 1);
  return true;
}
