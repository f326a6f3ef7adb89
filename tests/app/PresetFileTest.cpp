// The preset rules: which presets are listed, which value becomes a parameter's default, how
// duplicates and odd names behave, and what the settings dialog's lists hold.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/PresetFile.h"

using namespace app_test;

namespace {

// A failed parse is a non-fatal failure that returns an empty document, so the test goes on and
// its later expectations fail.
pugi::xml_document Parse(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str()));
  return doc;
}

// Wraps the given codec values in one audio preset, X, with file_ext mp3.
std::string Codec(const std::string& values) {
  return "<r><presets><preset groups='audio' desc='X' file_ext='mp3'><params><audio><codec>" + values +
         "</codec></audio></params></preset></presets></r>";
}

struct DefaultCase {
  const char* name;
  const char* values;
  const char* expected;
};

// The cases show the rules. The last value carrying any attribute wins, whatever the attribute's
// name. With no attributes, the last value wins. An empty first value empties the field. Values
// nested in other elements count, in depth-first order. Element names match without regard to
// case.
const DefaultCase kDefaults[] = {
    {"attributed wins over later plain", "<value>mp3</value><value d='1'>libmp3lame</value><value>aac</value>",
     "libmp3lame"},
    {"no attribute takes the last", "<value>mp3</value><value>libmp3lame</value><value>flac</value>", "flac"},
    {"last attributed of several", "<value a='1'>a</value><value>b</value><value b='2'>c</value><value>d</value>",
     "c"},
    {"empty first value empties the field", "<value></value><value x='1'>libmp3lame</value>", ""},
    {"no value element", "<other>libmp3lame</other>", ""},
    {"nested values count, depth first", "<value>a</value><group><value>b</value><value k='1'>c</value></group>",
     "c"},
    {"element names without case", "<VALUE>a</VALUE><Value Default='1'>b</Value>", "b"},
};

class ParamDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(ParamDefault, FollowsTheRule) {
  pugi::xml_document doc = Parse(Codec(GetParam().values));
  // The fallback extension .old is replaced by file_ext with a leading dot, giving .mp3.
  TPresetParams p = ReadPresetParams(doc, "X", ".old", [] { return std::string("AACENC"); });
  EXPECT_EQ(p.AudioCodec, GetParam().expected);
  EXPECT_EQ(p.FileExt, ".mp3");
}

// Test names may hold only letters, digits and underscores, so every other character becomes an
// underscore; for example "no value element" becomes no_value_element.
INSTANTIATE_TEST_SUITE_P(Cases, ParamDefault, ::testing::ValuesIn(kDefaults), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(PresetParams, AacBecomesTheBestEncoderOnlyForTheAudioCodec) {
  pugi::xml_document doc = Parse(
      "<r><presets><preset groups='audio' desc='X' file_ext='m4a'><params>"
      "<audio><codec><value>mp3</value><value>aac</value></codec><bitrate><value>aac</value></bitrate></audio>"
      "<video><codec><value>aac</value></codec></video></params></preset></presets></r>");
  // Both codec values have no attribute, so the last, aac, is picked. Only the audio codec's aac
  // is swapped for the callback's AACENC. The bitrate and the video codec keep the literal text.
  TPresetParams p = ReadPresetParams(doc, "X", "", [] { return std::string("AACENC"); });
  EXPECT_EQ(p.AudioCodec, "AACENC");
  EXPECT_EQ(p.AudioBitRate, "aac");
  EXPECT_EQ(p.VideoCodec, "aac");
}

TEST(PresetParams, LaterDuplicateWinsAndMissingPathsStayEmpty) {
  pugi::xml_document doc = Parse(
      "<Root><PRESETS>"
      "<preset groups='audio' desc='D' file_ext='a'><params><audio><codec><value>one</value></codec>"
      "<channel><value>1</value></channel></audio>"
      "<video><size><value>640x480</value></size></video></params></preset>"
      "<Preset Groups='audio' DESC='D' File_Ext='b'><Params><Audio><Codec><value>two</value></Codec></Audio>"
      "</Params></Preset>"
      "</PRESETS></Root>");
  // The second D preset, whose element names differ only in case, replaces the first for the
  // extension and audio fields. The frame size still comes from the first preset, which has video.
  TPresetParams p = ReadPresetParams(doc, "D", ".keep", nullptr);
  EXPECT_EQ(p.FileExt, ".b");
  EXPECT_EQ(p.AudioCodec, "two");
  EXPECT_EQ(p.AudioChannels, "");  // the later preset has none
  EXPECT_EQ(p.FrameSize, "640x480");  // only a preset with video reads video parameters
  // The lowercase description d matches no preset, so the fallback extension stays and the fields
  // stay empty.
  TPresetParams none = ReadPresetParams(doc, "d", ".keep", nullptr);  // descriptions keep their case
  EXPECT_EQ(none.FileExt, ".keep");
  EXPECT_EQ(none.AudioCodec, "");
}

TEST(PresetList, OnlyExactGroupInDepthFirstOrder) {
  pugi::xml_document doc = Parse(
      "<x><presets>"
      "<preset groups='audio' desc='A'><preset groups='audio' desc='A-inner'/></preset>"
      "<preset groups='Audio' desc='wrong case'/>"
      "<preset desc='no group'/>"
      "<folder><preset groups='audio' desc='B'/></folder>"
      "<preset groups='video' desc='V'/>"
      "</presets><preset groups='audio' desc='outside'/></x>");
  // Only groups exactly equal to audio are listed, including presets nested in presets or inside
  // other elements under presets. A preset outside presets is not listed.
  EXPECT_EQ(PresetDescriptions(doc, "audio"), (std::vector<std::string>{"A", "A-inner", "B"}));
}

TEST(PresetList, ShippedFileOffersTheSixFormats) {
  pugi::xml_document doc = Parse(ShippedProfile());
  EXPECT_EQ(PresetDescriptions(doc, "audio"),
            (std::vector<std::string>{"MP3", "WAV", "M4R", "OGG", "FLAC", "M4A"}));
}

TEST(AudioChoices, ListsEveryValueWithTheDefaultSelected) {
  pugi::xml_document doc = Parse(
      "<r><presets><preset groups='audio' desc='X'><params><audio>"
      "<bitrate><value>128</value><value default='1'>192</value><value>320</value></bitrate>"
      "<samplerate><value>22050</value><value>44100</value></samplerate>"
      "<channel><value></value><value a='1'>2</value></channel>"
      "<codec><value>aac</value></codec>"
      "</audio></params></preset>"
      "<preset groups='audio' desc='X'><params><audio><bitrate><value>64</value></bitrate>"
      "</audio></params></preset></presets></r>");
  // Both X presets add to the lists, so 64 follows the first preset's values. Selected is the
  // index of the default: 192 carries an attribute, giving 1; the sample rate has no attribute, so
  // the last one, index 1, is chosen.
  TAudioChoices c = ReadAudioChoices(doc, "X");
  EXPECT_EQ(c.BitRate.Values, (std::vector<std::string>{"128", "192", "320", "64"}));
  EXPECT_EQ(c.BitRate.Selected, 1);
  EXPECT_EQ(c.SampleRate.Values, (std::vector<std::string>{"22050", "44100"}));
  EXPECT_EQ(c.SampleRate.Selected, 1);
  // An empty first channel value leaves the list empty, and Selected is then -1.
  EXPECT_TRUE(c.Channels.Values.empty());
  EXPECT_EQ(c.Channels.Selected, -1);
  EXPECT_EQ(c.Codec.Values, (std::vector<std::string>{"aac"}));  // shown as written
}

}  // namespace
