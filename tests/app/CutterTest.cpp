// The Cutter's logic on files made by ffmpeg: the time texts, the option string of a cut,
// the bar following the texts and the texts following the bar, the step buttons' limits,
// texts that cannot be used, and a source without a duration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "AppTestSupport.h"
#include "app/CutterState.h"
#include "app/MainState.h"
#include "app/TextUtil.h"
#include "platform/MainThread.h"

namespace {

using namespace app_test;

TEST(CutterTimeText, WritesHoursMinutesSecondsAndMilliseconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "00:00:00.000"},
      {1, "00:00:00.001"},
      {59999, "00:00:59.999"},
      {60000, "00:01:00.000"},
      {90500, "00:01:30.500"},
      {3600000, "01:00:00.000"},
      {359999999, "99:59:59.999"},
      {360000000, "100:00:00.000"},  // hours are not wrapped
      {-1500, "-00:00:01.500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsToTimeText(c.ms), c.text) << c.ms;
    if (c.ms >= 0) {
      EXPECT_EQ(TimeTextToMs(c.text), c.ms) << c.text;
    }
  }
}

TEST(CutterTimeText, RefusesTextsOutOfTheLayout) {
  for (const char* text : {"", "1", "00:00:00", "00:00:00.00", "00:00:00.0000", "00:00:00,000", "00-00:00.000",
                           ":00:00.000", "00:0a:00.000", "00:60:00.000", "00:00:60.000", "00:00:00.-01",
                           " 00:00:00.000", "00:00:00.000 ", "+0:00:00.000", "1234567890:00:00.000",
                           "00:1:00.0000"})
    EXPECT_FALSE(TimeTextToMs(text).has_value()) << '"' << text << '"';
  EXPECT_EQ(TimeTextToMs("0:00:01.000"), 1000);
  EXPECT_EQ(TimeTextToMs("123:00:00.000"), 123 * 3600000LL);
}

TEST(CutterTimeText, SecondsForTheOptionsHaveAPointAndNoTrailingZeros) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "0"}, {90000, "90"}, {1500, "1.5"}, {30500, "30.5"}, {1, "0.001"}, {12340, "12.34"}, {2000, "2"}};
  for (const auto& c : cases) EXPECT_EQ(TCutterState::SecondsText(c.ms), c.text) << c.ms;
}

// A main window's logic on a temporary home with the shipped presets, and a Cutter on it.
struct CutterLogic : ::testing::Test {
  TTempHome home;
  TFakeConverter conv;
  std::unique_ptr<TMainState> main;
  std::unique_ptr<TCutterState> cut;

  void SetUp() override {
    main = std::make_unique<TMainState>(conv);
    main->Startup(home.ExeFolder(ShippedProfile()));
    cut = std::make_unique<TCutterState>(*main);
  }
  void TearDown() override {
    cut.reset();
    main.reset();
  }
  std::string Tone(const std::string& name, int seconds) {
    const std::string path = home.Root() + "/media/" + name;
    std::string out;
    EXPECT_TRUE(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=" +
                               std::to_string(seconds) + " -ac 1 " + Quote(path) + " 2>&1",
                           &out))
        << out;
    return path;
  }
  std::string Error(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CutterLogic, TheRangeOfTheIssueGivesTheseOptions) {
  ASSERT_TRUE(cut->LoadMP3(Tone("tone.wav", 95)));
  EXPECT_EQ(cut->Duration(), 95000000);
  EXPECT_EQ(cut->EndText(), "00:01:35.000");
  EXPECT_EQ(cut->LengthText(), "00:01:35.000");
  cut->SetBeginText("00:01:00.000");
  cut->SetEndText("00:01:30.500");
  EXPECT_EQ(cut->LengthText(), "00:00:30.500");
  EXPECT_EQ(cut->CutOptions(), " -vn -ss 60 -t 30.5 -c:a libmp3lame");
  // The bar follows the texts to the nearest step; the texts keep what was typed.
  EXPECT_EQ(cut->BeginStep(), 316);  // 60 / 95 * 500 = 315.8
  EXPECT_EQ(cut->EndStep(), 476);    // 90.5 / 95 * 500 = 476.3
  EXPECT_EQ(cut->BeginText(), "00:01:00.000");

  cut->SetFormatIndex(TCutterState::ofWAV);
  EXPECT_EQ(cut->CutOptions(), " -vn -ss 60 -t 30.5 -c:a adpcm_ima_wav");
  cut->SetFormatIndex(TCutterState::ofM4R);
  EXPECT_EQ(cut->CutOptions(), " -vn -ss 60 -t 30.5 -c:a " + main->AAC_Encoder());
}

