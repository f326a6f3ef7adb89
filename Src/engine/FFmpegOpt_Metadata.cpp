// Metadata and chapters of an output: -map_metadata, -map_chapters, the automatic copying
// from the first input, and -metadata.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

// Parses one metadata specifier and reports errors by setting FLastErrMsg, logging at fatal level
// and returning -1, without throwing. An empty text means the file's global dictionary, and only
// `type` is written then, so callers must initialise `index` and `stream_spec` themselves.
int TCustomFFmpegOpt::parse_meta_type(const char* arg, char& type, int& index,
                                      const char*& stream_spec) {
  if (!*arg) {
    type = 'g';
    return 0;
  }
  type = *arg;
  switch (*arg) {
    case 'g':
      break;
    case 's':
      // The letter is stepped over first, so "s" alone gives an empty stream specifier and "s:v:0"
      // gives "v:0"; any other character after 's' is refused.
      if (*(++arg) && *arg != ':') {
        FLastErrMsg = Format("Invalid metadata specifier %s.", arg);
        FFLogger().Log(this, llFatal, FLastErrMsg);
        return -1;
      }
      stream_spec = *arg == ':' ? arg + 1 : "";
      break;
    case 'c':
    case 'p':
      // `index` changes only when a colon follows the letter, so a bare "c" keeps the caller's 0.
      // strtol with base 0 accepts any base: "p:010" gives 8, and text that is not a number gives
      // 0.
      if (*(++arg) == ':') index = static_cast<int>(std::strtol(++arg, nullptr, 0));
      break;
    default:
      // Any other leading letter is refused, which limits `type` to g, s, c or p for every caller.
      FLastErrMsg = Format("Invalid metadata type %c.", *arg);
      FFLogger().Log(this, llFatal, FLastErrMsg);
      return -1;
  }
  return 0;
}

namespace {

// The dictionary a metadata specifier names: the file's, a chapter's or a program's; nullptr
// with the error text when the index is out of range.
AVDictionary** MetaTarget(AVFormatContext* ctx, char type, int index, std::string& error) {
  // Callers handle 's' before calling this and parse_meta_type allows only g, s, c or p, so the
  // default branch is not reached from copy_metadata. Both index checks write their text into the
  // caller's `error`.
  switch (type) {
    case 'g':
      return &ctx->metadata;
    case 'c':
      if (index < 0 || index >= static_cast<int>(ctx->nb_chapters)) {
        error = Format("Invalid %s index %d while processing metadata maps.", "chapter", index);
        return nullptr;
      }
      return &ctx->chapters[index]->metadata;
    case 'p':
      if (index < 0 || index >= static_cast<int>(ctx->nb_programs)) {
        error = Format("Invalid %s index %d while processing metadata maps.", "program", index);
        return nullptr;
      }
      return &ctx->programs[index]->metadata;
    default:
      throw FFmpegException("never occur");
  }
}

}  // namespace

