// The Merger on files made by ffmpeg: the list with probed durations, Join writing one MP3
// named after its inputs and lasting their sum, the free-name rule, a removed row, inputs
// that cannot be joined, and names too long for the file system.
#include <QCoreApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <filesystem>
#include <random>

#include "WindowTestSupport.h"
#include "app/JoinWindow.h"
#include "app/Program.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

struct JoinWindow : TWindowFixture {
  std::unique_ptr<TFrmJoin> join;

  void SetUp() override {
    TWindowFixture::SetUp();
    join = std::make_unique<TFrmJoin>(win.get());
    // The program loads every library the engine needs at start-up; the main window's
    // double here loads only what probing needs.
    ASSERT_TRUE(join->State().Encoder().LoadAVLib(win->State().AVlib)) << join->State().Encoder().LastErrMsg();
  }
  void TearDown() override {
    join.reset();
    TWindowFixture::TearDown();
  }

  std::string MakeMedia(const std::string& name, double seconds, const std::string& args = "") {
    const std::string path = home.Root() + "/media/" + name;
    std::string out;
    EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=330:sample_rate=44100:duration=" +
                               std::to_string(seconds) + " " + args + " " + Quote(path) + " 2>&1",
                           &out))
        << out;
    return path;
  }
  void Press(const char* name) {
    auto* b = join->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  void AddFiles(const std::vector<std::string>& files) {
    join->ChooseFiles = [files] { return files; };
    Press("btnAdd");
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  std::string JoinCell(int row, int col) {
    QTableWidgetItem* item = join->findChild<QTableWidget*>("Grid1")->item(row, col);
    return item ? item->text().toStdString() : std::string();
  }
  // Presses Join and waits for the run's final event.
  void JoinAndWait() {
    Press("btnJoin");
    ASSERT_TRUE(platform::WaitDraining([&] { return !join->State().Encoder().Working(); }, 60000));
  }
  double Duration(const std::string& path) {
    std::string out;
    EXPECT_TRUE(RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(path), &out)) << out;
    return out.empty() ? -1 : std::stod(out);
  }
};

// One MP3 frame at 44.1 kHz.
constexpr double kFrame = 1152.0 / 44100;

TEST_F(JoinWindow, ThreeFilesBecomeOneMp3NamedAfterThemAndLastingTheirSum) {
  const std::string a = MakeMedia("a.mp3", 1.0, "-c:a libmp3lame");
  const std::string b = MakeMedia("b.wav", 2.0);
  const std::string c = MakeMedia("c.flac", 1.5);
  AddFiles({a, b, c});
  EXPECT_EQ(JoinCell(0, jcFileName), "a.mp3");
  EXPECT_EQ(JoinCell(1, jcDuration), "00:00:02.000");
  EXPECT_EQ(JoinCell(2, jcDuration), "00:00:01.500");
  EXPECT_EQ(join->State().intJoinItems(), 3);

  const std::string dir = win->State().JoinDir;
  EXPECT_EQ(join->findChild<QLineEdit*>("Edit9")->text().toStdString(), dir);
  JoinAndWait();
  const std::string out = dir + "/a+b+c_(new).mp3";
  ASSERT_TRUE(fs::exists(out));
  // Each joined file carries the encoder's start-up delay and end padding.
  const double sum = Duration(a) + 2.0 + 1.5;
  EXPECT_NEAR(Duration(out), sum, 3 * 2 * kFrame);
  std::string codec;
  RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,bit_rate -of csv=p=0 " + Quote(out), &codec);
  EXPECT_EQ(codec, "mp3,44100,256000\n");
  EXPECT_FALSE(join->findChild<QProgressBar*>("ProgressBar1")->isVisible());

  JoinAndWait();
  EXPECT_TRUE(fs::exists(dir + "/a+b+c_(new_1).mp3"));
}

TEST_F(JoinWindow, ARemovedRowIsLeftOut) {
  const std::string a = MakeMedia("a.wav", 1.0), b = MakeMedia("b.wav", 1.0), c = MakeMedia("c.wav", 1.0);
  AddFiles({a, b, c});
  join->findChild<QTableWidget*>("Grid1")->setCurrentCell(1, 0);
  Press("btnRemove");
  EXPECT_EQ(join->State().intJoinItems(), 2);
  EXPECT_EQ(JoinCell(1, jcFileName), "c.wav");
  JoinAndWait();
  const std::string out = win->State().JoinDir + "/a+c_(new).mp3";
  ASSERT_TRUE(fs::exists(out));
  EXPECT_NEAR(Duration(out), 2.0, 2 * 2 * kFrame);
}

