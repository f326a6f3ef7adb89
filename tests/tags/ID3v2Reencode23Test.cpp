// Saving as 2.3 text that 2.3 cannot hold: frames in UTF-8 (encoding 3) or mark-less big-endian
// UTF-16 (encoding 2) leave as UTF-16 with a byte-order mark before every string, the other
// fields byte for byte as they were. Checked on the bytes, and on whole 2.4 tags (written by
// mutagen and by this library) against mutagen and TagLib: both read the same values from the
// 2.3 save as from the 2.4 original, the audio stays as it was, and saving back as 2.4 loses
// nothing.
#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/ownershipframe.h>
#include <taglib/synchronizedlyricsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/urllinkframe.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>

#include "ID3v2TestUtil.h"
#include "tests/common/Shell.h"

using namespace id3test;

namespace {

// FF FE is the little-endian byte-order mark that the 2.3 save must put before every UTF-16
// string, and 00 00 is the two-byte terminator UTF-16 strings end with.
const Bytes kMark = B({0xFF, 0xFE});
const Bytes kNul2 = B({0, 0});

// Text as UTF-16 little-endian, written out by hand: "Ж" is U+0416, the G clef U+1D11E is the
// surrogate pair D834 DD1E.
const Bytes kZhe = B({0x16, 0x04});
// Each 16-bit unit is stored low byte first, so D834 becomes 34 D8 and DD1E becomes 1E DD.
const Bytes kClef = B({0x34, 0xD8, 0x1E, 0xDD});
// The same two characters in UTF-8, as a 2.4 body with encoding 3 holds them.
const Bytes kZheUtf8 = B({0xD0, 0x96});
const Bytes kClefUtf8 = B({0xF0, 0x9D, 0x84, 0x9E});
// Widens ASCII to UTF-16 little-endian by adding a zero high byte to each character, so "ab" gives
// 61 00 62 00; only ASCII input is meant.
Bytes Le(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  return out;
}

struct TFrameBytes {
  std::string ID;
  uint8_t Flags2 = 0;
  Bytes Body;  // as stored: still compressed when the flags say so
};

// The frames of a 2.3 tag at the start of Data, read independently of the library.
std::vector<TFrameBytes> Frames23(const Bytes& Data) {
  std::vector<TFrameBytes> out;
  // Anything shorter than a tag header, or not major version 3, yields no frames.
  if (Data.size() < 10 || Data[3] != 3) return out;
  // The walk stays inside the tag; audio after it is never read as frames.
  const uint32_t end = ctest::TagTotalSize(Data.data(), Data.size());
  size_t pos = 10;
  // A zero where an ID would start is padding, and a header that no longer fits ends the walk too.
  while (pos + 10 <= end && Data[pos] != 0) {
    // 2.3 stores the frame size as a plain big-endian 32-bit number, not syncsafe as in 2.4.
    const uint32_t size = uint32_t(Data[pos + 4]) << 24 | uint32_t(Data[pos + 5]) << 16 |
                          uint32_t(Data[pos + 6]) << 8 | Data[pos + 7];
    // A size that runs past the tag stops the walk, so a bad frame yields fewer frames instead of
    // reading out of range.
    if (pos + 10 + size > end) break;
    // The header is 4 ID bytes, 4 size bytes and 2 flag bytes, so byte 9 is the second flag byte
    // and the body starts at 10.
    TFrameBytes f{std::string(Data.begin() + pos, Data.begin() + pos + 4), Data[pos + 9],
                  Bytes(Data.begin() + pos + 10, Data.begin() + pos + 10 + size)};
    out.push_back(f);
    pos += 10 + size;
  }
  return out;
}

// A 2.3 compressed body starts with the uncompressed size as 4 big-endian bytes, then the zlib
// stream; the buffer is sized from those bytes and uncompress trims n to what it wrote. Returns
// empty on a short body or any zlib error.
Bytes Inflate(const Bytes& Stored) {
  if (Stored.size() < 4) return {};
  uLongf n = uLongf(Stored[0]) << 24 | uLongf(Stored[1]) << 16 | uLongf(Stored[2]) << 8 | Stored[3];
  Bytes out(n);
  if (uncompress(out.data(), &n, Stored.data() + 4, static_cast<uLong>(Stored.size() - 4)) != Z_OK)
    return {};
  out.resize(n);
  return out;
}

// ---- the bytes of each frame kind

struct TBodyCase {
  const char* Name;
  const char* ID;
  Bytes Body24;
  Bytes Body23;  // what the 2.3 save must hold
};

// Each case pairs a 2.4 body with the exact 2.3 body. Encodings 3 and 2 become 1, each string gets
// FF FE in front, and one-byte terminators become 00 00. Language, MIME type, picture type, price,
// date and timestamps stay as they are. For example, TPE1 03 61 62 00 becomes 01 FF FE 61 00 62 00
// 00 00.
std::vector<TBodyCase> BodyCases() {
  // Binary data holding 00 and FF, so a conversion that reached into it would change the bytes.
  const Bytes png = B({0x89, 'P', 'N', 'G', 0x00, 0x00, 0xFF, 0x00});
  return {
      {"text, two values, no terminator", "TIT2", Cat({B({3}), kZheUtf8, B({0}), kClefUtf8}),
       Cat({B({1}), kMark, kZhe, kNul2, kMark, kClef})},
      {"text with a closing terminator", "TPE1", Cat({B({3}), S("ab"), B({0})}),
       Cat({B({1}), kMark, Le("ab"), kNul2})},
      {"big-endian UTF-16 text", "TALB", B({2, 0x04, 0x16, 0xD8, 0x34, 0xDD, 0x1E}),
       Cat({B({1}), kMark, kZhe, kClef})},
      {"user text", "TXXX", Cat({B({3}), S("d"), B({0}), S("v1"), B({0}), kZheUtf8}),
       Cat({B({1}), kMark, Le("d"), kNul2, kMark, Le("v1"), kNul2, kMark, kZhe})},
      {"comment", "COMM", Cat({B({3}), S("rus"), kZheUtf8, B({0}), kClefUtf8}),
       Cat({B({1}), S("rus"), kMark, kZhe, kNul2, kMark, kClef})},
      {"lyrics with an empty description", "USLT", Cat({B({3}), S("eng"), B({0}), S("la")}),
       Cat({B({1}), S("eng"), kMark, kNul2, kMark, Le("la")})},
      {"terms of use", "USER", Cat({B({3}), S("eng"), kZheUtf8}),
       Cat({B({1}), S("eng"), kMark, kZhe})},
      {"picture: MIME type and data untouched", "APIC",
       Cat({B({3}), S("image/png"), B({0, 3}), kZheUtf8, B({0}), png}),
       Cat({B({1}), S("image/png"), B({0, 3}), kMark, kZhe, kNul2, png})},
      {"link with a big-endian description", "WXXX", Cat({B({2, 0x04, 0x16, 0, 0}), S("http://x")}),
       Cat({B({1}), kMark, kZhe, kNul2, S("http://x")})},
      {"object", "GEOB", Cat({B({3}), S("a/b"), B({0}), S("f"), B({0}), S("d"), B({0}), png}),
       Cat({B({1}), S("a/b"), B({0}), kMark, Le("f"), kNul2, kMark, Le("d"), kNul2, png})},
      {"ownership", "OWNE", Cat({B({3}), S("USD1"), B({0}), S("20200101"), kZheUtf8}),
       Cat({B({1}), S("USD1"), B({0}), S("20200101"), kMark, kZhe})},
      {"commercial", "COMR",
       Cat({B({3}), S("EUR5"), B({0}), S("20301231"), S("http://c"), B({0, 1}), S("s"), B({0}),
            S("d"), B({0}), S("image/png"), B({0}), png}),
       Cat({B({1}), S("EUR5"), B({0}), S("20301231"), S("http://c"), B({0, 1}), kMark, Le("s"),
            kNul2, kMark, Le("d"), kNul2, S("image/png"), B({0}), png})},
      {"synchronised lyrics", "SYLT",
       Cat({B({3}), S("eng"), B({2, 1}), S("d"), B({0}), kZheUtf8, B({0}), BE32(1000), S("b"),
            B({0}), BE32(0x00FF0000)}),
       Cat({B({1}), S("eng"), B({2, 1}), kMark, Le("d"), kNul2, kMark, kZhe, kNul2, BE32(1000),
            kMark, Le("b"), kNul2, BE32(0x00FF0000)})},
      {"invalid UTF-8 becomes U+FFFD", "TIT3", B({3, 'a', 0xC3}),
       Cat({B({1}), kMark, Le("a"), B({0xFD, 0xFF})})},
      {"a sequence cut inside a string, a byte that starts none", "TOLY",
       Cat({B({3, 0xE6, 0xB0}), S("x"), kClefUtf8, B({0xFF})}),
       Cat({B({1}), kMark, B({0xFD, 0xFF}), Le("x"), kClef, B({0xFD, 0xFF})})},
      {"unpaired big-endian surrogates become U+FFFD", "TOAL",
       B({2, 0xD8, 0x34, 0, 'a', 0xDD, 0x1E, 0xD8, 0x00}),
       Cat({B({1}), kMark, B({0xFD, 0xFF}), Le("a"), B({0xFD, 0xFF, 0xFD, 0xFF})})},
      {"values with an empty one", "TPE2", Cat({B({3}), S("a"), B({0}), S("b"), B({0, 0}), S("c")}),
       Cat({B({1}), kMark, Le("a"), kNul2, kMark, Le("b"), kNul2, kMark, kNul2, kMark, Le("c")})},
      {"only the encoding byte", "TCOM", B({3}), B({1})},
      // Left alone: text 2.3 already has, and a frame whose first byte is no encoding.
      {"8-bit text", "TIT1", Cat({B({0}), S("x"), B({0})}), Cat({B({0}), S("x"), B({0})})},
      {"UTF-16 with its mark", "TOPE", Cat({B({1}), kMark, kZhe}), Cat({B({1}), kMark, kZhe})},
      {"private data", "PRIV", Cat({S("o"), B({0, 3, 0xC3})}), Cat({S("o"), B({0, 3, 0xC3})})},
      {"plain link", "WOAR", S("\x03http://x"), S("\x03http://x")},
  };
}

// All cases go into one 2.4 tag in list order, which is switched to version 3 and saved to a
// buffer. The raw frames are then matched to the cases by position, so this also requires the save
// to keep frame order.
TEST(ID3v2Reencode23, EveryFrameKindLeavesInUtf16WithAMarkPerString) {
  Bytes area;
  for (const auto& c : BodyCases()) area = Cat({area, Frame24(c.ID, c.Body24)});
  // Major version 4, no header flags, no padding.
  const Bytes tag24 = Tag(4, 0, area);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromMemory(tag24.data(), tag24.size()), 0);
  // Changing the version after the load is what makes the save use the 2.3 layout and re-encode
  // the text.
  tag.MajorVersion = 3;
  Bytes saved;
  ASSERT_EQ(tag.SaveTagToBuffer(saved, 0), 0);
  // The size worked out beforehand is the size written.
  EXPECT_EQ(tag.CalculateTagSize(0), static_cast<int>(saved.size()));

