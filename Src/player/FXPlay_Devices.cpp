// Where the player meets its outside objects: the engine event queue of the SDL-style layer,
// SDL's start-up and audio through the SDL loader, and the wave device.
#include <bit>
#include <cstring>
#include <thread>

#include "Src/player/FXPlayInternal.h"
#include "Src/player/SDLSim.h"
#include "Src/player/WavePlay.h"
#include "Src/runtime/libsdl.h"
#include "platform/MainThread.h"

// The reinterpret_casts in audio_open hand a TFF_AudioSpec to calls that take an SDL_AudioSpec, so
// the build fails here if the two sizes ever differ.
static_assert(sizeof(TFF_AudioSpec) == sizeof(SDL_AudioSpec));

// The player owns these three objects; FreeEngineObjects deletes them and nulls each pointer.
void CreateEngineObjects(TCustomPlayerX* pl) {
  pl->FEventQueue = new TEventQueue();
  pl->FWavePlayer = new TWavePlayer();
  pl->FSDLLoader = new TSDLLoader();
}

void FreeEngineObjects(TCustomPlayerX* pl) {
  // SDL is shut down first, while FSDLLoader still exists, because sdl_quit reaches SDL through
  // the loader.
  sdl_quit(pl);
  delete pl->FWavePlayer;
  pl->FWavePlayer = nullptr;
  delete pl->FEventQueue;
  pl->FEventQueue = nullptr;
  delete pl->FSDLLoader;
  pl->FSDLLoader = nullptr;
}

void PushEngineEvent(TCustomPlayerX* pl, int type, TVideoState* is) {
  pl->FEventQueue->PushUserEvent(type, is);
}

// Any result of PopupEvent other than 1 means there is no event. Only the event's type reaches the
// caller.
bool PopEngineEvent(TCustomPlayerX* pl, int* type) {
  TFF_Event event;
  if (pl->FEventQueue->PopupEvent(&event) != 1) return false;
  *type = event.type_;
  return true;
}

void ResetEngineEvents(TCustomPlayerX* pl) { pl->FEventQueue->Reset(); }

// ---- SDL ------------------------------------------------------------------------------------

bool TCustomPlayerX::LoadSDLLib(const std::string& APath, const std::string& AFile) {
  if (FSDLLoader->Load(APath, AFile)) return true;
  // FLastErrMsg is written under FErrLock; the loader's own message is copied over.
  std::lock_guard<std::mutex> lock(FErrLock);
  FLastErrMsg = FSDLLoader->LastErrMsg();
  return false;
}

void TCustomPlayerX::UnloadSDLLib() {
  // Playback is stopped and SDL quit before the library goes, since both still call into it.
  Stop(true);
  sdl_quit(this);
  FSDLLoader->Unload();
}

// Also false after FreeEngineObjects has nulled the loader.
bool TCustomPlayerX::SDLLibLoaded() const { return FSDLLoader && FSDLLoader->Loaded(); }

bool sdl_startup(TCustomPlayerX* pl) {
  TSDLLoader* sdl = pl->FSDLLoader;
  // The lock comes from the class rather than from this loader, so every player that reaches it
  // starts and quits SDL one at a time.
  platform::TLock lock(TSDLLoader::ListLock());
  try {
    // A quit before the init lets SDL_Init start from nothing; an exception from it is ignored.
    sdl->SDL_Quit();
  } catch (...) {
  }
  const char* driver = nullptr;
  // Only these three drivers have a name; any other value leaves driver null.
  switch (pl->FAudioDriver) {
    case adDirectSound: driver = kSDLDriverDirectSound; break;
    case adWaveOut: driver = kSDLDriverWaveOut; break;
    case adCoreAudio: driver = kSDLDriverCoreAudio; break;
    default: break;
  }
  // Without a driver name SDL_AUDIODRIVER keeps what the user (or a test) put there.
  sdl->SetAudioDriver(driver);
  // No timer subsystem: the player uses no SDL timer, and SDL's timer thread would wake the
  // machine every few milliseconds for as long as the playback lasts.
  const Uint32 flags = pl->Faudio_disable ? 0 : SDL_INIT_AUDIO;
  // With audio disabled the flags are 0 and no subsystem is started; 0 from SDL_Init is success.
  if (sdl->SDL_Init(flags) == 0) {
    char name[256] = "";
    if (sdl->SDL_AudioDriverName(name, sizeof name) && name[0])
      FFLogger().Log(pl, llInfo, "using audio driver: %s", name);
    // Marks that sdl_quit has something to undo.
    pl->FSDLStarted = true;
    return true;
  }
  // snprintf cuts off an error text too long for the buffer.
  char text[600];
  snprintf(text, sizeof text, "Could not initialize SDL: %s", sdl->SDL_GetError());
  pl->SetError(text);
  return false;
}

