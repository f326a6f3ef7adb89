// Start-up on a fresh or prepared home: the settings file and the folders it names, the
// saved format, the preset file beside the executable, and what a failure leaves behind.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>
#include <filesystem>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTableWidget>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppTestSupport.h"
#include "app/CutterWindow.h"
#include "app/JoinWindow.h"
#include "app/SettingsDialog.h"
#include "app/TagsWindow.h"
#include "platform/MainThread.h"
#include "tests/common/LibraryGate.h"
#include "app/AboutWindow.h"
#include "app/MainState.h"
#include "app/MainWindow.h"
#include "app/Program.h"
#include "Src/runtime/FFLoad.h"

using namespace app_test;

namespace {

// On a fresh start, the settings file is written with three folders under Documents/Cadenzo and
// each folder is created; the format list has six entries with entry 0 (MP3) selected, and AVlib
// points at the lib/ folder beside the executable.
TEST(Startup, FirstStartCreatesTheFoldersAndRecordsThem) {
  TTempHome home;
  std::filesystem::remove_all(home.Config());  // a fresh account may not have one yet
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  const std::string base = home.Documents() + "/Cadenzo";
  // The expected text is the whole file: a [Value] section with OutputDir, JoinDir and ConvertDir
  // in that order, each line ending in a newline, and no AudioFormat key.
  EXPECT_EQ(ReadFile(home.SettingsFile()), "[Value]\nOutputDir=" + base + "/Cut\nJoinDir=" + base +
                                               "/Join\nConvertDir=" + base + "/Convert\n");
  for (const char* sub : {"/Cut", "/Join", "/Convert"}) EXPECT_TRUE(IsFolder(base + sub)) << sub;
  auto* formats = win.findChild<QComboBox*>("ComboBox1");
  ASSERT_NE(formats, nullptr);
  EXPECT_EQ(formats->count(), 6);
  EXPECT_EQ(formats->currentIndex(), 0);
  EXPECT_EQ(win.findChild<QLineEdit*>("Edit7")->text().toStdString(), base + "/Convert");
  EXPECT_EQ(win.State().AVlib, home.Root() + "/exe/lib/");
  EXPECT_EQ(win.State().LFileExt, ".mp3");
  EXPECT_EQ(win.State().LAudioCodec, "libmp3lame");
  EXPECT_EQ(win.windowTitle(), "Cadenzo");
  EXPECT_EQ(win.size(), QSize(865, 470));
}

// A saved AudioFormat=2 selects the third entry, M4R, which also becomes sVideoProfile, and the
// key is still in the file when start-up has rewritten it.
TEST(Startup, SavedFormatIsSelectedAndKept) {
  TTempHome home;
  std::filesystem::create_directories(home.Config() + "/Cadenzo");
  WriteFile(home.SettingsFile(), "[Value]\nAudioFormat=2\n");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  auto* formats = win.findChild<QComboBox*>("ComboBox1");
  EXPECT_EQ(formats->currentIndex(), 2);
  EXPECT_EQ(formats->currentText(), "M4R");
  EXPECT_EQ(win.State().sVideoProfile, "M4R");
  EXPECT_NE(ReadFile(home.SettingsFile()).find("AudioFormat=2\n"), std::string::npos);
}

// Parameterised over AudioFormat values that are not an index into the six entries; each one must
// leave entry 0 selected.
class BadSavedFormat : public ::testing::TestWithParam<const char*> {};

TEST_P(BadSavedFormat, SelectsTheFirstEntry) {
  TTempHome home;
  std::filesystem::create_directories(home.Config() + "/Cadenzo");
  WriteFile(home.SettingsFile(), std::string("[Value]\nAudioFormat=") + GetParam() + "\n");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  EXPECT_EQ(win.findChild<QComboBox*>("ComboBox1")->currentIndex(), 0);
}

// The values are a non-number, 6 (one past the last index), 99, a negative number, a number
// followed by letters, and an empty value.
INSTANTIATE_TEST_SUITE_P(Values, BadSavedFormat, ::testing::Values("x", "6", "99", "-1", "1x", ""));

// The section and keys are matched without regard to case, so [value] and convertdir are read; a
// folder named there that does not exist is used as given and is not created, and an empty
// OutputDir gets the default.
TEST(Startup, FoldersNamedInTheFileAreUsedAsTheyAre) {
  TTempHome home;
  std::filesystem::create_directories(home.Config() + "/Cadenzo");
  const std::string missing = home.Root() + "/nowhere/out";
  WriteFile(home.SettingsFile(), "; kept\n[value]\nconvertdir=" + missing + "\nOutputDir=\n");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  EXPECT_EQ(win.State().ConvertDir, missing);
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string text = ReadFile(home.SettingsFile());
  // An rfind at position 0 that returns 0 means the text starts with that prefix: the comment line
  // and the lines that were read are kept first, in their own spelling.
  EXPECT_EQ(text.rfind("; kept\n[value]\nconvertdir=" + missing + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("OutputDir=" + home.Documents() + "/Cadenzo/Cut"), std::string::npos) << text;
}

// The Documents folder comes from user-dirs.dirs in the config folder, with $HOME replaced by the
// test home, so JoinDir lies under Papers and is created there.
TEST(Startup, DocumentsFolderComesFromTheUserDirs) {
  TTempHome home;
  WriteFile(home.Config() + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  std::filesystem::create_directories(home.Home() + "/Papers");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  EXPECT_EQ(win.State().JoinDir, home.Home() + "/Papers/Cadenzo/Join");
  EXPECT_TRUE(IsFolder(home.Home() + "/Papers/Cadenzo/Join"));
}

// An empty preset text gives no format entries and an empty codec and extension, yet the folders
// are still set up and no AudioFormat key is written.
TEST(Startup, WithoutPresetFileTheListIsEmptyAndTheRestRuns) {
  TTempHome home;
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(""));
  EXPECT_EQ(win.findChild<QComboBox*>("ComboBox1")->count(), 0);
  EXPECT_EQ(win.State().LAudioCodec, "");
  EXPECT_EQ(win.State().LFileExt, "");
  EXPECT_TRUE(IsFolder(home.Documents() + "/Cadenzo/Convert"));
  EXPECT_EQ(ReadFile(home.SettingsFile()).find("AudioFormat"), std::string::npos);
}

// A preset text cut off inside its tags cannot be parsed, so the failure is logged and FormatNames
// stays empty; TMainState is started on its own here, without a window.
TEST(Startup, BrokenPresetFileIsLoggedAndListsNothing) {
  TTempHome home;
  TFFLogger logger;
  TLogRecorder log(logger);
  TFakeConverter conv;
  TMainState state(conv);
  state.Startup(home.ExeFolder("<profile><presets><preset groups='audio' desc='A'>"));
  EXPECT_TRUE(state.FormatNames().empty());
  EXPECT_TRUE(log.Contains("Cannot read the preset file")) << log.All();
}

// Documents is made a regular file, so the folder below it cannot be created; the failure is
// logged with the path in quotes, yet outputdir and the settings file still name that path.
TEST(Startup, FoldersThatCannotBeCreatedAreLoggedAndStillUsed) {
  TTempHome home;
  // A path below a regular file cannot be created, even by root.
  std::filesystem::remove_all(home.Documents());
  WriteFile(home.Documents(), "not a folder");
  TFFLogger logger;
  TLogRecorder log(logger);
  TFakeConverter conv;
  TMainState state(conv);
  state.Startup(home.ExeFolder(ShippedProfile()));
  const std::string cut = home.Documents() + "/Cadenzo/Cut";
  EXPECT_TRUE(log.Contains("Cannot create the folder \"" + cut + "\"")) << log.All();
  EXPECT_EQ(state.outputdir, cut);
  EXPECT_NE(ReadFile(home.SettingsFile()).find("OutputDir=" + cut), std::string::npos);
}

// XDG_CONFIG_HOME points at a regular file, so neither the settings folder (logged with its
// trailing slash) nor the settings file can be made; both failures are logged and the default
// folders are still derived.
TEST(Startup, SettingsFolderThatCannotBeCreatedIsLogged) {
  TTempHome home;
  const std::string blocker = home.Root() + "/config-file";
  WriteFile(blocker, "x");
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  TFFLogger logger;
  TLogRecorder log(logger);
  TFakeConverter conv;
  TMainState state(conv);
  state.Startup(home.ExeFolder(ShippedProfile()));
  EXPECT_TRUE(log.Contains("Cannot create the folder \"" + blocker + "/Cadenzo/\"")) << log.All();
  EXPECT_TRUE(log.Contains("Cannot write the settings file")) << log.All();
  EXPECT_EQ(state.ConvertDir, home.Documents() + "/Cadenzo/Convert");  // defaults still work
}

// With the third constructor argument true and the window shown, the libraries load once; after a
// further 50 ms there is still no second load, and a file added afterwards is probed for its
// 2-second duration.
TEST(Startup, LibrariesLoadOnceWhileTheWindowIsUp) {
  TTempHome home;
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()), true);
  win.show();
  // Waits up to 10000 ms for the first finished load.
  ASSERT_TRUE(platform::WaitDraining([&] { return conv.LoadsDone > 0; }, 10000));
  EXPECT_EQ(conv.LibraryLoads, 1);
  QTest::qWait(50);
  EXPECT_EQ(conv.LibraryLoads, 1);
  const std::string file = home.Media("a.wav");
  win.State().AddFile(file);
  EXPECT_EQ(win.State().Grid().Cell(gcDuration, 0), "00:00:02.000");
}

