// The conversion component the program uses until the conversion engine's task component is
// part of the build: it loads the libraries and probes files for the list, and refuses every
// task with a clear message, so that Convert reports why nothing happens instead of failing
// silently.
#pragma once

#include <memory>

#include "app/ConvertTasks.h"

class TFFDecoder;

class TProbeOnlyConverter : public IConvertTasks {
 public:
  TProbeOnlyConverter();
  ~TProbeOnlyConverter() override;

  bool AVLibLoaded() override;
  bool LoadAVLib(const std::string& path) override;
  TCustomDecoder& Decoder() override;

  void ClearTasks() override {}
  // Raises "FFmpeg libraries not loaded." or the missing engine's message.
  int AddTask(const std::string& fileName) override;
  int SetOutput(int taskIndex, const TTaskOutput& output) override { return -1; }
  void RemoveTask(int taskIndex) override {}
  void Start(int threadCount) override {}
  std::string LastErrMsg() override { return FLastErrMsg; }

 private:
  std::unique_ptr<TFFDecoder> FDecoder;
  std::string FLastErrMsg;
};
