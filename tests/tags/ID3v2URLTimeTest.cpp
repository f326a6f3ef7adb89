// URL link frames, user-defined links and dates: hand-made bodies in every encoding, the exact
// bodies written, matching by description, timestamp texts both ways, dates in the tag corpus,
// and links and dates exchanged with mutagen and TagLib in both directions.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "ContainerTestSupport.h"
#include "ID3v2FrameTestUtil.h"
#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/urllinkframe.h>

using namespace id3test;
using ctest::Hex;
using ctest::Unhex;
using frametest::AddRaw;

namespace {

// Days since 1899-12-30 of some dates, worked out independently.
constexpr double k2016_01_01 = 42370, k2016_04_01 = 42461, k2016_04_09 = 42469;
// Serial day numbers count from 1899-12-30. Dates before that are negative.
constexpr double k2000_01_01 = 36526, k2004_01_01 = 37987, k1337_01_01 = -205629;

// Adds the time of day to a non-negative day and subtracts it from a negative one. At(-1, 6, 0, 0)
// gives -1.25, which reads back as 1899-12-29 06:00.
double At(double day, int h, int m, int s) {
  const double time = (h * 3600 + m * 60 + s) / 86400.0;
  return day >= 0 ? day + time : day - time;
}

// ---- URL link frames

TEST(ID3v2URL, BodyIsTheURLByteForByte) {
  struct Case {
    Bytes body;
    std::string url;
  };
  const Case cases[] = {
      {S("http://a"), "http://a"},
      {Cat({S("http://a"), B({0})}), "http://a"},  // a stored terminator is no part of it
      {B({'x', 0xE9, 0x80}), "x\xC3\xA9\xC2\x80"},                   // ISO-8859-1, not the code page
      {{}, ""},
  };
  for (const Case& c : cases) {
    TID3v2Tag tag;
    int i = AddRaw(tag, "WOAR", c.body);
    EXPECT_EQ(tag.GetURL(i), c.url);
    EXPECT_EQ(tag.GetURL("WOAR"), c.url);
  }
  TID3v2Tag tag;
  // The getters on an empty tag return "" and add no frame.
  EXPECT_EQ(tag.GetURL(0), "");
  EXPECT_EQ(tag.GetURL("WOAR"), "");
  EXPECT_EQ(tag.FrameCount, 0);
}

TEST(ID3v2URL, SetURLWritesLowBytes) {
  TID3v2Tag tag;
  // Only each character's low byte is kept: é becomes E9 and € becomes AC. The URL gets no
  // encoding byte and no terminator.
  ASSERT_TRUE(tag.SetURL("WCOM", "http://caf\xC3\xA9/\xE2\x82\xAC"));  // é, €
  ASSERT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(Body(*tag.Frames[0]), Cat({S("http://caf"), B({0xE9, '/', 0xAC})}));
  // An empty URL leaves a body of zero bytes.
  ASSERT_TRUE(tag.SetURL(0, ""));
  EXPECT_EQ(tag.Frames[0]->Stream.ByteCount(), 0u);
  EXPECT_EQ(tag.GetURL(0), "");
  // Index 1 names no frame, so the call fails and nothing is appended.
  EXPECT_FALSE(tag.SetURL(1, "x"));
  EXPECT_EQ(tag.FrameCount, 1);
}

// ---- user-defined links

struct LinkCase {
  const char* name;
  Bytes body;
  std::string description, url;
};

class UserLinkRead : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UserLinkRead, DescriptionAndURL) {
  const LinkCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "WXXX", c.body);
  // The description is primed with "junk" so that each case proves the reader overwrites it, even
  // with "".
  std::string description = "junk";
  EXPECT_EQ(tag.GetUnicodeUserDefinedURLLink(i, description), c.url);
  EXPECT_EQ(description, c.description);
  description = "junk";
  EXPECT_EQ(tag.GetUnicodeUserDefinedURLLink("WXXX", description), c.url);
  EXPECT_EQ(description, c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, UserLinkRead,
    ::testing::Values(
        LinkCase{"latin1", B({0, 'D', 0, 'a', 'b'}), "D", "ab"},
        LinkCase{"utf16_le", B({1, 0xFF, 0xFE, 'D', 0, 0, 0, 'a', 'b'}), "D", "ab"},
        LinkCase{"utf16_be_mark", B({1, 0xFE, 0xFF, 0, 'D', 0, 0, 'a', 'b'}), "D", "ab"},
        LinkCase{"utf16_without_mark", B({1, 'x', 'y', 'D', 0, 0, 0, 'a', 'b'}), "\xE7\xA5\xB8" "D",
                 "ab"},
        LinkCase{"utf16_empty_description_without_mark", B({1, 0, 0, 'a', 'b'}), "", "ab"},
        LinkCase{"utf16be", B({2, 0, 'D', 0, 0xE9, 0, 0, 'a', 'b'}), "D\xC3\xA9", "ab"},
        LinkCase{"utf8", B({3, 0xC3, 0xA9, 0, 'a', 'b', 0}), "\xC3\xA9", "ab"},
        LinkCase{"unknown_encoding", B({7, 'a', 'b'}), "", "ab"},
        // An 8-bit description is ISO-8859-1, the URL is in the code page (80 is the euro sign).
        LinkCase{"two_8bit_readings", B({0, 0xE9, 0x80, 0, 'u', 0x80}), "\xC3\xA9\xC2\x80", "u\xE2\x82\xAC"},
        LinkCase{"url_ends_at_00", B({0, 'D', 0, 'a', 'b', 0, 'z', 'z'}), "D", "ab"},
        LinkCase{"encoding_byte_only", B({1}), "", ""},
        LinkCase{"ends_inside_description", B({1, 0xFF, 0xFE, 'D', 0, 'E'}), "D", ""},
        LinkCase{"empty_body", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ID3v2UserLink, WrittenBodiesAndReadBack) {
  const std::string url = "http://x.example/caf\xC3\xA9";  // é has a low byte of its own
  const std::string description = "D\xC3\xA9";
  struct Case {
    const char* name;
    bool (TID3v2Tag::*set)(int, const std::string&, const std::string&);
    Bytes body;
  };
  // The 8-bit form writes encoding 0 and low bytes, with the URL unterminated. The UTF-8 form
  // writes encoding 3 with both parts in UTF-8 and a final 00. The UTF-16 form writes encoding 1,
  // a mark, the little-endian description with 00 00, then the URL as low bytes.
  const Case cases[] = {
      {"8-bit", &TID3v2Tag::SetUserDefinedURLLink,
       Cat({B({0, 'D', 0xE9, 0}), S("http://x.example/caf"), B({0xE9})})},
      {"UTF-8", &TID3v2Tag::SetUTF8UserDefinedURLLink,
       Cat({B({3}), S(description), B({0}), S(url), B({0})})},
      {"UTF-16", &TID3v2Tag::SetUnicodeUserDefinedURLLink,
       Cat({B({1, 0xFF, 0xFE, 'D', 0, 0xE9, 0, 0, 0}), S("http://x.example/caf"), B({0xE9})})},
  };
  for (const Case& c : cases) {
    TID3v2Tag tag;
    // The old body is longer than each new one, so any leftover bytes would show up in the
    // comparison.
    int i = AddRaw(tag, "WXXX", B({0, 'o', 'l', 'd', 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}));
    ASSERT_TRUE((tag.*c.set)(i, url, description)) << c.name;
    EXPECT_EQ(Body(*tag.Frames[i]), c.body) << c.name;
    std::string back;
    // Read back, the UTF-8 URL keeps its bytes but is taken as 8-bit text: only the 8-bit and
    // UTF-16 forms return a non-ASCII URL unchanged.
    const std::string got = tag.GetUnicodeUserDefinedURLLink(i, back);
    EXPECT_EQ(back, description) << c.name;
    if (std::string(c.name) != "UTF-8") EXPECT_EQ(got, url) << c.name;
    else EXPECT_EQ(got, "http://x.example/caf\xC3\x83\xC2\xA9");
    // Index 1 is past the only frame, so each setter refuses it.
    EXPECT_FALSE((tag.*c.set)(1, url, description)) << c.name;
  }
  TID3v2Tag tag;
  // The identifier form takes the URL before the description and creates the frame.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedURLLink("WXXX", "http://a", "Description"));
  ASSERT_EQ(tag.FrameCount, 1);
  std::string back;
  EXPECT_EQ(tag.GetUnicodeUserDefinedURLLink("WXXX", back), "http://a");
  EXPECT_EQ(back, "Description");
}

TEST(ID3v2UserLink, MatchingByDescriptionIsExact) {
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetURL("WOAR", "http://not-a-link-frame"));
  AddRaw(tag, "WXXX", B({0, 'H', 'o', 'm', 'e', 0, 'u', '1'}));
  AddRaw(tag, "WXXX", B({1, 0xFE, 0xFF, 0, 'h', 0, 'o', 0, 'm', 0, 'e', 0, 0, 'u', '2'}));
  AddRaw(tag, "WXXX", B({3, 'h', 'o', 'm', 'e', 0, 'u', '3', 0}));
  std::string url = "untouched";
  // Matching is case-sensitive. On no match the result is -1 and url is left as it was.
  EXPECT_EQ(tag.FindUnicodeUserDefinedURLLinkByDescription("HOME", url), -1);
  EXPECT_EQ(url, "untouched");
  // Index 2 is the UTF-16 frame with a big-endian mark. Index 3 also reads "home", but the first
  // match wins.
  EXPECT_EQ(tag.FindUnicodeUserDefinedURLLinkByDescription("home", url), 2);
  EXPECT_EQ(url, "u2");
  EXPECT_EQ(tag.FindUnicodeUserDefinedURLLinkByDescription("Home", url), 1);
  EXPECT_EQ(url, "u1");

  // The same description updates that frame; another one appends a frame.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedURLLinkByDescription("home", "http://new"));
  // The update reused index 2, so the count stays 4 and the stored description keeps its case.
  EXPECT_EQ(tag.FrameCount, 4);
  std::string description;
  EXPECT_EQ(tag.GetUnicodeUserDefinedURLLink(2, description), "http://new");
  EXPECT_EQ(description, "home");
  ASSERT_TRUE(tag.SetUnicodeUserDefinedURLLinkByDescription("HOME", "http://upper"));
  // "HOME" matches no frame, so a new WXXX is appended at index 4.
  ASSERT_EQ(tag.FrameCount, 5);
  EXPECT_EQ(FrameIDToString(tag.Frames[4]->ID), "WXXX");
  EXPECT_EQ(tag.FindUnicodeUserDefinedURLLinkByDescription("HOME", url), 4);
  EXPECT_EQ(url, "http://upper");

  TID3v2Tag none;
  EXPECT_EQ(none.FindUnicodeUserDefinedURLLinkByDescription("", url), -1);
}

// ---- dates

struct TimeCase {
  const char* name;
  Bytes body;
  double value;
};

class TimeRead : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeRead, TextToDateTime) {
  const TimeCase& c = GetParam();
  TID3v2Tag tag;
  int i = AddRaw(tag, "TDRC", c.body);
  // Dates come back as serial day numbers with the time of day as the fraction.
  EXPECT_DOUBLE_EQ(tag.GetTime(i), c.value);
  EXPECT_DOUBLE_EQ(tag.GetTime("TDRC"), c.value);
}

