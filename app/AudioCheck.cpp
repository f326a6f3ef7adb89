#include "app/AudioCheck.h"

#include "Src/runtime/FFDecode.h"
#include "app/LogCapture.h"

std::string AudioProblem(TFFDecoder& decoder) {
  if (decoder.AudioStreamCount() <= 0) return "it holds no audio stream.";
  if (decoder.DecodeAudio(-1)) return "";
  // Packets that all failed to decode end at the end of the file; anything else is the
  // decoder's own reason (a codec that cannot be opened, a read error).
  if (decoder.Eof()) return "no frame of its audio can be decoded.";
  return "its audio cannot be decoded: " + decoder.LastErrMsg();
}

std::string LoadAudioFile(TFFDecoder& decoder, const std::string& path) {
  bool opened = false;
  std::string reason;
  {
    const TFFmpegErrors said;
    opened = decoder.LoadFile(path);
    if (!opened) reason = FailureReason(said, decoder.LastErrMsg(), path);
  }
  if (!opened) return reason.empty() ? "it cannot be opened." : reason;
  return AudioProblem(decoder);
}
