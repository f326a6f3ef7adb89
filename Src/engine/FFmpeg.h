// The conversion job's running side: TCustomFFmpeg takes a job whose inputs and outputs the
// option side has opened (FFmpegOpt.h) and converts it, on a worker thread it owns or on the
// caller's thread: transcode initialisation (decoders, simple filter graphs, encoders, the
// output headers), the main loop (reading, decoding, filtering, encoding, muxing, join
// switching), progress reports, the trailers, and the release of everything the job holds.
//
// Sources, by stage:
//   FFmpeg_Control.cpp        threads, StartConvert, Stop, Pause/Resume, DoConvert, DoTerminate,
//                             Cleanup, the codec lists and the two process-wide locks
//   FFmpeg_TranscodeInit.cpp  InitTranscode, transcode_init and its helpers
//   FFmpeg_Demux.cpp          reading one packet, -re, timestamp corrections
//   FFmpeg_Decode.cpp         process_input_packet and the decoders
//   FFmpeg_Filter.cpp         reap_filters and the filter commands
//   FFmpeg_Encode.cpp         do_audio_out, flush_encoders, stream copy
//   FFmpeg_Subtitle.cpp       subtitle decoding and encoding, bitmap subtitles as pictures
//   FFmpeg_VideoOut.cpp       do_video_out (frame-rate conversion), do_video_stats
//   FFmpeg_Mux.cpp            write_frame and the output stream end marks
//   FFmpeg_Progress.cpp       print_report, print_final_stats
//   FFmpeg_MainLoop.cpp       transcode, transcode_step, the join switch
//   FFmpeg_Hooks.cpp          picture hooks, -vhook modules in a job, post hooks and preview
//
// Threads
// - The controlling thread (the main thread in the program) creates the job, opens its files,
//   calls StartConvert, Stop, StopConvert, Pause, Resume and the filter commands, and
//   destroys it. The thread that runs the conversion (the job's worker, or the caller of
//   StartConvert without a worker) runs DoConvert and calls every event: OnProgress,
//   OnTerminate, the audio, video and frame hooks, OnPreviewBitmap. Events are called
//   directly; relaying them to the main thread is the task component's business.
// - The post-hook set, its "changed" flag and the previewer are guarded by HookLock. A job
//   never waits for the main thread while it holds HookLock (the main thread may be waiting
//   for the lock in SetPostHooks): the preview bitmap event and the previewer's paint run
//   after the lock is released.
// - Stop with waiting never waits for itself: from the conversion thread or from the job's
//   own terminate delivery it only asks the run to stop.
// - Waits on the main thread keep draining the main-thread queue, so a worker blocked in a
//   synchronous call to the main thread cannot dead-lock the two.
//
// Errors: nothing raises out of StartConvert, Stop, Pause, Resume or the destructor. The end
// of a run is reported once through OnTerminate with Finished(), FatalException() and
// FatalMessage().
//
// Hooks: an exception from a video hook event is logged and the picture counts as unchanged;
// exceptions from the other events end the job. A hook whose picture cannot be converted is
// switched off for the rest of the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FrameHook.h"
#include "Src/engine/Previewer.h"
#include "Src/runtime/FFUtils.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

class TCustomFFmpeg;

using TFFNotifyEvent = std::function<void(TCustomFFmpeg* Sender)>;
using TFFProgressEvent =
    std::function<void(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS,
                       float AQuality, float ABitRate, int64_t ACurrentSize,
                       int64_t ACurrentDuration, int64_t ATotalDuration)>;
