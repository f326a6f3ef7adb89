// The player component: creation and destruction, properties, libraries, option strings,
// filter commands and the current-frame snapshot.
#include "Src/player/FXPlay.h"

#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/MyUtils.h"

TCustomPlayerX::TCustomPlayerX(void* AOwner)
    : FDecoder(std::make_unique<TFFDecoder>()),
      FRGBConverter(std::make_unique<TFormatConverter>()),
      FHookConverter(std::make_unique<TFormatConverter>()) {
  (void)AOwner;
  CreateEngineObjects(this);
  Reset();
}

TCustomPlayerX::~TCustomPlayerX() {
  // No event may reach an owner that is being destroyed. The engine's threads read the
  // handlers, so they are cleared only once those threads have ended.
  FDestroying = true;
  Stop(true);
  ClearPlayEvents();
  StopEventThread();
  FFailThread.Join();
  // A handler that was running when the destruction began may have opened the next file
  // meanwhile (its open was not yet under way for the stop above); once those handlers'
  // threads have ended, that open or playback ends too.
  Stop(true);
  StopEventThread();
  if (FVideoStateT) FVideoStateT->read_tid.Join();
  FFailThread.Join();
  if (FVideoStateT) release_library_hold(FVideoStateT.get());
  OnClearVideo = nullptr;
  OnClearAudio = nullptr;
  OnDisplayFrame = nullptr;
  OnDisplayVideo = nullptr;
  OnDisplayAudio = nullptr;
  OnMeasureAudioScreen = nullptr;
  OnPosition = nullptr;
  OnState = nullptr;
  OnAudioHook = nullptr;
  OnFrameHook = nullptr;
  if (FFLoader.Loaded(avCodec)) FOptions.uninit_opts();
  FreeEngineObjects(this);
}

// ---- Freeing ---------------------------------------------------------------------------------

struct THandlerFrame::TFreed {
  std::mutex lock;
  std::condition_variable ended;
  int frames = 0;  // frames of the player on the freeing thread that have not ended yet
};

namespace {
thread_local THandlerFrame* t_frames = nullptr;
}

THandlerFrame::THandlerFrame(const TCustomPlayerX* pl) : pl_(pl), outer_(t_frames) { t_frames = this; }

THandlerFrame::~THandlerFrame() {
  t_frames = outer_;
  if (!freed_) return;
  std::lock_guard<std::mutex> lock(freed_->lock);
  if (--freed_->frames == 0) freed_->ended.notify_all();
}

