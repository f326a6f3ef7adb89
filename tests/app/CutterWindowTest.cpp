// The Cutter window on files made by ffmpeg, driven by its widgets' names: a cut of 1:00.000
// to 1:30.500 as MP3 under the free names, fades measured in the decoded output, a ringtone
// written as MP4 and renamed without replacing anything, the range bar and the step buttons,
// a field that cannot be read, and the preview played through SDL's disk driver with the
// position moving inside the range.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "WindowTestSupport.h"
#include "app/CutterWindow.h"
#include "app/Program.h"
#include "app/RangeBar.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

// Sets an environment variable for the life of the object.
struct TScopedEnv {
  std::string name, old;
  bool had;
  TScopedEnv(const char* n, const std::string& value) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    ::setenv(n, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// SDL's disk driver in place of a sound card, paced at about real time (46 ms a buffer).
struct TDiskAudio {
  explicit TDiskAudio(const std::string& file)
      : driver("SDL_AUDIODRIVER", "disk"), out("SDL_DISKAUDIOFILE", file), delay("SDL_DISKAUDIODELAY", "46") {}
  TScopedEnv driver, out, delay;
};

struct CutterWindow : TWindowFixture {
  std::unique_ptr<TFrmCut> cutter;

  void SetUp() override {
    TWindowFixture::SetUp();
    cutter = std::make_unique<TFrmCut>(win.get());
    win->SetCutWindow(cutter.get());
  }
  void TearDown() override {
    cutter.reset();
    TWindowFixture::TearDown();
  }

  // A mono sine of `seconds` at a low rate, to keep long sources small and quick.
  std::string Tone(const std::string& name, int seconds, int rate = 16000) {
    const std::string path = home.Root() + "/media/" + name;
    std::string out;
    EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                               std::to_string(rate) + ":duration=" + std::to_string(seconds) + " -ac 1 " +
                               Quote(path) + " 2>&1",
                           &out))
        << out;
    return path;
  }
  // Selects `path` in the main window's list and presses "Cutter" there.
  void OpenOn(const std::string& path) {
    AddByDialog({path});
    SelectRow(win->State().intItems() - 1);
    Click("btnCutter");
    ASSERT_TRUE(cutter->isVisible());
    ASSERT_EQ(Edit("Edit5")->text().toStdString(), path);
  }
  QLineEdit* Edit(const char* name) {
    auto* e = cutter->findChild<QLineEdit*>(name);
    EXPECT_NE(e, nullptr) << name;
    return e;
  }
  void Type(const char* name, const std::string& text) {
    QLineEdit* e = Edit(name);
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    QTest::keyClicks(e, QString::fromStdString(text));
  }
  void Press(const char* name) {
    auto* b = cutter->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  TRangeBar* Bar() { return cutter->findChild<TRangeBar*>("RangeBar1"); }
  // Presses Cut and waits for the run's end; the output's path.
  std::string CutAndWait() {
    Press("btnCut");
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
    EXPECT_TRUE(platform::WaitDraining([&] { return !cutter->State().Encoder().Working(); }, 120000));
    return cutter->State().OutputName();
  }
  std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    EXPECT_TRUE(RunCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + Quote(path), &out)) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Seconds of 16-bit mono samples that ffmpeg decodes from a file.
double DecodedSeconds(const std::string& path, int rate) {
  std::string out;
  EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -f s16le -ac 1 -ar " + std::to_string(rate) +
                         " - | wc -c", &out)) << out;
  return std::stod(out) / 2 / rate;
}

