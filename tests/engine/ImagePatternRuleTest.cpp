// Picture names under the same-file rule, through the task component: an input read by
// FFmpeg's image reader (whatever its pattern type, the default glob_sequence included; as a
// concat list's entry; through a source filter) holds every file the reader may open, an
// image writer's output every file it may write, so that an output onto any of them is
// refused at configure and the file stays as it was. The ffmpeg and ffprobe tools show which
// files the reader opens (its packets name their source with -export_path_metadata).
#include <fstream>
#include <set>
#include <sstream>

#include "Src/runtime/FormatTargets.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

class ImagePatternRuleTest : public EncoderComponentTest {
 protected:
  void SetUp() override {
    EncoderComponentTest::SetUp();
    if (HasFatalFailure()) return;
    picture_ = Make("picture.png", "-f lavfi -i testsrc=s=16x16 -frames:v 1");
    other_ = Make("other.png", "-f lavfi -i testsrc=s=16x16 -frames:v 1");
  }

  void CopyPicture(const std::string& name) {
    fs::copy_file(picture_, Path(name), fs::copy_options::overwrite_existing);
  }

  // Task 0 reads `input` (with `options`); task 1 reads a picture of its own. Each tries to
  // write `output` with several writers; `refused` says whether it must be refused.
  void ExpectOutputs(const std::string& input, const std::string& options,
                     const std::string& output, bool refused) {
    ASSERT_EQ(enc_->AddTask(input, options, ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    const std::string before = fs::exists(output) ? ReadBytes(output) : "";
    for (const char* writer : {"", " -f image2", " -f image2 -update 1", " -f apng", " -y -f rawvideo"}) {
      SCOPED_TRACE(std::string("writer:") + writer);
      const int own = enc_->SetOutput(0, output, writer, "");
      const std::string ownMsg = enc_->LastErrMsg();
      const int other = enc_->SetOutput(1, output, writer, "");
      const std::string otherMsg = enc_->LastErrMsg();
      if (refused) {
        EXPECT_LT(own, 0);
        EXPECT_EQ(ownMsg, "Output file \"" + output + "\" is the same file as input \"" + input +
                              "\"; refusing to overwrite an input.");
        EXPECT_LT(other, 0);
        EXPECT_EQ(otherMsg, "Output file \"" + output +
                                "\" is an input of task 0; refusing to overwrite an input.");
      } else {
        EXPECT_GE(own, 0) << ownMsg;
      }
      enc_->ClearTasks();
      ASSERT_EQ(enc_->AddTask(input, options, ""), 0) << enc_->LastErrMsg();
      ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    }
    enc_->ClearTasks();
    if (refused) EXPECT_TRUE(ReadBytes(output) == before) << output << " changed";
  }

  std::string picture_, other_;
};

// "x%[ab].png" globs "x[ab\].png", whose bracket never closes: it matches the file
// "x[ab].png" alone, and with that gone the reader opens the glob's own text. "x%[ab%].png"
// globs "x[ab]": "xa.png" and "xb.png". The tool opens the same files (seen with strace).
TEST_F(ImagePatternRuleTest, AGlobSequenceHoldsTheFilesTheReaderOpens) {
  // With "xa.png" and "xb.png" absent.
  CopyPicture("x[ab].png");
  for (const char* options : {"", " -f image2", " -f image2 -pattern_type glob_sequence"}) {
    SCOPED_TRACE(std::string("x[ab].png alone, input options:") + options);
    ExpectOutputs(Path("x%[ab].png"), options, Path("x[ab].png"), true);
  }
  // An output that is taken is opened at once: each case starts from the same pictures.
  auto pictures = [this] {
    for (const char* name : {"x[ab].png", "x[ab\\].png", "xa.png", "xb.png"}) CopyPicture(name);
  };
  pictures();
  std::string log;
  ASSERT_EQ(RunCommand("ffmpeg -v error -f image2 -i " + Quote(Path("x%[ab].png")) + " -f null -",
                       &log, true),
            0)
      << log;
  struct Case {
    std::string input, output;
    bool refused;
  } cases[] = {
      {"x%[ab].png", "x[ab].png", true},
      {"x%[ab].png", "xa.png", false},
      {"x%[ab%].png", "xa.png", true},
      {"x%[ab%].png", "xb.png", true},
      {"x%[ab%].png", "xc.png", false},
  };
  for (const Case& c : cases) {
    for (const char* options : {"", " -f image2", " -f image2 -pattern_type glob_sequence"}) {
      SCOPED_TRACE(c.input + " -> " + c.output + ", input options:" + options);
      pictures();
      ExpectOutputs(Path(c.input), options, Path(c.output), c.refused);
    }
  }
  // Without "x[ab].png" nothing matches and the reader opens "x[ab\].png".
  fs::remove(Path("x[ab].png"));
  ExpectOutputs(Path("x%[ab].png"), "", Path("x[ab\\].png"), true);
}

// A glob's match that reads as a URL ("async:file:b.png" in the current folder, a match of
// "a*.png") is opened through that protocol: the tool reads "b.png" for it (seen with
// strace). Such a match is held as the file it reaches, and an output onto "b.png" is refused.
TEST_F(ImagePatternRuleTest, AGlobMatchThatReadsAsAURLHoldsTheFileItReaches) {
  for (const char* name : {"a1.png", "async:file:b.png", "b.png"}) CopyPicture(name);
  const fs::path was = fs::current_path();
  struct TBack {
    fs::path to;
    ~TBack() { fs::current_path(to); }
  } back{was};
  fs::current_path(dir_);
  std::string log;
  ASSERT_EQ(RunCommand("ffprobe -v error -f image2 -pattern_type glob -export_path_metadata 1 "
                       "-show_packets -i 'a*.png'",
                       &log),
            0);
  ASSERT_NE(log.find("source_path=async:file:b.png"), std::string::npos) << log;
  const std::string before = ReadBytes(Path("b.png"));
  ASSERT_EQ(enc_->AddTask("a*.png", " -f image2 -pattern_type glob", ""), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
  for (const std::string& output : {std::string("b.png"), Path("b.png")}) {
    SCOPED_TRACE(output);
    EXPECT_LT(enc_->SetOutput(1, output, "", ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(),
              "Output file \"" + output + "\" is an input of task 0; refusing to overwrite an input.");
  }
  EXPECT_GE(enc_->SetOutput(1, "c.png", "", ""), 0) << enc_->LastErrMsg();
  enc_->ClearTasks();
  EXPECT_TRUE(ReadBytes(Path("b.png")) == before);
}

// The image reader keeps the first 1023 bytes of its name: a longer name reads a file that
// the name does not show (the tool reads ".../sss" for ".../sss.png" when the name is 1027
// bytes long). Such a reader cannot be told, so every output is refused while it is listed.
TEST_F(ImagePatternRuleTest, ANameLongerThanTheReaderKeepsCannotBeTold) {
  fs::path folder = dir_;
  for (char c : {'a', 'b', 'c', 'd'}) folder /= std::string(200, c);
  fs::create_directories(folder);
  const size_t kept = 1023;
  const std::string head = folder.string() + "/";
  ASSERT_LT(head.size(), kept);
  const std::string cut = head + std::string(kept - head.size(), 's');
  fs::copy_file(picture_, cut);
  const std::string url = cut + ".png";
  std::string log;
  ASSERT_EQ(RunCommand("ffprobe -v error -f image2 -export_path_metadata 1 -show_packets -i " +
                           Quote(url),
                       &log),
            0);
  ASSERT_NE(log.find("source_path=" + cut + "\n"), std::string::npos) << log;
  const std::string before = ReadBytes(cut);
  for (const char* type : {"", " -pattern_type none", " -pattern_type glob", " -pattern_type sequence"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(enc_->AddTask(url, std::string(" -f image2") + type, ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    EXPECT_LT(enc_->SetOutput(1, cut, " -f image2", ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(),
              "Output file \"" + cut + "\" may be read by the input of task 0 \"" + url +
                  "\", whose files cannot all be told (its picture names may be longer than "
                  "FFmpeg's image reader keeps); refusing to overwrite an input.");
    enc_->ClearTasks();
  }
  EXPECT_TRUE(ReadBytes(cut) == before);
}

// The image writer writes a name it cannot number ("x%[ab].png", "a%%b.png", "50%.png") under
// the text itself, and a number wider than 19 digits as 19 of them: the tool, writing into a
// folder of its own, shows which file each name makes. Another task's input of that file
// refuses the output.
TEST_F(ImagePatternRuleTest, TheWriterHoldsTheFileTheToolWritesForEachName) {
  fs::create_directories(Path("tool"));
  for (const std::string text : {"x%[ab].png", "a%%b.png", "50%.png", "w%050d.png"}) {
    SCOPED_TRACE(text);
    fs::remove_all(Path("tool"));
    fs::create_directories(Path("tool"));
    std::string log;
    ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=s=16x16 -frames:v 1 -f image2 " +
                             Quote(Path("tool/" + text)),
                         &log, true),
              0)
        << log;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(Path("tool"))) made.push_back(e.path().filename().string());
    ASSERT_EQ(made.size(), 1u);
    CopyPicture(made[0]);
    const std::string before = ReadBytes(Path(made[0]));
    ASSERT_EQ(enc_->AddTask(Path(made[0]), " -f image2 -pattern_type none", ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    for (const char* writer : {"", " -f image2"}) {
      EXPECT_LT(enc_->SetOutput(1, Path(text), writer, ""), 0) << made[0];
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + Path(text) +
                                        "\" is an input of task 0; refusing to overwrite an input.");
    }
    enc_->ClearTasks();
    EXPECT_TRUE(ReadBytes(Path(made[0])) == before);
  }
}

// A concat list's entry is opened by probing, and FFmpeg's image reader takes a name for a
// picture pattern by a longer list of extensions than the program's own (".qoi" is one):
// the entry "x%[ab].qoi" globs, and reads "x[ab].qoi" (seen with strace).
TEST_F(ImagePatternRuleTest, AListEntryIsReadAsEveryPatternTheReaderMayTakeIt) {
  std::string log;
  ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc=s=16x16 -frames:v 1 -c:v qoi -f image2 " +
                           Quote(Path("x[ab].qoi")),
                       &log, true),
            0)
      << log;
  std::ofstream(Path("list.txt")) << "ffconcat version 1.0\nfile 'x%[ab].qoi'\n";
  ASSERT_EQ(RunCommand("ffprobe -v error -f concat -safe 0 -show_packets -i " + Quote(Path("list.txt")),
                       &log, true),
            0)
      << log;
  ASSERT_NE(log.find("[PACKET]"), std::string::npos) << log;
  const std::string before = ReadBytes(Path("x[ab].qoi"));
  ASSERT_EQ(enc_->AddTask(Path("list.txt"), " -f concat -safe 0", ""), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
  EXPECT_LT(enc_->SetOutput(1, Path("x[ab].qoi"), " -f image2 -update 1", ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + Path("x[ab].qoi") +
                                    "\" is an input of task 0; refusing to overwrite an input.");
  enc_->ClearTasks();
  EXPECT_TRUE(ReadBytes(Path("x[ab].qoi")) == before);
}

// A source filter's format options may choose the image reader's pattern type: "x[ab].png"
// read through movie with format_opts pattern_type=glob reads "xa.png" and "xb.png" (seen with
// strace). Every type's names are held, so an output onto "xa.png" is refused.
TEST_F(ImagePatternRuleTest, AFilterThatReadsPicturesHoldsTheNamesOfEveryPatternType) {
  for (const char* name : {"x[ab].png", "xa.png", "xb.png"}) CopyPicture(name);
  const std::string graph = " -filter_complex \"movie=filename='" + Path("x[ab].png") +
                            "':f=image2:format_opts='pattern_type=glob'[v]\" -map \"[v]\"";
  std::string log;
  ASSERT_EQ(RunCommand("ffmpeg -v error" + graph + " -f null -", &log, true), 0) << log;
  const std::string before = ReadBytes(Path("xa.png"));
  ASSERT_EQ(enc_->AddTask(picture_), 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(0, Path("out.png"), " -f image2 -update 1" + graph, ""), 0)
      << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
  for (const char* name : {"xa.png", "xb.png", "x[ab].png"}) {
    EXPECT_LT(enc_->SetOutput(1, Path(name), " -f image2 -update 1", ""), 0) << name;
    EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + Path(name) +
                                      "\" is an input of task 0; refusing to overwrite an input.");
  }
  EXPECT_GE(enc_->SetOutput(1, Path("xc.png"), " -f image2 -update 1", ""), 0) << enc_->LastErrMsg();
  enc_->ClearTasks();
  EXPECT_TRUE(ReadBytes(Path("xa.png")) == before);
}


// What FFmpeg's image reader reads for `text` read as `type`, told by the tool itself: the
// path of each picture it opened ("" type: the default). Empty when it opens nothing.
std::set<std::string> OpenedByTool(const std::string& text, const std::string& type) {
  std::string out;
  const std::string cmd = "ffprobe -v error -f image2 " +
                          (type.empty() ? std::string() : "-pattern_type " + type + " ") +
                          "-export_path_metadata 1 -show_packets -i " + Quote(text);
  RunCommand(cmd, &out);
  std::set<std::string> opened;
  std::istringstream lines(out);
  const std::string tag = "TAG:lavf.image2dec.source_path=";
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, tag.size(), tag) == 0) opened.insert(line.substr(tag.size()));
  return opened;
}

// Each pattern type with texts that take each of its ways (a number, a glob, a glob that
// matches nothing, a bracket that never closes, braces, quoted characters, a "%" the type
// cannot take): every picture the tool opens is held, and the only pictures held besides
// are the ones `wider` names (a number's set holds every width; a glob's set holds its own
// text, which the reader opens whenever nothing matches).
TEST_F(ImagePatternRuleTest, EachPatternTypeHoldsThePicturesTheToolOpens) {
  const std::vector<std::string> pictures = {"img1.png", "img2.png", "img10.png", "img01.png",
                                             "x[ab].png", "xa.png",  "xb.png",    "a*b.png",
                                             "a1b.png",  "q1.png",  "q2.png",    "img%d.png"};
  for (const std::string& name : pictures) CopyPicture(name);
  struct Case {
    std::string type, text;
    std::set<std::string> wider;
  } cases[] = {
      {"", "img%d.png", {"img10.png", "img01.png"}},
      {"glob_sequence", "img%*.png", {}},
      {"glob_sequence", "img%?.png", {}},
      {"glob_sequence", "x%[ab].png", {}},
      {"glob_sequence", "x%[ab%].png", {"x[ab].png"}},
      {"glob_sequence", "a%*b.png", {}},
      {"glob_sequence", "a*b.png", {}},
      {"glob_sequence", "q%{1,2%}.png", {}},
      {"glob_sequence", "img%%d.png", {}},
      {"glob", "img*.png", {}},
      {"glob", "x[ab].png", {"x[ab].png"}},
      {"glob", "x[ab\\].png", {}},
      {"glob", "a\\*b.png", {}},
      {"glob", "q{1,2}.png", {}},
      {"glob", "img[!1]*.png", {}},
      {"glob", "[]xq]*.png", {}},
      {"sequence", "img%d.png", {"img10.png", "img01.png"}},
      {"sequence", "img%02d.png", {"img10.png"}},
      {"sequence", "x[ab].png", {}},
      {"sequence", "img%%d.png", {}},
      {"none", "x[ab].png", {}},
      {"none", "a*b.png", {}},
      {"none", "img%d.png", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-pattern_type " + c.type + " " + c.text);
    const std::set<std::string> opened = OpenedByTool(Path(c.text), c.type);
    TOpenedJob job;
    const int added = job.AddInput(Path(c.text), " -f image2" + (c.type.empty() ? "" : " -pattern_type " + c.type));
    ASSERT_EQ(added >= 0, !opened.empty()) << job.job.FLastErrMsg;
    if (added < 0) continue;
    const TURLTargets t = InputTargets(job.job.Finput_files[0]->ctx);
    EXPECT_TRUE(t.unknown.empty()) << t.unknown;
    for (const std::string& name : pictures) {
      TURLTargets one;
      one.files = {Path(name)};
      const bool held = !FirstSharedFile(one, t).empty();
      if (opened.count(Path(name)))
        EXPECT_TRUE(held) << name << " is read by the tool";
      else
        EXPECT_EQ(held, c.wider.count(name) == 1) << name;
    }
  }
}

}  // namespace
