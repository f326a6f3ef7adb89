// Convert from the main window through the real conversion component: files made by ffmpeg,
// converted with the shipped presets, the rows ending at "100%" and the outputs checked with
// ffprobe.
#include <QComboBox>
#include <filesystem>


#include "WindowTestSupport.h"
#include "app/EncoderTasks.h"
#include "app/Program.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;
namespace fs = std::filesystem;

struct ConvertReal : ::testing::Test {
  TTempHome home;
  TEncoderTasks conv;
  std::unique_ptr<TFrmMain> win;

  void SetUp() override { win = std::make_unique<TFrmMain>(conv, home.ExeFolder(ShippedProfile())); }
  void TearDown() override { win.reset(); }

  void Click(const char* name) {
    auto* b = win->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  std::string Cell(int row, int col) {
    QTableWidgetItem* item = win->findChild<QTableWidget*>("Grid2")->item(row, col);
    return item ? item->text().toStdString() : std::string();
  }
  void SelectFormat(const char* text) {
    auto* formats = win->findChild<QComboBox*>("ComboBox1");
    formats->setCurrentIndex(formats->findText(text));
  }
  std::string MakeMedia(const std::string& name, const std::string& codecArgs, int seconds = 2) {
    const std::string path = home.Root() + "/media/" + name;
    std::string out;
    EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                               std::to_string(seconds) + " " + codecArgs + " " + Quote(path) + " 2>&1",
                           &out))
        << out;
    return path;
  }
  // Runs Convert and waits until the run's final event has been handled.
  void ConvertAndWait() {
    Click("btnConvert");
    ASSERT_TRUE(platform::WaitDraining([&] { return !win->State().Running(); }, 60000));
  }
  std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    EXPECT_TRUE(RunCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + Quote(path), &out)) << out;
    return out;
  }
};

TEST_F(ConvertReal, ThreeFilesBecomeMp3sAtThePresetsRateAndBitRate) {
  const std::vector<std::string> files = {MakeMedia("a.wav", ""), MakeMedia("b.flac", ""),
                                          MakeMedia("c.m4a", "-c:a aac")};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat("MP3");
  ConvertAndWait();
  const std::string dir = win->State().ConvertDir;
  for (int row = 0; row < 3; ++row) EXPECT_EQ(Cell(row, gcStatus), "100%") << row;
  for (const char* name : {"a_(new).mp3", "b_(new).mp3", "c_(new).mp3"}) {
    const std::string out = dir + "/" + name;
    ASSERT_TRUE(fs::exists(out)) << out;
    EXPECT_EQ(Probe(out, "stream=codec_name,sample_rate,channels"), "mp3,44100,2\n") << name;
    const double seconds = std::stod(Probe(out, "format=duration"));
    EXPECT_NEAR(seconds, 2.0, 0.06) << name;
  }
  EXPECT_EQ(win->State().dones(), 3);
}

TEST_F(ConvertReal, ARingtoneIsAnMp4ContainerNamedM4rWithNoM4aLeft) {
  const std::vector<std::string> files = {MakeMedia("tone.wav", "")};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat("M4R");
  ConvertAndWait();
  const std::string dir = win->State().ConvertDir;
  EXPECT_EQ(Cell(0, gcStatus), "100%");
  EXPECT_TRUE(fs::exists(dir + "/tone_(new).m4r"));
  EXPECT_FALSE(fs::exists(dir + "/tone_(new).m4a"));
  EXPECT_NE(Probe(dir + "/tone_(new).m4r", "format=format_name").find("mp4"), std::string::npos);
}

