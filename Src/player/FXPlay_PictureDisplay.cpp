// Picture output, play-thread side: showing the next picture (with subtitles blended in), the
// waves and spectrum visualisation on the audio screen bitmap, and the show-mode write.
//
// OnDisplayVideo, OnDisplayAudio and OnClearVideo reach the owner through the main-thread
// queue with a copy of the bitmap, and the play thread does not wait for them: it holds the
// playback's data lock while it displays, and a handler that stops the player (Stop(True))
// must be able to take that lock and wait for the play thread to end. A delivery that arrives
// after its playback has ended is dropped.
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "Src/player/FXPlayInternal.h"
#include "Src/player/SDLSim.h"
#include "platform/MainThread.h"

namespace {

// Deliveries that may wait in the main-thread queue per playback; beyond that a picture is
// skipped rather than piling up copies while the main thread is busy.
constexpr int kMaxPendingDeliveries = 32;

void deliver_later(TCustomPlayerX* pl, TVideoState* is, std::function<void()> call) {
  std::shared_ptr<std::atomic<int>> token = is->display_token;
  if (token->load() >= kMaxPendingDeliveries) {
    FFLogger().Log(pl, llDebug, "Display delivery skipped: the main thread is behind.");
    return;
  }
  ++*token;
  std::weak_ptr<std::atomic<int>> weak = token;
  platform::Queue([pl, is, weak, call = std::move(call)] {
    // The playback record lives until the next open or the component's end, both on this
    // (main) thread: while the token lives, the component does too.
    std::shared_ptr<std::atomic<int>> alive = weak.lock();
    if (!alive) return;
    --*alive;
    if (pl->FVideoState.load() != is || pl->FDestroying) return;
    call();
  });
}

void clear_video(TCustomPlayerX* pl, TVideoState* is) {
  if (!pl->OnClearVideo) return;
  deliver_later(pl, is, [pl] {
    // Through a copy: the handler may free the player, and its own handler with it.
    const TNotifyEvent handler = pl->OnClearVideo;
    if (handler) handler(pl);
  });
}

int64_t stream_start_us(AVStream* st) {
  if (!st || st->start_time == AV_NOPTS_VALUE) return 0;
  return av::av_rescale_q(st->start_time, st->time_base, AVRational{1, AV_TIME_BASE});
}

void fill_rect(platform::TBitmap& bmp, int x, int y, int w, int h, uint32_t color) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, bmp.Width()), y1 = std::min(y + h, bmp.Height());
  for (int row = y0; row < y1; row++) {
    auto* px = reinterpret_cast<uint32_t*>(bmp.ScanLine(row));
    for (int col = x0; col < x1; col++) px[col] = color;
  }
}

uint32_t back_color(TCustomPlayerX* pl) {
  return SDLSimMapRGB(pl->FBackColorR, pl->FBackColorG, pl->FBackColorB);
}

uint32_t wave_color(TCustomPlayerX* pl) {
  return SDLSimMapRGB(pl->FWaveColorR, pl->FWaveColorG, pl->FWaveColorB);
}

// Asks the owner for the audio screen's size; under FAudioScreenLock.
void measure_screen(TCustomPlayerX* pl) {
  int w = pl->FAudioScreenWidth, h = pl->FAudioScreenHeight;
  if (!pl->FDestroying && pl->OnMeasureAudioScreen) {
    const THandlerFrame frame(pl);
    pl->OnMeasureAudioScreen(pl, w, h);
  }
  pl->FAudioScreenWidth = w < 0 ? 640 : w;
  pl->FAudioScreenHeight = h < 0 ? 480 : h;
}

// Sizes the audio screen as the owner wants it (asking first when `measure`); under
// FAudioScreenLock.
void audio_screen_step(TCustomPlayerX* pl, bool measure) {
  if (measure) measure_screen(pl);
  platform::TBitmap& bmp = pl->FAudioScreenBitmap;
  if (bmp.Width() != pl->FAudioScreenWidth || bmp.Height() != pl->FAudioScreenHeight) {
    bmp.SetSize(pl->FAudioScreenWidth, pl->FAudioScreenHeight);
    bmp.Clear(back_color(pl));
  }
}

