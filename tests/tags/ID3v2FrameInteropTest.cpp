// Comments, lyrics, user-defined texts, popularimeters, identifiers and play counters against
// two independent implementations: what we write, mutagen and TagLib read alike, and what they
// write, we read. TagLib has no play-counter class, so only mutagen judges those.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ContainerTestSupport.h"
#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v2Library.h"

#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/uniquefileidentifierframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

using namespace id3test;
using ctest::Hex;
using ctest::Unhex;
using namespace frametest;

namespace {

// One frame as a row of fields, comparable across readers:
//   COMM/USLT language description text; TXXX description values...; POPM e-mail rating count;
//   UFID owner identifier; PCNT count; TIPL key=value lines.
using Record = std::vector<std::string>;
using Records = std::vector<Record>;

// Each reader lists frames in its own order. Sorting the records makes the comparisons independent
// of order while keeping duplicates.
Records Sorted(Records r) {
  std::sort(r.begin(), r.end());
  return r;
}

// The three language bytes, taken as they are.
std::string LangText(const TLanguageID& l) { return std::string(l.begin(), l.end()); }

// Walks the frames by index and builds one record per frame of the six kinds covered. Frames of
// any other ID are skipped, so TIT2 written during a save never shows up here.
Records ReadWithUs(TID3v2Tag& tag) {
  Records out;
  for (int i = 0; i < tag.FrameCount; ++i) {
    const std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id == "COMM" || id == "USLT") {
      TLanguageID lang;
      std::string desc;
      std::string text = tag.GetUnicodeContent(i, lang, desc);
      out.push_back({id, LangText(lang), desc, text});
    } else if (id == "TXXX") {
      std::string desc;
      TStringList values;
      tag.GetUnicodeUserDefinedTextInformationMultiple(i, desc, values);
      Record r{id, desc};
      r.insert(r.end(), values.begin(), values.end());
      out.push_back(r);
    } else if (id == "POPM") {
      std::string email;
      uint8_t rating = 0;
      uint32_t count = 0;
      // A failed POPM read still produces a record, holding the default rating 0 and count 0.
      EXPECT_TRUE(tag.GetPopularimeter(i, email, rating, count));
      out.push_back({id, email, std::to_string(rating), std::to_string(count)});
    } else if (id == "UFID") {
      std::string owner;
      std::string identifier = tag.GetUFID(i, owner);
      out.push_back({id, owner, identifier});
    } else if (id == "PCNT") {
      out.push_back({id, std::to_string(tag.GetPlayCount(i))});
    } else if (id == "TIPL") {
      TStringList lines;
      tag.GetUnicodeListFrame(i, lines);
      Record r{id};
      r.insert(r.end(), lines.begin(), lines.end());
      out.push_back(r);
    }
  }
  return Sorted(out);
}

// Texts travel as hexadecimal UTF-8 ("-" for empty), numbers as decimal.
const char kMutagenRead[] = R"(
import sys
from mutagen import id3
def h(v):
    b = v if isinstance(v, bytes) else str(v).encode('utf-8')
    return b.hex() or '-'
tags = id3.ID3(sys.argv[1])
print('V', tags.version[1])
for f in tags.values():
    k = f.FrameID
    if k == 'COMM':
        print(k, h(f.lang), h(f.desc), *[h(t) for t in f.text])
    elif k == 'USLT':
        print(k, h(f.lang), h(f.desc), h(f.text))
    elif k == 'TXXX':
        print(k, h(f.desc), *[h(t) for t in f.text])
    elif k == 'POPM':
        print(k, h(f.email), f.rating, getattr(f, 'count', 0))
    elif k == 'UFID':
        print(k, h(f.owner), h(f.data))
    elif k == 'PCNT':
        print(k, f.count)
    elif k == 'TIPL':
        print(k, *[h(a + '=' + b) for a, b in f.people])
)";

