// Saving as 2.4 a tag that holds 2.3 frames, and as 2.3 a tag that holds 2.4 frames: the year,
// date, time, original year and people lists are converted, the frames without a counterpart
// go, except the sort orders of album, performer and title, which 2.3 tags keep. What the saved
// file holds is read by mutagen as stored (no conversion of its own) and by TagLib; mutagen's
// own conversion of the same tag is the reference for the whole frame set, the sort orders
// aside (mutagen drops them on the way to 2.3).
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "ID3v2TestUtil.h"

using namespace id3test;

namespace {

// mutagen's reading of the tag as stored: "ID=value" per frame in file order, the values of a
// text frame joined by "|", a people list as "role:name" pairs. With a version argument the
// frames are first converted by mutagen to that version (without its genre and picture
// clean-ups, which have nothing to do with versions).
const char* kDump = R"(
import sys, mutagen.id3 as m
m._tags.ID3Tags._ID3Tags__update_common = lambda self: None
t = m.ID3(sys.argv[1], translate=False, load_v1=False)
if len(sys.argv) > 2:
    getattr(t, 'update_to_v2' + sys.argv[2])()
print('version=2.%d' % t.version[1])
for f in t.values():
    if hasattr(f, 'people'):
        v = '|'.join(a + ':' + b for a, b in f.people)
    elif hasattr(f, 'text'):
        v = '|'.join(str(x) for x in f.text)
    else:
        v = repr(f)
    print((f.FrameID + '=' + v).encode('utf-8').hex())
)";

std::vector<std::string> MutagenDump(const std::string& path, const std::string& convertTo = "") {
  std::vector<std::string> out;
  std::vector<std::string> args = {path};
  if (!convertTo.empty()) args.push_back(convertTo);
  std::istringstream lines(ctest::RunMutagen(kDump, args));
  std::string line;
  while (std::getline(lines, line))
    out.push_back(line.rfind("version=", 0) == 0 ? line : ctest::Unhex(line));
  return out;
}

Bytes Latin1(const std::string& values) { return Cat({B({0}), S(values)}); }

bool IsSortOrder(const std::string& id) { return id == "TSOA" || id == "TSOP" || id == "TSOT"; }

// The tag's frames as our loader sees them: "ID=text" in file order.
std::vector<std::string> OurFrames(const std::string& path) {
  TID3v2Tag tag;
  std::vector<std::string> out;
  if (tag.LoadFromFile(path) != 0) return out;
  for (int i = 0; i < tag.FrameCount; ++i) out.push_back(FrameIDToString(tag.Frames[i]->ID));
  return out;
}

struct TConversionCase {
  const char* Name;
  int From, To;
  std::vector<std::pair<std::string, Bytes>> Frames;
  std::vector<std::string> Expected;  // mutagen's dump of the saved tag, version line first
};

std::vector<TConversionCase> Cases() {
  const Bytes people = Cat({B({0}), S("producer"), B({0}), S("Joe"), B({0}), S("mix"), B({0}), S("Ann")});
  return {
      {"year, date and time become one time stamp", 3, 4,
       {{"TIT2", Latin1("Song")}, {"TYER", Latin1("2001")}, {"TDAT", Latin1("0305")},
        {"TIME", Latin1("1430")}},
       {"version=2.4", "TIT2=Song", "TDRC=2001-05-03 14:30:00"}},
      {"a year alone, a date that is no date", 3, 4,
       {{"TDAT", Latin1("53")}, {"TYER", Latin1("1999")}},
       {"version=2.4", "TDRC=1999"}},
      {"a time without a date is no part of the stamp", 3, 4,
       {{"TYER", Latin1("1999")}, {"TIME", Latin1("1430")}},
       {"version=2.4", "TDRC=1999"}},
      {"the tag's own TDRC wins over TYER", 4, 4,
       {{"TYER", Latin1("2001")}, {"TDRC", Latin1("1987-06")}},
       {"version=2.4", "TDRC=1987-06"}},
      {"original year, people, the frames 2.4 dropped", 3, 4,
       {{"TORY", Latin1("1975")}, {"IPLS", people}, {"TRDA", Latin1("May 3")},
        {"TSIZ", Latin1("1234")}, {"TPE1", Latin1("A")}},
       {"version=2.4", "TDOR=1975", "TIPL=producer:Joe|mix:Ann", "TPE1=A"}},
      {"a time stamp becomes year, date and time", 4, 3,
       {{"TDRC", Latin1("2001-05-03T14:30:00")}, {"TALB", Latin1("Album")}},
       {"version=2.3", "TYER=2001", "TDAT=0305", "TIME=1430", "TALB=Album"}},
      {"a stamp of year and month gives the year", 4, 3,
       {{"TDRC", Latin1("2001-05")}},
       {"version=2.3", "TYER=2001"}},
      {"the tag's own TYER wins over TDRC", 4, 3,
       {{"TDRC", Latin1("2001-05-03")}, {"TYER", Latin1("1999")}},
       {"version=2.3", "TDAT=0305", "TYER=1999"}},
      {"original release time, both people lists, frames 2.3 lacks", 4, 3,
       {{"TDOR", Latin1("1975-02-01")}, {"TIPL", Cat({B({3}), S("producer"), B({0}), S("Jo\xC3\xAB")})},
        {"TMCL", Cat({B({0}), S("bass"), B({0}), S("Ann")})}, {"TSOP", Latin1("Artist, The")},
        {"TSST", Latin1("Side A")}, {"TMOO", Latin1("calm")}, {"TPE1", Latin1("A")}},
       {"version=2.3", "TORY=1975", "IPLS=producer:Jo\xC3\xAB|bass:Ann", "TSOP=Artist, The",
        "TPE1=A"}},
      {"one people list in UTF-8", 4, 3,
       {{"TIPL", Cat({B({3}), S("dj"), B({0}), S("\xC3\x89mile")})}},
       {"version=2.3", "IPLS=dj:\xC3\x89mile"}},
  };
}

