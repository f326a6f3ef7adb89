// Start-up on a fresh or prepared home: the settings file and the folders it names, the
// saved format, the preset file beside the executable, and what a failure leaves behind.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>
#include <filesystem>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/AboutWindow.h"
#include "app/MainState.h"
#include "app/MainWindow.h"

using namespace app_test;

namespace {

TEST(Startup, FirstStartCreatesTheFoldersAndRecordsThem) {
  TTempHome home;
  std::filesystem::remove_all(home.Config());  // a fresh account may not have one yet
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  const std::string base = home.Documents() + "/Cadenzo";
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

class BadSavedFormat : public ::testing::TestWithParam<const char*> {};

TEST_P(BadSavedFormat, SelectsTheFirstEntry) {
  TTempHome home;
  std::filesystem::create_directories(home.Config() + "/Cadenzo");
  WriteFile(home.SettingsFile(), std::string("[Value]\nAudioFormat=") + GetParam() + "\n");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  EXPECT_EQ(win.findChild<QComboBox*>("ComboBox1")->currentIndex(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, BadSavedFormat, ::testing::Values("x", "6", "99", "-1", "1x", ""));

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
  EXPECT_EQ(text.rfind("; kept\n[value]\nconvertdir=" + missing + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("OutputDir=" + home.Documents() + "/Cadenzo/Cut"), std::string::npos) << text;
}

TEST(Startup, DocumentsFolderComesFromTheUserDirs) {
  TTempHome home;
  WriteFile(home.Config() + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  std::filesystem::create_directories(home.Home() + "/Papers");
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()));
  EXPECT_EQ(win.State().JoinDir, home.Home() + "/Papers/Cadenzo/Join");
  EXPECT_TRUE(IsFolder(home.Home() + "/Papers/Cadenzo/Join"));
}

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

TEST(Startup, LibrariesLoadOnceTheWindowIsShown) {
  TTempHome home;
  TFakeConverter conv;
  TFrmMain win(conv, home.ExeFolder(ShippedProfile()), true);
  EXPECT_EQ(conv.LibraryLoads, 0);
  win.show();
  for (int i = 0; i < 500 && conv.LibraryLoads == 0; ++i) QTest::qWait(10);
  EXPECT_EQ(conv.LibraryLoads, 1);
  QTest::qWait(50);
  EXPECT_EQ(conv.LibraryLoads, 1);
  const std::string file = home.Media("a.wav");
  win.State().AddFile(file);
  EXPECT_EQ(win.State().Grid().Cell(gcDuration, 0), "00:00:02.000");
}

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

TEST(Build, PresetFileLiesBesideTheProgram) {
  const std::string built = std::string(CADENZO_BINARY_DIR) + "/app/lib/profile.xml";
  if (!std::filesystem::exists(std::string(CADENZO_BINARY_DIR) + "/app/cadenzo"))
    GTEST_SKIP() << "the program itself was not built";
  EXPECT_EQ(ReadFile(built), ShippedProfile());
}

}  // namespace