void sdl_quit(TCustomPlayerX* pl) {
  // exchange(false) makes only the first call after a successful start quit SDL, however many
  // paths reach here.
  if (!pl->SDLLibLoaded() || !pl->FSDLStarted.exchange(false)) return;
  platform::TLock lock(TSDLLoader::ListLock());
  pl->FSDLLoader->SDL_Quit();
}

// ---- Audio device -----------------------------------------------------------------------

static int64_t default_layout_mask(int channels) {
  // Gives the native-order bitmask of FFmpeg's default layout for that channel count, or 0 when
  // that layout is not in native order.
  AVChannelLayout l{};
  av::av_channel_layout_default(&l, channels);
  const int64_t mask = l.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(l.u.mask) : 0;
  av::av_channel_layout_uninit(&l);
  return mask;
}

// Without a device the sound of a file cannot be played; what the device said follows.
static const std::string kNoDevice = "Cannot open the audio device: ";

// True only when no audio stream opened, a device error was recorded, and no real video is left to
// play.
bool audio_device_refused(TCustomPlayerX* pl, TVideoState* is) {
  if (is->audio_stream >= 0 || is->audio_device_error.empty()) return false;
  // A cover picture is no playback of its own: without the sound there is nothing to play.
  // A video still plays, silently.
  if (is->video_stream >= 0 && !(is->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    FFLogger().Log(pl, llWarning, "%s: %s; the video plays without sound.", is->filename.c_str(),
                   is->audio_device_error.c_str());
    return false;
  }
  // The error names the file and repeats what the device said.
  pl->SetError(is->filename + ": " + is->audio_device_error);
  return true;
}

int audio_open(TCustomPlayerX* pl, TVideoState* is, int64_t wanted_channel_layout,
               int wanted_nb_channels, int wanted_sample_rate, TAudioParams* audio_hw_params) {
  // Indexed by a channel count that failed, it gives the next count to try. From 6 the tries go 4,
  // 2, 1, then 0, which moves on to the next lower rate. Counts 3, 5 and 7 jump to 6.
  static const int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
  static const int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};
  // SDL is used only when its library is loaded and the native wave-out driver was not chosen.
  is->using_sdl = pl->SDLLibLoaded() && pl->FAudioDriver != adNativeWaveOut;
  TSDLLoader* sdl = pl->FSDLLoader;

  // SDL_AUDIO_CHANNELS, when set, overrides the caller's channel count and layout.
  if (is->using_sdl && sdl->SDL_getenv) {
    if (const char* env = sdl->SDL_getenv("SDL_AUDIO_CHANNELS")) {
      wanted_nb_channels = atoi(env);
      wanted_channel_layout = default_layout_mask(wanted_nb_channels);
    }
  }
  // The layout is rebuilt when it is missing or its bit count disagrees with the channel count,
  // and the stereo-downmix bit is removed. For example, 2 channels with mask 0 become the default
  // stereo mask, whose popcount is 2.
  if (!wanted_channel_layout || av_popcount64(uint64_t(wanted_channel_layout)) != wanted_nb_channels) {
    wanted_channel_layout = default_layout_mask(wanted_nb_channels) & ~int64_t(AV_CH_LAYOUT_STEREO_DOWNMIX);
    wanted_nb_channels = av_popcount64(uint64_t(wanted_channel_layout));
  }
  // Reached with 0 when the count is 0 or negative, or when no default layout exists for it.
  if (wanted_sample_rate <= 0 || wanted_nb_channels <= 0) {
    FFLogger().Log(pl, llError, "Invalid sample rate or channel count!");
    return -1;
  }
  // Finds the highest index whose rate is below the wanted rate. For 48000 the index walks 4, 3, 2
  // and stops at 1 (44100), so the fallbacks are 44100 and then 0, which ends the tries.
  int next_sample_rate_idx = int(std::size(next_sample_rates)) - 1;
  while (next_sample_rate_idx && next_sample_rates[next_sample_rate_idx] >= wanted_sample_rate)
    next_sample_rate_idx--;

  TFF_AudioSpec wanted{}, spec{};
  wanted.freq = wanted_sample_rate;
  wanted.channels = uint8_t(wanted_nb_channels);
  wanted.format = FF_AUDIO_S16SYS;
  wanted.silence = 0;
  // SDL gets a power-of-two buffer of about 1/30 s, at least 512 frames. For 44100 Hz, 1470 has
  // bit width 11, and 2 << 10 gives 2048. The wave device gets 0.
  wanted.samples = is->using_sdl
                       ? uint16_t(std::max(512, 2 << (std::bit_width(unsigned(wanted_sample_rate / 30)) - 1)))
                       : 0;
  wanted.callback = sdl_audio_callback;
  wanted.userdata = is;

  // Cleared, so audio_device_refused sees only this attempt's error.
  is->audio_device_error.clear();
  if (is->using_sdl) {
    // Each failed open steps down the channel count first, then the rate.
    while (sdl->SDL_OpenAudio(reinterpret_cast<SDL_AudioSpec*>(&wanted),
                              reinterpret_cast<SDL_AudioSpec*>(&spec)) < 0) {
      const std::string reason = sdl->SDL_GetError();
      FFLogger().Log(pl, llWarning, "SDL_OpenAudio (%d channels, %d Hz): %s", int(wanted.channels),
                     wanted.freq, reason.c_str());
      // Counts above 7 use the entry for 7.
      wanted.channels = uint8_t(next_nb_channels[std::min(7, int(wanted.channels))]);
      if (!wanted.channels) {
        // When the rates run out at 0, the last SDL reason becomes the device error.
        wanted.freq = next_sample_rates[next_sample_rate_idx--];
        wanted.channels = uint8_t(wanted_nb_channels);
        if (!wanted.freq) {
          FFLogger().Log(pl, llError, "No more combinations to try, audio open failed");
          is->audio_device_error = kNoDevice + reason;
          return -1;
        }
      }
      wanted_channel_layout = default_layout_mask(wanted.channels);
    }
    // Only native-order signed 16-bit samples are produced, so any other granted format is closed
    // again.
    if (spec.format != FF_AUDIO_S16SYS) {
      FFLogger().Log(pl, llError, "SDL advised audio format %d is not supported!", int(spec.format));
      sdl->SDL_CloseAudio();
      return -1;
    }
    if (spec.channels != wanted.channels) {
      // SDL may grant a different channel count; a count without a native layout is refused.
      wanted_channel_layout = default_layout_mask(spec.channels);
      if (!wanted_channel_layout) {
        FFLogger().Log(pl, llError, "SDL advised channel count %d is not supported!", int(spec.channels));
        sdl->SDL_CloseAudio();
        return -1;
      }
    }
  } else {
    // The wave device gets one retry in stereo when the wanted count was not 2.
    bool ok = pl->FWavePlayer->Open(&wanted, &spec);
    if (!ok && wanted_nb_channels != 2) {
      wanted.channels = 2;
      wanted_channel_layout = int64_t(AV_CH_LAYOUT_STEREO);
      ok = pl->FWavePlayer->Open(&wanted, &spec);
    }
    if (!ok) {
      FFLogger().Log(pl, llError, "WaveOpen() failed: %s", pl->FWavePlayer->LastErrMsg().c_str());
      is->audio_device_error = kNoDevice + pl->FWavePlayer->LastErrMsg();
      return -1;
    }
  }

  // The parameters are those the device granted. For stereo at 44100 Hz, frame_size is 4 bytes and
  // bytes_per_sec is 176400.
  audio_hw_params->fmt = AV_SAMPLE_FMT_S16;
  audio_hw_params->freq = spec.freq;
  audio_hw_params->channel_layout = wanted_channel_layout;
  audio_hw_params->channels = spec.channels;
  audio_hw_params->frame_size =
      av::av_samples_get_buffer_size(nullptr, spec.channels, 1, AV_SAMPLE_FMT_S16, 1);
  audio_hw_params->bytes_per_sec =
      av::av_samples_get_buffer_size(nullptr, spec.channels, spec.freq, AV_SAMPLE_FMT_S16, 1);
  if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0) {
    FFLogger().Log(pl, llError, "av_samples_get_buffer_size failed");
    audio_device_close(pl, is);
    return -1;
  }
  // spec.size is the device's buffer size as filled in by the open.
  return int(spec.size);
}

