// Inputs named through FFmpeg's wrapping protocols (a read-ahead buffer, a byte range,
// decryption, chains and lists of files, a playlist) and outputs written through them: an
// output is refused when it would write a file that any input reads at the end of such a
// chain, and a wrapped input that is not the output converts as usual.
#include <fstream>
#include <map>

#include "Src/runtime/URLTargets.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

class WrappedInputTest : public EncoderComponentTest {
 protected:
  void SetUp() override {
    EncoderComponentTest::SetUp();
    if (HasFatalFailure()) return;
    x_ = Source("x.wav", 1);
    other_ = Source("other.wav", 1);
    // The same audio encrypted, as the crypto protocol reads it back with the key.
    encrypted_ = Path("enc.wav");
    std::string log;
    ASSERT_EQ(RunCommand("ffmpeg -v error -y -i " + Quote(x_) + " -encryption_key " + kKey +
                             " -encryption_iv " + kKey + " -f wav " + Quote("crypto:" + encrypted_),
                         &log, true),
              0)
        << log;
    std::ofstream(Path("list.txt")) << "  '" << x_ << "'\r\n\n";
    std::ofstream(Path("play.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nx.wav\n"
                                        "#EXT-X-ENDLIST\n";
  }

  struct TSpelling {
    std::string input;    // the input's name as the caller gives it
    std::string options;  // its input options
    std::string target;   // the file it reads that the output names
  };

  std::vector<TSpelling> Spellings() const {
    const std::string decrypt = std::string("-decryption_key ") + kKey + " -decryption_iv " + kKey;
    return {
        {"async:" + x_, "", x_},
        {"async:file:" + x_, "", x_},
        {"cache:" + x_, "", x_},
        {"cache:async:" + x_, "", x_},
        {"subfile,,start,0,end,0,,:" + x_, "", x_},
        {"subfile:" + x_, "", x_},
        {"crypto:" + encrypted_, decrypt, encrypted_},
        {"crypto+file:" + encrypted_, decrypt, encrypted_},
        {"concat:" + other_ + "|" + x_, "", x_},
        {"concatf:" + Path("list.txt"), "", x_},
        {"hls+file:" + Path("play.m3u8"), "", x_},
    };
  }

  std::string x_, other_, encrypted_;
};

// Opening an output empties its file at once: through any of these names the input would be
// emptied (or left cut short) before it is read, and the task would still report success.
TEST_F(WrappedInputTest, AnOutputOntoAFileThatAWrappedInputReadsIsRefused) {
  const std::string same = "\" is the same file as input \"";
  const std::string other = "\" is an input of task 0; refusing to overwrite an input.";
  const std::map<std::string, std::string> pristine = {{x_, ReadBytes(x_)},
                                                       {encrypted_, ReadBytes(encrypted_)}};
  for (const TSpelling& s : Spellings()) {
    SCOPED_TRACE(s.input);
    // Each spelling is judged on an intact file, whatever an earlier one did to it.
    for (const auto& [path, bytes] : pristine) std::ofstream(path, std::ios::binary) << bytes;
    const std::string& before = pristine.at(s.target);
    ASSERT_EQ(enc_->AddTask(s.input, s.options, ""), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    for (const char* overwrite : {" -y", ""}) {
      const std::string options = overwrite + std::string(" -f wav");
      EXPECT_LT(enc_->SetOutput(0, s.target, options, ""), 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + s.target + same + s.input +
                                        "\"; refusing to overwrite an input.");
      EXPECT_LT(enc_->SetOutput(1, s.target, options, ""), 0);
      EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + s.target + other);
    }
    EXPECT_TRUE(ReadBytes(s.target) == before) << "the input changed";
    enc_->ClearTasks();
  }
}

// Wrapped the other way round: an output written through a protocol that writes other URLs
// (encryption, copies to several files, a checksum file) is refused when one of them is an
// input, and an output that only names a file beside the input is taken.
TEST_F(WrappedInputTest, AnOutputWrittenThroughAProtocolOntoAnInputIsRefused) {
  const std::string before = ReadBytes(x_);
  const std::string encrypt = std::string(" -encryption_key ") + kKey + " -encryption_iv " + kKey;
  struct Case {
    std::string output;
    std::string options;
    bool refused;
  } cases[] = {
      {"crypto:" + x_, encrypt + " -f wav", true},
      {"crypto+file:" + x_, encrypt + " -f wav", true},
      {"tee:" + Path("copy.wav") + "|" + x_, " -f wav", true},
      {"tee:" + Path("copy.wav") + "|[ignored=1]file:" + x_, " -f wav", true},
      {"md5:" + x_, " -f wav", true},
      {"tee:" + Path("copy.wav") + "|" + Path("copy2.wav"), " -f wav", false},
      {"md5:" + Path("x.md5"), " -f wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::ofstream(x_, std::ios::binary) << before;
    ASSERT_EQ(enc_->AddTask(x_), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
    for (int task : {0, 1}) {
      const int r = enc_->SetOutput(task, c.output, " -y" + c.options, "");
      if (!c.refused) {
        EXPECT_GE(r, 0) << enc_->LastErrMsg();
        break;  // the second task would write the same files
      }
      EXPECT_LT(r, 0);
      const std::string expected =
          task == 0 ? "Output file \"" + c.output + "\" is the same file as input \"" + x_ +
                          "\"; refusing to overwrite an input."
                    : "Output file \"" + c.output + "\" is an input of task 0; refusing to "
                                                    "overwrite an input.";
      EXPECT_EQ(enc_->LastErrMsg(), expected);
    }
    EXPECT_TRUE(ReadBytes(x_) == before) << "the input changed";
    enc_->ClearTasks();
  }
}

// A list that can no longer be read may name any file: the output is refused with the reason
// rather than guessed to be safe.
TEST_F(WrappedInputTest, AnInputWhoseFilesCannotBeToldRefusesEveryOutputFile) {
  const std::string list = Path("gone.txt");
  std::ofstream(list) << x_ << "\n";
  ASSERT_EQ(enc_->AddTask("concatf:" + list), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(other_), 1) << enc_->LastErrMsg();
  fs::remove(list);
  const std::string fresh = Path("fresh.wav");
  const std::string why = "(its list \"" + list + "\" cannot be read); refusing to overwrite an input.";
  EXPECT_LT(enc_->SetOutput(0, fresh, " -f wav", ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + fresh + "\" may be read by input \"concatf:" +
                                    list + "\", whose files cannot all be told " + why);
  EXPECT_LT(enc_->SetOutput(1, fresh, " -f wav", ""), 0);
  EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + fresh +
                                    "\" may be read by the input of task 0 \"concatf:" + list +
                                    "\", whose files cannot all be told " + why);
  EXPECT_FALSE(fs::exists(fresh));
  // A muxer that writes no file has nothing to refuse.
  EXPECT_GE(enc_->SetOutput(1, fresh, " -f null", ""), 0) << enc_->LastErrMsg();
}

// Every wrapped input converts into a file of its own, all of its audio.
TEST_F(WrappedInputTest, AWrappedInputThatIsNotTheOutputConverts) {
  const std::vector<TSpelling> spellings = Spellings();
  for (size_t i = 0; i < spellings.size(); ++i) {
    SCOPED_TRACE(spellings[i].input);
    ASSERT_EQ(enc_->AddTask(spellings[i].input, spellings[i].options, ""), static_cast<int>(i))
        << enc_->LastErrMsg();
    ASSERT_GE(enc_->SetOutput(static_cast<int>(i), Path("out" + std::to_string(i) + ".wav"),
                              " -f wav", ""),
              0)
        << enc_->LastErrMsg();
  }
  {
    TWatchdog guard(std::chrono::seconds(120), "the wrapped inputs' run");
    enc_->Start(4);
    ASSERT_TRUE(WaitFinal());
  }
  for (const TEnd& e : Ends()) {
    if (e.task < 0) continue;
    const TSpelling& s = spellings[e.task];
    SCOPED_TRACE(s.input);
    EXPECT_TRUE(e.finished) << e.msg;
    // The tool reads the same name to the same samples (the encrypted file needs its key,
    // which the tool takes only as an input option: its plain twin stands in).
    const std::vector<int16_t> expected = DecodePcm(s.options.empty() ? s.input : x_);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(DecodePcm(Path("out" + std::to_string(e.task) + ".wav")) == expected);
  }
  EXPECT_EQ(Ends().size(), spellings.size() + 1);
}

// How names are taken apart, against what FFmpeg 5.1 opens for them (checked with its tools).
TEST_F(WrappedInputTest, TheFilesBehindANameAreTheOnesFFmpegOpens) {
  std::ofstream(Path("quoted.txt")) << "'a b.wav'\n   \n\\'c.wav\r\nsub:d.wav\n";
  std::ofstream(Path("self.txt")) << "concatf:" << Path("self.txt") << "\n";
  std::ofstream(Path("variants.m3u8")) << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nplay.m3u8\n";
  const std::string d = Path("");
  using V = std::vector<std::string>;
  struct Case {
    std::string url;
    bool write;
    V files;
    bool known;
  } cases[] = {
      {"/a/b.wav", false, {"/a/b.wav"}, true},
      {"file:file:b.wav", false, {"file:b.wav"}, true},
      {"unicode:utf8:/a/b.png", false, {"/a/b.png"}, true},
      {"async:unicode:utf8:/a/b.png", false, {}, true},  // the program's names are outermost only
      // Only the comma form carries options; after a colon the rest is a file's name.
      {"subfile:,,start,0,end,0,,:/a/b.wav", false, {",,start,0,end,0,,:/a/b.wav"}, true},
      {"subfile,,start,5,end,9,,:cache:/a/b.wav", false, {"/a/b.wav"}, true},
      {"subfile,,start,5,end,9,:/a/b.wav", false, {}, true},  // options FFmpeg refuses
      {"cache,,x,1,,:/a/b.wav", false, {"cache,,x,1,,:/a/b.wav"}, true},
      {"concat:/a|||/b|file:/c", false, {"/a", "/b", "/c"}, true},
      {"crypto+async:/a", false, {"/a"}, true},
      {"crypto:/a", true, {"/a"}, true},
      {"async:/a", true, {}, true},  // read-only protocols write nothing
      {"tee:/a|/b", false, {}, true},
      {"tee:/a|[x=1]crypto:/b", true, {"/a", "/b"}, true},
      {"md5:", true, {}, true},
      {"concatf:" + d + "quoted.txt", false,
       {d + "quoted.txt", "a b.wav", "'c.wav"}, true},  // "sub:" is no protocol
      {"hls+file:" + d + "variants.m3u8", false,
       {d + "variants.m3u8", d + "play.m3u8", d + "x.wav"}, true},
      {"http://localhost/a.wav", false, {}, true},
      {"pipe:0", false, {}, true},
      {"nosuch:/a", false, {}, true},
      {"concatf:" + d + "missing.txt", false, {d + "missing.txt"}, false},
      {"concatf:http://localhost/list.txt", false, {}, false},
      {"concatf:" + d + "self.txt", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const TURLTargets t = URLTargets(c.url, c.write);
    EXPECT_EQ(t.unknown.empty(), c.known) << t.unknown;
    if (c.url.find("self.txt") == std::string::npos) {
      EXPECT_EQ(t.files, c.files);
    }
  }
}

}  // namespace
