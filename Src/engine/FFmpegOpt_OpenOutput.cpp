// Opening the output of a job: the muxer, its streams (from -map, from complex filter graphs
// or chosen automatically), attachments, the check of unused codec options, metadata and
// chapters, join segments, and last of all the file itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FormatTargets.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/URLTargets.h"
#include "Src/runtime/UnicodeProtocol.h"

using namespace ffmpegopt_detail;

namespace {

// Without -y or -n an existing file is replaced, as the program always did; -n keeps every
// file that is already there, whatever protocol writes it. -y with -n is refused whether the
// file exists or not, as the tool refuses it.
std::string OverwriteRefusal(bool overwrite, bool never, const std::string& AFileName,
                             const std::string& name) {
  if (overwrite && never) return "Error, both -y and -n supplied. Exiting.";
  if (!never) return "";
  for (const std::string& file : URLTargets(name, true).files) {
    struct stat st{};
    if (!file.empty() && ::stat(file.c_str(), &st) == 0)
      return Format("File '%s' already exists. Exiting.", AFileName.c_str());
  }
  return "";
}

}  // namespace

// The refusal when the output would write a file that an input reads, named plainly, through
// any protocol that wraps it, or among the files a format opens itself (a picture sequence, a
// list's entries, a playlist's segments; a segmenter's or a tee's outputs); "" when it would
// not.
std::string TCustomFFmpegOpt::OutputNamesAnInput(const std::string& AFileName,
                                                 const AVOutputFormat* AFormat,
                                                 const AVDictionary* AOptions) const {
  return NamedFilesClash({AFileName, "", OutputTargets(AFormat, FileNameToFFmpeg(AFileName), AOptions)});
}

