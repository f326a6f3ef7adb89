// The job's option table: 169 rows, built inside each job so that handler rows can call that
// job, and so that the -vhook row reaches the engine's override.
#include <cstddef>
#include <stdexcept>

#include "Src/engine/FFmpegOpt.h"

namespace {

using THandlerMethod = int (TCustomFFmpegOpt::*)(void*, const char*, const char*);

constexpr int IO = OPT_INPUT | OPT_OUTPUT;
constexpr int I = OPT_INPUT;
constexpr int O = OPT_OUTPUT;

// Fills the job's fixed-size row array in order. Each public method claims the next free row
// through Next and then sets only the target member its kind of row uses (dst_ptr, off or
// func_arg); the other target members are left as the new array held them.
class TTableWriter {
 public:
  // Holds a reference to the array, not a copy, so the array must outlive the writer;
  // InitOptionDef keeps it alive in FOptionTable.
  TTableWriter(TCustomFFmpegOpt* job, std::array<TOptionDef, TCustomFFmpegOpt::kOptionRoom>& rows)
      : job_(job), rows_(rows) {}

  // A row that sets a job field.
  void Field(const char* name, int flags, void* dst, const char* help, const char* argname) {
    // dst is an address inside the job (for example &Ffile_overwrite), so such a row only makes
    // sense for the job that built the table.
    TOptionDef& r = Next(name, flags, help, argname);
    r.u.dst_ptr = dst;
  }
  // A row that sets a field of the options context (flags carry OPT_OFFSET or OPT_SPEC).
  void Context(const char* name, int flags, size_t off, const char* help, const char* argname) {
    // off is a byte offset made by CTX rather than an address, so the row names a field of any
    // TOptionsContext without holding one.
    TOptionDef& r = Next(name, flags, help, argname);
    r.u.off = off;
  }
  // A row served by a handler of the job.
  void Handler(const char* name, int flags, THandlerMethod method, const char* help,
               const char* argname) {
    TOptionDef& r = Next(name, flags, help, argname);
    TCustomFFmpegOpt* job = job_;
    // The lambda captures the job pointer and the member pointer by value, so the row calls
    // `method` on this job after the writer is gone; the row must not be called once that job is
    // destroyed.
    r.u.func_arg = [job, method](void* o, const char* opt, const char* arg) {
      return (job->*method)(o, opt, arg);
    };
  }
  // Overload for handlers that are not job members, such as the loglevel lambda; the handler is
  // moved into the row.
  void Handler(const char* name, int flags, TOptionHandler handler, const char* help,
               const char* argname) {
    TOptionDef& r = Next(name, flags, help, argname);
    r.u.func_arg = std::move(handler);
  }
  int Count() const { return n_; }

 private:
  TOptionDef& Next(const char* name, int flags, const char* help, const char* argname) {
    // The check fires once n_ reaches kOptionRoom - 1, so the last slot is never written; with a
    // room of 170, for instance, at most 169 rows fit.
    if (n_ >= TCustomFFmpegOpt::kOptionRoom - 1) throw std::logic_error("option table full");
    TOptionDef& r = rows_[n_++];
    r.name = name;
    r.flags = flags;
    r.help = help;
    r.argname = argname;
    return r;
  }

  // Not owned; it is only copied into the member-handler lambdas.
  TCustomFFmpegOpt* job_;
  std::array<TOptionDef, TCustomFFmpegOpt::kOptionRoom>& rows_;
  // Index of the next free row, which is also the count Count reports.
  int n_ = 0;
};

// offsetof gives a field's byte position inside TOptionsContext, so CTX(format) is a plain size_t
// that Context rows can store.
#define CTX(field) offsetof(TOptionsContext, field)

}  // namespace

