// The player engine's routines shared between its sources (see FXPlay.h for the list). They
// run on the threads their comments name and take the component (pl) and one playback (is).
#pragma once

#include <cstdint>
#include <mutex>

#include "Src/player/FXPlay.h"

// SDL 1.2 as the dynamic linker knows it.
inline constexpr const char* kSDLLibraryFile = "libSDL-1.2.so.0";

// ---- Objects from the SDL-style layer, the wave device and the SDL loader ------------------
void CreateEngineObjects(TCustomPlayerX* pl);
void FreeEngineObjects(TCustomPlayerX* pl);
// The play thread's queue of engine events (FF_ALLOC_EVENT, FF_REFRESH_EVENT, FF_QUIT_EVENT).
void PushEngineEvent(TCustomPlayerX* pl, int type, TVideoState* is);
// True and the event's type when one was waiting.
bool PopEngineEvent(TCustomPlayerX* pl, int* type);
void ResetEngineEvents(TCustomPlayerX* pl);

// ---- Packet and frame queues (FXPlay_Queues.cpp) -------------------------------------------
void packet_queue_init(TPacketQueue* q);
void packet_queue_destroy(TPacketQueue* q);
// Takes the packet's reference (the caller's packet is left blank); -1 when aborted.
int packet_queue_put(TPacketQueue* q, AVPacket* pkt);
int packet_queue_put_flush(TPacketQueue* q);
int packet_queue_put_nullpacket(TPacketQueue* q, int stream_index);
void packet_queue_flush(TPacketQueue* q);
void packet_queue_abort(TPacketQueue* q);
void packet_queue_start(TPacketQueue* q);
// 1 got (pkt receives the reference, *flush tells a flush marker), 0 empty without blocking,
// -1 aborted.
int packet_queue_get(TPacketQueue* q, AVPacket* pkt, bool block, int* serial, bool* flush);
int packet_queue_nb_packets(TPacketQueue* q);

int frame_queue_init(TFrameQueue* f, TPacketQueue* pktq, int max_size, int keep_last);
void frame_queue_destroy(TFrameQueue* f);
void frame_queue_signal(TFrameQueue* f);
TFFFrame* frame_queue_peek(TFrameQueue* f);
TFFFrame* frame_queue_peek_next(TFrameQueue* f);
TFFFrame* frame_queue_peek_last(TFrameQueue* f);
TFFFrame* frame_queue_peek_writable(TFrameQueue* f);
TFFFrame* frame_queue_peek_readable(TFrameQueue* f);
void frame_queue_push(TFrameQueue* f);
void frame_queue_next(TFrameQueue* f);
int frame_queue_prev(TFrameQueue* f);
int frame_queue_nb_remaining(TFrameQueue* f);
int64_t frame_queue_last_pos(TFrameQueue* f);
// Frees the slots' display buffers (picture output).
void frame_queue_free_overlays(TFrameQueue* f);
void free_picture_overlay(TFFFrame* vp);

// ---- Decoders (FXPlay_Decoder.cpp) ----------------------------------------------------------
void decoder_init(TDecoder* d, AVCodecContext* avctx, TPacketQueue* queue, TCondition* empty_queue_cond);
// 1 frame (or subtitle), 0 finished, -1 aborted. On the decoder's own thread.
int decoder_decode_frame(TCustomPlayerX* pl, TDecoder* d, AVFrame* frame, AVSubtitle* sub);
void decoder_start(TDecoder* d, void (*fn)(TVideoState*), TVideoState* is);
void decoder_abort(TDecoder* d, TFrameQueue* fq);
void decoder_destroy(TDecoder* d);
void video_thread(TVideoState* is);
void subtitle_thread(TVideoState* is);