// Widens ASCII text to two bytes per character in the chosen byte order, with no mark and no
// terminator.
Bytes Utf16(const std::string& ascii, bool bigEndian) {
  Bytes out;
  for (char ch : ascii) {
    if (bigEndian) out.push_back(0);
    out.push_back(static_cast<uint8_t>(ch));
    if (!bigEndian) out.push_back(0);
  }
  return out;
}

const std::string kStamp = "2016-04-09T10:20:30";
const double kStampValue = At(k2016_04_09, 10, 20, 30);

INSTANTIATE_TEST_SUITE_P(
    Texts, TimeRead,
    ::testing::Values(
        TimeCase{"year", Text0("2016"), k2016_01_01},
        TimeCase{"year_month", Text0("2016-04"), k2016_04_01},
        TimeCase{"full", Text0(kStamp), kStampValue},
        TimeCase{"date_only", Text0("2016-04-09"), k2016_04_09},
        TimeCase{"no_terminator", Cat({B({0}), S(kStamp)}), kStampValue},
        TimeCase{"any_separators", Text0("2016/04/09 10.20.30"), kStampValue},
        TimeCase{"empty_text", B({0}), k2000_01_01},
        TimeCase{"year_zero", Text0("0000"), k2000_01_01},
        TimeCase{"not_a_number", Text0("abcd-04"), 36617},  // 2000-04-01
        TimeCase{"leap_day", Text0("2016-02-29"), 42429},
        TimeCase{"month_13", Text0("2016-13-01"), 0},
        TimeCase{"day_31_in_april", Text0("2016-04-31"), 0},
        TimeCase{"no_leap_day", Text0("2015-02-29"), 0},
        TimeCase{"hour_24", Text0("2016-04-09T24:00:00"), 0},
        TimeCase{"minute_60", Text0("2016-04-09T10:60:00"), 0},
        TimeCase{"second_60", Text0("2016-04-09T10:20:60"), 0},
        TimeCase{"before_day_zero", Text0("1899-12-29T06:00:00"), -1.25},
        TimeCase{"utf16_le", Cat({B({1, 0xFF, 0xFE}), Utf16(kStamp, false), B({0, 0})}), kStampValue},
        TimeCase{"utf16_be_mark", Cat({B({1, 0xFE, 0xFF}), Utf16(kStamp, true), B({0, 0})}), kStampValue},
        TimeCase{"utf16be", Cat({B({2}), Utf16(kStamp, true)}), kStampValue},
        TimeCase{"utf8", Cat({B({3}), S(kStamp), B({0})}), kStampValue},
        // Without an encoding byte the whole body is the text.
        TimeCase{"no_encoding_byte", S("2016"), k2016_01_01},
        TimeCase{"empty_body", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ID3v2Time, MissingFrameOrIndexGivesZero) {
  TID3v2Tag tag;
  EXPECT_EQ(tag.GetTime("TDRC"), 0);
  EXPECT_EQ(tag.GetTime(0), 0);
  // Neither lookup adds a frame.
  EXPECT_EQ(tag.FrameCount, 0);
}

TEST(ID3v2Time, WrittenText) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      // The milliseconds are dropped, not rounded.
      {At(k2016_04_09, 8, 5, 3) + 0.9 / 86400, "2016-04-09T08:05:03"},
      // A whole second a hair below its exact value in binary still gives that second.
      {k2016_04_09 + (8 * 3600 + 5 * 60 + 4) / 86400.0 - 1e-11, "2016-04-09T08:05:04"},
      {k2016_01_01, "2016-01-01T00:00:00"},
      {-1.25, "1899-12-29T06:00:00"},
      {0, "1899-12-30T00:00:00"},
      {-328717, "999-12-31T00:00:00"},
      {-692132, "05-01-01T00:00:00"},
      {2958465 + 86399.5 / 86400, "9999-12-31T23:59:59"},
  };
  for (const Case& c : cases) {
    TID3v2Tag tag;
    ASSERT_TRUE(tag.SetTime("TDRC", c.value)) << c.text;
    // Text0 is the expected body for the written text under encoding 0.
    EXPECT_EQ(Body(*tag.Frames[0]), Text0(c.text)) << c.text;
  }
}

