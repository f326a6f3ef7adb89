// Comment and lyrics frames: reading every encoding, byte-order marks and terminators, the
// bodies the setters write, and finding comments by their description.
#include <gtest/gtest.h>

#include "ID3v2FrameTestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
using namespace frametest;

namespace {

// One comment-frame body, encoding byte first, with the language, description and text that
// reading it must give.
struct ContentCase {
  const char* name;
  Bytes body;
  TLanguageID language;
  std::string description, text;
};

const Bytes kEng = S("eng");

// Worked: in "utf16ZeroUnitsInsideTextLeftOut" the description ends at the zero unit right after
// its mark, so it is empty. The text "A", zero unit, "B" then reads as "AB", because UTF-16 zero
// units inside the text are dropped. Latin-1 text instead stops at its first zero.
// "truncatedInTheLanguage" keeps the one language byte present and leaves the other two zero.
const ContentCase kContentCases[] = {
    {"latin1", Cat({B({0}), kEng, B({0}), S("Hi"), B({0})}), Lang("eng"), "", "Hi"},
    {"latin1IsTheUsersCodePage", Cat({B({0}), kEng, B({0xE9, 0}), B({0x80, 0})}), Lang("eng"),
     "\xC3\xA9", "\xE2\x82\xAC"},
    {"utf16LittleEndian",
     Cat({B({1}), kEng, B({0xFF, 0xFE}), LE("d"), B({0, 0, 0xFF, 0xFE}), LE("t"), B({0, 0})}),
     Lang("eng"), "d", "t"},
    {"utf16BigEndian",
     Cat({B({1}), kEng, B({0xFE, 0xFF}), BE("d"), B({0, 0, 0xFE, 0xFF}), BE("t"), B({0, 0})}),
     Lang("eng"), "d", "t"},
    // A text without a mark is little-endian, whatever the description's order.
    {"secondMarkMissing",
     Cat({B({1}), kEng, B({0xFE, 0xFF}), BE("d"), B({0, 0}), LE("t")}), Lang("eng"), "d", "t"},
    // An empty description as a bare terminator does not take the text's mark for its own.
    {"emptyDescriptionWithoutMark",
     Cat({B({1}), kEng, B({0, 0, 0xFE, 0xFF}), BE("t")}), Lang("eng"), "", "t"},
    {"utf16ZeroUnitsInsideTextLeftOut",
     Cat({B({1}), kEng, B({0xFF, 0xFE, 0, 0, 0xFF, 0xFE}), LE("A"), B({0, 0}), LE("B")}),
     Lang("eng"), "", "AB"},
    // Values written each with its own mark run together without the marks.
    {"utf16MarkAfterAZeroUnit",
     Cat({B({1}), kEng, B({0xFF, 0xFE, 0, 0, 0xFF, 0xFE}), LE("A"), B({0, 0, 0xFE, 0xFF}), BE("B"),
          B({0, 0})}),
     Lang("eng"), "", "AB"},
    {"latin1TextEndsAtItsTerminator", Cat({B({0}), kEng, B({0}), S("A"), B({0}), S("B")}),
     Lang("eng"), "", "A"},
    {"utf16BigEndianWithoutMarks", Cat({B({2}), kEng, BE("desc"), B({0, 0}), BE("text"), B({0, 0})}),
     Lang("eng"), "desc", "text"},
    {"utf8", Cat({B({3}), S("fra"), B({0xC3, 0xA9, 0}), S("\xE5\xB1\xB1"), B({0})}), Lang("fra"),
     "\xC3\xA9", "\xE5\xB1\xB1"},
    {"unknownEncodingKeepsTheLanguage", Cat({B({7}), kEng, S("desc"), B({0}), S("t")}), Lang("eng"),
     "", ""},
    {"truncatedInTheLanguage", B({1, 'e'}), {'e', 0, 0}, "", ""},
    {"oddLastByteDropped", Cat({B({1}), kEng, B({0xFF, 0xFE, 0, 0, 0xFF, 0xFE}), LE("ok"), B({'!'})}),
     Lang("eng"), "", "ok"},
    {"emptyBody", {}, {0, 0, 0}, "", ""},
};

class CommentRead : public ::testing::TestWithParam<ContentCase> {};

// The body is read by frame index and again by frame ID, each time starting from stale outputs, so
// each case shows they are overwritten. A TIT2 frame goes first so the comment is not at index 0.
TEST_P(CommentRead, BothFormsReadTheBody) {
  const ContentCase& c = GetParam();
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  int i = AddRaw(tag, "COMM", c.body);
  TLanguageID language = Lang("xxx");
  std::string description = "stale";
  EXPECT_EQ(tag.GetUnicodeComment(i, language, description), c.text);
  EXPECT_EQ(language, c.language);
  EXPECT_EQ(description, c.description);
  language = Lang("xxx");
  description = "stale";
  EXPECT_EQ(tag.GetUnicodeContent("COMM", language, description), c.text);
  EXPECT_EQ(language, c.language);
  EXPECT_EQ(description, c.description);
}

INSTANTIATE_TEST_SUITE_P(Bodies, CommentRead, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing USLT frame or an index past the end clears language to zeros and description to "".
// Setters given index 1, one past the last frame, or -1 return false, add no frame and leave the
// TIT2 body untouched.
TEST(CommentFrames, MissingFrameOrBadIndexClearsOutputsAndAddsNothing) {
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  TLanguageID language = Lang("eng");
  std::string description = "stale";
  EXPECT_EQ(tag.GetUnicodeLyrics("USLT", language, description), "");
  EXPECT_EQ(language, (TLanguageID{0, 0, 0}));
  EXPECT_EQ(description, "");
  EXPECT_EQ(tag.FrameCount, 1);
  description = "stale";
  EXPECT_EQ(tag.GetUnicodeComment(5, language, description), "");
  EXPECT_EQ(description, "");
  EXPECT_FALSE(tag.SetUnicodeComment(1, "t", Lang("eng"), "d"));
  EXPECT_FALSE(tag.SetContent(-1, "t", Lang("eng"), "d"));
  EXPECT_EQ(tag.FrameCount, 1);
  EXPECT_EQ(Body(*tag.Frames[0]), Text0("x"));
}

// Worked: SetUnicodeComment writes encoding 1 with FF FE before the description and again before
// the text, each ending in a zero unit, so "té" becomes 't',0,E9,0 then 0,0. SetContent writes
// encoding 0 with é as E9 and the euro as 80. SetUTF8Content writes encoding 3 with the bytes
// unchanged. Each replaces the longer old body whole.
TEST(CommentFrames, SettersWriteWholeBodiesInTheirEncoding) {
  TID3v2Tag tag;
  int i = AddRaw(tag, "COMM", Cat({B({0}), kEng, S("old description and much longer text")}));
  ASSERT_TRUE(tag.SetUnicodeComment(i, "t\xC3\xA9", Lang("deu"), "d"));
  EXPECT_EQ(Body(*tag.Frames[i]),
            Cat({B({1}), S("deu"), B({0xFF, 0xFE}), LE("d"), B({0, 0, 0xFF, 0xFE}),
                 B({'t', 0, 0xE9, 0, 0, 0})}));
  ASSERT_TRUE(tag.SetContent(i, "\xE2\x82\xAC", Lang("eng"), "\xC3\xA9"));
  EXPECT_EQ(Body(*tag.Frames[i]), Cat({B({0}), kEng, B({0xE9, 0, 0x80, 0})}));
  ASSERT_TRUE(tag.SetUTF8Content(i, "\xF0\x9D\x84\x9E", Lang("eng"), "d"));
  EXPECT_EQ(Body(*tag.Frames[i]), Cat({B({3}), kEng, S("d"), B({0, 0xF0, 0x9D, 0x84, 0x9E, 0})}));
  // The ID form appends a missing lyrics frame.
  ASSERT_TRUE(tag.SetUnicodeLyrics("USLT", "", Lang("eng"), ""));
  ASSERT_EQ(tag.FrameCount, 2);
  EXPECT_EQ(Body(*tag.Frames[1]), Cat({B({1}), kEng, B({0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 0, 0})}));
}

// Each setter, by ID, updates the one COMM frame, so the count stays 1. SetContent gets only text
// whose characters its single-byte encoding holds, such as é and €. The CJK and
// supplementary-plane characters go through the Unicode and UTF-8 setters.
TEST(CommentFrames, EachSetterReadsBackWhatItWrote) {
  const std::string text = "Zeile 1\r\nLigne 2 \xC3\xA9\xE2\x82\xAC";
  const std::string unicodeOnly = "\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9D\x84\x9E";
  TID3v2Tag tag;
  TLanguageID language;
  std::string description;
  ASSERT_TRUE(tag.SetUnicodeContent("COMM", text + unicodeOnly, Lang("deu"), "Beschr\xC3\xA4nkt"));
  EXPECT_EQ(tag.GetUnicodeComment("COMM", language, description), text + unicodeOnly);
  EXPECT_EQ(language, Lang("deu"));
  EXPECT_EQ(description, "Beschr\xC3\xA4nkt");
  ASSERT_TRUE(tag.SetUTF8Content("COMM", unicodeOnly, Lang("jpn"), unicodeOnly));
  EXPECT_EQ(tag.GetUnicodeComment("COMM", language, description), unicodeOnly);
  EXPECT_EQ(description, unicodeOnly);
  ASSERT_TRUE(tag.SetContent("COMM", text, Lang("fra"), "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(tag.GetUnicodeComment("COMM", language, description), text);
  EXPECT_EQ(language, Lang("fra"));
  EXPECT_EQ(description, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(tag.FrameCount, 1);
}

// With no frames the search gives -1 and clears both outputs. Only COMM frames are searched, so
// the USLT frame with the same description is skipped. Case folds only for ASCII letters, so
// "ÄRGER" misses "ärger" and "äRGER" finds it at index 1.
TEST(CommentFrames, FindByDescriptionComparesAsciiLettersOnlyRegardlessOfCase) {
  TID3v2Tag tag;
  TLanguageID language = Lang("xxx");
  std::string comment = "stale";
  EXPECT_EQ(tag.FindUnicodeCommentByDescription("any", language, comment), -1);
  EXPECT_EQ(comment, "");
  EXPECT_EQ(language, (TLanguageID{0, 0, 0}));

  AddRaw(tag, "USLT", Cat({B({0}), kEng, S("iTunNORM"), B({0}), S("lyrics")}));
  ASSERT_TRUE(tag.SetUnicodeComment("COMM", "first", Lang("eng"), "\xC3\xA4rger"));  // "ärger"
  int second = tag.AddFrame("COMM");
  ASSERT_TRUE(tag.SetUnicodeComment(second, "norm", Lang("deu"), "iTunNORM"));
  EXPECT_EQ(tag.FindUnicodeCommentByDescription("ITUNnorm", language, comment), second);
  EXPECT_EQ(comment, "norm");
  EXPECT_EQ(language, Lang("deu"));
  // "Ä" and "ä" are different letters to this comparison.
  EXPECT_EQ(tag.FindUnicodeCommentByDescription("\xC3\x84RGER", language, comment), -1);
  EXPECT_EQ(comment, "");
  EXPECT_EQ(language, Lang("deu"));  // the last comment examined
  EXPECT_EQ(tag.FindUnicodeCommentByDescription("\xC3\xA4RGER", language, comment), 1);
  EXPECT_EQ(comment, "first");
}

// The case-insensitive match makes the second call update the first comment, storing the caller's
// spelling and language. A description with no match appends a new COMM frame at the end.
TEST(CommentFrames, SetByDescriptionUpdatesTheMatchOrAppends) {
  TID3v2Tag tag;
  AddRaw(tag, "TIT2", Text0("x"));
  ASSERT_TRUE(tag.SetUnicodeCommentByDescription("Notes", Lang("eng"), "one"));
  ASSERT_TRUE(tag.SetUnicodeCommentByDescription("NOTES", Lang("deu"), "two"));
  ASSERT_EQ(tag.FrameCount, 2);
  TLanguageID language;
  std::string description;
  EXPECT_EQ(tag.GetUnicodeComment(1, language, description), "two");
  EXPECT_EQ(description, "NOTES");  // the caller's spelling
  EXPECT_EQ(language, Lang("deu"));
  ASSERT_TRUE(tag.SetUnicodeCommentByDescription("Other", Lang("eng"), "three"));
  ASSERT_EQ(tag.FrameCount, 3);
  EXPECT_EQ(FrameIDToString(tag.Frames[2]->ID), "COMM");
  EXPECT_EQ(tag.GetUnicodeComment(2, language, description), "three");
}

}  // namespace
