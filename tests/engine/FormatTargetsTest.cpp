// Formats that open files themselves: the image reader and writer, the concat reader, the HLS
// and DASH readers, the tee, segmenting, fifo, HLS, DASH, HDS, Smooth Streaming and WebM chunk
// writers. An output is refused when any file it may write is one an input may read, the
// task's own or another task's, with or without -y, and the input comes out of the run as it
// went in; an output beside an input is taken and written. The names each format makes are
// held against the files the ffmpeg tool's formats opened for the same names and options
// (seen with strace -e trace=openat,rename).
#include <fstream>
#include <map>

#include "Src/runtime/FormatTargets.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

class FormatTargetsTest : public EncoderComponentTest {
 protected:
  // Sounds, pictures, lists and playlists in the test's folder; the tool's media from its own
  // sources are made once for the build (EngineTestSupport.h).
  void MakeMedia() {
    x_ = Source("x.wav", 0.5);
    for (const char* copy : {"other.wav", "y.wav", "z.wav", "x0.wav", "t1.wav", "h0.ts",
                             "init-stream0.m4s", "sub/y.wav", "hds/x.wav", "ism/x.wav"})
      Copy(x_, copy);
    cover_ = Make("cover.png", "-f lavfi -i testsrc=s=16x16 -frames:v 1");
    for (const char* copy : {"other.png", "img001.png", "img002.png", "img003.png"}) Copy(cover_, copy);
    const std::string segment = Make("s0.ts", "-f lavfi -i sine=duration=0.5 -c:a mp2 -f mpegts");
    Copy(segment, "s1.ts");
    Write("list.txt", "file 'x.wav'\n");
    Write("outer.txt", "ffconcat version 1.0\nfile 'sub/inner.txt'\n");
    Write("sub/inner.txt", "ffconcat version 1.0\n# the entry is beside this list\nfile y.wav\n");
    // The second entry is opened only once the first is read, through the crypto protocol.
    Write("protocols.txt", "file x.wav\nfile 'crypto:" + Path("z.wav") + "'\n");
    Write("play.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\ns0.ts\n#EXTINF:0.5,\n"
                       "s1.ts\n#EXT-X-ENDLIST\n");
    Write("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=140800\nplay.m3u8\n");
    fs::create_directories(Path("dash"));
    std::string log;
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a aac -f dash "
                         "-seg_duration 0.5 " + Quote(Path("dash/out.mpd")), &log, true),
              0)
        << log;
    ASSERT_TRUE(fs::exists(Path("dash/chunk-stream0-00002.m4s")));
    // Names that only the file system resolves: a glob that matches nothing is opened as it
    // is written, a number or a glob may vary a folder, and a "$" may stand in a folder.
    Copy(cover_, "lit[0-2].png");
    Copy(cover_, "pic.png");
    Copy(cover_, "real/in.png");
    for (const char* folder : {"a1", "b1"}) fs::create_directories(Path(folder));
    for (const char* link : {"lnk", "k1"}) fs::create_directory_symlink(Path("real"), Path(link));
    Copy(x_, "d$x/init-stream0.m4s");
    fs::copy(Path("dash"), Path("m$x"), fs::copy_options::recursive);
  }

  void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(Path(to)).parent_path());
    fs::copy_file(from, Path(to), fs::copy_options::overwrite_existing);
  }
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  // Every file of the test's folder with its bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) files[e.path().string()] = ReadBytes(e.path().string());
    return files;
  }
  // The folder as it was at the snapshot: whatever one case did is gone for the next.
  void Restore(const std::map<std::string, std::string>& files) const {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file() && !files.count(e.path().string())) fs::remove(e.path());
    for (const auto& [path, bytes] : files) std::ofstream(path, std::ios::binary) << bytes;
  }

  // Starts whatever the tasks took and waits for the run's end; then a fresh list.
  void RunAndClear() {
    {
      TWatchdog guard(std::chrono::seconds(60), "the run of the refused outputs");
      enc_->Start(2);
      ASSERT_TRUE(WaitFinal());
    }
    ASSERT_TRUE(ClearTasksWithin(*enc_, 10000));
    std::lock_guard lock(endMutex_);
    ends_.clear();
  }

  // Whether the files `t` writes (or reads) take in the test folder's file `name`.
  bool Holds(const TURLTargets& t, const std::string& name, bool written) {
    TURLTargets one;
    one.files = {Path(name)};
    return !(written ? FirstSharedFile(t, one) : FirstSharedFile(one, t)).empty();
  }

  std::string x_, cover_;
};