TEST(ID3v2Time, ValuesWithoutADateTextAreRefused) {
  // NaN and infinity are refused, along with values just past both ends of the range that can be
  // written, such as 2958466, the day after 9999-12-31.
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -693594, 2958466, 1e300};
  for (double v : bad) {
    TID3v2Tag tag;
    EXPECT_FALSE(tag.SetTime("TDRC", v)) << v;
    // The identifier form appends nothing, and the index form leaves the existing body untouched.
    EXPECT_EQ(tag.FrameCount, 0) << v;  // nothing appended
    int i = AddRaw(tag, "TYER", Text0("2004"));
    EXPECT_FALSE(tag.SetTime(i, v)) << v;
    EXPECT_EQ(Body(*tag.Frames[i]), Text0("2004")) << v;
  }
}

TEST(ID3v2Time, RoundTripKeepsWholeSeconds) {
  // Years below 1000 are written with fewer than four digits and so do not come back.
  const double values[] = {kStampValue, At(k1337_01_01, 23, 59, 59), At(k2000_01_01, 0, 0, 1),
                           -1.25, 2958465};
  TID3v2Tag tag;
  // Every value is whole seconds, so the seconds the writer drops cannot change the value read
  // back. The single TDRC frame is reused each time.
  for (double v : values) {
    ASSERT_TRUE(tag.SetTime("TDRC", v));
    EXPECT_DOUBLE_EQ(tag.GetTime("TDRC"), v);
  }
  EXPECT_EQ(tag.FrameCount, 1);
}

