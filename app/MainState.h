// The main window's logic without its widgets: start-up (paths, settings file, presets,
// output folders), the file list, the output format and its preset, and Convert with the
// tracking of each task's row. The widgets (MainWindow.h) mirror this state and call in;
// tests drive it directly. Other windows read the public fields for paths and the selected
// file.
//
// Sources: MainState_Startup.cpp (start-up, settings, presets), MainState_List.cpp (the
// list and the helpers), MainState_Convert.cpp (Convert and its events), MainState_Batch.cpp
// (adding and preparing many files in steps).
//
// A whole music library is tens of thousands of files, and probing or configuring each takes
// the component's calls, on the main thread: Add and Convert's preparation therefore run as a
// batch of steps, each bounded by a deadline, between which the window serves its events and
// shows how far the batch got. While a batch runs, the list and the run are the batch's: a new
// batch, Convert, RemoveRow and RemoveAll are refused.
//
// Main thread only. Errors: a folder that cannot be created, a file that cannot be probed
// and a settings file that cannot be written are logged through the process logger and the
// work goes on; what the conversion component raises leaves Convert to the caller (the
// window shows it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "app/ConvertTasks.h"
#include "app/EncoderCheck.h"
#include "app/OwnedFile.h"
#include "app/PresetFile.h"
#include "app/StringGrid.h"

// "%.2d:%.2d:%.2d.%.3d" of a microsecond count, hours not wrapped; "" for a negative count
// (the length is not known).
std::string DurationToStr(int64_t duration);
// `AFileName` without its extension + "_(new)" + `AFileExt`, or "_(new_N)" with the smallest
// free N >= 1.
std::string GenerateOutputFileName(const std::string& AFileName, const std::string& AFileExt);
// `base` (a path without extension) + "_(new)", or "_(new_N)" with the smallest N >= 1, so
// that no file of that name with any of `exts` exists. A ringtone is written under one
// extension and renamed to another, so both must be free.
std::string FreeNewName(const std::string& base, const std::vector<std::string>& exts);
// `stem` when "_(new_N)" and an extension still leave it within a file name's 255 bytes;
// otherwise its front, cut at a UTF-8 boundary, + "~" + a checksum of the whole, so that
// different long names still give different names. Every window names its outputs through it.
std::string FitNameStem(const std::string& stem);
// The number with two decimals and the user's decimal separator ("0.00").
std::string FormatSizeMB(int64_t bytes);
// A count with its thousands grouped by ",", as the status texts show counts: "20,000".
std::string GroupedCount(int64_t count);

class TMainState {
 public:
  // The state keeps `converter` for its whole life and takes over its events. A run still in
  // progress when the state goes is stopped with it.
  explicit TMainState(IConvertTasks& converter);
  ~TMainState();
  TMainState(const TMainState&) = delete;
  TMainState& operator=(const TMainState&) = delete;

  // Start-up: paths from the executable's folder, the settings folder, the libraries (unless
  // the caller loads them later through LoadLibraries), the presets and the saved format, and
  // the three output folders.
  void Startup(const std::string& exeFolder, bool loadLibraries = true);
  // Loads the media libraries from AVlib when they are not loaded; a failure is logged and
  // shows again when a file is probed or converted.
  void LoadLibraries();
  // The same on a worker thread, so that the window answers meanwhile. Until
  // WaitForLibraries has returned, nothing may touch the converter or the media libraries.
  void LoadLibrariesInBackground();
  // True unless a background load has not been waited for yet.
  bool LibrariesReady() const { return !FLoader.joinable(); }
  // Waits for a background load, running `idle` between short slices (the main-thread queue
  // is drained too, for a worker may be waiting on it), then finishes it on this thread.
  void WaitForLibraries(const std::function<void()>& idle = nullptr);

  std::string ReadSPath(const std::string& sSection, const std::string& sKey) const;
  void WriteSPath(const std::string& sSection, const std::string& sKey, const std::string& sValue);