  const auto frames = Frames23(saved);
  const auto cases = BodyCases();
  // Equal counts mean no frame was dropped, merged or split.
  ASSERT_EQ(frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Names the case in any failure message below.
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(frames[i].ID, cases[i].ID);
    EXPECT_EQ(frames[i].Body, cases[i].Body23);
  }
}

// With the version left at 4 the UTF-8 frame must come out untouched, so re-encoding happens only
// on the way to 2.3.
TEST(ID3v2Reencode23, SavingAs24KeepsUtf8) {
  const Bytes body = Cat({B({3}), kZheUtf8});
  const Bytes tag24 = Tag(4, 0, Frame24("TIT2", body));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromMemory(tag24.data(), tag24.size()), 0);
  Bytes saved;
  ASSERT_EQ(tag.SaveTagToBuffer(saved, 0), 0);
  // Comparing the whole tag also checks the header size, and shows that no padding was added.
  EXPECT_EQ(saved, tag24);
}

// Frames whose flags hide the encoding byte: a compressed one leaves compressed again, a 2.4
// frame with its own unsynchronisation leaves plain.
TEST(ID3v2Reencode23, CompressedAndUnsynchronisedFramesAreDecodedFirst) {
  // One string with a clef, a space and a Zhe; in 2.3 it needs a single mark, at the start.
  const Bytes text = Cat({B({3}), kClefUtf8, S(" "), kZheUtf8});
  const Bytes expected = Cat({B({1}), kMark, kClef, Le(" "), kZhe});
  // A 2.4 compressed frame with a data length indicator carries the uncompressed size as syncsafe
  // bytes before the zlib stream.
  const Bytes compressed = Cat({SyncSafe(uint32_t(text.size())), Deflate(text)});
  // Big-endian "ÿA" (00 FF 00 41) unsynchronised: a zero goes after the FF.
  const Bytes unsynced = B({2, 0x00, 0xFF, 0x00, 0x00, 0x41});
  // Flag byte 0x09 is compression (0x08) with the data length indicator (0x01); 0x02 is the 2.4
  // per-frame unsynchronisation flag. Removing the added zero gives 02 00 FF 00 41, big-endian
  // U+00FF then "A".
  const Bytes tag24 = Tag(4, 0, Cat({Frame24("TIT2", compressed, 0, 0x09),
                                     Frame24("TPE1", unsynced, 0, 0x02)}));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromMemory(tag24.data(), tag24.size()), 0);
  tag.MajorVersion = 3;
  Bytes saved;
  ASSERT_EQ(tag.SaveTagToBuffer(saved, 0), 0);
  const auto frames = Frames23(saved);
  ASSERT_EQ(frames.size(), 2u);
  // 2.3 has no data length indicator, and its compressed body starts with a plain big-endian size,
  // which Inflate reads.
  EXPECT_EQ(frames[0].Flags2, 0x80);  // still compressed
  EXPECT_EQ(Inflate(frames[0].Body), expected);
  // 2.3 has no per-frame unsynchronisation flag, so the frame must be written without it.
  EXPECT_EQ(frames[1].Flags2, 0x00);
  // U+00FF and "A" in little-endian order; the FF 00 pair stays as it is because nothing is
  // unsynchronised any more.
  EXPECT_EQ(frames[1].Body, Cat({B({1}), kMark, B({0xFF, 0x00, 0x41, 0x00})}));

  // Loading the 2.3 save again must give the original characters back as UTF-8; U+00FF is C3 BF.
  TID3v2Tag again;
  ASSERT_EQ(again.LoadFromMemory(saved.data(), saved.size()), 0);
  EXPECT_EQ(again.GetUnicodeText("TIT2"), "\xF0\x9D\x84\x9E \xD0\x96");
  EXPECT_EQ(again.GetUnicodeText("TPE1"), "\xC3\xBF" "A");
}

