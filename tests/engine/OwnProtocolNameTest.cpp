// Names of the program's own protocol under any word ("unicode:x:/dir/a.wav") are the file
// they name: the names module finds the file the protocol opens, and the task component
// refuses such a name as an output (also as a tee's slave) where it refuses the file itself,
// and an output onto the file that such an input names.
#include <fstream>

#include "Src/runtime/URLTargets.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "tests/engine/EncoderTestSupport.h"

namespace {

using namespace encoder_test;

class OwnProtocolNameTest : public EncoderComponentTest {};

// The file each name reaches, as URLTargets tells it and as the protocol itself opens it for
// writing in the test's folder: the two agree on every spelling.
TEST_F(OwnProtocolNameTest, TheNamesModuleFindsTheFileTheProtocolOpens) {
  ASSERT_TRUE(RegisterUnicodeProtocol());
  const std::string d = Path("");
  struct Case {
    std::string url;
    std::string file;  // "" when nothing of ours opens it
  } cases[] = {
      {"unicode:utf8:" + d + "a.wav", d + "a.wav"},
      {"unicode:x:" + d + "b.wav", d + "b.wav"},
      {"unicode::" + d + "c.wav", d + "c.wav"},
      {"unicode:" + d + "e.wav", d + "e.wav"},  // one colon: the rest is the path
      {"unicode:w:" + d + "f:g.wav", d + "f:g.wav"},
      {"unicode:h:i:" + d + "j.wav", "i:" + d + "j.wav"},  // only two parts are cut
      {"unicode:file:" + d + "k.wav", d + "k.wav"},
      {"UNICODE:x:" + d + "l.wav", ""},
      {"unicodex:x:" + d + "m.wav", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const TURLTargets t = URLTargets(c.url, true);
    EXPECT_TRUE(t.unknown.empty()) << t.unknown;
    EXPECT_EQ(t.files, c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file});
    AVIOContext* pb = nullptr;
    const int opened = OpenUnicodeIO(&pb, c.url.c_str(), AVIO_FLAG_WRITE);
    if (c.file.empty()) {
      EXPECT_EQ(opened, AVERROR_PROTOCOL_NOT_FOUND);
      continue;
    }
    if (c.file[0] != '/') {  // relative to a folder "i:" that is not there: nothing opens
      EXPECT_LT(opened, 0);
      continue;
    }
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(CloseUnicodeIO(&pb), 0);
    EXPECT_TRUE(fs::exists(c.file));
  }
  // Within another protocol the name goes to FFmpeg's protocols, which have no "unicode".
  EXPECT_TRUE(URLTargets("async:unicode:x:" + d + "a.wav", false).files.empty());
}

// Task 0 reads x.wav. Every spelling of it through the program's protocol is refused as an
// output of task 0 and of task 1, also as a tee's slave, and x.wav stays as it was.
TEST_F(OwnProtocolNameTest, AnOutputUnderAnyWordOfTheProtocolIsRefusedOntoAnInput) {
  const std::string x = Source("x.wav", 0.3);
  const std::string other = Source("other.wav", 0.3);
  const std::string before = ReadBytes(x);
  ASSERT_EQ(enc_->AddTask(x), 0) << enc_->LastErrMsg();
  ASSERT_EQ(enc_->AddTask(other), 1) << enc_->LastErrMsg();
  const std::pair<std::string, std::string> outputs[] = {
      {"unicode:x:" + x, " -f wav"},
      {"unicode:utf8:" + x, " -f wav"},
      {"unicode:" + x, " -f wav"},
      {"unicode::" + x, " -f wav"},
      {"[f=wav]unicode:x:" + x, " -f tee -map 0:a"},
      {"[f=wav]" + Path("fresh.wav") + "|[f=wav]unicode:any:" + x, " -f tee -map 0:a"},
  };
  for (const auto& [output, options] : outputs) {
    SCOPED_TRACE(output);
    EXPECT_LT(enc_->SetOutput(0, output, options, ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(), "Output file \"" + output + "\" is the same file as input \"" + x +
                                      "\"; refusing to overwrite an input.");
    EXPECT_LT(enc_->SetOutput(1, output, options, ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(),
              "Output file \"" + output + "\" is an input of task 0; refusing to overwrite an input.");
  }
  EXPECT_TRUE(ReadBytes(x) == before);
  EXPECT_FALSE(fs::exists(Path("fresh.wav")));
}

// An input named through the protocol under another word reads the file it names: another
// task's output onto that file is refused, and one beside it is taken.
TEST_F(OwnProtocolNameTest, AnInputUnderAnyWordOfTheProtocolHoldsTheFileItNames) {
  const std::string x = Source("x.wav", 0.3);
  const std::string other = Source("other.wav", 0.3);
  const std::string before = ReadBytes(x);
  for (const std::string& input : {"unicode:x:" + x, "unicode:" + x}) {
    SCOPED_TRACE(input);
    ASSERT_EQ(enc_->AddTask(input), 0) << enc_->LastErrMsg();
    ASSERT_EQ(enc_->AddTask(other), 1) << enc_->LastErrMsg();
    EXPECT_LT(enc_->SetOutput(1, x, " -f wav", ""), 0);
    EXPECT_EQ(enc_->LastErrMsg(),
              "Output file \"" + x + "\" is an input of task 0; refusing to overwrite an input.");
    EXPECT_LT(enc_->SetOutput(0, x, " -f wav", ""), 0);
    EXPECT_GE(enc_->SetOutput(1, Path("beside.wav"), " -f wav", ""), 0) << enc_->LastErrMsg();
    enc_->ClearTasks();
  }
  EXPECT_TRUE(ReadBytes(x) == before);
}

}  // namespace
