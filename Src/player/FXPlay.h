// The media player component. TCustomPlayerX opens one file at a time, plays it from a start
// time for a play length with clock-synchronised audio, hands decoded pictures and the audio
// visualisation to its owner through events (it has no window of its own), and reports
// positions and play-state changes. TFXPlayer is the class a window owns.
//
// Inside, one playback is one TVideoState: packet queues fed by a read thread, one decoder
// thread per stream filling frame queues, an audio device callback (SDL's, or the wave
// device's refill thread) pulling samples, and a play thread whose event loop refreshes the
// video about every 10 ms. Every queue carries a serial so that data from before a seek is
// recognised and dropped.
//
// Sources, by concern:
//   FXPlay.cpp            creation, properties, libraries, options, filter commands, snapshot
//   FXPlay_Control.cpp    open, stop, pause, stepping, seeking
//   FXPlay_Decide.cpp     the decisions of open, stop, pause, resume, step and end, one at a time
//   FXPlay_Queues.cpp     packet and frame queues
//   FXPlay_Decoder.cpp    decoders, the video and subtitle decoder threads
//   FXPlay_Clock.cpp      clocks, master choice, video refresh
//   FXPlay_Read.cpp       stream_open, the read thread, stream component open/close, switch
//   FXPlay_Loop.cpp       play thread and event loop, fail thread, stream_close, do_exit
//   FXPlay_Audio.cpp      audio filters, audio decoder thread, device open and callback
//   FXPlay_Events.cpp     event ring, event thread, position and repeat handling
//   FXPlay_Picture*.cpp   video filters, picture queueing and display, visualisation
//
// Errors: the API never raises (except the ForceFormat write with an unknown name); a failure
// logs its text at llError with the component as sender, keeps it as LastErrMsg and returns
// False. A failure of an asynchronous open (TryOpen) arrives as OnOpenFailed.
//
// Threads: the API belongs to the main thread. Events are produced on the engine's threads and
// delivered by the event thread (through the main thread when TriggerEventInMainThread). No
// handler is ever called under FDataLock or a queue lock, so a handler may call Stop(True),
// Seek or Pause. A call never joins the thread that waits for the handler making it: a
// Stop(True) from OnFileOpen asks and returns, the playback ending once the handler has
// returned; a TryOpen from OnOpenFailed or OnState (the next file at the end) starts the next
// open and leaves the delivering thread to end after the handler. Main-thread waits (Stop,
// Open, waiting seeks) keep serving synchronised calls.
//
// Lifetime: every thread is owned and joined. A waiting Stop returns only after the play,
// read, decoder and event threads of that playback have ended and its last state (psStop)
// has been told, after every state decided before the stop: no handler of that playback runs
// after it, nor OnOpenFailed for an open that failed before it (a waiting Open's failure is
// told after that Open has returned, by the fail thread, as a TryOpen's is). Asked from
// OnState or OnPosition, it tells those states and psStop from within that handler.
//
// States: every playback tells its states through OnState in this order, each once as it
// happens, none lost or replaced by a later one, whatever ends the playback and however slow
// the handlers are (only positions collapse into the newest, and a stop ends them):
//   start { psPause | psResume | psStep | psEnd } psStop
// start is psPlay, or psPause for an open made paused (a file with pictures tells it with its
// first picture). It comes before anything else of the playback: a Pause, Resume or
// StepToNextFrame made, or an end reached, before the play thread or the first picture told
// it follows it. After psPlay or psResume the playback is playing, after psPause paused, after
// psStep stepping; psPause comes only while playing or stepping, psResume only while paused or
// stepping, psStep and psEnd (the file has been played to its end, which a play range that
// ends before it never is; again after a seek) at any time, leaving psEnd the playback as it
// was. A playback stopped before its start tells psStop alone.
// Positions: from a pause until a Resume or a Seek, every position told is the paused place,
// whatever ends the playback; a play range tells none before its start or past its end.
//
// Every public call at every moment a caller can make it. Handlers are named by the thread
// they run on: with TriggerEventInMainThread the events of the event, read and fail threads
// (OnBeforeFindStreamInfo, OnFileOpen, OnClearVideo/OnClearAudio, OnOpenFailed, OnState,
// OnPosition) run on the main thread while that thread waits for them, otherwise on it;
// OnDisplayVideo and OnDisplayAudio always run on the main thread and nobody waits for them
// (served from the main thread's queue while it waits inside another handler, they are in that
// handler's moment and take its row);
// OnDisplayFrame and OnMeasureAudioScreen run on the play thread, OnFrameHook and
// OnVideoHook on the video decoder thread, OnAudioHook on the audio device's thread.
//   s  served: done when the call returns (without a stream Pause, Resume and Seek do
//      nothing; Stop(True) during an open ends the open and waits for its failure).
//   a  asked: returns at once; takes effect once the handler has returned (Stop(True): the
//      playback or the open ends then; Seek with waiting: the read thread seeks then; Free:
//      from its return on no handler is called and the playback is asked to stop, and once
//      the handler has returned a thread of the player's own ends the playback's threads and
//      destroys the player, the handlers last).
//   r  refused: Open and TryOpen return False, UnloadAVLib leaves the libraries loaded; the
//      reason is in LastErrMsg and in the log at llError ("Current trying open is not
//      completed." while an open tells its events; "Cannot open from a handler on the
//      player's own threads."; "Cannot UnloadAVLib from an event handler of the player.").
//      Whatever the cell, an open is also refused while a waiting Stop made elsewhere ends
//      the playback ("Cannot open while the player is stopping.") and while another
//      component's unload tears the libraries down ("FFmpeg libraries not loaded.").
// An open served from a handler of a playback ends that playback first: its psStop is told
// from within that open, before the new file's OnFileOpen (an open asked from that psStop is
// refused: an open is in progress). Seek(w), Stop(w): with waiting; Unload: UnloadAVLib;
// Free: destroying the player. The row "OnOpenFailed, failing file" is the handler of a
// failure whose open an OnOpenFailed handler made (a playlist skipping files it cannot
// read), and its Open and TryOpen open a failing file once more: served, each failed open is
// told through OnOpenFailed once more, in order, after the handler that made it has returned
// (Open returns False with the file's error first).
//
//   moment                     Open TryOpen Resume Pause Seek Seek(w) Stop Stop(w) Unload Free
//   before an open              s    s       s      s     s    s       s    s       s      s
//   playing                     s    s       s      s     s    s       s    s       s      s
//   paused                      s    s       s      s     s    s       s    s       s      s
//   after the end               s    s       s      s     s    s       s    s       s      s
//   after Stop(True)            s    s       s      s     s    s       s    s       s      s
//   OnBeforeFindStreamInfo      r    r       s      s     s    s       s    a       r      a
//   OnFileOpen                  r    r       s      s     s    a       s    a       r      a
//   OnClearVideo                r    r       s      s     s    a       s    a       r      a
//   OnClearAudio                r    r       s      s     s    a       s    a       r      a
//   OnOpenFailed                s    s       s      s     s    s       s    s       r      a
//   OnOpenFailed, failing file  s    s       s      s     s    s       s    s       r      a
//   OnState(psPlay)             s    s       s      s     s    s       s    s       r      a
//   OnState(psPause)            s    s       s      s     s    s       s    s       r      a
//   OnState(psResume)           s    s       s      s     s    s       s    s       r      a
//   OnState(psStep)             s    s       s      s     s    s       s    s       r      a
//   OnState(psStop)             s    s       s      s     s    s       s    s       r      a
//   OnState(psEnd)              s    s       s      s     s    s       s    s       r      a
//   OnPosition                  s    s       s      s     s    s       s    s       r      a
//   OnDisplayFrame              r    r       s      s     s    a       s    a       r      a
//   OnDisplayVideo              s    s       s      s     s    s       s    s       s      s
//   OnDisplayAudio              s    s       s      s     s    s       s    s       s      s
//   OnMeasureAudioScreen        r    r       s      s     s    a       s    a       r      a
//   OnFrameHook                 r    r       s      s     s    a       s    a       r      a
//   OnVideoHook                 r    r       s      s     s    a       s    a       r      a
//   OnAudioHook                 r    r       s      s     s    a       s    a       r      a
//
// Two callers at once: a handler makes its call (its cell above) while the main thread makes
// one of its own, or the main thread's call comes while something that a handler on the main
// thread started is still under way. What the main thread's call does then:
//   main call      outcome
//   Stop(True)     ends everything: the playback and an open that a handler began before the
//                  stop returns (a waiting one returns False with "<file>: Open stopped.";
//                  one begun while the stop waits is refused with "Cannot open while the
//                  player is stopping."). It returns once the handler's call is over, the
//                  ended open's failure and the playback's psStop have been told; nothing of
//                  either plays or is told afterwards.
//   Stop(False)    asks the same and returns: the playback and an open begun before it end
//                  once their handlers have returned; an open begun after it plays.
//   Open           the first open wins: begun while a handler's open or waiting stop is under
//                  way it is refused ("Current trying open is not completed.", "Cannot open
//                  while the player is stopping."); otherwise it ends what the handler's open
//                  plays and plays its own file, unless a stop that the handler makes
//                  meanwhile ends it ("<file>: Open stopped.").
//   Seek(w)        returns once the seek has been served or the playback is gone.
//   Pause          pauses the playback it finds; a resume, stop or open of the handler that
//                  comes later wins.
//   Resume         resumes the playback it finds; a pause, stop or open of the handler that
//                  comes later wins.
//   Step           (StepToNextFrame) steps the playback it finds; a pause, resume, stop or
//                  open of the handler that comes later wins.
//   UnloadAVLib    refused while an open is under way ("Cannot UnloadAVLib while an open is
//                  in progress."); otherwise ends everything as Stop(True) does, and an open
//                  that the handler begins after it is refused ("FFmpeg libraries not
//                  loaded.").
//   Free           ends everything as Stop(True) does: the destructor returns once the
//                  handler has returned, and nothing is told afterwards.
// Pause, Resume and Step against a handler's Pause or Resume, and against the pause a play
// range makes at its end (a Pause on the player's own thread): each call is one decision, the
// two are taken one after the other in either order, each state is told once and only when it
// changed, in the order of the decisions, and what sounds afterwards is what the last state
// told says (nothing while paused or once a step's picture is shown). A stopping playback
// changes no more.
// A waiting stop made by a handler ends an open that another thread began, but does not wait
// for it: that open may be stopping the playback whose thread waits for the handler. A stop
// that a handler of the playback an open is ending makes meanwhile (from the psStop the open
// tells, or from that playback's other handlers) is about that playback and leaves the open
// going; every other stop ends every open begun before it, also a stop that the window's
// events make on the main thread while the main thread's own Open waits.
// Every row and call of the table above meets these calls, on both deliveries, but for the
// pairs that are another pair already: a refused call changes nothing, so the main thread's
// call meets that row as if the handler had made none; a handler of the player's own threads
// runs there on either delivery; a handler on the main thread has returned before the main
// thread calls, so what it finished there (Resume, Pause, a served waiting Seek or Stop, an
// Unload) is the table's later moment, and only its open, its asked calls and the work a
// not-waiting Seek or Stop leaves to the player's threads are still under way; the row of the
// failing file is OnOpenFailed's once more. Resume and Step meet a handler's Pause and Resume
// and the range's end: against the other calls of a handler they do what Pause does there, on
// the playback they find. A handler that frees the player gives it away: its owner makes no
// call on it from then on, and one still under way (on the main thread while the handler runs
// on another) returns before the player is destroyed.
#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFBaseComponent.h"
#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFResampler.h"
#include "Src/runtime/FFUtils.h"
#include "platform/Bitmap.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