Bytes TagOf(int version, const std::vector<std::pair<std::string, Bytes>>& frames) {
  Bytes area;
  for (const auto& [id, body] : frames) {
    const Bytes f = version == 4 ? Frame24(id, body) : Frame23(id, body);
    area.insert(area.end(), f.begin(), f.end());
  }
  return Tag(version, 0, area, 32);
}

class VersionFrames : public testing::TestWithParam<TConversionCase> {};

TEST_P(VersionFrames, SavedTagHoldsTheFramesOfItsVersion) {
  if (!HaveMutagen()) GTEST_SKIP() << "mutagen is needed";
  const TConversionCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "a.mp3";
  WriteFile(path, Cat({TagOf(c.From, c.Frames), MpegAudio(8, 3)}));
  const std::vector<std::string> reference = MutagenDump(path, std::to_string(c.To));

  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  tag.MajorVersion = static_cast<uint8_t>(c.To);
  ASSERT_EQ(tag.SaveToFile(path), 0);
  const std::vector<std::string> saved = MutagenDump(path);
  EXPECT_EQ(saved, c.Expected);
  // mutagen's own conversion gives the same frames (it orders them its own way; its version
  // line is the original's), except that it drops the sort orders of album, performer and
  // title on the way to 2.3, which are kept (see SortOrdersSurviveA23Save).
  ASSERT_FALSE(saved.empty());
  ASSERT_FALSE(reference.empty());
  std::multiset<std::string> ours(saved.begin() + 1, saved.end());
  if (c.To == 3)
    std::erase_if(ours, [](const std::string& f) { return IsSortOrder(f.substr(0, 4)); });
  EXPECT_EQ(ours, std::multiset<std::string>(reference.begin() + 1, reference.end()));
}

void PrintTo(const TConversionCase& c, std::ostream* os) { *os << c.Name; }