// Hands a copy of the audio screen to the owner; under FAudioScreenLock.
void deliver_audio_screen(TCustomPlayerX* pl, TVideoState* is) {
  if (!pl->OnDisplayAudio) return;
  auto copy = std::make_shared<platform::TBitmap>(pl->FAudioScreenBitmap);
  const float aspect = copy->Height() > 0 ? float(copy->Width()) / float(copy->Height()) : 0.0f;
  const int64_t apts = pl->FCurrentPTS;
  deliver_later(pl, is, [pl, copy, aspect, apts] {
    // Through a copy: the handler may free the player, and its own handler with it.
    const TDisplayEvent handler = pl->OnDisplayAudio;
    if (!handler) return;
    try {
      handler(pl, copy.get(), aspect, apts);
    } catch (const std::exception& e) {
      FFLogger().Log(pl, llError, "%s", (std::string("Error in OnDisplayAudio event: ") + e.what()).c_str());
    }
  });
}

int ring(int i) { return ((i % SAMPLE_ARRAY_SIZE) + SAMPLE_ARRAY_SIZE) % SAMPLE_ARRAY_SIZE; }

// Where the visualisation starts reading the sample ring: what the device is playing now.
int visualisation_start(TCustomPlayerX* pl, TVideoState* is, int channels, int data_used) {
  if (is->paused) return is->last_i_start;
  int64_t delay = is->audio_write_buf_size / (2 * channels);
  const int64_t callback_time = pl->Faudio_callback_time;
  if (callback_time) {
    const int64_t since = av::av_gettime_relative() - callback_time;
    delay -= since * is->audio_tgt.freq / 1000000;
  }
  delay += 2 * data_used;
  if (delay < data_used) delay = data_used;
  int start = ring(int(is->sample_array_index - delay * channels));
  if (is->show_mode == SHOW_MODE_WAVES) {
    // Settle on a rising zero crossing so that a steady tone stands still on screen.
    int best = INT_MIN;
    const int x = start;
    for (int i = 0; i < 1000; i += channels) {
      const int idx = ring(x - i);
      const int a = is->sample_array[idx];
      const int b = is->sample_array[ring(idx + 4 * channels)];
      const int c = is->sample_array[ring(idx + 5 * channels)];
      const int d = is->sample_array[ring(idx + 9 * channels)];
      const int score = a - d;
      if (best < score && (b ^ c) < 0) {
        best = score;
        start = idx;
      }
    }
  }
  is->last_i_start = start;
  return start;
}

void draw_waves(TCustomPlayerX* pl, TVideoState* is, int start, int channels) {
  platform::TBitmap& bmp = pl->FAudioScreenBitmap;
  const int width = bmp.Width(), height = bmp.Height();
  const uint32_t fg = wave_color(pl);
  bmp.Clear(back_color(pl));
  const int h = height / channels;
  const int h2 = (h * 9) / 20;
  for (int ch = 0; ch < channels; ch++) {
    int i = ring(start + ch);
    const int middle = ch * h + h / 2;
    for (int x = 0; x < width; x++) {
      int y = (is->sample_array[i] * h2) >> 15;
      if (y < 0)
        fill_rect(bmp, x, middle + y, 1, -y, fg);
      else
        fill_rect(bmp, x, middle, 1, y, fg);
      i = ring(i + channels);
    }
  }
  for (int ch = 1; ch < channels; ch++) fill_rect(bmp, 0, ch * h, width, 1, fg);
}