// ---- whole tags against the peers

// Every frame as mutagen sees it, the encoding left out, one line each (non-ASCII escaped).
const char* kMutagenDump = R"(
import sys
from mutagen import id3
t = id3.ID3(sys.argv[1])
lines = []
for f in t.values():
    specs = list(f._framespec) + list(getattr(f, '_optionalspec', []))
    lines.append(type(f).__name__ + ' ' + ascii([(s.name, getattr(f, s.name, None))
                                                 for s in specs if s.name != 'encoding']))
print('\n'.join(sorted(lines)))
)";

// A 2.4 tag in UTF-8 with every text-bearing frame kind, as mutagen writes it.
const char* kMutagenWrite24 = R"(
import sys
from mutagen import id3
t = id3.ID3()
e = 3
t.add(id3.TIT2(encoding=e, text=['Жук', '\U0001D11E clef']))
t.add(id3.TPE1(encoding=e, text=['Исполнитель']))
t.add(id3.TXXX(encoding=e, desc='Описание', text=['a', 'б']))
t.add(id3.COMM(encoding=e, lang='rus', desc='Ж', text=['\U0001D11E note']))
t.add(id3.USLT(encoding=e, lang='eng', desc='стих', text='Строка 1\nСтрока 2'))
t.add(id3.APIC(encoding=e, mime='image/png', type=3, desc='Обложка \U0001D11E',
               data=b'\x89PNG\x00\x00\xff\x00'))
