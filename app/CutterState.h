// The Cutter's logic without its widgets: one source probed through the window's own
// conversion component, a range chosen on a bar of 500 steps over the source's duration or
// typed as "HH:MM:SS.mmm" texts, 200 ms steps, optional fades, the range previewed through
// the window's own player, and Cut, which saves the range as MP3, WAV or M4R into the Cutter
// folder under a free "_(new)" name.
//
// The texts are what is cut and previewed; the bar follows them to the nearest step. Dragging
// a thumb rewrites its text, typing does not move the text to the step. The begin thumb never
// passes the end thumb.
//
// Main thread only: the component's and the player's events arrive on the main thread, and
// every change ends with OnChanged. Errors: a text the user must correct, an unknown duration,
// a save that cannot start and what the component raises ("Cannot ClearTasks while working.")
// are thrown as std::runtime_error for the window to show; a save that fails while it runs is
// handed to OnFailed; a source the engine cannot open is logged through the process logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Src/engine/FFEncode.h"
#include "Src/player/FXPlay.h"
#include "app/OwnedFile.h"

class TMainState;

class TCutterState {
 public:
  // Steps of the range bar over the whole source.
  static constexpr int kSteps = 500;
  // What each step button moves its time by.
  static constexpr int64_t kStepMs = 200;
  enum TFormat { ofMP3 = 0, ofWAV = 1, ofM4R = 2 };

  explicit TCutterState(TMainState& main);
  ~TCutterState();
  TCutterState(const TCutterState&) = delete;
  TCutterState& operator=(const TCutterState&) = delete;

  // The window was shown: loads the player's libraries when needed and the main window's
  // selection, when there is one.
  void Shown();
  // What closed the window: the user closed the Cutter, or the program is being closed (its
  // main window went first), which the message about a stopped save tells apart.
  enum class TCloser { Cutter, Program };
  // The window was closed: the preview stops, a running save is stopped and waited for. A
  // ringtone's .m4a goes whenever its save fails or is stopped, also with this object.
  void Closed(TCloser by = TCloser::Cutter);
  // Probes `path` and makes it the source with the whole of it as the range. False when it
  // holds no audio the program can read (a video without sound, a file that cannot be
  // opened); the reason is then logged and handed to OnFailed, and the state is unchanged.
  bool LoadMP3(const std::string& path);

  // Typing into the time fields: the bar follows, the text stays as typed.
  void SetBeginText(const std::string& text);
  void SetEndText(const std::string& text);
  // Dragging a thumb: the step is held to the other thumb and the text follows.
  void SetBeginStep(int step);
  void SetEndStep(int step);
  // The step buttons: `direction` +1 or -1 moves that time by kStepMs where the range allows.
  void StepBegin(int direction);
  void StepEnd(int direction);

  void SetFadeIn(bool checked);
  void SetFadeOut(bool checked);
  void SetFadeInText(const std::string& text) { FFadeInText = text; Changed(); }
  void SetFadeOutText(const std::string& text) { FFadeOutText = text; Changed(); }
  void SetFormatIndex(int index);

  // The preview button: starts playing the range, or stops what plays.
  void TogglePreview();
  // Starts saving the range. Throws for what the user must correct first and when the engine
  // cannot open the source or the output (its reason in the text).
  void Cut();
  // "..." chose a folder ("" when cancelled); OutputDir is saved either way.
  void SetOutputDir(const std::string& chosen);

  // The output options of the current choices (throws as Cut does).
  std::string CutOptions() const;
  // Seconds as the options write them: a point, no trailing zeros ("60", "30.5").
  static std::string SecondsText(int64_t ms);

  // State shown by the window.
  const std::string& LInFileName() const { return FInFileName; }
  int64_t Duration() const { return FDuration; }  // microseconds; not positive: unknown
  bool RangeEnabled() const { return FDuration > 0 && FDurationMs > 0; }
  const std::string& BeginText() const { return FBeginText; }
  const std::string& EndText() const { return FEndText; }
  bool BeginValid() const;
  bool EndValid() const;
  std::string LengthText() const;
  int BeginStep() const { return FBeginStep; }
  int EndStep() const { return FEndStep; }
  int PositionStep() const { return FPositionStep; }
  int64_t StartPTS() const { return FStartPTS; }
  int64_t EndPTS() const { return FEndPTS; }
  bool FadeIn() const { return FFadeIn; }
  bool FadeOut() const { return FFadeOut; }
  const std::string& FadeInText() const { return FFadeInText; }
  const std::string& FadeOutText() const { return FFadeOutText; }
  bool FadeInValid() const;
  bool FadeOutValid() const;
  int FormatIndex() const { return FFormat; }
  bool isPlay() const { return FIsPlay; }
  bool ProgressVisible() const { return FProgressVisible; }
  int ProgressValue() const { return FProgressValue; }
  // The file the save writes: a ringtone's is its .m4a until the save has finished.
  const std::string& OutputName() const { return FOutputName; }
  // The file the user gets: the ringtone's .m4r.
  std::string FinalOutputName() const;
  const std::string& OutputDir() const;

  TFFEncoder& Encoder() { return FFEncoder; }
  TFXPlayer& Player() { return FXPlayer1; }

  std::function<void()> OnChanged;
  // A source refused, a save that ended without finishing or without its ringtone, or a
  // preview that could not start, with the text to show.
  std::function<void(const std::string&)> OnFailed;

 private:
  void Changed() {
    if (OnChanged) OnChanged();
  }
  int StepOfMs(int64_t ms) const;
  int64_t MsOfStep(int step) const;
  // Moves a thumb as the bar would (held to the other thumb); a move stops the preview.
  void MoveBegin(int step);
  void MoveEnd(int step);
  void StopPreview();
  void OnPlayerState(TPlayState state);
  void OnPlayerPosition(int64_t pts);
  void OnTerminate(const TTerminateInfo& info);
  // The output of a save that has finished becomes the user's: a ringtone's .m4a is renamed
  // to .m4r. What to tell the user when there is no result ("" when there is one).
  std::string FinishOutput();
  // The begin and end in milliseconds, checked against each other and the source.
  void CheckedRange(int64_t& begin, int64_t& end) const;
  // A fade field's milliseconds: nothing when the text is not a count.
  static std::optional<int64_t> FadeMs(const std::string& text);

  TMainState& FMain;
  // False from the start of the destructor: the components' handlers check it on the main thread.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  TFFEncoder FFEncoder;
  TFXPlayer FXPlayer1;

  std::string FInFileName;
  int64_t FDuration = 0;
  int64_t FDurationMs = 0;
  std::string FBeginText = "00:00:00.000";
  std::string FEndText = "00:00:00.000";
  int FBeginStep = 0;
  int FEndStep = kSteps;
  int FPositionStep = 0;
  int64_t FStartPTS = 0;
  int64_t FEndPTS = 0;
  bool FFadeIn = false;
  bool FFadeOut = false;
  std::string FFadeInText = "2000";
  std::string FFadeOutText = "2000";
  int FFormat = ofMP3;
  bool FIsPlay = false;
  bool FProgressVisible = false;
  int FProgressValue = 0;
  std::string FOutputName;
  bool FOutputM4R = false;  // decided when Cut was pressed
  // What stopped the save by closing the window; nothing while no close has stopped it.
  std::optional<TCloser> FStoppedBy;
  TOwnedFile FUnfinished;   // the output, until the save has finished
};