// From the SDL-style layer, the wave device and the SDL loader (SDLSim.h, WavePlay.h,
// SDLLoad.h); only pointers to them live here.
struct TFF_Overlay;
class TEventQueue;
class TWavePlayer;
class TSDLLoader;

enum TAudioDriver { adDefault, adNativeWaveOut, adDirectSound, adWaveOut, adCoreAudio };
enum TShowMode { smDefault, smWaves, smRDFT, smNone };
// The show mode of one playback.
enum _TShowMode { SHOW_MODE_AUTO = -1, SHOW_MODE_WAVES = 0, SHOW_MODE_RDFT, SHOW_MODE_NONE,
                  SHOW_MODE_NB };

class TCustomPlayerX;
// The calls and handlers of one player under way (FXPlay.cpp); a freed player waits for them.
struct TFrameCount;

using TNotifyEvent = std::function<void(TFFBaseComponent* Sender)>;
// APicture is laid out as an AVFrame's first members; APixFmt an AVPixelFormat.
using TDisplayFrameEvent =
    std::function<void(TFFBaseComponent* Sender, TAVPicture* APicture, int APixFmt, int AWidth,
                       int AHeight, float AAspectRatio, int64_t APTS)>;
using TDisplayEvent = std::function<void(TFFBaseComponent* Sender, platform::TBitmap* ABitmap,
                                         float AAspectRatio, int64_t APTS)>;
using TMeasureScreenEvent =
    std::function<void(TFFBaseComponent* Sender, int& AWidth, int& AHeight)>;

// ---- Queues ---------------------------------------------------------------------------------

// Bytes added to a queue's size per packet besides the packet's own data.
constexpr int kPacketNodeOverhead = 88;

