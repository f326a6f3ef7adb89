/*
 * Formats a preset's audio parameters as readable text and tests whether the named encoder accepts
 * them by opening a throwaway codec context. Number parses the setting's texts; when any of them
 * cannot be read, EncoderRefusal gives no answer rather than a refusal.
 */
#include "app/EncoderCheck.h"

#include <cstdint>

#include "Src/runtime/FFHandles.h"
#include "app/LogCapture.h"

namespace {

// A positive decimal number that fits an int; nothing otherwise.
std::optional<int> Number(const std::string& text) {
  // At most nine digits, so n stays below 1,000,000,000 and never overflows int.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // "0" and "000" are rejected: a rate or channel count has to be positive.
  if (n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::string AudioSettingText(const TAudioSetting& setting) {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (!setting.SampleRate.empty()) add(setting.SampleRate + " Hz");
  // Only the text "1" is singular; "2" gives "2 channels".
  if (!setting.Channels.empty()) add(setting.Channels + (setting.Channels == "1" ? " channel" : " channels"));
  if (!setting.BitRate.empty()) add(setting.BitRate + " kbit/s");
  return text;
}

std::optional<std::string> EncoderRefusal(const TAudioSetting& setting) {
  const auto rate = Number(setting.SampleRate), channels = Number(setting.Channels);
  // A missing bit rate becomes 0 and is still tried; a bit rate that is not a number means no
  // answer.
  const auto kbits = setting.BitRate.empty() ? std::optional<int>(0) : Number(setting.BitRate);
  if (!rate || !channels || !kbits) return std::nullopt;
  const AVCodec* codec = av::avcodec_find_encoder_by_name(setting.Codec.c_str());
  if (!codec) return std::nullopt;
  ff::CodecContextPtr context(av::avcodec_alloc_context3(codec));
  if (!context) return std::nullopt;
  AVCodecContext* c = context.get();
  c->sample_rate = *rate;
  av::av_channel_layout_default(&c->ch_layout, *channels);
  // The conversion gives the encoder one of the formats it lists; the first stands for them.
  c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // Kbit/s to bit/s: "96" becomes 96000.
  c->bit_rate = int64_t{*kbits} * 1000;
  c->time_base = AVRational{1, *rate};
  const TFFmpegErrors said;
  if (av::avcodec_open2(c, codec, nullptr) >= 0) return std::nullopt;
  std::string reason = said.Last();
  // The reason is made a sentence; an empty one stays "".
  if (!reason.empty() && reason.back() != '.') reason += '.';
  return reason;
}