// Arguments: file, version, encoding, then one frame each: "KIND:field:field...".
const char kMutagenWrite[] = R"(
import sys
from mutagen import id3
path, version, enc = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
u = lambda x: '' if x == '-' else bytes.fromhex(x).decode('utf-8')
tags = id3.ID3()
for arg in sys.argv[4:]:
    p = arg.split(':')
    k = p[0]
    if k == 'COMM':
        tags.add(id3.COMM(encoding=enc, lang=u(p[1]), desc=u(p[2]), text=[u(p[3])]))
    elif k == 'USLT':
        tags.add(id3.USLT(encoding=enc, lang=u(p[1]), desc=u(p[2]), text=u(p[3])))
    elif k == 'TXXX':
        tags.add(id3.TXXX(encoding=enc, desc=u(p[1]), text=[u(x) for x in p[2:]]))
    elif k == 'POPM':
        tags.add(id3.POPM(email=u(p[1]), rating=int(p[2]), count=int(p[3])))
    elif k == 'UFID':
        tags.add(id3.UFID(owner=u(p[1]), data=u(p[2]).encode('latin-1')))
    elif k == 'PCNT':
        tags.add(id3.PCNT(count=int(p[1])))
    elif k == 'TIPL':
        tags.add(id3.TIPL(encoding=enc, people=[u(x).split('=', 1) for x in p[1:]]))
tags.save(path, v2_version=version)
)";

// Runs the read script and parses its lines. The "V" line gives the major version, written to
// version only when a pointer is passed. Every other line becomes one record.
Records ReadWithMutagen(const std::string& path, int* version = nullptr) {
  int status = 0;
  std::istringstream lines(ctest::RunMutagen(kMutagenRead, {path}, &status));
  EXPECT_EQ(status, 0) << "mutagen could not read " << path;
  Records out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, word;
    words >> kind;
    if (kind == "V") {
      int v = 0;
      words >> v;
      if (version) *version = v;
      continue;
    }
    Record r{kind};
    while (words >> word) r.push_back(word);
    // Numbers stay decimal; everything else is hexadecimal text.
    for (size_t k = 1; k < r.size(); ++k)
      if (!((kind == "POPM" && k >= 2) || kind == "PCNT")) r[k] = Unhex(r[k]);
    // A COMM line with more than four fields means mutagen found more than one text value, which
    // would show that a comment had been split.
    if (kind == "COMM" && r.size() > 4) ADD_FAILURE() << "mutagen sees several comment values";
    out.push_back(r);
  }
  return Sorted(out);
}

// Builds one "KIND:field:..." argument per record. Text is sent as hexadecimal, with "-" for an
// empty value, so colons and non-ASCII text survive the split in the script. For example,
// {"COMM","eng","","x"} becomes "COMM:656e67:-:78".
void WriteWithMutagen(const std::string& path, int version, int encoding, const Records& frames) {
  std::vector<std::string> args{path, std::to_string(version), std::to_string(encoding)};
  for (const Record& r : frames) {
    std::string arg = r[0];
    for (size_t k = 1; k < r.size(); ++k) {
      const bool number = (r[0] == "POPM" && k >= 2) || r[0] == "PCNT";
      arg += ":" + (number ? r[k] : Hex(r[k], "-"));
    }
    args.push_back(arg);
  }
  int status = 0;
  ctest::RunMutagen(kMutagenWrite, args, &status);
  // ASSERT in a void helper only leaves this function; callers go on unless they check for a fatal
  // failure.
  ASSERT_EQ(status, 0) << "mutagen could not write " << path;
}

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }
TagLib::String TL(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// Opens the file without reading audio properties. Only five frame classes are turned into
// records, so PCNT and TIPL frames give nothing.
Records ReadWithTagLib(const std::string& path) {
  Records out;
  TagLib::MPEG::File file(path.c_str(), false);
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
  if (!tag) {
    ADD_FAILURE() << "TagLib found no tag in " << path;
    return out;
  }
  for (TagLib::ID3v2::Frame* frame : tag->frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (auto* c = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame)) {
      const TagLib::ByteVector lang = c->language();
      out.push_back({id, std::string(lang.data(), lang.size()), Utf8(c->description()), Utf8(c->text())});
    } else if (auto* l = dynamic_cast<TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame)) {
      const TagLib::ByteVector lang = l->language();
      out.push_back({id, std::string(lang.data(), lang.size()), Utf8(l->description()), Utf8(l->text())});
    } else if (auto* u = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      Record r{id};
      // fieldList puts the description first, so the record has the same shape as ours.
      for (const auto& s : u->fieldList()) r.push_back(Utf8(s));  // the description comes first
      out.push_back(r);
    } else if (auto* p = dynamic_cast<TagLib::ID3v2::PopularimeterFrame*>(frame)) {
      out.push_back({id, Utf8(p->email()), std::to_string(p->rating()), std::to_string(p->counter())});
    } else if (auto* f = dynamic_cast<TagLib::ID3v2::UniqueFileIdentifierFrame*>(frame)) {
      const TagLib::ByteVector data = f->identifier();
      // The identifier bytes are taken as Latin-1, one character per byte, so they match the
      // string mutagen was given.
      out.push_back({id, Utf8(f->owner()), Utf8(TagLib::String(data, TagLib::String::Latin1))});
    }
  }
  return Sorted(out);
}