TEST(ID3v2Time, YearsInTheTagCorpus) {
  const std::string dir = ctest::CorpusDir();
  // The corpus is optional, so the test is skipped rather than failed when no directory is
  // configured.
  if (dir.empty()) GTEST_SKIP() << "the tag corpus is absent";
  struct Case {
    const char* file;
    const char* frame;
    double value;
  };
  const Case cases[] = {
      {"silence-44-s.mp3", "TYER", k2004_01_01},
      {"id3v22-test.mp3", "TYER", k2004_01_01},  // a 2.2 "TYE" frame
      {"id3v1v2-combined.mp3", "TYER", k2004_01_01},  // in UTF-8
      {"bad-TYER-frame.mp3", "TYER", k2000_01_01},  // two bytes that are no digits
  };
  for (const Case& c : cases) {
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(dir + "/" + c.file), 0) << c.file;
    EXPECT_DOUBLE_EQ(tag.GetTime(c.frame), c.value) << c.file;
  }
}

// ---- peers

// What a reader sees: "WOAR" -> URL, "WXXX:<description>" -> URL, "TDRC"/"TYER" -> text.
using Links = std::map<std::string, std::string>;

// Keys and values are printed as hex with an 'x' prefix. This keeps spaces and non-ASCII bytes
// intact across the whitespace split, and an empty string still yields a token.
const char kMutagenRead[] = R"(
import sys
from mutagen import id3
tags = id3.ID3(sys.argv[1], translate=False)
for frame in tags.values():
    fid = frame.FrameID
    if fid == 'WXXX':
        key, value = 'WXXX:' + frame.desc, frame.url
    elif fid.startswith('W'):
        key, value = fid, frame.url
    elif fid in ('TDRC', 'TYER'):
        key, value = fid, '/'.join(str(t) for t in frame.text)
    else:
        continue
    print('x' + key.encode('utf-8').hex(), 'x' + value.encode('utf-8').hex())
)";

