// The settings dialog's choices against the background library load: whatever the order of
// the choice, the first Add and the load's end, Convert writes what the user chose, checked
// with ffprobe on the output, and the dialog shows the choices again afterwards.
#include <QComboBox>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "WindowTestSupport.h"
#include "Src/runtime/FFLoad.h"
#include "app/EncoderTasks.h"
#include "app/SettingsDialog.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

// The real component whose library load waits until the test lets it go on.
class TGatedTasks : public TEncoderTasks {
 public:
  bool LoadAVLib(const std::string& path) override {
    {
      std::unique_lock<std::mutex> lock(m_);
      // Bounded, so that a test that never releases the load still ends.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
    const bool ok = TEncoderTasks::LoadAVLib(path);
    done_ = true;
    return ok;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Done() const { return done_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> done_{false};
};

enum class Step { Setting, LoadEnds, Add, OtherButton, Convert };

struct Order {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

struct KeptChoices : ::testing::TestWithParam<Order> {
  TTempHome home;
  TGatedTasks conv;
  std::unique_ptr<TFrmMain> win;
  std::unique_ptr<TFrmOption> option;
  std::string source;

  void SetUp() override {
    // A fresh process loads for real; a library an earlier test loaded would short-cut it.
    FFLoader.Unload(AllLibraries);
    source = home.Root() + "/media/tone.flac";
    std::string out;
    ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                           "-ac 2 " + Quote(source) + " 2>&1", &out)) << out;
    win = std::make_unique<TFrmMain>(conv, home.ExeFolder(ShippedProfile()), true);
    option = std::make_unique<TFrmOption>(win.get());
    win->SetOptionWindow(option.get());
    win->ChooseFiles = [this] { return std::vector<std::string>{source}; };
    win->show();
  }
  void TearDown() override {
    conv.Open();
    option.reset();
    win.reset();
  }

  void Click(QWidget* w, const char* name) {
    auto* b = w->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  QComboBox* List(const char* name) { return option->findChild<QComboBox*>(name); }
  void ChooseInDialog() {
    Click(win.get(), "btnSetting");
    ASSERT_TRUE(option->isVisible());
    List("ComboBox3")->setCurrentText("320");
    List("ComboBox2")->setCurrentText("48000");
    List("ComboBox4")->setCurrentText("1");
    Click(option.get(), "btnOK");
  }
  void Run(Step step) {
    switch (step) {
      case Step::Setting:
        ChooseInDialog();
        break;
      case Step::LoadEnds:
        conv.Open();
        // The worker may wait for the main thread (its log lines go there).
        ASSERT_TRUE(platform::WaitDraining([&] { return conv.Done(); }, 30000));
        break;
      case Step::Add:
        Click(win.get(), "btnAdd");
        break;
      case Step::OtherButton:  // waits for the load, then finds no row selected
        Click(win.get(), "btnID3Editor");
        break;
      case Step::Convert:
        Click(win.get(), "btnConvert");
        ASSERT_TRUE(platform::WaitDraining([&] { return !win->State().Running(); }, 60000));
        break;
    }
  }
};

TEST_P(KeptChoices, ConvertWritesTheChosenRateChannelsAndBitRate) {
  std::vector<std::string> reports;
  const TErrorReport saved = SetErrorReport([&](QWidget*, const std::string& t) { reports.push_back(t); });
  for (Step s : GetParam().steps) {
    Run(s);
    if (HasFatalFailure()) break;
  }
  SetErrorReport(saved);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(reports.empty()) << reports.front();
  const std::string output = win->State().ConvertDir + "/tone_(new).mp3";
  ASSERT_TRUE(fs::exists(output));
  std::string probed;
  ASSERT_TRUE(RunCommand("ffprobe -v error -show_entries stream=codec_name,bit_rate,sample_rate,channels -of "
                         "default=nw=1 " + Quote(output), &probed)) << probed;
  EXPECT_NE(probed.find("codec_name=mp3"), std::string::npos) << probed;
  EXPECT_NE(probed.find("sample_rate=48000"), std::string::npos) << probed;
  EXPECT_NE(probed.find("channels=1"), std::string::npos) << probed;
  EXPECT_NE(probed.find("bit_rate=320000"), std::string::npos) << probed;
  // What the dialog shows is what the next Convert uses.
  option->hide();
  Click(win.get(), "btnSetting");
  EXPECT_EQ(List("ComboBox3")->currentText().toStdString(), "320");
  EXPECT_EQ(List("ComboBox2")->currentText().toStdString(), "48000");
  EXPECT_EQ(List("ComboBox4")->currentText().toStdString(), "1");
  EXPECT_EQ(List("ComboBox1")->currentText().toStdString(), "libmp3lame");
}

const Order kOrders[] = {
    {"ChosenWhileLoading", {Step::Setting, Step::LoadEnds, Step::Add, Step::Convert}},
    {"ChosenAfterTheLoadBeforeItWasWaitedFor", {Step::LoadEnds, Step::Setting, Step::Add, Step::Convert}},
    {"ChosenAfterAdd", {Step::LoadEnds, Step::Add, Step::Setting, Step::Convert}},
    {"ChosenWhileLoadingThenAnotherButtonWaits", {Step::Setting, Step::LoadEnds, Step::OtherButton, Step::Add, Step::Convert}},
    {"ChosenAfterAnotherButtonWaited", {Step::LoadEnds, Step::OtherButton, Step::Setting, Step::Add, Step::Convert}},
};

INSTANTIATE_TEST_SUITE_P(Orders, KeptChoices, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

}  // namespace
