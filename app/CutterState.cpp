#include "app/CutterState.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/AudioCheck.h"
#include "app/EncoderTasks.h"
#include "app/LogCapture.h"
#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/FileUtil.h"
#include "platform/MainThread.h"

namespace {

int64_t RoundDiv(int64_t a, int64_t b) { return static_cast<int64_t>(std::llround(double(a) / double(b))); }

}  // namespace

TCutterState::TCutterState(TMainState& main) : FMain(main) {
  // The player and the encoder hold these handlers past this object's end (their threads read
  // them until they are destroyed), so each handler asks first whether this object still lives.
  auto alive = FAlive;
  auto live = [alive](auto handler) {
    return [alive, handler](auto&&... args) {
      if (*alive) handler(std::forward<decltype(args)>(args)...);
    };
  };
  FFEncoder.OnProgress = live([this](TCustomEncoder*, TProgressInfo* info) {
    FProgressVisible = true;
    if (info->TotalDuration > 0)
      FProgressValue = static_cast<int>(info->CurrentDuration * 100 / info->TotalDuration);
    Changed();
  });
  FFEncoder.OnTerminate = live([this](TCustomEncoder*, const TTerminateInfo& info) { OnTerminate(info); });
  FXPlayer1.OnState = live([this](TFFBaseComponent*, TPlayState state) { OnPlayerState(state); });
  FXPlayer1.OnPosition = live([this](TFFBaseComponent*, int64_t pts) { OnPlayerPosition(pts); });
  FXPlayer1.OnOpenFailed = live([this](TFFBaseComponent*) {
    // The preview ends before it played (no audio device, say): the button offers play
    // again and the reason is shown.
    const std::string text = "Cannot preview " + FInFileName + ": " + ReasonAfterPath(FXPlayer1.LastErrMsg(), FInFileName);
    FMain.LogError(text);
    FIsPlay = false;
    FPositionStep = FBeginStep;
    Changed();
    if (OnFailed) OnFailed(text);
  });
}

TCutterState::~TCutterState() {
  // Reports still on their way (the encoder's end of a task may be queued for the main thread
  // until after the encoder has stopped) find this object gone and do nothing. The handlers
  // themselves stay: assigning them here would race with the threads that read them.
  *FAlive = false;
  FXPlayer1.Stop(true);
  FFEncoder.Stop(true);
  // A save whose end nobody will handle now: one that ran to its end is the user's file.
  std::string error;
  if (FUnfinished.Held() && TaskRanToItsEnd(FFEncoder, 0)) {
    error = FinishOutput();
    if (!error.empty()) FMain.LogError(error);
  } else if (!FUnfinished.Discard(&error)) {
    FMain.LogError(error);
  }
}

const std::string& TCutterState::OutputDir() const { return FMain.outputdir; }

void TCutterState::Shown() {
  // Loaded on first showing rather than with the window, so that start-up does not wait.
  if (!FXPlayer1.AVLibLoaded() && !FXPlayer1.LoadAVLib(FMain.AVlib, true))
    FMain.LogError("The preview cannot play: " + FXPlayer1.LastErrMsg());
  if (!FMain.getfilename.empty()) LoadMP3(FMain.getfilename);
  Changed();
}

