// The player's table of calls and moments (the comment in Src/player/FXPlay.h) as the tests
// see it: the two enumerations whose names are the table's columns and rows, and the
// table's letters read from the header itself.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PlayerTestSupport.h"
#include "Src/player/FXPlay.h"

namespace player_calls {

enum TCall { cOpen, cTryOpen, cResume, cPause, cSeek, cSeekWait, cStop, cStopWait, cUnload, cFree, kCalls };
inline const char* const kCallNames[kCalls] = {"Open", "TryOpen", "Resume", "Pause", "Seek",
                                        "Seek(w)", "Stop", "Stop(w)", "Unload", "Free"};

enum TMoment {
  mBeforeOpen, mPlaying, mPaused, mAtEnd, mAfterStop,
  mBeforeFindStreamInfo, mFileOpen, mClearVideo, mClearAudio, mOpenFailed, mOpenFailedAgain,
  mStatePlay, mStatePause, mStateResume, mStateStep, mStateStop, mStateEnd,
  mPosition, mDisplayFrame, mDisplayVideo, mDisplayAudio, mMeasureAudioScreen,
  mFrameHook, mVideoHook, mAudioHook, kMoments
};
// OnState has a row per state: psPlay .. psEnd in their declared order.
static_assert(psPlay == 0 && psEnd == 5, "a play state was added: give it a row and a moment");
inline const char* const kMomentNames[kMoments] = {
    "before an open", "playing", "paused", "after the end", "after Stop(True)",
    "OnBeforeFindStreamInfo", "OnFileOpen", "OnClearVideo", "OnClearAudio", "OnOpenFailed",
    "OnOpenFailed, failing file",
    "OnState(psPlay)", "OnState(psPause)", "OnState(psResume)", "OnState(psStep)", "OnState(psStop)",
    "OnState(psEnd)", "OnPosition", "OnDisplayFrame", "OnDisplayVideo", "OnDisplayAudio",
    "OnMeasureAudioScreen", "OnFrameHook", "OnVideoHook", "OnAudioHook"};

inline bool IsHandler(TMoment m) { return m >= mBeforeFindStreamInfo; }

// The texts the header gives for refused and ended calls (LastErrMsg).
inline const char* const kOpenBusy = "Current trying open is not completed.";
inline const char* const kOpenOwnThread = "Cannot open from a handler on the player's own threads.";
inline const char* const kOpenStopping = "Cannot open while the player is stopping.";
inline const char* const kOpenStopped = "Open stopped.";
inline const char* const kUnloadHandler = "Cannot UnloadAVLib from an event handler of the player.";
inline const char* const kUnloadOpening = "Cannot UnloadAVLib while an open is in progress.";
inline const char* const kNotLoaded = "FFmpeg libraries not loaded.";

inline std::string ReadHeader() {
  std::ifstream f(std::string(CADENZO_SOURCE_DIR) + "/Src/player/FXPlay.h");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The table's rows: moment name -> one outcome letter per call.
struct TTable {
  std::vector<std::string> header;
  std::vector<std::pair<std::string, std::vector<char>>> rows;
};

inline TTable ParseTable(const std::string& text) {
  TTable t;
  std::istringstream in(text);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (!inTable) {
      if (line.rfind("//   moment ", 0) == 0) {
        std::istringstream words(line.substr(12));
        for (std::string w; words >> w;) t.header.push_back(w);
        inTable = true;
      }
      continue;
    }
    if (line.rfind("//   ", 0) != 0) break;
    std::istringstream words(line.substr(5));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() <= t.header.size()) break;
    std::string name;
    for (size_t i = 0; i + t.header.size() < w.size(); i++) name += (name.empty() ? "" : " ") + w[i];
    std::vector<char> codes;
    for (size_t i = w.size() - t.header.size(); i < w.size(); i++) codes.push_back(w[i].size() == 1 ? w[i][0] : '?');
    t.rows.emplace_back(name, codes);
  }
  return t;
}

inline const TTable& Table() {
  static const TTable t = ParseTable(ReadHeader());
  return t;
}

inline char Expected(TMoment m, TCall c) {
  for (const auto& [name, codes] : Table().rows)
    if (name == kMomentNames[m] && c < int(codes.size())) return codes[c];
  return '?';
}

// Brings a fresh player to the moment `m`: opens `file` (`missing`, which fails, for the rows of
// a failure) and makes what leads there (a pause, a resume, a step, a stop). `told` says
// whether a state has been told to the player's OnState.
inline void ReachMoment(TFXPlayer* p, TMoment m, const std::string& file, const std::string& missing,
                        const std::function<bool(TPlayState)>& told) {
  auto waitFor = [&](TPlayState s) {
    ASSERT_TRUE(player_test::PumpUntil([&] { return told(s); }, std::chrono::seconds(20)))
        << "never told: state " << int(s);
  };
  const bool failing = m == mOpenFailed || m == mOpenFailedAgain;
  const bool paused = m == mStatePause || m == mStateResume;
  if (m != mBeforeOpen) {
    ASSERT_TRUE(p->TryOpen(failing ? missing : file, paused)) << p->LastErrMsg();
  }
  switch (m) {
    case mPlaying: waitFor(psPlay); break;
    case mPaused:
      waitFor(psPlay);
      p->Pause();
      waitFor(psPause);
      break;
    case mAtEnd: waitFor(psEnd); break;
    case mAfterStop:
      waitFor(psPlay);
      p->Stop(true);
      break;
    case mStateResume:
      waitFor(psPause);
      p->Resume();
      break;
    case mStateStep:
      waitFor(psPlay);
      p->StepToNextFrame();
      break;
    case mStateStop:
      waitFor(psPlay);
      p->Stop(false);
      break;
    default: break;
  }
}

}  // namespace player_calls
