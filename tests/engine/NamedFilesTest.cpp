// Files that options and filters name besides a job's inputs and outputs: -vstats_file, the
// two-pass logs of -pass/-passlogfile, -dump_attachment, -progress, -sdp_file, and the files
// filters read (amovie, asendcmd) or write (ametadata). None may be a file that a task reads while another option,
// filter or output writes it, in the same task or across tasks, with or without -y; the file
// comes out as it went in. Nor may two of them, or one of them and an output, write one file. A file beside them in the same folder is taken. The files each case
// names are those the ffmpeg tool opened for the same options (strace -f -e trace=openat).
#include <fstream>
#include <regex>

#include "Src/runtime/NamedFiles.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

class NamedFilesTest : public EncoderComponentTest {
 protected:
  void MakeMedia() {
    x_ = Source("x.wav", 0.3);
    for (const char* copy : {"y.wav", "other.wav", "later.wav", "pl-0.log", "cmds.txt"})
      fs::copy_file(x_, Path(copy), fs::copy_options::overwrite_existing);
    clip_ = Make("clip.mp4", "-f lavfi -i testsrc=s=32x32:r=10:d=0.3 -c:v mpeg4");
    std::ofstream(Path("font.bin"), std::ios::binary) << "not a font";
    std::ofstream(Path("list.txt"), std::ios::binary) << "ffconcat version 1.0\nfile y.wav\n";
    attached_ = Make("attached.mkv", "-f lavfi -i sine=duration=0.3 -c:a pcm_s16le -attach " +
                                         Quote(Path("font.bin")) +
                                         " -metadata:s:t mimetype=application/octet-stream");
  }

  // Starts whatever the tasks took and waits for the run's end; then a fresh list.
  void RunAndClear() {
    {
      TWatchdog guard(std::chrono::seconds(60), "the run of the named-file cases");
      enc_->Start(2);
      ASSERT_TRUE(WaitFinal());
    }
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    std::lock_guard lock(endMutex_);
    ends_.clear();
  }

  std::string x_, clip_, attached_;
};

// One call on the component: a new task, an input of a task, or an output of a task.
struct TStep {
  enum { kTask, kInput, kOutput } what;
  int task;
  std::string file, options;
};

int Do(TFFEncoder& enc, const TStep& s, const std::string& extra = "") {
  switch (s.what) {
    case TStep::kTask: return enc.AddTask(s.file, extra + s.options, "");
    case TStep::kInput: return enc.AddInput(s.task, s.file, extra + s.options, "");
    default: return enc.SetOutput(s.task, s.file, extra + s.options, "");
  }
}

struct TRow {
  std::string label;
  std::vector<TStep> setup;
  TStep refused;
  std::string text;    // the refusal
  std::string target;  // the file that must come out as it went in; "" when it is the task's
                       // own to write
  bool option = false;  // refused as its option is parsed: the option errors add their lines
};