TEST_F(CutterWindow, CutsTheRangeAsMp3IntoTheCutterFolderUnderAFreeName) {
  const std::string source = Tone("talk.wav", 95);
  OpenOn(source);
  EXPECT_EQ(Edit("Edit2")->text(), "00:01:35.000");
  EXPECT_EQ(Edit("Edit6")->text().toStdString(), win->State().outputdir);
  Type("Edit1", "00:01:00.000");
  Type("Edit2", "00:01:30.500");
  EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "00:00:30.500");
  EXPECT_EQ(Bar()->Begin(), 316);
  EXPECT_EQ(Bar()->End(), 476);
  EXPECT_EQ(cutter->State().CutOptions(), " -vn -ss 60 -t 30.5 -c:a libmp3lame");

  const std::string out = CutAndWait();
  EXPECT_EQ(out, win->State().outputdir + "/talk_(new).mp3");
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(Probe(out, "stream=codec_name"), "mp3");
  // Decoded (the encoder's delay and padding dropped, as its header says), it lasts the
  // range to within one MP3 frame, 576 samples at 16 kHz. ffprobe counts whole frames with
  // the delay and padding in them, as it does for the ffmpeg tool's own cut of this range.
  const double frame = 576.0 / 16000;
  EXPECT_NEAR(DecodedSeconds(out, 16000), 30.5, frame);
  const double probed = std::stod(Probe(out, "format=duration"));
  EXPECT_GE(probed, 30.5 - frame);
  EXPECT_LE(probed, 30.5 + 3 * frame);
  EXPECT_FALSE(cutter->findChild<QProgressBar*>("ProgressBar1")->isVisible());

  EXPECT_EQ(CutAndWait(), win->State().outputdir + "/talk_(new_1).mp3");
  EXPECT_TRUE(fs::exists(win->State().outputdir + "/talk_(new_1).mp3"));
}

// RMS of each 100 ms of a file decoded to 16-bit mono.
std::vector<double> Levels(const std::string& path, int rate) {
  const std::string raw = path + ".raw";
  std::string out;
  EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) + " -f s16le -ac 1 -ar " +
                         std::to_string(rate) + " " + Quote(raw) + " 2>&1", &out)) << out;
  const std::string pcm = ReadFile(raw);
  const size_t window = size_t(rate) / 10, samples = pcm.size() / 2;
  std::vector<double> levels;
  for (size_t w = 0; (w + 1) * window <= samples; ++w) {
    double sum = 0;
    for (size_t i = w * window; i < (w + 1) * window; ++i) {
      const int16_t s = int16_t(uint8_t(pcm[2 * i]) | (uint8_t(pcm[2 * i + 1]) << 8));
      sum += double(s) * s;
    }
    levels.push_back(std::sqrt(sum / double(window)));
  }
  return levels;
}

TEST_F(CutterWindow, FadesRiseFromSilenceAndFallToSilenceWithASteadyMiddle) {
  OpenOn(Tone("song.wav", 42));
  Type("Edit1", "00:00:10.000");
  Type("Edit2", "00:00:40.000");
  Press("chkFadeIn");
  Press("chkFadeOut");
  EXPECT_TRUE(Edit("Edit3")->isEnabled());
  Type("Edit3", "2000");
  Type("Edit4", "3000");
  cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(1);  // WAV: no encoder delay to allow for
  const std::string out = CutAndWait();
  EXPECT_EQ(out, win->State().outputdir + "/song_(new).wav");
  const std::vector<double> lv = Levels(out, 16000);
  ASSERT_NEAR(double(lv.size()), 300.0, 1.0);  // 30 s in 100 ms windows

  // The middle is steady: that is the tone's full level.
  double steady = 0;
  for (size_t w = 30; w < 260; ++w) steady += lv[w];
  steady /= 230;
  ASSERT_GT(steady, 1000.0);
  for (size_t w = 25; w < 265; ++w) EXPECT_NEAR(lv[w], steady, steady * 0.05) << "window " << w;
  // The first 2 s rise from silence to the full level, the last 3 s fall back to silence.
  EXPECT_LT(lv[0], steady * 0.1);
  for (size_t w = 1; w < 20; ++w) EXPECT_GT(lv[w], lv[w - 1]) << "window " << w;
  EXPECT_GT(lv[19], steady * 0.9);
  EXPECT_NEAR(lv[10], steady * 0.525, steady * 0.06);  // halfway through the fade-in
  const size_t n = lv.size();
  EXPECT_GT(lv[n - 30], steady * 0.9);
  for (size_t w = n - 29; w < n; ++w) EXPECT_LT(lv[w], lv[w - 1]) << "window " << w;
  EXPECT_LT(lv[n - 1], steady * 0.1);
}

