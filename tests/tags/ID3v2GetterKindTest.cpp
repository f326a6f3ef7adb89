// Every typed getter against a tag holding one frame of every kind, each with a body that is
// valid for its own kind: a getter reads the kinds it is for (2.2 three-letter identifiers
// included) and on every other frame fails with its failure value and cleared outputs, instead
// of reading that frame's bytes with the wrong layout.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ID3v2TestUtil.h"

using namespace id3test;

namespace {

// kRead means the getter returned its success value. kCleanFailure means it failed and reset every
// output it was given. kDirtyFailure means it failed but left some output holding the junk the
// caller put there. The numeric values 0, 1 and 2 are what the message in the main test prints.
enum TOutcome { kRead, kCleanFailure, kDirtyFailure };

// Each lambda only works out whether all its outputs were cleared, and this maps that onto the two
// failure outcomes.
TOutcome Failed(bool cleared) { return cleared ? kCleanFailure : kDirtyFailure; }

// Reads names the fixture frames on which the getter must succeed; on every other fixture frame it
// must fail cleanly. Run calls the getter on the frame at index i and classifies the result.
struct TGetter {
  const char* Name;
  std::set<std::string> Reads;  // the frames of the fixture it reads
  std::function<TOutcome(TID3v2Tag&, int)> Run;
};

// Preset into the language output so a failure that leaves it untouched is seen; a clean failure
// must turn it into three zero bytes.
const TLanguageID kJunkLanguage = {'x', 'x', 'x'};

// Content holds the check shared by the three getters with the same signature, passed as a
// member-function pointer. The language and description start as junk, and any non-empty result
// counts as a read. Otherwise the call is a clean failure only when the description is empty and
// all three language bytes are zero; leaving "xxx" or "junk" behind makes it dirty.
TOutcome Content(std::string (TID3v2Tag::*get)(int, TLanguageID&, std::string&), TID3v2Tag& t,
                 int i) {
  TLanguageID language = kJunkLanguage;
  std::string description = "junk";
  const std::string text = (t.*get)(i, language, description);
  if (!text.empty()) return kRead;
  return Failed(description.empty() && language == TLanguageID{0, 0, 0});
}

// The four shared sets are each used by more than one getter. TIPL is in the text set and in the
// list getter's set, so both kinds of getter are expected to read it. GetTime reads only the date
// frames TDRC and TYE and must fail on TIT2 and TT2.
std::vector<TGetter> Getters() {
  const std::set<std::string> text = {"TIT2", "TDRC", "TIPL", "TT2", "TYE"};
  const std::set<std::string> content = {"COMM", "USLT", "COM", "ULT"};
  const std::set<std::string> picture = {"APIC", "PIC"};
  const std::set<std::string> userText = {"TXXX", "TXX"};
  return {
      {"GetUnicodeText", text,
       [](TID3v2Tag& t, int i) { return t.GetUnicodeText(i).empty() ? kCleanFailure : kRead; }},
      {"GetUnicodeTextMultiple", text,
       [](TID3v2Tag& t, int i) {
         // One preset entry, so a failure that doesn't empty the list is reported as dirty.
         TStringList list = {"junk"};
         return t.GetUnicodeTextMultiple(i, list) ? kRead : Failed(list.empty());
       }},
      {"GetTime", {"TDRC", "TYE"},
       [](TID3v2Tag& t, int i) { return t.GetTime(i) != 0 ? kRead : kCleanFailure; }},
      {"GetUnicodeUserDefinedTextInformation", userText,
       [](TID3v2Tag& t, int i) {
         std::string description = "junk";
         return !t.GetUnicodeUserDefinedTextInformation(i, description).empty()
                    ? kRead : Failed(description.empty());
       }},
      {"GetUnicodeUserDefinedTextInformationMultiple", userText,
       [](TID3v2Tag& t, int i) {
         std::string description = "junk";
         TStringList list = {"junk"};
         // Both outputs must be emptied for a clean failure; either one still holding "junk" makes
         // it dirty.
         return t.GetUnicodeUserDefinedTextInformationMultiple(i, description, list)
                    ? kRead : Failed(list.empty() && description.empty());
       }},
      {"GetUnicodeListFrame", {"IPLS", "TIPL", "IPL"},
       [](TID3v2Tag& t, int i) {
         TStringList list = {"junk"};
         return t.GetUnicodeListFrame(i, list) ? kRead : Failed(list.empty());
       }},
      {"GetURL", {"WOAR", "WAR"},
       [](TID3v2Tag& t, int i) { return t.GetURL(i).empty() ? kCleanFailure : kRead; }},
      {"GetUnicodeUserDefinedURLLink", {"WXXX", "WXX"},
       [](TID3v2Tag& t, int i) {
         std::string description = "junk";
         return !t.GetUnicodeUserDefinedURLLink(i, description).empty() ? kRead
                                                                        : Failed(description.empty());
       }},
      {"GetUnicodeContent", content,
       [](TID3v2Tag& t, int i) { return Content(&TID3v2Tag::GetUnicodeContent, t, i); }},
      {"GetUnicodeComment", content,
       [](TID3v2Tag& t, int i) { return Content(&TID3v2Tag::GetUnicodeComment, t, i); }},
      {"GetUnicodeLyrics", content,
       [](TID3v2Tag& t, int i) { return Content(&TID3v2Tag::GetUnicodeLyrics, t, i); }},
      {"GetUnicodeCoverPictureStream", picture,
       [](TID3v2Tag& t, int i) {
         TMemoryStream picture;
         std::string mime = "junk", description = "junk";
         int type = 99;
         if (t.GetUnicodeCoverPictureStream(i, picture, mime, description, type)) return kRead;
         return Failed(picture.Size() == 0 && mime.empty() && description.empty() && type == 0);
       }},
      {"GetUnicodeCoverPictureInfo", picture,
       [](TID3v2Tag& t, int i) {
         std::string mime = "junk", description = "junk";
         int type = 99;
         if (t.GetUnicodeCoverPictureInfo(i, mime, description, type)) return kRead;
         return Failed(mime.empty() && description.empty() && type == 0);
       }},
      {"GetCoverPictureInfoPointer", picture,
       [](TID3v2Tag& t, int i) {
         // Only the type is checked for clearing; the pointers, size and encoding are not
         // inspected on failure.
         const uint8_t *data = nullptr, *mime = nullptr, *description = nullptr;
         int64_t size = 0;
         int encoding = 0, type = 99;
         if (t.GetCoverPictureInfoPointer(i, data, size, mime, description, encoding, type))
           return kRead;
         return Failed(type == 0);
       }},
      {"GetPopularimeter", {"POPM", "POP"},
       [](TID3v2Tag& t, int i) {
         std::string email = "junk";
         uint8_t rating = 9;
         uint32_t counter = 9;
         if (t.GetPopularimeter(i, email, rating, counter)) return kRead;
         return Failed(email.empty() && rating == 0 && counter == 0);
       }},
      {"GetPlayCount", {"PCNT", "CNT"},
       [](TID3v2Tag& t, int i) { return t.GetPlayCount(i) != 0 ? kRead : kCleanFailure; }},
      {"GetUFID", {"UFID", "UFI"},
       [](TID3v2Tag& t, int i) {
         std::string owner = "junk";
         return !t.GetUFID(i, owner).empty() ? kRead : Failed(owner.empty());
       }},
      // The colours are the caller's defaults and stay as they were on failure.
      {"GetAlbumColors", {"SECL"},
       [](TID3v2Tag& t, int i) {
         // These are the reverse of the other outputs: a clean failure must leave 1 and 2
         // unchanged rather than zero them.
         uint32_t title = 1, text = 2;
         if (t.GetAlbumColors(i, title, text)) return kRead;
         return Failed(title == 1 && text == 2);
       }},
  };
}

// One frame of each kind, named as in the getters' lists; the 2.2 ones end in a zero byte (as
// read from a file) or in 0x14 (as made from a three-letter text), alternately.
std::vector<std::pair<std::string, Bytes>> Fixture() {
  // Text bodies come from the test helper, while the others are built byte by byte with an
  // encoding byte of 0. The user-text body is encoding, description, zero terminator, then value.
  // The comment body is encoding, "eng", description, terminator, then text. The picture body is
  // encoding, MIME type, terminator, picture type 3, description, terminator, then data. The
  // rating body is address, terminator, rating byte, then a four-byte counter. The 2.2 identifiers
  // reuse the same bodies.
  const Bytes text = Text0("Song"), date = Text0("2001-05-03"), year = Text0("2001");
  const Bytes userText = Cat({B({0}), S("desc"), B({0}), S("value")});
  const Bytes url = S("http://a.example/");
  const Bytes userUrl = Cat({B({0}), S("d"), B({0}), S("http://b.example/")});
  const Bytes comment = Cat({B({0}), S("eng"), S("d"), B({0}), S("words")});
  const Bytes picture = Cat({B({0}), S("image/png"), B({0, 3}), S("d"), B({0}),
                             B({0x89, 'P', 'N', 'G', 1, 2, 3, 4})});
  const Bytes rating = Cat({S("a@b"), B({0, 0xC8, 0, 0, 0, 5})});
  // A four-byte big-endian counter of 7, non-zero, so GetPlayCount's success test holds on PCNT
  // and CNT.
  const Bytes counter = B({0, 0, 0, 7});
  const Bytes ufid = Cat({S("owner"), B({0}), S("id1")});
  const Bytes people = Cat({B({0}), S("producer"), B({0}), S("Joe")});
  // The order matters: frames are appended in this order, so each entry's position is also its
  // frame index in the test. No getter lists PRIV, so every getter must fail cleanly on it, and
  // only GetAlbumColors reads SECL.
  return {{"TIT2", text},     {"TDRC", date},     {"TXXX", userText}, {"WOAR", url},
          {"WXXX", userUrl},  {"COMM", comment},  {"USLT", comment},  {"APIC", picture},
          {"POPM", rating},   {"PCNT", counter},  {"UFID", ufid},     {"IPLS", people},
          {"TIPL", people},   {"PRIV", Cat({S("owner"), B({0, 1, 2, 3, 4, 5, 6, 7, 8})})},
          {"SECL", B({1, 2, 3, 4, 5, 6, 7, 8})},
          {"TT2", text},      {"TYE", year},      {"TXX", userText},  {"WAR", url},
          {"WXX", userUrl},   {"COM", comment},   {"ULT", comment},   {"PIC", picture},
          {"POP", rating},    {"CNT", counter},   {"UFI", ufid},      {"IPL", people}};
}

TEST(ID3v2GetterKinds, EachGetterReadsOnlyItsOwnFrameKinds) {
  TID3v2Tag tag;
  const auto fixture = Fixture();
  // Toggled after each three-letter name, so TT2 gets a zero fourth byte, TYE gets 0x14, TXX a
  // zero again, and so on.
  bool zeroFill = true;
  for (const auto& [name, body] : fixture) {
    TFrameID id = StringToFrameID(name);
    if (name.size() == 3) {
      // StringToFrameID fills the fourth byte with 0x14; this overwrites it with 0 on alternate
      // frames so both forms are exercised.
      id[3] = zeroFill ? 0 : 0x14;
      zeroFill = !zeroFill;
    }
    const int i = tag.AddFrame(id);
    // Stops before a failed add could index Frames with -1.
    ASSERT_GE(i, 0);
    tag.Frames[i]->Stream.LoadFromBuffer(body.data(), body.size());
  }
  // Every getter runs against every frame. A dirty failure is never the expected value, so any
  // getter that fails but leaves output filled is reported.
  for (const TGetter& g : Getters()) {
    for (size_t i = 0; i < fixture.size(); ++i) {
      const std::string& frame = fixture[i].first;
      const TOutcome expected = g.Reads.count(frame) ? kRead : kCleanFailure;
      EXPECT_EQ(g.Run(tag, static_cast<int>(i)), expected)
          << g.Name << " on " << frame << " (0 read, 1 failed, 2 failed leaving outputs filled)";
    }
  }
}

// The searches that walk frames of one identifier keep finding what they are asked for: a
// custom frame with a description layout under an identifier of the caller's choice.
TEST(ID3v2GetterKinds, FindCustomFrameReadsAnyIdentifierItIsGiven) {
  TID3v2Tag tag;
  // No index is given, so the frame is found or created by identifier; it becomes the first XCUS
  // frame.
  ASSERT_TRUE(tag.SetUserDefinedTextInformation("XCUS", "first", "1"));
  // A second, empty frame with the same identifier, filled in through the index overload on the
  // next line.
  const int second = tag.AddFrame("XCUS");
  ASSERT_TRUE(tag.SetUserDefinedTextInformation(second, "second", "2"));
  // The search must pass over the first XCUS frame, whose description is "first", and return the
  // second one's index.
  EXPECT_EQ(tag.FindCustomFrame("XCUS", "second"), second);
}

}  // namespace
