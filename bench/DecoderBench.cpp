// Times the decoder component against the ffmpeg tools on the same files: probing many small
// files (against one ffprobe run per file) and decoding one long MP3 to 16-bit PCM (against
// "ffmpeg -i file -f null -"). Usage: bench_decoder [file count = 200] [minutes = 10]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Src/runtime/FFDecode.h"
#include "Src/runtime/FFLoad.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TTempDir {
  std::string path;
  TTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cadenzo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::exit(2);
    path = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int fileCount = argc > 1 ? std::atoi(argv[1]) : 200;
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  TTempDir dir;

  FFLoader.SetLibraryPath(dir.path);  // empty: the system's libraries
  if (!FFLoader.Load(DecoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader.LastErrMsg().c_str());
    return 1;
  }

  // Four kinds of small file, copied to make up the count.
  const char* kinds[][2] = {
      {"mp3", "-c:a libmp3lame -b:a 128k"},
      {"m4a", "-c:a aac -b:a 96k"},
      {"ogg", "-c:a libvorbis"},
      {"flac", "-c:a flac"},
  };
  std::vector<std::string> files;
  for (const auto& k : kinds) {
    const std::string seed = dir.path + "/seed." + k[0];
    if (!Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=3 -ac 2 " +
             std::string(k[1]) + " '" + seed + "'"))
      return 1;
  }
  for (int i = 0; i < fileCount; ++i) {
    const char* ext = kinds[i % 4][0];
    const std::string file = dir.path + "/f" + std::to_string(i) + "." + ext;
    std::filesystem::copy_file(dir.path + "/seed." + ext, file);
    files.push_back(file);
  }

  // Probing.
  auto start = Clock::now();
  int64_t checksum = 0;
  for (const auto& f : files) {
    TFFDecoder dec;
    if (!dec.LoadFile(f)) {
      std::fprintf(stderr, "%s\n", dec.LastErrMsg().c_str());
      return 1;
    }
    checksum += dec.FileStreamInfo().Duration + dec.AudioStreamInfos(-1).SampleRate;
  }
  const double ours = Seconds(start);
  start = Clock::now();
  for (const auto& f : files)
    if (!Run("ffprobe -v error -show_format -show_streams '" + f + "' > /dev/null")) return 1;
  const double tool = Seconds(start);
  start = Clock::now();
  for (size_t i = 0; i < files.size(); ++i)
    if (!Run("ffprobe -v error -version > /dev/null")) return 1;
  const double startup = Seconds(start);
  std::printf("probe %d files: decoder %.3f s, ffprobe %.3f s (of which process start %.3f s)\n",
              fileCount, ours, tool, startup);
  std::printf("  ratio ffprobe/decoder %.1f; without process start %.2f  [checksum %lld]\n",
              tool / ours, (tool - startup) / ours, static_cast<long long>(checksum));

  // Decoding one long MP3 to 16-bit stereo at 44.1 kHz.
  const std::string mp3 = dir.path + "/long.mp3";
  if (!Run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:duration=" +
           std::to_string(minutes * 60) + "' -ac 2 -c:a libmp3lame -b:a 192k '" + mp3 + "'"))
    return 1;
  start = Clock::now();
  TFFDecoder dec;
  if (!dec.LoadFile(mp3)) return 1;
  std::vector<uint8_t> buf(1 << 16);
  int64_t bytes = 0;
  for (int n; (n = dec.ReadAudio(buf.data(), int(buf.size()), -1)) >= 0;) bytes += n;
  const double decodeOurs = Seconds(start);
  start = Clock::now();
  if (!Run("ffmpeg -nostdin -v error -i '" + mp3 + "' -f null -")) return 1;
  const double decodeTool = Seconds(start);
  std::printf("decode %d min MP3 (%lld bytes of PCM): decoder %.3f s, ffmpeg -f null %.3f s\n",
              minutes, static_cast<long long>(bytes), decodeOurs, decodeTool);
  std::printf("  ratio ffmpeg/decoder %.2f\n", decodeTool / decodeOurs);
  return 0;
}
