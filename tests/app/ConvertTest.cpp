// Convert with the component double: one task per unconverted row with the preset's options
// and a free output name, progress and end shown in each task's own row whatever happens to
// the other tasks or to the list, the ringtone rename, and a run in progress refusing a new
// Convert.
#include <QComboBox>
#include <filesystem>

#include "WindowTestSupport.h"

using namespace app_test;

namespace {

const char* const kMp3Options = " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame";

struct Convert : TWindowFixture {
  std::vector<std::string> files;
  void SetUp() override {
    TWindowFixture::SetUp();
    // Files the list takes; what they hold is the file list's business.
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
      files.push_back(home.Root() + "/media/" + n);
      WriteTinyWav(files.back());
    }
    AddByDialog(files);
  }
  std::string Out(const std::string& name) { return win->State().ConvertDir + "/" + name; }
  void SelectFormat(const char* text) {
    auto* formats = win->findChild<QComboBox*>("ComboBox1");
    formats->setCurrentIndex(formats->findText(text));
  }
};

TEST_F(Convert, EachRowGetsATaskAndEndsAtHundred) {
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 3u);
  EXPECT_EQ(conv.Starts, 1);
  const char* outs[] = {"a_(new).mp3", "b_(new).mp3", "c_(new).mp3"};
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(conv.Tasks[t].Input, files[t]);
    EXPECT_EQ(conv.Tasks[t].Output.FileName, Out(outs[t]));
    EXPECT_EQ(conv.Tasks[t].Output.Options, kMp3Options);
  }
  for (int t = 0; t < 3; ++t) {
    conv.Progress(t, 500000, 2000000);
    EXPECT_EQ(Cell(t, gcStatus), "25%");
    conv.Progress(t, 0, 0);  // no length known: the cell keeps its text
    EXPECT_EQ(Cell(t, gcStatus), "25%");
    conv.End(t, true);
    EXPECT_EQ(Cell(t, gcStatus), "100%");
    EXPECT_EQ(Cell(t, gcDone), "1");
  }
  conv.EndAll();
  EXPECT_FALSE(conv.Working());
  EXPECT_EQ(win->State().dones(), 3);

  Click("btnConvert");  // nothing left to convert
  EXPECT_EQ(conv.Starts, 1);
  EXPECT_TRUE(conv.Tasks.empty());

  const std::string fourth = home.Root() + "/media/d.flac";
  WriteTinyWav(fourth);
  AddByDialog({fourth});
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Input, fourth);
  EXPECT_EQ(conv.Starts, 2);
}

TEST_F(Convert, FailedTaskShowsErrorAndTheOthersTheirOwnProgress) {
  Click("btnConvert");
  conv.End(0, true);
  conv.End(1, false, "Invalid data found when processing input");
  conv.Progress(2, 1000000, 2000000);
  EXPECT_EQ(Cell(1, gcStatus), "Error");
  EXPECT_EQ(Hint(1), "Invalid data found when processing input");
  EXPECT_EQ(Cell(2, gcStatus), "50%");
  conv.End(2, true);
  conv.EndAll();
  EXPECT_EQ(Cell(0, gcStatus), "100%");
  EXPECT_EQ(Cell(1, gcDone), "");
  EXPECT_EQ(Cell(2, gcStatus), "100%");
  EXPECT_EQ(win->State().dones(), 2);
  // A stopped task without an error message still says why the row is not done.
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Input, files[1]);
  EXPECT_EQ(Cell(1, gcStatus), "Ready");
  conv.End(0, false);
  EXPECT_EQ(Cell(1, gcStatus), "Error");
  EXPECT_FALSE(Hint(1).empty());
}

TEST_F(Convert, RowsThatCannotBeQueuedAreMarkedAndTheRestRuns) {
  conv.FailAdd = {files[0]};
  conv.FailOutput = {files[2]};
  Click("btnConvert");
  EXPECT_EQ(Cell(0, gcStatus), "Error");
  EXPECT_EQ(Hint(0), "Invalid data found when processing input");
  EXPECT_EQ(Cell(2, gcStatus), "Error");
  EXPECT_EQ(Hint(2), "Unknown encoder");
  ASSERT_EQ(conv.Tasks.size(), 1u);  // the refused output's task was removed again
  EXPECT_EQ(conv.Tasks[0].Input, files[1]);
  EXPECT_EQ(conv.Starts, 1);
  conv.End(0, true);
  EXPECT_EQ(Cell(1, gcStatus), "100%");
}

