// TCustomDecoder::FileInfoText: the open file, its chapters, programs and streams as text, laid
// out like FFmpeg's own format dump so that users can compare the two.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"
#include "Src/runtime/MyUtils.h"

using namespace ffdecode_detail;

namespace {

using TLines = std::vector<std::string>;

// One "key: value" line per entry; a value's own line breaks continue under an empty key. The
// language is shown on the stream's own line, so it is left out here.
void AddMetadata(TLines& lines, const AVDictionary* m, const std::string& indent) {
  // A null or empty dictionary adds nothing, not even the heading, and neither does one that holds
  // only language. Language plus other keys prints the heading and the others.
  if (!m) return;
  const int count = av::av_dict_count(m);
  if (count == 0) return;
  if (count == 1 && av::av_dict_get(m, "language", nullptr, 0)) return;
  lines.push_back(indent + "Metadata:");
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // walks them in order.
  while ((e = av::av_dict_get(m, "", e, AV_DICT_IGNORE_SUFFIX))) {
    if (strcmp(e->key, "language") == 0) continue;
    std::string value = e->value ? e->value : "";
    // Each CR becomes a space, so CRLF breaks split like LF ones and leave a trailing blank on the
    // part.
    for (char& c : value)
      if (c == '\r') c = ' ';
    std::string key = e->key;
    size_t start = 0;
    for (;;) {
      const size_t lf = value.find('\n', start);
      const std::string part = value.substr(start, lf == std::string::npos ? std::string::npos
                                                                            : lf - start);
      // Keys are padded to 16 columns. After the first part the key is cleared, so the value
      // "a\nb" under key comment gives "comment" then ": a", and a blank key of the same width
      // before ": b".
      lines.push_back(Format("%s  %-16s: ", indent.c_str(), key.c_str()) + part);
      if (lf == std::string::npos) break;
      key.clear();
      start = lf + 1;
    }
  }
}

// Frame rates print as whole numbers where they are, in thousands where they are round.
std::string RateText(double d, const char* unit) {
  // Rounded hundredths decide the form. 29.97 gives 2997, which is not whole, so it prints
  // "29.97"; 25 gives 2500 and prints "25"; 90000 gives 9000000, a multiple of 100000, so it
  // prints "90k"; 0 prints "0".
  const long v = std::lrint(d * 100);
  if (v % 100 != 0) return Format(", %3.2f %s", d, unit);
  if (v == 0 || v % (100 * 1000) != 0) return Format(", %1.0f %s", d, unit);
  return Format(", %1.0fk %s", d / 1000, unit);
}

std::string DispositionText(int d) {
  static const struct {
    int flag;
    const char* text;
  } kNames[] = {
      {AV_DISPOSITION_DEFAULT, " (default)"},
      {AV_DISPOSITION_DUB, " (dub)"},
      {AV_DISPOSITION_ORIGINAL, " (original)"},
      {AV_DISPOSITION_COMMENT, " (comment)"},
      {AV_DISPOSITION_LYRICS, " (lyrics)"},
      {AV_DISPOSITION_KARAOKE, " (karaoke)"},
      {AV_DISPOSITION_FORCED, " (forced)"},
      {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
      {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
      {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
  };
  std::string s;
  // Each flag is tested on its own, so several labels can follow one another in table order.
  for (const auto& n : kNames)
    if (d & n.flag) s += n.text;
  return s;
}

void AddStream(TLines& lines, AVFormatContext* ic, int i) {
  AVStream* st = ic->streams[i];
  std::string line = Format("  Stream #%d", i);
  // The stream id is shown in hex only for input formats that set AVFMT_SHOW_IDS.
  if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS)) line += Format("[0x%x]", st->id);
  if (const AVDictionaryEntry* lang = av::av_dict_get(st->metadata, "language", nullptr, 0))
    line += Format("(%s)", lang->value);
  if (st->time_base.num && st->time_base.den) {
    // The time base is reduced by its gcd for display, so 2/50 prints as 1/25; the check above
    // keeps both parts nonzero.
    const int64_t g = av::av_gcd(st->time_base.num, st->time_base.den);
    line += Format(", %d/%d", int(st->time_base.num / g), int(st->time_base.den / g));
  }

  // The same description FFmpeg prints: made from the stream's parameters alone.
  char buf[256] = "";
  // If no context can be built, the buffer stays empty and the line ends in ": " with nothing
  // after it.
  if (AVCodecContext* ctx = ContextFromStream(st)) {
    av::avcodec_string(buf, sizeof(buf), ctx, 0);
    av::avcodec_free_context(&ctx);
  }
  line += ": ";
  line += buf;

  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // SAR and DAR are printed only when the stream's ratio is set and differs from the codec
    // parameters' ratio. VideoStreamInfos, unlike this, always reports it.
    if (st->sample_aspect_ratio.num &&
        av_cmp_q(st->sample_aspect_ratio, par->sample_aspect_ratio) != 0) {
      AVRational dar;
      av::av_reduce(&dar.num, &dar.den, int64_t(par->width) * st->sample_aspect_ratio.num,
                    int64_t(par->height) * st->sample_aspect_ratio.den, 1024 * 1024);
      line += Format(", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.num,
                     st->sample_aspect_ratio.den, dar.num, dar.den);
    }
    if (st->avg_frame_rate.num && st->avg_frame_rate.den)
      line += RateText(av_q2d(st->avg_frame_rate), "fps");
    if (st->r_frame_rate.num && st->r_frame_rate.den)
      line += RateText(av_q2d(st->r_frame_rate), "tbr");
    // tbn is the reciprocal of the time base, so 1/90000 shows as "90k tbn".
    if (st->time_base.num && st->time_base.den)
      line += RateText(1 / av_q2d(st->time_base), "tbn");
  }
  line += DispositionText(st->disposition);
  line += ", start: " + GetTimestampText(st->time_base, st->start_time);
  line += ", duration: " + GetTimestampText(st->time_base, st->duration);
  lines.push_back(line);
  AddMetadata(lines, st->metadata, "    ");
}

}  // namespace

