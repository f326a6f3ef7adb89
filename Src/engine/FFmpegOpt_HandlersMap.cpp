// -map and -map_channel: which input streams and channels an output takes. Both read the
// inputs opened before the output, so an index that names no input fails the job.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"

using namespace ffmpegopt_detail;

namespace {

// Grows the map array by one and returns the new last entry; the array is reassigned from
// grow_array, so callers fill the entry before appending again.
TStreamMap* AppendStreamMap(TOptionsContext* o) {
  o->stream_maps = grow_array(o->stream_maps, &o->nb_stream_maps, o->nb_stream_maps + 1);
  return &o->stream_maps[o->nb_stream_maps - 1];
}

}  // namespace

int TCustomFFmpegOpt::opt_map(void* optctx, const char*, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  const std::string whole = S(arg);
  // A leading '-' turns the map into a removal of earlier maps; the rest is "[label]" or
  // "file[:spec]", with an optional ",syncfile[:syncspec]" tail.
  const bool negative = !whole.empty() && whole[0] == '-';
  std::string map = negative ? whole.substr(1) : whole;
  const int nb_inputs = static_cast<int>(Finput_files.size());

  int sync_file_idx = -1, sync_stream_idx = -1;
  const size_t comma = map.find(',');
  if (comma != std::string::npos) {
    const std::string sync = map.substr(comma + 1);
    map.resize(comma);
    char* rest = nullptr;
    // Base 0 also accepts hex or octal indexes; one character after the number is skipped, so
    // "0:v,1:a" syncs to the first stream of input 1 matching "a".
    const long idx = std::strtol(sync.c_str(), &rest, 0);
    if (idx < 0 || idx >= nb_inputs) FatalErrorFmt("Invalid sync file index: %ld.", idx);
    sync_file_idx = static_cast<int>(idx);
    if (*rest) ++rest;
    AVFormatContext* ctx = Finput_files[sync_file_idx]->ctx;
    for (unsigned i = 0; ctx && i < ctx->nb_streams; ++i) {
      if (check_stream_specifier(ctx, ctx->streams[i], rest) == 1) {
        sync_stream_idx = static_cast<int>(i);
        break;
      }
    }
    if (sync_stream_idx == -1)
      FatalErrorFmt("Sync stream specification in map %s does not match any streams.",
                    whole.c_str());
  }

  bool created = false;
  if (!map.empty() && map[0] == '[') {
    const char* c = map.c_str() + 1;
    // av_get_token reads up to the closing ']', so "[out]" stores "out"; an empty label such as
    // "[]" is refused, and the label is freed if appending throws.
    char* label = av::av_get_token(&c, "]");
    if (!label || !*label) {
      av::av_free(label);
      FatalErrorFmt("Invalid output link label: %s.", map.c_str());
    }
    TStreamMap* m;
    try {
      m = AppendStreamMap(o);
    } catch (...) {
      av::av_free(label);
      throw;
    }
    m->linklabel = label;
    created = true;
  } else {
    char* p = nullptr;
    const long file_idx = std::strtol(map.c_str(), &p, 10);
    if (file_idx < 0 || file_idx >= nb_inputs)
      FatalErrorFmt("Invalid input file index: %ld.", file_idx);
    // "0:v:1" gives file 0 and the specifier "v:1"; with no colon the specifier is whatever text
    // follows the number.
    if (*p == ':') ++p;
    AVFormatContext* ctx = Finput_files[file_idx]->ctx;
    if (negative) {
      // A negative map adds nothing: it disables earlier entries of the same file whose stream
      // matches, skipping entries whose stream index lies outside that file.
      for (int i = 0; i < o->nb_stream_maps; ++i) {
        TStreamMap& m = o->stream_maps[i];
        if (m.file_index == file_idx && ctx && m.stream_index >= 0 &&
            static_cast<unsigned>(m.stream_index) < ctx->nb_streams &&
            check_stream_specifier(ctx, ctx->streams[m.stream_index], p) > 0)
          m.disabled = 1;
      }
    } else {
      // Each matching stream gets its own entry, synced to the stream picked above or, without a
      // sync part, to itself.
      for (unsigned i = 0; ctx && i < ctx->nb_streams; ++i) {
        if (check_stream_specifier(ctx, ctx->streams[i], p) <= 0) continue;
        TStreamMap* m = AppendStreamMap(o);
        m->file_index = static_cast<int>(file_idx);
        m->stream_index = static_cast<int>(i);
        if (sync_file_idx >= 0) {
          m->sync_file_index = sync_file_idx;
          m->sync_stream_index = sync_stream_idx;
        } else {
          m->sync_file_index = static_cast<int>(file_idx);
          m->sync_stream_index = static_cast<int>(i);
        }
        created = true;
      }
    }
  }

  // A positive map that matched nothing fails, and so does a negative one when no maps exist yet;
  // a negative map that disabled nothing is otherwise accepted.
  if (!created && (!negative || o->nb_stream_maps == 0))
    FatalErrorFmt("Stream map \"%s\" matches no streams.", whole.c_str());
  return 0;
}

int TCustomFFmpegOpt::opt_map_channel(void* optctx, const char*, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  // The entry is appended before parsing and filled in place by sscanf.
  o->audio_channel_maps =
      grow_array(o->audio_channel_maps, &o->nb_audio_channel_maps, o->nb_audio_channel_maps + 1);
  TAudioChannelMap* m = &o->audio_channel_maps[o->nb_audio_channel_maps - 1];
  const char* a = S(arg);

  // "-1" or "-1:ofile.ostream": a muted channel
  int n = std::sscanf(a, "%d:%d.%d", &m->channel_idx, &m->ofile_idx, &m->ostream_idx);
  if ((n == 1 || n == 3) && m->channel_idx == -1) {
    m->file_idx = m->stream_idx = -1;
    if (n == 1) m->ofile_idx = m->ostream_idx = -1;
    return 0;
  }

  n = std::sscanf(a, "%d.%d.%d:%d.%d", &m->file_idx, &m->stream_idx, &m->channel_idx,
                  &m->ofile_idx, &m->ostream_idx);
  if (n != 3 && n != 5)
    FatalError("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  // "0.1.2" reads three fields and leaves no output target (-1); "0.1.2:0.0" reads five.
  if (n != 5) m->ofile_idx = m->ostream_idx = -1;

  if (m->file_idx < 0 || m->file_idx >= static_cast<int>(Finput_files.size()))
    FatalErrorFmt("mapchan: invalid input file index: %d", m->file_idx);
  AVFormatContext* ctx = Finput_files[m->file_idx]->ctx;
  if (!ctx || m->stream_idx < 0 || m->stream_idx >= static_cast<int>(ctx->nb_streams))
    FatalErrorFmt("mapchan: invalid input file stream index #%d.%d", m->file_idx,
                  m->stream_idx);
  const AVCodecParameters* par = ctx->streams[m->stream_idx]->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_AUDIO)
    FatalErrorFmt("mapchan: stream #%d.%d is not an audio stream.", m->file_idx, m->stream_idx);
  // The input file, stream, audio type and channel are checked in turn; on a stereo stream only
  // channels 0 and 1 pass.
  if (m->channel_idx < 0 || m->channel_idx >= par->ch_layout.nb_channels)
    FatalErrorFmt("mapchan: invalid audio channel #%d.%d.%d", m->file_idx, m->stream_idx,
                  m->channel_idx);
  return 0;
}