TEST_F(JoinWindow, InputsThatCannotBeJoinedStartNothingAndSayWhy) {
  const std::string mono = MakeMedia("a.wav", 1.0);
  const std::string still = MakeMedia("still.mkv", 1.0);
  AddFiles({mono, still});
  // Replaced after Add by a picture-only file: no audio stream to follow the first file's.
  std::string out;
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 " +
                         Quote(still) + " 2>&1", &out)) << out;
  Press("btnJoin");
  EXPECT_FALSE(join->State().Encoder().Working());
  EXPECT_FALSE(fs::exists(win->State().JoinDir + "/a+still_(new).mp3"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(join->State().Encoder().LastErrMsg()), std::string::npos) << errors[0];
  EXPECT_GT(errors[0].size(), join->State().OutputFile().size());
}

// The join's folder went away after it was chosen: the output cannot be created, and the
// message names the file once, then the system's reason.
TEST_F(JoinWindow, AnOutputThatCannotBeCreatedIsNamedOnceWithTheReason) {
  AddFiles({MakeMedia("a.wav", 1.0), MakeMedia("b.wav", 1.0)});
  win->State().JoinDir = home.Root() + "/gone";
  Press("btnJoin");
  EXPECT_FALSE(join->State().Encoder().Working());
  const std::string out = home.Root() + "/gone/a+b_(new).mp3";
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot join into " + out + ": No such file or directory");
  EXPECT_FALSE(fs::exists(home.Root() + "/gone"));
}

// A file without audio is not listed: the others are, and one message names each file left out
// with the reader's reason.
TEST_F(JoinWindow, FilesWithoutAudioAreNotListedAndAreNamed) {
  const std::string a = MakeMedia("a.wav", 1.0), b = MakeMedia("b.wav", 1.0);
  const std::string video = home.Root() + "/media/video.mkv", empty = home.Root() + "/media/empty.mp3";
  std::string out;
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 " +
                         Quote(video) + " 2>&1", &out)) << out;
  WriteFile(empty, "");
  // Bytes that the MP3 reader accepts but that decode to nothing.
  const std::string noise = home.Root() + "/media/noise.mp3";
  std::mt19937 random(38);
  std::string bytes(204800, '\0');
  for (char& c : bytes) c = char(random() & 0xFF);
  WriteFile(noise, bytes);
  join->ChooseFiles = [&] { return std::vector<std::string>{a, video, noise, empty, b}; };
  Press("btnAdd");
  EXPECT_EQ(join->State().intJoinItems(), 2);
  EXPECT_EQ(JoinCell(0, jcFileName), "a.wav");
  EXPECT_EQ(JoinCell(1, jcFileName), "b.wav");
  EXPECT_EQ(JoinCell(1, jcDuration), "00:00:01.000");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "\"" + video + "\" holds no audio that Cadenzo can read. Reason: it holds no audio stream.\n\"" +
                           noise + "\" holds no audio that Cadenzo can read. Reason: no frame of its audio can be decoded.\n\"" +
                           empty + "\" holds no audio that Cadenzo can read. Reason: Failed to read frame size: Could not seek to 1026.");
  errors.clear();
  JoinAndWait();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(fs::exists(win->State().JoinDir + "/a+b_(new).mp3"));
}

TEST_F(JoinWindow, AListedFileThatIsGoneStopsTheJoinAndIsNamed) {
  const std::string a = MakeMedia("a.wav", 1.0), b = MakeMedia("b.wav", 1.0), c = MakeMedia("c.wav", 1.0);
  for (const std::string& gone : {a, b}) {
    SCOPED_TRACE(gone);
    errors.clear();
    AddFiles({a, b, c});
    fs::remove(gone);
    Press("btnJoin");
    EXPECT_FALSE(join->State().Encoder().Working());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(gone), std::string::npos) << errors[0];
    EXPECT_TRUE(fs::is_empty(win->State().JoinDir));
    MakeMedia(fs::path(gone).filename().string(), 1.0);
    while (join->State().intJoinItems() > 0) {
      join->findChild<QTableWidget*>("Grid1")->setCurrentCell(0, 0);
      Press("btnRemove");
    }
  }
}

// The engine's reason begins with the file it could not write; the message names that file
// once, however long its name, and says why.
TEST_F(JoinWindow, AnOutputThatCannotBeWrittenIsNamedOnceWithTheReason) {
  const std::string a = MakeMedia("a.wav", 1.0), b = MakeMedia("b.wav", 1.0);
  AddFiles({a, b});
  // A file where the folder should be: nothing can be written below it.
  const std::string notAFolder = home.Root() + "/" + std::string(200, 'f');
  WriteFile(notAFolder, "x");
  win->State().JoinDir = notAFolder;
  JoinAndWait();
  QCoreApplication::processEvents();  // a failure while it runs is shown once handled
  ASSERT_EQ(errors.size(), 1u);
  const std::string& text = errors[0];
  const std::string out = join->State().OutputFile();
  ASSERT_EQ(out.rfind(notAFolder + "/", 0), 0u) << out;
  const size_t first = text.find(out);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(out, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("Not a directory"), std::string::npos) << text;
}