Links MutagenLinks(const std::string& file) {
  int status = 0;
  std::istringstream lines(ctest::RunMutagen(kMutagenRead, {file}, &status));
  EXPECT_EQ(status, 0) << "mutagen could not read " << file;
  Links out;
  std::string key, value;
  while (lines >> key >> value) out[Unhex(key.substr(1))] = Unhex(value.substr(1));
  return out;
}

// TagLib opens the file with property reading off. A missing tag is reported as a failure and
// yields an empty map.
Links TagLibLinks(const std::string& file, std::string* year = nullptr) {
  Links out;
  TagLib::MPEG::File f(file.c_str(), false);
  TagLib::ID3v2::Tag* tag = f.ID3v2Tag();
  if (!tag) {
    ADD_FAILURE() << "TagLib found no tag in " << file;
    return out;
  }
  for (TagLib::ID3v2::Frame* frame : tag->frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    // UserUrlLinkFrame derives from UrlLinkFrame in TagLib, so it must be tested first, or each
    // WXXX would land under the bare key "WXXX".
    if (auto* user = dynamic_cast<TagLib::ID3v2::UserUrlLinkFrame*>(frame))
      out["WXXX:" + user->description().to8Bit(true)] = user->url().to8Bit(true);
    else if (auto* link = dynamic_cast<TagLib::ID3v2::UrlLinkFrame*>(frame))
      out[id] = link->url().to8Bit(true);
    else if (id == "TDRC" || id == "TYER")
      out[id] = frame->toString().to8Bit(true);
  }
  // year() reports the year from whichever date frame TagLib holds.
  if (year) *year = std::to_string(tag->year());
  return out;
}