// False when the transform could not be set up (the caller falls back to waves).
bool draw_spectrum(TCustomPlayerX* pl, TVideoState* is, int start, int channels, int rdft_bits, int nb_freq) {
  channels = std::min(channels, 2);
  if (rdft_bits != is->rdft_bits) {
    if (is->rdft) av::av_rdft_end(is->rdft);
    av::av_free(is->rdft_data);
    is->rdft = av::av_rdft_init(rdft_bits, DFT_R2C);
    is->rdft_bits = rdft_bits;
    is->rdft_data = static_cast<FFTSample*>(av::av_malloc(size_t(nb_freq) * 4 * sizeof(FFTSample)));
  }
  if (!is->rdft || !is->rdft_data) {
    // One is of no use without the other, and the stream's close frees only a working pair.
    if (is->rdft) av::av_rdft_end(is->rdft);
    is->rdft = nullptr;
    av::av_freep(&is->rdft_data);
    is->rdft_bits = 0;  // the next spectrum sets the transform up anew
    FFLogger().Log(pl, llError, "Failed to allocate buffers for RDFT, switching to waves display");
    is->show_mode = SHOW_MODE_WAVES;
    return false;
  }
  FFTSample* data[2] = {is->rdft_data, is->rdft_data + 2 * nb_freq};
  for (int ch = 0; ch < channels; ch++) {
    int i = ring(start + ch);
    for (int x = 0; x < 2 * nb_freq; x++) {
      const double w = double(x - nb_freq) / nb_freq;
      data[ch][x] = FFTSample(is->sample_array[i] * (1.0 - w * w));
      i = ring(i + channels);
    }
    av::av_rdft_calc(is->rdft, data[ch]);
  }
  platform::TBitmap& bmp = pl->FAudioScreenBitmap;
  const int height = bmp.Height();
  const double norm = 1.0 / std::sqrt(double(nb_freq));
  for (int y = 0; y < height && y < nb_freq; y++) {
    auto magnitude = [&](FFTSample* d) {
      const double re = d[2 * y], im = d[2 * y + 1];
      return std::min(255, int(std::sqrt(std::sqrt(re * re + im * im) * norm)));
    };
    const int a = magnitude(data[0]);
    const int b = channels == 2 ? magnitude(data[1]) : a;
    fill_rect(bmp, is->xpos, height - y, 1, 1, SDLSimMapRGB(uint8_t(a), uint8_t(b), uint8_t((a + b) / 2)));
  }
  return true;
}

void video_audio_display(TCustomPlayerX* pl, TVideoState* is) {
  platform::TLock lock(pl->FAudioScreenLock);
  // The owner was asked for the size before the refresh (measure_audio_screen).
  audio_screen_step(pl, false);
  const int width = pl->FAudioScreenBitmap.Width();
  const int height = pl->FAudioScreenBitmap.Height();
  if (height < 5 || width <= 0) return;
  int rdft_bits = 1;
  while ((1 << rdft_bits) < 2 * height) rdft_bits++;
  const int nb_freq = 1 << (rdft_bits - 1);
  const int channels = std::max(1, is->audio_tgt.channels);
  const bool spectrum = is->show_mode == SHOW_MODE_RDFT;
  std::unique_lock<std::mutex> samples(is->sample_lock);
  const int start = visualisation_start(pl, is, channels, spectrum ? 2 * nb_freq : width);
  if (spectrum && draw_spectrum(pl, is, start, channels, rdft_bits, nb_freq)) {
    samples.unlock();
    deliver_audio_screen(pl, is);
    if (!is->paused && ++is->xpos >= width) is->xpos = 0;
    return;
  }
  draw_waves(pl, is, start, channels);
  samples.unlock();
  deliver_audio_screen(pl, is);
}

