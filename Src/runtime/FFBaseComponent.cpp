#include "Src/runtime/FFBaseComponent.h"

int SeekFlagsToAVSeekFlags(TSeekFlags AFlags) {
  // The values of FFmpeg's AVSEEK_FLAG_* constants, fixed by its ABI.
  int result = 0;
  if (AFlags.Contains(sfBackward)) result |= 1;
  if (AFlags.Contains(sfByte)) result |= 2;
  if (AFlags.Contains(sfAny)) result |= 4;
  if (AFlags.Contains(sfFrame)) result |= 8;
  return result;
}
