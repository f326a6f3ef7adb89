// The conversion job's option side: the job object with the settings its option table sets,
// its lists of files, streams and filter graphs (FFmpegOptRecords.h), the option table, the
// per-file options context that one option string and one preset text are parsed into, and
// the handlers of the table's rows. The transcoding engine derives from TCustomFFmpegOpt.
//
// Sources by concern: _Job (the object, errors, callbacks), _Table, _Context and _Presets
// (option strings), _Handlers* and _Target (option handlers), _OpenInput, _OpenOutput and
// _Metadata (opening files), _OutputStreams, _FilterGraph and _FilterPads (streams and
// filter graphs), _Join (join segments), _Park (what a job waiting for its turn lets go of).
//
// One file at a time: init_options prepares a context, the opening code calls ParseOptions
// on it and copies what it needs into the job's records, uninit_options frees the context
// and everything in it (texts, lists, dictionaries). Nothing may keep a pointer into a
// context past uninit_options.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/engine/FFmpegOptRecords.h"
#include "Src/engine/TaskFileIndex.h"
#include "Src/runtime/FFBaseComponent.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFUtils.h"
#include "Src/runtime/NamedFiles.h"

// The exception of a conversion job; its text is the job's last error.
class FFmpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One -map entry.
struct TStreamMap {
  int disabled;
  int file_index;
  int stream_index;
  int sync_file_index;
  int sync_stream_index;
  char* linklabel;  // owned; the filter-graph output named in "[...]"
};

// One -map_channel entry; -1 stands for "any" or, as channel, for a muted channel.
struct TAudioChannelMap {
  int file_idx, stream_idx, channel_idx;
  int ofile_idx, ostream_idx;
};

// The options of one file being opened. A plain record: the table's rows write into it by
// offset, so it holds only C data. Texts are av_strdup copies, lists grow with grow_array;
// uninit_options frees all of them.
struct TOptionsContext {
  TOptionGroup* g;  // the file group of the job's parse context

  int64_t start_time;
  char* format;
  TSpecifierOptList codec_names;
  TSpecifierOptList audio_channels;
  TSpecifierOptList audio_sample_rate;
  TSpecifierOptList frame_rates;
  TSpecifierOptList frame_sizes;
  TSpecifierOptList frame_pix_fmts;

  // input files
  int64_t input_ts_offset;
  int rate_emu;
  int accurate_seek;
  int thread_queue_size;
  TSpecifierOptList ts_scale;
  TSpecifierOptList dump_attachment;
  TSpecifierOptList hwaccels;
  TSpecifierOptList hwaccel_devices;

  // output files
  TStreamMap* stream_maps;
  int nb_stream_maps;
  TAudioChannelMap* audio_channel_maps;
  int nb_audio_channel_maps;
  int metadata_global_manual;
  int metadata_streams_manual;
  int metadata_chapters_manual;
  char** attachments;
  int nb_attachments;
  int chapters_input_file;

  int64_t recording_time;
  int64_t stop_time;
  int64_t limit_filesize;
  float mux_preload;
  float mux_max_delay;
  int shortest;

  int video_disable;
  int audio_disable;
  int subtitle_disable;
  int data_disable;

  int* streamid_map;
  int nb_streamid_map;

  TSpecifierOptList metadata;
  TSpecifierOptList max_frames;
  TSpecifierOptList bitstream_filters;
  TSpecifierOptList codec_tags;
  TSpecifierOptList sample_fmts;
  TSpecifierOptList qscale;
  TSpecifierOptList forced_key_frames;
  TSpecifierOptList force_fps;
  TSpecifierOptList frame_aspect_ratios;
  TSpecifierOptList rc_overrides;
  TSpecifierOptList intra_matrices;
  TSpecifierOptList inter_matrices;
  TSpecifierOptList chroma_intra_matrices;
  TSpecifierOptList top_field_first;
  TSpecifierOptList metadata_map;
  TSpecifierOptList copy_initial_nonkeyframes;
  TSpecifierOptList copy_prior_start;
  TSpecifierOptList filters;
  TSpecifierOptList filter_scripts;
  TSpecifierOptList reinit_filters;
  TSpecifierOptList fix_sub_duration;
  TSpecifierOptList canvas_sizes;
  TSpecifierOptList passes;
  TSpecifierOptList passlogfiles;
  TSpecifierOptList guess_layout_max;
  TSpecifierOptList apad;
  TSpecifierOptList discard;
  TSpecifierOptList disposition;
};