void TCutterState::Closed(TCloser by) {
  StopPreview();
  if (FFEncoder.Working()) FStoppedBy = by;
  FFEncoder.Stop(true);
  // The run ends once its final event has been handled, which reaches this thread through the
  // main-thread queue after Stop returns: serve the queue until the tasks can be cleared.
  platform::WaitDraining(
      [this] {
        try {
          FFEncoder.ClearTasks();
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      10000);
  Changed();
}

bool TCutterState::LoadMP3(const std::string& path) {
  if (!FFEncoder.AVLibLoaded() && !FFEncoder.LoadAVLib(FMain.AVlib)) {
    FMain.LogError("Cannot load the media libraries: " + FFEncoder.LastErrMsg());
    return false;
  }
  FFEncoder.ClearTasks();
  FProgressValue = 0;
  // A source without audio (a video without sound) would only fail at Cut; it is refused now,
  // as the other windows refuse it.
  std::string problem = LoadAudioFile(*FFEncoder.Decoder(), path);
  FFEncoder.Decoder()->CloseFile();
  TInputOptions io;
  InitInputOptions(&io);
  if (problem.empty()) {
    const TFFmpegErrors said;
    if (FFEncoder.AddTask(path, &io) < 0) problem = FailureReason(said, FFEncoder.LastErrMsg(), path);
  }
  if (!problem.empty()) {
    const std::string text = NoAudioText(path, problem);
    FMain.LogError(text);
    if (OnFailed) OnFailed(text);
    return false;
  }
  StopPreview();
  FInFileName = path;
  TFFDecoder* decoder = FFEncoder.Decoders(0, 0);
  FDuration = decoder ? decoder->FileStreamInfo().Duration : -1;
  FDurationMs = FDuration > 0 ? FDuration / 1000 : 0;
  FBeginText = MsToTimeText(0);
  FEndText = MsToTimeText(FDurationMs);
  FBeginStep = 0;
  FEndStep = kSteps;
  FStartPTS = 0;
  FEndPTS = std::max<int64_t>(FDuration, 0);
  FPositionStep = 0;
  Changed();
  return true;
}

int TCutterState::StepOfMs(int64_t ms) const {
  if (!RangeEnabled()) return 0;
  return static_cast<int>(std::clamp<int64_t>(RoundDiv(ms * kSteps, FDurationMs), 0, kSteps));
}

int64_t TCutterState::MsOfStep(int step) const { return RoundDiv(FDurationMs * step, kSteps); }

void TCutterState::MoveBegin(int step) {
  step = std::clamp(step, 0, FEndStep);
  if (step == FBeginStep) return;
  StopPreview();
  FBeginStep = step;
  FStartPTS = RoundDiv(FDuration * step, kSteps);
}

void TCutterState::MoveEnd(int step) {
  step = std::clamp(step, FBeginStep, kSteps);
  if (step == FEndStep) return;
  StopPreview();
  FEndStep = step;
  FEndPTS = RoundDiv(FDuration * step, kSteps);
}

void TCutterState::SetBeginText(const std::string& text) {
  FBeginText = text;
  if (const auto ms = TimeTextToMs(text); ms && RangeEnabled()) MoveBegin(StepOfMs(*ms));
  FPositionStep = FBeginStep;
  Changed();
}

void TCutterState::SetEndText(const std::string& text) {
  FEndText = text;
  if (const auto ms = TimeTextToMs(text); ms && RangeEnabled()) {
    const int step = StepOfMs(*ms);
    // A begin typed past this end moves no further than the end thumb, its text stays.
    if (step < FBeginStep) MoveBegin(step);
    MoveEnd(step);
  }
  Changed();
}

void TCutterState::SetBeginStep(int step) {
  if (!RangeEnabled()) return;
  MoveBegin(step);
  // Held at a typed end that lies between two steps, so that the begin never passes it.
  int64_t begin = MsOfStep(FBeginStep);
  if (const auto end = TimeTextToMs(FEndText); end && begin > *end) begin = *end;
  FBeginText = MsToTimeText(begin);
  FPositionStep = FBeginStep;
  Changed();
}

void TCutterState::SetEndStep(int step) {
  if (!RangeEnabled()) return;
  MoveEnd(step);
  int64_t end = MsOfStep(FEndStep);
  if (const auto begin = TimeTextToMs(FBeginText); begin && end < *begin) end = *begin;
  FEndText = MsToTimeText(end);
  Changed();
}

void TCutterState::StepBegin(int direction) {
  const auto begin = TimeTextToMs(FBeginText), end = TimeTextToMs(FEndText);
  if (!begin || !end || !RangeEnabled()) return;
  if (direction > 0 && *begin < *end - kStepMs)
    SetBeginText(MsToTimeText(*begin + kStepMs));
  else if (direction < 0 && *begin >= kStepMs)
    SetBeginText(MsToTimeText(*begin - kStepMs));
}

void TCutterState::StepEnd(int direction) {
  const auto begin = TimeTextToMs(FBeginText), end = TimeTextToMs(FEndText);
  if (!begin || !end || !RangeEnabled()) return;
  if (direction < 0 && *begin + kStepMs < *end)
    SetEndText(MsToTimeText(*end - kStepMs));
  else if (direction > 0 && *end + kStepMs < FDurationMs)
    SetEndText(MsToTimeText(*end + kStepMs));
}

bool TCutterState::BeginValid() const { return TimeTextToMs(FBeginText).has_value(); }
// An end typed before the begin cannot be cut: it shows as a mistake, and no length is shown.
bool TCutterState::EndValid() const {
  const auto begin = TimeTextToMs(FBeginText), end = TimeTextToMs(FEndText);
  return end && (!begin || *end >= *begin);
}

std::string TCutterState::LengthText() const {
  const auto begin = TimeTextToMs(FBeginText), end = TimeTextToMs(FEndText);
  return begin && end && *end >= *begin ? MsToTimeText(*end - *begin) : std::string();
}

std::optional<int64_t> TCutterState::FadeMs(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 9) return std::nullopt;
  int64_t ms = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return ms;
}

bool TCutterState::FadeInValid() const { return !FFadeIn || FadeMs(FFadeInText).has_value(); }
bool TCutterState::FadeOutValid() const { return !FFadeOut || FadeMs(FFadeOutText).has_value(); }

void TCutterState::SetFadeIn(bool checked) {
  FFadeIn = checked;
  Changed();
}

void TCutterState::SetFadeOut(bool checked) {
  FFadeOut = checked;
  Changed();
}

void TCutterState::SetFormatIndex(int index) {
  FFormat = std::clamp(index, 0, 2);
  Changed();
}

void TCutterState::SetOutputDir(const std::string& chosen) {
  if (!chosen.empty()) FMain.outputdir = chosen;
  FMain.WriteSPath("Value", "OutputDir", FMain.outputdir);
  Changed();
}

std::string TCutterState::SecondsText(int64_t ms) {
  std::string text = (ms < 0 ? "-" : "") + std::to_string(std::llabs(ms) / 1000);
  int64_t frac = std::llabs(ms) % 1000;
  if (frac == 0) return text;
  std::string digits = std::to_string(1000 + frac).substr(1);
  while (digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

void TCutterState::CheckedRange(int64_t& begin, int64_t& end) const {
  if (FInFileName.empty()) throw std::runtime_error("Open a source file first.");
  if (!RangeEnabled())
    throw std::runtime_error("The duration of \"" + FInFileName +
                             "\" is not known, so no range of it can be cut or played.");
  const auto b = TimeTextToMs(FBeginText), e = TimeTextToMs(FEndText);
  if (!b) throw std::runtime_error("Begin: \"" + FBeginText + "\" is not a time of the form HH:MM:SS.mmm.");
  if (!e) throw std::runtime_error("End: \"" + FEndText + "\" is not a time of the form HH:MM:SS.mmm.");
  if (*b >= FDurationMs) throw std::runtime_error("Begin: the source ends at " + MsToTimeText(FDurationMs) + ".");
  if (*e <= *b) throw std::runtime_error("End: the end must come after the begin.");
  begin = *b;
  end = *e;
}

std::string TCutterState::CutOptions() const {
  int64_t begin = 0, end = 0;
  CheckedRange(begin, end);
  const auto fadeIn = FadeMs(FFadeInText), fadeOut = FadeMs(FFadeOutText);
  if (FFadeIn && !fadeIn)
    throw std::runtime_error("Fade In: \"" + FFadeInText + "\" is not a number of milliseconds.");
  if (FFadeOut && !fadeOut)
    throw std::runtime_error("Fade Out: \"" + FFadeOutText + "\" is not a number of milliseconds.");

  static const char* const kCodecs[] = {"libmp3lame", "adpcm_ima_wav"};
  const std::string codec = FFormat == ofM4R ? FMain.AAC_Encoder() : kCodecs[FFormat];
  std::string options =
      " -vn -ss " + SecondsText(begin) + " -t " + SecondsText(end - begin) + " -c:a " + codec;
  // One filter chain: a second -af would replace the first. The times are the source's,
  // since the range is applied after the audio filters. A fade of 0 ms is no fade.
  std::string chain;
  if (FFadeIn && *fadeIn > 0)
    chain = "afade=t=in:st=" + SecondsText(begin) + ":d=" + SecondsText(*fadeIn);
  if (FFadeOut && *fadeOut > 0)
    chain += (chain.empty() ? "" : ",") + std::string("afade=t=out:st=") +
             SecondsText(std::max<int64_t>(end - *fadeOut, 0)) + ":d=" + SecondsText(*fadeOut);
  if (!chain.empty()) options += " -af " + chain;
  return options;
}

void TCutterState::Cut() {
  const std::string options = CutOptions();
  FFEncoder.ClearTasks();  // raises while a save runs
  FProgressValue = 0;
  FStoppedBy.reset();
  TInputOptions io;
  InitInputOptions(&io);
  if (FFEncoder.AddTask(FInFileName, &io) < 0)
    throw std::runtime_error("Cannot open " + FInFileName + ": " + ReasonAfterPath(FFEncoder.LastErrMsg(), FInFileName));
  // A ringtone is written as MP4 under .m4a and renamed when done, so both names must be free.
  FOutputM4R = FFormat == ofM4R;
  const std::string base =
      FMain.outputdir + "/" + FitNameStem(platform::ChangeFileExt(platform::ExtractFileName(FInFileName), ""));
  static const char* const kExts[] = {".mp3", ".wav", ".m4a"};
  const std::string ext = kExts[FFormat];
  FOutputName = (FOutputM4R ? FreeNewName(base, {".m4a", ".m4r"}) : FreeNewName(base, {ext})) + ext;
  TOutputOptions oo;
  InitOutputOptions(&oo);
  oo.Options = options;
  if (FFEncoder.SetOutput(0, FOutputName, &oo) < 0)
    throw std::runtime_error("Cannot cut " + FInFileName + " into " + FinalOutputName() + ": " +
                             ReasonAfterPath(FFEncoder.LastErrMsg(), FOutputName));
  // The component has created the output: it is the program's until the save has finished.
  FUnfinished = TOwnedFile(FOutputName);
  FFEncoder.Start(1);
  Changed();
}

std::string TCutterState::FinalOutputName() const {
  return FOutputM4R ? platform::ChangeFileExt(FOutputName, ".m4r") : FOutputName;
}

void TCutterState::OnTerminate(const TTerminateInfo& info) {
  if (info.TaskIndex < 0) {
    FFEncoder.ClearTasks();
  } else if (info.Finished) {
    FProgressValue = 100;
    FProgressVisible = false;
    if (!info.ExceptionMsg.empty()) FMain.LogError("Cutting " + FInFileName + ": " + info.ExceptionMsg);
    const std::string lost = FinishOutput();
    if (!lost.empty() && OnFailed) OnFailed(lost);
  } else {
    FProgressVisible = false;
    std::string error;
    if (!FUnfinished.Discard(&error)) FMain.LogError(error);
    // A stop ends the task without an error of its own: the user needs to know it was one,
    // and which close made it.
    const char* stopped = !FStoppedBy                        ? " did not finish."
                          : *FStoppedBy == TCloser::Program ? " was stopped when the program was closed."
                                                             : " was stopped when the Cutter was closed.";
    const std::string text =
        "Cutting " + FInFileName + " into " + FinalOutputName() +
        (!info.ExceptionMsg.empty() ? " did not finish: " + ReasonAfterPath(info.ExceptionMsg, FOutputName)
                                    : std::string(stopped));
    FMain.LogError(text);
    if (OnFailed) OnFailed(text);
  }
  Changed();
}

std::string TCutterState::FinishOutput() {
  if (!FOutputM4R) {
    FUnfinished.Release();
    return "";
  }
  // Only the file the save wrote becomes the ringtone: a file the user put under its name
  // stays, and so does a ringtone of that name that appeared meanwhile (the .m4a beside it).
  std::string error;
  switch (FUnfinished.RenameTo(FinalOutputName(), &error)) {
    case TOwnedFile::TRename::Renamed:
      return "";
    case TOwnedFile::TRename::Failed:
      FMain.LogError(error);
      return "";
    case TOwnedFile::TRename::Replaced:
      return RingtoneLostText(FOutputName, true, "cut");
    case TOwnedFile::TRename::Gone:
      break;
  }
  return RingtoneLostText(FOutputName, false, "cut");
}

void TCutterState::StopPreview() {
  if (!FIsPlay && FXPlayer1.PlayState() == psStop) return;
  FIsPlay = false;
  FXPlayer1.Stop(false);
  FXPlayer1.Seek(int64_t{0}, TSeekFlags{sfBackward}, false);
  FPositionStep = FBeginStep;
}

void TCutterState::TogglePreview() {
  if (FIsPlay) {
    StopPreview();
    Changed();
    return;
  }
  if (FInFileName.empty()) return;
  int64_t begin = 0, end = 0;
  CheckedRange(begin, end);
  FXPlayer1.SetStartTime(begin * 1000);
  FXPlayer1.SetPlayTime((end - begin) * 1000);
  FIsPlay = true;
  FPositionStep = FBeginStep;
  if (!FXPlayer1.TryOpen(FInFileName, false)) {
    FIsPlay = false;
    FMain.LogError("Cannot preview " + FInFileName + ": " + FXPlayer1.LastErrMsg());
  }
  Changed();
}

void TCutterState::OnPlayerPosition(int64_t pts) {
  // Positions still under way from a playback already stopped are not shown.
  if (!FIsPlay || FDuration <= 0) return;
  // The position bar spans the range: like a bar, it holds its value inside it.
  FPositionStep = static_cast<int>(std::clamp<int64_t>(kSteps * pts / FDuration, FBeginStep, FEndStep));
  Changed();
}

void TCutterState::OnPlayerState(TPlayState state) {
  if (state == psStop) {
    FPositionStep = FBeginStep;
  } else if (state == psPause) {
    // The range has been played; the player has rewound to its start.
    if (FIsPlay) {
      FIsPlay = false;
      FXPlayer1.Stop(false);
      FXPlayer1.Seek(int64_t{0}, TSeekFlags{sfBackward}, false);
    }
    FPositionStep = FBeginStep;
  }
  Changed();
}