t.add(id3.WXXX(encoding=e, desc='ссылка', url='http://example.com/'))
t.add(id3.GEOB(encoding=e, mime='text/plain', filename='файл.txt', desc='д', data=b'\x00\x01x'))
t.add(id3.USER(encoding=e, lang='eng', text='Условия'))
t.add(id3.OWNE(encoding=e, price='USD10', date='20200101', seller='Продавец'))
t.add(id3.SYLT(encoding=e, lang='eng', format=2, type=1, desc='синхр',
               text=[('раз', 1000), ('\U0001D11E', 2000)]))
t.add(id3.COMR(encoding=e, price='EUR5', valid_until='20301231', contact='http://c', format=0,
               seller='Кто', desc='Что', mime='image/png', logo=b'\x89PNG\x00\x01'))
t.add(id3.TIPL(encoding=e, people=[['гитара', 'Вася']]))
t.save(sys.argv[1], v2_version=4)
)";

// Runs the dump script on the file and splits its output into lines; a non-zero exit adds a
// failure, but the lines are still returned.
std::vector<std::string> MutagenDump(const std::string& path) {
  int status = 0;
  auto lines = test_shell::SplitLines(ctest::RunMutagen(kMutagenDump, {path}, &status));
  EXPECT_EQ(status, 0) << path;
  return lines;
}

