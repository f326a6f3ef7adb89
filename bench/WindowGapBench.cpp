// How long the main window's event loop goes unserved while it adds and prepares a batch of a
// whole music library: N three-second WAV files (8 kHz mono, written once into a cache
// folder by a small writer of its own) are added through the window's Add, as the open
// dialog hands them over, and then converted with the MP3 preset; a timer that should tick
// every 5 ms records the longest time between two of its ticks during Add and during
// Convert's preparation (up to the moment the run has started; the run itself is stopped
// with the window and is not measured). The window runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise, on a fresh temporary home, with the real conversion
// component. Run by hand, under the usual open-file limit:
//
//   ulimit -n 1024; bench_window_gap [sizes=5000,20000] [cache=/tmp/cadenzo-window-gap]
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/EncoderTasks.h"
#include "app/MainWindow.h"
#include "app/Program.h"
#include "app/QtBridge.h"
#include "platform/MainThread.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 8000;
constexpr int kSeconds = 3;

// A mono 16-bit WAV holding a 440 Hz tone of kSeconds.
std::string ToneWav() {
  const uint32_t samples = kRate * kSeconds, data = samples * 2;
  std::string wav;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  u32(36 + data);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(data);
  // A triangle wave near 440 Hz: some sound for the encoder, no maths library needed.
  const int period = kRate / 440;
  for (uint32_t i = 0; i < samples; ++i) {
    const int phase = static_cast<int>(i % period);
    const int v = (phase < period / 2 ? phase : period - phase) * 4000 / (period / 2) - 2000;
    u16(static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  return wav;
}

// The N files of the cache folder, made once: a folder that holds them all already is reused.
std::vector<std::string> Inputs(const fs::path& cache, int count) {
  const fs::path dir = cache / std::to_string(count);
  fs::create_directories(dir);
  std::vector<std::string> files;
  std::string wav;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "tone%05d.wav", i);
    const fs::path path = dir / name;
    files.push_back(path.string());
    if (fs::exists(path)) continue;
    if (wav.empty()) wav = ToneWav();
    std::ofstream(path, std::ios::binary) << wav;
  }
  return files;
}

std::string MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "cadenzo-gap-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// A timer that should tick every kTick ms; the longest time between two ticks is the longest
// the event loop went without serving its events (less one tick).
class TGapRecorder {
 public:
  static constexpr int kTick = 5;
  // A gap this long (ms) is counted: one such gap on a busy machine is a scheduling hiccup,
  // many of them are the program's.
  static constexpr int kLong = 100;
  TGapRecorder() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(kTick);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const qint64 now = FClock.nsecsElapsed();
      if (now - FLast > FLongest) {
        FLongest = now - FLast;
        FLongestEnd = now;
      }
      if (now - FLast > kLong * 1000000) ++FLongCount;
      FLast = now;
      ++FTicks;
    });
  }
  void Begin() {
    FClock.start();
    FLast = 0;
    FLongest = 0;
    FLongestEnd = 0;
    FLongCount = 0;
    FTicks = 0;
    FTimer.start();
  }
  // Serves the events once more, so that a gap still open is closed by a tick.
  void End() {
    const qint64 ticks = FTicks;
    while (FTicks == ticks) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    FTimer.stop();
  }
  double LongestMs() const { return FLongest / 1e6; }
  // When the longest gap ended, in seconds from Begin: at the end of a phase, it is the
  // phase's last work (starting the run) rather than one of its steps.
  double LongestEndedAt() const { return FLongestEnd / 1e9; }
  qint64 LongCount() const { return FLongCount; }
  double SecondsSoFar() const { return FClock.nsecsElapsed() / 1e9; }
  qint64 Ticks() const { return FTicks; }

 private:
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0, FLongest = 0, FLongestEnd = 0, FLongCount = 0, FTicks = 0;
};

void Click(QWidget& window, const char* name) {
  auto* button = window.findChild<QAbstractButton*>(name);
  if (!button) {
    std::fprintf(stderr, "no button %s\n", name);
    std::exit(1);
  }
  button->click();
}

void Measure(const fs::path& cache, int count) {
  const std::vector<std::string> files = Inputs(cache, count);
  const std::string home = MakeTempFolder();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/Documents");
  fs::create_directories(home + "/exe/lib");
  fs::copy_file(fs::path(CADENZO_SOURCE_DIR) / "app/lib/profile.xml", home + "/exe/lib/profile.xml");

  double addGap = 0, addSeconds = 0, addGapAt = 0, prepareGap = 0, prepareSeconds = 0, prepareGapAt = 0;
  qint64 addLong = 0, prepareLong = 0;
  int listed = 0, ready = 0;
  {
    TEncoderTasks converter;
    auto window = std::make_unique<TFrmMain>(converter, home + "/exe");
    window->show();
    auto* formats = window->findChild<QComboBox*>("ComboBox1");
    formats->setCurrentIndex(formats->findText("MP3"));
    QCoreApplication::processEvents();

    TGapRecorder gaps;
    window->ChooseFiles = [&] { return files; };
    gaps.Begin();
    Click(*window, "btnAdd");
    addSeconds = gaps.SecondsSoFar();
    gaps.End();
    addGap = gaps.LongestMs();
    addGapAt = gaps.LongestEndedAt();
    addLong = gaps.LongCount();
    listed = window->State().intItems();

    gaps.Begin();
    Click(*window, "btnConvert");
    prepareSeconds = gaps.SecondsSoFar();
    gaps.End();
    prepareGap = gaps.LongestMs();
    prepareGapAt = gaps.LongestEndedAt();
    prepareLong = gaps.LongCount();
    ready = window->State().RunningTasks();
    window.reset();  // stops the run and takes its outputs away
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  std::printf("%6d files | Add: %6.1f s, longest gap %8.1f ms (ended at %.1f s), %lld over %d ms, %d listed | "
              "Convert's preparation: %6.1f s, longest gap %8.1f ms (ended at %.1f s), %lld over %d ms, %d tasks\n",
              count, addSeconds, addGap, addGapAt, static_cast<long long>(addLong), TGapRecorder::kLong, listed,
              prepareSeconds, prepareGap, prepareGapAt, static_cast<long long>(prepareLong), TGapRecorder::kLong,
              ready);
  std::fflush(stdout);
}

std::vector<int> ParseSizes(const char* text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) sizes.push_back(std::atoi(item.c_str()));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> sizes = ParseSizes(argc > 1 ? argv[1] : "5000,20000");
  const fs::path cache = argc > 2 ? argv[2] : (fs::temp_directory_path() / "cadenzo-window-gap");
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::printf("open-file limit %llu; 3 s WAV, %d Hz mono; timer tick %d ms\n",
              static_cast<unsigned long long>(files.rlim_cur), kRate, TGapRecorder::kTick);
  QApplication app(argc, argv);
  InstallMainThreadBridge();
  PrepareProcess();
  for (int count : sizes) Measure(cache, count);
  RemoveMainThreadBridge();
  return 0;
}