// ---- Clocks and refresh (FXPlay_Clock.cpp) ------------------------------------------------------
double now_seconds();
// Every clock function takes the clock's own lock for its whole read or update.
double get_clock(TClock* c);
// The position the clock tells, whatever serial it follows (positions are wanted while a seek
// settles): never less than the last one read at the same serial, so that a late device
// buffer or the guess at the device's latency never moves a position back. `serial`, when
// given, receives the serial it was read at.
double get_clock_position(TClock* c, int* serial = nullptr);
double clock_speed(TClock* c);
double clock_pts(TClock* c);
double clock_last_updated(TClock* c);
// Restarts the clock from its value now (after a pause).
void restamp_clock(TClock* c);
// A paused clock stands where it was when paused, and goes on from there when resumed.
void set_clock_paused(TClock* c, int paused);
// `limit`: the most it may read until it is set again.
void set_clock_at(TClock* c, double pts, int serial, double time, double limit = NAN);
void set_clock_limit(TClock* c, double limit);
void set_clock(TClock* c, double pts, int serial);
void set_clock_speed(TClock* c, double speed);
void init_clock(TClock* c, std::atomic<int>* queue_serial);
void sync_clock_to_slave(TClock* c, TClock* slave);
int get_master_sync_type(TVideoState* is);
double get_master_clock(TVideoState* is);
void check_external_clock_speed(TVideoState* is);
double compute_target_delay(TVideoState* is, double delay);
double vp_duration(TVideoState* is, TFFFrame* vp, TFFFrame* nextvp);
void update_video_pts(TVideoState* is, double pts, int64_t pos, int serial);
// On the play thread under FDataLock.
void video_refresh(TCustomPlayerX* pl, TVideoState* is, double* remaining_time);

// ---- Read thread, open and close (FXPlay_Read.cpp, FXPlay_Loop.cpp) -------------------------
// The new state takes over the caller's hold of the libraries (FFLoader.AcquireHold of pl).
bool stream_open(TCustomPlayerX* pl, const std::string& filename, const AVInputFormat* iformat,
                 bool paused, bool wait);
// Lets go of the state's hold of the libraries, once.
void release_library_hold(TVideoState* is);
int read_thread_open(TCustomPlayerX* pl, TVideoState* is);
void read_thread(TVideoState* is);
int stream_component_open(TCustomPlayerX* pl, TVideoState* is, int stream_index);
void stream_component_close(TCustomPlayerX* pl, TVideoState* is, int stream_index);
int decode_interrupt_cb(void* ctx);
int is_realtime(AVFormatContext* s);
// Checks the switch on the caller's thread (False with LastErrMsg set on a refusal), then has
// the read thread do it and waits, serving the main-thread queue when called there.
bool StreamSwitch(TCustomPlayerX* pl, TVideoState* is, int media_type, int new_index);
// On the read thread between two packets: does a switch asked meanwhile.
void serve_stream_switch(TCustomPlayerX* pl, TVideoState* is);
void event_loop(TCustomPlayerX* pl);
// The play thread's body: the event loop between the psPlay and psStop states.
void play_thread(TCustomPlayerX* pl);
// True on the play thread of pl.
bool on_play_thread(const TCustomPlayerX* pl);
// Marks the calling thread as one that pl started (or whose callback pl serves): a handler
// called there cannot wait for pl's threads to end.
void mark_engine_thread(const TCustomPlayerX* pl);
bool on_engine_thread(const TCustomPlayerX* pl);
// A handler delivery that an engine thread of pl waits for while the handler runs on the
// calling thread (the main thread, or that engine thread itself). A call from the handler
// must not join the waiting thread: it asks, and what it asked takes effect once the handler
// has returned.
enum TDeliveryKind : int {
  // OnBeforeFindStreamInfo, OnFileOpen and OnClearVideo/OnClearAudio: the opening thread waits
  dkFileOpen = 1,
  dkOpenFailed = 2,   // OnOpenFailed: the fail thread waits
  dkEventThread = 4,  // OnState and OnPosition: the event thread waits
};
// A call of pl, or a handler of its owner, running on this thread, from its start until it has
// returned. The owner may free the player from inside a handler (or from one that a call
// serves while it waits): the player is then destroyed once every frame of it, on every
// thread, has ended (TCustomPlayerX::operator delete), so that the handler, its captures and
// the calls under way here and on other threads outlive the free.
class THandlerFrame {
 public:
  explicit THandlerFrame(const TCustomPlayerX* pl);
  ~THandlerFrame();
  THandlerFrame(const THandlerFrame&) = delete;
  THandlerFrame& operator=(const THandlerFrame&) = delete;

 private:
  friend class TCustomPlayerX;
  const TCustomPlayerX* pl_;
  THandlerFrame* outer_;
  std::shared_ptr<TFrameCount> count_;
};