// The libraries load on a worker: meanwhile the window answers (its settings dialog opens at
// once), and each button that needs them waits for the load, with a wait cursor only while
// it waits.
TEST(Startup, ButtonsThatNeedTheLibrariesWaitForTheLoadAndTheRestAnswersAtOnce) {
  // Each of the five buttons gets a fresh home, converter and window, so each click meets a load
  // that has not finished yet.
  for (const char* button : {"btnAdd", "btnConvert", "btnCutter", "btnMerger", "btnID3Editor"}) {
    SCOPED_TRACE(button);
    TTempHome home;
    TFakeConverter conv;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> loading{false};
    std::thread::id loader;
    const std::thread::id mainThread = std::this_thread::get_id();
    // BeforeLoad runs as a load starts: it records the loading thread, sets the loading flag and,
    // on a worker, blocks until openGate sets open, which keeps the load unfinished while the test
    // clicks.
    conv.BeforeLoad = [&] {
      loader = std::this_thread::get_id();
      loading = true;
      if (loader == mainThread) return;  // waiting there would hang the test
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return open; });
    };
    auto openGate = [&] {
      std::lock_guard<std::mutex> lock(m);
      open = true;
      cv.notify_all();
    };
    const std::string media = home.Media("a.wav");
    {
      TFrmMain win(conv, home.ExeFolder(ShippedProfile()), true);
      TFrmOption option(&win);
      TFrmCut cut(&win);
      TFrmJoin join(&win);
      TFrmTags tags(&win);
      win.SetOptionWindow(&option);
      win.SetCutWindow(&cut);
      win.SetJoinWindow(&join);
      win.SetTagsWindow(&tags);
      win.ChooseFiles = [] { return std::vector<std::string>(); };
      win.show();
      // Polls up to 500 times every 10 ms (5 s) for the load to begin, then checks that it began
      // off the main thread.
      for (int i = 0; i < 500 && !loading; ++i) QTest::qWait(10);
      ASSERT_TRUE(loading);
      EXPECT_NE(loader, std::this_thread::get_id());

      // btnSetting does not need the libraries: its dialog is visible at once, with no override
      // cursor and with LoadsDone still 0.
      QTest::mouseClick(win.findChild<QAbstractButton*>("btnSetting"), Qt::LeftButton);
      EXPECT_TRUE(option.isVisible());
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      EXPECT_EQ(conv.LoadsDone, 0);
      option.hide();

      // Listed before the libraries are there: probing it fails, the row is still there.
      win.State().AddFile(media);
      win.findChild<QTableWidget*>("Grid2")->setCurrentCell(0, 0);
      // Opens the gate from another thread once the window waits: only a waiting main thread
      // runs the queued call.
      std::atomic<int> cursorWhileWaiting{-1};
      std::atomic<bool> opened{false};
      // The cursor shape seen while the window waits is recorded, or -2 if no override cursor was
      // set; -1 remains if the queued call never ran.
      std::thread opener([&] {
        platform::Synchronize([&] {
          const QCursor* c = QApplication::overrideCursor();
          cursorWhileWaiting = c ? c->shape() : -2;
        });
        opened = true;
        openGate();
      });
      // The click must block until the load finishes; if it returned before the opener ran, opened
      // is still false and waited records that, and WaitDraining then lets the opener finish so
      // that join returns.
      QTest::mouseClick(win.findChild<QAbstractButton*>(button), Qt::LeftButton);
      const bool waited = opened;
      if (!waited) platform::WaitDraining([&] { return opened.load(); }, 10000);
      opener.join();
      EXPECT_TRUE(waited) << "acted before the libraries were loaded";
      EXPECT_EQ(cursorWhileWaiting, Qt::WaitCursor);
      EXPECT_EQ(QApplication::overrideCursor(), nullptr);
      EXPECT_EQ(conv.LoadsDone, 1);
    }
    // After the window's scope ends, the gate is opened again so that a load still blocked in
    // BeforeLoad can finish.
    openGate();
  }
}