void audio_device_start(TCustomPlayerX* pl, TVideoState* is) {
  // 0 unpauses SDL's device; the wave device resumes instead.
  if (is->using_sdl)
    pl->FSDLLoader->SDL_PauseAudio(0);
  else
    pl->FWavePlayer->Resume();
}

void audio_device_close(TCustomPlayerX* pl, TVideoState* is) {
  // Both return only after the device's thread has left the callback for good.
  if (is->using_sdl)
    pl->FSDLLoader->SDL_CloseAudio();
  else
    pl->FWavePlayer->Close();
}

// ---- Display buffers ------------------------------------------------------------------------

void free_picture_overlay(TFFFrame* vp) {
  FF_FreeYUVOverlay(vp->bmp);
  vp->bmp = nullptr;
}

void frame_queue_free_overlays(TFrameQueue* f) {
  for (int i = 0; i < f->max_size; i++) free_picture_overlay(&f->queue[i]);
}

platform::TBitmap* TCustomPlayerX::CurrentFrame() {
  int64_t pts;
  return CurrentFrame(pts);
}

platform::TBitmap* TCustomPlayerX::CurrentFrame(int64_t& APTS) {
  const THandlerFrame frame(this);  // the handlers its wait serves may free the player
  // The same converter-owned bitmap is returned on every call and is overwritten by the next one.
  platform::TBitmap* bitmap = FRGBConverter->Bitmap();
  // The play thread moves the slot on show, reallocates slots and tears the playback down
  // under FDataLock. It may be waiting for this (main) thread meanwhile (its read thread's
  // synchronised calls), so the wait keeps serving them. A handler the play thread calls
  // holds the lock already.
  std::unique_lock<std::timed_mutex> lock(FDataLock, std::defer_lock);
  // try_lock polls so that the main thread keeps serving synchronised calls while it waits. The
  // play thread skips the lock because it holds it already.
  while (!on_play_thread(this) && !lock.try_lock()) {
    if (platform::IsMainThread()) platform::CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TVideoState* is = FVideoState;
  // With no playback or no video the result is an empty bitmap and APTS -1.
  if (!is || !is->video_st) {
    bitmap->SetSize(0, 0);
    APTS = -1;
    return bitmap;
  }
  bitmap->SetSize(is->video_st->codecpar->width, is->video_st->codecpar->height);
  // Cleared to opaque black, so a slot without an overlay shows black.
  bitmap->Clear(0xFF000000u);
  TFFFrame* vp = &is->pictq.queue[is->pictq_cindex];
  double pts;
  {
    std::lock_guard<std::mutex> slot(is->pictq.mutex);
    pts = vp->pts;
  }
  // APTS is in microseconds from the stream's start. For example, pts 2.5 s with start_time 0
  // gives 2500000.
  APTS = std::llround(1000000.0 * pts) -
         (is->video_st->start_time != AV_NOPTS_VALUE
              ? av::av_rescale_q(is->video_st->start_time, is->video_st->time_base, AVRational{1, AV_TIME_BASE})
              : 0);
  if (TFF_Overlay* bmp = vp->bmp) {
    FF_LockYUVOverlay(bmp);
    // A bitmap converted while decoding is copied when ready; otherwise the picture is converted
    // now, and a failed conversion leaves an empty bitmap.
    if (FConvertToBitmapWhileDecoding && bmp->ready) {
      *bitmap = *bmp->RGBConverter->Bitmap();
    } else if (!FRGBConverter->PictureToRGB(&bmp->pict, bmp->PixFmt, bmp->w, bmp->h, true)) {
      bitmap->SetSize(0, 0);
    }
    FF_UnlockYUVOverlay(bmp);
  }
  return bitmap;
}
