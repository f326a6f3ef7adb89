// Times the decoder component against a floor and against the ffmpeg tools, on files of
// several kinds made by the ffmpeg tool (MP3, M4A, Ogg, Opus, FLAC, WAV, an H.264 MP4).
// The floor is a minimal loop over the same libraries in this process (open, probe, read,
// decode, resample to 16-bit stereo 44.1 kHz), so that the ratios say what the component
// adds; ffprobe and "ffmpeg -f s16le" run as whole processes and include their start-up.
// The contenders take turns file by file and round by round, and every figure is a median
// with its spread. The component's PCM is compared with the floor's byte for byte.
//   bench_decoder [rounds = 7] [seconds per file = 30]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFHandles.h"
#include "Src/runtime/FFLoad.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since t0, as a double.
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// std::system goes through the shell, so a command that cannot start also counts as a failure.
bool Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The floor: open and probe; with APcm, decode the first audio stream to s16 stereo 44.1 kHz.
bool Floor(const std::string& file, std::vector<uint8_t>* APcm) {
  AVFormatContext* raw = nullptr;
  if (av::avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return false;
  // The guard closes the input on every return below, including the early failures.
  struct Closer {
    AVFormatContext* c;
    ~Closer() { av::avformat_close_input(&c); }
  } closer{raw};
  if (av::avformat_find_stream_info(raw, nullptr) < 0) return false;
  // Without APcm only the open and the probe are timed.
  if (!APcm) return true;
  int index = -1;
  // The loop stops at the first audio stream, which is the one decoded.
  for (unsigned i = 0; i < raw->nb_streams && index < 0; ++i)
    if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) index = int(i);
  if (index < 0) return false;
  const AVCodec* codec = av::avcodec_find_decoder(raw->streams[index]->codecpar->codec_id);
  ff::CodecContextPtr ctx(av::avcodec_alloc_context3(codec));
  if (!ctx || av::avcodec_parameters_to_context(ctx.get(), raw->streams[index]->codecpar) < 0 ||
      av::avcodec_open2(ctx.get(), codec, nullptr) < 0)
    return false;
  ff::PacketPtr pkt(av::av_packet_alloc());
  ff::FramePtr frame(av::av_frame_alloc());
  ff::SwrPtr swr;
  // The output layout is the default two-channel layout, matching the 16-bit stereo the component
  // produces.
  AVChannelLayout out{};
  av::av_channel_layout_default(&out, 2);
  std::vector<uint8_t> chunk;
  auto drain = [&]() {
    while (av::avcodec_receive_frame(ctx.get(), frame.get()) >= 0) {
      // The resampler is built from the first decoded frame, because the input format, rate and
      // layout are only known then; an unspecified channel order falls back to the default layout
      // for that channel count.
      if (!swr) {
        SwrContext* s = nullptr;
        AVChannelLayout in{};
        if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) av::av_channel_layout_copy(&in, &frame->ch_layout);
        else av::av_channel_layout_default(&in, frame->ch_layout.nb_channels);
        av::swr_alloc_set_opts2(&s, &out, AV_SAMPLE_FMT_S16, 44100, &in,
                                AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        av::av_channel_layout_uninit(&in);
        if (!s || av::swr_init(s) < 0) return false;
        swr.reset(s);
      }
      const int room = av::swr_get_out_samples(swr.get(), frame->nb_samples);
      // Each output frame is 4 bytes: two interleaved 16-bit channels.
      chunk.resize(size_t(room) * 4);
      uint8_t* planes[1] = {chunk.data()};
      const int n = av::swr_convert(swr.get(), planes, room,
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      if (n > 0) APcm->insert(APcm->end(), chunk.begin(), chunk.begin() + long(n) * 4);
      av::av_frame_unref(frame.get());
    }
    return true;
  };
  // Packets of other streams are dropped, and decoded frames are drained after every packet so the
  // decoder never backs up.
  while (av::av_read_frame(raw, pkt.get()) >= 0) {
    if (pkt->stream_index == index) av::avcodec_send_packet(ctx.get(), pkt.get());
    av::av_packet_unref(pkt.get());
    if (!drain()) return false;
  }
  // A null packet tells the decoder to flush, and the drain collects the frames it still held.
  av::avcodec_send_packet(ctx.get(), nullptr);
  if (!drain()) return false;
  if (swr) {
    // Feeding no input makes the resampler hand out the samples it buffered, in chunks of up to
    // 4096 frames, until it returns none.
    for (;;) {
      chunk.resize(4096 * 4);
      uint8_t* planes[1] = {chunk.data()};
      const int n = av::swr_convert(swr.get(), planes, 4096, nullptr, 0);
      if (n <= 0) break;
      APcm->insert(APcm->end(), chunk.begin(), chunk.begin() + long(n) * 4);
    }
  }
  return true;
}

bool Component(const std::string& file, std::vector<uint8_t>* APcm) {
  TFFDecoder dec;
  if (!dec.LoadFile(file)) return false;
  if (!APcm) return true;
  std::vector<uint8_t> buf(65536);
  // Reads until ReadAudio returns a negative count, appending each chunk of PCM.
  for (int n; (n = dec.ReadAudio(buf.data(), int(buf.size()), -1)) >= 0;)
    APcm->insert(APcm->end(), buf.begin(), buf.begin() + n);
  return true;
}

struct TStats {
  std::vector<double> runs;
  // Sorts in place; with 7 runs both indices are 3, and with 6 runs the median is the mean of
  // runs[3] and runs[2].
  double Median() {
    std::sort(runs.begin(), runs.end());
    return runs.empty() ? 0 : (runs[runs.size() / 2] + runs[(runs.size() - 1) / 2]) / 2;
  }
  double Low() { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  double High() { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  // The folder keeps its name across runs, so files already made there are reused.
  const std::string dir = (std::filesystem::temp_directory_path() / "cadenzo-bench-decoder").string();
  std::filesystem::create_directories(dir);
  FFLoader.SetLibraryPath(dir);  // holds no libraries: the system's are used
  if (!FFLoader.Load(DecoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 2;
  }
  struct Kind {
    const char* name;
    const char* args;
  } kinds[] = {
      {"mp3", "-c:a libmp3lame -b:a 192k"}, {"m4a", "-c:a aac -b:a 192k"},
      {"ogg", "-c:a libvorbis"},            {"opus", "-c:a libopus"},
      {"flac", "-c:a flac"},                {"wav", "-c:a pcm_s16le"},
      {"mp4", "h264"},
  };
  std::vector<std::string> files;
  for (const Kind& k : kinds) {
    const std::string file = dir + "/bench." + k.name;
    const std::string len = std::to_string(seconds);
    // Every file carries 48 kHz stereo pink noise; the mp4 kind adds a 320x240 test video before
    // it and encodes the audio as AAC.
    std::string args = "-f lavfi -i anoisesrc=color=pink:sample_rate=48000:duration=" + len +
                       " -ac 2 ";
    if (std::string(k.args) == "h264")
      args = "-f lavfi -i testsrc=size=320x240:rate=25:duration=" + len + " " + args +
             "-c:v libx264 -preset veryfast -c:a aac";
    else
      args += k.args;
    if (!std::filesystem::exists(file) &&
        !Run("ffmpeg -nostdin -v error -y " + args + " '" + file + "'")) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", file.c_str());
      return 2;
    }
    files.push_back(file);
  }

  // The probes come before kFloorDecode, which the ratio lookup below relies on.
  enum { kFloorProbe, kOursProbe, kToolProbe, kFloorDecode, kOursDecode, kToolDecode, kCount };
  const char* names[kCount] = {"floor probe", "decoder probe", "ffprobe", "floor decode",
                               "decoder decode", "ffmpeg decode"};
  std::vector<std::vector<TStats>> stats(files.size(), std::vector<TStats>(kCount));
  std::vector<bool> same(files.size(), true);
  for (int r = 0; r < rounds; ++r) {
    for (size_t f = 0; f < files.size(); ++f) {
      const std::string& file = files[f];
      // The order turns round each round, so that no contender always runs on a warm cache.
      for (int c0 = 0; c0 < kCount; ++c0) {
        // Round 0 starts with kFloorProbe, round 1 with kOursProbe, and so on, wrapping after six.
        const int c = (c0 + r) % kCount;
        std::vector<uint8_t> pcm, ref;
        const auto t0 = Clock::now();
        switch (c) {
          case kFloorProbe: Floor(file, nullptr); break;
          case kOursProbe: Component(file, nullptr); break;
          case kToolProbe: Run("ffprobe -v error -show_format -show_streams '" + file + "' >/dev/null"); break;
          case kFloorDecode: Floor(file, &pcm); break;
          case kOursDecode: Component(file, &pcm); break;
          case kToolDecode:
            Run("ffmpeg -nostdin -v error -y -i '" + file + "' -map 0:a -ar 44100 -ac 2 -f s16le - >/dev/null");
            break;
        }
        // Tool times include the shell and process start-up that Run adds.
        stats[f][c].runs.push_back(Since(t0));
        // The byte comparison runs once, in the first round, after the time has been recorded, so
        // it does not count toward any figure.
        if (c == kOursDecode && r == 0) {
          Floor(file, &ref);
          same[f] = pcm == ref;
        }
      }
    }
  }
  std::printf("%d rounds, %d s files; median ms (min-max); ratio = median / floor median\n", rounds, seconds);
  for (size_t f = 0; f < files.size(); ++f) {
    // kinds[f] matches files[f], because files are added in kinds order and any failure exits
    // early.
    std::printf("%s  PCM %s the floor's\n", kinds[f].name, same[f] ? "identical to" : "DIFFERS from");
    for (int c = 0; c < kCount; ++c) {
      // Probes are measured against the floor probe and decodes against the floor decode, so each
      // floor row shows 1.00x.
      const double floorMedian = stats[f][c < kFloorDecode ? kFloorProbe : kFloorDecode].Median();
      const double m = stats[f][c].Median();
      std::printf("  %-15s %9.2f (%.2f-%.2f)  %5.2fx\n", names[c], m * 1000, stats[f][c].Low() * 1000,
                  stats[f][c].High() * 1000, floorMedian > 0 ? m / floorMedian : 0);
    }
  }
  return 0;
}