// One case: task 0 reads `input`, task 1 reads a file of its own, and both try `output`, which
// would write `target`.
struct TCase {
  std::string label;
  std::string input, inputOptions;
  std::string target;
  std::string writerInput;
  std::string output, outputOptions;
};

// Every format that opens files itself, on the reading side (the output is a plain file that
// the format reads) and on the writing side (the format writes a file an input reads plainly),
// for the same task and for another task, with and without -y.
TEST_F(FormatTargetsTest, AnOutputOntoAFileThatAFormatOpensItselfIsRefused) {
  MakeMedia();
  if (HasFatalFailure()) return;
  const std::string other = Path("other.wav"), picture = Path("other.png");
  const std::vector<TCase> cases = {
      // Reading.
      {"image2, one picture", Path("cover.png"), " -f image2", Path("cover.png"), picture,
       Path("cover.png"), " -f apng -vf negate"},
      {"image2, a numbered sequence", Path("img%03d.png"), " -f image2", Path("img002.png"), picture,
       Path("img002.png"), " -f apng"},
      {"image2, a glob", Path("img*.png"), " -f image2 -pattern_type glob", Path("img003.png"),
       picture, Path("img003.png"), " -f apng"},
      {"concat, an entry", Path("list.txt"), " -f concat -safe 0", x_, other, x_, " -f wav"},
      {"concat, an entry of a list in the list", Path("outer.txt"), " -f concat -safe 0",
       Path("sub/y.wav"), other, Path("sub/y.wav"), " -f wav"},
      {"concat, the list within", Path("outer.txt"), " -f concat -safe 0", Path("sub/inner.txt"),
       other, Path("sub/inner.txt"), " -f wav"},
      {"concat, an entry through a protocol", Path("protocols.txt"), " -f concat -safe 0",
       Path("z.wav"), other, Path("z.wav"), " -f wav"},
      {"hls, a segment", Path("play.m3u8"), "", Path("s1.ts"), other, Path("s1.ts"), " -f wav"},
      {"hls, a variant's playlist", Path("master.m3u8"), " -f hls", Path("play.m3u8"), other,
       Path("play.m3u8"), " -f wav"},
      {"dash, a segment", Path("dash/out.mpd"), "", Path("dash/chunk-stream0-00002.m4s"), other,
       Path("dash/chunk-stream0-00002.m4s"), " -f wav"},
      {"image2, a glob that matches nothing", Path("lit[0-2].png"), " -f image2 -pattern_type glob",
       Path("lit[0-2].png"), picture, Path("lit[0-2].png"), " -f apng"},
      {"image2, a number in a folder", Path("a%d/../pic.png"), " -f image2", Path("pic.png"), picture,
       Path("pic.png"), " -f apng"},
      {"image2, a glob through a linked folder", Path("l*/in.png"), " -f image2 -pattern_type glob",
       Path("real/in.png"), picture, Path("real/in.png"), " -f apng"},
      {"dash, a $ in the manifest's folder", Path("m$x/out.mpd"), "",
       Path("m$x/chunk-stream0-00002.m4s"), other, Path("m$x/chunk-stream0-00002.m4s"), " -f wav"},
      // Writing.
      {"image2 writer, one picture", Path("cover.png"), "", Path("cover.png"), picture,
       Path("cover.png"), ""},
      {"image2 writer, a numbered sequence", Path("img002.png"), "", Path("img002.png"), picture,
       Path("img%03d.png"), " -f image2"},
      {"tee", x_, "", x_, other, "[f=wav]" + x_, " -f tee -map 0:a"},
      {"tee, a segmenting slave", Path("t1.wav"), "", Path("t1.wav"), other,
       "[f=segment]" + Path("t%d.wav"), " -f tee -map 0:a"},
      {"segment", Path("x0.wav"), "", Path("x0.wav"), other, Path("x%d.wav"), " -f segment"},
      {"stream_segment, its list", x_, "", x_, other, Path("s%d.wav"),
       " -f ssegment -segment_list " + x_},
      {"fifo", x_, "", x_, other, x_, " -f fifo -fifo_format wav"},
      {"hls writer, a segment", Path("h0.ts"), "", Path("h0.ts"), other, Path("h.m3u8"), " -f hls"},
      {"dash writer, the initialisation segment", Path("init-stream0.m4s"), "",
       Path("init-stream0.m4s"), other, Path("o.mpd"), " -f dash"},
      {"image2 writer, a number in a folder", Path("pic.png"), "", Path("pic.png"), picture,
       Path("b%d/../pic.png"), " -f image2"},
      {"image2 writer, a number through a linked folder", Path("real/in.png"), "",
       Path("real/in.png"), picture, Path("k%d/in.png"), " -f image2"},
      {"dash writer, a $ in its folder", Path("d$x/init-stream0.m4s"), "",
       Path("d$x/init-stream0.m4s"), other, Path("d$x/o.mpd"), " -f dash"},
      {"webm_chunk, its header", x_, "", x_, other, Path("c%d.chk"), " -f webm_chunk -header " + x_},
      {"hds, its folder", Path("hds/x.wav"), "", Path("hds/x.wav"), other, Path("hds"), " -f hds"},
      {"smoothstreaming, its folder", Path("ism/x.wav"), "", Path("ism/x.wav"), other, Path("ism"),
       " -f smoothstreaming"},
  };
  const std::map<std::string, std::string> pristine = Snapshot();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    Restore(pristine);
    const std::string before = ReadBytes(c.target);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(enc_->AddTask(c.input, c.inputOptions, ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(c.writerInput), 1) << enc_->LastErrMsg();
    for (const std::string overwrite : {"", " -y"}) {
      SCOPED_TRACE(overwrite);
      EXPECT_LT(enc_->SetOutput(0, c.output, overwrite + c.outputOptions, ""), 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + c.output + "\" is the same file as input \"" +
                                        c.input + "\"; refusing to overwrite an input.");
      EXPECT_LT(enc_->SetOutput(1, c.output, overwrite + c.outputOptions, ""), 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + c.output +
                                        "\" is an input of task 0; refusing to overwrite an input.");
    }
    RunAndClear();
    EXPECT_TRUE(ReadBytes(c.target) == before) << "the input changed";
  }
}