// A flush marker is a node of its own kind: it raises the queue's serial, and the decoder that
// takes it flushes its codec.
struct TMyAVPacketList {
  AVPacket* pkt = nullptr;  // owned; null for a flush marker
  bool flush = false;
  int serial = 0;
  TMyAVPacketList* next = nullptr;
};

// Filled by the read thread, emptied by one decoder thread. All fields are written under
// `mutex`.
struct TPacketQueue {
  TMyAVPacketList* first_pkt = nullptr;
  TMyAVPacketList* last_pkt = nullptr;
  int nb_packets = 0;
  // Packet bytes plus node overhead; atomic because the read thread's fill check and
  // QueueSize read it without the lock.
  std::atomic<int> size{0};
  // Written under the mutex; atomics so that the frame queues and clocks may read them
  // without taking a second queue's lock.
  std::atomic<int> abort_request{1};  // a queue starts aborted until packet_queue_start
  std::atomic<int> serial{0};
  std::atomic<int> eof{0};            // the read thread found the end and nothing is left
  std::mutex mutex;
  std::condition_variable cond;
};

// One slot of a frame queue.
struct TFFFrame {
  AVFrame* frame = nullptr;  // allocated once per slot
  AVSubtitle sub{};
  int serial = 0;
  double pts = 0;            // seconds
  double duration = 0;       // seconds
  int64_t pos = -1;          // byte position in the file
  TFF_Overlay* bmp = nullptr;  // display buffer (picture output)
  int allocated = 0;
  int reallocate = 0;
  int width = 0;
  int height = 0;
  AVRational sar{0, 1};
  int abort_allocate = 0;
};

constexpr int FRAME_QUEUE_SIZE = 16;
constexpr int VIDEO_PICTURE_QUEUE_SIZE = 3;
constexpr int SUBPICTURE_QUEUE_SIZE = 16;
constexpr int SAMPLE_QUEUE_SIZE = 9;

// Written by one decoder thread, read by one consumer (audio callback or play thread).
// rindex and rindex_shown are written by the consumer under `mutex` (positions are read from
// other threads under it); windex belongs to the decoder thread and cindex to the consumer.
struct TFrameQueue {
  TFFFrame queue[FRAME_QUEUE_SIZE];
  int rindex = 0;
  int windex = 0;
  int size = 0;  // under mutex
  int max_size = 0;
  int keep_last = 0;
  int rindex_shown = 0;
  std::mutex mutex;
  std::condition_variable cond;
  TPacketQueue* pktq = nullptr;
  int cindex = 0;  // the slot whose picture is on show
};

struct TCondition {
  std::mutex mutex;
  std::condition_variable cond;
};

struct TDecoder {
  AVPacket* pkt = nullptr;  // the packet being decoded (owned)
  TPacketQueue* queue = nullptr;
  AVCodecContext* avctx = nullptr;  // owned; freed by stream_component_close
  int pkt_serial = 0;
  std::atomic<int> finished{0};  // decoder thread writes; the serial at which it reached the end
  int packet_pending = 0;
  TCondition* empty_queue_cond = nullptr;
  int64_t start_pts = AV_NOPTS_VALUE;
  AVRational start_pts_tb{0, 1};
  int64_t next_pts = AV_NOPTS_VALUE;
  AVRational next_pts_tb{0, 1};
  platform::TOwnedThread decoder_tid;
};

// A picture shown by the refresh, waiting to be handed to OnDisplayFrame.
struct TPendingFrame {
  TFF_Overlay* bmp = nullptr;
  int width = 0;
  int height = 0;
  float aspect = 0;
  int64_t apts = 0;
};

// ---- Clocks ---------------------------------------------------------------------------------

// A clock has several writers (the audio clock: the audio device thread and pausing on the
// API's thread; the video clock: the play thread and pausing; the external clock: whichever
// clock it follows, the read thread's seek and pausing) and several readers. Its value is
// pts, pts_drift, last_updated, speed and paused taken together, so they are read and written
// only under `lock`, through the functions of FXPlay_Clock.cpp.
struct TClock {
  double pts = 0;           // the clock's value at last_updated, seconds
  double pts_drift = 0;     // pts - last_updated
  double last_updated = 0;  // monotonic seconds
  double speed = 1.0;
  int paused = 0;
  // Written under `lock`; atomic because it also serves as the external clock's queue
  // serial, which is compared without taking a second clock's lock.
  std::atomic<int> serial{-1};
  mutable std::mutex lock;
  // The packet queue's serial it follows; the external clock follows its own. Both set before
  // the playback's threads start.
  std::atomic<int>* queue_serial = nullptr;
  bool check_serial = true;
  // The highest position read from it (get_clock_position) and the serial it was read at: a
  // position never goes back but by a seek, which changes the serial.
  double position_high = NAN;
  int position_serial = -1;
  // It never reads more than this (NaN: no bound): the audio clock is never ahead of the sound
  // handed to the device, however late the device asks for more.
  double limit = NAN;
};

struct TAudioParams {
  int freq = 0;
  int channels = 0;
  int64_t channel_layout = 0;  // a channel mask, 0 when unknown
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int frame_size = 0;     // bytes of one sample frame
  int bytes_per_sec = 0;
};

constexpr int SAMPLE_ARRAY_SIZE = 8 * 65536;
constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
constexpr int MIN_FRAMES = 5;
constexpr double REFRESH_RATE = 0.01;
constexpr int FF_ALLOC_EVENT = 24;
constexpr int FF_REFRESH_EVENT = 26;
constexpr int FF_QUIT_EVENT = 27;

// A stream pointer that the read thread changes (opening and switching streams) while other
// threads read it; reads as the plain pointer.
template <class T>
class TSharedStreamPtr {
 public:
  TSharedStreamPtr& operator=(T* p) {
    p_.store(p, std::memory_order_release);
    return *this;
  }
  operator T*() const { return p_.load(std::memory_order_acquire); }
  T* operator->() const { return p_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> p_{nullptr};
};

// A stream switch asked through the API. The read thread routes packets by the stream
// fields, so it is the one that closes and opens the components, between two packets and
// under FDataLock (the play thread reads the fields under it); the caller waits until
// `pending` is cleared.
struct TSwitchRequest {
  std::mutex lock;
  int media_type = -1;  // under lock
  int new_index = -1;   // under lock
  // Under lock: the read thread is in its packet loop and serves requests (from entering it
  // until its clean-up).
  bool serving = false;
  bool ended = false;  // under lock: the read thread serves no more requests
  std::atomic<int> pending{0};  // set by the caller under lock, cleared by the read thread
};

// One playback. Flags are written by the API on the main thread and read by the engine's
// threads at their next turn; they are atomics where two threads write them.
//
// The stream fields (audio_stream/audio_st, video_stream/video_st, subtitle_stream/
// subtitle_st) are written by the read thread only: while it opens the file and, later, when
// it serves a stream switch under FDataLock. The play thread reads them under FDataLock; the
// other threads read them atomically.
struct TVideoState {
  platform::TOwnedThread read_tid;
  const AVInputFormat* iformat = nullptr;
  std::atomic<int> abort_request{0};
  std::atomic<int> force_refresh{0};
  std::atomic<int> paused{0};
  int last_paused = 0;
  std::atomic<int> queue_attachments_req{0};
  std::atomic<int> seek_req{0};
  int seek_flags = 0;
  std::atomic<int64_t> seek_pos{0};
  std::atomic<int64_t> seek_rel{0};
  std::atomic<int> read_pause_return{0};  // read thread; pausing reads it
  AVFormatContext* ic = nullptr;  // owned while open; closed by the read thread's clean-up
  int realtime = 0;