// Blends one subtitle rectangle onto a 4:2:0 picture. The subtitle decoder thread has turned
// the palette entries into A, Y, U, V bytes already.
void blend_subrect(TAVPicture* dst, const AVSubtitleRect* rect, int imgw, int imgh) {
  if (rect->type != SUBTITLE_BITMAP || !rect->data[0] || !rect->data[1]) return;
  const int x0 = std::max(rect->x, 0), y0 = std::max(rect->y, 0);
  const int x1 = std::min(rect->x + rect->w, imgw), y1 = std::min(rect->y + rect->h, imgh);
  if (x0 >= x1 || y0 >= y1) return;
  const auto* pal = reinterpret_cast<const uint32_t*>(rect->data[1]);
  auto ayuv = [&](int x, int y, int& a, int& Y, int& U, int& V) {
    const uint32_t c = pal[rect->data[0][(y - rect->y) * rect->linesize[0] + (x - rect->x)]];
    a = c >> 24;
    Y = (c >> 16) & 0xFF;
    U = (c >> 8) & 0xFF;
    V = c & 0xFF;
  };
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      int a, Y, U, V;
      ayuv(x, y, a, Y, U, V);
      uint8_t& p = dst->data[0][y * dst->linesize[0] + x];
      p = uint8_t((p * (255 - a) + Y * a) / 255);
    }
  // Each chroma sample covers up to 2 x 2 luma pixels: their alpha and chroma are summed and
  // the divisor grows with the count, so odd edges blend with fewer pixels.
  for (int cy = y0 / 2; cy <= (y1 - 1) / 2; cy++)
    for (int cx = x0 / 2; cx <= (x1 - 1) / 2; cx++) {
      int n = 0, sa = 0, su = 0, sv = 0;
      for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) {
          const int x = 2 * cx + dx, y = 2 * cy + dy;
          if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
          int a, Y, U, V;
          ayuv(x, y, a, Y, U, V);
          n++;
          sa += a;
          su += U;
          sv += V;
        }
      if (!n) continue;
      const int a = sa / n;
      uint8_t& u = dst->data[1][cy * dst->linesize[1] + cx];
      uint8_t& v = dst->data[2][cy * dst->linesize[2] + cx];
      u = uint8_t((u * n * (255 - a) + su * a) / (255 * n));
      v = uint8_t((v * n * (255 - a) + sv * a) / (255 * n));
    }
}

void blend_subtitles(TVideoState* is, TFFFrame* vp, TFF_Overlay* bmp) {
  if (!is->subtitle_st || frame_queue_nb_remaining(&is->subpq) <= 0) return;
  TFFFrame* sp = frame_queue_peek(&is->subpq);
  if (vp->pts < sp->pts + sp->sub.start_display_time / 1000.0) return;
  if (bmp->PixFmt != AV_PIX_FMT_YUV420P) return;
  FF_LockYUVOverlay(bmp);
  for (unsigned i = 0; i < sp->sub.num_rects; i++) blend_subrect(&bmp->pict, sp->sub.rects[i], vp->width, vp->height);
  bmp->ready = 0;
  FF_UnlockYUVOverlay(bmp);
}

