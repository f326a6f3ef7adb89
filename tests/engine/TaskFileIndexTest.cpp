// The index of the tasks' files that the same-file rule asks, on its own: which files meet,
// which pairs are no clash, the refusal texts within one task and across tasks, and the
// index following its owners as they change and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Src/engine/TaskFileIndex.h"

namespace fs = std::filesystem;

namespace {

class TaskFileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cadenzo-index-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    index_.SetTaskIndex([this](const void* owner) { return owner == &other_ ? 7 : -1; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Existing(const std::string& name) {
    std::ofstream(Path(name)) << name;
    return Path(name);
  }

  static TIndexedFile File(TFileUse use, TFileSource source, const std::string& name,
                           const std::string& origin = "") {
    TIndexedFile f{use, source, {name, origin, {}}};
    f.file.targets.files.push_back(name);
    return f;
  }
  static TIndexedFile Input(const std::string& name) {
    return File(TFileUse::fuRead, TFileSource::fsInput, name);
  }
  static TIndexedFile Output(const std::string& name) {
    return File(TFileUse::fuWritten, TFileSource::fsOutput, name);
  }
  static TIndexedFile Named(TFileUse use, const std::string& name, const std::string& origin) {
    return File(use, TFileSource::fsNamed, name, origin);
  }
  static TIndexedFile Untold(TFileUse use, const std::string& name, const std::string& why) {
    TIndexedFile f{use, use == TFileUse::fuRead ? TFileSource::fsInput : TFileSource::fsOutput,
                   {name, "", {}}};
    f.file.targets.unknown = why;
    return f;
  }

  fs::path dir_;
  TTaskFileIndex index_;
  const int own_ = 0, other_ = 0;  // two owners, told apart by their addresses
};

// A file the index holds (for this task or for task 7) against a file this task is about to
// read or write: every kind of meeting the rule knows and every pair it lets through.
TEST_F(TaskFileIndexTest, AFileMeetsTheFilesOfItsOwnTaskAndOfTheOthersAsTheRuleSays) {
  const std::string x = Existing("x.wav"), y = Path("y.mp3");
  const std::string link = Path("link.wav");
  fs::create_hard_link(x, link);
  const std::string sym = Path("sym.wav");
  fs::create_symlink(x, sym);
  TIndexedFile frames = File(TFileUse::fuWritten, TFileSource::fsOutput, Path("img%d.png"));
  frames.file.targets.files.clear();
  frames.file.targets.patterns.push_back(MakeNamePattern(Path("img%d.png"), TNameKind::nkSequence));
  const std::string img3 = Existing("img3.png");

  struct Case {
    const char* what;
    bool heldByOther;
    TIndexedFile held, asked;
    std::string refusal;
  } cases[] = {
      {"an output onto the task's input", false, Input(x), Output(x),
       "Output file \"" + x + "\" is the same file as input \"" + x + "\"; refusing to overwrite an input."},
      {"an output onto another task's input", true, Input(x), Output(x),
       "Output file \"" + x + "\" is an input of task 7; refusing to overwrite an input."},
      {"an output onto a hard link of an input", true, Input(x), Output(link),
       "Output file \"" + link + "\" is an input of task 7; refusing to overwrite an input."},
      {"an output onto a symbolic link of an input", false, Input(x), Output(sym),
       "Output file \"" + sym + "\" is the same file as input \"" + x + "\"; refusing to overwrite an input."},
      {"a numbered sequence over an input", true, Input(img3), frames,
       "Output file \"" + Path("img%d.png") + "\" is an input of task 7; refusing to overwrite an input."},
      {"an input among another task's numbered pictures", true, frames, Input(img3),
       "Input file \"" + img3 + "\" is written by task 7; refusing to read a file that a task writes."},
      {"two outputs of one task: the muxers' affair", false, Output(y), Output(y), ""},
      {"an output of another task", true, Output(y), Output(y),
       "Output file \"" + y + "\" is already the output of task 7."},
      {"a file another task writes by name", true, Named(TFileUse::fuWritten, y, "-vstats_file"), Output(y),
       "Output file \"" + y + "\" is also written by -vstats_file \"" + y +
           "\" of task 7; refusing to write one file twice."},
      {"a named file over the task's output", false, Output(y), Named(TFileUse::fuWritten, y, "-progress"),
       "Output file \"" + y + "\" is also written by -progress \"" + y + "\"; refusing to write one file twice."},
      {"a log that one option writes and reads", false, Named(TFileUse::fuRead, y, "-passlogfile"),
       Named(TFileUse::fuWritten, y, "-passlogfile"), ""},
      {"an input that the task writes", false, Output(y), Input(y),
       "Input file \"" + y + "\" is written by this task; refusing to read a file that a task writes."},
      {"two readers of one file", true, Input(x), Input(x), ""},
      {"different files", true, Input(x), Output(y), ""},
      {"a writer whose files cannot all be told", true, Input(x), Untold(TFileUse::fuWritten, y, "why"),
       "Output file \"" + y + "\" may write files that cannot all be told (why); refusing to overwrite an input."},
      {"a writer after a reader that cannot all be told", true, Untold(TFileUse::fuRead, "list", "why"), Output(y),
       "Output file \"" + y + "\" may be read by the input of task 7 \"list\", whose files cannot all be told "
       "(why); refusing to overwrite an input."},
      {"a writer after the task's reader that cannot all be told", false, Untold(TFileUse::fuRead, "list", "why"),
       Output(y),
       "Output file \"" + y + "\" may be read by input \"list\", whose files cannot all be told (why); "
       "refusing to overwrite an input."},
      // The same pair the other way round is refused the same way.
      {"a reader that cannot all be told after a writer", true, Output(y), Untold(TFileUse::fuRead, "list", "why"),
       "Input file \"list\" may read what task 7 writes: its files cannot all be told (why); refusing to read "
       "a file that a task writes."},
      {"a reader that cannot all be told after a named writer", true, Named(TFileUse::fuWritten, y, "-vstats_file"),
       Untold(TFileUse::fuRead, "list", "why"),
       "Input file \"list\" may read what task 7 writes: its files cannot all be told (why); refusing to read "
       "a file that a task writes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const void* holder = c.heldByOther ? static_cast<const void*>(&other_) : &own_;
    index_.Set(holder, {c.held});
    EXPECT_EQ(index_.Refusal(&own_, c.asked, TFileScope::All), c.refusal);
    // Each scope sees its own owners only; a writer that cannot all be told meets no owner.
    const bool untoldWriter = c.asked.use == TFileUse::fuWritten && !c.asked.file.targets.unknown.empty();
    EXPECT_EQ(index_.Refusal(&own_, c.asked, c.heldByOther ? TFileScope::Own : TFileScope::Others),
              untoldWriter ? c.refusal : "");
    // Both files held by the task itself: the pair is refused (from its writer's side) or not.
    if (!c.heldByOther) {
      index_.Set(&own_, {c.held, c.asked});
      EXPECT_EQ(index_.HeldRefusal(&own_, TFileScope::Own).empty(), c.refusal.empty());
    }
    index_.Remove(holder);
    index_.Remove(&own_);
    EXPECT_EQ(index_.Owners(), 0u);
  }
}

// An owner's files are what it last gave: files it no longer holds meet nothing, and a task
// that goes takes its files with it.
TEST_F(TaskFileIndexTest, TheIndexFollowsItsOwnersAsTheyChangeAndGo) {
  const std::string x = Existing("x.wav"), z = Existing("z.wav"), y = Path("y.mp3");
  index_.Set(&other_, {Input(x), Output(y)});
  EXPECT_NE(index_.Refusal(&own_, Output(x), TFileScope::All), "");
  EXPECT_NE(index_.Refusal(&own_, Input(y), TFileScope::All), "");
  index_.Set(&other_, {Input(z)});
  EXPECT_EQ(index_.Refusal(&own_, Output(x), TFileScope::All), "");
  EXPECT_EQ(index_.Refusal(&own_, Input(y), TFileScope::All), "");
  EXPECT_NE(index_.Refusal(&own_, Output(z), TFileScope::All), "");
  index_.Remove(&other_);
  EXPECT_EQ(index_.Refusal(&own_, Output(z), TFileScope::All), "");
  EXPECT_EQ(index_.Owners(), 0u);
}

// A file that did not exist when its task was indexed and was made afterwards (an output the
// task opened) is found by its identity once the task is indexed again: a hard link to it
// under another name is the same file.
TEST_F(TaskFileIndexTest, AFileMadeAfterItWasIndexedIsFoundByItsIdentityOnceIndexedAgain) {
  const std::string y = Path("y.mp3"), link = Path("link.mp3");
  index_.Set(&other_, {Output(y)});
  std::ofstream(y) << "made";
  fs::create_hard_link(y, link);
  index_.Set(&other_, {Output(y)});
  EXPECT_EQ(index_.Refusal(&own_, Input(link), TFileScope::All),
            "Input file \"" + link + "\" is written by task 7; refusing to read a file that a task writes.");
}

}  // namespace
