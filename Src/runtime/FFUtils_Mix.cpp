// Mixing of 16-bit samples, as the player does when it lays its audio over what is queued.
#include "Src/runtime/FFUtils.h"

namespace {

int16_t Clamp16(int v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

}  // namespace

void MixAudioS16(const int16_t* ASrc, int16_t* ADst, int ALen, int AVolume) {
  if (AVolume <= 0 || ALen <= 0 || !ASrc || !ADst) return;
  if (AVolume > 128) AVolume = 128;
  const int n = ALen / 2;
  if (AVolume == 128) {
    for (int i = 0; i < n; ++i) ADst[i] = Clamp16(ASrc[i] + ADst[i]);
    return;
  }
  for (int i = 0; i < n; ++i) {
    int v = ASrc[i] * AVolume;
    if (v < 0) v += 127;  // so that the shift divides toward zero
    ADst[i] = Clamp16((v >> 7) + ADst[i]);
  }
}