// TagLib produces no PCNT records, so they are removed from the expectation before it is compared
// with TagLib's output.
Records WithoutPlayCounters(Records r) {
  r.erase(std::remove_if(r.begin(), r.end(), [](const Record& x) { return x[0] == "PCNT"; }), r.end());
  return r;
}

// Only kLatin is used where text must fit Latin-1 (encoding 0). kCJK and kNonBMP appear only in
// frames written with Unicode encodings.
const std::string kLatin = "D\xC3\xA9j\xC3\xA0 vu \xC2\xBD \xC3\xBF \xC3\x9C";
const std::string kCJK = "\xE5\xB1\xB1\xE7\x94\xB0 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4";
const std::string kNonBMP = "\xF0\x9D\x84\x9E clef \xF0\x9F\x8E\xB5";

class FramesWeWrite : public ::testing::TestWithParam<int> {};

TEST_P(FramesWeWrite, PeersReadThemAlike) {
  const int version = GetParam();
  TempDir dir;
  const std::string path = dir / "ours.mp3";
  WriteFile(path, MpegAudio(10, 31));

  TID3v2Tag tag;
  // The version is set before any setter and the save. peerVersion later checks that mutagen sees
  // this version.
  tag.MajorVersion = static_cast<uint8_t>(version);
  Records expected;
  ASSERT_TRUE(tag.SetUnicodeComment("COMM", kLatin + " " + kCJK + " " + kNonBMP, Lang("deu"), "Notiz " + kCJK));
  expected.push_back({"COMM", "deu", "Notiz " + kCJK, kLatin + " " + kCJK + " " + kNonBMP});
  ASSERT_TRUE(tag.SetContent(tag.AddFrame("COMM"), kLatin, Lang("fra"), "ansi"));
  expected.push_back({"COMM", "fra", "ansi", kLatin});
  // The third comment is written with UTF-8 content only for 2.4, because UTF-8 (encoding 3)
  // exists only from ID3v2.4 on.
  if (version == 4) {
    ASSERT_TRUE(tag.SetUTF8Content(tag.AddFrame("COMM"), kNonBMP, Lang("jpn"), "utf8"));
    expected.push_back({"COMM", "jpn", "utf8", kNonBMP});
  }
  ASSERT_TRUE(tag.SetUnicodeLyrics("USLT", "First line\nSecond " + kCJK, Lang("eng"), "verse"));
  expected.push_back({"USLT", "eng", "verse", "First line\nSecond " + kCJK});
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescription("REPLAYGAIN_TRACK_GAIN", "-6.50 dB"));
  expected.push_back({"TXXX", "REPLAYGAIN_TRACK_GAIN", "-6.50 dB"});
  ASSERT_TRUE(tag.SetUnicodeTXXXByDescriptionMultiple("Artists " + kNonBMP, {kCJK, "B"}));
  expected.push_back({"TXXX", "Artists " + kNonBMP, kCJK, "B"});
  ASSERT_TRUE(tag.SetUserDefinedTextInformation(tag.AddFrame("TXXX"), "latin", kLatin));
  expected.push_back({"TXXX", "latin", kLatin});
  ASSERT_TRUE(tag.SetPopularimeterByEmail("user@example.org", 196, 1234567));
  expected.push_back({"POPM", "user@example.org", "196", "1234567"});
  // A zero play count and rating 1 check the smallest values, next to the large count above.
  ASSERT_TRUE(tag.SetPopularimeterByEmail("zero@example.org", 1, 0));
  expected.push_back({"POPM", "zero@example.org", "1", "0"});
  ASSERT_TRUE(tag.SetUFIDByOwnerIdentifier("http://musicbrainz.org", "5d9b3e2c-7a1f-4b8e-9c2d-1e0f3a4b5c6d"));
  expected.push_back({"UFID", "http://musicbrainz.org", "5d9b3e2c-7a1f-4b8e-9c2d-1e0f3a4b5c6d"});
  // 4,000,000,000 is below 4,294,967,295, so it fits in 32 bits and must read back exactly.
  ASSERT_TRUE(tag.SetPlayCount("PCNT", 4000000000u));
  expected.push_back({"PCNT", "4000000000"});
  expected = Sorted(expected);
  ASSERT_EQ(tag.SaveToFile(path), 0);

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(path), 0);
  EXPECT_EQ(ReadWithUs(back), expected);
  EXPECT_EQ(ReadWithTagLib(path), WithoutPlayCounters(expected));
  // Our read and TagLib's are checked before this point, so a missing mutagen skips only the third
  // reader.
  if (!ctest::HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  int peerVersion = 0;
  EXPECT_EQ(ReadWithMutagen(path, &peerVersion), expected);
  EXPECT_EQ(peerVersion, version);
}