void video_image_display(TCustomPlayerX* pl, TVideoState* is) {
  TFrameQueue* q = &is->pictq;
  // The picture the refresh is about to show, or on a forced redraw the one on show.
  const int idx = frame_queue_nb_remaining(q) > 0 ? (q->rindex + q->rindex_shown) % q->max_size : q->rindex;
  is->pictq_cindex = idx;
  TFFFrame* vp = &q->queue[idx];
  TFF_Overlay* bmp = vp->bmp;
  if (!bmp) {
    clear_video(pl, is);
    return;
  }
  blend_subtitles(is, vp, bmp);
  double r = av_q2d(vp->sar);
  if (!(r > 0)) r = 1.0;
  const float aspect = vp->height > 0 ? float(vp->width * r / vp->height) : 0.0f;
  const int64_t apts = std::llround(1000000.0 * vp->pts) - stream_start_us(is->video_st);

  // Handed over once the refresh has let go of FDataLock (deliver_display_frame).
  if (!pl->FDestroying && pl->OnDisplayFrame) is->pending_frame = TPendingFrame{bmp, vp->width, vp->height, aspect, apts};
  if (pl->OnDisplayVideo) {
    FF_LockYUVOverlay(bmp);
    bool ok = pl->FConvertToBitmapWhileDecoding && bmp->ready;
    if (!ok) {
      ok = bmp->RGBConverter->PictureToRGB(&bmp->pict, bmp->PixFmt, vp->width, vp->height, true);
      if (!ok) FFLogger().Log(pl, llError, "%s", bmp->RGBConverter->LastErrMsg().c_str());
    }
    std::shared_ptr<platform::TBitmap> copy;
    if (ok) copy = std::make_shared<platform::TBitmap>(*bmp->RGBConverter->Bitmap());
    FF_UnlockYUVOverlay(bmp);
    if (!ok) {
      clear_video(pl, is);
      return;
    }
    pl->FVideoPicture = vp;
    deliver_later(pl, is, [pl, copy, aspect, apts] {
      // Through a copy: the handler may free the player, and its own handler with it.
      const TDisplayEvent handler = pl->OnDisplayVideo;
      if (!handler) return;
      try {
        handler(pl, copy.get(), aspect, apts);
      } catch (const std::exception& e) {
        FFLogger().Log(pl, llError, "%s", (std::string("Error in OnDisplayVideo event: ") + e.what()).c_str());
      }
    });
  }
}

}  // namespace

void measure_audio_screen(TCustomPlayerX* pl, TVideoState* is) {
  if (pl->FDestroying || !pl->OnMeasureAudioScreen || !pl->OnDisplayAudio || !is->audio_st ||
      is->show_mode == SHOW_MODE_NONE)
    return;
  platform::TLock lock(pl->FAudioScreenLock);
  measure_screen(pl);
}

void deliver_display_frame(TCustomPlayerX* pl, TVideoState* is, std::unique_lock<std::timed_mutex>& data) {
  const TPendingFrame f = is->pending_frame;
  is->pending_frame = TPendingFrame{};
  if (!f.bmp) return;
  // Taken before FDataLock is let go: a stop that tears the playback down from another
  // thread takes both, so the buffer outlives the handler.
  std::lock_guard<std::mutex> display(pl->FDisplayLock);
  data.unlock();
  if (pl->FDestroying || !pl->OnDisplayFrame) return;
  FF_LockYUVOverlay(f.bmp);
  try {
    const THandlerFrame frame(pl);
    pl->OnDisplayFrame(pl, &f.bmp->pict, f.bmp->PixFmt, f.width, f.height, f.aspect, f.apts);
  } catch (const std::exception& e) {
    FFLogger().Log(pl, llError, "%s", (std::string("Error in OnDisplayFrame event: ") + e.what()).c_str());
  }
  FF_UnlockYUVOverlay(f.bmp);
}

void video_display(TCustomPlayerX* pl, TVideoState* is) {
  if (is->audio_st && pl->OnDisplayAudio && is->show_mode != SHOW_MODE_NONE) video_audio_display(pl, is);
  if (is->video_st && (pl->OnDisplayFrame || pl->OnDisplayVideo)) video_image_display(pl, is);
}

void apply_show_mode(TCustomPlayerX* pl, TVideoState* is, TShowMode mode) {
  int wanted;
  switch (mode) {
    case smWaves: wanted = SHOW_MODE_WAVES; break;
    case smRDFT: wanted = SHOW_MODE_RDFT; break;
    case smNone: wanted = SHOW_MODE_NONE; break;
    default: wanted = is->audio_st ? SHOW_MODE_WAVES : SHOW_MODE_NONE; break;
  }
  if (is->show_mode == wanted) return;
  is->show_mode = wanted;
  platform::TLock lock(pl->FAudioScreenLock);
  audio_screen_step(pl, true);
  pl->FAudioScreenBitmap.Clear(back_color(pl));
  deliver_audio_screen(pl, is);
}