TEST_F(CutterLogic, BothFadesGoIntoOneFilterChain) {
  ASSERT_TRUE(cut->LoadMP3(Tone("tone.wav", 45)));
  cut->SetBeginText("00:00:10.000");
  cut->SetEndText("00:00:40.000");
  cut->SetFadeInText("2000");
  cut->SetFadeOutText("3000");
  const struct {
    bool in, out;
    const char* filter;
  } cases[] = {
      {false, false, ""},
      {true, false, " -af afade=t=in:st=10:d=2"},
      {false, true, " -af afade=t=out:st=37:d=3"},
      {true, true, " -af afade=t=in:st=10:d=2,afade=t=out:st=37:d=3"},
  };
  for (const auto& c : cases) {
    cut->SetFadeIn(c.in);
    cut->SetFadeOut(c.out);
    EXPECT_EQ(cut->CutOptions(), std::string(" -vn -ss 10 -t 30 -c:a libmp3lame") + c.filter);
  }
  // A fade of no length is no fade; a text that is no count refuses the cut.
  cut->SetFadeInText("0");
  EXPECT_EQ(cut->CutOptions(), " -vn -ss 10 -t 30 -c:a libmp3lame -af afade=t=out:st=37:d=3");
  cut->SetFadeOutText("3 s");
  EXPECT_FALSE(cut->FadeOutValid());
  EXPECT_NE(Error([&] { cut->CutOptions(); }).find("Fade Out"), std::string::npos);
  cut->SetFadeOut(false);
  EXPECT_TRUE(cut->FadeOutValid());  // an unchecked fade is not read
}

TEST_F(CutterLogic, DraggingAThumbRewritesItsTextAndNeverPassesTheOther) {
  ASSERT_TRUE(cut->LoadMP3(Tone("tone.wav", 50)));
  cut->SetBeginStep(100);
  EXPECT_EQ(cut->BeginText(), "00:00:10.000");
  EXPECT_EQ(cut->StartPTS(), 10000000);
  cut->SetEndStep(50);  // below the begin thumb: held there
  EXPECT_EQ(cut->EndStep(), 100);
  EXPECT_EQ(cut->EndText(), "00:00:10.000");
  cut->SetEndStep(300);
  cut->SetBeginStep(400);  // past the end thumb: held there
  EXPECT_EQ(cut->BeginStep(), 300);
  EXPECT_EQ(cut->BeginText(), "00:00:30.000");
  cut->SetEndStep(9999);
  EXPECT_EQ(cut->EndStep(), 500);
  EXPECT_EQ(cut->EndText(), "00:00:50.000");
  EXPECT_EQ(cut->EndPTS(), 50000000);
  // A begin typed past the end moves its thumb only up to the end thumb; the text stays.
  cut->SetEndText("00:00:20.000");
  cut->SetBeginText("00:00:45.000");
  EXPECT_EQ(cut->BeginStep(), cut->EndStep());
  EXPECT_EQ(cut->BeginText(), "00:00:45.000");
  EXPECT_NE(Error([&] { cut->CutOptions(); }).find("after the begin"), std::string::npos);
}

