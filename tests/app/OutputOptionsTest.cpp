// The option strings built from each shipped preset, blanks included, and from presets that
// leave parameters open.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/MainState.h"

using namespace app_test;

namespace {

// format is a preset description looked up in FormatNames. options is the exact expected string,
// including the double spaces left by blank parts. name is the expected file name under
// ConvertDir.
struct OptionCase {
  const char* format;
  const char* options;
  const char* name;
};

class ShippedOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ShippedOptions, ExactText) {
  TTempHome home;
  TFakeConverter conv;
  TMainState state(conv);
  state.Startup(home.ExeFolder(ShippedProfile()));
  const auto& names = state.FormatNames();
  const auto it = std::find(names.begin(), names.end(), std::string(GetParam().format));
  ASSERT_NE(it, names.end());
  // The format is picked by its position in FormatNames, and GetProfile("audio") is called after
  // the index changes and before options are built.
  state.SetFormatIndex(static_cast<int>(it - names.begin()));
  state.GetProfile("audio");
  // The space in "My Song" is kept in the output name. The M4R row expects the .m4a extension, as
  // the table shows.
  TTaskOutput out = state.GetOutputOptions("/music/My Song.flac");
  EXPECT_EQ(out.Options, GetParam().options);
  EXPECT_EQ(out.FileName, state.ConvertDir + "/" + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, ShippedOptions,
    ::testing::Values(
        OptionCase{"MP3", " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a libmp3lame", "My Song_(new).mp3"},
        OptionCase{"WAV", " -vn  -ac 2 -ar 44100 -c:a pcm_s16le", "My Song_(new).wav"},
        OptionCase{"M4R", " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a aac", "My Song_(new).m4a"},
        OptionCase{"OGG", " -vn  -b:a 160k  -ac 2 -ar 44100 -c:a libvorbis", "My Song_(new).ogg"},
        OptionCase{"FLAC", " -vn  -ac 2 -ar 44100 -c:a flac", "My Song_(new).flac"},
        OptionCase{"M4A", " -vn  -b:a 192k  -ac 2 -ar 44100 -c:a aac", "My Song_(new).m4a"}),
    [](const auto& info) { return std::string(info.param.format); });

TEST(OutputOptions, OpenParametersAreLeftOut) {
  TTempHome home;
  TFakeConverter conv;
  TMainState state(conv);
  state.Startup(home.ExeFolder(
      "<p><presets><preset groups='audio' desc='Bare' file_ext='mka'><params><audio>"
      "<codec><value>opus</value></codec><bitrate><value></value></bitrate></audio></params></preset>"
      "<preset groups='audio' desc='Nothing' file_ext='raw'/></presets></p>"));
  // No SetFormatIndex is called before this, so the first preset, Bare, is used. Its empty bitrate
  // value leaves out -b:a, and since it has no channel or rate there is no -ac or -ar.
  TTaskOutput out = state.GetOutputOptions("/x/in.wav");
  EXPECT_EQ(out.Options, " -vn  -c:a opus");
  EXPECT_EQ(out.FileName, state.ConvertDir + "/in_(new).mka");
  // Index 1 is Nothing, which has no params, so only " -vn " remains. An input with no extension
  // still gets the preset's file_ext.
  state.SetFormatIndex(1);
  state.GetProfile("audio");
  EXPECT_EQ(state.GetOutputOptions("/x/in").Options, " -vn ");
  EXPECT_EQ(state.GetOutputOptions("/x/in").FileName, state.ConvertDir + "/in_(new).raw");
}

}  // namespace
