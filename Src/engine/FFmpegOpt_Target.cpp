// -target: the option sets of the disc formats (VCD, SVCD, DVD, DV) for a TV norm, given as
// a prefix or guessed from the frame rate of the inputs.
#include <cmath>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"

using namespace ffmpegopt_detail;

namespace {

// PAL, NTSC and FILM are 0, 1 and 2 and index kFrameRates in that order, so reordering them
// changes the frame rate each target gets.
enum TNorm { PAL, NTSC, FILM, UNKNOWN };

// On a match the prefix is cut from name, for example "pal-dvd" becomes "dvd"; on no match name is
// left as it was, so the next prefix is tried on the whole text.
bool TakePrefix(std::string& name, const char* prefix) {
  const std::string p = prefix;
  if (name.compare(0, p.size(), p) != 0) return false;
  name.erase(0, p.size());
  return true;
}

}  // namespace

int TCustomFFmpegOpt::opt_target(void* optctx, const char*, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  static const char* const kFrameRates[] = {"25", "30000/1001", "24000/1001"};
  std::string name = S(arg);
  TNorm norm = UNKNOWN;
  if (TakePrefix(name, "pal-"))
    norm = PAL;
  else if (TakePrefix(name, "ntsc-"))
    norm = NTSC;
  else if (TakePrefix(name, "film-"))
    norm = FILM;

  if (norm == UNKNOWN) {
    // The streams no longer carry a codec time base; their frame rate tells the same.
    for (const auto& ist : Finput_streams) {
      if (!ist->st || ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      AVRational rate = ist->st->avg_frame_rate;
      if (!rate.num || !rate.den) rate = ist->st->r_frame_rate;
      if (!rate.num || !rate.den) continue;
      // The rate in thousandths, rounded: 30000/1001 gives 29970, 24000/1001 gives 23976 and 25/1
      // gives 25000. The first video stream with one of these rates decides, and streams with
      // other rates are skipped.
      const long long fr = std::llround(rate.num * 1000.0 / rate.den);
      if (fr == 25000) {
        norm = PAL;
        break;
      }
      if (fr == 29970 || fr == 23976) {
        norm = NTSC;
        break;
      }
    }
    if (norm == UNKNOWN)
      FatalError(
          "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
          "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
          "or set a framerate with \"-r xxx\".");
    // Only PAL or NTSC can be guessed here, even for 23976, so FILM comes only from the "film-"
    // prefix.
    FFLogger().Log(this, llInfo, "Assuming %s for target.", norm == PAL ? "PAL" : "NTSC");
  }

  // FILM counts as not PAL, so film targets take the NTSC picture sizes and GOP 18 with the
  // 24000/1001 rate.
  const bool pal = norm == PAL;
  // The option goes through the tool's own option table, as if it had been given on the command
  // line.
  auto opt = [&](const char* key, const char* value) {
    parse_option(o, key, value, FOptionDef);
  };
  // FFmpeg options go to the job's own dictionaries first and join the file's at the end,
  // below what the option string already gave the file.
  auto avopt = [&](const char* key, const char* value) { FOptions->opt_default(key, value); };

  if (name == "vcd") {
    opt("vcodec", "mpeg1video");
    opt("acodec", "mp2");
    opt("f", "vcd");
    opt("s", pal ? "352x288" : "352x240");
    opt("r", kFrameRates[norm]);
    opt("ar", "44100");
    opt("ac", "2");
    avopt("g", pal ? "15" : "18");
    avopt("b:v", "1150000");
    avopt("maxrate", "1150000");
    avopt("minrate", "1150000");
    avopt("bufsize", "327680");
    avopt("b:a", "224000");
    avopt("packetsize", "2324");
    avopt("muxrate", "1411200");
    // The initial demux-decode delay VCD players expect.
    o->mux_preload = 0.44f;
  } else if (name == "svcd") {
    opt("vcodec", "mpeg2video");
    opt("acodec", "mp2");
    opt("f", "svcd");
    opt("s", pal ? "480x576" : "480x480");
    opt("r", kFrameRates[norm]);
    opt("pix_fmt", "yuv420p");
    opt("ar", "44100");
    avopt("g", pal ? "15" : "18");
    avopt("b:v", "2040000");
    avopt("maxrate", "2516000");
    avopt("minrate", "0");
    avopt("bufsize", "1835008");
    avopt("scan_offset", "1");
    avopt("b:a", "224000");
    avopt("packetsize", "2324");
  } else if (name == "dvd") {
    opt("vcodec", "mpeg2video");
    opt("acodec", "ac3");
    opt("f", "dvd");
    opt("s", pal ? "720x576" : "720x480");
    opt("r", kFrameRates[norm]);
    opt("pix_fmt", "yuv420p");
    opt("ar", "48000");
    avopt("g", pal ? "15" : "18");
    avopt("b:v", "6000000");
    avopt("maxrate", "9000000");
    avopt("minrate", "0");
    avopt("bufsize", "1835008");
    avopt("packetsize", "2048");
    avopt("muxrate", "10080000");
    avopt("b:a", "448000");
  } else if (name.compare(0, 2, "dv") == 0) {
    opt("f", "dv");
    opt("s", pal ? "720x576" : "720x480");
    // Every name starting with "dv" other than "dvd", which matched earlier, lands here. "dv50"
    // gets yuv422p, and other names get yuv420p for PAL and yuv411p otherwise.
    opt("pix_fmt", name == "dv50" ? "yuv422p" : (pal ? "yuv420p" : "yuv411p"));
    opt("r", kFrameRates[norm]);
    opt("ar", "48000");
    opt("ac", "2");
  } else {
    // The name is shown after its norm prefix was cut, so "pal-xyz" is reported as "xyz".
    OptionError(this, llError, Format("Unknown target: %s", name.c_str()));
    return AVERROR(EINVAL);
  }

  // With AV_DICT_DONT_OVERWRITE, keys the output's group already holds keep their values, and the
  // target's values only fill the keys it lacks.
  av::av_dict_copy(&o->g->codec_opts, FOptions->Fcodec_opts, AV_DICT_DONT_OVERWRITE);
  av::av_dict_copy(&o->g->format_opts, FOptions->Fformat_opts, AV_DICT_DONT_OVERWRITE);
  return 0;
}
