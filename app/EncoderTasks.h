// The main window's conversion component: the engine's task component behind the narrow
// interface the window logic is written against. Events arrive on the main thread (the
// component's default), which is what the window logic expects.
#pragma once

#include "Src/engine/FFEncode.h"
#include "app/ConvertTasks.h"

// Whether the component's task ran to its end and wrote its output whole, read once the
// component's Stop(true) has returned (its end may not have been told yet).
bool TaskRanToItsEnd(const TFFEncoder& encoder, int taskIndex);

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
  bool TaskFinished(int taskIndex) override { return TaskRanToItsEnd(FEncoder, taskIndex); }
  std::string LastErrMsg() override { return FEncoder.LastErrMsg(); }

  TFFEncoder& Encoder() { return FEncoder; }

 private:
  TFFEncoder FEncoder;
};
