// Time, codec and stream texts for logs and windows.
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "Src/runtime/FFUtils.h"

namespace {

// Strips spaces, tabs, carriage returns and line feeds from both ends; a null or all-whitespace
// text gives "".
std::string Trim(const char* text) {
  if (!text) return {};
  std::string s(text);
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Seconds east of UTC in force at ATime, from the C library's zone data (TZ honoured).
long LocalOffsetSeconds(time_t ATime) {
  struct tm local {};
  // If the C library cannot convert the time, the offset counts as zero, so callers show and
  // compute UTC.
  if (!localtime_r(&ATime, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace

// The offset's magnitude is cut to whole minutes and split into hours and minutes. For example,
// -12600 seconds gives 210 minutes and "UTC-03:30". A zero offset gives the bare "UTC".
std::string GetTimeZoneText() {
  const long offset = LocalOffsetSeconds(std::time(nullptr));
  if (offset == 0) return "UTC";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%s%.2ld:%.2ld", "UTC", offset > 0 ? "+" : "-",
                minutes / 60, minutes % 60);
  return buf;
}

double UnixTimeToLocalDateTime(int64_t ASeconds) {
  const long offset = LocalOffsetSeconds(static_cast<time_t>(ASeconds));
  // The result counts days: seconds over 86400, plus a fixed day offset, plus the zone offset in
  // days. For example, 86400 seconds at +3600 gives 1 + 25569 + 0.0417 ≈ 25570.0417.
  return static_cast<double>(ASeconds) / 86400.0 + 25569.0 + static_cast<double>(offset) / 86400.0;
}

std::string GetDurationText(int64_t AMicroseconds) {
  if (AMicroseconds == AV_NOPTS_VALUE) return "N/A";
  const bool negative = AMicroseconds < 0;
  // Unsigned so that rounding the extremes cannot overflow.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(AMicroseconds) : static_cast<uint64_t>(AMicroseconds);
  // Rounds half up to whole milliseconds. For example, 3661999600 µs is 3661999 ms with remainder
  // 600, so 3662000 ms and "01:01:02.000". Hours do not wrap and may take more than two digits.
  const uint64_t ms = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
  const uint64_t seconds = ms / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%.2" PRIu64 ":%.2" PRIu64 ":%.2" PRIu64 ".%.3" PRIu64,
                negative ? "-" : "", seconds / 3600, seconds / 60 % 60, seconds % 60, ms % 1000);
  return buf;
}

std::string GetTimestampText(AVRational ATimeBase, int64_t ATimestamp) {
  // A missing timestamp goes straight to GetDurationText, which turns it into "N/A".
  if (ATimestamp == AV_NOPTS_VALUE) return GetDurationText(ATimestamp);
  // Timestamps already in AV_TIME_BASE units are used as they are. For example, 90000 in a 1/90000
  // base is rescaled to 1000000 µs and shown as "00:00:01.000".
  if (ATimeBase.num != 1 || ATimeBase.den != AV_TIME_BASE) {
    // Without avutil there is nothing to rescale with.
    if (!av::av_rescale_q) return "N/A";
    ATimestamp = av::av_rescale_q(ATimestamp, ATimeBase, AVRational{1, AV_TIME_BASE});
  }
  return GetDurationText(ATimestamp);
}

int64_t FrameDurationUs(AVRational AFrameRate) {
  // Integer division truncates: 30000/1001 fps gives 1001000000 / 30000 = 33366 µs. A zero
  // numerator or denominator falls back to the 40000 µs frame of 25 fps.
  if (AFrameRate.num != 0 && AFrameRate.den != 0)
    return INT64_C(1000000) * AFrameRate.den / AFrameRate.num;
  return INT64_C(1000000) / 25;
}

std::string GetMediaTypeText(int AType) {
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO: return "Video";
    case AVMEDIA_TYPE_AUDIO: return "Audio";
    case AVMEDIA_TYPE_DATA: return "Data";
    case AVMEDIA_TYPE_SUBTITLE: return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "Attachment";
    default: return "Unknown";
  }
}

std::string GetPictureTypeText(int APictType) {
  switch (APictType) {
    case AV_PICTURE_TYPE_I: return "Intra";
    case AV_PICTURE_TYPE_P: return "Predicted";
    case AV_PICTURE_TYPE_B: return "Bi-dir predicted";
    case AV_PICTURE_TYPE_S: return "S(GMC)-VOP MPEG4";
    case AV_PICTURE_TYPE_SI: return "Switching Intra";
    case AV_PICTURE_TYPE_SP: return "Switching Predicted";
    case AV_PICTURE_TYPE_BI: return "BI type";
    default: return "Unknown";
  }
}

std::string GetCodecNameText(const AVCodecContext* ACodecContext, bool AEncoder) {
  if (!ACodecContext) return {};
  const AVCodec* codec = nullptr;
  // The lookup runs only if the matching avcodec function is bound. Otherwise, or when no codec is
  // found, the name falls back to the context's tag.
  if (AEncoder && av::avcodec_find_encoder)
    codec = av::avcodec_find_encoder(ACodecContext->codec_id);
  else if (!AEncoder && av::avcodec_find_decoder)
    codec = av::avcodec_find_decoder(ACodecContext->codec_id);
  if (codec) {
    const std::string longName = Trim(codec->long_name);
    if (longName.empty()) return codec->name;
    return std::string(codec->name) + "(" + longName + ")";
  }
  if (ACodecContext->codec_id == AV_CODEC_ID_MPEG2TS) return "mpeg2ts";
  // Codec contexts of this FFmpeg generation carry no codec name of their own: the tag is
  // all that is left to show.
  const unsigned tag = ACodecContext->codec_tag;
  bool printable = true;
  // The tag counts as printable only if each of its four bytes, lowest first, lies in 32..126. For
  // example, bytes 0x41..0x44 give "ABCD / 0x44434241", while a tag of 0 gives "0x0000".
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (tag >> (8 * i)) & 0xFF;
    if (c < 32 || c > 126) printable = false;
  }
  char buf[48];
  if (printable)
    std::snprintf(buf, sizeof buf, "%c%c%c%c / 0x%04X", tag & 0xFF, (tag >> 8) & 0xFF,
                  (tag >> 16) & 0xFF, (tag >> 24) & 0xFF, tag);
  else
    std::snprintf(buf, sizeof buf, "0x%04x", tag);
  return buf;
}

std::string GetMetadataText(const AVDictionary* ADict, const std::string& AKey,
                            const std::string& ADefault) {
  // ADefault is returned when there is no dictionary, av_dict_get is unbound, the key is absent or
  // its value is null.
  if (!ADict || !av::av_dict_get) return ADefault;
  const AVDictionaryEntry* entry = av::av_dict_get(ADict, AKey.c_str(), nullptr, 0);
  if (!entry || !entry->value) return ADefault;
  return entry->value;
}