// The program as main() starts it, with a library load that does not end until the test says
// so: the main window and every other window are built, and the main window answers a click,
// while the libraries are still loading. Nothing on the main thread may wait for the load.
TEST(Startup, TheProgramsWindowsComeUpAndAnswerWhileALibraryLoadIsStillGoingOn) {
  TTempHome home;
  const std::string exe = home.ExeFolder(ShippedProfile());
  // Libraries an earlier test of this process loaded would not be loaded again.
  FFLoader.Unload(AllLibraries);
  // The gate stands on the avCodec library file in the executable's lib folder and gives up after
  // 30 s; Held reports that a load has reached it and is being held there.
  test_gate::TLibraryGate gate(exe + "/lib/" + FFLoader.GetLibraryName(avCodec), std::chrono::seconds(30));
  {
    TProgram program(exe);
    TFrmMain& win = program.Main();
    TLogRecorder log(FFLogger());  // the window's own logger
    win.show();
    // Waits until the load is held at the gate or the gate's time has run out, and then requires
    // that it is held.
    ASSERT_TRUE(platform::WaitDraining([&] { return gate.Held() || gate.Over(); }, 30000));
    ASSERT_TRUE(gate.Held()) << "the libraries were never loaded from the library folder";
    // While the load is held, a click on btnSetting shows FrmOption, found among the window's
    // children by object name; a gate that has not timed out shows that nothing waited for the
    // load.
    QTest::mouseClick(win.findChild<QAbstractButton*>("btnSetting"), Qt::LeftButton);
    auto* option = win.findChild<TFrmOption*>("FrmOption");
    ASSERT_NE(option, nullptr);
    EXPECT_TRUE(option->isVisible());
    EXPECT_FALSE(gate.TimedOut()) << "the windows waited for the library load";
    // The gate is released and the load awaited before the program is destroyed at the end of the
    // scope.
    gate.Release();
    win.State().WaitForLibraries();
    // The load went through the gate: an empty file is no library.
    EXPECT_TRUE(log.Contains("Load library " + exe + "/lib/" + FFLoader.GetLibraryName(avCodec))) << log.All();
  }
}

// The About window shows the version and the name, and has its title and a fixed size of 298x226.
TEST(About, ShowsTheVersion) {
  TTempHome home;
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  TfrmAbout about(&win);
  EXPECT_EQ(about.findChild<QLabel*>("lblVersion")->text(), "Version 1.1.3");
  EXPECT_EQ(about.findChild<QLabel*>("lblName")->text(), "Cadenzo");
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.size(), QSize(298, 226));
}

// The build copies the shipped preset file to app/lib/profile.xml beside the program; the test is
// skipped when the program itself is missing.
TEST(Build, PresetFileLiesBesideTheProgram) {
  const std::string built = std::string(CADENZO_BINARY_DIR) + "/app/lib/profile.xml";
  if (!std::filesystem::exists(std::string(CADENZO_BINARY_DIR) + "/app/cadenzo"))
    GTEST_SKIP() << "the program itself was not built";
  EXPECT_EQ(ReadFile(built), ShippedProfile());
}

}  // namespace