class TCustomFFmpegOpt;

// Raised while an input is opened, right before its streams are probed. The job is no media
// component, so its event names the job; the task component relays it to its own event.
using TJobBeforeFindStreamInfoEvent =
    std::function<void(TCustomFFmpegOpt* Sender, AVFormatContext* AFormatContext)>;

class TCustomFFmpegOpt {
 public:
  // The number of rows of the option table and the room it has (the rest stays zero, the
  // first zero row ends the table).
  static constexpr int kOptionRows = 169;
  static constexpr int kOptionRoom = 193;

  TCustomFFmpegOpt();
  virtual ~TCustomFFmpegOpt();
  TCustomFFmpegOpt(const TCustomFFmpegOpt&) = delete;
  TCustomFFmpegOpt& operator=(const TCustomFFmpegOpt&) = delete;

  // Handler of -vhook; the engine supplies it.
  virtual int opt_vhook(void* optctx, const char* opt, const char* arg) = 0;

  // ---- errors ----
  // Keep the text as the job's error, log it as fatal and raise FFmpegException.
  [[noreturn]] void FatalError(const std::string& msg);
  [[noreturn]] void FatalErrorFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // ---- I/O interrupt callbacks (opaque = the job); 1 aborts the blocking call ----
  static int ReadInterruptCallback(void* opaque);
  static int WriteInterruptCallback(void* opaque);

  // ---- the files its format contexts open (Src/runtime/OpenedFiles.h) ----
  // The key of the job in the record of opened files: the callbacks' opaque, which FFmpeg
  // copies into every context a format makes for itself.
  const void* FileOwnerKey() const { return FReadCallback.opaque; }
  // Makes the job one of the tasks whose files the record that AGroup names holds together:
  // none of them writes a file that one of them reads, nor reads a file that a running one
  // writes. A job starts with a record of its own.
  void ShareOpenedFiles(const void* AGroup);
  // The text of a refused open of the job's files, if there is one, before `text`.
  std::string WithFileRefusal(const std::string& text) const;

  // ---- helpers of the opening and decoding code ----
  // Deletes from *a every key that b holds.
  void remove_avoptions(AVDictionary** a, AVDictionary* b);
  // An entry left in m is an option nobody took: fatal with HaltOnInvalidOption, else kept as
  // the job's error text only.
  void assert_avoptions(AVDictionary* m);
  [[noreturn]] void abort_codec_experimental();
  // Gives a decoder without a channel layout the default one for its channel count, up to
  // the stream's guess_layout_max channels.
  bool guess_input_channel_layout(TInputStream* ist);
  // The whole content of a file read through FFmpeg, zero-terminated, or nullptr (logged).
  // The caller frees it with av_free.
  char* read_file(const char* filename);

  // ---- option table ----
  void InitOptionDef();
  const TOptionDef* OptionDef() const { return FOptionDef; }

  // ---- options context ----
  void init_options(TOptionsContext* o);
  void uninit_options(TOptionsContext* o);
  // AGroup: "input file" or "output file"; AFlags: OPT_INPUT or OPT_OUTPUT. 0 on success;
  // a failure gives its negative number with HaltOnInvalidOption, else 0.
  int ParseOptions(TOptionsContext* o, const std::string& AOptions, const std::string& APresets,
                   const std::string& AGroup, const std::string& AFileName, int AFlags);
  int ParsePresets(TOptionsContext* o, const std::string& APresets, const std::string& AGroup);
  // Stores an option that no row knows into the file's codec, format, scaler and resampler
  // options.
  int opt_default_new(TOptionsContext* o, const char* opt, const char* arg);

  // The value of a per-stream list for stream st: the last element whose specifier matches;
  // `value` keeps what it held when none does. One template serves every list. A text is the
  // context's own and lives until uninit_options.
  template <class T>
  void match_per_stream_opt(const TSpecifierOptList& list, AVFormatContext* s, AVStream* st,
                            T& value);
  // The codec name given for a whole media type ("v", "a", "s", "d"), or nullptr.
  const char* match_per_type_opt(TOptionsContext* o, const char* mediatype);
  // A new dictionary with d's keys cut at their first ":".
  AVDictionary* strip_specifiers(AVDictionary* d);

