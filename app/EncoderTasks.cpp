/*
 * Adapts the engine's TFFEncoder to IConvertTasks: the constructor turns the encoder's progress
 * and end events into TTaskProgress and TTaskEnd, and passes them on only while a handler is set.
 */
#include "app/EncoderTasks.h"

TEncoderTasks::TEncoderTasks() {
  FEncoder.OnProgress = [this](TCustomEncoder*, TProgressInfo* info) {
    if (!OnProgress) return;
    TTaskProgress p;
    p.TaskIndex = info->TaskIndex;
    p.CurrentDuration = info->CurrentDuration;
    p.TotalDuration = info->TotalDuration;
    OnProgress(p);
  };
  FEncoder.OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
    if (!OnTerminate) return;
    TTaskEnd e;
    e.TaskIndex = info.TaskIndex;
    e.Finished = info.Finished;
    e.Exception = info.Exception;
    e.ExceptionMsg = info.ExceptionMsg;
    OnTerminate(e);
  };
}

bool TEncoderTasks::LoadAVLib(const std::string& path) { return FEncoder.LoadAVLib(path); }

int TEncoderTasks::SetOutput(int taskIndex, const TTaskOutput& output) {
  TOutputOptions options;
  // The defaults come first; only Options is then taken from the task's output.
  InitOutputOptions(&options);
  options.Options = output.Options;
  return FEncoder.SetOutput(taskIndex, output.FileName, &options);
}

bool TaskRanToItsEnd(const TFFEncoder& encoder, int taskIndex) {
  // An index outside the task list gives false instead of reading past it.
  const TFFmpeg* task = taskIndex >= 0 && taskIndex < encoder.TasksCount() ? encoder.FFmpegs(taskIndex) : nullptr;
  return task && task->Finished() && !task->FatalException();
}