std::string TCustomDecoder::FileInfoText() {
  if (!CheckHandle()) return std::string();
  AVFormatContext* ic = FFileHandle;
  TLines lines;
  lines.push_back("File Name: " + FileName());
  lines.push_back("Format Name: " + FormatName());
  const std::string longName = FormatLongName();
  if (!longName.empty()) lines.push_back("Format Long Name: " + longName);
  lines.push_back("File Size: " + GetSizeText(FFileSize));
  AddMetadata(lines, ic->metadata, "  ");

  std::string duration = "  Duration: " + GetDurationText(ic->duration);
  if (Known(ic->start_time)) {
    // Seconds and microseconds come from truncating division and are made positive, and the sign
    // is taken from start_time itself. So -1500000 gives "-1.500000", and -500000 gives
    // "-0.500000", a sign that secs alone would lose.
    const int64_t secs = std::llabs(ic->start_time / AV_TIME_BASE);
    const int64_t us = std::llabs(ic->start_time % AV_TIME_BASE);
    duration += Format(", start: %s%d.%.6d", ic->start_time < 0 ? "-" : "", int(secs), int(us));
  }
  duration += ", bitrate: ";
  // The bit rate is truncated to kb/s, and 0 prints N/A.
  duration += ic->bit_rate ? Format("%d kb/s", int(ic->bit_rate / 1000)) : "N/A";
  lines.push_back(duration);

  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    lines.push_back(Format("  Chapter #%d: ", int(i)) +
                    Format("start %.6f, ", ch->start * av_q2d(ch->time_base)) +
                    Format("end %.6f", ch->end * av_q2d(ch->time_base)));
    AddMetadata(lines, ch->metadata, "    ");
  }

  // Marks the streams listed under a program so the final loop skips them; a stream in two
  // programs is still listed under both.
  std::vector<bool> printed(ic->nb_streams, false);
  if (ic->nb_programs) {
    for (unsigned j = 0; j < ic->nb_programs; ++j) {
      const AVProgram* p = ic->programs[j];
      const AVDictionaryEntry* name = av::av_dict_get(p->metadata, "name", nullptr, 0);
      lines.push_back(Format("  Program %d %s", p->id, name ? name->value : ""));
      AddMetadata(lines, p->metadata, "    ");
      for (unsigned k = 0; k < p->nb_stream_indexes; ++k) {
        const unsigned s = p->stream_index[k];
        // Program entries that point past the stream table are skipped.
        if (s >= ic->nb_streams) continue;
        AddStream(lines, ic, int(s));
        printed[s] = true;
      }
    }
    bool loose = false;
    // The "No Program" heading appears only when programs exist and some stream is in none of
    // them. Without programs, every stream follows with no heading.
    for (unsigned i = 0; i < ic->nb_streams; ++i) loose = loose || !printed[i];
    if (loose) lines.push_back("  No Program");
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (!printed[i]) AddStream(lines, ic, int(i));

  std::string text;
  // Lines are joined with LF, with no trailing break.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return text;
}