  // The format list: the preset descriptions of group "audio" and the selected entry.
  const std::vector<std::string>& FormatNames() const { return FFormatNames; }
  int FormatIndex() const { return FFormatIndex; }
  std::string FormatText() const;
  // The format list's change handler: remembers the format and saves its index. Setting the
  // index it already has does nothing, as a list's change event would not fire.
  void SetFormatIndex(int index);
  // Loads the selected format's preset into the L* fields.
  void GetProfile(const std::string& stype);
  std::string AAC_Encoder() const;
  const pugi::xml_document* PresetDocument() const { return FPresetDoc.get(); }
  // The settings dialog's "OK" for the format `desc` it shows: that format's preset with these
  // choices, which stay for every Convert while `desc` is the selected format, whenever the
  // preset is read again (the libraries' load may name another AAC encoder).
  void ApplyAudioChoices(const std::string& desc, const std::string& codec, const std::string& sampleRate,
                         const std::string& bitRate, const std::string& channels);
  struct TAudioChoice {
    std::string Format, Codec, SampleRate, BitRate, Channels;
  };
  // The choices made in the dialog for `desc`, or null when it has none (its preset's
  // defaults apply).
  const TAudioChoice* ChoicesFor(const std::string& desc) const;

  // The list.
  const TStringGrid& Grid() const { return FGrid; }
  int intItems() const { return FIntItems; }
  int dones() const { return FDones; }
  // Probes one file and lists it.
  void AddFile(const std::string& path);
  // Remove the file of that row; an empty row or a row outside the list changes nothing.
  // Both raise during a batch.
  void RemoveRow(int row);
  void RemoveAll();
  // The rows whose cells changed since the last call, as [first, last); empty when none did.
  // The window shows those again instead of the whole list.
  std::pair<int, int> TakeChangedRows();

  // Batches. Begin* raise "Cannot ... while ..." during another batch.
  enum class TBatch { None, Adding, Preparing };
  // Add's work: each file, in the given order, is probed and listed by one item of a step.
  void BeginAdd(const std::vector<std::string>& paths);
  // Convert's work up to the run: clears the previous tasks (raising "Cannot ClearTasks while
  // working." during a run) and reads the preset; then each item of a step configures the task of one unconverted row, with
  // the preset and the output folder as they were here, and the step that configures the last
  // one starts the run. With nothing to convert no batch begins.
  void BeginConvert();
  // Runs items of the batch until `deadline` has passed, at least one; false once the batch
  // is over. What the component raises ends the batch as CancelBatch does and leaves the step.
  bool StepBatch(std::chrono::steady_clock::time_point deadline);
  // Ends a batch part way: the files not probed yet are not listed; the tasks configured for
  // a run that has not started are cleared and the outputs they created removed.
  void CancelBatch();
  TBatch Batch() const { return FBatch; }
  // "Adding 1,200 of 5,000 files", "Preparing 1,200 of 5,000 files"; "" without a batch.
  std::string BatchText() const;
  // The full path of a listed row, "" otherwise.
  std::string RowPath(int row) const;

  // The "..." button's result ("" when the dialog was cancelled); saves "ConvertDir".
  void SetConvertDir(const std::string& chosen);

  // Convert and the component's events.
  TTaskOutput GetOutputOptions(const std::string& ASourceFile) const;
  void HandleProgress(const TTaskProgress& info);
  void HandleTerminate(const TTaskEnd& info);
  // Tasks of the current run that have not reported their end.
  int RunningTasks() const { return static_cast<int>(FRunTasks.size()); }
  // From Start until the run's final event has been handled.
  bool Running() const { return FRunning; }

  // Writes an error line to the process logger with this window as sender.
  void LogError(const std::string& msg) const;