  TClock audclk;
  TClock vidclk;
  TClock extclk;

  TFrameQueue pictq;
  TFrameQueue subpq;
  TFrameQueue sampq;

  TDecoder auddec;
  TDecoder viddec;
  TDecoder subdec;

  std::atomic<int> audio_stream{-1};  // read thread (see above)
  std::atomic<int> av_sync_type{stAudio};
  double audio_clock = 0;          // audio device thread
  int audio_clock_serial = -1;     // audio device thread
  double audio_diff_cum = 0;
  double audio_diff_avg_coef = 0;
  double audio_diff_threshold = 0;
  int audio_diff_avg_count = 0;
  TSharedStreamPtr<AVStream> audio_st;  // read thread
  TPacketQueue audioq;
  int audio_hw_buf_size = 0;
  uint8_t silence_buf[512] = {};
  uint8_t* audio_buf = nullptr;
  uint8_t* audio_buf1 = nullptr;  // av_fast_malloc'ed
  unsigned audio_buf_size = 0;
  unsigned audio_buf1_size = 0;
  int audio_buf_index = 0;
  // Bytes of audio_buf that lie before the end of the play range; the rest is not played
  // (audio device thread).
  int audio_buf_audible = 0;
  std::atomic<int> audio_write_buf_size{0};  // audio device thread; the visualisation reads it
  // The read thread sets it once the audio fields the device callback reads are written
  // (before the device starts) and clears it before they change; until then the callback
  // plays silence. The device threads are not ours, so this is the hand-over they see.
  std::atomic<int> audio_callback_ready{0};
  TAudioParams audio_src;
  TAudioParams audio_filter_src;
  TAudioParams audio_tgt;
  // Frames to the device's format, with drift compensation; the audio device thread only
  // (the read thread sets its target before the device starts and frees it after).
  TAudioResampler resampler;
  std::vector<uint8_t> audio_resampled;  // its output; keeps its capacity from frame to frame
  int frame_drops_early = 0;
  int frame_drops_late = 0;

  std::atomic<int> show_mode{SHOW_MODE_NONE};
  // The ring of played samples: the audio device thread writes it, the play thread's
  // visualisation reads it; both under sample_lock.
  std::mutex sample_lock;
  int16_t sample_array[SAMPLE_ARRAY_SIZE] = {};
  int sample_array_index = 0;
  int last_i_start = 0;
  RDFTContext* rdft = nullptr;
  int rdft_bits = 0;
  FFTSample* rdft_data = nullptr;
  int xpos = 0;
  double last_vis_time = 0;

  std::atomic<int> subtitle_stream{-1};  // read thread
  TSharedStreamPtr<AVStream> subtitle_st;  // read thread
  TPacketQueue subtitleq;

  // The play thread (refresh) and pausing on the API's thread.
  std::atomic<double> frame_timer{0};
  double frame_last_returned_time = 0;
  double frame_last_filter_delay = 0;
  std::atomic<int> video_stream{-1};  // read thread
  TSharedStreamPtr<AVStream> video_st;  // read thread
  TPacketQueue videoq;
  double max_frame_duration = 0;
  SwsContext* img_convert_ctx = nullptr;
  int eof = 0;
  std::string filename;
  std::atomic<int> step{0};
  AVFilterContext* in_video_filter = nullptr;
  AVFilterContext* out_video_filter = nullptr;
  AVFilterContext* in_audio_filter = nullptr;
  AVFilterContext* out_audio_filter = nullptr;
  AVFilterGraph* agraph = nullptr;       // audio decoder thread, under afilter_lock
  AVFilterGraph* FilterGraph = nullptr;  // video decoder thread, under vfilter_lock
  // Held while that filter graph is built, fed, drained or freed, and while the owner sends
  // it a command from the main thread; never while a decoder waits for room in its frame
  // queue.
  std::mutex afilter_lock;
  std::mutex vfilter_lock;
  int last_video_stream = -1;
  int last_audio_stream = -1;
  int last_subtitle_stream = -1;
  TCondition continue_read_thread;
  TSwitchRequest switch_req;