TEST_F(Convert, ConvertDuringARunIsRefusedAndTheRunGoesOn) {
  Click("btnConvert");
  Click("btnConvert");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot ClearTasks while working.");
  EXPECT_EQ(conv.Tasks.size(), 3u);
  EXPECT_EQ(conv.Starts, 1);
  conv.End(0, true);
  EXPECT_EQ(Cell(0, gcStatus), "100%");
}

TEST_F(Convert, EditingTheListDuringARunKeepsEachTaskOnItsFile) {
  Click("btnConvert");
  SelectRow(0);
  Click("btnRemove");  // a.wav leaves while its task runs
  conv.Progress(0, 1, 2);
  conv.End(0, true);
  EXPECT_EQ(Cell(0, gcFileName), "b.wav");
  EXPECT_EQ(Cell(0, gcStatus), "Ready");
  conv.Progress(1, 3, 4);
  EXPECT_EQ(Cell(0, gcStatus), "75%");
  conv.End(1, true);
  Click("btnRemoveAll");
  conv.End(2, true);  // its row is gone: nothing to show, nothing counted
  conv.EndAll();
  EXPECT_EQ(win->State().dones(), 0);
  EXPECT_EQ(Cell(0, gcFileName), "");
}

TEST_F(Convert, RemovingAConvertedRowCountsItOut) {
  Click("btnConvert");
  for (int t = 0; t < 3; ++t) conv.End(t, true);
  conv.EndAll();
  SelectRow(1);
  Click("btnRemove");
  EXPECT_EQ(win->State().intItems(), 2);
  EXPECT_EQ(win->State().dones(), 2);
}

TEST_F(Convert, RingtoneIsRenamedAsDecidedAtConvert) {
  SelectFormat("M4R");
  std::filesystem::create_directories(win->State().ConvertDir);
  WriteFile(Out("b_(new).m4a"), "user's own file");
  WriteFile(Out("c_(new).m4r"), "user's own ringtone");
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 3u);
  EXPECT_EQ(conv.Tasks[0].Output.FileName, Out("a_(new).m4a"));
  EXPECT_EQ(conv.Tasks[1].Output.FileName, Out("b_(new_1).m4a"));
  EXPECT_EQ(conv.Tasks[2].Output.FileName, Out("c_(new_1).m4a"));
  EXPECT_EQ(conv.Tasks[0].Output.Options, " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a aac");
  for (auto& t : conv.Tasks) WriteFile(t.Output.FileName, "converted");  // the engine's work
  SelectFormat("MP3");  // changing the format during the run changes nothing for it
  for (int t = 0; t < 3; ++t) conv.End(t, true);
  conv.EndAll();
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::exists(Out("a_(new).m4r")));
  EXPECT_FALSE(fs::exists(Out("a_(new).m4a")));
  EXPECT_EQ(ReadFile(Out("b_(new).m4a")), "user's own file");
  EXPECT_EQ(ReadFile(Out("b_(new_1).m4r")), "converted");
  EXPECT_EQ(ReadFile(Out("c_(new).m4r")), "user's own ringtone");
  EXPECT_EQ(ReadFile(Out("c_(new_1).m4r")), "converted");
}

// A ringtone of the name appeared while the conversion ran: it is kept, the conversion stays
// under its .m4a, and the row says so where its other reasons show.
TEST_F(Convert, ARingtoneKeptUnderItsM4aSaysWhyInItsRow) {
  SelectFormat("M4R");
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 3u);
  for (auto& t : conv.Tasks) WriteFile(t.Output.FileName, "converted");  // the engine's work
  WriteFile(Out("a_(new).m4r"), "appeared meanwhile");
  for (int t = 0; t < 3; ++t) conv.End(t, true);
  conv.EndAll();
  EXPECT_EQ(Cell(0, gcStatus), "100%");
  EXPECT_EQ(ReadFile(Out("a_(new).m4r")), "appeared meanwhile");
  EXPECT_EQ(ReadFile(Out("a_(new).m4a")), "converted");
  EXPECT_EQ(Hint(0), "Saved as " + Out("a_(new).m4a") + ". Cannot rename " + Out("a_(new).m4a") + " to " +
                         Out("a_(new).m4r") + ": File exists.");
  EXPECT_EQ(Hint(1), "");
}