// Carries out one -map_metadata entry, where `outspec` is the option's specifier and `inspec` is
// the text after the input file index. Copies use AV_DICT_DONT_OVERWRITE, so when several maps set
// the same key the first one wins.
int TCustomFFmpegOpt::copy_metadata(const char* outspec, const char* inspec, AVFormatContext* oc,
                                    AVFormatContext* ic, TOptionsContext* o) {
  char type_in = 0, type_out = 0;
  int idx_in = 0, idx_out = 0;
  const char* istream_spec = nullptr;
  const char* ostream_spec = nullptr;
  if (parse_meta_type(inspec, type_in, idx_in, istream_spec) < 0) return -1;
  if (parse_meta_type(outspec, type_out, idx_out, ostream_spec) < 0) return -1;

  // With no input file (a negative index) nothing is copied and only the manual flags are set,
  // which turns off the automatic copying in copy_output_metadata. An empty outspec sets all three
  // flags, so "-map_metadata -1" stops every automatic copy.
  if (!ic) {
    if (type_out == 'g' || !*outspec) o->metadata_global_manual = 1;
    if (type_out == 's' || !*outspec) o->metadata_streams_manual = 1;
    if (type_out == 'c' || !*outspec) o->metadata_chapters_manual = 1;
    return 0;
  }
  // A specifier on either side marks its kind as manual; the program type 'p' marks none.
  if (type_in == 'g' || type_out == 'g') o->metadata_global_manual = 1;
  if (type_in == 's' || type_out == 's') o->metadata_streams_manual = 1;
  if (type_in == 'c' || type_out == 'c') o->metadata_chapters_manual = 1;

  AVDictionary** meta_in = nullptr;
  if (type_in == 's') {
    // The source is the first input stream that matches, and a negative match result ends the map
    // with its error text.
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const int ret = check_stream_specifier(ic, ic->streams[i], istream_spec);
      if (ret > 0) {
        meta_in = &ic->streams[i]->metadata;
        break;
      }
      if (ret < 0) {
        print_error("check_stream_specifier", ret, FLastErrMsg);
        return ret;
      }
    }
    // Unlike the output side, an input specifier that matches no stream is an error.
    if (!meta_in) {
      FLastErrMsg = Format("Stream specifier %s does not match  any streams.", istream_spec);
      return -1;
    }
  } else {
    meta_in = MetaTarget(ic, type_in, idx_in, FLastErrMsg);
    if (!meta_in) return -1;
  }

  // Every matching output stream gets the copy, and a specifier that matches none is not an error.
  if (type_out == 's') {
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
      const int ret = check_stream_specifier(oc, oc->streams[i], ostream_spec);
      if (ret > 0) {
        av::av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
      } else if (ret < 0) {
        print_error("check_stream_specifier", ret, FLastErrMsg);
        return ret;
      }
    }
  } else {
    AVDictionary** meta_out = MetaTarget(oc, type_out, idx_out, FLastErrMsg);
    if (!meta_out) return -1;
    av::av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Appends the input's chapters that fall inside the output's time window, shifted to the output's
// timeline. The array is first grown to hold every input chapter, even when some are skipped
// later.
int TCustomFFmpegOpt::copy_chapters(TInputFile* ifile, TOutputFile* ofile, bool copy_metadata) {
  AVFormatContext* is = ifile->ctx;
  AVFormatContext* os = ofile->ctx;
  if (is->nb_chapters == 0) return 0;
  auto* grown = static_cast<AVChapter**>(
      av::av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
  if (!grown) return AVERROR(ENOMEM);
  os->chapters = grown;

  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in_ch = is->chapters[i];
    const int64_t start = ofile->start_time == AV_NOPTS_VALUE ? 0 : ofile->start_time;
    // The shift is the output start minus the input's ts_offset, in the chapter's time base.
    // Example: input -ss 10 s without -copyts gives ts_offset -10,000,000 µs; with no output start
    // and time base 1/1000, ts_off is 10000, so a chapter 5000–20000 becomes 0–10000.
    const int64_t ts_off = av::av_rescale_q(start - ifile->ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    const int64_t rt = ofile->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av::av_rescale_q(ofile->recording_time, AV_TIME_BASE_Q, in_ch->time_base);
    // Chapters that end before the window are skipped; the loop stops at the first chapter
    // starting after the recording time, so no later chapter is examined.
    if (in_ch->end < ts_off) continue;
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;

    auto* out_ch = static_cast<AVChapter*>(av::av_mallocz(sizeof(AVChapter)));
    if (!out_ch) return AVERROR(ENOMEM);
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    // The start is clamped at 0 and the end at the recording time, so a chapter that straddles
    // either edge is cut to fit.
    out_ch->start = in_ch->start - ts_off > 0 ? in_ch->start - ts_off : 0;
    out_ch->end = in_ch->end - ts_off < rt ? in_ch->end - ts_off : rt;
    if (copy_metadata) av::av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    os->chapters[os->nb_chapters++] = out_ch;
  }
  return 0;
}

// Applies the order the options depend on: -map_metadata first (which also sets the manual flags),
// then chapters, then automatic copies from the first input, and -metadata last so its values
// overwrite the rest. Every error is thrown as TOpenFailure.
void TCustomFFmpegOpt::copy_output_metadata(TOptionsContext* o, TOutputFile* of) {
  AVFormatContext* oc = of->ctx;
  const int nb_inputs = static_cast<int>(Finput_files.size());

  for (int i = 0; i < o->metadata_map.nb_opt; ++i) {
    char* p = nullptr;
    const char* value = o->metadata_map.opt[i].u.str;
    // "0:s:a" gives input 0 with input specifier "s:a", and "1" gives input 1 with an empty input
    // specifier, which means global. A negative index is let through and passes a null context.
    const int in_file_index = static_cast<int>(std::strtol(value, &p, 0));
    if (in_file_index >= nb_inputs)
      throw TOpenFailure{
          Format("Invalid input file index %d while processing metadata maps", in_file_index)};
    if (copy_metadata(o->metadata_map.opt[i].specifier, *p ? p + 1 : p, oc,
                      in_file_index >= 0 ? Finput_files[in_file_index]->ctx : nullptr, o) < 0)
      throw TOpenFailure{FLastErrMsg};
  }

  // INT32_MAX means no -map_chapters was given: the first input that has chapters is chosen, or -1
  // if none has any. Any other index past the inputs is an error.
  if (o->chapters_input_file >= nb_inputs) {
    if (o->chapters_input_file == INT32_MAX) {
      o->chapters_input_file = -1;
      for (int i = 0; i < nb_inputs; ++i)
        if (Finput_files[i]->ctx->nb_chapters) {
          o->chapters_input_file = i;
          break;
        }
    } else {
      throw TOpenFailure{
          Format("Invalid input file index %d in chapter mapping.", o->chapters_input_file)};
    }
  }
  if (o->chapters_input_file >= 0)
    copy_chapters(Finput_files[o->chapters_input_file].get(), of, !o->metadata_chapters_manual);

  // Global metadata comes only from input 0. "duration" is removed when -t limits the output, and
  // "creation_time" is always removed.
  if (!o->metadata_global_manual && nb_inputs > 0) {
    av::av_dict_copy(&oc->metadata, Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (o->recording_time != INT64_MAX) av::av_dict_set(&oc->metadata, "duration", nullptr, 0);
    av::av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
  }
  // Walks this file's streams from its first output stream onward; streams with no input source
  // are skipped, and "encoder" is dropped from streams that are re-encoded.
  if (!o->metadata_streams_manual)
    for (size_t i = of->ost_index; i < Foutput_streams.size(); ++i) {
      TOutputStream* ost = Foutput_streams[i].get();
      if (ost->source_index < 0) continue;
      const TInputStream* ist = Finput_streams[ost->source_index].get();
      av::av_dict_copy(&ost->st->metadata, ist->st->metadata, AV_DICT_DONT_OVERWRITE);
      if (!ost->stream_copy) av::av_dict_set(&ost->st->metadata, "encoder", nullptr, 0);
    }

  for (int i = 0; i < o->metadata.nb_opt; ++i) {
    const char* entry = o->metadata.opt[i].u.str;
    const char* eq = std::strchr(entry, '=');
    if (!eq) throw TOpenFailure{Format("No \"=\" character in metadata string %s.", entry)};
    const std::string key(entry, eq - entry);
    // Example: "title=" removes title. Values are set with flags 0, so they replace copied ones.
    const char* val = *(eq + 1) ? eq + 1 : nullptr;  // an empty value deletes the key
    char type = 0;
    int index = 0;
    const char* stream_spec = nullptr;
    if (parse_meta_type(o->metadata.opt[i].specifier, type, index, stream_spec) < 0)
      throw TOpenFailure{FLastErrMsg};
    if (type == 's') {
      for (unsigned j = 0; j < oc->nb_streams; ++j) {
        const int ret = check_stream_specifier(oc, oc->streams[j], stream_spec);
        if (ret > 0) {
          av::av_dict_set(&oc->streams[j]->metadata, key.c_str(), val, 0);
        } else if (ret < 0) {
          std::string text;
          print_error("check_stream_specifier", ret, text);
          throw TOpenFailure{text};
        }
      }
    } else if (type == 'c') {
      if (index < 0 || index >= static_cast<int>(oc->nb_chapters))
        throw TOpenFailure{Format("Invalid chapter index %d in metadata specifier.", index)};
      av::av_dict_set(&oc->chapters[index]->metadata, key.c_str(), val, 0);
    } else if (type == 'g') {
      av::av_dict_set(&oc->metadata, key.c_str(), val, 0);
    } else {
      throw TOpenFailure{Format("Invalid metadata specifier %s.", o->metadata.opt[i].specifier)};
    }
  }
}