// Marks the calling thread for the delivery's duration; deliveries may nest.
class TDeliveryScope {
 public:
  TDeliveryScope(const TCustomPlayerX* pl, TDeliveryKind kind);
  ~TDeliveryScope();
  TDeliveryScope(const TDeliveryScope&) = delete;
  TDeliveryScope& operator=(const TDeliveryScope&) = delete;

 private:
  THandlerFrame frame_;
  const TCustomPlayerX* saved_player_;
  int saved_kinds_;
  int saved_depth_;
  int saved_innermost_;
};
bool in_delivery(const TCustomPlayerX* pl, TDeliveryKind kind);
// How many deliveries of pl's handlers this thread is inside, and the kind of the innermost
// (0 outside any).
int delivery_depth(const TCustomPlayerX* pl);
int innermost_delivery(const TCustomPlayerX* pl);
// On one of pl's threads, or in a handler that one of them waits for.
// A handler of an event thread while another thread joins the player's threads holding
// FThreadLock (a waiting stop): that joiner waits for the handler, so a stop in the handler
// must not wait for the lock; the joiner ends what that stop would.
inline bool event_handler_while_joined(const TCustomPlayerX* pl) {
  const std::thread::id joiner = pl->FJoiningThread;
  return in_delivery(pl, dkEventThread) && joiner != std::thread::id() && joiner != std::this_thread::get_id();
}
inline bool in_handler(const TCustomPlayerX* pl) {
  return on_engine_thread(pl) || in_delivery(pl, TDeliveryKind(dkFileOpen | dkOpenFailed | dkEventThread));
}
// Takes FDataLock within `ms` milliseconds; False when it stayed taken. Polls try_lock rather
// than a timed lock, whose acquisition the thread checker of our compiler does not see.
bool try_lock_data_for(TCustomPlayerX* pl, int ms);
void stream_close(TCustomPlayerX* pl, TVideoState* is);
void do_exit(TCustomPlayerX* pl);
// stream_close, then the component forgets the playback.
void close_video_state(TCustomPlayerX* pl, TVideoState* is);
void stream_seek(TCustomPlayerX* pl, TVideoState* is, int64_t pos, int64_t rel, int seek_flags,
                 bool wait);

// Tells a failed open through OnOpenFailed on the fail thread, which also frees the state of
// an open that did not wait (its read thread cannot join itself). A failure that comes while
// the fail thread is telling one (an open made by that OnOpenFailed handler) is told by the
// same thread after the handler has returned: starting another would join it, and it may be
// waiting in that very open.
void tell_open_failed(TCustomPlayerX* pl, TCustomPlayerX::TFailedOpen failed);

// ---- Audio path (FXPlay_Audio.cpp) ------------------------------------------------------------
int configure_audio_filters(TCustomPlayerX* pl, TVideoState* is, const std::string& afilters,
                            bool force_output_format);
void audio_thread(TVideoState* is);
// The device buffer size in bytes, or -1.
int audio_open(TCustomPlayerX* pl, TVideoState* is, int64_t wanted_channel_layout,
               int wanted_nb_channels, int wanted_sample_rate, TAudioParams* audio_hw_params);
void audio_device_close(TCustomPlayerX* pl, TVideoState* is);
// On the read thread once the streams are open: True, with LastErrMsg and the log telling
// why, when the file had sound to play but no device took it and no moving picture is left
// to show. The open then fails.
bool audio_device_refused(TCustomPlayerX* pl, TVideoState* is);
void audio_device_start(TCustomPlayerX* pl, TVideoState* is);
// The device callback: fills len bytes of stream (on the device's thread).
void sdl_audio_callback(void* opaque, uint8_t* stream, int len);
// The next frame's bytes in audio_buf (their count, or a negative number); *pts receives the
// stream time where its audible part ends (audio_buf_audible bytes).
int audio_decode_frame(TCustomPlayerX* pl, TVideoState* is, double* pts);
// On the read thread once a seek has flushed the queues (or the open has started the audio
// decoder): the sound of the new serial starts at `target_us` (stream time, microseconds);
// AV_NOPTS_VALUE when the seek has no time (by bytes).
void audio_skip_before(TVideoState* is, int64_t target_us);
// Once the video queue has the serial of that seek (or of the open): positions from the video
// clock read no less than the place (`target_us` as above).
void note_place_asked(TVideoState* is, int64_t target_us);
// How far before a place asked for a seek by time goes, so that the decoders can start
// cleanly at the place (microseconds). Only for sound: 0 when a video would be played.
int64_t sound_seek_preroll(const TCustomPlayerX* pl, const AVFormatContext* ic);
int synchronize_audio(TVideoState* is, int nb_samples);
// Where the play range ends in stream seconds, when reaching it stops the sound (pausing,
// rewinding, looping or stopping); NaN without a range or when playback goes on past it.
double range_end(TCustomPlayerX* pl, TVideoState* is);
void update_sample_display(TVideoState* is, const int16_t* samples, int samples_size);
// The SoundTouch instance of a playback, if any (audio device thread, or after it stopped).
void free_soundtouch(TVideoState* is);
// SDL's start-up for an open; False with LastErrMsg set.
bool sdl_startup(TCustomPlayerX* pl);
void sdl_quit(TCustomPlayerX* pl);