  // ---- opening inputs (FFmpegOpt_OpenInput.cpp) ----
  // Opens, probes and records one input; its index, or a negative number with FLastErrMsg
  // set. All or nothing: when it fails (also by FFmpegException) no record of the input is
  // left in the job and its format context is closed.
  int open_input_file(TOptionsContext* o, const std::string& AOptions,
                      const std::string& AFileName, const std::string& APresets);
  // The encoder or decoder of that name, else of the codec descriptor of that name; fatal
  // when there is none or it is of another media type.
  const AVCodec* find_codec_or_die(const char* name, AVMediaType type, bool encoder);
  const AVCodec* choose_decoder(TOptionsContext* o, AVFormatContext* s, AVStream* st);
  void add_input_streams(TOptionsContext* o, AVFormatContext* ic);
  bool assert_file_overwrite(const char* filename);
  void dump_attachment(AVStream* st, const char* filename);

  // ---- waiting for the turn (FFmpegOpt_Park.cpp) ----
  // Lets go of what only a run needs: each input that can be read again is closed (its
  // record's ctx becomes its shell, which keeps the stream information; its streams' st
  // point into the shell), unopened decoders drop their private state, outputs that have
  // written nothing drop their I/O buffers, and the option table goes (InitOptionDef makes
  // it again). Nothing else may read or write the files until Unpark.
  void Park();
  // Gives each input that has none its shell, closing nothing: the stream information that
  // outlives the record for whoever shares the shell. An input whose shell cannot be made
  // (memory ran out) is left without one.
  void KeepShells();
  // Takes all of it up again, each input opened and probed as the first time: the job is
  // then as it was before Park. FFmpegException when an input cannot be opened again, or its
  // name no longer names the file that was probed or its streams differ.
  void Unpark();
  bool Parked() const;
  // The input is a regular local file served to the job, read as one file: it can be read
  // again from its start.
  static bool CanReadAgain(const AVFormatContext* ic);
  void ReopenInput(TInputFile& f);

  // The lists of file records and their contexts, as the component's inspections read them
  // (InputCount, InputFiles, OutputFiles): the run changes them on its worker (a waiting
  // input opened again, every file freed when the run ends) while another thread may look.
  // On the main thread the wait serves the main-thread queue, since the worker may be waiting
  // for it (a log line) while it holds them.
  std::unique_lock<std::recursive_mutex> HoldFiles() const;