TEST_F(CutterWindow, ARingtoneIsAnMp4RenamedWithoutReplacingAnything) {
  OpenOn(Tone("ring.wav", 4, 44100));
  Type("Edit1", "00:00:01.000");
  Type("Edit2", "00:00:02.000");
  cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(2);
  const std::string dir = win->State().outputdir;
  EXPECT_EQ(CutAndWait(), dir + "/ring_(new).m4a");
  EXPECT_FALSE(fs::exists(dir + "/ring_(new).m4a"));
  ASSERT_TRUE(fs::exists(dir + "/ring_(new).m4r"));
  EXPECT_NE(Probe(dir + "/ring_(new).m4r", "format=format_name").find("mp4"), std::string::npos);
  EXPECT_EQ(Probe(dir + "/ring_(new).m4r", "stream=codec_name"), "aac");

  // A name is taken when either its .m4a or its .m4r exists; those files stay as they were.
  WriteFile(dir + "/ring_(new_1).m4a", "someone's m4a");
  WriteFile(dir + "/ring_(new_2).m4r", "someone's m4r");
  EXPECT_EQ(CutAndWait(), dir + "/ring_(new_3).m4a");
  EXPECT_TRUE(fs::exists(dir + "/ring_(new_3).m4r"));
  EXPECT_EQ(ReadFile(dir + "/ring_(new_1).m4a"), "someone's m4a");
  EXPECT_EQ(ReadFile(dir + "/ring_(new_2).m4r"), "someone's m4r");
  EXPECT_FALSE(fs::exists(dir + "/ring_(new_1).m4r"));
}

TEST_F(CutterWindow, TheRingtoneRenameKeepsARingtoneThatAppearedMeanwhile) {
  OpenOn(Tone("ring.wav", 4, 44100));
  Type("Edit2", "00:00:01.000");
  cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(2);
  const std::string dir = win->State().outputdir;
  Press("btnCut");
  // Made while the cut runs, before its rename.
  WriteFile(dir + "/ring_(new).m4r", "made meanwhile");
  ASSERT_TRUE(platform::WaitDraining([&] { return !cutter->State().Encoder().Working(); }, 120000));
  EXPECT_EQ(ReadFile(dir + "/ring_(new).m4r"), "made meanwhile");
  EXPECT_TRUE(fs::exists(dir + "/ring_(new).m4a"));
}

// The cut's .m4a was replaced by a file of the user's before the cut's end was handled: only
// the file the cut created may become the ringtone. The user's file stays as it is, no
// ringtone appears, and the message says what happened.
TEST_F(CutterWindow, ARingtoneWhoseM4aWasReplacedDuringTheCutKeepsTheUsersFile) {
  OpenOn(Tone("ring.wav", 4, 44100));
  Type("Edit2", "00:00:01.000");
  cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(2);
  const std::string dir = win->State().outputdir;
  const std::string m4a = dir + "/ring_(new).m4a";
  Press("btnCut");
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_TRUE(fs::exists(m4a));
  // Put in place before the end is handled, which needs the main thread.
  WriteFile(dir + "/users.tmp", "the user's file");
  fs::rename(dir + "/users.tmp", m4a);
  ASSERT_TRUE(platform::WaitDraining([&] { return !cutter->State().Encoder().Working(); }, 120000));
  QCoreApplication::processEvents();  // the message is shown once the end is handled
  EXPECT_EQ(ReadFile(m4a), "the user's file");
  EXPECT_FALSE(fs::exists(dir + "/ring_(new).m4r"));
  ASSERT_EQ(errors.size(), 1u);
  // Replaced before the cut wrote its header, the file is refused by the engine, which never
  // writes into a file that took the place of its own, and the cut fails naming it; replaced
  // later, the cut finishes into its own file and only the rename is refused.
  const bool refusedByTheCut =
      errors[0].find("did not finish: File \"" + m4a + "\" was replaced by another file") !=
      std::string::npos;
  const bool refusedAtTheRename =
      errors[0].rfind("The ringtone " + m4a + " was replaced by another file during the cut", 0) == 0;
  EXPECT_TRUE(refusedByTheCut || refusedAtTheRename) << errors[0];
}