// Builds the table once per job. A non-null FOptionDef returns at once, so FOptionTable is never
// replaced while FOptionDef points into it. If a throw ends the build, FOptionDef stays null and
// the next call starts over with a fresh array.
void TCustomFFmpegOpt::InitOptionDef() {
  if (FOptionDef) return;
  FOptionTable = std::make_unique<std::array<TOptionDef, kOptionRoom>>();
  // The writer is bound to this job, so every Field row points at this job's members and every
  // member-handler row calls this job.
  TTableWriter t(this, *FOptionTable);
  using C = TCustomFFmpegOpt;

  // Informational options need a console; they are accepted and do nothing.
  const char* const info[][2] = {
      {"L", "show the licence"},          {"h", "show help"},
      {"?", "show help"},                 {"help", "show help"},
      {"-help", "show help"},             {"version", "show the version"},
      {"buildconf", "show the build configuration"},
      {"formats", "show the formats"},    {"devices", "show the devices"},
      {"codecs", "show the codecs"},      {"decoders", "show the decoders"},
      {"encoders", "show the encoders"},  {"bsfs", "show the bitstream filters"},
      {"protocols", "show the protocols"}, {"filters", "show the filters"},
      {"pix_fmts", "show the pixel formats"}, {"layouts", "show the channel layouts"},
      {"sample_fmts", "show the sample formats"}, {"colors", "show the colour names"},
  };
  // Each of the 19 informational names becomes an OPT_EXIT row handled by
  // opt_not_supported_ignore, with an empty argument name.
  for (const auto& row : info)
    t.Handler(row[0], OPT_EXIT, &C::opt_not_supported_ignore, row[1], "");

  // The handler ignores the options context and calls opt_loglevel with nullptr. It is passed as
  // an lvalue, so "loglevel" and "v" each receive their own copy.
  TOptionHandler loglevel = [](void*, const char* opt, const char* arg) {
    return opt_loglevel(nullptr, opt, arg);
  };
  t.Handler("loglevel", HAS_ARG, loglevel, "set the log level", "loglevel");
  t.Handler("v", HAS_ARG, loglevel, "set the log level", "loglevel");
  // report, pre, benchmark, benchmark_all, stdin and timelimit are routed to opt_not_supported,
  // not to the _ignore handler used for the informational rows.
  t.Handler("report", 0, &C::opt_not_supported, "generate a report", "");
  t.Handler("max_alloc", HAS_ARG, &C::opt_max_alloc, "largest single allocation in bytes", "bytes");
  t.Handler("cpuflags", HAS_ARG | OPT_EXPERT, &C::opt_cpuflags, "force the CPU flags", "flags");
  t.Handler("hide_banner", OPT_EXIT, &C::opt_not_supported_ignore, "do not show program banner",
            "hide_banner");
  // OPT_OFFSET rows like "f" fill one field per options context, while OPT_SPEC rows like "c" fill
  // fields such as codec_names that are keyed by stream specifier. "c" and "codec" write the same
  // field, so either spelling reaches it.
  t.Context("f", HAS_ARG | OPT_STRING | OPT_OFFSET | IO, CTX(format), "force the format", "fmt");
  // Field rows write into the job itself rather than into an options context, so "y" and "n" are
  // set once for the job, not per file.
  t.Field("y", OPT_BOOL, &Ffile_overwrite, "overwrite output files", "");
  t.Field("n", OPT_BOOL, &Fno_file_overwrite, "never overwrite output files", "");
  t.Context("c", HAS_ARG | OPT_STRING | OPT_SPEC | IO, CTX(codec_names), "codec name", "codec");
  t.Context("codec", HAS_ARG | OPT_STRING | OPT_SPEC | IO, CTX(codec_names), "codec name",
            "codec");
  t.Handler("pre", OPT_EXPERT, &C::opt_not_supported, "preset name", "");
  t.Handler("map", HAS_ARG | OPT_EXPERT | OPT_PERFILE | O, &C::opt_map,
            "map an input stream to the output", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]");
  t.Handler("map_channel", HAS_ARG | OPT_EXPERT | OPT_PERFILE | O, &C::opt_map_channel,
            "map an audio channel to an output channel", "file.stream.channel[:syncfile.syncstream]");
  t.Context("map_metadata", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(metadata_map),
            "take metadata from an input file", "outfile[,metadata]:infile[,metadata]");
  t.Context("map_chapters", HAS_ARG | OPT_INT | OPT_EXPERT | OPT_OFFSET | O,
            CTX(chapters_input_file), "take chapters from an input file", "input_file_index");
  // Each time option has a _microsecond twin that writes the same context field. The plain form is
  // read as time text (OPT_TIME) and the twin as a 64-bit integer (OPT_INT64); for example, -ss
  // and -ss_microsecond both fill start_time.
  t.Context("t", HAS_ARG | OPT_TIME | OPT_OFFSET | IO, CTX(recording_time),
            "read or write this long", "duration");
  t.Context("t_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | IO, CTX(recording_time),
            "read or write this long, in microseconds", "duration");
  t.Context("to", HAS_ARG | OPT_TIME | OPT_OFFSET | O, CTX(stop_time), "stop writing here",
            "time_stop");
  t.Context("to_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | O, CTX(stop_time),
            "stop writing here, in microseconds", "time_stop");
  t.Context("fs", HAS_ARG | OPT_INT64 | OPT_OFFSET | O, CTX(limit_filesize),
            "largest output file size in bytes", "limit_size");
  t.Context("ss", HAS_ARG | OPT_TIME | OPT_OFFSET | IO, CTX(start_time), "start here",
            "time_off");
  t.Context("ss_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | IO, CTX(start_time),
            "start here, in microseconds", "time_off");
  t.Context("accurate_seek", OPT_BOOL | OPT_OFFSET | OPT_EXPERT | I, CTX(accurate_seek),
            "decode from the seek point up to the exact start", "");
  t.Context("itsoffset", HAS_ARG | OPT_TIME | OPT_OFFSET | OPT_EXPERT | I, CTX(input_ts_offset),
            "shift the input timestamps", "time_off");
  t.Context("itsoffset_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_EXPERT | I,
            CTX(input_ts_offset), "shift the input timestamps, in microseconds", "time_off");
  t.Context("itsscale", HAS_ARG | OPT_DOUBLE | OPT_SPEC | OPT_EXPERT | I, CTX(ts_scale),
            "scale the input timestamps", "scale");
  t.Handler("timestamp", HAS_ARG | OPT_PERFILE | O, &C::opt_recording_timestamp,
            "set the recording time stamp", "time");
  t.Context("metadata", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(metadata), "add a metadata entry",
            "string=string");
  t.Handler("dframes", HAS_ARG | OPT_PERFILE | OPT_EXPERT | OPT_DATA | O, &C::opt_data_frames,
            "number of data frames to write", "number");
  t.Handler("benchmark", OPT_EXPERT, &C::opt_not_supported, "show benchmark figures", "");
  t.Handler("benchmark_all", OPT_EXPERT, &C::opt_not_supported, "show all benchmark figures", "");
  t.Handler("progress", HAS_ARG | OPT_EXPERT, &C::opt_progress,
            "write a program-readable progress report to this URL", "url");
  t.Handler("stdin", OPT_EXPERT, &C::opt_not_supported, "take commands from standard input", "");
  t.Handler("timelimit", OPT_EXPERT, &C::opt_not_supported, "limit the CPU time", "");
  // dump and hex are job-wide booleans, like the other Field rows, and are not kept per file.
  t.Field("dump", OPT_BOOL | OPT_EXPERT, &Fdo_pkt_dump, "dump every packet", "");
  t.Field("hex", OPT_BOOL | OPT_EXPERT, &Fdo_hex_dump, "dump packet payloads in hex", "");
  t.Context("re", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | I, CTX(rate_emu),
            "read at the input's own speed", "");
  t.Handler("target", HAS_ARG | OPT_PERFILE | O, &C::opt_target,
            "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", \"pal-vcd\", "
            "\"ntsc-svcd\", ...)",
            "type");
  t.Handler("vsync", HAS_ARG | OPT_EXPERT, &C::opt_vsync, "video sync method", "");
  // The type flag of a Field row decides how its argument is read, so each destination (here
  // Fframe_drop_threshold) must have the type its flag expects; a changed member type needs a
  // changed flag.
  t.Field("frame_drop_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &Fframe_drop_threshold,
          "frame drop threshold", "");
  t.Field("async", HAS_ARG | OPT_INT | OPT_EXPERT, &Faudio_sync_method, "audio sync method", "");
  t.Field("adrift_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &Faudio_drift_threshold,
          "audio drift threshold", "threshold");
  t.Field("copyts", OPT_BOOL | OPT_EXPERT, &Fcopy_ts, "keep the input timestamps", "");
  t.Field("start_at_zero", OPT_BOOL | OPT_EXPERT, &Fstart_at_zero,
          "with -copyts, shift the timestamps to start at zero", "");
  // copytb takes one of the three values listed in its help text, read as an int into Fcopy_tb.
  t.Field("copytb", HAS_ARG | OPT_INT | OPT_EXPERT, &Fcopy_tb,
          "time base of stream copies: 1 from the demuxer, 0 from the decoder, -1 automatic",
          "mode");
  t.Context("shortest", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | O, CTX(shortest),
            "end with the shortest stream", "");
  t.Context("apad", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(apad), "pad the audio", "");
  t.Field("dts_delta_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &Fdts_delta_threshold,
          "timestamp discontinuity threshold", "threshold");
  t.Field("dts_error_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &Fdts_error_threshold,
          "timestamp error threshold", "threshold");
  t.Field("xerror", OPT_BOOL, &Fexit_on_error, "stop on errors", "error");
  t.Context("copyinkf", OPT_BOOL | OPT_EXPERT | OPT_SPEC | O, CTX(copy_initial_nonkeyframes),
            "copy the frames before the first key frame", "");
  t.Context("copypriorss", HAS_ARG | OPT_INT | OPT_EXPERT | OPT_SPEC | O, CTX(copy_prior_start),
            "copy the frames before the start time", "");
  t.Context("frames", HAS_ARG | OPT_INT64 | OPT_SPEC | O, CTX(max_frames),
            "number of frames to write", "number");
  t.Context("tag", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | IO, CTX(codec_tags),
            "force the codec tag", "fourcc/tag");
  // "q" writes qscale per stream specifier directly, while "qscale" goes through opt_qscale; they
  // are separate rows with separate paths.
  t.Context("q", HAS_ARG | OPT_EXPERT | OPT_DOUBLE | OPT_SPEC | O, CTX(qscale),
            "fixed quality scale", "q");
  t.Handler("qscale", HAS_ARG | OPT_EXPERT | OPT_PERFILE | O, &C::opt_qscale,
            "fixed quality scale", "q");
  t.Handler("profile", HAS_ARG | OPT_EXPERT | OPT_PERFILE | O, &C::opt_profile,
            "encoder profile", "profile");
  t.Context("filter", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(filters), "filter graph text",
            "filter_graph");
  t.Context("filter_script", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(filter_scripts),
            "read the filter graph text from a file", "filename");
  t.Context("reinit_filter", HAS_ARG | OPT_INT | OPT_SPEC | I, CTX(reinit_filters),
            "rebuild the filters when the input parameters change", "");
  // filter_complex and lavfi are two names for the same handler; filter_complex_script has its
  // own.
  t.Handler("filter_complex", HAS_ARG | OPT_EXPERT, &C::opt_filter_complex,
            "complex filter graph", "graph_description");
  t.Handler("lavfi", HAS_ARG | OPT_EXPERT, &C::opt_filter_complex, "complex filter graph",
            "graph_description");
  t.Handler("filter_complex_script", HAS_ARG | OPT_EXPERT, &C::opt_filter_complex_script,
            "read the complex filter graph from a file", "filename");
  t.Field("stats", OPT_BOOL, &Fprint_stats, "report progress while converting", "");
  t.Handler("attach", HAS_ARG | OPT_PERFILE | OPT_EXPERT | O, &C::opt_attach,
            "attach a file to the output", "filename");
  t.Context("dump_attachment", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | I,
            CTX(dump_attachment), "extract an attachment into a file", "filename");
  t.Field("debug_ts", OPT_BOOL | OPT_EXPERT, &Fdebug_ts, "log timestamp details", "");
  // The help text gives the accepted range as 0.0 to 1.0, a share of decoding errors.
  t.Field("max_error_rate", HAS_ARG | OPT_FLOAT, &Fmax_error_rate,
          "share of decoding errors above which the job fails (0.0 to 1.0)", "maximum error rate");
  t.Context("discard", HAS_ARG | OPT_STRING | OPT_SPEC | I, CTX(discard), "discard", "");
  t.Context("disposition", HAS_ARG | OPT_STRING | OPT_SPEC | O, CTX(disposition),
            "stream disposition", "");
  t.Context("thread_queue_size", HAS_ARG | OPT_INT | OPT_OFFSET | OPT_EXPERT | I,
            CTX(thread_queue_size), "packets queued from the demuxer", "");
  // vframes, aframes and dframes are per-file handler rows, while "frames" writes max_frames
  // directly per stream specifier.
  t.Handler("vframes", HAS_ARG | OPT_VIDEO | OPT_PERFILE | O, &C::opt_video_frames,
            "number of video frames to write", "number");
  t.Context("r", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC | IO, CTX(frame_rates),
            "frame rate", "rate");
  t.Context("s", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC | IO, CTX(frame_sizes),
            "frame size", "size");
  t.Context("aspect", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC | O, CTX(frame_aspect_ratios),
            "display aspect ratio", "aspect");
  t.Context("pix_fmt", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC | IO,
            CTX(frame_pix_fmts), "pixel format", "format");
  t.Field("bits_per_raw_sample", HAS_ARG | OPT_VIDEO | OPT_INT, &Fframe_bits_per_raw_sample,
          "bits per raw sample", "number");
  t.Field("intra", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &Fintra_only, "key frames only", "");
  // vn, an, sn and dn are boolean OPT_OFFSET rows, one flag per options context for each stream
  // type.
  t.Context("vn", OPT_VIDEO | OPT_BOOL | OPT_OFFSET | IO, CTX(video_disable), "no video", "");
  t.Context("rc_override", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC | O,
            CTX(rc_overrides), "rate control override for ranges of frames", "override");
  // Preset lines never reach the vcodec, acodec, scodec or dcodec rows by name, because
  // ApplyPresetLine rewrites those keys to codec:v, codec:a and so on before parsing.
  t.Handler("vcodec", HAS_ARG | OPT_VIDEO | OPT_PERFILE | IO, &C::opt_video_codec,
            "video codec", "codec");
  // sameq and same_quant share opt_sameq, and both are labelled "removed" in their help text.
  t.Handler("sameq", OPT_VIDEO | OPT_EXPERT, &C::opt_sameq, "removed", "");
  t.Handler("same_quant", OPT_VIDEO | OPT_EXPERT, &C::opt_sameq, "removed", "");
  t.Handler("timecode", HAS_ARG | OPT_VIDEO | OPT_PERFILE | OPT_EXPERT | O, &C::opt_timecode,
            "initial timecode", "hh:mm:ss[:;.]ff");
  t.Context("pass", HAS_ARG | OPT_VIDEO | OPT_SPEC | OPT_INT | O, CTX(passes),
            "pass of a two-pass encoding (1 or 2)", "n");
  t.Context("passlogfile", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_EXPERT | OPT_SPEC | O,
            CTX(passlogfiles), "prefix of the two-pass log file", "prefix");
  t.Field("deinterlace", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &Fdo_deinterlace,
          "deinterlace the pictures", "");
  t.Field("psnr", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &Fdo_psnr, "compute the PSNR", "");
  t.Handler("vstats", OPT_VIDEO | OPT_EXPERT, &C::opt_vstats, "write video statistics", "");
  t.Handler("vstats_file", HAS_ARG | OPT_VIDEO | OPT_EXPERT, &C::opt_vstats_file,
            "write video statistics to this file", "file");
  t.Handler("vf", HAS_ARG | OPT_VIDEO | OPT_PERFILE | O, &C::opt_video_filters,
            "video filters", "filter_graph");
  t.Context("intra_matrix", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | O,
            CTX(intra_matrices), "intra quantisation matrix", "matrix");
  t.Context("inter_matrix", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | O,
            CTX(inter_matrices), "inter quantisation matrix", "matrix");
  t.Context("chroma_intra_matrix", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | O,
            CTX(chroma_intra_matrices), "chroma intra quantisation matrix", "matrix");
  t.Context("top", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_INT | OPT_SPEC | IO,
            CTX(top_field_first), "top field first (1) or bottom field first (0)", "");
  // opt_old2new serves vtag, atag, stag, absf and vbsf. It receives the option name as `opt`,
  // which is the only thing telling these rows apart.
  t.Handler("vtag", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_old2new,
            "video codec tag", "fourcc/tag");
  t.Field("qphist", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &Fqp_hist, "quantiser histogram", "");
  t.Context("force_fps", OPT_VIDEO | OPT_BOOL | OPT_EXPERT | OPT_SPEC | O, CTX(force_fps),
            "keep the given frame rate whatever the encoder prefers", "");
  t.Handler("streamid", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_streamid,
            "set an output stream's id", "streamIndex:value");
  t.Context("force_key_frames", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | O,
            CTX(forced_key_frames), "force key frames at these times", "timestamps");
  // ab and b share opt_bitrate and differ only in name and in OPT_AUDIO versus OPT_VIDEO.
  t.Handler("ab", HAS_ARG | OPT_AUDIO | OPT_PERFILE | O, &C::opt_bitrate,
            "audio bitrate (please use -b:a)", "bitrate");
  t.Handler("b", HAS_ARG | OPT_VIDEO | OPT_PERFILE | O, &C::opt_bitrate,
            "video bitrate (please use -b:v)", "bitrate");
  t.Context("hwaccel", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | I,
            CTX(hwaccels), "hardware decoding", "hwaccel name");
  t.Context("hwaccel_device", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_STRING | OPT_SPEC | I,
            CTX(hwaccel_devices), "device for hardware decoding", "devicename");
  t.Handler("aframes", HAS_ARG | OPT_AUDIO | OPT_PERFILE | O, &C::opt_audio_frames,
            "number of audio frames to write", "number");
  t.Handler("aq", HAS_ARG | OPT_AUDIO | OPT_PERFILE | O, &C::opt_audio_qscale,
            "audio quality", "quality");
  t.Context("ar", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC | IO, CTX(audio_sample_rate),
            "audio sample rate", "rate");
  t.Context("ac", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC | IO, CTX(audio_channels),
            "audio channel count", "channels");
  t.Context("an", OPT_AUDIO | OPT_BOOL | OPT_OFFSET | IO, CTX(audio_disable), "no audio", "");
  t.Handler("acodec", HAS_ARG | OPT_AUDIO | OPT_PERFILE | IO, &C::opt_audio_codec,
            "audio codec", "codec");
  t.Handler("atag", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_old2new,
            "audio codec tag", "fourcc/tag");
  // An int volume in which 256 leaves the level as it is, per the help text.
  t.Field("vol", HAS_ARG | OPT_AUDIO | OPT_INT, &Faudio_volume, "audio volume (256 = as is)",
          "volume");
  t.Context("sample_fmt", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_SPEC | OPT_STRING | IO,
            CTX(sample_fmts), "audio sample format", "format");
  t.Handler("channel_layout", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | IO,
            &C::opt_channel_layout, "audio channel layout", "layout");
  t.Handler("af", HAS_ARG | OPT_AUDIO | OPT_PERFILE | O, &C::opt_audio_filters,
            "audio filters", "filter_graph");
  t.Context("guess_layout_max", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC | OPT_EXPERT | I,
            CTX(guess_layout_max), "guess channel layouts up to this many channels", "");
  t.Context("sn", OPT_SUBTITLE | OPT_BOOL | OPT_OFFSET | IO, CTX(subtitle_disable),
            "no subtitles", "");
  t.Handler("scodec", HAS_ARG | OPT_SUBTITLE | OPT_PERFILE | IO, &C::opt_subtitle_codec,
            "subtitle codec", "codec");
  t.Handler("stag", HAS_ARG | OPT_SUBTITLE | OPT_EXPERT | OPT_PERFILE | O, &C::opt_old2new,
            "subtitle codec tag", "fourcc/tag");
  t.Context("fix_sub_duration", OPT_BOOL | OPT_EXPERT | OPT_SUBTITLE | OPT_SPEC | I,
            CTX(fix_sub_duration), "end each subtitle where the next one starts", "");
  t.Context("canvas_size", HAS_ARG | OPT_STRING | OPT_SPEC | I, CTX(canvas_sizes),
            "size of the subtitle canvas", "size");
  t.Handler("vc", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &C::opt_video_channel,
            "capture channel (deprecated, use -channel)", "channel");
  t.Handler("tvstd", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &C::opt_video_standard,
            "TV standard (deprecated, use -standard)", "standard");
  t.Field("isync", OPT_BOOL | OPT_EXPERT, &Finput_sync, "synchronise the inputs", "");
  // muxdelay and muxpreload are float seconds stored per options context (OPT_OFFSET) on output
  // files only.
  t.Context("muxdelay", HAS_ARG | OPT_FLOAT | OPT_EXPERT | OPT_OFFSET | O, CTX(mux_max_delay),
            "largest demux-decode delay in seconds", "seconds");
  t.Context("muxpreload", HAS_ARG | OPT_FLOAT | OPT_EXPERT | OPT_OFFSET | O, CTX(mux_preload),
            "initial demux-decode delay in seconds", "seconds");
  t.Field("override_ffserver", OPT_BOOL | OPT_EXPERT | O, &Foverride_ffserver,
          "override the options from ffserver", "");
  t.Handler("sdp_file", HAS_ARG | OPT_EXPERT | O, &C::opt_sdp_file,
            "override the options from ffserver", "file");
  t.Context("bsf", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | O, CTX(bitstream_filters),
            "bitstream filters", "bitstream_filters");
  t.Handler("absf", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_old2new,
            "audio bitstream filters (deprecated)", "audio bitstream_filters");
  t.Handler("vbsf", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_old2new,
            "video bitstream filters (deprecated)", "video bitstream_filters");
  // All four preset rows share opt_preset, which accepts only names starting with a, v, s or f. A
  // new preset row must start with one of these letters, or opt_preset throws logic_error.
  t.Handler("apre", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_preset,
            "audio preset file", "preset");
  t.Handler("vpre", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_PERFILE | O, &C::opt_preset,
            "video preset file", "preset");
  t.Handler("spre", HAS_ARG | OPT_SUBTITLE | OPT_EXPERT | OPT_PERFILE | O, &C::opt_preset,
            "subtitle preset file", "preset");
  t.Handler("fpre", HAS_ARG | OPT_EXPERT | OPT_PERFILE | O, &C::opt_preset, "preset file",
            "filename");
  t.Handler("dcodec", HAS_ARG | OPT_DATA | OPT_PERFILE | OPT_EXPERT | IO, &C::opt_data_codec,
            "data codec", "codec");
  t.Context("dn", OPT_BOOL | OPT_DATA | OPT_OFFSET | IO, CTX(data_disable), "no data", "");
  // Like every member-handler row, it calls opt_vhook through the captured job pointer of the job
  // that built this table.
  t.Handler("vhook", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &C::opt_vhook,
            "insert video processing module", "module");

  // TimeStart and TimeLength are each registered in two spellings, mixed case and lower case, both
  // marked for input and output files, with the name reused as help text.
  const int timeFlags = HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT;
  t.Handler("TimeStart", timeFlags, &C::opt_TimeStart, "TimeStart", "");
  t.Handler("timestart", timeFlags, &C::opt_TimeStart, "timestart", "");
  t.Handler("TimeLength", timeFlags, &C::opt_TimeLength, "TimeLength", "");
  t.Handler("timelength", timeFlags, &C::opt_TimeLength, "timelength", "");
  // Settings of the task component, not of FFmpeg; an option string may still carry them.
  for (const char* name : {"AudioInputHook", "AudioOutputHook", "VideoInputHook",
                           "VideoOutputHook", "FrameInputHook", "FrameOutputHook", "Join"})
    t.Handler(name, OPT_EXIT, &C::opt_noop, name, "");

  // The count must equal kOptionRows exactly, so adding or removing a row requires updating
  // kOptionRows; kOptionRoom must also stay at least one larger, or Next throws first.
  if (t.Count() != kOptionRows) throw std::logic_error("option table incomplete");
  // Set only after the count check, to the first row of the array FOptionTable owns; it stays
  // valid as long as that array does.
  FOptionDef = FOptionTable->data();
}