TEST_F(CutterLogic, StepButtonsKeepTheRangeInsideTheSource) {
  ASSERT_TRUE(cut->LoadMP3(Tone("tone.wav", 10)));
  // begin - 200 at 0 and end + 200 at the end do nothing.
  cut->StepBegin(-1);
  EXPECT_EQ(cut->BeginText(), "00:00:00.000");
  cut->StepEnd(+1);
  EXPECT_EQ(cut->EndText(), "00:00:10.000");
  // end + 200 needs more than 200 ms left in the source.
  cut->SetEndText("00:00:09.800");
  cut->StepEnd(+1);
  EXPECT_EQ(cut->EndText(), "00:00:09.800");
  cut->SetEndText("00:00:09.799");
  cut->StepEnd(+1);
  EXPECT_EQ(cut->EndText(), "00:00:09.999");

  // The begin steps up while more than 200 ms remain before the end, the end steps down while
  // more than 200 ms remain after the begin.
  cut->SetBeginText("00:00:05.000");
  cut->SetEndText("00:00:05.500");
  cut->StepBegin(+1);
  EXPECT_EQ(cut->BeginText(), "00:00:05.200");
  cut->StepBegin(+1);
  EXPECT_EQ(cut->BeginText(), "00:00:05.400");
  cut->StepBegin(+1);
  EXPECT_EQ(cut->BeginText(), "00:00:05.400");
  cut->StepEnd(-1);
  EXPECT_EQ(cut->EndText(), "00:00:05.500");
  cut->SetBeginText("00:00:05.000");
  cut->StepEnd(-1);
  EXPECT_EQ(cut->EndText(), "00:00:05.300");
  EXPECT_EQ(cut->LengthText(), "00:00:00.300");
  // The bar follows a step: 5.3 s of 10 s is step 265.
  EXPECT_EQ(cut->EndStep(), 265);
  cut->SetBeginText("00:00:00.199");
  cut->StepBegin(-1);
  EXPECT_EQ(cut->BeginText(), "00:00:00.199");
  cut->SetBeginText("00:00:00.200");
  cut->StepBegin(-1);
  EXPECT_EQ(cut->BeginText(), "00:00:00.000");
}

TEST_F(CutterLogic, AMalformedTimeIsShownInvalidAndRefusesCutAndPreview) {
  ASSERT_TRUE(cut->LoadMP3(Tone("tone.wav", 10)));
  cut->SetBeginText("00:00:02.000");
  const int step = cut->BeginStep();
  cut->SetBeginText("00:00:0x.000");
  EXPECT_FALSE(cut->BeginValid());
  EXPECT_EQ(cut->BeginStep(), step);  // the bar stays where it was
  EXPECT_EQ(cut->LengthText(), "");
  EXPECT_NE(Error([&] { cut->Cut(); }).find("Begin: \"00:00:0x.000\""), std::string::npos);
  EXPECT_NE(Error([&] { cut->TogglePreview(); }).find("Begin:"), std::string::npos);
  EXPECT_FALSE(cut->isPlay());
  EXPECT_EQ(cut->Encoder().TasksCount(), 1);  // only the loaded source
  // The step buttons leave a text they cannot read alone.
  cut->StepBegin(+1);
  EXPECT_EQ(cut->BeginText(), "00:00:0x.000");
  cut->SetBeginText("00:00:03.000");
  EXPECT_TRUE(cut->BeginValid());
  EXPECT_EQ(cut->CutOptions(), " -vn -ss 3 -t 7 -c:a libmp3lame");
  cut->SetEndText("");
  EXPECT_FALSE(cut->EndValid());
  EXPECT_NE(Error([&] { cut->CutOptions(); }).find("End:"), std::string::npos);
}