// Settings of the OGG preset that the encoder refuses, and settings beside them that it takes:
// the tool refuses and takes the same ones with the same encoder. A refused one is named in
// the row with the encoder's own words (those of the tool's log), and the good input is not
// blamed.
TEST_F(ConvertReal, ASettingTheEncoderRefusesIsNamedInTheRow) {
  const std::vector<std::string> files = {MakeMedia("tone.wav", "", 1)};
  win->ChooseFiles = [&] { return files; };
  SelectFormat("OGG");
  const struct {
    const char* rate;
    const char* channels;
    const char* kbits;
    const char* named;  // the setting as the row names it; nullptr: the encoder takes it
  } cases[] = {
      {"22050", "1", "96", "22050 Hz, 1 channel, 96 kbit/s"},
      {"22050", "2", "160", nullptr},
      {"22050", "2", "192", "22050 Hz, 2 channels, 192 kbit/s"},
      {"44100", "1", "256", "44100 Hz, 1 channel, 256 kbit/s"},
      {"48000", "2", "256", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " Hz " + c.channels + " ch " + c.kbits + "k");
    std::string tool;
    const bool toolTakes =
        RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(files[0]) + " -vn -b:a " + c.kbits + "k -ac " +
                       c.channels + " -ar " + c.rate + " -c:a libvorbis " + Quote(home.Root() + "/tool.ogg") + " 2>&1",
                   &tool);
    ASSERT_EQ(toolTakes, c.named == nullptr) << tool;
    Click("btnRemoveAll");
    Click("btnAdd");
    win->State().ApplyAudioChoices("OGG", "libvorbis", c.rate, c.kbits, c.channels);
    ConvertAndWait();
    if (!c.named) {
      EXPECT_EQ(Cell(0, gcStatus), "100%");
      continue;
    }
    EXPECT_EQ(Cell(0, gcStatus), "Error");
    const std::string hint = win->findChild<QTableWidget*>("Grid2")->item(0, gcStatus)->toolTip().toStdString();
    const std::string lead = "The encoder libvorbis refused the setting chosen for OGG: " + std::string(c.named) +
                             ". The encoder says: ";
    ASSERT_EQ(hint.rfind(lead, 0), 0u) << hint;
    const std::string says = hint.substr(lead.size(), hint.size() - lead.size() - 1);
    EXPECT_FALSE(says.empty());
    EXPECT_NE(tool.find("[libvorbis @ "), std::string::npos) << tool;
    EXPECT_NE(tool.find("] " + says + "\n"), std::string::npos) << tool << "\n" << hint;
  }
}

// The output formats as the user picks them: the file a task writes, and what it becomes.
struct Written {
  const char* format;
  const char* ext;    // of the file the task writes
  const char* final;  // of the file the user gets
};
void PrintTo(const Written& w, std::ostream* os) { *os << w.format; }

struct ConvertRealUnfinished : ConvertReal, ::testing::WithParamInterface<Written> {};

// A conversion that fails part way (a file-size limit standing in for a full disk) leaves no
// file of its own, under neither name; a file of the user's that bears the first free name
// stays as it was.
TEST_P(ConvertRealUnfinished, AConversionThatFailsLeavesNoFileOfItsOwn) {
  const Written w = GetParam();
  const std::vector<std::string> files = {MakeMedia("tone.wav", "", 30)};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat(w.format);
  const std::string dir = win->State().ConvertDir;
  WriteFile(dir + "/tone_(new)" + w.ext, "someone's file");
  PrepareProcess();  // as the program does at start-up
  TFileSizeLimit limit(64 * 1024);
  ASSERT_TRUE(limit.Set());
  Click("btnConvert");
  const bool ended = platform::WaitDraining([&] { return !win->State().Running(); }, 60000);
  limit.Lift();
  ASSERT_TRUE(ended);
  EXPECT_EQ(Cell(0, gcStatus), "Error");
  QTableWidgetItem* status = win->findChild<QTableWidget*>("Grid2")->item(0, gcStatus);
  EXPECT_NE(status->toolTip().toStdString().find("File too large"), std::string::npos) << status->toolTip().toStdString();
  EXPECT_FALSE(fs::exists(dir + "/tone_(new_1)" + w.ext));
  EXPECT_FALSE(fs::exists(dir + "/tone_(new_1)" + w.final));
  if (std::string(w.final) != w.ext) {
    EXPECT_FALSE(fs::exists(dir + "/tone_(new)" + w.final));
  }
  EXPECT_EQ(ReadFile(dir + "/tone_(new)" + w.ext), "someone's file");
}