TNamedFiles TCustomFFmpegOpt::NamedFiles() const {
  TNamedFiles out;
  if (Fvstats_filename && *Fvstats_filename)
    out.written.push_back(PlainNamedFile(Fvstats_filename, "-vstats_file"));
  if (Fprogress_avio && !Fprogress_url.empty())
    out.written.push_back({Fprogress_url, "-progress", URLTargets(Fprogress_url, true)});
  // An input is read as soon as its own options are parsed.
  if (!Fopening_input.empty())
    out.read.push_back({Fopening_input, "the input being opened",
                        MediaTargets(FileNameToFFmpeg(Fopening_input), "")});
  // The session description is written once the run starts, when an output streams RTP.
  if (Fsdp_filename && *Fsdp_filename)
    for (const auto& of : Foutput_files)
      if (of->ctx && of->ctx->oformat && std::strcmp(of->ctx->oformat->name, "rtp") == 0) {
        out.written.push_back({Fsdp_filename, "-sdp_file", URLTargets(Fsdp_filename, true)});
        break;
      }
  for (size_t i = 0; i < Foutput_streams.size(); ++i) {
    const TOutputStream* ost = Foutput_streams[i].get();
    const int flags = ost->enc_ctx ? ost->enc_ctx->flags : 0;
    if (!ost->stream_copy && (flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
      AddPassLogFiles(out, S(ost->logfile_prefix), static_cast<int>(i),
                      flags & AV_CODEC_FLAG_PASS1, flags & AV_CODEC_FLAG_PASS2,
                      ost->enc && std::strcmp(ost->enc->name, "libx264") == 0);
    if (ost->avfilter) AddFilterGraphFiles(out, ost->avfilter);
  }
  for (const auto& fg : Ffiltergraphs)
    if (fg->graph_desc) AddFilterGraphFiles(out, fg->graph_desc);
  return out;
}

std::vector<TIndexedFile> TCustomFFmpegOpt::IndexedFiles() const {
  std::vector<TIndexedFile> out;
  for (const auto& f : Finput_files)
    if (f->ctx && f->ctx->url)
      out.push_back({TFileUse::fuRead, TFileSource::fsInput,
                     {FileNameFromFFmpeg(f->ctx->url), "", InputTargets(f->ctx)}});
  for (const auto& of : Foutput_files)
    if (of->ctx && of->ctx->oformat && of->ctx->url)
      out.push_back({TFileUse::fuWritten, TFileSource::fsOutput,
                     {FileNameFromFFmpeg(of->ctx->url), "",
                      OutputTargets(of->ctx->oformat, of->ctx->url, of->opts)}});
  TNamedFiles named = NamedFiles();
  for (TNamedFile& r : named.read) out.push_back({TFileUse::fuRead, TFileSource::fsNamed, std::move(r)});
  for (TNamedFile& w : named.written)
    out.push_back({TFileUse::fuWritten, TFileSource::fsNamed, std::move(w)});
  // A filter whose file a command may change reads a file that cannot be told; it has no
  // origin, so that no writer of the job passes it as its own.
  if (!named.unknown.empty()) {
    TIndexedFile untold{TFileUse::fuRead, TFileSource::fsNamed, {named.unknown_name, "", {}}};
    untold.file.targets.unknown = named.unknown;
    out.push_back(std::move(untold));
  }
  return out;
}

void TCustomFFmpegOpt::IndexFiles() const { FFileIndex->Set(this, IndexedFiles()); }

// A file that an option or a filter names is held to the rule of an output file: it must not
// be one that the job reads, whether an input or a file another option or filter names, nor
// one that the job writes another way.
std::string TCustomFFmpegOpt::NamedFilesClash(const TNamedFile& AWriter) const {
  IndexFiles();
  const TIndexedFile writer{TFileUse::fuWritten,
                            AWriter.origin.empty() ? TFileSource::fsOutput : TFileSource::fsNamed,
                            AWriter};
  if (std::string clash = FFileIndex->Refusal(this, writer, TFileScope::Own); !clash.empty())
    return clash;
  return FFileIndex->HeldRefusal(this, TFileScope::Own);
}

namespace {

// Backslashes before each of `special` in `text`, as FFmpeg's tokeniser takes them.
std::string Escaped(const std::string& text, const char* special) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || std::strchr(special, c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// A command sets an option of the filters it reaches (or, "reinit", a whole set of them): the
// files the same option names in a graph description are the files the command names.
std::string TCustomFFmpegOpt::CommandFilesClash(const std::string& ATarget,
                                                const std::string& ACmd,
                                                const std::string& AArg) const {
  TNamedFiles named;
  for (const auto& fg : Ffiltergraphs) {
    if (!fg->graph) continue;
    for (unsigned i = 0; i < fg->graph->nb_filters; ++i) {
      const AVFilterContext* f = fg->graph->filters[i];
      if (ATarget != "all" && !(f->name && ATarget == f->name) && ATarget != f->filter->name)
        continue;
      const std::string args = ACmd == "reinit" ? AArg : ACmd + "=" + Escaped(AArg, "':");
      AddFilterGraphFiles(named, std::string(f->filter->name) + "=" + Escaped(args, "'[],;"));
    }
  }
  for (TNamedFile w : named.written) {
    w.origin = "a filter command";
    if (std::string clash = NamedFilesClash(w); !clash.empty()) return clash;
    if (FCheckNamedFiles)
      if (std::string clash = FCheckNamedFiles(&w, false); !clash.empty()) return clash;
  }
  for (TNamedFile r : named.read) {
    r.origin = "a filter command";
    IndexFiles();
    if (std::string clash = FFileIndex->Refusal(this, {TFileUse::fuRead, TFileSource::fsNamed, r},
                                                TFileScope::Own);
        !clash.empty())
      return clash;
    if (FCheckNamedFiles)
      if (std::string clash = FCheckNamedFiles(&r, true); !clash.empty()) return clash;
  }
  return "";
}

void TCustomFFmpegOpt::discard_outputs_from(size_t files, size_t streams) {
  // Graph outputs bound to streams about to go lose their binding.
  for (auto& fg : Ffiltergraphs)
    for (auto& ofilter : fg->outputs)
      for (size_t i = streams; i < Foutput_streams.size(); ++i)
        if (ofilter->ost == Foutput_streams[i].get()) ofilter->ost = nullptr;
  if (Foutput_streams.size() > streams) Foutput_streams.resize(streams);

  std::string created;
  if (Foutput_files.size() > files) {
    TOutputFile* of = Foutput_files[files].get();
    if (of->created_file && of->ctx && of->ctx->url) created = FileNameFromFFmpeg(of->ctx->url);
    Foutput_files.resize(files);  // closes the file and frees the muxer
  }
  // Only a file this job made goes; an existing one it was about to replace stays.
  if (!created.empty()) ::unlink(created.c_str());
  if (files == 0) {
    FJoinMode = false;
    Fnb_output_streams_join = 0;
  }
}

namespace {

// Takes the output away again unless disarmed: its records, its streams, its muxer, a file
// it created, the input streams it took into use and the expected duration it set.
struct TOutputRollback {
  TCustomFFmpegOpt& job;
  size_t files, streams;
  AVFormatContext* unowned;  // the muxer while no output record holds it
  int64_t duration;
  std::vector<std::pair<int, AVDiscard>> discards;
  bool armed = true;

  TOutputRollback(TCustomFFmpegOpt& j, AVFormatContext* oc)
      : job(j), files(j.Foutput_files.size()), streams(j.Foutput_streams.size()), unowned(oc),
        duration(j.FOutputDuration) {
    for (const auto& ist : job.Finput_streams) discards.push_back({ist->discard, ist->st->discard});
  }
  ~TOutputRollback() {
    job.FJoinPending = false;
    if (!armed) return;
    job.discard_outputs_from(files, streams);
    if (unowned) av::avformat_free_context(unowned);
    job.FOutputDuration = duration;
    for (size_t i = 0; i < discards.size() && i < job.Finput_streams.size(); ++i) {
      job.Finput_streams[i]->discard = discards[i].first;
      job.Finput_streams[i]->st->discard = discards[i].second;
    }
  }
};

}  // namespace

int TCustomFFmpegOpt::auto_video_source(TOptionsContext* o, AVFormatContext* oc, int first,
                                         int last) {
  if (o->video_disable ||
      av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_VIDEO) ==
          AV_CODEC_ID_NONE)
    return -1;
  // A muxer that stores pictures as tags wants an attached picture, any other the largest.
  const int apic = static_cast<int>(MKTAG('A', 'P', 'I', 'C'));
  const int qcr = av::avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
  int area_max = 0, idx = -1;
  for (int i = first; i < last; ++i) {
    const AVStream* st = Finput_streams[i]->st;
    const bool attached = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
    int area = st->codecpar->width * st->codecpar->height;
    if (qcr != apic && attached) area = 1;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && area > area_max) {
      if (qcr == apic && !attached) continue;
      area_max = area;
      idx = i;
    }
  }
  return idx;
}

int TCustomFFmpegOpt::auto_audio_source(TOptionsContext* o, AVFormatContext* oc, int first,
                                         int last) {
  if (o->audio_disable ||
      av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_AUDIO) ==
          AV_CODEC_ID_NONE)
    return -1;
  int channels_max = 0, idx = -1;
  for (int i = first; i < last; ++i) {
    const AVStream* st = Finput_streams[i]->st;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        st->codecpar->ch_layout.nb_channels > channels_max) {
      channels_max = st->codecpar->ch_layout.nb_channels;
      idx = i;
    }
  }
  return idx;
}