// A source of no length gives nothing to cut or play: it is refused when it is loaded, with the
// reason, and leaves no range.
TEST_F(CutterLogic, ASourceWithoutDurationHasNoRangeAndIsNotCut) {
  // A WAV header with no samples: a duration of 0.
  const std::string path = home.Root() + "/media/empty.wav";
  {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
    auto u16 = [&](uint16_t v) { f.put(char(v)).put(char(v >> 8)); };
    f << "RIFF";
    u32(36);
    f << "WAVEfmt ";
    u32(16);
    u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    f << "data";
    u32(0);
  }
  std::string refused;
  cut->OnFailed = [&](const std::string& text) { refused = text; };
  EXPECT_FALSE(cut->LoadMP3(path));
  EXPECT_EQ(refused, NoAudioText(path, "no frame of its audio can be decoded."));
  EXPECT_EQ(cut->LInFileName(), "");
  EXPECT_LE(cut->Duration(), 0);
  EXPECT_FALSE(cut->RangeEnabled());
  cut->SetBeginStep(100);
  cut->SetEndText("00:00:01.000");
  EXPECT_EQ(cut->BeginStep(), 0);
  EXPECT_EQ(Error([&] { cut->Cut(); }), "Open a source file first.");
  cut->TogglePreview();
  EXPECT_FALSE(cut->isPlay());
  EXPECT_FALSE(cut->Encoder().Working());
}

TEST_F(CutterLogic, ASourceThatCannotBeOpenedLeavesTheCutterAsItWas) {
  const std::string good = Tone("tone.wav", 5);
  ASSERT_TRUE(cut->LoadMP3(good));
  const std::string bad = home.Root() + "/media/bad.mp3";
  WriteFile(bad, "this is not audio");
  EXPECT_FALSE(cut->LoadMP3(bad));
  EXPECT_FALSE(cut->LoadMP3(home.Root() + "/media/missing.wav"));
  EXPECT_EQ(cut->LInFileName(), good);
  EXPECT_EQ(cut->Duration(), 5000000);
}

// A variable of the process environment for the scope's life.
struct TEnvVar {
  TEnvVar(const char* n, const std::string& value) : name(n) {
    if (const char* old = std::getenv(n)) saved = old, had = true;
    ::setenv(n, value.c_str(), 1);
  }
  ~TEnvVar() {
    if (had)
      ::setenv(name, saved.c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  std::string saved;
  bool had = false;
};

TEST_F(CutterLogic, APreviewWithoutAnAudioDeviceReturnsToPlayAndShowsWhy) {
  // ALSA's default device on a card that no machine has: no device, with or without a sound
  // card in this machine.
  const std::string conf = home.Root() + "/missing-card.conf";
  WriteFile(conf, "pcm.!default {\n  type hw\n  card 97\n}\nctl.!default {\n  type hw\n  card 97\n}\n");
  TEnvVar alsa("ALSA_CONFIG_PATH", conf), driver("SDL_AUDIODRIVER", "alsa");
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 ";
  const struct {
    const char* name;
    std::string args;
  } sources[] = {
      {"plain.mp3", tone + "-c:a libmp3lame"},
      // Its cover picture is a stream of its own; it is no playback without the sound.
      {"cover.mp3", tone + "-f lavfi -i color=c=blue:size=32x32:duration=1 -map 0 -map 1 -frames:v 1 "
                           "-disposition:v attached_pic -c:a libmp3lame -c:v mjpeg"},
  };
  std::vector<std::string> shown;
  cut->OnFailed = [&](const std::string& text) { shown.push_back(text); };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string path = home.Root() + "/media/" + source.name;
    std::string out;
    ASSERT_TRUE(RunCommand("ffmpeg -nostdin -v error -y " + source.args + " " + Quote(path) + " 2>&1", &out)) << out;
    main->getfilename = path;
    shown.clear();
    cut->Shown();
    ASSERT_EQ(cut->LInFileName(), path);
    cut->SetBeginText("00:00:01.000");
    cut->TogglePreview();
    EXPECT_TRUE(cut->isPlay());
    ASSERT_TRUE(platform::WaitDraining([&] { return !cut->isPlay(); }, 20000)) << "the preview still plays";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Cannot preview " + path + ": Cannot open the audio device: ", 0), 0u) << shown[0];
    EXPECT_EQ(cut->PositionStep(), cut->BeginStep());
    EXPECT_EQ(cut->Player().PlayState(), psStop);
  }
}

}  // namespace