// Option or filter, file read or written, the same task or another task.
TEST_F(NamedFilesTest, AFileThatAnOptionOrAFilterNamesNeverOverwritesAFileATaskReads) {
  MakeMedia();
  if (HasFatalFailure()) return;
  const std::string x = x_, y = Path("y.wav"), other = Path("other.wav"), out = Path("out.wav");
  const std::string later = Path("later.wav"), log = Path("pl-0.log"), cmds = Path("cmds.txt");
  const std::string same = "\" is the same file as input \"";
  const std::string refusing = "; refusing to overwrite an input.";
  const std::string reading = "; refusing to read a file that a task writes.";
  const std::string twice = "; refusing to write one file twice.", stats = Path("stats.log");
  const TStep task0{TStep::kTask, 0, x, ""}, task1{TStep::kTask, 1, other, ""};
  const std::string amovie = " -filter_complex \"amovie=" + y + "[a]\" -map \"[a]\"";
  const std::string pass1 = " -map 1:v -c:v mpeg4 -pass 1 -passlogfile " + Path("pl") + " -f avi";
  const std::vector<TRow> rows = {
      // Files written by options.
      {"-vstats_file, the same task", {task0}, {TStep::kOutput, 0, out, " -vstats_file " + x},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      {"-vstats_file, another task", {task0, task1}, {TStep::kOutput, 1, out, " -vstats_file " + x},
       "Output file \"" + x + "\" is an input of task 0" + refusing, x},
      {"-pass 1 log, the same task",
       {{TStep::kTask, 0, log, " -f wav"}, {TStep::kInput, 0, clip_, ""}},
       {TStep::kOutput, 0, Path("out.avi"), pass1},
       "Output file \"" + log + same + log + "\"" + refusing, log},
      {"-pass 1 log, another task",
       {{TStep::kTask, 0, log, " -f wav"}, {TStep::kTask, 1, other, ""}, {TStep::kInput, 1, clip_, ""}},
       {TStep::kOutput, 1, Path("out.avi"), pass1},
       "Output file \"" + log + "\" is an input of task 0" + refusing, log},
      {"-dump_attachment, the same task", {task0},
       {TStep::kInput, 0, attached_, " -dump_attachment:t " + x},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      {"-dump_attachment, another task", {task0},
       {TStep::kTask, 1, attached_, " -dump_attachment:t " + x},
       "Output file \"" + x + "\" is an input of task 0" + refusing, x},
      {"-progress, the same task", {task0}, {TStep::kOutput, 0, out, " -progress " + x},
       "Output file \"" + x + same + x + "\"" + refusing, x, true},
      {"-progress, another task", {task0, task1}, {TStep::kOutput, 1, out, " -progress " + x},
       "Output file \"" + x + "\" is an input of task 0" + refusing, x, true},
      // Among an input's own options, -progress is parsed before that input is opened.
      {"-progress among the input's own options", {}, {TStep::kTask, 0, x, " -progress " + x},
       "Output file \"" + x + same + x + "\"" + refusing, x, true},
      {"-progress among a later input's own options", {task0},
       {TStep::kInput, 0, y, " -progress " + y}, "Output file \"" + y + same + y + "\"" + refusing,
       y, true},
      {"-sdp_file, the same task", {task0},
       {TStep::kOutput, 0, "rtp://127.0.0.1:9", " -f rtp -c:a pcm_mulaw -ar 8000 -ac 1 -sdp_file " + x},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      // Files read by options and filters.
      {"-pass 2 log, another task's output",
       {{TStep::kTask, 0, clip_, ""},
        {TStep::kOutput, 0, Path("out.avi"), " -c:v mpeg4 -pass 2 -passlogfile " + Path("pl")}, task1},
       {TStep::kOutput, 1, log, " -f wav"},
       "Output file \"" + log + "\" is an input of task 0" + refusing, log},
      {"amovie, the same task", {task0}, {TStep::kOutput, 0, y, amovie},
       "Output file \"" + y + same + y + "\"" + refusing, y},
      {"amovie of a concat list, its entry", {task0},
       {TStep::kOutput, 0, y,
        " -filter_complex \"amovie=" + Path("list.txt") + ":f=concat[a]\" -map \"[a]\""},
       "Output file \"" + y + same + Path("list.txt") + "\"" + refusing, y},
      {"amovie, another task's output",
       {task0, {TStep::kOutput, 0, out, amovie}, task1}, {TStep::kOutput, 1, y, ""},
       "Output file \"" + y + "\" is an input of task 0" + refusing, y},
      {"amovie, of a file another task writes already",
       {task0, task1, {TStep::kOutput, 1, y, ""}}, {TStep::kOutput, 0, out, amovie},
       "Input file \"" + y + "\" is written by task 1" + reading, y},
      {"asendcmd, its command file", {task0},
       {TStep::kOutput, 0, cmds, " -f wav -af \"asendcmd=f=" + cmds + ",volume\""},
       "Output file \"" + cmds + same + cmds + "\"" + refusing, cmds},
      // Files written by filters.
      {"ametadata in a complex graph, another task", {task0, task1},
       {TStep::kOutput, 1, out, " -filter_complex \"[0:a]ametadata=print:file=" + x + "[a]\" -map \"[a]\""},
       "Output file \"" + x + "\" is an input of task 0" + refusing, x},
      {"ametadata, the same task", {task0},
       {TStep::kOutput, 0, out, " -af \"ametadata=mode=print:file=" + x + "\""},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      // Blanks around a key, and link labels with escaped or quoted characters, as FFmpeg's
      // parser takes them.
      {"ametadata, a blank before its key", {task0},
       {TStep::kOutput, 0, out, " -af \"ametadata=mode=print: file=" + x + "\""},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      {"ametadata, a blank after its key", {task0},
       {TStep::kOutput, 0, out, " -af \"ametadata=mode=print:file =" + x + "\""},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      {"ametadata behind a link label with an escaped bracket", {task0},
       {TStep::kOutput, 0, out,
        " -filter_complex \"[0:a]anull[p\\]q];[p\\]q]ametadata=mode=print:file=" + x +
            "[a]\" -map \"[a]\""},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      {"ametadata behind a quoted link label", {task0},
       {TStep::kOutput, 0, out,
        " -filter_complex \"[0:a]anull['p]q'];['p]q']ametadata=mode=print:file=" + x +
            "[a]\" -map \"[a]\""},
       "Output file \"" + x + same + x + "\"" + refusing, x},
      // FFmpeg creates the filters one by one as it reads the graph: those before the part it
      // cannot read have opened their files already.
      {"a graph that cannot be read", {task0},
       {TStep::kOutput, 0, out, " -af \"ametadata=mode=print:file=" + x + "[\""},
       "Output file \"" + out + "\" may be read by input \"ametadata=mode=print:file=" + x +
           "[\", whose files cannot all be told (its filter graph cannot be read)" + refusing,
       x},
      {"ametadata, another task", {task0, task1},
       {TStep::kOutput, 1, out, " -af ametadata=print:file=" + x},
       "Output file \"" + x + "\" is an input of task 0" + refusing, x},
      {"ametadata, an input added later to the same task",
       {task0, {TStep::kOutput, 0, out, " -af ametadata=print:file=" + later}},
       {TStep::kInput, 0, later, ""},
       "Input file \"" + later + "\" is written by this task" + reading, ""},
      {"ametadata, an input added later to another task",
       {task0, {TStep::kOutput, 0, out, " -af ametadata=print:file=" + later}},
       {TStep::kTask, 1, later, ""},
       "Input file \"" + later + "\" is written by task 0" + reading, ""},
      // Two writers of one file, one of them named by an option or a filter: the later one
      // breaks the other's file.
      {"-vstats_file onto the task's own output", {task0}, {TStep::kOutput, 0, out, " -vstats_file " + out},
       "Output file \"" + out + "\" is also written by -vstats_file \"" + out + "\"" + twice, ""},
      {"-vstats_file onto another task's output", {task0, {TStep::kOutput, 0, out, ""}, task1},
       {TStep::kOutput, 1, Path("out1.wav"), " -vstats_file " + out},
       "Output file \"" + out + "\" is already the output of task 0.", ""},
      {"an output onto another task's -vstats_file",
       {task0, {TStep::kOutput, 0, out, " -vstats_file " + stats}, task1},
       {TStep::kOutput, 1, stats, " -f wav"},
       "Output file \"" + stats + "\" is also written by -vstats_file \"" + stats + "\" of task 0" + twice, ""},
      {"two ametadata filters onto one file", {task0},
       {TStep::kOutput, 0, out,
        " -af \"ametadata=mode=print:file=" + stats + ",ametadata=mode=print:file=" + stats + "\""},
       "Output file \"" + stats + "\" is also written by filter ametadata (instance 2) \"" + stats +
           "\"" + twice, ""},
      {"ametadata in two graphs of one task onto one file", {task0, {TStep::kInput, 0, y, ""}},
       {TStep::kOutput, 0, out,
        " -filter_complex \"[1:a]ametadata=mode=print:file=" + stats + "[b]\" -map 0:a -map \"[b]\""
        " -filter:0 ametadata=mode=print:file=" + stats},
       "Output file \"" + stats + "\" is also written by filter ametadata (instance 2) \"" + stats +
           "\"" + twice, ""},
      {"ametadata onto the same task's -vstats_file", {task0},
       {TStep::kOutput, 0, out, " -vstats_file " + stats + " -af ametadata=print:file=" + stats},
       "Output file \"" + stats + "\" is also written by filter ametadata \"" + stats + "\"" + twice, ""},
      // A file a filter may be told by a command to read while the job runs.
      {"arnndn with asendcmd", {task0},
       {TStep::kOutput, 0, out,
        " -af \"asendcmd=c='0.1 arnndn model " + other + "',arnndn=m=" + cmds + "\""},
       "Output file \"" + out + "\" may be read by input \"arnndn\", whose files cannot all be "
       "told (a command may give it another file while it runs)" + refusing, x},
  };
  const std::string sound = ReadBytes(x_);
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.label);
    for (const std::string overwrite : {"", " -y"}) {
      SCOPED_TRACE(overwrite);
      // Whatever the last case wrote over is a source again.
      for (const char* copy : {"x.wav", "y.wav", "other.wav", "later.wav", "pl-0.log", "cmds.txt"})
        std::ofstream(Path(copy), std::ios::binary) << sound;
      const std::string before = row.target.empty() ? "" : ReadBytes(row.target);
      bool ready = true;
      for (const TStep& s : row.setup)
        if (ready && Do(*enc_, s) < 0) {
          ADD_FAILURE() << "set-up: " << enc_->LastErrMsg();
          ready = false;
        }
      if (ready) {
        EXPECT_LT(Do(*enc_, row.refused, overwrite), 0);
        const std::string said = enc_->LastErrMsg();
        EXPECT_EQ(row.option ? said.substr(0, row.text.size()) : said, row.text) << said;
      }
      RunAndClear();
      if (HasFatalFailure()) return;
      if (!row.target.empty()) EXPECT_TRUE(ReadBytes(row.target) == before) << "the file changed";
    }
  }
}

// Files named beside the inputs, in the same folder, are taken and written, and the inputs
// stay whole.
TEST_F(NamedFilesTest, FilesBesideTheInputsAreTaken) {
  MakeMedia();
  if (HasFatalFailure()) return;
  const std::string x = ReadBytes(x_), y = ReadBytes(Path("y.wav"));
  ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(0, Path("out.wav"),
                            " -filter_complex \"amovie=" + Path("y.wav") +
                                ",ametadata=print:file=" + Path("meta.txt") +
                                "[a]\" -map \"[a]\" -vstats_file " + Path("vstats.log"),
                            ""),
            0)
      << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(clip_), 1) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(1, Path("out.avi"),
                            " -c:v mpeg4 -pass 1 -passlogfile " + Path("pass") +
                                " -vstats_file " + Path("vstats1.log"),
                            ""),
            0)
      << enc_->LastErrMsg();
  {
    TWatchdog guard(std::chrono::seconds(60), "the run of the files beside the inputs");
    enc_->Start(2);
    ASSERT_TRUE(WaitFinal());
  }
  for (const TEnd& e : Ends()) EXPECT_TRUE(e.finished) << e.task << ": " << e.msg;
  EXPECT_TRUE(ReadBytes(x_) == x);
  EXPECT_TRUE(ReadBytes(Path("y.wav")) == y);
  for (const char* made : {"out.wav", "out.avi", "pass-0.log", "vstats1.log"})
    EXPECT_FALSE(ReadBytes(Path(made)).empty()) << made;
  EXPECT_TRUE(fs::exists(Path("meta.txt")));  // the sound carries no metadata to print
}

// A filter command names its file when it is sent: one that would write a file another task
// reads, or read a file the task writes, is refused and leaves the file as it was; another
// file is taken (curves writes its plot as the command reaches it).
TEST_F(NamedFilesTest, AFilterCommandThatNamesAFileIsHeldToTheSameRule) {
  MakeMedia();
  if (HasFatalFailure()) return;
  const std::string out = Path("out.avi"), plot = Path("plot.gp");
  ASSERT_EQ(enc_->AddTask(clip_), 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(0, out, " -filter_complex \"[0:v]curves[v]\" -map \"[v]\" -c:v mpeg4", ""), 0)
      << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(x_), 1) << enc_->LastErrMsg();
  const std::string before = ReadBytes(x_);
  EXPECT_FALSE(enc_->SendFilterCommand(0, "curves", "plot", x_, 0));
  EXPECT_EQ(enc_->LastErrMsg(),
            "Output file \"" + x_ + "\" is an input of task 1; refusing to overwrite an input.");
  EXPECT_FALSE(enc_->SendFilterCommand(0, "all", "psfile", out, 0));
  EXPECT_EQ(enc_->LastErrMsg(), "Input file \"" + out +
                                    "\" is written by this task; refusing to read a file that a "
                                    "task writes.");
  // A file that another task writes would be read while it is being written.
  ASSERT_GE(enc_->SetOutput(1, Path("out1.wav"), "", ""), 0) << enc_->LastErrMsg();
  EXPECT_FALSE(enc_->SendFilterCommand(0, "all", "psfile", Path("out1.wav"), 0));
  EXPECT_EQ(enc_->LastErrMsg(), "Input file \"" + Path("out1.wav") +
                                    "\" is written by task 1; refusing to read a file that a "
                                    "task writes.");
  EXPECT_TRUE(enc_->SendFilterCommand(0, "curves", "plot", plot, 0)) << enc_->LastErrMsg();
  RunAndClear();
  EXPECT_TRUE(ReadBytes(x_) == before) << "the input changed";
  EXPECT_FALSE(ReadBytes(plot).empty());
}

// FFmpeg loaded; no media.
class NamedFilesTableTest : public EngineTest {};

// The files of filter graph descriptions as the filters parse their arguments: values by
// position and by name, aliases, defaults, quoting at both levels, labels and instance names,
// the standard output, and plugin paths, which load code and are left out.
TEST_F(NamedFilesTableTest, TheFilesOfAGraphAreThoseItsFiltersOpen) {
  struct Case {
    std::string graph;
    std::vector<std::string> read, written;
    std::string unknownFilter;
  } cases[] = {
      {"amovie=y.wav", {"y.wav"}, {}, ""},
      {"amovie=f=wav:filename=y.wav", {"y.wav"}, {}, ""},
      {"sws_flags=bicubic;amovie=y.wav[a];[a]volume=2", {"y.wav"}, {}, ""},
      {"[in]volume=0.5,ametadata@m=print:file=m.txt[out]", {}, {"m.txt"}, ""},
      {"lut3d=c.cube", {"c.cube"}, {}, ""},
      {"ssim=f=s.log", {}, {"s.log"}, ""},
      {"psnr=stats_file=-", {}, {}, ""},
      {"vidstabdetect", {}, {"transforms.trf"}, ""},
      {"vidstabtransform=smoothing=5", {"transforms.trf"}, {}, ""},
      {"subtitles=f='a,b.srt':fontsdir=fonts", {"a,b.srt", "fonts"}, {}, ""},
      {"drawtext=textfile=t.txt:fontfile=f.ttf", {"f.ttf", "t.txt"}, {}, ""},
      {"ladspa=file=amp:p=amp_mono", {}, {}, ""},
      {"asendcmd=c='0 arnndn model x',arnndn=m=r.rnnn", {"r.rnnn"}, {}, "arnndn"},
      {"arnndn=m=r.rnnn", {"r.rnnn"}, {}, ""},
      // Blanks around keys and values, quotes at both levels.
      {"ametadata=mode=print: file=m.txt", {}, {"m.txt"}, ""},
      {"ametadata=mode=print:file =m.txt", {}, {"m.txt"}, ""},
      {"ametadata=print : file = 'm.txt' ", {}, {"m.txt"}, ""},
      {"ametadata=print:=x:file=m.txt", {}, {"m.txt"}, ""},
      // Link labels are tokens: escaped and quoted brackets, blanks between labels.
      {"[a\\]b]anull[c];[c]ametadata=file=m.txt", {}, {"m.txt"}, ""},
      {"['a]b'] [c] amerge , ametadata=file=m.txt [out]", {}, {"m.txt"}, ""},
      // Where FFmpeg's parser gives up, the filters before have opened their files: the graph
      // cannot be told. A graph that fails before its first filter opens nothing.
      {"ametadata=file=m.txt[", {}, {"m.txt"}, "ametadata=file=m.txt["},
      {"ametadata=file=m.txt[],amovie=y.wav", {}, {"m.txt"}, "ametadata=file=m.txt[],amovie=y.wav"},
      {"ametadata=file=m.txt x", {}, {"m.txt x"}, ""},
      {"ametadata=file=m.txt[a] x", {}, {"m.txt"}, "ametadata=file=m.txt[a] x"},
      {"sws_flags=bicubic,amovie=y.wav", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    TNamedFiles files;
    AddFilterGraphFiles(files, c.graph);
    std::vector<std::string> read, written;
    for (const TNamedFile& f : files.read) read.push_back(f.name);
    for (const TNamedFile& f : files.written) written.push_back(f.name);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(files.unknown_name, c.unknownFilter);
  }
}

// Each filter is a writer of its own, also a second instance of one filter, in the same graph
// or in another graph of the task.
TEST_F(NamedFilesTableTest, EachFilterInstanceIsAnOriginOfItsOwn) {
  TNamedFiles files;
  AddFilterGraphFiles(files, "ametadata=file=a.txt,ametadata@x=file=b.txt,volume");
  AddFilterGraphFiles(files, "subtitles=f=s.srt:fontsdir=fonts,ametadata=file=c.txt");
  std::vector<std::string> origins;
  for (const TNamedFile& f : files.written) origins.push_back(f.origin);
  EXPECT_EQ(origins, (std::vector<std::string>{"filter ametadata", "filter ametadata (instance 2)",
                                               "filter ametadata (instance 3)"}));
  ASSERT_EQ(files.read.size(), 2u);
  EXPECT_EQ(files.read[0].origin, files.read[1].origin);  // one subtitles filter, two files
}

// The two-pass logs: the tool with mpeg4 wrote "pl-0.log" in pass 1 and read it in pass 2;
// with libx264 it wrote "xl-0.log.temp" and "xl-0.log.mbtree.temp" and renamed them.
TEST_F(NamedFilesTableTest, TheTwoPassLogsAreThoseTheEncodersOpen) {
  TNamedFiles x264;
  AddPassLogFiles(x264, "xl", 0, true, false, true);
  std::vector<std::string> written;
  for (const TNamedFile& f : x264.written) written.push_back(f.name);
  EXPECT_EQ(written, (std::vector<std::string>{"xl-0.log", "xl-0.log.temp", "xl-0.log.mbtree",
                                               "xl-0.log.mbtree.temp"}));
  EXPECT_TRUE(x264.read.empty());
  TNamedFiles second;
  AddPassLogFiles(second, "", 2, false, true, false);
  ASSERT_EQ(second.read.size(), 1u);
  EXPECT_EQ(second.read[0].name, "ffencoder2pass-2.log");
  EXPECT_TRUE(second.written.empty());
}

// Every text option of the installed filters whose help speaks of a file, a path or a folder
// is sorted (a file the job reads or writes, or none), and every sorted option is one the
// installed filters have, so that a filter added to FFmpeg or a misspelt entry shows here.
TEST_F(NamedFilesTableTest, EveryFileOptionOfTheInstalledFiltersIsSorted) {
  const std::vector<TSortedFilterOption> sorted = SortedFilterOptions();
  for (const TSortedFilterOption& s : sorted) {
    const AVFilter* f = av::avfilter_get_by_name(s.filter.c_str());
    if (!f) continue;  // not built into this FFmpeg
    const AVClass* cls = f->priv_class;
    EXPECT_TRUE(cls && av::av_opt_find(&cls, s.option.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        << s.filter << " " << s.option;
  }
  const std::regex speaksOfFiles("file|path|director", std::regex::icase);
  void* it = nullptr;
  int filesSeen = 0;
  while (const AVFilter* f = av::av_filter_iterate(&it)) {
    if (!f->priv_class || !f->priv_class->option) continue;
    const AVClass* cls = f->priv_class;
    for (const AVOption* o = cls->option; o->name; ++o) {
      if (o->type != AV_OPT_TYPE_STRING || !std::regex_search(o->help ? o->help : "", speaksOfFiles)) continue;
      bool found = false;
      for (const TSortedFilterOption& s : sorted) {
        if (s.filter != f->name) continue;
        const AVOption* named = av::av_opt_find(&cls, s.option.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
        if (named && named->offset == o->offset) found = true;
      }
      EXPECT_TRUE(found) << f->name << " " << o->name << ": " << (o->help ? o->help : "");
      ++filesSeen;
    }
  }
  EXPECT_GT(filesSeen, 0);
}

}  // namespace