  // Public fields that the other windows read.
  std::string appname = "Cadenzo";
  std::string vs = "1.1.3";
  std::string myURL;
  std::string OSSeparator = "/";
  std::string AVlib, SupportPath, spath, xmlFile;
  std::string outputdir, JoinDir, ConvertDir;
  std::string sVideoProfile;
  std::string LFileExt;
  std::string LAudioCodec, LAudioBitRate, LAudioSampleRate, LAudioChannels;
  std::string LVideoCodec, LFrameSize, LVideoBitRate, LFrameRate;
  std::string getfilename;
  std::string LInFileName;
  std::string sType;

 private:
  struct TRunTask {
    uint64_t RowId = 0;
    bool M4R = false;  // decided when Convert was pressed
    std::string OutputFile;
    TOwnedFile Unfinished;  // the output, until the task has finished
    std::string Format;     // the format and its setting when Convert was pressed
    TAudioSetting Setting;
  };

  // What every output of one Convert shares: taken when Convert is pressed, so that a format
  // or folder chosen while its tasks are being configured does not split the run.
  struct TOutputPlan {
    std::string Options, Folder, FileExt, Format;
    bool M4R = false;
    TAudioSetting Setting;
  };
  TOutputPlan OutputPlan() const;
  static TTaskOutput OutputFor(const TOutputPlan& plan, const std::string& ASourceFile);
  // Raises when a batch runs: `what` is the refused call's name.
  void RefuseDuringBatch(const char* what) const;
  void EndBatch();
  // The end of a preparation: the run starts, or its configured tasks and their outputs go.
  void StartPrepared();
  void DropPrepared();
  void TouchRow(int row);

  void LoadPresets();
  void LoadProfile(const std::string& desc);
  void SetupOutputFolders();
  // Creates one folder level when it is missing; a failure is logged.
  void ForceFolder(const std::string& folder) const;
  // Whether the file holds audio the program can read; only then are the texts filled, and
  // otherwise `problem` says why (empty when nothing can be told without the libraries).
  bool ProbeFile(const std::string& path, std::string& duration, std::string& size, std::string& problem);
  void GrowGrid();
  void MarkRowFailed(int row, const std::string& why);
  bool QueueRow(int row, const TOutputPlan& plan);
  // The output of a task that has finished becomes the user's: a ringtone's .m4a is renamed
  // to .m4r. False when the user has no result (the .m4a was replaced or removed meanwhile);
  // `hint` then says why, or else where a result kept under another name is.
  bool FinishOutput(TRunTask& task, std::string& hint);
  // What the row of a failed task says: the engine's message, or that the encoder refused
  // the setting, naming it, when that is why the task could not start.
  std::string FailureText(const TRunTask& task, const std::string& message) const;

  IConvertTasks& FConverter;
  // The background load: the worker writes FLoadDone, FLoadOk and FLoadError (the latter two
  // before FLoadDone); the main thread reads them once FLoadDone is set.
  std::thread FLoader;
  std::atomic<bool> FLoadDone{false};
  bool FLoadOk = false;
  std::string FLoadError;
  std::unique_ptr<pugi::xml_document> FPresetDoc;
  std::vector<std::string> FFormatNames;
  int FFormatIndex = -1;
  // The dialog's choices, kept apart from the preset so that reading the preset again never
  // loses them; dropped when another format is selected.
  TAudioChoice FChoices;
  bool FHasChoices = false;

  TStringGrid FGrid;
  int FIntItems = 0;
  int FDones = 0;
  uint64_t FNextRowId = 1;
  std::map<int, TRunTask> FRunTasks;  // by task index
  bool FRunning = false;
  int FChangedFirst = 0, FChangedLast = 0;

  // The batch: files to add, or the rows to configure (rows keep their places meanwhile).
  TBatch FBatch = TBatch::None;
  std::vector<std::string> FBatchItems;
  std::vector<int> FBatchRows;
  int FBatchDone = 0, FBatchTotal = 0;
  TOutputPlan FPlan;
};