// Links source to sink through the filter text (or directly without one) and configures the
// graph; the filters are configured in the order they were inserted. In FXPlay_Audio.cpp.
int player_configure_filtergraph(AVFilterGraph* graph, const char* filtergraph,
                                 AVFilterContext* source_ctx, AVFilterContext* sink_ctx);

// ---- Picture output (FXPlay_Picture*.cpp) -------------------------------------------------------
int configure_video_filters(TCustomPlayerX* pl, AVFilterGraph* graph, TVideoState* is,
                            const char* vfilters, AVFrame* frame);
// 1 picture, 0 none or dropped, -1 end. On the video decoder thread.
int get_video_frame(TCustomPlayerX* pl, TVideoState* is, AVFrame* frame);
// 0 or -1. On the video decoder thread.
int queue_picture(TCustomPlayerX* pl, TVideoState* is, AVFrame* src_frame, double pts,
                  double duration, int64_t pos, int serial);
// On the play thread under FDataLock.
void alloc_picture(TCustomPlayerX* pl, TVideoState* is);
void video_display(TCustomPlayerX* pl, TVideoState* is);
// On the play thread before a refresh, without FDataLock: asks the owner for the audio
// screen's size when a visualisation may be drawn.
void measure_audio_screen(TCustomPlayerX* pl, TVideoState* is);
// On the play thread after a refresh, with `data` holding FDataLock: hands the picture the
// refresh showed to OnDisplayFrame, with FDataLock let go and the picture's buffer locked.
void deliver_display_frame(TCustomPlayerX* pl, TVideoState* is, std::unique_lock<std::timed_mutex>& data);
// The show-mode write while a stream is open.
void apply_show_mode(TCustomPlayerX* pl, TVideoState* is, TShowMode mode);

// ---- Events (FXPlay_Events.cpp) -----------------------------------------------------------
void PushPlayEvent(TCustomPlayerX* pl, int32_t kind, int64_t value);
TPlayRingEvent PopPlayEvent(TCustomPlayerX* pl);
// The body of the event thread running in `self`.
void event_thread(TCustomPlayerX* pl, TCustomPlayerX::TEventThread* self);
void DeliverFileOpen(TCustomPlayerX* pl);
// AEndsOpen: the failure is that of the open in progress (a waiting open has ended its own).
void DeliverOpenFailed(TCustomPlayerX* pl, bool AEndsOpen);
void DeliverAudioHook(TCustomPlayerX* pl, TVideoState* is, uint8_t* buf, int size, double pts);

// ---- Decisions (FXPlay_Decide.cpp) ----------------------------------------------------------
// Each takes FControlLock for its decision only; none waits or logs.

// An open up this thread's stack, from its admission until it has returned.
class TOpeningHere {
 public:
  explicit TOpeningHere(const TCustomPlayerX* pl);
  ~TOpeningHere();
  TOpeningHere(const TOpeningHere&) = delete;
  TOpeningHere& operator=(const TOpeningHere&) = delete;
};
int opens_up_this_thread(const TCustomPlayerX* pl);