// The Cutter goes (the program is closed) after its cut has finished but before the cut's end
// has reached it: the cut is finished, and it stays, whole, under the name the user gets.
TEST_F(CutterWindow, AFinishedCutStaysWhenTheCutterGoesBeforeItsEndArrives) {
  const std::string source = Tone("kept.wav", 3, 44100);
  const struct {
    int format;
    const char* written;  // the file the cut writes
    const char* final;    // the file the user gets
  } cases[] = {{0, ".mp3", ".mp3"}, {2, ".m4a", ".m4r"}};
  FFLogger().SetOnLog(nullptr);  // only the cut's end may reach the main thread
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final);
    cutter = std::make_unique<TFrmCut>(win.get());
    win->SetCutWindow(cutter.get());
    OpenOn(source);
    cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(c.format);
    cutter->State().Encoder().OnProgress = nullptr;
    const std::string stem = win->State().outputdir + "/kept_(new)";
    {
      TFirstPost post;
      Press("btnCut");
      ASSERT_TRUE(errors.empty()) << errors.front();
      ASSERT_EQ(cutter->State().OutputName(), stem + c.written);
      ASSERT_TRUE(post.Wait(60));
      win->SetCutWindow(nullptr);
      cutter.reset();
    }
    platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
    ASSERT_TRUE(fs::exists(stem + c.final));
    if (std::string(c.written) != c.final) {
      EXPECT_FALSE(fs::exists(stem + c.written));
    }
    EXPECT_NEAR(DecodedSeconds(stem + c.final, 44100), 3.0, 0.05);
  }
}

TEST_F(CutterWindow, TheBarAndTheStepButtonsFollowEachOther) {
  OpenOn(Tone("bar.wav", 10));
  TRangeBar* bar = Bar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isEnabled());
  // Dragging the begin thumb past the end thumb stops it there and rewrites the field.
  cutter->resize(cutter->size());
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->XOfStep(0), bar->height() / 2));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->XOfStep(100), bar->height() / 2));
  EXPECT_EQ(bar->Begin(), 100);
  EXPECT_EQ(Edit("Edit1")->text(), "00:00:02.000");
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->XOfStep(500), bar->height() / 2));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(bar->XOfStep(50), bar->height() / 2));
  EXPECT_EQ(bar->End(), 100);
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:02.000");
  EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "00:00:00.000");

  // Neither step button opens the range past the source, nor lets a thumb pass the other.
  Press("btnBeginUp");
  EXPECT_EQ(Edit("Edit1")->text(), "00:00:02.000");
  Press("btnEndDown");
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:02.000");
  Press("btnEndUp");
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:02.200");
  EXPECT_EQ(bar->End(), 110);
  Press("btnBeginDown");
  EXPECT_EQ(Edit("Edit1")->text(), "00:00:01.800");
  EXPECT_EQ(bar->Begin(), 90);
  Type("Edit2", "00:00:09.900");
  Press("btnEndUp");
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:09.900");
  EXPECT_EQ(bar->End(), 495);
  Type("Edit1", "00:00:00.100");
  Press("btnBeginDown");
  EXPECT_EQ(Edit("Edit1")->text(), "00:00:00.100");
  EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "00:00:09.800");
}