INSTANTIATE_TEST_SUITE_P(Versions, FramesWeWrite, ::testing::Values(3, 4),
                         [](const auto& info) { return "v2_" + std::to_string(info.param); });

struct MutagenCase {
  const char* name;
  int version, encoding;
};

class FramesMutagenWrites : public ::testing::TestWithParam<MutagenCase> {};

TEST_P(FramesMutagenWrites, WeReadThemAndKeepThemThroughASave) {
  if (!ctest::HaveMutagen()) GTEST_SKIP() << "python3-mutagen is not installed";
  const MutagenCase& c = GetParam();
  // Latin-1 cannot hold the other scripts.
  const std::string text = c.encoding == 0 ? kLatin : kLatin + " " + kCJK + " " + kNonBMP;
  // Frames written by mutagen, one record each, in the same shape ReadWithUs produces.
  Records written = {
      {"COMM", "eng", "desc " + text, text},
      {"COMM", "deu", "", "kurz"},
      {"USLT", "eng", "", "Line one\nLine two " + text},
      {"TXXX", "MusicBrainz Album Id", "0f1e2d3c"},
      {"TXXX", "several", "one", text},
      {"POPM", "rater@example.org", "255", "12"},
      // Counters wider than 32 bits: ours keeps the lowest bits and must not spoil the frame.
      {"POPM", "wide@example.org", "64", std::to_string((1ull << 40) + 7)},
      {"UFID", "http://musicbrainz.org", "abc-123"},
      {"PCNT", std::to_string((1ull << 33) + 5)},
  };
  // Involved-people lists, as mutagen writes them for 2.4 only.
  if (c.version == 4) written.push_back({"TIPL", "producer=" + text, "mix=Bob"});
  written = Sorted(written);
  Records expected = written;
  for (Record& r : expected) {
    // Our reader keeps the low 32 bits: (1 << 40) + 7 gives 7, and PCNT's (1 << 33) + 5 gives 5.
    if (r[0] == "POPM" && r[1] == "wide@example.org") r[3] = "7";
    if (r[0] == "PCNT") r[1] = "5";
    // mutagen joins the values of a 2.3 frame with "/".
    if (r[0] == "TXXX" && r.size() > 3 && c.version == 3) r = {r[0], r[1], r[2] + "/" + r[3]};
  }
  expected = Sorted(expected);
  // After our save, mutagen must still see its full counters. This shows that the save copied
  // those frames unchanged and did not re-encode our shortened values.
  Records peerExpected = written;
  for (Record& r : peerExpected)
    if (r[0] == "TXXX" && r.size() > 3 && c.version == 3) r = {r[0], r[1], r[2] + "/" + r[3]};
  peerExpected = Sorted(peerExpected);

  TempDir dir;
  const std::string path = dir / "peer.mp3";
  const Bytes audio = MpegAudio(10, 32);
  WriteFile(path, audio);
  WriteWithMutagen(path, c.version, c.encoding, written);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(path), 0);
  ASSERT_EQ(tag.MajorVersion, c.version);
  EXPECT_EQ(ReadWithUs(tag), expected);

  // A save that touches other frames leaves these as mutagen wrote them.
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "ours"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  EXPECT_EQ(ReadWithMutagen(path), peerExpected);
  const Bytes now = ReadFile(path);
  // Everything past the tag must hash like the audio written at the start, so the save changed
  // only the tag.
  EXPECT_EQ(Hash(now, now.size() - audio.size()), Hash(audio));
}

