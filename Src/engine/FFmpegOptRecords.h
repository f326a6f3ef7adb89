// The records that describe one conversion job's files, streams and filter graphs: input
// files and their streams, output files and their streams, and the filter graphs with their
// source and sink pads. Every part of the engine reads and writes them; this header fixes who
// frees what.
//
// Ownership
// - The job owns every record through its lists (std::unique_ptr); nothing else deletes one.
// - A record frees what it holds once, in its destructor. The engine's clean-up may free a
//   resource earlier (closing an output file, say); it then sets the pointer to nullptr, so
//   the destructor does not free it again.
// - Links between records are plain pointers and own nothing: TInputStream::filters,
//   TOutputStream::filter, TOutputStream::sync_ist, TInputFilter::ist, TOutputFilter::ost and
//   the pads' `graph`. The pads themselves belong to their TFilterGraph.
// - Join mode repeats output file 0 and output streams 0 .. S-1 once per joined input. A
//   repeated record is made by CloneForJoin and refers to its segment-0 twin through
//   `join_twin`: everything the twin held at that moment (format context, `opts`, encoder
//   context, dictionaries, texts, arrays, bitstream filter, log file) stays the twin's and is
//   freed once, through the twin. What a clone gets afterwards of its own (`avfilter`, its
//   frames, its parser) it frees itself. Do not replace or free a shared member through a
//   clone; change it on the twin.
// - FFmpeg texts (char*) are allocated with av_strdup or av_malloc and freed with av_free.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "platform/FileIdentity.h"

struct TInputFilter;
struct TOutputFilter;
struct TFilterGraph;

enum THWAccelID { HWACCEL_NONE, HWACCEL_AUTO, HWACCEL_VDPAU, HWACCEL_DXVA2, HWACCEL_VDA };

// One opened input file.
// How an input was opened and probed, kept to open it the same way again.
struct TInputReopen {
  TInputReopen() = default;
  ~TInputReopen();
  TInputReopen(const TInputReopen&) = delete;
  TInputReopen& operator=(const TInputReopen&) = delete;

  std::string name;  // as FFmpeg was given it
  std::string file;  // as the caller named it, for texts
  const AVInputFormat* format = nullptr;  // -f, or null
  AVDictionary* format_opts = nullptr;  // owned: what the open was given
  AVDictionary* codec_opts = nullptr;   // owned: what the probe's options were made from
  AVCodecID forced_ids[4] = {AV_CODEC_ID_NONE, AV_CODEC_ID_NONE, AV_CODEC_ID_NONE, AV_CODEC_ID_NONE};
  const AVCodec* forced_codecs[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<AVCodecID> stream_ids;  // the streams' codecs after the -c choice, before probing
  bool seek = false;  // -ss: sought to seek_ts after probing
  int64_t seek_ts = 0;
  platform::TFileIdentity identity;  // the file read the first time
};

struct TInputFile {
  TInputFile() = default;
  ~TInputFile();
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;

  AVFormatContext* ctx = nullptr;  // owned; closed with avformat_close_input
  int eof_reached = 0;
  int eagain = 0;
  int ist_index = 0;  // index in the job's input streams of the file's first stream
  int64_t input_ts_offset = 0;
  int64_t ts_offset = 0;
  int64_t last_ts = 0;
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t recording_time = INT64_MAX;
  int nb_streams = 0;
  int nb_streams_warn = 0;
  int rate_emu = 0;
  int accurate_seek = 0;
  // While the job waits for its turn an input that can be read again is closed (its I/O
  // buffers and the packets the probe read go with it): `ctx` is then `shell`, a context with
  // the input's stream information and no I/O, and `reopen` says how to open and probe the
  // file again as the first time, which the job does before it starts. An input that is
  // never closed gets a shell too (KeepShells). The task's decoders read the shell, also
  // after the run has freed the record, so it is shared with the task and freed
  // (avformat_free_context) by whichever lets it go last.
  std::shared_ptr<AVFormatContext> shell;
  std::unique_ptr<TInputReopen> reopen;  // null: the input cannot be read again
  bool parked = false;
};

struct TPrevSub {
  int got_output = 0;
  int ret = 0;
  AVSubtitle subtitle{};  // owned; freed with avsubtitle_free
};

struct TSub2Video {
  int64_t last_pts = 0;
  int64_t end_pts = 0;
  AVFrame* frame = nullptr;  // owned
  int w = 0;
  int h = 0;
};

// One stream of an input file.
struct TInputStream {
  TInputStream() = default;
  ~TInputStream();
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;