  // Additions of this engine.
  TCustomPlayerX* Owner = nullptr;
  std::atomic<int> FileOpened{0};  // 0 opening, 1 open, -1 failed and cleaning up, -2 handled
  int64_t StartTime = 0;           // the container's start time, microseconds
  int64_t FileDuration = -1;
  std::atomic<int64_t> AudioDuration{-1};  // read thread (stream open, close and switch)
  // The input's byte position after the read thread's last read or seek (-1 without an I/O
  // context): positions are told from other threads, and asking the I/O context there would
  // race with the read thread's use of it.
  std::atomic<int64_t> read_byte_pos{-1};
  bool IsImage2 = false;
  bool IsDevice = false;
  int IOEOFLog = 0;
  int IOERRLog = 0;
  std::atomic<int> EndEventDone{0};
  std::atomic<int> Reading{0};
  std::atomic<int> open_paused{0};
  // The states the playback told: whether its first state was told, and whether that is
  // psPause (an open made paused). Under the player's FControlLock.
  bool start_told = false;
  bool opened_paused = false;
  std::atomic<int> seek_paused{0};
  // The audio packet serial that the flush of a seek asked while paused started; -1 until the
  // read thread has served that seek. The paused audio callback tells the new place from the
  // first frame of this serial, never from a frame queued before the seek.
  std::atomic<int> seek_paused_serial{-1};
  std::atomic<int> seek_done{0};
  std::atomic<int> seek_flushed{0};
  std::atomic<int> flush_req{0};
  int pictq_cindex = 0;  // the play thread, under FDataLock
  // The picture a refresh showed, for OnDisplayFrame once FDataLock is let go (play thread).
  TPendingFrame pending_frame;
  // Picture output: pictures and the visualisation reach the owner through the main-thread
  // queue without the play thread waiting; a queued delivery runs only while this lives, and
  // counts here while it is pending.
  std::shared_ptr<std::atomic<int>> display_token = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> audio_frame_available{0};
  double frame_delay = 0;
  std::atomic<int> pictq_total_size{0};
  // Whichever thread first asks for the master clock decides it; each asker may write it.
  std::atomic<int> master_sync_type{stAudio};
  std::atomic<bool> av_sync_type_ok{false};
  void* soundtouch = nullptr;  // HANDLE of SoundTouch's C interface; audio device thread
  int st_channels = 0;
  int st_sample_rate = 0;
  float st_tempo = 0;
  bool wait_for_stream_opened = false;
  bool open_in_caller_thread = false;
  bool using_sdl = false;  // this playback's audio goes through SDL, else the wave device
  // Why the audio device could not be opened, empty when it could (read thread).
  std::string audio_device_error;
  // Where the last seek (or the open) asked the sound to start, in seconds of the stream, and
  // the audio packet serial it is for: the audio decoder thread drops what comes before it.
  // The read thread writes the time first, then the serial.
  std::atomic<double> audio_skip_pts{NAN};
  std::atomic<int> audio_skip_serial{-1};
  // Where the last frame the audio decoder queued ends (stream seconds), and its serial.
  std::atomic<double> audio_queued_end{NAN};
  std::atomic<int> audio_queued_serial{-1};
  // The same place for the pictures, and the video packet serial it is for (read thread).
  std::atomic<double> place_asked{NAN};
  std::atomic<int> place_video_serial{-1};
  // The time of the first sound handed to the device since the serial changed: the audio
  // clock never reads less (audio device thread).
  double audio_serial_start = NAN;
  int audio_serial_start_serial = -1;
  // Set by Stop: the playback ends; nothing of it sounds or is told as a position meanwhile.
  std::atomic<int> stopping{0};
  // The open's hold of the libraries at the loader, which this state takes over from the
  // open; let go once stream_close has freed what the playback made.
  std::atomic<bool> library_hold{false};
  // The owner's FStopSerial when the open of this playback began.
  int stop_serial = 0;
  // Under the player's FControlLock: the open call that made this state has returned, and a
  // failure of it (an open that did not wait) came before that and is told on its return.
  bool open_returned = false;
  bool failure_held = false;
};

// ---- The component --------------------------------------------------------------------------

class TCustomPlayerX : public TFFBaseComponent {
 public:
  explicit TCustomPlayerX(void* AOwner = nullptr);
  ~TCustomPlayerX() override;
  // Freeing the player. From one of its handlers (or from a call of it that such a handler
  // runs inside) the player cannot wait for the thread that runs or waits for that handler:
  // from then on no handler is called and the playback is asked to stop, and a thread of its
  // own destroys the player once the handler (and that call) has returned. Elsewhere the
  // player is destroyed before delete returns.
  void operator delete(TCustomPlayerX* p, std::destroying_delete_t);

  // Libraries. LoadAVLib loads FFmpeg from APath (and SDL from there when AAutoLoadSDL, and
  // SoundTouch, whose failure is ignored). From the start of an open until its file is closed
  // the player holds the libraries at the loader: another component's UnloadAVLib is refused
  // meanwhile, and once another component's unload has been decided an open is refused with
  // "FFmpeg libraries not loaded.".
  bool LoadAVLib(const std::string& APath, bool AAutoLoadSDL = true);
  void UnloadAVLib();
  bool AVLibLoaded() const;
  bool LoadSDLLib(const std::string& APath, const std::string& AFile);
  void UnloadSDLLib();
  bool SDLLibLoaded() const;

  // Open waits until the stream is open or has failed; TryOpen reports through OnFileOpen /
  // OnState or OnOpenFailed.
  bool Open(const std::string& AFileName, bool APaused = false);
  bool TryOpen(const std::string& AFileName, bool APaused = false);
  void Stop(bool AWaitForStop = false);
  void Pause();
  void Resume();
  void TogglePause();
  void StepToNextFrame();
  // Absolute: microseconds (bytes with sfByte). Relative: seconds (a byte estimate with sfByte).
  void Seek(int64_t APTS, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
  void Seek(double ADelta, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
  void FlushQueue();

  bool SendVideoFilterCommand(const std::string& target, const std::string& cmd,
                              const std::string& arg, int flags);
  bool SendAudioFilterCommand(const std::string& target, const std::string& cmd,
                              const std::string& arg, int flags);
  bool QueueVideoFilterCommand(const std::string& target, const std::string& cmd,
                               const std::string& arg, int flags, double pts);
  bool QueueAudioFilterCommand(const std::string& target, const std::string& cmd,
                               const std::string& arg, int flags, double pts);

  // The picture on show as a bitmap owned by the component (0 x 0 without video).
  platform::TBitmap* CurrentFrame();
  platform::TBitmap* CurrentFrame(int64_t& APTS);
  void Repaint();
  void ToggleAudioDisplay();
  struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TRect&) const = default;
  };
  TRect DisplayToActualRect(TRect ADisplayRect, TRect ASelectRect);

  bool opt_default(const std::string& opt, const std::string& arg);
  bool DefaultOptions(const std::string& AOptions);