// Opens. An open asks to begin: null when admitted (it is then the one open in progress until
// open_returns, and under way until open_handed_on), else the refusal's text.
const char* decide_open_begins(TCustomPlayerX* pl);
// The open call returns: the state whose failure was held for its return (it is to be told
// now), else null.
TVideoState* open_returns(TCustomPlayerX* pl);
void open_handed_on(TCustomPlayerX* pl);
// Around the open's own stop of the playback before it.
void own_stop_begins(TCustomPlayerX* pl);
void own_stop_ends(TCustomPlayerX* pl);
// The open's new state replaces the last one (which `fresh` then holds) and the open is in
// progress; False, with the state aborted, when a stop since the admission ended the open.
bool decide_state_made(TCustomPlayerX* pl, std::unique_ptr<TVideoState>& fresh);
// The read thread has opened the file: False when a stop ended the open meanwhile; else the
// playback is known to Stop (to the API too, for an open that does not wait).
bool decide_opened(TCustomPlayerX* pl, TVideoState* is);
// A waiting open makes the playback its read thread opened known to the API.
void playback_known(TCustomPlayerX* pl, TVideoState* is);
// The owner is about to hear of the file: False (and the playback forgotten) when a stop came
// first; else FDeliveringOpen is set.
bool decide_file_told(TCustomPlayerX* pl, TVideoState* is);
// A waiting open's playback started: False when a stop since the admission ended it.
bool decide_open_stood(TCustomPlayerX* pl);
// The open in progress has started its playback or failed.
void open_ends(TCustomPlayerX* pl);
// The open failed on its own thread: it has ended, unless its failure waits for the open's
// return to be told (it is in progress until then, as an open whose read thread failed).
void open_fails_here(TCustomPlayerX* pl);
// The read thread of an open that did not wait has failed: True when its failure is to be
// told now; False when the open call has not returned yet, which then tells it on its return
// (an OnOpenFailed handler would find that call still in progress and its open refused).
bool decide_failure_told(TCustomPlayerX* pl, TVideoState* is);

// Stops: what the stop ends. `is` is the playback it found (now stopping), else `opening` says
// whether it ended an open in progress; `endsOpens` whether it ends the opens begun before it;
// `counted` whether it counts as a waiting stop until stop_done.
struct TStopDecision {
  TVideoState* is = nullptr;
  bool opening = false;
  bool endsOpens = false;
  bool counted = false;
};
TStopDecision decide_stop(TCustomPlayerX* pl, bool wait, bool own);
void stop_done(TCustomPlayerX* pl, const TStopDecision& d);
// The playback is torn down (by its stop, or on its own when its threads fail): it changes no
// more, so that no pause, resume or step is decided on it while it closes, nor told after its
// psStop.
void playback_ends(TCustomPlayerX* pl, TVideoState* is);
// The playback has been closed: the player lets it go and reads psStop from then on, in one
// step, though psStop is told only once the play thread has ended (it still closes the audio
// device meanwhile).
void playback_gone(TCustomPlayerX* pl);
// UnloadAVLib: False while an open is in progress; else it counts as a waiting stop until
// unload_done.
bool decide_unload(TCustomPlayerX* pl);
void unload_done(TCustomPlayerX* pl);

// Pause, Resume, TogglePause and StepToNextFrame (the range's own pause is a Pause), and the
// refresh that has shown a step's picture. Acts on the playback found under the lock, when it
// is `only` (if given) and is not stopping; True when the playback changed. A changed state is
// told in the same step.
enum class TPauseAsk { Pause, Resume, Toggle, Step, StepShown };
bool decide_pause(TCustomPlayerX* pl, TPauseAsk ask, TVideoState* only);
// What a pause, resume or step waits for before it decides: the playback it finds, a seek
// asked before it (served first, up to 250 ms), and whether it pauses a playback with pictures
// (whose next picture is shown first, up to 250 ms).
struct TPauseLook {
  TVideoState* is = nullptr;
  bool seekPending = false;
  bool picturePending = false;
};
TPauseLook look_before_pause(TCustomPlayerX* pl, TPauseAsk ask);
// A seek remembers whether it was asked while paused.
void decide_seek_paused(TCustomPlayerX* pl, TVideoState* is);
// The read thread found everything played: psEnd, once per seek, unless paused or stopping.
void decide_end(TCustomPlayerX* pl, TVideoState* is);
// The play thread starts: the playback's first state (psPlay; psPause for an open made paused,
// which a file with pictures tells with its first picture); nothing for a playback stopped or
// torn down (null) before the play thread ran.
void decide_start(TCustomPlayerX* pl, TVideoState* is);
// The first picture of an open made paused is on show.
void decide_first_picture(TCustomPlayerX* pl, TVideoState* is);
