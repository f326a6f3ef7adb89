// Add and Convert's preparation over a few hundred files, driven through the window's own
// event loop: the loop serves its events between the files, the status bar and the list show
// how far the batch got, clicks that would change the list or start a run are refused, and
// closing the window part way through the preparation leaves no output and the inputs as they
// were. A step does one file here, so that what the loop sees between steps does not depend on
// the machine's speed; the longest time the loop went unserved is printed, never asserted.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "WindowTestSupport.h"
#include "app/EncoderTasks.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 300;

std::vector<std::string> MakeFiles(const TTempHome& home, int count) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(home.Root() + "/media/f" + std::to_string(i) + ".wav");
    WriteTinyWav(files.back());
  }
  return files;
}

// Watches the window at every turn of its event loop: the status bar's text, how many rows
// the list shows, the longest time between two turns; and runs `act` at a turn where `when`
// holds, once.
class TLoopWatch {
 public:
  explicit TLoopWatch(TFrmMain& win) : win_(win) {
    clock_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] { Turn(); });
    timer_.start(0);
  }
  ~TLoopWatch() { Print(); }

  void ActOnce(std::function<bool()> when, std::function<void()> act) {
    when_ = std::move(when);
    act_ = std::move(act);
  }
  bool Acted() const { return acted_; }
  // Serves the loop until the action has run; false after the watchdog's seconds.
  bool WaitActed(int seconds = 30) {
    QElapsedTimer watchdog;
    watchdog.start();
    while (!acted_ && watchdog.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return acted_;
  }

  std::vector<std::string> texts;  // each text the status bar showed, in order, once
  std::vector<int> shownRows;      // rows with a file name, at each turn

 private:
  void Turn() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    const std::string text = win_.statusBar()->currentMessage().toStdString();
    if (texts.empty() || texts.back() != text) texts.push_back(text);
    auto* grid = win_.findChild<QTableWidget*>("Grid2");
    int shown = 0;
    for (int r = 0; r < grid->rowCount(); ++r)
      if (QTableWidgetItem* item = grid->item(r, gcFileName); item && !item->text().isEmpty()) ++shown;
    shownRows.push_back(shown);
    if (!acted_ && act_ && when_()) {
      acted_ = true;
      act_();
    }
  }
  void Print() const { std::printf("[ longest time between two turns of the loop: %.1f ms ]\n", longest_ / 1e6); }

  TFrmMain& win_;
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0, longest_ = 0;
  std::function<bool()> when_;
  std::function<void()> act_;
  bool acted_ = false;
};

// The counts of the texts "<word> n of <total> files" among `texts` (others are left out).
std::vector<int> Counts(const std::vector<std::string>& texts, const std::string& word, int total) {
  const QRegularExpression pattern(QString::fromStdString("^" + word + " (\\d+) of " + std::to_string(total) + " files$"));
  std::vector<int> counts;
  for (const std::string& t : texts)
    if (const auto m = pattern.match(QString::fromStdString(t)); m.hasMatch()) counts.push_back(m.captured(1).toInt());
  return counts;
}

struct Phase {
  const char* name;
  const char* button;
  const char* word;  // of the status text
};
void PrintTo(const Phase& p, std::ostream* os) { *os << p.name; }

struct BatchSteps : TWindowFixture, ::testing::WithParamInterface<Phase> {
  std::vector<std::string> files;
  void SetUp() override {
    TWindowFixture::SetUp();
    files = MakeFiles(home, kFiles);
    win->ChooseFiles = [this] { return files; };
    if (Adding()) return;
    Click("btnAdd");  // the list the preparation works on
    ASSERT_EQ(win->State().intItems(), kFiles);
  }
  bool Adding() const { return std::string(GetParam().name) == "Add"; }
  // How far the batch of this phase got, as the state's callers see it.
  int Progress() { return Adding() ? win->State().intItems() : static_cast<int>(conv.Tasks.size()); }
};

TEST_P(BatchSteps, TheLoopIsServedAndShowsHowFarTheBatchGot) {
  const Phase phase = GetParam();
  win->StepTime = 0ms;
  int progressWhenServed = -1;
  int startsWhenServed = -1;
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        progressWhenServed = Progress();
        startsWhenServed = conv.Starts;
      },
      Qt::QueuedConnection);
  TLoopWatch watch(*win);
  Click(phase.button);  // returns once the batch is over

  // An event posted before the click was served before the batch was done.
  EXPECT_GE(progressWhenServed, 0) << "not served during the batch";
  EXPECT_LT(progressWhenServed, kFiles);
  EXPECT_EQ(startsWhenServed, 0);
  // The status bar counted the files as they went, and is empty once the batch is over.
  const std::vector<int> counts = Counts(watch.texts, phase.word, kFiles);
  ASSERT_GE(counts.size(), 3u) << (watch.texts.empty() ? "" : watch.texts.back());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](int n) { return n > 0 && n < kFiles; }));
  EXPECT_EQ(win->statusBar()->currentMessage().toStdString(), "");
  if (Adding()) {
    // Rows appeared as their files were probed.
    EXPECT_TRUE(std::is_sorted(watch.shownRows.begin(), watch.shownRows.end()));
    EXPECT_TRUE(std::any_of(watch.shownRows.begin(), watch.shownRows.end(), [](int n) { return n > 0 && n < kFiles; }));
  }
  // Every file went through, in order, and a preparation ended by starting its run.
  ASSERT_EQ(win->State().intItems(), kFiles);
  for (int i : {0, kFiles / 2, kFiles - 1}) {
    EXPECT_EQ(Cell(i, gcPath), files[static_cast<size_t>(i)]);
    EXPECT_EQ(Cell(i, gcStatus), "Ready");
  }
  EXPECT_EQ(conv.Starts, Adding() ? 0 : 1);
  ASSERT_EQ(conv.Tasks.size(), Adding() ? 0u : size_t{kFiles});
  if (!Adding()) {
    EXPECT_EQ(conv.Tasks.back().Input, files.back());
  }
}