  // ---- Properties ----
  bool DisableAudio() const { return Faudio_disable; }
  void SetDisableAudio(bool v) { Faudio_disable = v; }
  bool DisableVideo() const { return Fvideo_disable; }
  void SetDisableVideo(bool v) { Fvideo_disable = v; }
  bool DisableSubtitle() const { return Fsubtitle_disable; }
  void SetDisableSubtitle(bool v) { Fsubtitle_disable = v; }
  std::string ForceFormat() const;
  void SetForceFormat(const std::string& AName);  // raises on an unknown name
  int FrameWidth() const { return FFrameWidth; }
  int FrameHeight() const { return FFrameHeight; }
  AVFormatContext* AVFormatContextHandle() const { return FAVFormatContext; }
  const std::string& FileName() const { return Finput_filename; }
  std::string LastErrMsg() const;
  int AudioStreamIndex() const;
  void SetAudioStreamIndex(int v);
  int VideoStreamIndex() const;
  void SetVideoStreamIndex(int v);
  int SubtitleStreamIndex() const;
  void SetSubtitleStreamIndex(int v);
  TFFDecoder* Decoder() { return FDecoder.get(); }
  TAudioDriver AudioDriver() const { return FAudioDriver; }
  void SetAudioDriver(TAudioDriver v) { FAudioDriver = v; }
  bool AudioHook() const { return FAudioHook; }
  void SetAudioHook(bool v) { FAudioHook = v; }
  int AudioVolume() const { return FAudioVolume; }
  void SetAudioVolume(int v) { FAudioVolume = v < 0 ? 0 : (v > 128 ? 128 : v); }
  bool Mute() const { return FMute; }
  void SetMute(bool v) { FMute = v; }
  bool FrameHook() const { return FFrameHook; }
  void SetFrameHook(bool v) { FFrameHook = v; }
  bool VideoHook() const { return FVideoHook; }
  void SetVideoHook(bool v) { FVideoHook = v; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }
  uint32_t BackColor() const { return (FBackColorR << 16) | (FBackColorG << 8) | FBackColorB; }
  void SetBackColor(uint32_t v);
  uint32_t WaveColor() const { return (FWaveColorR << 16) | (FWaveColorG << 8) | FWaveColorB; }
  void SetWaveColor(uint32_t v);
  int64_t CurrentPTS() const { return FCurrentPTS; }
  int64_t CurrentPos() const { return FCurrentPos; }
  bool CheckIOEOF() const { return FCheckIOEOF; }
  void SetCheckIOEOF(bool v) { FCheckIOEOF = v; }
  bool CheckIOERR() const { return FCheckIOERR; }
  void SetCheckIOERR(bool v) { FCheckIOERR = v; }
  bool CheckReadPause() const { return FCheckReadPause; }
  void SetCheckReadPause(bool v) { FCheckReadPause = v; }
  bool ConvertToBitmapWhileDecoding() const { return FConvertToBitmapWhileDecoding; }
  void SetConvertToBitmapWhileDecoding(bool v) { FConvertToBitmapWhileDecoding = v; }
  bool NegativeOneAsEOF() const { return FNegativeOneAsEOF; }
  void SetNegativeOneAsEOF(bool v) { FNegativeOneAsEOF = v; }
  bool Deinterlace() const { return FDeinterlace; }
  void SetDeinterlace(bool v) { FDeinterlace = v; }
  bool DisableAudioFilter() const { return FDisableAudioFilter; }
  void SetDisableAudioFilter(bool v) { FDisableAudioFilter = v; }
  bool DisableVideoFilter() const { return FDisableVideoFilter; }
  void SetDisableVideoFilter(bool v) { FDisableVideoFilter = v; }
  bool ResetFilterAfterSeeking() const { return FResetFilterAfterSeeking; }
  void SetResetFilterAfterSeeking(bool v) { FResetFilterAfterSeeking = v; }
  bool OpenInCallerThread() const { return FOpenInCallerThread; }
  void SetOpenInCallerThread(bool v) { FOpenInCallerThread = v; }
  bool EnableAudioSpeed() const { return FEnableAudioSpeed; }
  void SetEnableAudioSpeed(bool v) { FEnableAudioSpeed = v; }
  bool UseAudioPosition() const { return FUseAudioPosition; }
  void SetUseAudioPosition(bool v) { FUseAudioPosition = v; }
  bool VerticalFlip() const { return FVerticalFlip; }
  void SetVerticalFlip(bool v) { FVerticalFlip = v; }
  bool Paused() const;
  TPlayState PlayState() const { return FState; }
  int64_t PlayTime() const { return FPlayTime; }
  void SetPlayTime(int64_t v) { FPlayTime = v; }
  int64_t PositionInterval() const { return FPositionInterval; }
  void SetPositionInterval(int64_t v) { FPositionInterval = v; }
  int QueueSize() const;
  double PlaybackSpeed() const { return FPlaybackSpeed; }
  void SetPlaybackSpeed(double v);
  Tav_sync_type SyncType() const { return Fav_sync_type; }
  void SetSyncType(Tav_sync_type v);
  Tav_sync_type av_sync_type() const { return SyncType(); }
  void set_av_sync_type(Tav_sync_type v) { SetSyncType(v); }
  TRepeatType RepeatType() const { return FRepeatType; }
  void SetRepeatType(TRepeatType v) { FRepeatType = v; }
  bool Seeking() const { return FSeeking; }
  TShowMode ShowMode() const { return FShowMode; }
  void SetShowMode(TShowMode v);
  int64_t StartTime() const { return Fstart_time; }
  void SetStartTime(int64_t v);
  int64_t start_time() const { return Fstart_time; }
  void set_start_time(int64_t v) { Fstart_time = v; }
  const std::string& VideoFilters() const { return Fvfilters; }
  void SetVideoFilters(const std::string& v) { Fvfilters = v; }
  const std::string& AudioFilters() const { return Fafilters; }
  void SetAudioFilters(const std::string& v) { Fafilters = v; }
  bool AutoRotate() const { return Fautorotate; }
  void SetAutoRotate(bool v) { Fautorotate = v; }
  bool is_full_screen() const { return Fis_full_screen; }
  void set_is_full_screen(bool v) { Fis_full_screen = v; }
  bool fast() const { return Ffast; }
  void set_fast(bool v) { Ffast = v; }
  bool genpts() const { return Fgenpts; }
  void set_genpts(bool v) { Fgenpts = v; }
  const std::string& wanted_audio_stream_spec() const { return Fwanted_stream_spec[1 + 1]; }
  void set_wanted_audio_stream_spec(const std::string& v) { Fwanted_stream_spec[1 + 1] = v; }
  const std::string& wanted_video_stream_spec() const { return Fwanted_stream_spec[0 + 1]; }
  void set_wanted_video_stream_spec(const std::string& v) { Fwanted_stream_spec[0 + 1] = v; }
  const std::string& wanted_subtitle_stream_spec() const { return Fwanted_stream_spec[3 + 1]; }
  void set_wanted_subtitle_stream_spec(const std::string& v) { Fwanted_stream_spec[3 + 1] = v; }
  int seek_by_bytes() const { return Fseek_by_bytes; }
  void set_seek_by_bytes(int v) { Fseek_by_bytes = v; }
  int decoder_reorder_pts() const { return Fdecoder_reorder_pts; }
  void set_decoder_reorder_pts(int v) { Fdecoder_reorder_pts = v; }
  int framedrop() const { return Fframedrop; }
  void set_framedrop(int v) { Fframedrop = v; }
  int infinite_buffer() const { return Finfinite_buffer; }
  void set_infinite_buffer(int v) { Finfinite_buffer = v; }
  int lowres() const { return Flowres; }
  void set_lowres(int v) { Flowres = v; }
  const std::string& audio_codec_name() const { return Faudio_codec_name; }
  void set_audio_codec_name(const std::string& v) { Faudio_codec_name = v; }
  const std::string& video_codec_name() const { return Fvideo_codec_name; }
  void set_video_codec_name(const std::string& v) { Fvideo_codec_name = v; }
  const std::string& subtitle_codec_name() const { return Fsubtitle_codec_name; }
  void set_subtitle_codec_name(const std::string& v) { Fsubtitle_codec_name = v; }