  int file_index = 0;
  AVStream* st = nullptr;  // the demuxer's; freed with its file
  int discard = 1;
  int user_set_discard = AVDISCARD_NONE;
  int decoding_needed = 0;
  AVCodecContext* dec_ctx = nullptr;  // owned
  const AVCodec* avdec = nullptr;
  AVFrame* decoded_frame = nullptr;  // owned
  AVFrame* filter_frame = nullptr;   // owned
  int64_t start = 0;
  int64_t next_dts = 0;
  int64_t dts = 0;
  int64_t next_pts = 0;
  int64_t pts = 0;
  int wrap_correction_done = 0;
  int64_t filter_in_rescale_delta_last = AV_NOPTS_VALUE;
  double ts_scale = 1.0;
  int saw_first_ts = 0;
  int showed_multi_packet_warning = 0;
  AVDictionary* decoder_opts = nullptr;  // owned
  AVRational framerate{0, 0};
  int top_field_first = -1;
  int guess_layout_max = INT32_MAX;
  int resample_height = 0;
  int resample_width = 0;
  int resample_pix_fmt = 0;
  int resample_sample_fmt = 0;
  int resample_sample_rate = 0;
  int resample_channels = 0;
  AVChannelLayout resample_channel_layout{};  // owned (a custom order holds a map)
  int fix_sub_duration = 0;
  TPrevSub prev_sub;
  TSub2Video sub2video;
  int dr1 = 0;
  std::vector<TInputFilter*> filters;  // not owned: the pads belong to their graphs
  int reinit_filters = -1;
  THWAccelID hwaccel_id = HWACCEL_NONE;
  char* hwaccel_device = nullptr;  // owned
  THWAccelID active_hwaccel_id = HWACCEL_NONE;
  void* hwaccel_ctx = nullptr;
  void (*hwaccel_uninit)(AVCodecContext* s) = nullptr;
  int (*hwaccel_get_buffer)(AVCodecContext* s, AVFrame* frame, int flags) = nullptr;
  int (*hwaccel_retrieve_data)(AVCodecContext* s, AVFrame* frame) = nullptr;
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  AVPixelFormat hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
  int64_t data_size = 0;
  int64_t nb_packets = 0;
  int64_t frames_decoded = 0;
  int64_t samples_decoded = 0;
  // This stream's share of the job's decoding results: [0] calls that gave a frame, [1] calls
  // that failed; the rate of failures is judged over the whole job, the input named from these.
  int64_t decode_error_stat[2] = {0, 0};
  int frame_number = 0;
  int decoder_flushed = 0;
  // The stream's decoding time (in its time base) at each flush call of a video decoder, for
  // the pictures the flush releases without a timestamp of their own; the oldest first.
  std::deque<int64_t> flush_dts;
  int decoder_closed = 0;
  int stream_freed = 0;
  int join_used = 0;
};

// One output file, or in join mode one segment of it.
struct TOutputFile {
  TOutputFile() = default;
  ~TOutputFile();
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // A later join segment of `twin`: same context, options, times and limits; owns nothing.
  static std::unique_ptr<TOutputFile> CloneForJoin(TOutputFile& twin);

  AVFormatContext* ctx = nullptr;  // owned (by the twin in a clone)
  AVDictionary* opts = nullptr;    // owned (by the twin in a clone)
  int ost_index = 0;
  int64_t recording_time = INT64_MAX;
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t limit_filesize = 0;
  int shortest = 0;
  // The job made the file (it was not there before); only such a file may be deleted when
  // the output fails or stays empty.
  bool created_file = false;
  // What the job made, by identity: a file put in its place meanwhile (the user's own, under
  // the same name, also one that got our removed file's inode number) is somebody else's and
  // stays.
  platform::TFileIdentity created_id;
  int write_error = 0;  // the first failed packet write's code; kept in the twin by a clone
  // While the job waits, an output that has written nothing yet holds no I/O buffer: it is
  // given one of this size again before the job starts (0: it holds its buffer).
  int parked_buffer_size = 0;
  // While the job waits, the muxer's private context (which holds nothing but its defaults
  // before the header is written) is freed; it is made again with its defaults.
  bool parked_muxer = false;
  TOutputFile* join_twin = nullptr;  // set in a clone; never dereferenced when freeing
};

// One output stream.
struct TOutputStream {
  TOutputStream() = default;
  ~TOutputStream();
  TOutputStream(const TOutputStream&) = delete;
  TOutputStream& operator=(const TOutputStream&) = delete;

  // Stream `twin` repeated for a later join segment: shares everything the twin holds, gets
  // its own copy of `avfilter`, and starts without frames or parser of its own.
  static std::unique_ptr<TOutputStream> CloneForJoin(TOutputStream& twin);