// A reader whose list, playlist or manifest can no longer be read (or parsed) may read any file:
// every output file is refused with the reason, for the task itself and for another task.
TEST_F(FormatTargetsTest, AReaderWhoseFilesCannotBeToldRefusesEveryOutputFile) {
  MakeMedia();
  if (HasFatalFailure()) return;
  struct Case {
    std::string input, options, spoiled, replacement, reason;
  } cases[] = {
      {Path("list.txt"), " -f concat -safe 0", Path("list.txt"), "",
       "its list \"" + Path("list.txt") + "\" cannot be read"},
      {Path("master.m3u8"), "", Path("play.m3u8"), "",
       "its list \"" + Path("play.m3u8") + "\" cannot be read"},
      {Path("dash/out.mpd"), "", Path("dash/out.mpd"), "<MPD><Period>",
       "its manifest \"" + Path("dash/out.mpd") + "\" cannot be read"},
  };
  const std::string fresh = Path("fresh.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_EQ(enc_->AddTask(c.input, c.options, ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(x_), 1) << enc_->LastErrMsg();
    const std::string kept = ReadBytes(c.spoiled);
    if (c.replacement.empty())
      fs::remove(c.spoiled);
    else
      Write(c.spoiled.substr(Path("").size()), c.replacement);
    const std::string why = "\", whose files cannot all be told (" + c.reason +
                            "); refusing to overwrite an input.";
    EXPECT_LT(enc_->SetOutput(0, fresh, " -f wav", ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + fresh + "\" may be read by input \"" + c.input + why);
    EXPECT_LT(enc_->SetOutput(1, fresh, " -f wav", ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + fresh + "\" may be read by the input of task 0 \"" +
                                      c.input + why);
    EXPECT_FALSE(fs::exists(fresh));
    std::ofstream(c.spoiled, std::ios::binary) << kept;
    enc_->ClearTasks();
  }
}

// Two outputs whose sets of names share one: the second task is refused, whatever format
// writes either; sets that share no name are both taken.
TEST_F(FormatTargetsTest, OutputsThatMayWriteTheSameFileAreRefused) {
  x_ = Source("x.wav", 0.5);
  struct Case {
    std::string first, firstOptions, second, secondOptions;
    bool shared;
  } cases[] = {
      {Path("p%d.wav"), " -f segment", Path("p3.wav"), " -f wav", true},
      {Path("p3.wav"), " -f wav", Path("p%d.wav"), " -f segment", true},
      {Path("p%d.wav"), " -f segment", Path("p%03d.wav"), " -f ssegment", true},
      {Path("h.m3u8"), " -f hls", Path("h2.ts"), " -f mpegts", true},
      {"[f=wav]" + Path("a.wav") + "|[f=wav]" + Path("b.wav"), " -f tee -map 0:a", Path("b.wav"),
       " -f wav", true},
      {Path("o.mpd"), " -f dash", Path("chunk-stream0-00007.m4s"), " -f wav", true},
      {Path("p%d.wav"), " -f segment", Path("pa.wav"), " -f wav", false},
      {Path("p%02d.wav"), " -f segment", Path("p1.wav"), " -f wav", false},
      {Path("h.m3u8"), " -f hls", Path("h.ts"), " -f mpegts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(x_), 1) << enc_->LastErrMsg();
    ASSERT_GE(enc_->SetOutput(0, c.first, c.firstOptions, ""), 0) << enc_->LastErrMsg();
    const int r = enc_->SetOutput(1, c.second, c.secondOptions, "");
    if (c.shared) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + c.second + "\" is already the output of task 0.");
    } else {
      EXPECT_GE(r, 0) << enc_->LastErrMsg();
    }
    enc_->ClearTasks();
  }
}

// Outputs of these formats beside an input, in its folder and named after it, are taken; the
// segmenter writes its segments and the input stays as it was.
TEST_F(FormatTargetsTest, AnOutputBesideAnInputIsTakenAndWritten) {
  x_ = Source("x.wav", 0.5);
  const std::string before = ReadBytes(x_);
  const std::pair<std::string, std::string> outputs[] = {
      {Path("x-%d.wav"), " -f segment -segment_time 0.2"},
      {Path("x.m3u8"), " -f hls"},
      {Path("x.mpd"), " -f dash"},
      {"[f=wav]" + Path("copy.wav"), " -f tee -map 0:a"},
      {Path("x%03d.png"), " -f image2"},
  };
  for (const auto& [name, options] : outputs) {
    SCOPED_TRACE(name);
    ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
    EXPECT_GE(enc_->SetOutput(0, name, options, ""), 0) << enc_->LastErrMsg();
    enc_->ClearTasks();
  }
  ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
  ASSERT_GE(enc_->SetOutput(0, outputs[0].first, outputs[0].second, ""), 0) << enc_->LastErrMsg();
  {
    TWatchdog guard(std::chrono::seconds(60), "the segmenter's run");
    enc_->Start(1);
    ASSERT_TRUE(WaitFinal());
  }
  ASSERT_FALSE(Ends().empty());
  EXPECT_TRUE(Ends().front().finished) << Ends().front().msg;
  EXPECT_TRUE(fs::exists(Path("x-0.wav")));
  EXPECT_TRUE(fs::exists(Path("x-1.wav")));
  EXPECT_TRUE(ReadBytes(x_) == before);
}

// -n keeps an existing picture that the image writer would replace under its plain name, as
// the tool checks it; a numbered name is the writer's own business there too. -y with -n is
// refused for both.
TEST_F(FormatTargetsTest, NoOverwriteKeepsAPictureNamedPlainly) {
  x_ = Source("x.wav", 0.5);
  const std::string shot = Make("shot.png", "-f lavfi -i testsrc=s=16x16 -frames:v 1");
  Copy(shot, "shot001.png");
  const std::string before = ReadBytes(shot);
  ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
  for (const char* options : {" -n", " -n -f image2", " -n -f image2 -update 1"}) {
    SCOPED_TRACE(options);
    EXPECT_LT(enc_->SetOutput(0, shot, options, ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(), "File '" + shot + "' already exists. Exiting.");
    EXPECT_LT(enc_->SetOutput(0, shot, std::string(" -y") + options, ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(), "Error, both -y and -n supplied. Exiting.");
  }
  EXPECT_TRUE(ReadBytes(shot) == before);
  EXPECT_GE(enc_->SetOutput(0, Path("shot%03d.png"), " -n", ""), 0) << enc_->LastErrMsg();
}

// Each kind of template against names FFmpeg makes of it (and names it never makes), and two
// templates against each other.
TEST(NamePatternTest, TemplatesStandForTheNamesFFmpegMakesOfThem) {
  using K = TNameKind;
  struct Case {
    std::string a;
    K ka;
    std::string b;
    K kb;
    bool meet;
  } cases[] = {
      {"a%03d.png", K::nkSequence, "a001.png", K::nkPlain, true},
      {"a%03d.png", K::nkSequence, "a12345.png", K::nkPlain, true},
      {"a%03d.png", K::nkSequence, "a01.png", K::nkPlain, false},
      {"a%%d.png", K::nkSequence, "a%d.png", K::nkPlain, true},
      {"a%%d.png", K::nkSequence, "a1.png", K::nkPlain, false},
      // A second number, or a "%" FFmpeg cannot take, ends the name where it stands.
      {"a%d-%d.png", K::nkSequence, "a1-", K::nkPlain, true},
      {"a%d-%d.png", K::nkSequence, "a1-2.png", K::nkPlain, false},
      {"a%d-%d.png", K::nkSequenceMany, "a1-2.png", K::nkPlain, true},
      {"50%.png", K::nkSequence, "50", K::nkPlain, true},
      {"50%.png", K::nkSequence, "50%.png", K::nkPlain, false},
      {"img[0-2]?.png", K::nkGlob, "img1x.png", K::nkPlain, true},
      {"img[0-2]?.png", K::nkGlob, "img3x.png", K::nkPlain, false},
      {"img[!0-2].png", K::nkGlob, "img3.png", K::nkPlain, true},
      {"*.png", K::nkGlob, "sub/a.png", K::nkPlain, false},
      {"{a,b/c}.png", K::nkGlob, "b/c.png", K::nkPlain, true},
      {"x\\*.png", K::nkGlob, "x*.png", K::nkPlain, true},
      {"x\\*.png", K::nkGlob, "xy.png", K::nkPlain, false},
      {"img%*.png", K::nkGlobSequence, "img12.png", K::nkPlain, true},
      {"img*.png", K::nkGlobSequence, "img12.png", K::nkPlain, false},
      {"img*.png", K::nkGlobSequence, "img*.png", K::nkPlain, true},
      {"img%*-%d.png", K::nkGlobSequence, "img1-%d.png", K::nkPlain, true},
      {"a-%Y%m%d.ts", K::nkStrftime, "a-20261215.ts", K::nkPlain, true},
      {"a-%Y.ts", K::nkStrftime, "b-2026.ts", K::nkPlain, false},
      {"s%%04d.ts", K::nkStrftime, "s0001.ts", K::nkPlain, true},
      {"d-%D.ts", K::nkStrftime, "d-12/15/26.ts", K::nkPlain, true},
      {"v%v/o%d.ts", K::nkStreamName, "v0/o12.ts", K::nkPlain, true},
      {"o%03d.ts", K::nkStreamName, "o1.ts", K::nkPlain, false},
      {"c-$RepresentationID$-$Number%05d$.$ext$", K::nkTemplate, "c-0-00001.m4s", K::nkPlain, true},
      {"c$$x", K::nkTemplate, "c$x", K::nkPlain, true},
      {"c-$Number$.m4s", K::nkTemplate, "c-1/2.m4s", K::nkPlain, false},
      // Only FFmpeg's fields are fields: any other "$" stands for itself.
      {"d$x/i-$RepresentationID$.m4s", K::nkTemplate, "d$x/i-0.m4s", K::nkPlain, true},
      {"a$b$c", K::nkTemplate, "a$b$c", K::nkPlain, true},
      {"a$b$c", K::nkTemplate, "aXc", K::nkPlain, false},
      {"t-$Time%05d$", K::nkTemplate, "t-00012", K::nkPlain, true},
      {"p%03d.wav", K::nkSequence, "p%d.wav", K::nkSequence, true},
      {"p%02d.wav", K::nkSequence, "p%d.wav", K::nkSequence, true},
      {"a*.png", K::nkGlob, "b%d.png", K::nkSequence, false},
      {"h%d.ts", K::nkStreamName, "g-%s.ts", K::nkStrftime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " and " + c.b);
    EXPECT_EQ(PatternsMeet(MakeNamePattern(c.a, c.ka), MakeNamePattern(c.b, c.kb)), c.meet);
    EXPECT_EQ(PatternsMeet(MakeNamePattern(c.b, c.kb), MakeNamePattern(c.a, c.ka)), c.meet);
  }
}

// The names each writer makes, held against what the tool's muxers opened for writing (or
// renamed to) for the same name and options; names next to them that the writer never makes
// are outside the set.
TEST_F(FormatTargetsTest, TheFilesAWriterMayWriteAreTheOnesFFmpegWrites) {
  struct Case {
    std::string format, url;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> written, others;
  } cases[] = {
      {"image2", "img%03d.png", {}, {"img001.png", "img1000.png"}, {"img01.png", "img.png"}},
      {"image2", "p.png", {{"update", "1"}}, {"p.png"}, {"p1.png"}},
      {"image2", "img%d.png", {{"atomic_writing", "1"}}, {"img1.png.tmp", "img2.png"}, {"img.png.tmp"}},
      {"image2", "a%Y.png", {{"strftime", "1"}}, {"a2026.png"}, {"b2026.png"}},
      {"image2", "f.y", {}, {"f.y", "f.U", "f.V"}, {"f.W"}},
      {"segment", "s%02d.wav",
       {{"segment_list", Path("l.m3u8")}, {"segment_header_filename", Path("hdr.wav")}},
       {"s00.wav", "s13.wav", "l.m3u8", "l.m3u8.tmp", "hdr.wav"}, {"s0.wav", "l.m3u8x"}},
      {"segment", "plain.wav", {}, {}, {"plain.wav"}},
      {"ssegment", "w%d.wav", {{"segment_wrap", "2"}}, {"w1.wav", "w0.wav"}, {"w.wav"}},
      {"tee", "[f=wav]" + Path("a.wav") + "|[f=segment:segment_list=" + Path("l.csv") + "]" +
                  Path("s%d.wav") + "|" + Path("b.wav"),
       {},
       {"a.wav", "l.csv", "s0.wav", "s1.wav", "b.wav"}, {"s.wav", "f=wav"}},
      {"hls", "out.m3u8", {}, {"out.m3u8", "out.m3u8.tmp", "out0.ts", "out4.ts"}, {"out.ts"}},
      {"hls", "out.m3u8", {{"hls_segment_type", "fmp4"}, {"master_pl_name", "master.m3u8"}},
       {"init.mp4", "out0.m4s", "out2.m4s", "master.m3u8"}, {"out0.ts"}},
      {"hls", "h4/v%v/out.m3u8",
       {{"var_stream_map", "a:0 a:1"}, {"hls_segment_type", "fmp4"}, {"master_pl_name", "m.m3u8"}},
       {"h4/v0/init_0.mp4", "h4/v1/out2.m4s", "h4/m.m3u8", "h4/v0/out.m3u8.tmp"}, {"h4/v0/x.wav"}},
      {"hls", "st.m3u8", {{"strftime", "1"}}, {"st-1797348870.ts"}, {"st.ts"}},
      {"hls", "sf.m3u8", {{"hls_flags", "single_file"}}, {"sf.ts"}, {"sf0.ts"}},
      {"hls", "tf.m3u8", {{"hls_flags", "temp_file"}}, {"tf0.ts.tmp", "tf0.ts"}, {}},
      {"hls", "out.m3u8", {{"hls_enc", "1"}, {"hls_enc_key", "000102030405060708090a0b0c0d0e0f"}},
       {"out.m3u8.key"}, {}},
      {"hls", "h5/o.m3u8", {}, {"h5/o0.vtt", "h5/o_vtt.m3u8.tmp", "h5/o_vtt.m3u8"}, {}},
      {"hls", "h5/p.m3u8",
       {{"hls_segment_filename", Path("seg/a%03d.ts")}, {"hls_segment_type", "fmp4"},
        {"hls_fmp4_init_filename", "ini.mp4"}},
       {"seg/a000.ts", "h5/ini.mp4", "h5/p.m3u8.tmp"}, {"h5/p0.m4s"}},
      {"dash", "out.mpd", {},
       {"init-stream0.m4s", "chunk-stream0-00001.m4s.tmp", "chunk-stream0-00001.m4s", "out.mpd.tmp"},
       {"out.m4s"}},
      {"dash", "hp.mpd", {{"hls_playlist", "1"}}, {"media_0.m3u8.tmp", "media_0.m3u8", "master.m3u8"}, {}},
      {"dash", "out.mpd", {{"single_file", "1"}}, {"out-stream0.mp4"}, {"chunk-stream0-00001.m4s"}},
      {"fifo", "ff.wav", {{"fifo_format", "wav"}}, {"ff.wav"}, {"ff.wav.tmp"}},
      {"webm_chunk", "c%d.chk", {{"header", Path("h.hdr")}}, {"h.hdr", "c0.chk", "c4.chk"}, {"c.chk"}},
      {"hds", "hd", {}, {"hd/stream0_temp", "hd/index.f4m.tmp", "hd/stream0Seg1-Frag1"}, {"hd.f4m"}},
      {"smoothstreaming", "ism", {},
       {"ism/Manifest.tmp", "ism/QualityLevels(128000)/FragmentInfo(audio=0)"}, {"ism2/Manifest"}},
      {"null", "x.wav", {}, {}, {"x.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.url);
    const AVOutputFormat* format = av::av_guess_format(c.format.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    ff::DictSlot options;
    for (const auto& [key, value] : c.options) av::av_dict_set(options.Slot(), key.c_str(), value.c_str(), 0);
    // Every name is in the test's folder; the tee's slaves are named there already.
    const std::string url = c.format == "tee" ? c.url : Path(c.url);
    const TURLTargets t = OutputTargets(format, url, options.Get());
    EXPECT_TRUE(t.unknown.empty()) << t.unknown;
    auto holds = [&](const std::string& name) { return Holds(t, name, true); };
    for (const std::string& name : c.written) EXPECT_TRUE(holds(name)) << name;
    for (const std::string& name : c.others) EXPECT_FALSE(holds(name)) << name;
  }
}

// The files each reader reads, held against what the tool's demuxers opened for the same
// inputs; a list that names itself and a manifest that cannot be parsed cannot be told.
TEST_F(FormatTargetsTest, TheFilesAReaderMayReadAreTheOnesFFmpegReads) {
  MakeMedia();
  if (HasFatalFailure()) return;
  Write("keyed.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\"\n"
                      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:0.5,\ns0.ts\n#EXT-X-ENDLIST\n");
  Write("renditions.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"x\",URI=\"keyed.m3u8\"\n"
                           "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nplay.m3u8\n");
  Write("self.txt", "ffconcat version 1.0\nfile self.txt\n");
  Write("entries.txt", "ffconcat version 1.0\nfile 'img%03d.png'\nfile master.m3u8\nfile dash/out.mpd\n");
  struct Case {
    std::string input, options;
    std::vector<std::string> read, others;
    bool known;
  } cases[] = {
      {"img%03d.png", " -f image2", {"img001.png", "img003.png", "img004.png"}, {"img01.png", "cover.png"}, true},
      {"img*.png", " -f image2 -pattern_type glob", {"img001.png", "img9.png"}, {"im.png", "sub/img1.png"}, true},
      {"img%03d.png", " -f image2 -pattern_type sequence", {"img002.png"}, {"img*.png"}, true},
      {"cover.png", " -f image2 -pattern_type none", {"cover.png"}, {"img001.png"}, true},
      {"list.txt", " -f concat -safe 0", {"list.txt", "x.wav"}, {"y.wav"}, true},
      {"outer.txt", " -f concat -safe 0", {"outer.txt", "sub/inner.txt", "sub/y.wav"}, {"y.wav"}, true},
      {"entries.txt", " -f concat -safe 0",
       {"img001.png", "master.m3u8", "play.m3u8", "s1.ts", "dash/chunk-stream0-00001.m4s"}, {"x.wav"}, true},
      {"dash/out.mpd", "", {"dash/out.mpd", "dash/init-stream0.m4s", "dash/chunk-stream0-00002.m4s"},
       {"dash/x.wav", "x.wav"}, true},
      {"x.wav", "", {"x.wav"}, {"y.wav"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TOpenedJob opened;
    ASSERT_GE(opened.AddInput(Path(c.input), c.options), 0) << opened.job.FLastErrMsg;
    const TURLTargets t = InputTargets(opened.job.Finput_files[0]->ctx);
    EXPECT_EQ(t.unknown.empty(), c.known) << t.unknown;
    auto holds = [&](const std::string& name) { return Holds(t, name, false); };
    for (const std::string& name : c.read) EXPECT_TRUE(holds(name)) << name;
    for (const std::string& name : c.others) EXPECT_FALSE(holds(name)) << name;
  }
  // A playlist's renditions, keys and initialisation sections (checked by name: this one's
  // segments cannot be decrypted), as the HLS reader and the hls+ protocol read them.
  {
    const TURLTargets t = URLTargets("hls+file:" + Path("renditions.m3u8"), false);
    EXPECT_TRUE(t.unknown.empty()) << t.unknown;
    for (const char* name : {"play.m3u8", "s1.ts", "keyed.m3u8", "k.key", "init.mp4"})
      EXPECT_TRUE(Holds(t, name, false)) << name;
  }
  // Lists that cannot be told: one that names itself (the tool gives up after nesting too
  // deep), a manifest that is no XML once opened.
  TOpenedJob self;
  ASSERT_GE(self.AddInput(Path("list.txt"), " -f concat -safe 0"), 0) << self.job.FLastErrMsg;
  Write("list.txt", "ffconcat version 1.0\nfile self.txt\n");
  EXPECT_FALSE(InputTargets(self.job.Finput_files[0]->ctx).unknown.empty());
  TOpenedJob manifest;
  ASSERT_GE(manifest.AddInput(Path("dash/out.mpd")), 0) << manifest.job.FLastErrMsg;
  Write("dash/out.mpd", "<MPD><Period>");
  EXPECT_FALSE(InputTargets(manifest.job.Finput_files[0]->ctx).unknown.empty());
}

}  // namespace
