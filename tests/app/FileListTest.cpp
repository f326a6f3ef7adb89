// The file list: Add probes each file, Remove and Remove All edit the list, and the helpers
// that describe durations, sizes and free names.
#include <QComboBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QTimer>
#include <QApplication>
#include <cinttypes>
#include <random>
#include <filesystem>

#include "WindowTestSupport.h"
#include "platform/FileUtil.h"

using namespace app_test;

namespace {

using FileList = TWindowFixture;

TEST_F(FileList, AddShowsNameDurationSizeAndReady) {
  const std::vector<std::string> files = {home.Media("one.wav"), home.Media("two.flac"), home.Media("three.m4a")};
  AddByDialog(files);
  EXPECT_EQ(win->State().intItems(), 3);
  const char* names[] = {"one.wav", "two.flac", "three.m4a"};
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(names[r]);
    EXPECT_EQ(Cell(r, gcFileName), names[r]);
    EXPECT_EQ(Cell(r, gcDuration), "00:00:02.000");
    char size[32];
    std::snprintf(size, sizeof size, "%.2f", platform::FileSize(files[r]) / 1e6);
    EXPECT_EQ(Cell(r, gcSize), size);
    EXPECT_EQ(Cell(r, gcStatus), "Ready");
    EXPECT_EQ(Cell(r, gcPath), files[r]);
    EXPECT_TRUE(Grid()->isColumnHidden(gcPath));
    EXPECT_TRUE(Grid()->isColumnHidden(gcDone));
  }
  EXPECT_EQ(Cell(3, gcFileName), "");
  EXPECT_EQ(Grid()->rowCount(), 103);  // 100 rows at start, one more per file
  EXPECT_EQ(Grid()->horizontalHeaderItem(2)->text(), "Size (MB)");
}

// A file that holds no audio the program can read is listed, so that the user sees it, with
// "Error" and a tooltip naming it and giving the reader's reason, and is left out of Convert;
// the files around it are not.
TEST_F(FileList, AFileWithoutReadableAudioIsAnErrorAtAddAndIsNotConverted) {
  TLogRecorder log(FFLogger());
  const std::string media = home.Root() + "/media/";
  std::string out;
  std::mt19937 random(38);
  std::string noise(204800, '\0');
  for (char& c : noise) c = char(random() & 0xFF);
  WriteFile(media + "random.mp3", noise.substr(0, 20000));
  // Large enough for the MP3 reader to accept it, yet not one frame of it decodes.
  WriteFile(media + "random-large.mp3", noise);
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 -map 0 -c:a aac " + Quote(media + "whole.mp4") +
                         " -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -map 1 " + Quote(media + "video.mkv") + " 2>&1",
                         &out)) << out;
  // Cut before its index, which the muxer writes at the end.
  WriteFile(media + "cut.mp4", ReadFile(media + "whole.mp4").substr(0, 3000));
  WriteFile(media + "empty.wav", "");
  const struct {
    std::string file;
    bool readable;
    const char* reason;  // what the tooltip says after the sentence naming the file
  } cases[] = {
      {media + "random.mp3", false, "Failed to read frame size: Could not seek to 21023."},
      {media + "random-large.mp3", false, "no frame of its audio can be decoded."},
      {media + "cut.mp4", false, "moov atom not found."},
      {media + "video.mkv", false, "it holds no audio stream."},
      {media + "empty.wav", false, "Invalid data found when processing input."},
      {home.Media("ok.wav"), true, ""},
  };
  std::vector<std::string> files;
  for (const auto& c : cases) files.push_back(c.file);
  AddByDialog(files);
  for (size_t r = 0; r < files.size(); ++r) {
    SCOPED_TRACE(files[r]);
    const int row = int(r);
    EXPECT_EQ(Cell(row, gcFileName), std::filesystem::path(files[r]).filename().string());
    EXPECT_EQ(Cell(row, gcPath), files[r]);
    if (cases[r].readable) {
      EXPECT_EQ(Cell(row, gcStatus), "Ready");
      EXPECT_EQ(Hint(row), "");
      EXPECT_EQ(Cell(row, gcDuration), "00:00:02.000");
    } else {
      EXPECT_EQ(Cell(row, gcStatus), "Error");
      EXPECT_EQ(Hint(row), "\"" + files[r] + "\" holds no audio that Cadenzo can read. Reason: " + cases[r].reason);
      EXPECT_EQ(Cell(row, gcDuration), "");
      EXPECT_EQ(Cell(row, gcSize), "");
      EXPECT_TRUE(log.Contains("Cannot probe \"" + files[r] + "\"")) << log.All();
    }
  }
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Input, files.back());
  conv.End(0, true);
  conv.EndAll();
  EXPECT_EQ(Cell(int(files.size()) - 1, gcStatus), "100%");
  EXPECT_EQ(Cell(0, gcStatus), "Error");
  // The next Convert still leaves them out.
  Click("btnConvert");
  EXPECT_TRUE(conv.Tasks.empty());
  EXPECT_EQ(conv.Starts, 1);
}

TEST_F(FileList, CancelledDialogAddsNothing) {
  AddByDialog({});
  EXPECT_EQ(win->State().intItems(), 0);
  EXPECT_EQ(Grid()->rowCount(), 100);
}

