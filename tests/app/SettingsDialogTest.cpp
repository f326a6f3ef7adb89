// The settings dialog: its lists show the preset's choices with the defaults selected, and
// OK, Default and Cancel do what they say, up to the next Convert.
#include <QComboBox>
#include <QLineEdit>
#include <filesystem>

#include "WindowTestSupport.h"
#include "app/SettingsDialog.h"

using namespace app_test;
namespace fs = std::filesystem;

namespace {

// The fixture builds a TFrmOption with the fixture's main window as its parent and registers it
// through SetOptionWindow, so that a click on the main window's btnSetting shows this dialog.
struct Settings : TWindowFixture {
  std::unique_ptr<TFrmOption> dialog;
  void SetUp() override {
    TWindowFixture::SetUp();
    dialog = std::make_unique<TFrmOption>(win.get());
    win->SetOptionWindow(dialog.get());
  }
  void TearDown() override {
    // The dialog is released before the base TearDown runs, so it never outlives the window it was
    // built on and registered with.
    dialog.reset();
    TWindowFixture::TearDown();
  }
  // The combo box is looked up by object name on every call and nothing is cached, so each call
  // sees the dialog's widgets as they are at that moment.
  QComboBox* List(const char* name) { return dialog->findChild<QComboBox*>(name); }
  // Reads every entry's text in list order so a test can compare the whole list at once, for
  // example {"96", "128", "192", "256", "320"} for ComboBox3.
  QStringList Items(const char* name) {
    QStringList items;
    for (int i = 0; i < List(name)->count(); ++i) items << List(name)->itemText(i);
    return items;
  }
  // Clicks a button inside the dialog by its object name, while the fixture's Click presses
  // buttons of the main window.
  void ClickDialog(const char* name) { QTest::mouseClick(dialog->findChild<QAbstractButton*>(name), Qt::LeftButton); }
};

// With start-up's preset (entry 0, MP3), Edit1 shows the format and cannot be edited, ComboBox3
// lists the bit rates with 192 chosen, ComboBox1 shows the codec, ComboBox2 the sample rate and
// ComboBox4 the channel count.
TEST_F(Settings, ShowsThePresetChoicesWithDefaults) {
  Click("btnSetting");
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Setting");
  EXPECT_EQ(dialog->findChild<QLineEdit*>("Edit1")->text(), "MP3");
  EXPECT_FALSE(dialog->findChild<QLineEdit*>("Edit1")->isEnabled());
  EXPECT_EQ(Items("ComboBox3"), QStringList({"96", "128", "192", "256", "320"}));
  EXPECT_EQ(List("ComboBox3")->currentText(), "192");
  EXPECT_EQ(List("ComboBox1")->currentText(), "libmp3lame");
  EXPECT_EQ(List("ComboBox2")->currentText(), "44100");
  EXPECT_EQ(List("ComboBox4")->currentText(), "2");
}

// OK stores 320 and 1 in the main state, so the next Convert's options carry "-b:a 320k" and "-ac
// 1".
TEST_F(Settings, OkChoicesReachTheNextConvertUntilTheFormatChanges) {
  const std::string file = home.Root() + "/media/a.wav";
  WriteTinyWav(file);
  AddByDialog({file});
  Click("btnSetting");
  List("ComboBox3")->setCurrentText("320");
  List("ComboBox4")->setCurrentText("1");
  ClickDialog("btnOK");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(win->State().LAudioBitRate, "320");
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Output.Options, " -vn  -b:a 320k  -ac 1 -ar 44100 -c:a libmp3lame");
  // The first run is ended here, because the second Convert below again expects its task to be the
  // only one in conv.Tasks.
  conv.End(0, false, "stopped");
  conv.EndAll();

  auto* formats = win->findChild<QComboBox*>("ComboBox1");
  // Selecting entry 3 and then entry 0 changes the format twice, which reloads the preset, so the
  // next options fall back to 192k and 2 channels.
  formats->setCurrentIndex(3);
  formats->setCurrentIndex(0);
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Output.Options, " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame");
}

// OK also gives the state the shown format's extension and codec: with OGG selected, the state
// holds .ogg, libvorbis and the chosen 256.
TEST_F(Settings, ChoicesForAnotherFormatBringThatFormatsExtension) {
  // Start-up loads entry 0's preset; the dialog is opened for the format chosen afterwards.
  win->findChild<QComboBox*>("ComboBox1")->setCurrentIndex(3);  // OGG
  Click("btnSetting");
  List("ComboBox3")->setCurrentText("256");
  ClickDialog("btnOK");
  EXPECT_EQ(win->State().LFileExt, ".ogg");
  EXPECT_EQ(win->State().LAudioBitRate, "256");
  EXPECT_EQ(win->State().LAudioCodec, "libvorbis");
}

// Default refills the lists from the preset, so ComboBox3 has 5 entries with 192 chosen and the
// emptied codec list shows libmp3lame again; Cancel then hides the dialog and leaves the state at
// 192 even though 96 was picked.
TEST_F(Settings, DefaultRestoresAndCancelChangesNothing) {
  Click("btnSetting");
  List("ComboBox3")->setCurrentText("96");
  List("ComboBox1")->setCurrentIndex(-1);
  ClickDialog("btnDefault");
  EXPECT_EQ(List("ComboBox3")->currentText(), "192");
  EXPECT_EQ(List("ComboBox1")->currentText(), "libmp3lame");
  EXPECT_EQ(List("ComboBox3")->count(), 5);  // filled anew, not appended
  List("ComboBox3")->setCurrentText("96");
  ClickDialog("btnCancel");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(win->State().LAudioBitRate, "192");
}

// A list with no current entry (index -1) gives OK an empty text for its field, here the sample
// rate, while the other fields keep their values.
TEST_F(Settings, ListWithoutSelectionGivesAnEmptyText) {
  Click("btnSetting");
  List("ComboBox2")->setCurrentIndex(-1);
  ClickDialog("btnOK");
  EXPECT_EQ(win->State().LAudioSampleRate, "");
  EXPECT_EQ(win->State().LAudioCodec, "libmp3lame");
}

// The dialog stays open beside the main window: when the format changes there, it shows the
// new format's choices, and OK gives them to the format shown.
TEST_F(Settings, TheOpenDialogFollowsTheFormatAndOkAppliesToTheFormatShown) {
  const std::string file = home.Root() + "/media/a.wav";
  WriteTinyWav(file);
  AddByDialog({file});
  Click("btnSetting");
  ASSERT_EQ(dialog->findChild<QLineEdit*>("Edit1")->text(), "MP3");
  // Changing the main window's format while the dialog is open refreshes Edit1 and the lists; WAV
  // has no bit rates, so ComboBox3 is empty and the options below have no "-b:a" part.
  win->findChild<QComboBox*>("ComboBox1")->setCurrentIndex(1);  // WAV
  EXPECT_EQ(dialog->findChild<QLineEdit*>("Edit1")->text(), "WAV");
  EXPECT_EQ(List("ComboBox1")->currentText(), "pcm_s16le");
  EXPECT_EQ(List("ComboBox3")->count(), 0);
  List("ComboBox2")->setCurrentText("48000");
  ClickDialog("btnOK");
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Output.Options, " -vn  -ac 2 -ar 48000 -c:a pcm_s16le");
  EXPECT_EQ(fs::path(conv.Tasks[0].Output.FileName).extension(), ".wav");
}

}  // namespace
