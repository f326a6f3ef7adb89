// The main window's conversion component: the engine's task component behind the narrow
// interface the window logic is written against. Events arrive on the main thread (the
// component's default), which is what the window logic expects.
#pragma once

#include "Src/engine/FFEncode.h"
#include "app/ConvertTasks.h"

class TEncoderTasks : public IConvertTasks {
 public:
  TEncoderTasks();

  bool AVLibLoaded() override { return FEncoder.AVLibLoaded(); }
  bool LoadAVLib(const std::string& path) override;
  TFFDecoder& Decoder() override { return *FEncoder.Decoder(); }

  void ClearTasks() override { FEncoder.ClearTasks(); }
  int AddTask(const std::string& fileName) override { return FEncoder.AddTask(fileName); }
  int SetOutput(int taskIndex, const TTaskOutput& output) override;
  void RemoveTask(int taskIndex) override { FEncoder.RemoveTask(taskIndex); }
  void Start(int threadCount) override { FEncoder.Start(threadCount); }
  void Stop() override { FEncoder.Stop(true); }
  std::string LastErrMsg() override { return FEncoder.LastErrMsg(); }

  TFFEncoder& Encoder() { return FEncoder; }

 private:
  TFFEncoder FEncoder;
};