// A thumb dragged past a time typed off the bar's steps stops at that time: the range never
// turns negative, whichever way it is reached.
TEST_F(CutterWindow, DraggingAThumbPastATypedTimeKeepsBeginBeforeEnd) {
  OpenOn(Tone("steps.wav", 10));  // one step is 20 ms
  const struct {
    const char* typed;  // field typed into
    const char* text;   // between two steps
    bool dragBegin;     // which thumb is dragged across it
    int to;
  } cases[] = {{"Edit2", "00:00:05.010", true, 500}, {"Edit1", "00:00:05.005", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Type("Edit1", "00:00:00.000");
    Type("Edit2", "00:00:10.000");
    Type(c.typed, c.text);
    if (c.dragBegin)
      emit Bar()->beginDragged(c.to);
    else
      emit Bar()->endDragged(c.to);
    EXPECT_EQ(Edit("Edit1")->text().toStdString(), c.text);
    EXPECT_EQ(Edit("Edit2")->text().toStdString(), c.text);
    EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "00:00:00.000");
  }
}

// Counts the places `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The message names the source and the file the user gets (a ringtone's .m4r, never the .m4a
// it is written as first), each once, and then the reason.
TEST_F(CutterWindow, ACutThatCannotStartSaysWhy) {
  const std::string source = Tone("fail.wav", 3);
  OpenOn(source);
  // A file where the folder should be: nothing can be written below it.
  const std::string notAFolder = home.Root() + "/plain-file";
  WriteFile(notAFolder, "x");
  win->State().outputdir = notAFolder;
  const struct {
    int format;
    const char* ext;
  } cases[] = {{0, ".mp3"}, {2, ".m4r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    errors.clear();
    cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(c.format);
    Press("btnCut");
    ASSERT_TRUE(platform::WaitDraining([&] { return !cutter->State().Encoder().Working(); }, 60000));
    QCoreApplication::processEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot cut " + source + " into " + notAFolder + "/fail_(new)" + c.ext + ": Not a directory");
    EXPECT_EQ(Occurrences(errors[0], notAFolder), 1u) << errors[0];
    EXPECT_EQ(errors[0].find(".m4a"), std::string::npos) << errors[0];
    EXPECT_FALSE(cutter->findChild<QProgressBar*>("ProgressBar1")->isVisible());
  }
  // A source gone since it was opened: named once too.
  errors.clear();
  fs::remove(source);
  Press("btnCut");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Cannot open " + source + ": ", 0), 0u) << errors[0];
  EXPECT_EQ(Occurrences(errors[0], source), 1u) << errors[0];
}

// A file-size limit stands in for a full disk: the cut starts, its writes fail part way, and
// the message comes with the run's final event. A ringtone's .m4a goes with the failure; a
// file of the user's that bears the first free name stays as it was.
TEST_F(CutterWindow, ACutThatFailsWhileRunningSaysWhy) {
  const std::string source = Tone("full.wav", 30);
  OpenOn(source);
  const std::string dir = win->State().outputdir;
  WriteFile(dir + "/full_(new).m4a", "someone's m4a");
  const struct {
    int format;
    const char* name;
  } cases[] = {{0, "full_(new).mp3"}, {1, "full_(new).wav"}, {2, "full_(new_1).m4r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(c.format);
    PrepareProcess();  // as the program does at start-up
    TFileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.Set());
    Press("btnCut");
    const bool started = errors.empty();
    const bool ended = platform::WaitDraining([&] { return !cutter->State().Encoder().Working(); }, 60000);
    limit.Lift();
    ASSERT_TRUE(started) << errors.front();
    ASSERT_TRUE(ended);
    QCoreApplication::processEvents();  // the message is shown once the final event is handled
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cutting " + source + " into " + dir + "/" + c.name +
                             " did not finish: At least one output file failed to be written trailer: File too large");
    EXPECT_FALSE(cutter->findChild<QProgressBar*>("ProgressBar1")->isVisible());
  }
  // No part of a failed save is left under a name that looks finished.
  for (const char* gone : {"full_(new).mp3", "full_(new).wav", "full_(new).m4r", "full_(new_1).m4a", "full_(new_1).m4r"})
    EXPECT_FALSE(fs::exists(dir + "/" + gone)) << gone;
  EXPECT_EQ(ReadFile(dir + "/full_(new).m4a"), "someone's m4a");
}

