/*
 * Loads the encoder libraries and the decoder from one path and probes through the decoder, while
 * AddTask throws on every call, so no task is ever added and the other task calls do nothing. A
 * failed load keeps the loader's message for LastErrMsg.
 */
#include "app/ProbeOnlyConverter.h"

#include <stdexcept>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLoad.h"

TProbeOnlyConverter::TProbeOnlyConverter() : FDecoder(std::make_unique<TFFDecoder>()) {}
TProbeOnlyConverter::~TProbeOnlyConverter() = default;

bool TProbeOnlyConverter::AVLibLoaded() { return FFLoader.Loaded(EncoderLibraries); }

bool TProbeOnlyConverter::LoadAVLib(const std::string& path) {
  FFLoader.SetLibraryPath(path);
  // The decoder loads only after the encoder libraries succeeded.
  if (!FFLoader.Load(EncoderLibraries) || !FDecoder->LoadAVLib(path)) {
    FLastErrMsg = FFLoader.LastErrMsg();
    return false;
  }
  return true;
}

TCustomDecoder& TProbeOnlyConverter::Decoder() { return *FDecoder; }

int TProbeOnlyConverter::AddTask(const std::string&) {
  // The first message tells unloaded libraries apart from the missing engine.
  if (!AVLibLoaded()) throw std::runtime_error("FFmpeg libraries not loaded.");
  throw std::runtime_error("Converting is not available in this build yet.");
}