int TCustomFFmpegOpt::auto_data_source(TOptionsContext* o, AVFormatContext* oc, int first,
                                        int last) {
  if (o->data_disable) return -1;
  const AVCodecID codec_id =
      av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, AVMEDIA_TYPE_DATA);
  if (codec_id == AV_CODEC_ID_NONE) return -1;
  for (int i = first; i < last; ++i) {
    const AVCodecParameters* par = Finput_streams[i]->st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_DATA && par->codec_id == codec_id) return i;
  }
  return -1;
}

void TCustomFFmpegOpt::choose_output_streams(TOptionsContext* o, AVFormatContext* oc) {
  // In join mode the first input decides which streams the output has.
  const int last = static_cast<int>(FJoinPending && Finput_files.size() > 1
                                        ? Finput_files[1]->ist_index
                                        : Finput_streams.size());
  const int video = auto_video_source(o, oc, 0, last);
  if (video >= 0) new_video_stream(o, oc, video);
  const int audio = auto_audio_source(o, oc, 0, last);
  if (audio >= 0) new_audio_stream(o, oc, audio);

  const char* subtitle_codec_name = match_per_type_opt(o, "s");
  const AVCodec* sub_encoder = av::avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!o->subtitle_disable && (sub_encoder || subtitle_codec_name)) {
    const AVCodecDescriptor* output_descriptor =
        sub_encoder ? av::avcodec_descriptor_get(sub_encoder->id) : nullptr;
    const int sub_props = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    for (int i = 0; i < last; ++i) {
      const AVStream* st = Finput_streams[i]->st;
      if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
      const AVCodecDescriptor* input_descriptor = av::avcodec_descriptor_get(st->codecpar->codec_id);
      const int input_props = input_descriptor ? input_descriptor->props & sub_props : 0;
      const int output_props = output_descriptor ? output_descriptor->props & sub_props : 0;
      if (subtitle_codec_name || (input_props & output_props) ||
          // a subtitle kind without either property goes to any subtitle encoder
          (input_descriptor && output_descriptor &&
           (!input_descriptor->props || !output_descriptor->props))) {
        new_subtitle_stream(o, oc, i);
        break;
      }
    }
  }

  const int data = auto_data_source(o, oc, 0, last);
  if (data >= 0) new_data_stream(o, oc, data);
}