// The conversion's .m4a was replaced during the run by a file of the user's, or removed: only
// the file the task created is renamed. What is there stays as it is, no ringtone appears,
// and the row says that the result is gone; the next Convert makes it again.
TEST_F(Convert, ARingtoneWhoseM4aWasReplacedOrRemovedKeepsWhatIsThere) {
  SelectFormat("M4R");
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 3u);
  for (auto& t : conv.Tasks) WriteFile(t.Output.FileName, "converted");  // the engine's work
  const std::string users = Out("users-file.tmp");
  WriteFile(users, "the user's file");
  std::filesystem::rename(users, Out("a_(new).m4a"));
  std::filesystem::remove(Out("b_(new).m4a"));
  for (int t = 0; t < 3; ++t) conv.End(t, true);
  conv.EndAll();
  const struct {
    int row;
    const char* m4a;  // what the .m4a holds afterwards; nullptr: none
    const char* hint;
  } cases[] = {
      {0, "the user's file", " was replaced by another file during the conversion"},
      {1, nullptr, " was removed or moved during the conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string stem = std::string(1, char('a' + c.row)) + "_(new)";
    if (c.m4a)
      EXPECT_EQ(ReadFile(Out(stem + ".m4a")), c.m4a);
    else
      EXPECT_FALSE(std::filesystem::exists(Out(stem + ".m4a")));
    EXPECT_FALSE(std::filesystem::exists(Out(stem + ".m4r")));
    EXPECT_EQ(Cell(c.row, gcStatus), "Error");
    EXPECT_EQ(Cell(c.row, gcDone), "");
    EXPECT_EQ(Hint(c.row).rfind("The ringtone " + Out(stem + ".m4a") + c.hint, 0), 0u) << Hint(c.row);
  }
  EXPECT_EQ(ReadFile(Out("c_(new).m4r")), "converted");
  EXPECT_EQ(Cell(2, gcStatus), "100%");
  EXPECT_EQ(win->State().dones(), 1);
  Click("btnConvert");
  ASSERT_EQ(conv.Tasks.size(), 2u);
  EXPECT_EQ(conv.Tasks[0].Input, files[0]);
  EXPECT_EQ(conv.Tasks[0].Output.FileName, Out("a_(new_1).m4a"));
  EXPECT_EQ(conv.Tasks[1].Input, files[1]);
}

TEST_F(Convert, ExistingOutputGetsTheNextFreeName) {
  std::filesystem::create_directories(win->State().ConvertDir);
  WriteFile(Out("a_(new).mp3"), "");
  Click("btnConvert");
  EXPECT_EQ(conv.Tasks[0].Output.FileName, Out("a_(new_1).mp3"));
  EXPECT_EQ(conv.Tasks[1].Output.FileName, Out("b_(new).mp3"));
}

// The component's run is over before its final event reaches the window. A Convert in that
// gap is refused as during the run, and the late final event then ends that run only: a file
// added meanwhile is converted by the next Convert and its row ends at "100%". The component
// here already takes its run as over, so the refusal can only be the window's own.
TEST_F(Convert, AConvertBeforeTheFinalEventIsHandledIsRefusedAsDuringTheRun) {
  conv.ClearsOnceFinalIssued = true;
  Click("btnConvert");
  for (int task = 0; task < 3; ++task) conv.End(task, true);
  conv.RunOver();
  const std::string late = home.Root() + "/media/d.wav";
  WriteTinyWav(late);
  AddByDialog({late});
  Click("btnConvert");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot ClearTasks while working.");
  EXPECT_EQ(conv.Starts, 1);
  EXPECT_EQ(Cell(3, gcStatus), "Ready");

  conv.DeliverFinalEvent();
  Click("btnConvert");
  EXPECT_EQ(errors.size(), 1u);
  ASSERT_EQ(conv.Tasks.size(), 1u);
  EXPECT_EQ(conv.Tasks[0].Input, late);
  conv.End(0, true);
  conv.EndAll();
  EXPECT_EQ(Cell(3, gcStatus), "100%");
  EXPECT_EQ(win->State().dones(), 4);
  Click("btnConvert");
  EXPECT_EQ(conv.Starts, 2);  // nothing left to convert
}

}  // namespace