  // ---- output streams (FFmpegOpt_OutputStreams.cpp) ----
  // Each appends a TOutputStream for a new muxer stream of oc (the newest output file) and
  // returns it; errors are fatal. source_index: the feeding input stream, or -1.
  TOutputStream* new_output_stream(TOptionsContext* o, AVFormatContext* oc, AVMediaType type,
                                   int source_index);
  TOutputStream* new_video_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_audio_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_subtitle_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_data_stream(TOptionsContext* o, AVFormatContext* oc, int source_index);
  TOutputStream* new_attachment_stream(TOptionsContext* o, AVFormatContext* oc,
                                       int source_index);
  void choose_encoder(TOptionsContext* o, AVFormatContext* s, TOutputStream* ost);
  // The simple graph's text for the stream, owned by the caller (av_free).
  char* get_ost_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost);
  void check_streamcopy_filters(TOptionsContext* o, AVFormatContext* oc, TOutputStream* ost,
                                AVMediaType type);
  void parse_matrix_coeffs(uint16_t* dest, const char* str);

  // ---- opening the output (FFmpegOpt_OpenOutput.cpp, FFmpegOpt_Metadata.cpp) ----
  // Creates the muxer, its streams and (last of all) the file; its index, or a negative
  // number with FLastErrMsg set. A failure leaves no output record, no output stream and no
  // file that this call created; a file that names one of the job's inputs is refused
  // before anything is touched.
  int open_output_file(TOptionsContext* o, const std::string& AOptions, bool AJoin,
                       const std::string& AFileName, const std::string& APresets);
  int copy_metadata(const char* outspec, const char* inspec, AVFormatContext* oc,
                    AVFormatContext* ic, TOptionsContext* o);
  int parse_meta_type(const char* arg, char& type, int& index, const char*& stream_spec);
  int copy_chapters(TInputFile* ifile, TOutputFile* ofile, bool copy_metadata);
  // The steps of open_output_file. A failure that is reported as -1 is raised as the
  // internal TOpenFailure; FFmpegException passes through.
  // "" when the output, written by AFormat with AOptions, would write no file an input reads.
  std::string OutputNamesAnInput(const std::string& AFileName, const AVOutputFormat* AFormat,
                                 const AVDictionary* AOptions) const;
  void choose_output_streams(TOptionsContext* o, AVFormatContext* oc);
  // The input stream (index in Finput_streams, from `first` to before `last`) the automatic
  // choice takes for the media type, or -1: none, the type disabled, or none the muxer takes.
  int auto_video_source(TOptionsContext* o, AVFormatContext* oc, int first, int last);
  int auto_audio_source(TOptionsContext* o, AVFormatContext* oc, int first, int last);
  int auto_data_source(TOptionsContext* o, AVFormatContext* oc, int first, int last);
  void map_output_streams(TOptionsContext* o, AVFormatContext* oc);
  void add_attachments(TOptionsContext* o, AVFormatContext* oc);
  void check_output_codec_options(TOptionsContext* o, int file_index,
                                  const std::string& AFileName);
  void copy_output_metadata(TOptionsContext* o, TOutputFile* of);
  // Removes the output files from `files` on and the output streams from `streams` on, with
  // a file that the job created; graph outputs bound to those streams are unbound.
  void discard_outputs_from(size_t files, size_t streams);
  // Set while the output of a join is opened: only the first input's streams are chosen.
  bool FJoinPending = false;

  // ---- join mode (FFmpegOpt_Join.cpp) ----
  // Lays out one segment per further input; 0, or -1 after taking the output away again.
  int setup_join(TOptionsContext* o);
  int map_join_streams(TOptionsContext* o, int k);
  TOutputStream* find_join_stream(AVFormatContext* oc, AVMediaType type);
  // Drops every output stream record; a join segment's copy frees only what it owns.
  void free_output_streams();

  // ---- filter graphs (FFmpegOpt_FilterGraph*.cpp) ----
  // Fatal on allocation failure; the graph is configured later with configure_filtergraph.
  TFilterGraph* init_simple_filtergraph(TInputStream* ist, TOutputStream* ost);
  // (Re)builds the graph: 0, or a negative FFmpeg error.
  int configure_filtergraph(TFilterGraph* fg);
  int configure_complex_filters();
  void init_input_filter(TFilterGraph* fg, AVFilterInOut* in);
  int configure_input_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_input_video_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_input_audio_filter(TFilterGraph* fg, TInputFilter* ifilter, AVFilterInOut* in);
  int configure_output_filter(TFilterGraph* fg, TOutputFilter* ofilter, AVFilterInOut* out);
  int configure_output_video_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                    AVFilterInOut* out);
  int configure_output_audio_filter(TFilterGraph* fg, TOutputFilter* ofilter,
                                    AVFilterInOut* out);
  // Puts a trim after *last_filter unless both limits are unset.
  int insert_trim(int64_t start_time, int64_t duration, AVFilterContext** last_filter,
                  int* pad_idx, const char* filter_name);
  void init_output_filter(TOutputFilter* ofilter, TOptionsContext* o, AVFormatContext* oc);
  int ist_in_filtergraph(TFilterGraph* fg, TInputStream* ist);
  // Takes a decoded frame's format as what the stream feeds its filters from now on; 1 when
  // it differs from what the graphs were configured with.
  int ifilter_parameters_from_frame(TInputFilter* ifilter, const AVFrame* frame);
  AVPixelFormat choose_pixel_fmt(AVCodecContext* enc_ctx, const AVCodec* codec,
                                 AVPixelFormat target);
  // Gives enc_ctx the encoder's first sample format when it cannot take the one it has.
  void choose_sample_fmt(AVCodecContext* enc_ctx, const AVCodec* codec);
  int sub2video_prepare(TInputStream* ist);

  // ---- option handlers (option context or nullptr, option name as written, argument) ----
  int opt_not_supported_ignore(void* o, const char* opt, const char* arg);
  int opt_not_supported(void* o, const char* opt, const char* arg);
  int opt_noop(void* o, const char* opt, const char* arg);
  int opt_max_alloc(void* o, const char* opt, const char* arg);
  int opt_cpuflags(void* o, const char* opt, const char* arg);
  int opt_progress(void* o, const char* opt, const char* arg);
  int opt_vsync(void* o, const char* opt, const char* arg);
  int opt_filter_complex(void* o, const char* opt, const char* arg);
  int opt_filter_complex_script(void* o, const char* opt, const char* arg);
  int opt_vstats(void* o, const char* opt, const char* arg);
  int opt_vstats_file(void* o, const char* opt, const char* arg);
  int opt_sameq(void* o, const char* opt, const char* arg);
  int opt_video_channel(void* o, const char* opt, const char* arg);
  int opt_video_standard(void* o, const char* opt, const char* arg);
  int opt_sdp_file(void* o, const char* opt, const char* arg);
  int opt_TimeStart(void* o, const char* opt, const char* arg);
  int opt_TimeLength(void* o, const char* opt, const char* arg);
  int opt_map(void* o, const char* opt, const char* arg);
  int opt_map_channel(void* o, const char* opt, const char* arg);
  int opt_recording_timestamp(void* o, const char* opt, const char* arg);
  int opt_target(void* o, const char* opt, const char* arg);
  int opt_qscale(void* o, const char* opt, const char* arg);
  int opt_profile(void* o, const char* opt, const char* arg);
  int opt_attach(void* o, const char* opt, const char* arg);
  int opt_video_frames(void* o, const char* opt, const char* arg);
  int opt_audio_frames(void* o, const char* opt, const char* arg);
  int opt_data_frames(void* o, const char* opt, const char* arg);
  int opt_timecode(void* o, const char* opt, const char* arg);
  int opt_video_filters(void* o, const char* opt, const char* arg);
  int opt_audio_filters(void* o, const char* opt, const char* arg);
  int opt_old2new(void* o, const char* opt, const char* arg);
  int opt_streamid(void* o, const char* opt, const char* arg);
  int opt_bitrate(void* o, const char* opt, const char* arg);
  int opt_audio_qscale(void* o, const char* opt, const char* arg);
  int opt_channel_layout(void* o, const char* opt, const char* arg);
  int opt_video_codec(void* o, const char* opt, const char* arg);
  int opt_audio_codec(void* o, const char* opt, const char* arg);
  int opt_subtitle_codec(void* o, const char* opt, const char* arg);
  int opt_data_codec(void* o, const char* opt, const char* arg);
  int opt_preset(void* o, const char* opt, const char* arg);

  // ---- settings (set by the global rows) ----
  char* Fvstats_filename = nullptr;  // owned
  char* Fsdp_filename = nullptr;     // owned
  float Faudio_drift_threshold = 0.1f;
  float Fdts_delta_threshold = 10;
  float Fdts_error_threshold = 3600 * 30;
  int Faudio_volume = 256;
  int Faudio_sync_method = 0;
  int Fvideo_sync_method = -1;  // -1 automatic, 0 passthrough, 1 cfr, 2 vfr, 255 drop
  float Fframe_drop_threshold = 0;
  int Fdo_deinterlace = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  int Fdebug_ts = 0;
  int Fexit_on_error = 0;
  int Fprint_stats = -1;
  int Fqp_hist = 0;
  int Fframe_bits_per_raw_sample = 0;
  float Fmax_error_rate = 2.0f / 3;
  int Fintra_only = 0;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fdo_psnr = 0;
  int Finput_sync = 0;
  int Foverride_ffserver = 0;  // accepted for old option strings; nothing reads it
  AVIOContext* Fprogress_avio = nullptr;  // owned
  std::string Fprogress_url;              // what Fprogress_avio writes
  // The input whose own options are being parsed, as the caller named it; "" otherwise. It is
  // opened only after them, and -progress among them would empty it first.
  std::string Fopening_input;

  // ---- files, streams, filter graphs (owned; see FFmpegOptRecords.h) ----
  std::vector<std::unique_ptr<TInputStream>> Finput_streams;
  std::vector<std::unique_ptr<TInputFile>> Finput_files;
  std::vector<std::unique_ptr<TOutputStream>> Foutput_streams;
  std::vector<std::unique_ptr<TOutputFile>> Foutput_files;
  std::vector<std::unique_ptr<TFilterGraph>> Ffiltergraphs;
  // Held by whoever changes the lists of files or a record's ctx while a run may be under
  // way, and by the inspections (HoldFiles).
  mutable std::recursive_mutex FFilesLock;

  std::unique_ptr<TFFOptions> FOptions;
  // Made by InitOptionDef; a waiting job lets it go (Park) until it parses again.
  std::unique_ptr<std::array<TOptionDef, kOptionRoom>> FOptionTable;
  const TOptionDef* FOptionDef = nullptr;

  bool HaltOnInvalidOption = true;
  bool FJoinMode = false;
  int Fnb_output_streams_join = 0;
  std::atomic<bool> FBroken{false};  // set once, by the thread that stops the job
  int FReadTimeout = 30000;       // milliseconds; below 1 = none
  int FWriteTimeout = 30000;      // milliseconds; below 1 = none
  AVIOInterruptCB FReadCallback{};
  int64_t FLastRead = 0;  // av_gettime_relative of the current read; INT64_MAX = unarmed
  AVIOInterruptCB FWriteCallback{};
  int64_t FLastWrite = 0;
  int64_t FInputDuration = 0;
  int64_t FOutputDuration = 0;
  std::string FLastErrMsg;
  TJobBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  // Asked right before an output's file is opened for writing (the muxer chosen, nothing on
  // disk touched yet): a text refuses the output with it. The task component refuses a file
  // that another of its tasks reads or writes.
  std::function<std::string(const AVFormatContext* AOutput)> FCheckOutputFile;
  // Asked once an input has been opened, before it is taken: a text refuses the input with it
  // (the input is closed again). The task component refuses a file that one of its tasks writes.
  std::function<std::string(const AVFormatContext* AInput)> FCheckInputFile;
  // Asked before a filter graph opens its files, before -dump_attachment writes AExtra and
  // before a filter command makes a filter write or read AExtra (AExtraIsRead; nullptr for
  // none): a text refuses the output, the input or the command with it. The task component
  // refuses a file that the job writes by name and another of its tasks reads, and a file the
  // job reads by name that another task writes.
  std::function<std::string(const TNamedFile* AExtra, bool AExtraIsRead)> FCheckNamedFiles;
  // The files the job opens by name besides its inputs and outputs (NamedFiles.h), as its
  // options, streams and filter graphs stand now.
  TNamedFiles NamedFiles() const;
  // The index of files that the same-file rule asks (TaskFileIndex.h): the job's own, or the
  // one that a task component shares among its tasks (set before the first file is opened).
  std::shared_ptr<TTaskFileIndex> FFileIndex = std::make_shared<TTaskFileIndex>();
  // Every file the job reads and writes as it stands now: its inputs, outputs and named files.
  std::vector<TIndexedFile> IndexedFiles() const;
  // Puts IndexedFiles() in the index in place of what it held for this job.
  void IndexFiles() const;
  // The refusal when a file the job writes (AWriter, or one of the files the job holds) is
  // one it reads or writes another way; AWriter without an origin is an output.
  std::string NamedFilesClash(const TNamedFile& AWriter) const;
  // The refusal of a filter command (as avfilter_graph_send_command takes it) that would give
  // a filter of the job's graphs a file the rule forbids: one it would write that a task reads,
  // or one it would read that this job writes; "" for any other command.
  std::string CommandFilesClash(const std::string& ATarget, const std::string& ACmd,
                                const std::string& AArg) const;

 protected:
  // One preset line (already trimmed, not empty, no comment); `where` prefixes the syntax
  // error ("" for a preset text, the file for a preset file) and `shown` names the source in
  // the failure text.
  int ApplyPresetLine(TOptionsContext* o, const std::string& line, const std::string& where,
                      const std::string& shown);
  // parse_option on this job's table.
  int ParseOption(TOptionsContext* o, const std::string& opt, const std::string& arg);
};

// ---- template definition ----
template <class T>
void TCustomFFmpegOpt::match_per_stream_opt(const TSpecifierOptList& list, AVFormatContext* s,
                                            AVStream* st, T& value) {
  for (int i = 0; i < list.nb_opt; ++i) {
    const int r = check_stream_specifier(s, st, list.opt[i].specifier);
    if (r > 0) {
      if constexpr (std::is_same_v<T, int>)
        value = list.opt[i].u.i;
      else if constexpr (std::is_same_v<T, int64_t>)
        value = list.opt[i].u.i64;
      else if constexpr (std::is_same_v<T, float>)
        value = list.opt[i].u.f;
      else if constexpr (std::is_same_v<T, double>)
        value = list.opt[i].u.dbl;
      else if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>)
        value = list.opt[i].u.str;
      else
        static_assert(sizeof(T) == 0, "no per-stream list holds this type");
    } else if (r < 0) {
      std::string text;
      print_error("check_stream_specifier", r, text);
      FatalError(text);
    }
  }
}