INSTANTIATE_TEST_SUITE_P(Cases, VersionFrames, testing::ValuesIn(Cases()), [](const auto& info) {
  std::string name = info.param.Name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

std::string TagLibYear(const std::string& path, std::string* frames = nullptr) {
  TagLib::MPEG::File file(path.c_str());
  if (!file.ID3v2Tag()) return "";
  if (frames)
    for (auto* f : file.ID3v2Tag()->frameList())
      *frames += std::string(f->frameID().data(), 4) + "=" + f->toString().to8Bit(true) + ";";
  return std::to_string(file.ID3v2Tag()->year());
}

// TagLib writes a 2.3 tag (TYER, TDAT); saved as 2.4 by us, TagLib and mutagen find the year and
// the date in TDRC. Then back: mutagen writes 2.4 frames, we save as 2.3, both find them in
// TYER, TDAT and IPLS.
TEST(VersionFramesInterop, YearSurvivesBothWaysForTagLibAndMutagen) {
  if (!HaveMutagen()) GTEST_SKIP() << "mutagen is needed";
  TempDir dir;
  const std::string path = dir / "a.mp3";
  WriteFile(path, MpegAudio(8, 5));
  {
    TagLib::MPEG::File file(path.c_str());
    file.ID3v2Tag(true)->setTitle("Song");
    auto* date = new TagLib::ID3v2::TextIdentificationFrame("TDRC", TagLib::String::Latin1);
    date->setText("2004-11-22");
    file.ID3v2Tag(true)->addFrame(date);
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3));
  }
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  ASSERT_GE(tag.FrameExists("TYER"), 0) << "TagLib wrote no 2.3 year";
  tag.MajorVersion = 4;
  ASSERT_EQ(tag.SaveToFile(path), 0);
  std::string frames;
  EXPECT_EQ(TagLibYear(path, &frames), "2004") << frames;
  EXPECT_EQ(frames.find("TYER"), std::string::npos) << frames;
  EXPECT_NE(frames.find("TDRC=2004-11-22"), std::string::npos) << frames;
  EXPECT_EQ(MutagenDump(path), (std::vector<std::string>{"version=2.4", "TIT2=Song", "TDRC=2004-11-22"}));

  ASSERT_EQ(ctest::RunMutagen(R"(
import sys, mutagen.id3 as m
t = m.ID3(sys.argv[1])
t.add(m.TDRC(encoding=3, text='1998-07-09T08:05:00'))
t.add(m.TMCL(encoding=3, people=[['piano', 'Zoë']]))
t.save(sys.argv[1], v2_version=4)
print('ok')
)", {path}), "ok\n");
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  tag.MajorVersion = 3;
  ASSERT_EQ(tag.SaveToFile(path), 0);
  frames.clear();
  EXPECT_EQ(TagLibYear(path, &frames), "1998") << frames;
  // TagLib folds a 2.3 date and time into its time stamp.
  EXPECT_NE(frames.find("TDRC=1998-07-09T08:05;"), std::string::npos) << frames;
  EXPECT_EQ(MutagenDump(path), (std::vector<std::string>{"version=2.3", "TIT2=Song", "TYER=1998",
                                                         "TDAT=0907", "TIME=0805",
                                                         "IPLS=piano:Zo\xC3\xAB"}));
  EXPECT_EQ(OurFrames(path), (std::vector<std::string>{"TIT2", "TYER", "TDAT", "TIME", "IPLS"}));
}

// Every frame TagLib reads from the file, "ID=text;" in its order.
std::string TagLibFrames(const std::string& path) {
  TagLib::MPEG::File file(path.c_str());
  std::string frames;
  if (file.isValid() && file.ID3v2Tag())
    for (auto* f : file.ID3v2Tag()->frameList())
      frames += std::string(f->frameID().data(), 4) + "=" + f->toString().to8Bit(true) + ";";
  return frames;
}

// The sort orders of album, performer and title are 2.4 frames that iTunes writes and reads in
// 2.3 tags as well, and TagLib keeps them when it writes 2.3: a save as 2.3 keeps them, from a
// 2.3 tag, from a 2.4 one (UTF-8 re-encoded) and from a 2.2 one, whose TST, TSA and TSP (and
// TCP, the compilation flag) later taggers added and which goes out as 2.3.
TEST(VersionFramesInterop, SortOrdersSurviveA23Save) {
  if (!HaveMutagen()) GTEST_SKIP() << "mutagen is needed";
  const Bytes v22 = Cat({Frame22("TT2", Latin1("Title")), Frame22("TCP", Latin1("1")),
                         Frame22("TST", Latin1("Title, The")), Frame22("TSA", Latin1("Album, The")),
                         Frame22("TSP", Latin1("Artist, The"))});
  const std::vector<std::pair<std::string, Bytes>> sorted = {
      {"TIT2", Latin1("Title")}, {"TSOT", Latin1("Title, The")},
      {"TSOA", Cat({B({3}), S("\xC3\x85lbum, The")})}, {"TSOP", Latin1("Artist, The")}};
  const std::vector<std::string> sortedSaved = {"version=2.3", "TIT2=Title", "TSOT=Title, The",
                                                "TSOA=\xC3\x85lbum, The", "TSOP=Artist, The"};
  struct Case {
    const char* what;
    Bytes tag;
    std::vector<std::string> mutagen;
    std::string taglib;
  } cases[] = {
      {"2.3 tag", TagOf(3, sorted), sortedSaved,
       "TIT2=Title;TSOT=Title, The;TSOA=\xC3\x85lbum, The;TSOP=Artist, The;"},
      {"2.4 tag", TagOf(4, sorted), sortedSaved,
       "TIT2=Title;TSOT=Title, The;TSOA=\xC3\x85lbum, The;TSOP=Artist, The;"},
      {"2.2 tag", Tag(2, 0, v22, 16),
       {"version=2.3", "TIT2=Title", "TCMP=1", "TSOT=Title, The", "TSOA=Album, The",
        "TSOP=Artist, The"},
       "TIT2=Title;TCMP=1;TSOT=Title, The;TSOA=Album, The;TSOP=Artist, The;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "a.mp3";
    WriteFile(path, Cat({c.tag, MpegAudio(8, 7)}));
    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(path), 0);
    tag.MajorVersion = 3;
    ASSERT_EQ(tag.SaveToFile(path), 0);
    EXPECT_EQ(MutagenDump(path), c.mutagen);
    EXPECT_EQ(TagLibFrames(path), c.taglib);
  }
}

}  // namespace
