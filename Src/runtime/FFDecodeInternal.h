// Helpers shared by the decoder component's sources; not part of its interface.
#pragma once

#include <cstdarg>
#include <string>

#include "Src/bindings/FFmpegApi.h"
#include "platform/Format.h"

namespace ffdecode_detail {

using platform::Format;

// A codec context filled from a stream's parameters, for texts that FFmpeg builds from a
// context (codec names, the codec description). Freed with avcodec_free_context.
AVCodecContext* ContextFromStream(const AVStream* AStream, const AVCodec* ACodec = nullptr);

// Whether the value is a known timestamp.
inline bool Known(int64_t ATime) { return ATime != AV_NOPTS_VALUE; }

// The class name that prefixes the decoder's operation texts ("TFFDecoder.Seek(): ...").
inline constexpr const char* kDecoderClassName = "TFFDecoder";

}  // namespace ffdecode_detail