// "ulimit -f 300" and a Cut to M4R whose output outgrows it, in a process of its own that
// starts the program as main() does: the program is not ended by the limit's signal, the cut
// fails and says "File too large".
TEST(CutterFileSizeLimit, AWriteBeyondTheLimitFailsTheCutInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child started afresh, not a fork
  TTempHome home;
  const std::string exe = home.ExeFolder(ShippedProfile());
  EXPECT_EXIT(
      {
        const std::string source = home.Media("long.wav", 60.0);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 300 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        SetErrorReport([](QWidget*, const std::string& text) { std::fprintf(stderr, "report: %s\n", text.c_str()); });
        {
          TProgram program(exe);
          program.Main().show();
          program.Main().State().WaitForLibraries();
          TCutterState& cut = program.Cutter().State();
          cut.LoadMP3(source);
          cut.SetFormatIndex(TCutterState::ofM4R);
          cut.Cut();
          platform::WaitDraining([&] { return !cut.Encoder().Working(); }, 60000);
          platform::WaitDraining([] { QCoreApplication::processEvents(); return false; }, 200);
        }
        std::filesystem::remove_all(home.Root());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "report: Cutting .* did not finish: .*File too large");
}

// A source whose name is as long as a file name may be still gets an output name that fits.
TEST_F(CutterWindow, ALongSourceNameIsShortenedToAFileNameThatFits) {
  std::string stem;
  while (stem.size() < 248) stem += "é";  // two bytes each
  const std::string source = Tone(stem + ".wav", 2);
  OpenOn(source);
  const std::string out = CutAndWait();
  ASSERT_TRUE(fs::exists(out)) << out;
  const std::string name = fs::path(out).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.rfind("éé", 0), 0u);
  EXPECT_TRUE(QString::fromStdString(name).toStdString() == name);  // whole UTF-8 sequences
  EXPECT_NE(name.find("_(new)"), std::string::npos);
}

TEST_F(CutterWindow, AFieldThatCannotBeReadIsRedAndRefusesTheCut) {
  OpenOn(Tone("typo.wav", 5));
  Type("Edit1", "00:00:1");
  EXPECT_NE(Edit("Edit1")->styleSheet(), "");
  EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "");
  Press("btnCut");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Begin: \"00:00:1\""), std::string::npos) << errors[0];
  Press("btnPreview");
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_FALSE(cutter->State().isPlay());
  EXPECT_FALSE(cutter->State().Encoder().Working());
  EXPECT_TRUE(fs::is_empty(win->State().outputdir));
  Type("Edit1", "00:00:01.000");
  EXPECT_EQ(Edit("Edit1")->styleSheet(), "");
  EXPECT_EQ(cutter->findChild<QLabel*>("Label5")->text(), "00:00:04.000");

  Press("chkFadeIn");
  Type("Edit3", "two");
  EXPECT_NE(Edit("Edit3")->styleSheet(), "");
  Press("btnCut");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[2].find("Fade In"), std::string::npos) << errors[2];
}

TEST_F(CutterWindow, WithoutASelectionTheCutterOpensEmptyAndOpenLoadsAFile) {
  Click("btnCutter");
  ASSERT_TRUE(cutter->isVisible());
  EXPECT_EQ(Edit("Edit5")->text(), "");
  EXPECT_FALSE(Bar()->isEnabled());
  Press("btnCut");
  ASSERT_EQ(errors.size(), 1u);
  const std::string file = Tone("open.wav", 3);
  cutter->ChooseFile = [file] { return file; };
  Press("btnOpenFile");
  EXPECT_EQ(Edit("Edit5")->text().toStdString(), file);
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:03.000");
  EXPECT_TRUE(Bar()->isEnabled());
}