  // ---- Events (set them before opening; the engine's threads read them) ----
  TPositionEvent OnPosition;
  TPlayStateEvent OnState;
  TFileOpenEvent OnFileOpen;
  TNotifyEvent OnOpenFailed;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TNotifyEvent OnClearVideo;
  TNotifyEvent OnClearAudio;
  TAudioHookEvent OnAudioHook;
  TDisplayFrameEvent OnDisplayFrame;
  TDisplayEvent OnDisplayVideo;
  TDisplayEvent OnDisplayAudio;
  TMeasureScreenEvent OnMeasureAudioScreen;
  TFrameHookEvent OnFrameHook;
  TVideoHookEvent OnVideoHook;

  // ---- Engine internals (the engine's free functions use these; not for the owner) ----
  TVideoState* VideoState() const { return FVideoState; }
  TVideoState* VideoStateCB() const { return FVideoStateCB; }
  void SetError(const std::string& AMsg);  // LastErrMsg + log at llError
  void SetPlayState(TPlayState AState);
  void UpdatePosition();
  // Tells the owner of the open file and starts the play and event threads. False when a stop
  // came first: the playback is forgotten again and the caller ends the open as failed.
  bool StreamOpened();
  // Calls AMethod on the main thread when TriggerEventInMainThread, else directly; nothing
  // once the component is being destroyed.
  void Deliver(const std::function<void()>& AMethod);
  // The output pixel format of pictures: FFrameFormat, else FSrcFormat, else 0.
  int OutputPixFmt() const;
  // The reset at the end of every playback.
  void ResetAfterPlayback() { Reset(); }
  // A seam for tests: runs on the opening thread once the streams are open, just before the
  // open decides that the file opened, so that a test can land a stop there. Set before
  // opening.
  std::function<void()> FBeforeOpenDecided;
  // A seam for tests: runs on the opening thread just before the owner is told of the open
  // file, so that a test can land a stop there.
  std::function<void()> FBeforeFileOpenTold;
  // A seam for tests: runs on a waiting stop's thread once the play thread has ended, before
  // that stop takes FThreadLock to join it. Set before opening.
  std::function<void()> FBeforePlayThreadJoined;
  // A seam for tests: runs on the read thread when it takes a seek request, before it seeks,
  // so that a test can let the audio callback run in between. Set before opening.
  std::function<void()> FBeforeSeekServed;
  // A seam for tests: runs on the thread of a Pause, Resume, TogglePause or StepToNextFrame
  // (a play range's own pause at its end too) once the call is ready to decide, before it
  // decides, so that a test can land another caller's call there. Set before opening.
  std::function<void()> FBeforePauseDecided;
  // A seam for tests: runs on the read thread once it has found everything played, before it
  // decides the end, so that a test can land a pause there. Set before opening.
  std::function<void()> FBeforeEndDecided;
  // A seam for tests: runs on the thread of an open that does not wait once its read thread
  // has started, before the call returns, so that a test can let that read thread fail first.
  // Set before opening.
  std::function<void()> FBeforeOpenReturns;
  // A seam for tests: runs on the event thread once it has taken a position from the ring,
  // before it delivers it, so that a test can decide a state while that delivery is under way.
  // Set before opening.
  std::function<void()> FBeforePositionTold;

  // Playback options.
  int64_t Fsws_flags = 4;
  const AVInputFormat* Ffile_iformat = nullptr;
  std::string Finput_filename;
  bool Faudio_disable = false;
  bool Fvideo_disable = false;
  bool Fsubtitle_disable = false;
  std::string Fwanted_stream_spec[7];  // indexed by media type + 1
  int Fseek_by_bytes = -1;
  Tav_sync_type Fav_sync_type = stAudio;
  int64_t Fstart_time = AV_NOPTS_VALUE;
  bool Ffast = false;
  bool Fgenpts = false;
  int Flowres = 0;
  int Fdecoder_reorder_pts = -1;
  int Fframedrop = -1;
  int Finfinite_buffer = -1;
  std::string Faudio_codec_name, Fvideo_codec_name, Fsubtitle_codec_name;
  std::string Fvfilters, Fafilters;
  bool Fautorotate = true;
  bool Fis_full_screen = false;
  std::atomic<int64_t> Faudio_callback_time{0};  // audio device thread

  // Libraries.
  TFFOptions FOptions;
  TSDLLoader* FSDLLoader = nullptr;  // owned
  bool FAutoLoadSDL = true;
  // SDL_Init succeeded and SDL_Quit is still owed (SDL's threads must end before unloading).
  std::atomic<bool> FSDLStarted{false};

  // Engine state.
  // One playback's state, made afresh by every open (it holds a megabyte of samples and the
  // threads' locks, so it is not cleared in place).
  std::unique_ptr<TVideoState> FVideoStateT;
  std::atomic<TVideoState*> FVideoState{nullptr};    // while the play thread may use the stream
  std::atomic<TVideoState*> FVideoStateCB{nullptr};  // from the file's open to the read thread's end
  TEventQueue* FEventQueue = nullptr;  // owned
  TWavePlayer* FWavePlayer = nullptr;  // owned
  std::unique_ptr<TFFDecoder> FDecoder;
  std::unique_ptr<TFormatConverter> FRGBConverter;
  std::unique_ptr<TFormatConverter> FHookConverter;
  TFFFrame* FVideoPicture = nullptr;
  platform::TCriticalSection FAudioScreenLock;
  platform::TBitmap FAudioScreenBitmap;
  int FAudioScreenWidth = 640;
  int FAudioScreenHeight = 480;