void TCustomFFmpegOpt::map_output_streams(TOptionsContext* o, AVFormatContext* oc) {
  for (int i = 0; i < o->nb_stream_maps; ++i) {
    const TStreamMap& map = o->stream_maps[i];
    if (map.disabled) continue;
    if (map.linklabel) {
      TOutputFilter* found = nullptr;
      for (auto& fg : Ffiltergraphs) {
        for (auto& ofilter : fg->outputs) {
          if (ofilter->out_tmp && ofilter->out_tmp->name &&
              !std::strcmp(ofilter->out_tmp->name, map.linklabel)) {
            found = ofilter.get();
            break;
          }
        }
        if (found) break;
      }
      if (!found)
        throw TOpenFailure{Format("Output with label \"%s\" does not exist in any defined "
                                    "filter graph, or was already used elsewhere.",
                                    map.linklabel)};
      init_output_filter(found, o, oc);
      continue;
    }
    const int src_idx = Finput_files[map.file_index]->ist_index + map.stream_index;
    TInputStream* ist = Finput_streams[src_idx].get();
    if (FJoinPending && ist->file_index != 0) continue;
    const AVMediaType type = ist->st->codecpar->codec_type;
    if (TypeDisabled(o, type)) continue;
    switch (type) {
      case AVMEDIA_TYPE_VIDEO: new_video_stream(o, oc, src_idx); break;
      case AVMEDIA_TYPE_AUDIO: new_audio_stream(o, oc, src_idx); break;
      case AVMEDIA_TYPE_SUBTITLE: new_subtitle_stream(o, oc, src_idx); break;
      case AVMEDIA_TYPE_DATA: new_data_stream(o, oc, src_idx); break;
      case AVMEDIA_TYPE_ATTACHMENT: new_attachment_stream(o, oc, src_idx); break;
      default:
        throw TOpenFailure{Format("Cannot map stream #%d:%d - unsupported type.", map.file_index,
                                    map.stream_index)};
    }
  }
}