// Only link frames are collected here, because dates are checked through GetTime.
Links OurLinks(TID3v2Tag& tag) {
  Links out;
  for (int i = 0; i < tag.FrameCount; ++i) {
    const std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id == "WXXX") {
      std::string description;
      std::string url = tag.GetUnicodeUserDefinedURLLink(i, description);
      out["WXXX:" + description] = url;
    } else if (!id.empty() && id[0] == 'W') {
      out[id] = tag.GetURL(i);
    }
  }
  return out;
}

const std::string kArtistURL = "http://artist.example/caf\xC3\xA9?a=1&b=2";
const std::string kOtherDescription = "D\xC3\xA9j\xC3\xA0 \xE5\xB1\xB1";  // Déjà 山

// The parameter is the major version, 3 or 4.
class LinkPeers : public ::testing::TestWithParam<int> {};

TEST_P(LinkPeers, WhatWeWriteTheyRead) {
  const int version = GetParam();
  const char* dateFrame = version == 4 ? "TDRC" : "TYER";
  TempDir dir;
  const std::string file = dir / "links.mp3";
  const Bytes audio = MpegAudio(8, 41);
  WriteFile(file, audio);

  TID3v2Tag tag;
  tag.MajorVersion = static_cast<uint8_t>(version);
  ASSERT_TRUE(tag.SetURL("WOAR", kArtistURL));
  // As the editor writes its link.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedURLLink("WXXX", "http://wxxx.example/path", "Description"));
  // The description carries non-ASCII text, which the description-based setter must store
  // losslessly.
  ASSERT_TRUE(tag.SetUnicodeUserDefinedURLLinkByDescription(kOtherDescription, "http://second.example/"));
  Links expected{{"WOAR", kArtistURL},
                 {"WXXX:Description", "http://wxxx.example/path"},
                 {"WXXX:" + kOtherDescription, "http://second.example/"}};
  // Only 2.4 defines encoding 3, so the UTF-8 link is added only there.
  if (version == 4) {
    int i = tag.AddFrame("WXXX");
    ASSERT_TRUE(tag.SetUTF8UserDefinedURLLink(i, "http://utf8.example/", "utf8 \xC3\xBC"));
    expected["WXXX:utf8 \xC3\xBC"] = "http://utf8.example/";
  }
  // The 0.9 seconds are dropped on writing, so readers see 08:05:03.
  ASSERT_TRUE(tag.SetTime(dateFrame, At(k2016_04_09, 8, 5, 3) + 0.9 / 86400));
  ASSERT_EQ(tag.SaveToFile(file), 0);
  Bytes saved = ReadFile(file);
  // The audio bytes must come through the save unchanged.
  EXPECT_EQ(Hash(saved, saved.size() - audio.size()), Hash(audio));

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  EXPECT_EQ(OurLinks(back), expected);
  EXPECT_DOUBLE_EQ(back.GetTime(dateFrame), At(k2016_04_09, 8, 5, 3));

  std::string year;
  Links taglib = TagLibLinks(file, &year);
  EXPECT_EQ(year, "2016");
  Links withDate = expected;
  // TagLib moves a 2.3 year into its 2.4 frame.
  withDate["TDRC"] = "2016-04-09T08:05:03";
  // TagLib returns a 2.3 TYER year under TDRC, with the full timestamp.
  EXPECT_EQ(taglib, withDate);

  if (!ctest::HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  withDate = expected;
  // mutagen shows a 2.4 timestamp with a space for the "T".
  withDate[dateFrame] = version == 4 ? "2016-04-09 08:05:03" : "2016-04-09T08:05:03";
  // For 2.3, mutagen returns the TYER text as it was written.
  EXPECT_EQ(MutagenLinks(file), withDate);
}

// The URL and description arrive as hex so that UTF-8 survives the command line. The encoding
// argument is chosen per version by the caller.
const char kMutagenWrite[] = R"(
import sys
from mutagen import id3
path, version, encoding, url, desc = sys.argv[1:6]
desc = bytes.fromhex(desc).decode('utf-8')
url = bytes.fromhex(url).decode('utf-8')
tags = id3.ID3()
tags.add(id3.WOAR(url=url))
tags.add(id3.WXXX(encoding=int(encoding), desc=desc, url='http://peer.example/x'))
tags.add(id3.WXXX(encoding=int(encoding), desc='Description', url='http://peer.example/y'))
if version == '4':
    tags.add(id3.TDRC(encoding=int(encoding), text=['2016-04-09T10:20:30']))
else:
    tags.add(id3.TYER(encoding=int(encoding), text=['2016']))
tags.save(path, v2_version=int(version))
)";