TEST_F(FileList, RemoveTakesTheSelectedRowOnly) {
  AddByDialog({home.Media("a.wav", 1), home.Media("b.wav", 1), home.Media("c.wav", 1)});
  SelectRow(1);
  Click("btnRemove");
  EXPECT_EQ(win->State().intItems(), 2);
  EXPECT_EQ(Cell(0, gcFileName), "a.wav");
  EXPECT_EQ(Cell(1, gcFileName), "c.wav");
  EXPECT_EQ(Cell(2, gcFileName), "");
  EXPECT_EQ(Grid()->rowCount(), 103);  // the row count stays
  SelectRow(5);                         // an empty row
  Click("btnRemove");
  EXPECT_EQ(win->State().intItems(), 2);
  Click("btnRemoveAll");
  EXPECT_EQ(win->State().intItems(), 0);
  EXPECT_EQ(Cell(0, gcFileName), "");
  EXPECT_EQ(Cell(1, gcPath), "");
}

TEST_F(FileList, FormatChoiceIsSaved) {
  auto* formats = win->findChild<QComboBox*>("ComboBox1");
  formats->setCurrentIndex(3);
  EXPECT_EQ(win->State().sVideoProfile, "OGG");
  EXPECT_NE(ReadFile(home.SettingsFile()).find("AudioFormat=3\n"), std::string::npos);
}

TEST_F(FileList, FolderButtonTakesTheChoiceAndSavesIt) {
  const std::string chosen = home.Root() + "/chosen";
  std::filesystem::create_directories(chosen);
  win->ChooseFolder = [chosen] { return chosen; };
  Click("btnBrowse");
  EXPECT_EQ(win->findChild<QLineEdit*>("Edit7")->text().toStdString(), chosen);
  EXPECT_NE(ReadFile(home.SettingsFile()).find("ConvertDir=" + chosen + "\n"), std::string::npos);
  win->ChooseFolder = [] { return std::string(); };
  Click("btnBrowse");
  EXPECT_EQ(win->State().ConvertDir, chosen);
}

TEST_F(FileList, CutterAndEditorTakeTheSelectedFile) {
  AddByDialog({home.Media("a.wav", 1)});
  auto closeBox = [] {
    QTimer::singleShot(0, [] {
      if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
  };
  SelectRow(0);
  closeBox();
  Click("btnCutter");
  EXPECT_EQ(win->State().getfilename, Cell(0, gcPath));
  SelectRow(4);
  closeBox();
  Click("btnCutter");
  EXPECT_EQ(win->State().getfilename, "");
  win->State().getfilename = "unchanged";
  Click("btnID3Editor");  // an empty row: nothing happens, no box to close
  EXPECT_EQ(win->State().getfilename, "unchanged");
}

struct DurationCase {
  int64_t us;
  const char* text;
};

class Durations : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Durations, Text) { EXPECT_EQ(DurationToStr(GetParam().us), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, Durations,
                         ::testing::Values(DurationCase{0, "00:00:00.000"}, DurationCase{2037551, "00:00:02.037"},
                                           DurationCase{61001000, "00:01:01.001"},
                                           DurationCase{3599999999, "00:59:59.999"},
                                           DurationCase{90000000000, "25:00:00.000"},
                                           DurationCase{360000000000000, "100000:00:00.000"},
                                           DurationCase{-1, ""}));

TEST(Helpers, GenerateOutputFileNameTakesTheFirstFreeNumber) {
  TTempHome home;
  const std::string base = home.Root() + "/song";
  EXPECT_EQ(GenerateOutputFileName(base + ".wav", ".mp3"), base + "_(new).mp3");
  WriteFile(base + "_(new).mp3", "");
  WriteFile(base + "_(new_1).mp3", "");
  WriteFile(base + "_(new_3).mp3", "");
  EXPECT_EQ(GenerateOutputFileName(base + ".wav", ".mp3"), base + "_(new_2).mp3");
  EXPECT_EQ(GenerateOutputFileName(base + ".wav", ".ogg"), base + "_(new).ogg");
}

TEST(Helpers, DeleteRowMovesLaterRowsUp) {
  TStringGrid g;
  g.SetRowCount(3);
  for (int r = 0; r < 3; ++r) g.Rows[r].Cells[0] = std::to_string(r);
  DeleteRow(g, 0);
  ASSERT_EQ(g.RowCount(), 2);
  EXPECT_EQ(g.Cell(0, 0), "1");
  EXPECT_EQ(g.Cell(0, 1), "2");
  DeleteRow(g, 5);
  EXPECT_EQ(g.RowCount(), 2);
}

// A long name is shown on one line and cut at the right edge of its column, as a long plain
// name is: a run of CJK characters must not end the first line and push the rest of the name
// onto a second line that the row has no room for.
TEST_F(FileList, ALongNameFillsItsCellOnOneLine) {
  std::string mixed;
  for (int i = 0; i < 10; ++i) mixed += "音";
  for (int i = 0; i < 30; ++i) mixed += "é";
  mixed += "_and_then_a_long_plain_ascii_tail_of_the_name_that_goes_on.wav";
  std::vector<std::string> files;
  for (const std::string& n : {mixed, std::string(150, 'n') + ".wav", std::string("short.wav")}) {
    files.push_back(home.Root() + "/media/" + n);
    WriteFile(files.back(), "");
  }
  AddByDialog(files);
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  ASSERT_GT(InkRight(Grid(), 1, gcFileName), 0.9);
  ASSERT_LT(InkRight(Grid(), 2, gcFileName), 0.3);
  EXPECT_GT(InkRight(Grid(), 0, gcFileName), 0.9);
}

}  // namespace
