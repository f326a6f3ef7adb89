// TCustomDecoder: what the open file holds: file-level information and metadata, per-stream
// records, programs, stream types, names and the read position.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFDecodeInternal.h"
#include "Src/runtime/UnicodeProtocol.h"

using namespace ffdecode_detail;

namespace {

// Metadata numbers must be plain integers: "3/12" or "2021-05-04" count as no number.
int MetadataInt(const AVDictionary* m, const char* key) {
  // Looks the key up with no flags, so the match ignores case; a missing entry or a null value
  // yields 0, the same as a stored 0.
  const AVDictionaryEntry* e = av::av_dict_get(m, key, nullptr, 0);
  if (!e || !e->value) return 0;
  const char* p = e->value;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return 0;
  char* end = nullptr;
  // Cleared first so that an ERANGE seen below can only come from this strtol.
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  // Any trailing text, even a space, leaves end off the terminator: "2021" gives 2021, while
  // "3/12" stops at '/' and "2021-05-04" at the first '-', both giving 0. Values outside int,
  // which a 64-bit long can hold, also give 0.
  if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

std::string MetadataText(const AVDictionary* m, const char* key) {
  return GetMetadataText(m, key, "");
}

// A time base with denominator 0 would make every rescaling divide by zero.
void RepairTimeBase(AVStream* st) {
  // The stream is changed in place, so every later user of it sees the repair: 1/0 becomes 1/1 and
  // 0/0 becomes 0/1.
  if (st->time_base.den == 0) {
    st->time_base.den = st->time_base.num;
    if (st->time_base.den == 0) st->time_base.den = 1;
  }
}

template <class TInfo>
void FillTimes(AVStream* st, TInfo& info) {
  RepairTimeBase(st);
  info.StartTime = st->start_time;
  info.Duration = st->duration;
  // The raw values stay in stream time-base units. The scaled ones are in microseconds and are set
  // only when known: a start of 90000 in 1/90000 becomes 1000000.
  if (Known(st->start_time))
    info.StartTimeScaled = av::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
  if (Known(st->duration))
    info.DurationScaled = av::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
}

std::string CodecName(const AVStream* st) {
  // A codec context is built from the stream parameters only to name the codec, and it is freed
  // once the name is copied out; if it can't be built, the name is empty.
  AVCodecContext* ctx = ContextFromStream(st);
  if (!ctx) return std::string();
  std::string name = GetCodecNameText(ctx, false);
  av::avcodec_free_context(&ctx);
  return name;
}

// What audio and video streams report alike.
template <class TInfo>
void FillMediaStream(AVStream* st, TInfo& info) {
  info.Language = MetadataText(st->metadata, "language");
  info.CodecName = CodecName(st);
  FillTimes(st, info);
  info.BitRate = st->codecpar->bit_rate;
}

// Used only for error wording: any type other than audio and video, data or attachments included,
// is called subtitle.
const char* MediaTypeWord(AVMediaType t) {
  switch (t) {
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_VIDEO: return "video";
    default: return "subtitle";
  }
}

}  // namespace

// Every query here starts with this. With no open file it logs a warning and keeps the message in
// FLastErrMsg, and the query returns its empty result.
bool TCustomDecoder::CheckHandle() {
  if (FFileHandle) return true;
  SetError(llWarning, "file not loaded.");
  return false;
}

// Turns -1 into the first stream of that type as recorded by UpdateFileInfo, then checks range and
// type. With video at 0 and audio at 1, (-1, audio) gives 1, and (0, audio) gives -1 with "stream
// #0 is not audio stream."
int TCustomDecoder::CheckStreamIndex(int AStreamIndex, AVMediaType AType) {
  if (!CheckHandle()) return -1;
  int index = AStreamIndex;
  if (index == -1) {
    index = AType == AVMEDIA_TYPE_AUDIO   ? FFirstAudioStreamIndex
            : AType == AVMEDIA_TYPE_VIDEO ? FFirstVideoStreamIndex
                                          : FFirstSubtitleStreamIndex;
    // UpdateFileInfo leaves the first index at -1 when the file has no stream of that type.
    if (index < 0) {
      SetErrorFmt(llError, "no %s stream.", MediaTypeWord(AType));
      return -1;
    }
  }
  if (index < 0 || index >= static_cast<int>(FFileHandle->nb_streams)) {
    SetErrorFmt(llError, "stream index #%d is invalid.", index);
    return -1;
  }
  if (FFileHandle->streams[index]->codecpar->codec_type != AType) {
    SetErrorFmt(llError, "stream #%d is not %s stream.", index, MediaTypeWord(AType));
    return -1;
  }
  return index;
}

TFileStreamInfo TCustomDecoder::FileStreamInfo() {
  TFileStreamInfo info;
  if (!CheckHandle()) return info;
  info.StartTime = FFileHandle->start_time;
  // An unknown duration is reported as -1, while the start time is copied as it is, known or not;
  // both are in AV_TIME_BASE units.
  info.Duration = Known(FFileHandle->duration) ? FFileHandle->duration : -1;
  info.BitRate = FFileHandle->bit_rate;
  const AVDictionary* m = FFileHandle->metadata;
  // Text that is not a plain integer, such as a track of "3/12", reads as 0 and cannot be told
  // from a missing key.
  info.Year = MetadataInt(m, "year");
  info.Track = MetadataInt(m, "track");
  info.Title = MetadataText(m, "title");
  info.Author = MetadataText(m, "author");
  info.Copyright = MetadataText(m, "copyright");
  info.Comment = MetadataText(m, "comment");
  info.Album = MetadataText(m, "album");
  info.Genre = MetadataText(m, "genre");
  return info;
}

TAudioStreamInfo TCustomDecoder::AudioStreamInfos(int AStreamIndex) {
  TAudioStreamInfo info;
  const int index = CheckStreamIndex(AStreamIndex, AVMEDIA_TYPE_AUDIO);
  // On a bad index the default-constructed info comes back, and the reason is left in FLastErrMsg.
  if (index < 0) return info;
  AVStream* st = FFileHandle->streams[index];
  const AVCodecParameters* par = st->codecpar;
  FillMediaStream(st, info);
  info.Channels = par->ch_layout.nb_channels;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = static_cast<AVSampleFormat>(par->format);
  return info;
}

TVideoStreamInfo TCustomDecoder::VideoStreamInfos(int AStreamIndex) {
  TVideoStreamInfo info;
  const int index = CheckStreamIndex(AStreamIndex, AVMEDIA_TYPE_VIDEO);
  if (index < 0) return info;
  AVStream* st = FFileHandle->streams[index];
  const AVCodecParameters* par = st->codecpar;
  FillMediaStream(st, info);
  info.Height = par->height;
  info.Width = par->width;
  // The stream's own ratio wins when its numerator is nonzero; otherwise the codec parameters'
  // ratio is taken as it is.
  info.SAR = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  if (info.SAR.den) info.SampleAspectRatio = float(info.SAR.num) / float(info.SAR.den);
  if (info.SAR.num) {
    // Display ratio is width·SARnum : height·SARden reduced to terms of at most 1048576, so
    // 720x576 with SAR 16:15 gives 11520:8640, reduced to 4:3. The products are 64-bit.
    av::av_reduce(&info.DAR.num, &info.DAR.den, int64_t(par->width) * info.SAR.num,
                  int64_t(par->height) * info.SAR.den, 1024 * 1024);
    if (info.DAR.den) info.DisplayAspectRatio = float(info.DAR.num) / float(info.DAR.den);
  }
  info.PixFmt = static_cast<AVPixelFormat>(par->format);
  // The average rate is used only when both its parts are nonzero; otherwise r_frame_rate is
  // taken, even if it is zero too.
  info.FrameRate = (st->avg_frame_rate.num && st->avg_frame_rate.den) ? st->avg_frame_rate
                                                                       : st->r_frame_rate;
  return info;
}

TSubtitleStreamInfo TCustomDecoder::SubtitleStreamInfos(int AStreamIndex) {
  TSubtitleStreamInfo info;
  const int index = CheckStreamIndex(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
  if (index < 0) return info;
  AVStream* st = FFileHandle->streams[index];
  info.Language = MetadataText(st->metadata, "language");
  info.CodecName = CodecName(st);
  // SubFormat is 0 for bitmap and 1 for text subtitles; with no descriptor or neither property, it
  // keeps its default.
  if (const AVCodecDescriptor* d = av::avcodec_descriptor_get(st->codecpar->codec_id)) {
    if (d->props & AV_CODEC_PROP_BITMAP_SUB)
      info.SubFormat = 0;
    else if (d->props & AV_CODEC_PROP_TEXT_SUB)
      info.SubFormat = 1;
  }
  return info;
}

// Returns a copy of the program struct whose pointers, such as stream_index and metadata, still
// point into the open file. Failure is marked by an id and flags of -1.
AVProgram TCustomDecoder::Programes(int AProgramIndex) {
  AVProgram program{};
  program.id = -1;
  program.flags = -1;
  program.discard = AVDISCARD_NONE;
  if (!CheckHandle()) return program;
  if (FFileHandle->nb_programs == 0) {
    SetError(llError, "no program found.");
    return program;
  }
  if (AProgramIndex < 0 || AProgramIndex >= static_cast<int>(FFileHandle->nb_programs)) {
    SetErrorFmt(llError, "program index #%d is invalid.", AProgramIndex);
    return program;
  }
  return *FFileHandle->programs[AProgramIndex];
}

// Unlike CheckStreamIndex, -1 is not taken as the first stream; here it is an invalid index.
bool TCustomDecoder::StreamHasType(int AStreamIndex, AVMediaType AType) {
  if (!CheckHandle()) return false;
  if (AStreamIndex < 0 || AStreamIndex >= static_cast<int>(FFileHandle->nb_streams)) {
    SetErrorFmt(llError, "stream index #%d is invalid.", AStreamIndex);
    return false;
  }
  return FFileHandle->streams[AStreamIndex]->codecpar->codec_type == AType;
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) {
  return StreamHasType(AStreamIndex, AVMEDIA_TYPE_AUDIO);
}

bool TCustomDecoder::IsVideoStream(int AStreamIndex) {
  return StreamHasType(AStreamIndex, AVMEDIA_TYPE_VIDEO);
}

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
  return StreamHasType(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

std::string TCustomDecoder::FileName() {
  if (!CheckHandle()) return std::string();
  return FFileHandle->url ? FileNameFromFFmpeg(FFileHandle->url) : std::string();
}

std::string TCustomDecoder::FormatName() {
  if (!CheckHandle()) return std::string();
  return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName() {
  if (!CheckHandle()) return std::string();
  return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name
                                                                 : "";
}

int64_t TCustomDecoder::Position() {
  if (!CheckHandle()) return -1;
  if (!FFileHandle->pb) {
    SetError(llWarning, "cannot get position");
    return -1;
  }
  // Seeking by 0 from the current point moves nothing and returns the byte position; a negative
  // error code from it is passed on unchanged.
  return av::avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}