void TCustomFFmpegOpt::add_attachments(TOptionsContext* o, AVFormatContext* oc) {
  for (int i = 0; i < o->nb_attachments; ++i) {
    const char* path = o->attachments[i];
    AVIOContext* pb = nullptr;
    FLastRead = av::av_gettime_relative();
    if (av::avio_open2(&pb, path, AVIO_FLAG_READ, &FReadCallback, nullptr) < 0)
      throw TOpenFailure{Format("Could not open attachment file %s.", path)};
    struct TClose {
      AVIOContext** pb;
      ~TClose() { av::avio_closep(pb); }
    } close{&pb};
    const int64_t len = av::avio_size(pb);
    if (len <= 0) throw TOpenFailure{Format("Could not get size of the attachment %s.", path)};
    if (len > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
      throw TOpenFailure{Format("Attachment %s too large to fit into memory.", path)};
    ff::AvMemPtr<uint8_t> buf(static_cast<uint8_t*>(av::av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!buf) throw TOpenFailure{Format("Attachment %s too large to fit into memory.", path)};
    FLastRead = av::av_gettime_relative();
    if (av::avio_read(pb, buf.get(), static_cast<int>(len)) != len)
      throw TOpenFailure{Format("Could not open attachment file %s.", path)};

    TOutputStream* ost = new_attachment_stream(o, oc, -1);
    ost->stream_copy = 0;
    ost->attachment_filename = av::av_strdup(path);
    if (!ost->attachment_filename) FatalError("av_strdup() failed");
    ost->finished = 1;
    // The muxer reads the data from the stream's parameters; the encoder context keeps its own.
    AVCodecParameters* par = ost->st->codecpar;
    par->extradata = static_cast<uint8_t*>(av::av_mallocz(len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) FatalError("av_mallocz() failed");
    std::memcpy(par->extradata, buf.get(), len);
    par->extradata_size = static_cast<int>(len);
    ost->enc_ctx->extradata = buf.release();
    ost->enc_ctx->extradata_size = static_cast<int>(len);

    const char* base = std::strrchr(path, '/');
    if (!base) base = std::strrchr(path, '\\');
    av::av_dict_set(&ost->st->metadata, "filename", base ? base + 1 : path, AV_DICT_DONT_OVERWRITE);
  }
}

void TCustomFFmpegOpt::check_output_codec_options(TOptionsContext* o, int file_index,
                                                  const std::string& AFileName) {
  const TOutputFile* of = Foutput_files[file_index].get();
  // -flags on streams that are copied, which no encoder will take.
  for (size_t i = of->ost_index; i < Foutput_streams.size(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    if (!ost->stream_copy && ost->st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    const AVDictionaryEntry* e = av::av_dict_get(o->g->codec_opts, "flags", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!e) continue;
    if (e->key[5] && (e->key[5] != ':' || !check_stream_specifier(of->ctx, ost->st, e->key + 6)))
      continue;
    if (av::av_opt_set(ost->enc_ctx, "flags", e->value, 0) < 0)
      throw TOpenFailure{"failed to set flags"};
  }

  std::vector<AVDictionary*> taken;
  for (size_t i = of->ost_index; i < Foutput_streams.size(); ++i)
    taken.push_back(Foutput_streams[i]->encoder_opts);
  for (const auto& [key, option] : UnusedCodecOptions(strip_specifiers(o->g->codec_opts), taken)) {
    if (!(option->flags & AV_OPT_FLAG_ENCODING_PARAM))
      throw TOpenFailure{Format("Codec AVOption %s (%s) specified for output file #%d (%s) is "
                                "not an encoding option.",
                                key.c_str(), S(option->help), file_index, AFileName.c_str())};
    if (key == "gop_timecode") continue;
    FFLogger().Log(this, llWarning,
                   "Codec AVOption %s (%s) specified for output file #%d (%s) has not been used "
                   "for any stream. The most likely reason is either wrong type (e.g. a video "
                   "option with no video streams) or that it is a private option of some encoder "
                   "which was not actually used for any stream.",
                   key.c_str(), S(option->help), file_index, AFileName.c_str());
  }
}

int TCustomFFmpegOpt::open_output_file(TOptionsContext* o, const std::string& AOptions,
                                       bool AJoin, const std::string& AFileName,
                                       const std::string& APresets) {
  const std::string name = FileNameToFFmpeg(AFileName);
  // -y and -n belong to the job; an output that is refused leaves them as they were, so that
  // its -n does not refuse the next try with -y.
  struct TOverwriteFlags {
    int& overwrite;
    int& never;
    const int overwrite0 = overwrite, never0 = never;
    bool keep = false;
    ~TOverwriteFlags() {
      if (keep) return;
      overwrite = overwrite0;
      never = never0;
    }
  } overwriteFlags{Ffile_overwrite, Fno_file_overwrite};
  int ret = ParseOptions(o, AOptions, APresets, "output file", name, OPT_OUTPUT);
  if (ret < 0) return ret;

  if (FJoinMode || (AJoin && Finput_files.size() > 1 && !Foutput_files.empty())) {
    FLastErrMsg = "Cannot join more than one output file.";
    return -1;
  }
  const bool join = AJoin && Finput_files.size() > 1;
  // A join segment repeats the first segment's streams from the next input: neither an
  // attachment nor a graph output has an input to repeat from.
  if (join && o->nb_attachments > 0) {
    FLastErrMsg = "Cannot join files into an output with attachments (-attach).";
    return -1;
  }
  if (join)
    for (const auto& fg : Ffiltergraphs)
      if (fg->graph_desc) {
        FLastErrMsg = "Cannot join files through a complex filtergraph (-filter_complex).";
        return -1;
      }
  // Opening truncates the file, and a muxer that opens files itself writes them from the
  // header on: none may be one that this job reads. The muxer is the one the context below
  // will get.
  const AVOutputFormat* muxer = o->format ? av::av_guess_format(o->format, nullptr, nullptr)
                                          : av::av_guess_format(nullptr, name.c_str(), nullptr);
  const std::string clash = muxer ? OutputNamesAnInput(AFileName, muxer, o->g->format_opts) : "";
  if (!clash.empty()) {
    FLastErrMsg = clash;
    FFLogger().Log(this, llError, FLastErrMsg);
    return -1;
  }

  // A graph's filters open their files as it is configured.
  if (FCheckNamedFiles)
    if (std::string refused = FCheckNamedFiles(nullptr, false); !refused.empty()) {
      FLastErrMsg = refused;
      FFLogger().Log(this, llError, FLastErrMsg);
      return -1;
    }
  if (configure_complex_filters() < 0) {
    FLastErrMsg = "Error configuring filters.";
    return -1;
  }

  if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
    o->stop_time = INT64_MAX;
    FFLogger().Log(this, llWarning, "-t and -to cannot be used together; using -t.");
  }
  if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
    const int64_t start_time = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
    if (o->stop_time <= start_time) {
      FLastErrMsg = "-to value smaller than -ss; aborting.";
      FFLogger().Log(this, llError, FLastErrMsg);
      return -1;
    }
    o->recording_time = o->stop_time - start_time;
  }

  AVFormatContext* oc = nullptr;
  ret = av::avformat_alloc_output_context2(&oc, nullptr, o->format, name.c_str());
  if (!oc) {
    print_error(AFileName, ret, FLastErrMsg);
    FFLogger().Log(this, llError, FLastErrMsg);
    return -1;
  }
  InstallUnicodeIO(oc);
  TOutputRollback rollback(*this, oc);

  try {
    Foutput_files.push_back(std::make_unique<TOutputFile>());
    TOutputFile* of = Foutput_files.back().get();
    of->ost_index = static_cast<int>(Foutput_streams.size());
    of->recording_time = o->recording_time;
    of->start_time = o->start_time;
    of->limit_filesize = o->limit_filesize;
    of->shortest = o->shortest;
    av::av_dict_copy(&of->opts, o->g->format_opts, 0);
    of->ctx = oc;
    rollback.unowned = nullptr;
    const int file_index = static_cast<int>(Foutput_files.size()) - 1;

    if (o->recording_time != INT64_MAX) {
      oc->duration = o->recording_time;
      if (o->recording_time > FOutputDuration) FOutputDuration = o->recording_time;
    }
    oc->interrupt_callback = FWriteCallback;
    if (!oc->chapters) oc->nb_chapters = 0;

    // Unlabelled outputs of complex graphs take this file and keep their media type from
    // being chosen again.
    for (auto& fg : Ffiltergraphs)
      for (auto& ofilter : fg->outputs) {
        if (!ofilter->out_tmp || ofilter->out_tmp->name) continue;
        switch (av::avfilter_pad_get_type(ofilter->out_tmp->filter_ctx->output_pads,
                                          ofilter->out_tmp->pad_idx)) {
          case AVMEDIA_TYPE_VIDEO: o->video_disable = 1; break;
          case AVMEDIA_TYPE_AUDIO: o->audio_disable = 1; break;
          case AVMEDIA_TYPE_SUBTITLE: o->subtitle_disable = 1; break;
          default: break;
        }
        init_output_filter(ofilter.get(), o, oc);
      }

    FJoinPending = join;
    if (o->nb_stream_maps > 0)
      map_output_streams(o, oc);
    else
      choose_output_streams(o, oc);

    add_attachments(o, oc);
    check_output_codec_options(o, file_index, AFileName);
    // The streams' own filters and two-pass logs are known from here on.
    const TNamedFile self{AFileName, "", OutputTargets(oc->oformat, name, o->g->format_opts)};
    if (std::string clash = NamedFilesClash(self); !clash.empty())
      throw TOpenFailure{clash};

    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av::av_filename_number_test(oc->url)) {
      std::string text;
      print_error(FileNameFromFFmpeg(oc->url), AVERROR(EINVAL), text);
      throw TOpenFailure{text};
    }

    copy_output_metadata(o, of);

    ret = file_index;
    if (join) {
      if (setup_join(o) < 0) return -1;  // the rollback takes the output away
      FJoinMode = true;
    }

    // The file comes last, so that no failure above touches what is on disk.
    const bool ownFile = !(oc->oformat->flags & AVFMT_NOFILE);
    // The tool keeps the one picture of an image output named without a number as well.
    const bool onePicture = !ownFile && std::strcmp(oc->oformat->name, "image2") == 0 &&
                            !av::av_filename_number_test(oc->url);
    if (ownFile || onePicture)
      if (std::string refused = OverwriteRefusal(Ffile_overwrite, Fno_file_overwrite, AFileName, name);
          !refused.empty())
        throw TOpenFailure{refused};
    if (FCheckOutputFile)
      if (std::string refused = FCheckOutputFile(oc); !refused.empty())
        throw TOpenFailure{refused};
    if (ownFile) {
      struct stat before{};
      const bool existed = ::stat(AFileName.c_str(), &before) == 0;
      FLastWrite = av::av_gettime_relative();
      // An ordinary local file is served by the record of opened files, as the files the
      // muxer opens itself are: it sees the open by identity and can park the descriptor.
      int err = OpenOwnedFile(oc, &oc->pb, name.c_str(), AVIO_FLAG_WRITE, &of->opts);
      if (err == 0)
        err = FindURLProtocol(name) ? OpenUnicodeIO(&oc->pb, name.c_str(), AVIO_FLAG_WRITE)
                                    : av::avio_open2(&oc->pb, name.c_str(), AVIO_FLAG_WRITE,
                                                     &oc->interrupt_callback, &of->opts);
      if (err < 0) {
        std::string text;
        print_error(AFileName, err, text);
        throw TOpenFailure{WithFileRefusal(text)};
      }
      of->created_file = !existed;
      if (of->created_file) of->created_id = platform::IdentityOfTarget(AFileName);
      // A file that cannot be told from one put in its place is never removed.
      if (!of->created_id.Valid) of->created_file = false;
    }
    if (o->mux_preload != 0.0f)
      av::av_dict_set_int(&of->opts, "preload", static_cast<int64_t>(o->mux_preload * AV_TIME_BASE), 0);
    oc->max_delay = static_cast<int>(o->mux_max_delay * AV_TIME_BASE);
  } catch (const TOpenFailure& failure) {
    FLastErrMsg = failure.text;
    FFLogger().Log(this, llError, FLastErrMsg);
    return -1;
  }
  rollback.armed = false;
  overwriteFlags.keep = true;
  // A job waiting for its turn holds no descriptor: the file reopens on its next write.
  ParkOwnedFiles(FileOwnerKey());
  return ret;
}
