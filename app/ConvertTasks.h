// What the main window needs from a conversion component: a list of tasks, each converting
// one file to one output, run one after another with progress and end events, plus the
// decoder that probes files for the list. The records carry only the fields the window uses.
// Contract (the conversion component's): every call and every event runs on the main thread;
// AddTask and SetOutput return a negative number with LastErrMsg set on failure and raise
// std::exception for "FFmpeg libraries not loaded."; ClearTasks raises "Cannot ClearTasks
// while working." from Start until the run's final end event (TaskIndex -1) has been issued.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TFFDecoder;

struct TTaskOutput {
  std::string FileName;
  std::string Options;  // in the command-line tool's syntax
};

struct TTaskProgress {
  int TaskIndex = -1;
  int64_t CurrentDuration = 0;  // microseconds
  int64_t TotalDuration = 0;    // microseconds; not positive when unknown
};

struct TTaskEnd {
  int TaskIndex = -1;  // -1: the whole run has ended
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
};

class IConvertTasks {
 public:
  virtual ~IConvertTasks() = default;

  virtual bool AVLibLoaded() = 0;
  virtual bool LoadAVLib(const std::string& path) = 0;
  virtual TFFDecoder& Decoder() = 0;

  virtual void ClearTasks() = 0;
  virtual int AddTask(const std::string& fileName) = 0;
  virtual int SetOutput(int taskIndex, const TTaskOutput& output) = 0;
  virtual void RemoveTask(int taskIndex) = 0;
  virtual void Start(int threadCount) = 0;
  // Stops a run in progress and waits for its worker; the ends of its tasks still follow.
  virtual void Stop() = 0;
  // Once Stop has returned: whether the task ran to its end and wrote its output whole, also
  // when its end has not been told yet.
  virtual bool TaskFinished(int taskIndex) = 0;
  virtual std::string LastErrMsg() = 0;

  std::function<void(const TTaskProgress&)> OnProgress;
  std::function<void(const TTaskEnd&)> OnTerminate;
};