// The samples of AFrame may be changed in place before they go on.
using TFFAudioHookEvent =
    std::function<void(TCustomFFmpeg* Sender, int64_t APTS, AVFrame* AFrame, int ASize,
                       int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
using TFFVideoHookEvent =
    std::function<void(TCustomFFmpeg* Sender, platform::TBitmap* ABitmap, int AFrameNumber,
                       int64_t APTS, bool& AUpdate, bool& AStopHook)>;
using TFFFrameHookEvent =
    std::function<void(TCustomFFmpeg* Sender, TAVPicture* APicture, int APixFmt,
                       int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;

// Called with the bitmap of the picture about to be encoded, at most once per preview
// interval; the bitmap is only valid during the call.
using TFFPreviewBitmapEvent = std::function<void(TCustomFFmpeg* Sender,
                                                 platform::TBitmap* ABitmap, int AFrameNumber,
                                                 int64_t APTS)>;

// A post-hook set holds bit (1 << TPostHook); phHBITMAP has no effect in the engine.
enum TPostHook { phPreview, phBitmap, phHBITMAP };
using TPostHooks = unsigned;

// What the output picture hooks and the post hooks share: one converter, the preview window
// (under HookLock) and the preview clock (conversion thread, microseconds).
struct TPostHookContext {
  TFormatConverter Converter;
  std::shared_ptr<TPreviewer> Previewer;
  int64_t preview_last_time = 0;
  int64_t preview_cur_time = 0;
};

// The process-wide locks of the engine: CodecLock guards every job's lists of opened codecs,
// HookLock the post-hook settings.
platform::TCriticalSection& CodecLock();
platform::TCriticalSection& HookLock();

class TCustomFFmpeg : public TCustomFFmpegOpt {
 public:
  TCustomFFmpeg();
  ~TCustomFFmpeg() override;

  // Adds a -vhook module: the argument is split at "|" when it holds one, else at blanks,
  // into at most 64 words, the first being the module's file. A module that cannot be added
  // fails the job ("Failed to add video hook function: " + the argument).
  int opt_vhook(void* optctx, const char* opt, const char* arg) override;

  // ---- control (controlling thread) ----
  // Runs the job once: on a worker thread, or here when AUseThread is false (returning after
  // the end was reported). A job without outputs or inputs reports its end at once.
  // The worker runs at APriority (its nice value); a level the process may not raise to is
  // logged once and left. The caller's own thread keeps its priority.
  void StartConvert(bool AUseThread, platform::TThreadPriority APriority = platform::tpNormal);
  void Stop(bool AWaitForStop);
  // Stop for a running job; otherwise reports the end of a job that never ran, once.
  void StopConvert(bool AWaitForStop);
  // A job paused before its start starts paused (Suspended() stays -1 until then).
  void Pause();
  void Resume();

  // ---- the run (conversion thread) ----
  bool InitTranscode();
  // InitTranscode has been tried (and succeeded or failed for good).
  bool TranscodeTried() const { return FTranscodeInitialized || FInitFailed; }
  void DoConvert();
  void DoTerminate();
  // Releases everything the job holds; harmless when repeated. Raises when the FFmpeg
  // libraries are no longer loaded. Of the output files that the job created, it removes
  // those still empty and, unless the run finished, those that got no packet: a run that
  // failed, was stopped at any moment, or never started leaves no file that holds only a
  // header. A file that was there before the job, or that was put in place of the one it
  // made (told by device and inode), is never removed.
  void Cleanup();

  AVFormatContext* GetOutputFiles(int Index) const { return Foutput_files[Index]->ctx; }
  bool SendFilterCommand(const std::string& target, const std::string& cmd,
                         const std::string& arg, int flags);
  bool QueueFilterCommand(const std::string& target, const std::string& cmd,
                          const std::string& arg, int flags, double pts);

  // ---- state the controlling thread reads ----
  bool Converting() const { return FConverting; }
  bool Finished() const { return FFinished; }
  bool Terminated() const { return FTerminated; }
  bool FatalException() const { return FFatalException; }
  std::string FatalMessage() const;
  // The last error that the run got over without ending (a packet that could not be decoded,
  // filtered or written); empty when there was none.
  std::string RunErrorText() const;
  int Suspended() const { return FSuspended; }

  // A seam for tests: runs under the start lock in StartConvert, and in StopConvert of a job
  // that is not running, between the call's first look at whether an idle stop has ended the
  // job and its next, so that a test can let such a stop end there.
  std::function<void()> FBetweenEndLooks;

  // ---- events, assigned before the run ----
  TFFNotifyEvent FOnTerminate;
  TFFNotifyEvent FOnDestroy;
  TFFProgressEvent FOnProgress;
  TFFAudioHookEvent FOnInputAudioHook;
  TFFAudioHookEvent FOnOutputAudioHook;
  TFFVideoHookEvent FOnInputVideoHook;
  TFFVideoHookEvent FOnOutputVideoHook;
  TFFFrameHookEvent FOnInputFrameHook;
  TFFFrameHookEvent FOnOutputFrameHook;
  TFFPreviewBitmapEvent FOnPreviewBitmap;
  // Written under HookLock (SetPostHooks, or the post hooks removing their own bit); read
  // without it by the conversion thread to know whether post hooks are in use.
  std::atomic<TPostHooks> FPostHooks{0};

  int64_t FReportInterval = 500000;  // microseconds between progress reports
  // Microseconds between previews; set by the controlling thread, read by the conversion.
  std::atomic<int64_t> FPreviewInterval{100000};

  // ---- post hooks (any thread) ----
  // Stores the set under HookLock and marks it changed, so that the next preview converts
  // its picture afresh; removing phPreview closes the preview window.
  void SetPostHooks(TPostHooks Value);

  // ---- engine state (conversion thread unless said otherwise) ----
  FILE* Fvstats_file = nullptr;
  int Fnb_frames_dup = 0;
  int Fnb_frames_drop = 0;
  // Decoding results of the whole job: [0] calls that gave a frame (or subtitle), [1] calls
  // that failed. More failures than -max_error_rate of all calls fail the job at its end.
  int64_t Fdecode_error_stat[2] = {0, 0};
  uint8_t* Fsubtitle_out = nullptr;  // av_malloc'd
  int64_t Flast_time = -1;
  int Fqp_histogram[52] = {};
  bool FShowDupOrDrop = false;
  bool Fusing_vhook = false;
  int Fjoin_file_index = 0;
  int Fost_from_idx = 0;
  int Fost_to_idx = 0;
  bool FTranscodeInitialized = false;
  bool FTranscodeCleanuped = false;

  // Written by the controlling thread, read by the loop.
  std::atomic<int> FSuspended{-1};  // -1 never started, 0 running, 1 paused
  std::atomic<int64_t> FPauseTime{0};
  std::atomic<int64_t> FTotalPauseTime{0};

  // ---- the stages (conversion thread); public so that each stage's tests can drive it ----
  int transcode_init();
  void transcode();
  int transcode_step();
  int process_input(int file_index);
  int get_input_packet(TInputFile* f, AVPacket* pkt);
  TOutputStream* choose_output();
  int need_output();
  int transcode_from_filter(TFilterGraph* graph, TInputStream** best_ist);
  int got_eagain();
  void reset_eagain();
  void SetJoinSegmentRange();
  void JoinSwitch(int file_index);
  // Takes out of the active segment's graphs everything they hold once their inputs ended.
  void DrainSegmentGraphs();
  void ReopenSegmentEncoders();
  void report_new_stream(int input_index, AVPacket* pkt);
  void transcode_cleanup();

  int process_input_packet(TInputStream* ist, const AVPacket* pkt);
  // Makes the stream's frames and sends the packet (nullptr or empty: flush); 0 when the
  // decoder took it or has nothing more to take, else the error, counted.
  int send_to_decoder(TInputStream* ist, AVPacket* pkt);
  // Counts one decoding call's result for the job and for the stream.
  void count_decode_result(TInputStream* ist, bool failed);
  // decode_failed tells a failure of the decoder from one of the filters the frames go to.
  int decode_audio(TInputStream* ist, AVPacket* pkt, int& got_output, bool& decode_failed);
  int decode_video(TInputStream* ist, AVPacket* pkt, int& got_output, bool& decode_failed);
  int transcode_subtitles(TInputStream* ist, AVPacket* pkt, int& got_output);
  void do_subtitle_out(AVFormatContext* s, TOutputStream* ost, TInputStream* ist,
                       const AVSubtitle* sub);
  int sub2video_get_blank_frame(TInputStream* ist);
  void sub2video_copy_rect(uint8_t* dst, int dst_linesize, int w, int h, const AVSubtitleRect* r);
  void sub2video_push_ref(TInputStream* ist, int64_t pts);
  void sub2video_update(TInputStream* ist, const AVSubtitle* sub);
  void sub2video_heartbeat(TInputStream* ist, int64_t pts);
  void sub2video_flush(TInputStream* ist);

  int reap_filters();
  void do_audio_out(AVFormatContext* s, TOutputStream* ost, AVFrame* frame);
  void MendAudioSamples(TOutputStream* ost, AVFrame* frame);
  void do_video_out(AVFormatContext* s, TOutputStream* ost, AVFrame* frame, double sync_ipts);
  // Appends the -vstats line of the picture just written, from the muxer stream's frame count
  // and end (creating the file on first use).
  void do_video_stats(TOutputStream* ost, int frame_size);
  void do_streamcopy(TInputStream* ist, TOutputStream* ost, const AVPacket* pkt);
  void write_frame(AVFormatContext* s, AVPacket* pkt, TOutputStream* ost);
  // At a join switch (segment_end) an encoder that runs on across the joins is left running.
  void flush_encoders(bool segment_end = false);
  int check_output_constraints(TInputStream* ist, TOutputStream* ost);
  int check_recording_time(TOutputStream* ost);
  void close_output_stream(TOutputStream* ost);
  void close_all_output_streams(TOutputStream* ost, int this_stream, int others);
  void finish_output_stream(TOutputStream* ost);

  // ---- hooks (conversion thread) ----
  // Every decoded picture before it is filtered: counts it, runs deinterlacing, the input
  // frame hook, the input video hook or the -vhook modules, and leaves what they made in
  // the frame.
  void pre_process_video_frame(TInputStream* ist, AVFrame* frame);
  // A picture about to be encoded: the output video and frame hooks on a copy, which then
  // replaces the frame's content; `converted` tells whether the post-hook converter's bitmap
  // now holds this picture.
  void output_video_hooks(TOutputStream* ost, AVFrame* frame, int64_t pts, int frame_number,
                          bool& converted);
  // The preview window and the preview bitmap event, at most once per FPreviewInterval.
  void post_hooks(const AVFrame* frame, bool converted, int64_t pts, int frame_number);
  // The job's -vhook modules (head of the list).
  PFrameHookEntry FirstHook() const { return FFirstHook; }

  void print_report(int file_index, bool is_last_report, int64_t timer_start, int64_t cur_time);
  void print_final_stats(int64_t total_size);

  int init_input_stream(int ist_index, std::string& error);
  // Decoder options a subtitle decoder needs before it is opened (the DVB end times).
  void PrepareSubtitleDecoder(TInputStream* ist, const AVCodec* codec);
  // Opens the decoders that feed subtitle encoders (their header goes to the encoder).
  int OpenSubtitleSources(std::string& error);
  // A subtitle encoder's time base, size and header, before it is opened.
  int SetUpSubtitleEncoder(TOutputStream* ost, TInputStream* ist);
  void set_encoder_id(TOutputFile* of, TOutputStream* ost);
  void dump_stream_mapping();
  // The session description of the RTP outputs: into the -sdp_file file, else the log.
  void print_sdp();

  // ---- opened-codec lists (under CodecLock) ----
  void AddCodecEntry(bool encoder, void* stream);
  void RemoveCodecEntry(bool encoder, void* stream);
  void CloseListedEncoders();
  void CloseListedDecoders();
  int ListedCodecs(bool encoder) const;

 protected:
  void ffmpeg_cleanup();
  // Every caught error of a run: logged at llQuiet, kept as the fatal message.
  void NoteFatal(const std::string& msg);
  // An error the run goes on after: logged at llError and kept for RunErrorText.
  void NoteRunError(const std::string& msg);
  // Why the decoding makes a run that reached its end a failure, as the tool judges it: a
  // decoded stream that gave no frame to tell its format, or more failed decoding calls than
  // -max_error_rate of them; empty when it does not.
  std::string DecodingFailure() const;
  // The packets written to an output file, its join segments' included.
  int64_t PacketsWritten(const TOutputFile& of) const;
  // True when the calling thread is the one running the conversion or delivering its end.
  bool OnOwnThread() const;
  // Encodes one frame (or flushes with nullptr) and writes every packet that comes out.
  // Returns the number of packets written, or raises on an encoder failure.
  int EncodeAndWrite(AVFormatContext* s, TOutputStream* ost, AVFrame* frame, bool flushing);
  // Keeps the encoder's quality statistics of a video packet for its -vstats line.
  void NoteCodedPicture(TOutputStream* ost, const AVPacket* pkt);
  // The muxing half of write_frame: timestamp checks, statistics, the write itself.
  void MuxPacket(AVFormatContext* s, AVPacket* pkt, TOutputStream* ost);
  // Bitstream filters of the output streams, set up before the headers are written.
  int InitBitstreamFilters();
  // An encoder context made afresh from the saved settings of a closed one (join switch).
  AVCodecContext* RenewEncoderContext(TOutputStream* ost);
  // The conversion thread's hold on the filter graphs while it sets them up, runs one step of
  // the loop, ends the run or frees them; it first lets a waiting filter command in.
  std::unique_lock<std::recursive_mutex> HoldGraphs();

 private:
  platform::TOwnedThread FConvertThread;
  platform::TOwnedThread FTermThread;
  std::atomic<std::thread::id> FRunThreadID{};   // thread inside DoConvert
  std::atomic<std::thread::id> FTermThreadID{};  // thread inside DoTerminate
  platform::TEvent FStopEvent{true, true};
  platform::TEvent FTermEvent{true, true};
  platform::TEvent FSuspender{true, true};
  // StartConvert against StopConvert of an idle job, and against Pause and Resume.
  platform::TCriticalSection FStartLock;
  // Paused before its start (under FStartLock): the run starts paused and waits for Resume.
  bool FPauseAtStart = false;

  std::atomic<bool> FConverting{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFatalException{false};
  mutable platform::TCriticalSection FFatalLock;  // guards FFatalMessage
  std::string FFatalMessage;
  std::string FRunError;  // also under FFatalLock

  // A failed transcode initialisation is final: a later call reports it again.
  bool FInitFailed = false;
  std::string FInitErrMsg;

  // Opened codecs: the streams whose encoder / decoder is open (under CodecLock).
  std::vector<void*> FEncoderList;
  std::vector<void*> FDecoderList;

  // Join switch: the saved encoder parameters of segment 0's streams, to build fresh
  // contexts from (a closed context cannot be opened again).
  struct TSavedEncoder {
    AVCodecParameters* par = nullptr;  // owned
    AVRational time_base{0, 1};
    int flags = 0;
    int flags2 = 0;
    int64_t bit_rate = 0;
    int global_quality = 0;
    int compression_level = 0;
    int strict = 0;
    // A lossless audio encoder is not restarted at a join: what its header or trailer says
    // (sample count, checksum, block or frame numbers) covers the whole output, as the
    // concatenated stream it encodes. Nor is a Vorbis one: its decoder laps every block with
    // the one before it, so no restarted encoder's first block can follow another's last one
    // in the same stream (its times step back, and the lapped samples come out twice). A
    // fixed-frame-size one is given whole frames across the joins: the samples of a segment's
    // last, short frame wait here for the next segment's.
    bool runs_on = false;
    AVFrame* pending = nullptr;  // owned; nb_samples: how many wait
    int64_t pending_pts = AV_NOPTS_VALUE;
    // A restarted audio encoder's first packet lies its start-up delay before the first
    // sample it was given: every packet of the segment is moved by this much (stream time
    // base) so that the segment's packets follow the end of the last one's. Unknown
    // (AV_NOPTS_VALUE) until the segment's first packet.
    int64_t segment_shift = AV_NOPTS_VALUE;
  };
  std::vector<TSavedEncoder> FSavedEncoders;
  void SaveEncoder(int ost_index);
  void FreeSavedEncoders();
  // The saved record of the encoder that `ost` shares, when that encoder runs on across the
  // joins; nullptr otherwise (and outside join mode).
  TSavedEncoder* RunningOnEncoder(const TOutputStream* ost);
  // The saved record of the encoder that `ost` shares; nullptr outside join mode.
  TSavedEncoder* SavedEncoderOf(const TOutputStream* ost);
  // Moves a packet of a later segment's restarted audio encoder onto the output's timeline.
  void ShiftSegmentPacket(TOutputStream* ost, AVPacket* pkt);
  // Gives a packet of a restarted audio encoder whose segment is not the last the whole
  // length that it decodes to (encoder time base).
  void WholeSegmentPacket(TOutputStream* ost, AVPacket* pkt);
  // Hands a filtered frame to an encoder that runs on, in whole frames of its size.
  void EncodeWholeFrames(AVFormatContext* s, TOutputStream* ost, AVFrame* frame, TSavedEncoder& run);

  AVPacket* FPkt = nullptr;  // the loop's packet buffer

  // Filter commands come from the controlling thread while the conversion thread filters
  // through the same graphs: whoever touches the graphs holds FGraphLock. FGraphWaiters
  // counts the commands waiting for it (written by the commanding threads), so that the
  // conversion thread, which holds the lock nearly all the time, steps aside between steps.
  std::recursive_mutex FGraphLock;
  std::atomic<int> FGraphWaiters{0};
  // The commanding side: waits for the graphs (draining the main-thread queue on the main
  // thread, since the conversion thread may be waiting for it while it holds them).
  std::unique_lock<std::recursive_mutex> WaitForGraphs();
  // Per video output stream: the encoder's statistics of its last packet (5.1 hands them as
  // packet side data instead of a coded picture).
  struct TCodedPicture {
    bool valid = false;
    int quality = 0;
    int pict_type = 0;
    int64_t error[4] = {};
    int errors = 0;  // how many of error[] the encoder gave
  };
  std::map<const TOutputStream*, TCodedPicture> FCodedPictures;
  // The stream's last statistics, or nullptr when its encoder gave none.
  const TCodedPicture* CodedPicture(const TOutputStream* ost) const {
    const auto found = FCodedPictures.find(ost);
    return found != FCodedPictures.end() && found->second.valid ? &found->second : nullptr;
  }
  // The report's "PSNR=" part and its -progress keys.
  void AppendPsnr(const TOutputStream* ost, const TCodedPicture* coded, int frame_number,
                  bool is_last_report, std::string& text, std::string& kv) const;


  // ---- hooks (conversion thread unless said otherwise) ----
  // Takes no lock: the caller holds HookLock. Returns the previewer that leaves, which the
  // caller drops only after releasing the lock (its window is closed on the main thread).
  std::shared_ptr<TPreviewer> UpdatePostHooks(TPostHooks Value);
  // A video hook event on a picture through a converter (both sides share it); clears the
  // event when the picture cannot be converted or the handler asks to stop.
  void CallVideoHook(TFFVideoHookEvent& event, TFormatConverter& converter, bool& converted,
                     int64_t pts, int frame_number, int pix_fmt, int width, int height,
                     TAVPicture* picture);
  // Frees the module list, the picture buffers and the preview state (Cleanup).
  void ReleaseHooks();

  PFrameHookEntry FFirstHook = nullptr;   // -vhook modules, set on the controlling thread
  std::vector<char*> FVhookArgs;          // av_strdup'd argument copies the modules keep
  uint8_t* FInputPictureBuf = nullptr;    // av_malloc'd, grows only
  int FInputPictureBufSize = 0;
  uint8_t* FOutputPictureBuf = nullptr;   // av_malloc'd, grows only
  int FOutputPictureBufSize = 0;
  TFormatConverter FInputVideoHook;
  TPostHookContext FOutputVideoHook;      // its Previewer under HookLock
  bool FPostHooksChanged = false;         // under HookLock
  // Per output stream: the end (pts + duration) of the last packet written, in the stream's
  // time base; AV_NOPTS_VALUE before the first. The join switch uses it;
  // the progress report takes the muxer's own end (av_stream_get_end_pts), which counts whole
  // frames as the muxer does.
  std::vector<int64_t> FMuxEnd;

 public:
  int64_t MuxEnd(int ost_index) const {
    return ost_index < static_cast<int>(FMuxEnd.size()) ? FMuxEnd[ost_index] : AV_NOPTS_VALUE;
  }
  void SetMuxEnd(int ost_index, int64_t end) {
    if (FMuxEnd.size() <= static_cast<size_t>(ost_index)) FMuxEnd.resize(ost_index + 1, AV_NOPTS_VALUE);
    FMuxEnd[ost_index] = end;
  }
};
