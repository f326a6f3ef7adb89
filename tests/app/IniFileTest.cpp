// The settings file: values found without regard to case, every other line kept on writes,
// and a failed write leaving the old file alone.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/IniFile.h"

using namespace app_test;

namespace {

// One write case: the file's text before, the section, key and value written, and the exact text
// expected after; name only labels the case.
struct WriteCase {
  const char* name;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

const WriteCase kWrites[] = {
    {"new file", "", "Value", "AudioFormat", "2", "[Value]\nAudioFormat=2\n"},
    {"replaces in place, other case",
     "; mine\n[value]\nOutputDir=/a\naudioformat = 1\nJoinDir=/b\n", "Value", "AudioFormat", "3",
     "; mine\n[value]\nOutputDir=/a\nAudioFormat=3\nJoinDir=/b\n"},
    {"adds to its section before the next one", "[Value]\nA=1\n\n[Other]\nAudioFormat=9\n", "Value",
     "AudioFormat", "4", "[Value]\nA=1\nAudioFormat=4\n\n[Other]\nAudioFormat=9\n"},
    {"adds a section after foreign lines", "[Other]\nx=1\nnot an entry\n", "Value", "ConvertDir",
     "/c d", "[Other]\nx=1\nnot an entry\n\n[Value]\nConvertDir=/c d\n"},
    {"windows line ends are read", "[Value]\r\nAudioFormat=1\r\n", "Value", "JoinDir", "/j",
     "[Value]\nAudioFormat=1\nJoinDir=/j\n"},
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, KeepsTheOtherLines) {
  TTempHome home;
  const std::string file = home.Root() + "/Settings.ini";
  // An empty before makes no file at all, so the first case writes into a file that does not exist
  // yet.
  if (*GetParam().before) WriteFile(file, GetParam().before);
  TIniFile ini(file);
  ASSERT_TRUE(ini.WriteString(GetParam().section, GetParam().key, GetParam().value));
  EXPECT_EQ(ReadFile(file), GetParam().after);
  // Reading back under "VALUE" finds the entry written under "Value" only because section names
  // are matched without regard to case.
  EXPECT_EQ(ini.ReadString("VALUE", GetParam().key), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWrite, ::testing::ValuesIn(kWrites),
                         [](const auto& info) {
                           // Test names take only letters, digits and underscores, so every other
                           // character becomes '_': "new file" gives "new_file".
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(IniRead, MissingFileSectionOrKeyGivesTheDefault) {
  TTempHome home;
  const std::string file = home.Root() + "/Settings.ini";
  EXPECT_EQ(TIniFile(file).ReadString("Value", "OutputDir"), "");
  WriteFile(file, "[Other]\nOutputDir=/x\n[Value]\n;OutputDir=/y\nJoinDir=\n");
  // The ";OutputDir" line is a comment, and the OutputDir under [Other] belongs to another
  // section, so the default comes back.
  EXPECT_EQ(TIniFile(file).ReadString("Value", "OutputDir", "none"), "none");
  // A key that is present with an empty value gives "", not the default.
  EXPECT_EQ(TIniFile(file).ReadString("Value", "JoinDir", "none"), "");
  EXPECT_EQ(TIniFile(file).ReadString("other", "outputdir"), "/x");
}

TEST(IniWriteFailure, LeavesTheOldFileAndSaysWhy) {
  TTempHome home;
  // A folder below a regular file cannot exist, whoever runs the test.
  const std::string blocker = home.Root() + "/blocker";
  WriteFile(blocker, "x");
  std::string error;
  // WriteString reports the failure by returning false and filling the error text it is given.
  EXPECT_FALSE(TIniFile(blocker + "/Settings.ini").WriteString("Value", "A", "1", &error));
  EXPECT_FALSE(error.empty());
  // The blocking file still holds its one byte, so the failed write touched nothing.
  EXPECT_EQ(ReadFile(blocker), "x");
}

}  // namespace