void TCustomPlayerX::operator delete(TCustomPlayerX* p, std::destroying_delete_t) {
  void* memory = dynamic_cast<void*>(p);
  // The frames of this thread that run inside the player: they return into its code and
  // into the handler that frees it, so both live until those frames have ended.
  std::shared_ptr<THandlerFrame::TFreed> freed;
  for (THandlerFrame* f = t_frames; f; f = f->outer_) {
    if (f->pl_ != p) continue;
    if (!freed) freed = std::make_shared<THandlerFrame::TFreed>();
    f->freed_ = freed;
    freed->frames++;
  }
  if (!freed && !on_engine_thread(p)) {
    p->~TCustomPlayerX();
    ::operator delete(memory);
    return;
  }
  // The owner is done with the player: it hears nothing more of it, and nothing plays on
  // while the handler finishes.
  p->FDestroying = true;
  p->Stop(false);
  try {
    std::thread([p, memory, freed] {
      if (freed) {
        std::unique_lock<std::mutex> lock(freed->lock);
        freed->ended.wait(lock, [&] { return freed->frames == 0; });
      }
      p->~TCustomPlayerX();
      ::operator delete(memory);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the player stays, stopped and silent, rather than being torn down
    // under the handler.
    FFLogger().Log(p, llError, "The player freed from its handler is left: %s", e.what());
  }
}

void TCustomPlayerX::Reset() {
  FState = psStop;
  FLastPTS = AV_NOPTS_VALUE;
  FCurrentPTS = -1;
  FCurrentPos = -1;
  for (std::string& spec : Fwanted_stream_spec) spec.clear();
  Fseek_by_bytes = -1;
  FSrcFormat = -1;
  FFrameWidth = 0;
  FFrameHeight = 0;
  if (!FLoading) {
    // An open's own stop of the previous playback keeps what the caller set for the new one.
    Ffile_iformat = nullptr;
    Fstart_time = AV_NOPTS_VALUE;
    FPlayTime = AV_NOPTS_VALUE;
    FRepeatType = rtRewind;
    FVerticalFlip = false;
    Faudio_codec_name.clear();
    Fvideo_codec_name.clear();
    Fsubtitle_codec_name.clear();
    if (FFLoader.Loaded(PlayerLibraries)) FOptions.init_opts();
  }
  FSeekEvent.SetEvent();
  FSeeking = false;
}

void TCustomPlayerX::SetError(const std::string& AMsg) {
  {
    std::lock_guard<std::mutex> lock(FErrLock);
    FLastErrMsg = AMsg;
  }
  FFLogger().Log(this, llError, "%s", AMsg.c_str());
}

std::string TCustomPlayerX::LastErrMsg() const {
  std::lock_guard<std::mutex> lock(FErrLock);
  return FLastErrMsg;
}

void TCustomPlayerX::Deliver(const std::function<void()>& AMethod) {
  if (FDestroying) return;
  if (FTriggerEventInMainThread)
    SyncCall([this, &AMethod] {
      if (!FDestroying) AMethod();
    });
  else
    AMethod();
}

int TCustomPlayerX::OutputPixFmt() const {
  if (FFrameFormat >= 0) return FFrameFormat;
  if (FSrcFormat >= 0) return FSrcFormat;
  return 0;
}

// ---- Libraries --------------------------------------------------------------------------------

bool TCustomPlayerX::LoadAVLib(const std::string& APath, bool AAutoLoadSDL) {
  FFLoader.SetLibraryPath(APath);
  if (!FFLoader.Load(PlayerLibraries)) {
    std::lock_guard<std::mutex> lock(FErrLock);
    FLastErrMsg = FFLoader.LastErrMsg();
    return false;
  }
  FOptions.init_opts();
  FAutoLoadSDL = AAutoLoadSDL;
  bool result = true;
  if (FAutoLoadSDL) result = LoadSDLLib(APath, kSDLLibraryFile);
  // Without SoundTouch a tempo change plays silence of the stretched length.
  FFLoader.Load(libSoundTouch);
  return result;
}

void TCustomPlayerX::UnloadAVLib() {
  if (in_handler(this)) {
    SetError("Cannot UnloadAVLib from an event handler of the player.");
    return;
  }
  // An open uses the libraries until it returns: none may start while this unloads (it counts
  // as a waiting stop), and one under way (a handler's on another thread, or one further up
  // this thread) refuses the unload.
  const THandlerFrame frame(this);  // the handlers its stop serves may free the player
  FStopsWaiting++;
  struct TUnloading {
    std::atomic<int>& count;
    ~TUnloading() { count--; }
  } unloading{FStopsWaiting};
  if (FInOpen) {
    SetError("Cannot UnloadAVLib while an open is in progress.");
    return;
  }
  // Decided in one step with what else holds the libraries: a refused unload leaves the
  // preview playing with its options, and nothing may take the libraries once it is decided.
  FFLoader.Unload(PlayerLibraries, {this, FDecoder.get()}, [this] {
    Stop(true);
    // A stopped open's read and fail threads may still be ending; they use the libraries.
    if (FVideoStateT) FVideoStateT->read_tid.Join();
    FFailThread.Join();
    FOptions.uninit_opts();
    FRGBConverter->ReleaseLibraryObjects();
    FHookConverter->ReleaseLibraryObjects();
  });
  if (FAutoLoadSDL) UnloadSDLLib();
  FFLoader.Unload(libSoundTouch);
}

bool TCustomPlayerX::AVLibLoaded() const {
  return FFLoader.Loaded(PlayerLibraries) && (!FAutoLoadSDL || SDLLibLoaded());
}

// ---- Options ------------------------------------------------------------------------------------

bool TCustomPlayerX::opt_default(const std::string& opt, const std::string& arg) {
  if (!FFLoader.Loaded(PlayerLibraries)) {
    SetError("FFmpeg libraries not loaded.");
    return false;
  }
  LastOptionErrMsg.clear();
  const int ret = FOptions.opt_default(opt, arg);
  if (ret == 0) return true;
  // The option layer leaves no text for an option nobody knows; an empty (or an earlier
  // call's) text would tell the caller nothing.
  std::string text = LastOptionErrMsg;
  if (text.empty()) print_error(opt, ret, text);
  std::lock_guard<std::mutex> lock(FErrLock);
  FLastErrMsg = text;
  return false;
}

bool TCustomPlayerX::DefaultOptions(const std::string& AOptions) {
  if (AOptions.empty()) return true;
  FFLogger().Log(this, llInfo, "ParseOptions: %s", AOptions.c_str());
  TCommandLineArgs args(AOptions);
  const std::vector<std::string> argv = args.ToVector();
  const int argc = args.argc();
  bool result = true;
  int i = 0;
  while (i < argc) {
    const std::string& a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      const std::string value = i + 1 < argc ? argv[i + 1] : std::string();
      if (!opt_default(a.substr(1), value)) result = false;
      i += 2;
    } else {
      if (av::av_log) av::av_log(nullptr, AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
      ++i;
    }
  }
  return result;
}

std::string TCustomPlayerX::ForceFormat() const {
  return Ffile_iformat ? Ffile_iformat->name : "";
}

void TCustomPlayerX::SetForceFormat(const std::string& AName) {
  if (AName.empty()) {
    Ffile_iformat = nullptr;
    return;
  }
  if (!FFLoader.Loaded(PlayerLibraries)) {
    SetError("FFmpeg libraries not loaded.");
    return;
  }
  const AVInputFormat* fmt = av::av_find_input_format(AName.c_str());
  if (!fmt) {
    char text[512];
    snprintf(text, sizeof text, "Unknown input format: %s", AName.c_str());
    throw std::runtime_error(text);
  }
  Ffile_iformat = fmt;
}

// ---- Properties with side effects -----------------------------------------------------------

void TCustomPlayerX::SetBackColor(uint32_t v) {
  FBackColorR = uint8_t(v >> 16);
  FBackColorG = uint8_t(v >> 8);
  FBackColorB = uint8_t(v);
  if (TVideoState* is = FVideoState) is->force_refresh = 1;
}

void TCustomPlayerX::SetWaveColor(uint32_t v) {
  FWaveColorR = uint8_t(v >> 16);
  FWaveColorG = uint8_t(v >> 8);
  FWaveColorB = uint8_t(v);
}

void TCustomPlayerX::SetPlaybackSpeed(double v) {
  FPlaybackSpeed = v;
  if (TVideoState* is = FVideoState) set_clock_speed(&is->extclk, v);
}

void TCustomPlayerX::SetSyncType(Tav_sync_type v) {
  Fav_sync_type = v;
  if (TVideoState* is = FVideoState) {
    is->av_sync_type = v;
    is->av_sync_type_ok = false;
  }
}

void TCustomPlayerX::SetStartTime(int64_t v) {
  if (v == Fstart_time) return;
  Fstart_time = v;
  if (v != AV_NOPTS_VALUE) Seek(v, TSeekFlags{}, false);
}

bool TCustomPlayerX::Paused() const {
  TVideoState* is = FVideoState;
  return !is || is->paused;
}

int TCustomPlayerX::QueueSize() const {
  TVideoState* is = FVideoState;
  if (!is) return -1;
  return is->audioq.size + is->videoq.size;
}

int TCustomPlayerX::AudioStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->audio_stream.load() : -1;
}
int TCustomPlayerX::VideoStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->video_stream.load() : -1;
}
int TCustomPlayerX::SubtitleStreamIndex() const {
  TVideoState* is = FVideoState;
  return is ? is->subtitle_stream.load() : -1;
}