  // Synchronisation.
  std::timed_mutex FDataLock;  // the play thread holds it per queue event and per refresh
  // The play thread holds it while OnDisplayFrame reads a picture buffer; a tear-down from
  // another thread (a stop that cannot reach the play thread) takes it after FDataLock.
  std::mutex FDisplayLock;
  platform::TEvent FSeekEvent{true, true};
  platform::TEvent FPictEvent{true, true};
  // Not signalled until a play thread ends, so that a waiting Stop waits for it.
  platform::TEvent FStopEvent{true, true};
  TPlayEvent FPlayEvent;
  // Events that came while the ring was full of states, oldest first (under FPlayEvent.Lock):
  // the ring drops positions only, and takes these back as the event thread empties it.
  std::deque<TPlayRingEvent> FPlayEventOverflow;
  // The event thread of the playback. A handler of it that stops the playback (or opens the
  // next file) retires it: it ends once the handler has returned, and the states left in the
  // ring and the stop of its playback are told from within the handler. The next playback's
  // event thread starts without joining the retired ones, and waits for them to end before
  // delivering anything.
  // Started, retired and joined under FThreadLock; a thread and its stopTold live as long as
  // whoever waits for them.
  struct TEventThread {
    platform::TOwnedThread thread;
    std::atomic<bool> stopTold{false};  // its playback's psStop was told (or is being told)
  };
  std::shared_ptr<TEventThread> FEventThread;
  std::vector<std::shared_ptr<TEventThread>> FRetiredEventThreads;
  platform::TOwnedThread FPlayThread;
  // Starting and joining the play and event threads: the read thread starts them (after a
  // TryOpen) while the main thread may be joining the previous ones.
  std::mutex FThreadLock;
  // StreamOpened is starting the threads of a new playback (read thread, or the opener).
  std::atomic<bool> FStarting{false};
  // The thread joining the play thread under FThreadLock, if any.
  std::atomic<std::thread::id> FJoiningThread{};
  // An open is inside the delivery of its file-open or before-find-stream-info event (the
  // owner's handler may call Stop, which then must not wait for that open).
  std::atomic<bool> FDeliveringOpen{false};
  // Every decision on the playback's state that callers on several threads may ask at once
  // (FXPlay_Decide.cpp): an open's admission and each of its later steps, a stop, an unload, a
  // pause, resume or step, the end of a step or of the file, and the states these tell. The
  // flags below marked "control" are written under it only.
  std::mutex FControlLock;
  platform::TOwnedThread FFailThread;
  // The fail thread tells failed opens, also those that its own OnOpenFailed handler made,
  // one after the other (tell_open_failed). Under FFailLock.
  std::mutex FFailLock;
  bool FFailTelling = false;  // the fail thread still takes failures to tell
  struct TFailedOpen {
    TVideoState* is = nullptr;  // the state it frees (an open that did not wait)
    bool wait = false;          // a waiting open, which has freed its own
  };
  std::deque<TFailedOpen> FFailPending;  // in the order the opens failed
  // Control: an open was admitted and has not returned (no second one is admitted), and the
  // waiting stops and unloads in progress (no open is admitted meanwhile).
  std::atomic<bool> FInOpen{false};
  std::atomic<int> FStopsWaiting{0};
  // Control: counts the stops that end an open begun before them, every stop but an open's own
  // stop of the playback before it and a stop that a handler of that playback makes meanwhile.
  // An open compares it with the value at its admission at each of its steps, and ends as
  // stopped when it has changed.
  std::atomic<int> FStopSerial{0};
  std::atomic<int> FOpenStopSerial{0};  // control: the value at the admission of the open
  // Control: opens from their admission until the failure they tell has been handed to the
  // fail thread: a waiting stop waits for those it ended.
  std::atomic<int> FOpensUnderWay{0};
  // Control: the thread making an open's own stop (while FLoading), and how deep in handler
  // deliveries it was then: handlers delivered from within that stop are the ending playback's.
  std::thread::id FOwnStopThread;
  int FOwnStopDepth = 0;

  // Run-time values.
  std::atomic<int64_t> FLastRead{INT64_MAX};  // read thread and Stop write; the interrupt reads
  std::atomic<int> FSrcFormat{-1};  // video decoder thread
  int FFrameFormat = -1;
  std::atomic<int> FFrameWidth{0};   // play thread (display buffer allocation)
  std::atomic<int> FFrameHeight{0};  // play thread (display buffer allocation)
  mutable std::mutex FErrLock;
  std::string FLastErrMsg;  // under FErrLock
  std::atomic<int64_t> FLastPTS{AV_NOPTS_VALUE};
  std::atomic<int64_t> FCurrentPTS{-1};
  std::atomic<int64_t> FCurrentPos{-1};
  std::atomic<bool> FLoading{false};  // control: an open's own stop of the playback before it
  std::atomic<bool> FTryOpen{false};  // control: from an open's new state to its start or failure
  std::atomic<bool> FSeeking{false};
  std::atomic<TPlayState> FState{psStop};
  std::atomic<bool> FLooping{false};
  std::atomic<TPlayState> FEventState{psStop};  // event thread
  std::atomic<int64_t> FEventPTS{0};            // event thread
  AVFormatContext* FAVFormatContext = nullptr;
  // Set by the destructor (main thread) before it stops the playback: from then on no
  // handler of the owner is called, and the handlers are cleared once every thread ended.
  std::atomic<bool> FDestroying{false};
  // SDL_AUDIODRIVER was set by this component (so it may remove it again).
  bool FSetAudioDriverEnv = false;
  // Frames (THandlerFrame) of this player under way on every thread.
  const std::shared_ptr<TFrameCount> FFrames;

  // Settings.
  bool FUseAudioPosition = false;
  int64_t FPositionInterval = 30000;
  bool FConvertToBitmapWhileDecoding = true;
  std::atomic<int> FAudioVolume{128};
  TShowMode FShowMode = smDefault;
  bool FOpenInCallerThread = false;
  double FPlaybackSpeed = 1.0;
  bool FEnableAudioSpeed = true;
  uint8_t FBackColorR = 0, FBackColorG = 0, FBackColorB = 0;
  uint8_t FWaveColorR = 255, FWaveColorG = 255, FWaveColorB = 255;
  bool FCheckIOEOF = true;
  bool FCheckIOERR = true;
  bool FCheckReadPause = false;
  bool FNegativeOneAsEOF = true;
  // The video decoder thread switches it off when deinterlacing fails.
  std::atomic<bool> FDeinterlace{false};
  bool FDisableAudioFilter = false;
  bool FDisableVideoFilter = false;
  bool FResetFilterAfterSeeking = false;
  std::atomic<bool> FMute{false};
  std::atomic<int64_t> FPlayTime{AV_NOPTS_VALUE};
  std::atomic<TRepeatType> FRepeatType{rtRewind};
  bool FVerticalFlip = false;
  TAudioDriver FAudioDriver = adDefault;
  bool FAudioHook = false;
  bool FVideoHook = false;
  bool FFrameHook = false;
  bool FTriggerEventInMainThread = true;

 private:
  void Reset();
  // Frees what the options and converters made with the libraries (they are made again).
  void ReleaseLibraryState();
  bool DoOpen(const std::string& AFileName, bool APaused, bool AWait);
  // AFailed: a waiting open failed in a way that OnOpenFailed tells.
  bool OpenFile(const std::string& AFileName, bool APaused, bool AWait, bool& AFailed);
  bool StartSDL();
  // Stop; AOwn: an open's own stop of the playback before it, which does not end that open.
  void StopPlayback(bool AWaitForStop, bool AOwn);
  void WaitForStop();
  void ClearPlayEvents();
  void StopEventThread();
};

class TFXPlayer : public TCustomPlayerX {
 public:
  using TCustomPlayerX::TCustomPlayerX;
};