// to8Bit(true) gives the text as UTF-8.
std::string U8(const TagLib::String& s) { return s.to8Bit(true); }
// Each value is wrapped in brackets so that empty values and value boundaries show: {"a", ""}
// gives "[a][]".
std::string U8(const TagLib::StringList& l) {
  std::string out;
  for (const auto& s : l) out += "[" + U8(s) + "]";
  return out;
}

// Every frame TagLib knows the fields of, as a line of those fields.
std::vector<std::string> TagLibDump(const std::string& path) {
  using namespace TagLib::ID3v2;
  std::vector<std::string> out;
  TagLib::MPEG::File file(path.c_str());
  // A file where TagLib finds no ID3v2 tag gives an empty list.
  if (!file.ID3v2Tag()) return out;
  for (Frame* f : file.ID3v2Tag()->frameList()) {
    std::string line = std::string(f->frameID().data(), 4) + " ";
    // UserTextIdentificationFrame derives from TextIdentificationFrame in TagLib, so it must be
    // tested first or TXXX would take the general branch and lose its description.
    if (auto* t = dynamic_cast<UserTextIdentificationFrame*>(f))
      line += U8(t->description()) + "|" + U8(t->fieldList());
    else if (auto* t = dynamic_cast<TextIdentificationFrame*>(f))
      line += U8(t->fieldList());
    else if (auto* c = dynamic_cast<CommentsFrame*>(f))
      line += U8(c->description()) + "|" + U8(c->text());
    else if (auto* l = dynamic_cast<UnsynchronizedLyricsFrame*>(f))
      line += U8(l->description()) + "|" + U8(l->text());
    else if (auto* p = dynamic_cast<AttachedPictureFrame*>(f))
      line += U8(p->description()) + "|" + U8(p->mimeType()) + "|" + std::to_string(p->picture().size());
    else if (auto* u = dynamic_cast<UserUrlLinkFrame*>(f))
      line += U8(u->description()) + "|" + U8(u->url());
    else if (auto* g = dynamic_cast<GeneralEncapsulatedObjectFrame*>(f))
      line += U8(g->mimeType()) + "|" + U8(g->fileName()) + "|" + U8(g->description()) + "|" +
              std::to_string(g->object().size());
    else if (auto* o = dynamic_cast<OwnershipFrame*>(f))
      line += U8(o->pricePaid()) + "|" + U8(o->datePurchased()) + "|" + U8(o->seller());
    else if (auto* s = dynamic_cast<SynchronizedLyricsFrame*>(f)) {
      // Each synchronised entry is written as text@time after the description.
      line += U8(s->description());
      for (const auto& st : s->synchedText()) line += "|" + U8(st.text) + "@" + std::to_string(st.time);
    } else
      continue;
    // Frame kinds not listed above are skipped by the continue and add no line.
    out.push_back(line);
  }
  // Sorting makes the result independent of frame order, so only the set of values is compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Where the first string in the frame's encoding starts in a body, for the frames that have one.
size_t FirstStringAt(const std::string& ID, const Bytes& Body) {
  // Returns the index just past the first zero at or after from; from is clamped to the body size,
  // and with no zero the result is size + 1.
  auto after00 = [&](size_t from) {
    auto it = std::find(Body.begin() + std::min(from, Body.size()), Body.end(), 0);
    return static_cast<size_t>(it - Body.begin()) + 1;
  };
  // Encoding byte plus a 3-byte language code.
  if (ID == "COMM" || ID == "USLT" || ID == "USER") return 4;
  // Encoding, language, timestamp format and content type come before the description.
  if (ID == "SYLT") return 6;
  // The MIME type ends with a zero, then one picture-type byte. For 03 "image/png" 00 03 the zero
  // is at 10, so after00 gives 11 and the description starts at 12.
  if (ID == "APIC") return after00(1) + 1;
  if (ID == "GEOB") return after00(1);
  // The price ends with a zero, then an 8-character date comes before the seller.
  if (ID == "OWNE") return after00(1) + 8;
  // Price, zero and 8-character date, then the contact URL up to its zero, then one received-as
  // byte before the seller.
  if (ID == "COMR") return after00(after00(1) + 8) + 1;
  // Text frames, TXXX and WXXX start their first string right after the encoding byte.
  return 1;
}

struct TFixture {
  const char* Name;
  // Writes a file with a 2.4 tag in UTF-8 in front of Audio.
  std::function<void(const std::string& Path, const Bytes& Audio)> Make;
};

// Two makers of the same kind of 2.4 UTF-8 file, so the re-encoding is checked on tags from a peer
// and from this library.
std::vector<TFixture> Fixtures() {
  return {
      {"mutagen",
       [](const std::string& path, const Bytes& audio) {
         // The audio is written first, so the tag each maker adds goes in front of it.
         WriteFile(path, audio);
         int status = 0;
         // Only the exit status matters here; the script's output is ignored.
         ctest::RunMutagen(kMutagenWrite24, {path}, &status);
         ASSERT_EQ(status, 0);
       }},
      {"this library",
       [](const std::string& path, const Bytes& audio) {
         WriteFile(path, audio);
         TID3v2Tag tag;
         // Set before any frame is added, so the file is saved as 2.4.
         tag.MajorVersion = 4;
         const std::string clef = "\xF0\x9D\x84\x9E", zhe = "\xD0\x96";
         const TLanguageID rus = {'r', 'u', 's'};
         ASSERT_TRUE(tag.SetUTF8Text("TIT2", zhe + "ук " + clef));
         ASSERT_TRUE(tag.SetUTF8Text("TPE1", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"));
         ASSERT_TRUE(tag.SetUTF8Content("COMM", clef + " note", rus, zhe));
         ASSERT_TRUE(tag.SetUTF8UserDefinedTextInformation("TXXX", zhe + " desc", clef));
         ASSERT_TRUE(tag.SetUTF8UserDefinedURLLink("WXXX", "http://example.com/", zhe));
         ASSERT_EQ(tag.SaveToFile(path), 0);
       }},
  };
}

// The file is saved as 2.3, checked on its raw bytes and through both peers, then saved back as
// 2.4 and checked again.
TEST(ID3v2Reencode23, PeersReadThe23SaveAsThe24OriginalAndTheRoundTripKeepsEverything) {
  // The test is skipped when mutagen is not available.
  if (!HaveMutagen()) GTEST_SKIP() << "mutagen is needed";
  // Real encoded audio when ffmpeg could make it, otherwise synthetic MPEG frames.
  const Bytes audio = EncodedMp3().empty() ? MpegAudio(20, 5) : EncodedMp3();
  TempDir dir;
  for (const auto& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.Name);
    const std::string path = dir / (std::string(fixture.Name) + ".mp3");
    ASSERT_NO_FATAL_FAILURE(fixture.Make(path, audio));
    const Bytes original = ReadFile(path);
    // Byte 3 of the header is the major version; the maker must have written 2.4.
    ASSERT_EQ(original[3], 4);
    const auto mutagen24 = MutagenDump(path);
    const auto taglib24 = TagLibDump(path);
    // This library's fixture writes five frames that TagLib can dump, so an empty or short dump
    // would make the later comparisons prove nothing.
    ASSERT_GE(taglib24.size(), 5u);

    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(path), 0);
    tag.MajorVersion = 3;
    ASSERT_EQ(tag.SaveToFile(path), 0);
    const Bytes saved = ReadFile(path);
    const uint32_t size = ctest::TagTotalSize(saved.data(), saved.size());
    // Everything after the tag must be the audio that was written, byte for byte.
    EXPECT_EQ(Bytes(saved.begin() + size, saved.end()), audio);
    const auto frames = Frames23(saved);
    // The raw walk must find as many frames as the library says the tag holds.
    ASSERT_EQ(frames.size(), static_cast<size_t>(tag.FrameCount));
    for (const auto& f : frames) {
      SCOPED_TRACE(f.ID);
      // PRIV and plain URL frames have no encoding byte, so they are skipped.
      if (f.ID == "PRIV" || (f.ID[0] == 'W' && f.ID != "WXXX")) continue;
      ASSERT_GE(f.Body.size(), 3u);
      // Every frame with text must now be marked as UTF-16 with a mark.
      EXPECT_EQ(f.Body[0], 1);
      const size_t at = FirstStringAt(f.ID, f.Body);
      // There must be room for the two bytes of a mark at the start of the first string.
      ASSERT_LT(at + 1, f.Body.size());
      // Only the first string is checked here; the rule for every later string is covered by the
      // byte-level test.
      EXPECT_EQ(Bytes(f.Body.begin() + at, f.Body.begin() + at + 2), kMark);
    }
    // Both peers must read from the 2.3 save exactly what they read from the 2.4 original.
    EXPECT_EQ(MutagenDump(path), mutagen24);
    EXPECT_EQ(TagLibDump(path), taglib24);

    // Saving back as 2.4 must keep the audio and every value both peers read.
    TID3v2Tag back;
    ASSERT_EQ(back.LoadFromFile(path), 0);
    back.MajorVersion = 4;
    ASSERT_EQ(back.SaveToFile(path), 0);
    const Bytes again = ReadFile(path);
    EXPECT_EQ(again[3], 4);
    EXPECT_EQ(Bytes(again.begin() + ctest::TagTotalSize(again.data(), again.size()), again.end()),
              audio);
    EXPECT_EQ(MutagenDump(path), mutagen24);
    EXPECT_EQ(TagLibDump(path), taglib24);
  }
}

}  // namespace