TEST_P(LinkPeers, WhatTheyWriteWeRead) {
  const int version = GetParam();
  const char* dateFrame = version == 4 ? "TDRC" : "TYER";
  TempDir dir;
  const Links expected{{"WOAR", kArtistURL},
                       {"WXXX:" + kOtherDescription, "http://peer.example/x"},
                       {"WXXX:Description", "http://peer.example/y"}};

  const std::string byTagLib = dir / "taglib.mp3";
  WriteFile(byTagLib, MpegAudio(8, 42));
  {
    // The block scope closes TagLib's file before it is read again. After addFrame, the tag owns
    // each frame created with new.
    TagLib::MPEG::File f(byTagLib.c_str(), false);
    TagLib::ID3v2::Tag* tag = f.ID3v2Tag(true);
    auto* woar = new TagLib::ID3v2::UrlLinkFrame("WOAR");
    woar->setUrl(TagLib::String(kArtistURL, TagLib::String::UTF8));
    tag->addFrame(woar);
    for (const auto& [description, url] :
         {std::pair{kOtherDescription, "http://peer.example/x"}, std::pair{std::string("Description"), "http://peer.example/y"}}) {
      // The links are written in UTF-16, and the description holds non-ASCII text.
      auto* user = new TagLib::ID3v2::UserUrlLinkFrame(TagLib::String::UTF16);
      user->setDescription(TagLib::String(description, TagLib::String::UTF8));
      user->setUrl(url);
      tag->addFrame(user);
    }
    // setYear writes only a year, so both versions read back as 2016-01-01.
    tag->setYear(2016);
    ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                       version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
  }
  TID3v2Tag ours;
  ASSERT_EQ(ours.LoadFromFile(byTagLib), 0);
  EXPECT_EQ(ours.MajorVersion, version);
  EXPECT_EQ(OurLinks(ours), expected);
  EXPECT_DOUBLE_EQ(ours.GetTime(dateFrame), k2016_01_01);
  std::string url;
  // The frame with kOtherDescription was added first, so a match must land on the first WXXX.
  EXPECT_EQ(ours.FindUnicodeUserDefinedURLLinkByDescription(kOtherDescription, url), ours.FrameExists("WXXX"));
  EXPECT_EQ(url, "http://peer.example/x");

  if (!ctest::HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  const std::string byMutagen = dir / "mutagen.mp3";
  WriteFile(byMutagen, MpegAudio(8, 43));
  int status = 0;
  ctest::RunMutagen(kMutagenWrite,
                    {byMutagen, std::to_string(version), version == 4 ? "3" : "1", Hex(kArtistURL),
                     Hex(kOtherDescription)},
                    &status);
  ASSERT_EQ(status, 0) << "mutagen could not write " << byMutagen;
  TID3v2Tag fromMutagen;
  ASSERT_EQ(fromMutagen.LoadFromFile(byMutagen), 0);
  EXPECT_EQ(fromMutagen.MajorVersion, version);
  // mutagen closes a URL frame with a terminator, which is no part of the URL.
  EXPECT_EQ(OurLinks(fromMutagen), expected);
  // A 2.3 tag keeps only the year in "TYER".
  EXPECT_DOUBLE_EQ(fromMutagen.GetTime(dateFrame), version == 4 ? kStampValue : k2016_01_01);
}

// Test names become v2_3 and v2_4.
INSTANTIATE_TEST_SUITE_P(Versions, LinkPeers, ::testing::Values(3, 4),
                         [](const auto& info) { return "v2_" + std::to_string(info.param); });

}  // namespace