// A source without audio (a video without sound) is refused when it is loaded, from the main
// window's selection or through "Open...", with the reason; the Cutter keeps what it had.
TEST_F(CutterWindow, ASourceWithoutAudioIsRefusedWhenItIsLoaded) {
  const std::string video = home.Root() + "/media/video.mkv";
  std::string out;
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 " +
                         Quote(video) + " 2>&1", &out)) << out;
  const std::string refused = "\"" + video + "\" holds no audio that Cadenzo can read. Reason: it holds no audio stream.";
  AddByDialog({video});
  SelectRow(0);
  Click("btnCutter");
  QCoreApplication::processEvents();
  ASSERT_TRUE(cutter->isVisible());
  EXPECT_EQ(Edit("Edit5")->text(), "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], refused);
  errors.clear();
  Press("btnCut");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Open a source file first.");

  const std::string good = Tone("good.wav", 3);
  for (const std::string& file : {good, video}) {
    cutter->ChooseFile = [file] { return file; };
    errors.clear();
    Press("btnOpenFile");
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], refused);
  EXPECT_EQ(Edit("Edit5")->text().toStdString(), good);
  EXPECT_EQ(Edit("Edit2")->text(), "00:00:03.000");
  EXPECT_EQ(cutter->State().Duration(), 3000000);
}

TEST_F(CutterWindow, ThePreviewPlaysTheRangeWithThePositionInsideItThenRewinds) {
  const std::string disk = home.Root() + "/disk.raw";
  TDiskAudio audio(disk);
  OpenOn(Tone("preview.wav", 20, 44100));
  Type("Edit1", "00:00:10.000");
  Type("Edit2", "00:00:12.000");
  ASSERT_EQ(Bar()->Begin(), 250);
  ASSERT_EQ(Bar()->End(), 300);

  TCutterState& state = cutter->State();
  std::vector<int> seen;  // the bar's position while the preview plays
  auto sync = state.OnChanged;
  state.OnChanged = [&] {
    sync();
    if (state.isPlay()) seen.push_back(Bar()->Position());
  };
  Press("btnPreview");
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(state.isPlay());
  ASSERT_TRUE(platform::WaitDraining([&] { return !state.isPlay(); }, 30000)) << state.Player().LastErrMsg();
  platform::WaitDraining([] { return false; }, 300);  // whatever else the rewind reports

  ASSERT_GT(seen.size(), 10u);
  int distinct = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i], 250) << i;
    EXPECT_LE(seen[i], 300) << i;
    if (i > 0 && seen[i] != seen[i - 1]) ++distinct;
  }
  EXPECT_GT(distinct, 10) << "the position should move along the range";
  EXPECT_GE(*std::max_element(seen.begin(), seen.end()), 295);
  // At the end of the range the bar is back at its start and the button offers play again.
  EXPECT_EQ(Bar()->Position(), 250);
  EXPECT_EQ(state.PositionStep(), 250);
  EXPECT_FALSE(state.isPlay());
  EXPECT_TRUE(fs::exists(disk) && fs::file_size(disk) > 0) << "nothing reached the audio driver";
  state.OnChanged = sync;
}

TEST_F(CutterWindow, ClosingTheWindowStopsThePreview) {
  TDiskAudio audio(home.Root() + "/disk.raw");
  OpenOn(Tone("close.wav", 20, 44100));
  TCutterState& state = cutter->State();
  Press("btnPreview");
  ASSERT_TRUE(platform::WaitDraining([&] { return state.PositionStep() > 10; }, 30000));
  cutter->close();
  EXPECT_FALSE(state.isPlay());
  EXPECT_TRUE(platform::WaitDraining([&] { return state.Player().PlayState() == psStop; }, 30000));
}

TEST_F(CutterWindow, ClosingTheWindowStopsASaveAndWaitsForIt) {
  OpenOn(Tone("long.wav", 95, 44100));
  Press("btnCut");
  ASSERT_TRUE(cutter->State().Encoder().Working());
  const std::string out = cutter->State().OutputName();
  ASSERT_TRUE(fs::exists(out));
  cutter->close();
  EXPECT_FALSE(cutter->isVisible());
  EXPECT_FALSE(cutter->State().Encoder().Working());
  EXPECT_EQ(cutter->State().Encoder().TasksCount(), 0);
  // Encoding 95 s to MP3 takes far longer than the close: the part written is taken away, and
  // the message says that the close stopped it.
  EXPECT_NE(cutter->State().ProgressValue(), 100);
  EXPECT_FALSE(fs::exists(out));
  QCoreApplication::processEvents();  // the message is shown once the final event is handled
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cutting " + cutter->State().LInFileName() + " into " + out + " was stopped when the Cutter was closed.");
}