  int file_index = 0;
  int index = 0;
  int source_index = -1;
  AVStream* st = nullptr;  // the muxer's; freed with its file
  int encoding_needed = 0;
  int frame_number = 0;
  TInputStream* sync_ist = nullptr;  // not owned
  int64_t sync_opts = 0;
  int64_t first_pts = 0;
  int64_t last_mux_dts = AV_NOPTS_VALUE;
  AVBSFContext* bitstream_filters = nullptr;  // owned (a list filter for several -bsf)
  AVCodecContext* enc_ctx = nullptr;          // owned
  const AVCodec* enc = nullptr;
  int64_t max_frames = INT64_MAX;
  AVFrame* filtered_frame = nullptr;  // owned
  AVFrame* last_frame = nullptr;      // owned
  int last_droped = 0;
  AVRational frame_rate{0, 0};
  int force_fps = 0;
  int top_field_first = -1;
  AVRational frame_aspect_ratio{0, 0};
  std::vector<int64_t> forced_kf_pts;  // its size is the forced key-frame count
  int forced_kf_index = 0;
  char* forced_keyframes = nullptr;          // owned
  AVExpr* forced_keyframes_pexpr = nullptr;  // owned
  double forced_keyframes_expr_const_values[5] = {};
  std::vector<int> audio_channels_map;  // its size is the number of mapped channels
  char* logfile_prefix = nullptr;  // owned
  FILE* logfile = nullptr;         // owned
  TOutputFilter* filter = nullptr;  // not owned: belongs to its graph
  char* avfilter = nullptr;         // owned, also by a clone
  char* filters = nullptr;          // owned
  char* filters_script = nullptr;   // owned
  int64_t sws_flags = 0;
  AVDictionary* encoder_opts = nullptr;   // owned
  AVDictionary* swr_opts = nullptr;       // owned
  AVDictionary* resample_opts = nullptr;  // owned
  AVDictionary* bsf_args = nullptr;       // owned
  char* apad = nullptr;                   // owned
  int finished = 0;
  int unavailable = 0;
  int stream_copy = 0;
  char* attachment_filename = nullptr;  // owned: a copy of the -attach argument
  int copy_initial_nonkeyframes = -1;
  int copy_prior_start = -1;
  char* disposition = nullptr;  // owned
  int keep_pix_fmt = 0;
  AVCodecParserContext* parser = nullptr;  // owned, also by a clone
  int64_t data_size = 0;
  int64_t packets_written = 0;
  int64_t frames_encoded = 0;
  int64_t samples_encoded = 0;
  int64_t nonfinite_samples = 0;  // replaced by silence so far; kept in segment 0's record
  int64_t clamped_samples = 0;    // held at the lossy encoders' bound so far; the same
  AVCodecID codec_id_bak = AV_CODEC_ID_NONE;
  AVDictionary* opts_bak = nullptr;  // owned
  int max_b_frames = 0;
  int not_show_fps = 0;
  int encoder_flushed = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  int64_t last_dts = AV_NOPTS_VALUE;
  int is_filter_codec_opts = 1;
  int is_avcodec_opened = 0;
  TOutputStream* join_twin = nullptr;  // set in a clone; never dereferenced when freeing
};

// A source pad of a filter graph.
struct TInputFilter {
  TInputFilter() = default;
  ~TInputFilter();
  TInputFilter(const TInputFilter&) = delete;
  TInputFilter& operator=(const TInputFilter&) = delete;

  AVFilterContext* filter = nullptr;  // belongs to the graph's AVFilterGraph
  TInputStream* ist = nullptr;        // not owned
  TFilterGraph* graph = nullptr;      // not owned
  char* name = nullptr;               // owned
};

// A sink pad of a filter graph.
struct TOutputFilter {
  TOutputFilter() = default;
  ~TOutputFilter();
  TOutputFilter(const TOutputFilter&) = delete;
  TOutputFilter& operator=(const TOutputFilter&) = delete;

  AVFilterContext* filter = nullptr;  // belongs to the graph's AVFilterGraph
  TOutputStream* ost = nullptr;       // not owned
  TFilterGraph* graph = nullptr;      // not owned
  char* name = nullptr;               // owned
  AVFilterInOut* out_tmp = nullptr;   // owned until the output stream takes it
};

// One filter graph: a simple one per encoded stream, or a complex one from -filter_complex.
struct TFilterGraph {
  TFilterGraph() = default;
  ~TFilterGraph();
  TFilterGraph(const TFilterGraph&) = delete;
  TFilterGraph& operator=(const TFilterGraph&) = delete;

  int index = 0;
  char* graph_desc = nullptr;     // owned; nullptr for a simple graph
  AVFilterGraph* graph = nullptr;  // owned
  int reconfiguration = 0;
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;
};