// Clicked while the batch runs, the buttons that would change the list or start a run do
// nothing, and are enabled again afterwards.
TEST_P(BatchSteps, ClicksThatWouldChangeTheListOrStartARunAreRefused) {
  const Phase phase = GetParam();
  win->StepTime = 0ms;
  const std::string extra = home.Root() + "/media/extra.wav";
  WriteTinyWav(extra);
  std::vector<bool> enabled;
  const char* const buttons[] = {"btnRemove", "btnRemoveAll", "btnAdd", "btnConvert"};
  TLoopWatch watch(*win);
  watch.ActOnce([&] { return Progress() >= 3; },
                [&] {
                  win->ChooseFiles = [extra] { return std::vector<std::string>{extra}; };
                  SelectRow(0);
                  for (const char* name : buttons) {
                    enabled.push_back(win->findChild<QAbstractButton*>(name)->isEnabled());
                    Click(name);
                  }
                });
  Click(phase.button);
  ASSERT_TRUE(watch.WaitActed());

  EXPECT_EQ(enabled, std::vector<bool>(std::size(buttons), false));
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(win->State().intItems(), kFiles);
  for (int i : {0, 1, kFiles - 1}) EXPECT_EQ(Cell(i, gcPath), files[static_cast<size_t>(i)]);
  EXPECT_EQ(Cell(kFiles, gcPath), "");
  EXPECT_EQ(conv.Starts, Adding() ? 0 : 1);
  EXPECT_EQ(conv.Tasks.size(), Adding() ? 0u : size_t{kFiles});
  for (const char* name : buttons) EXPECT_TRUE(win->findChild<QAbstractButton*>(name)->isEnabled()) << name;
}

INSTANTIATE_TEST_SUITE_P(Phases, BatchSteps,
                         ::testing::Values(Phase{"Add", "btnAdd", "Adding"}, Phase{"Convert", "btnConvert", "Preparing"}),
                         [](const ::testing::TestParamInfo<Phase>& info) { return std::string(info.param.name); });

TEST(BatchText, CountsAreGroupedByThousands) {
  const struct {
    int64_t count;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1200, "1,200"}, {20000, "20,000"}, {1234567, "1,234,567"}};
  for (const auto& c : cases) EXPECT_EQ(GroupedCount(c.count), c.text) << c.count;
}

// Closing the window while the conversion component is being configured, with the real
// component: the tasks configured so far have created their outputs, and every one of them
// goes with the window; nothing runs, and the inputs stay as they were.
TEST(BatchStepsReal, ClosingDuringThePreparationLeavesNoOutputAndTheInputsAsTheyWere) {
  TTempHome home;
  TEncoderTasks conv;
  auto win = std::make_unique<TFrmMain>(conv, home.ExeFolder(ShippedProfile()));
  const std::vector<std::string> files = MakeFiles(home, 120);
  std::vector<std::string> before;
  for (const std::string& f : files) before.push_back(ReadFile(f));
  win->ChooseFiles = [&] { return files; };
  QTest::mouseClick(win->findChild<QAbstractButton*>("btnAdd"), Qt::LeftButton);
  ASSERT_EQ(win->State().intItems(), 120);
  const std::string dir = win->State().ConvertDir;
  auto outputs = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
    return n;
  };
  ASSERT_EQ(outputs(), 0);

  win->StepTime = 0ms;
  int outputsWhenClosed = -1;
  TLoopWatch watch(*win);
  watch.ActOnce([&] { return conv.Encoder().TasksCount() >= 10; },
                [&] {
                  outputsWhenClosed = outputs();
                  win->close();
                });
  QTest::mouseClick(win->findChild<QAbstractButton*>("btnConvert"), Qt::LeftButton);
  ASSERT_TRUE(watch.WaitActed());
  // The close came while tasks were being configured, with their outputs on disk.
  EXPECT_GE(outputsWhenClosed, 10);
  EXPECT_LT(outputsWhenClosed, 120);
  EXPECT_FALSE(win->State().Running());
  EXPECT_EQ(conv.Encoder().TasksCount(), 0);
  EXPECT_EQ(outputs(), 0);
  win.reset();
  platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
  EXPECT_EQ(outputs(), 0);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ReadFile(files[i]), before[i]) << files[i];
}

}  // namespace