// Encodings 0 to 3 are Latin-1, UTF-16 with a mark, UTF-16BE and UTF-8. Only 0 and 1 are used for
// 2.3.
INSTANTIATE_TEST_SUITE_P(Encodings, FramesMutagenWrites,
                         ::testing::Values(MutagenCase{"v23_latin1", 3, 0}, MutagenCase{"v23_utf16", 3, 1},
                                           MutagenCase{"v24_latin1", 4, 0}, MutagenCase{"v24_utf16", 4, 1},
                                           MutagenCase{"v24_utf16be", 4, 2}, MutagenCase{"v24_utf8", 4, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramesTagLibWrites, WeReadThem) {
  for (int version : {3, 4}) {
    // 2.3 has no UTF-8, so TagLib writes UTF-16 there and UTF-8 for 2.4.
    const TagLib::String::Type encoding = version == 3 ? TagLib::String::UTF16 : TagLib::String::UTF8;
    TempDir dir;
    const std::string path = dir / "taglib.mp3";
    WriteFile(path, MpegAudio(10, 33));
    {
      // The block ends the TagLib file object before our read, so its save is finished and the
      // file is closed. The frames given to addFrame belong to the tag from then on.
      TagLib::MPEG::File file(path.c_str(), false);
      TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
      auto* comment = new TagLib::ID3v2::CommentsFrame(encoding);
      comment->setLanguage("eng");
      comment->setDescription(TL("desc " + kCJK));
      comment->setText(TL(kLatin + " " + kNonBMP));
      tag->addFrame(comment);
      auto* lyrics = new TagLib::ID3v2::UnsynchronizedLyricsFrame(encoding);
      lyrics->setLanguage("ita");
      lyrics->setDescription(TL(""));
      lyrics->setText(TL("Uno\nDue " + kCJK));
      tag->addFrame(lyrics);
      auto* user = new TagLib::ID3v2::UserTextIdentificationFrame(encoding);
      user->setDescription(TL("CATALOG " + kNonBMP));
      TagLib::StringList values;
      values.append(TL("A-1"));
      values.append(TL(kCJK));
      user->setText(values);
      tag->addFrame(user);
      auto* popm = new TagLib::ID3v2::PopularimeterFrame();
      popm->setEmail(TL("fan@example.org"));
      popm->setRating(128);
      // 3,000,000,000 fits in a 32-bit counter, so our reader has to keep it whole.
      popm->setCounter(3000000000u);
      tag->addFrame(popm);
      tag->addFrame(new TagLib::ID3v2::UniqueFileIdentifierFrame(TL("urn:test"), TagLib::ByteVector("id-42")));
      // StripOthers leaves only the ID3v2 tag, in the chosen version.
      ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                            version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4));
    }
    const Records expected = Sorted({
        {"COMM", "eng", "desc " + kCJK, kLatin + " " + kNonBMP},
        {"USLT", "ita", "", "Uno\nDue " + kCJK},
        {"TXXX", "CATALOG " + kNonBMP, "A-1", kCJK},
        {"POPM", "fan@example.org", "128", "3000000000"},
        {"UFID", "urn:test", "id-42"},
    });
    TID3v2Tag ours;
    ASSERT_EQ(ours.LoadFromFile(path), 0);
    EXPECT_EQ(ours.MajorVersion, version);
    EXPECT_EQ(ReadWithUs(ours), expected) << version;
    // TagLib reading its own file checks the expectation itself, so a mismatch above points at our
    // reader.
    EXPECT_EQ(ReadWithTagLib(path), expected) << version;
  }
}

}  // namespace