// A join that fails part way (a file-size limit standing in for a full disk), or that the
// Merger's end stops (the program is closed), leaves no file of its own; a file of the
// user's that bears the first free name stays as it was.
TEST_F(JoinWindow, AJoinThatFailsOrIsStoppedLeavesNoFileOfItsOwn) {
  const std::string a = MakeMedia("a.wav", 200), b = MakeMedia("b.wav", 1.0);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "failed");
    // A Merger of its own each time, with nothing listed.
    join = std::make_unique<TFrmJoin>(win.get());
    ASSERT_TRUE(join->State().Encoder().LoadAVLib(win->State().AVlib)) << join->State().Encoder().LastErrMsg();
    errors.clear();
    const std::string dir = win->State().JoinDir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir + "/a+b_(new).mp3", "someone's file");
    AddFiles({a, b});
    errors.clear();
    if (stop) {
      Press("btnJoin");
      ASSERT_TRUE(join->State().Encoder().Working());
      ASSERT_TRUE(fs::exists(dir + "/a+b_(new_1).mp3"));
      join.reset();
      platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
    } else {
      PrepareProcess();  // as the program does at start-up
      TFileSizeLimit limit(64 * 1024);
      ASSERT_TRUE(limit.Set());
      Press("btnJoin");
      const bool ended = platform::WaitDraining([&] { return !join->State().Encoder().Working(); }, 60000);
      limit.Lift();
      ASSERT_TRUE(ended);
      QCoreApplication::processEvents();  // a failure while it runs is shown once handled
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("File too large"), std::string::npos) << errors[0];
    }
    EXPECT_FALSE(fs::exists(dir + "/a+b_(new_1).mp3"));
    EXPECT_EQ(ReadFile(dir + "/a+b_(new).mp3"), "someone's file");
  }
}

// The Merger goes (the program is closed) after its join has finished but before the join's
// end has reached it: the file is finished, and it stays, whole.
TEST_F(JoinWindow, AFinishedJoinStaysWhenTheMergerGoesBeforeItsEndArrives) {
  const std::string a = MakeMedia("a.wav", 1.0), b = MakeMedia("b.wav", 1.0);
  AddFiles({a, b});
  join->State().Encoder().OnProgress = nullptr;  // only the join's end may reach the main thread
  FFLogger().SetOnLog(nullptr);
  std::string out;
  {
    TFirstPost post;
    Press("btnJoin");
    out = join->State().OutputFile();
    ASSERT_TRUE(post.Wait(60));
    join.reset();
  }
  platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
  ASSERT_TRUE(fs::exists(out)) << out;
  EXPECT_NEAR(Duration(out), 2.0, 2 * 2 * kFrame);
}

// A long name stays on one line and is cut at the column's edge, as in the main list.
TEST_F(JoinWindow, ALongNameFillsItsCellOnOneLine) {
  std::string mixed;
  for (int i = 0; i < 10; ++i) mixed += "音";
  for (int i = 0; i < 30; ++i) mixed += "é";
  mixed += "_and_then_a_long_plain_ascii_tail_of_the_name_that_goes_on.wav";
  AddFiles({MakeMedia(mixed, 0.2), MakeMedia(std::string(150, 'n') + ".wav", 0.2), MakeMedia("short.wav", 0.2)});
  join->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(join.get()));
  auto* grid = join->findChild<QTableWidget*>("Grid1");
  ASSERT_GT(InkRight(grid, 1, jcFileName), 0.9);
  ASSERT_LT(InkRight(grid, 2, jcFileName), 0.3);
  EXPECT_GT(InkRight(grid, 0, jcFileName), 0.9);
}

TEST_F(JoinWindow, ManyLongNamesGiveANameTheFileSystemTakes) {
  const std::string folder = home.Root() + "/join";
  fs::create_directories(folder);
  std::vector<std::string> paths, others;
  for (int i = 0; i < 6; ++i) {
    paths.push_back("/x/" + std::string(80, char('a' + i)) + "é.wav");
    others.push_back("/x/" + std::string(80, char('a' + i)) + (i == 5 ? "z" : "é") + ".wav");
  }
  const std::string name = TJoinState::OutputFileName(folder, paths);
  const std::string file = fs::path(name).filename().string();
  EXPECT_LE(file.size(), 255u);
  EXPECT_EQ(file.rfind(std::string(80, 'a'), 0), 0u);
  EXPECT_NE(name, TJoinState::OutputFileName(folder, others));
  // It really can be created, and the next one is a free name beside it.
  WriteFile(name, "x");
  EXPECT_NE(TJoinState::OutputFileName(folder, paths), name);
  EXPECT_EQ(TJoinState::OutputFileName(folder, {"/m/a.mp3", "/m/b.wav"}), folder + "/a+b_(new).mp3");
}

TEST_F(JoinWindow, TheMainWindowOpensTheMerger) {
  win->SetJoinWindow(join.get());
  Click("btnMerger");
  EXPECT_TRUE(join->isVisible());
}

}  // namespace