// The program is closed during a cut: its main window goes first, then the application closes
// the windows left as it quits. The save stops as when the Cutter is closed, and the message
// says that the program's close stopped it.
TEST_F(CutterWindow, ClosingTheProgramStopsASaveAndSaysSo) {
  OpenOn(Tone("long.wav", 95, 44100));
  Press("btnCut");
  ASSERT_TRUE(cutter->State().Encoder().Working());
  const std::string out = cutter->State().OutputName();
  win->close();
  QApplication::closeAllWindows();
  EXPECT_FALSE(cutter->isVisible());
  EXPECT_FALSE(cutter->State().Encoder().Working());
  EXPECT_FALSE(fs::exists(out));
  QCoreApplication::processEvents();  // the message is shown once the final event is handled
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cutting " + cutter->State().LInFileName() + " into " + out +
                           " was stopped when the program was closed.");
}

// A ringtone's save stopped by closing the window or by the window's end leaves neither its
// .m4a nor a .m4r; a file of the user's that bears the first free name stays, and so does a
// file that somebody put under the .m4a's name while the save ran.
TEST_F(CutterWindow, AStoppedRingtoneSaveLeavesNoFileOfItsOwn) {
  const std::string source = Tone("long.wav", 300, 44100);
  const struct {
    const char* what;
    bool destroy;   // the window goes instead of being closed
    bool replaced;  // a file put in the .m4a's place meanwhile
  } cases[] = {{"close", false, false}, {"destroy", true, false}, {"close after a replacement", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!cutter) {
      cutter = std::make_unique<TFrmCut>(win.get());
      win->SetCutWindow(cutter.get());
    }
    const std::string dir = win->State().outputdir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/long_(new).m4a", "someone's m4a");
    OpenOn(source);
    cutter->findChild<QComboBox*>("cbFormat")->setCurrentIndex(2);
    Press("btnCut");
    ASSERT_TRUE(cutter->State().Encoder().Working());
    const std::string out = dir + "/long_(new_1).m4a";
    ASSERT_EQ(cutter->State().OutputName(), out);
    if (c.replaced) {
      WriteFile(dir + "/elsewhere", "put in its place");
      fs::rename(dir + "/elsewhere", out);
    }
    if (c.destroy) {
      win->SetCutWindow(nullptr);
      cutter.reset();
    } else {
      cutter->close();
      EXPECT_FALSE(cutter->State().Encoder().Working());
    }
    platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
    if (c.replaced)
      EXPECT_EQ(ReadFile(out), "put in its place");
    else
      EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir + "/long_(new_1).m4r"));
    EXPECT_EQ(ReadFile(dir + "/long_(new).m4a"), "someone's m4a");
  }
}

}  // namespace

TEST_F(CutterWindow, DestroyingTheWindowWhilePreviewAndSaveRunEndsBoth) {
  TDiskAudio audio(home.Root() + "/disk.raw");
  OpenOn(Tone("busy.wav", 95, 44100));
  TCutterState& state = cutter->State();
  Press("btnPreview");
  ASSERT_TRUE(platform::WaitDraining([&] { return state.PositionStep() > 10; }, 30000));
  Press("btnCut");
  ASSERT_TRUE(state.Encoder().Working());
  const std::string out = state.OutputName();
  // The player and the encoder report while they stop: nothing of theirs may reach the window
  // or the state after they are gone (the sanitizer build sees any use of freed memory).
  win->SetCutWindow(nullptr);
  cutter.reset();
  platform::WaitDraining([] { return false; }, 300);
  if (fs::exists(out) && fs::file_size(out) > 0) {
    EXPECT_LT(DecodedSeconds(out, 44100), 90.0);
  }
}