// The window goes while a file is being converted (the program is closed): the run stops
// with it and leaves no file of its own, under neither name.
TEST_P(ConvertRealUnfinished, AConversionStoppedWithTheWindowLeavesNoFileOfItsOwn) {
  const Written w = GetParam();
  const std::vector<std::string> files = {MakeMedia("long.wav", "", 300)};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat(w.format);
  const std::string dir = win->State().ConvertDir;
  WriteFile(dir + "/long_(new)" + w.ext, "someone's file");
  Click("btnConvert");
  ASSERT_TRUE(win->State().Running());
  ASSERT_TRUE(fs::exists(dir + "/long_(new_1)" + w.ext));
  win.reset();
  platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
  EXPECT_FALSE(fs::exists(dir + "/long_(new_1)" + w.ext));
  EXPECT_FALSE(fs::exists(dir + "/long_(new_1)" + w.final));
  EXPECT_EQ(ReadFile(dir + "/long_(new)" + w.ext), "someone's file");
}

// The window goes (the program is closed) after a conversion has finished but before its end
// has reached the window: the conversion is finished, and it stays, whole, under the name the
// user gets.
TEST_P(ConvertRealUnfinished, AFinishedConversionStaysWhenTheWindowGoesBeforeItsEndArrives) {
  const Written w = GetParam();
  const std::vector<std::string> files = {MakeMedia("tone.wav", "")};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat(w.format);
  const std::string stem = win->State().ConvertDir + "/tone_(new)";
  conv.Encoder().OnProgress = nullptr;  // only the task's end may reach the main thread
  FFLogger().SetOnLog(nullptr);
  {
    TFirstPost post;
    Click("btnConvert");
    ASSERT_TRUE(post.Wait(60));
    win.reset();
  }
  platform::WaitDraining([] { return false; }, 100);  // whatever else is on its way
  ASSERT_TRUE(fs::exists(stem + w.final));
  if (std::string(w.final) != w.ext) {
    EXPECT_FALSE(fs::exists(stem + w.ext));
  }
  std::string out;
  ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -i " + Quote(stem + w.final) + " -f s16le -ac 1 -ar 8000 - | wc -c", &out));
  EXPECT_NEAR(std::stod(out) / 2 / 8000, 2.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConvertRealUnfinished,
                         ::testing::Values(Written{"M4R", ".m4a", ".m4r"}, Written{"MP3", ".mp3", ".mp3"},
                                           Written{"WAV", ".wav", ".wav"}),
                         [](const ::testing::TestParamInfo<Written>& info) { return std::string(info.param.format); });

// A source named as long as a file name may be: the output name is shortened, whole UTF-8
// sequences kept, and the row converts.
TEST_F(ConvertReal, ALongSourceNameGivesAnOutputNameThatFits) {
  std::string stem;
  while (stem.size() < 248) stem += "é";  // two bytes each
  const std::vector<std::string> files = {MakeMedia(stem + ".wav", "")};
  win->ChooseFiles = [&] { return files; };
  Click("btnAdd");
  SelectFormat("MP3");
  ConvertAndWait();
  EXPECT_EQ(Cell(0, gcStatus), "100%");
  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(win->State().ConvertDir)) outputs.push_back(entry.path().filename());
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_LE(outputs[0].size(), 255u);
  EXPECT_EQ(outputs[0].rfind("éé", 0), 0u);
  EXPECT_EQ(QString::fromStdString(outputs[0]).toStdString(), outputs[0]);  // whole UTF-8 sequences
  EXPECT_NE(outputs[0].find("_(new).mp3"), std::string::npos) << outputs[0];
}

}  // namespace
