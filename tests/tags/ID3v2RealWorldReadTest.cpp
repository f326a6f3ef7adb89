// Tags as real-world taggers write them, right or wrong: a header whose size is not syncsafe or
// runs past the end of the file, 2.4 tags with plain 32-bit frame sizes, 2.2 frames that later
// taggers added. What we read is checked against mutagen and TagLib, and a save followed by a
// load keeps every frame and every audio byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

using Frames = std::map<std::string, std::string>;

// Our text frames: identifier -> text (values joined by LF, as the mutagen helper does).
Frames OurTexts(TID3v2Tag& tag) {
  Frames out;
  for (int i = 0; i < tag.FrameCount; ++i) {
    const std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id[0] != 'T' || id == "TXXX") continue;
    TStringList values;
    tag.GetUnicodeTextMultiple(i, values);
    std::string joined;
    for (size_t v = 0; v < values.size(); ++v) joined += (v ? "\n" : "") + values[v];
    out[id] = joined;
  }
  return out;
}

Frames MutagenTexts(const std::string& file) {
  Frames out;
  for (const auto& [key, value] : ctest::MutagenFrames(file))
    if (key[0] == 'T' && key.rfind("TXXX", 0) != 0) out[key] = value;
  return out;
}

// TagLib's frames of an MPEG file: identifier -> the frame's text.
Frames TagLibTexts(const std::string& file) {
  Frames out;
  TagLib::MPEG::File f(file.c_str());
  if (!f.isValid() || !f.hasID3v2Tag()) return out;
  for (const auto* frame : f.ID3v2Tag()->frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    if (id[0] == 'T' && id != "TXXX") out[id] = frame->toString().to8Bit(true);
  }
  return out;
}

int LoadFile(TID3v2Tag& tag, const std::string& file) {
  tag.ParseAudioAttributes = false;
  return tag.LoadFromFile(file);
}

// A UTF-16 text body (encoding 1, little-endian mark) of that many 'x', to make a frame large
// enough that its syncsafe and plain sizes differ.
Bytes LongText(size_t chars) {
  Bytes b = B({1, 0xFF, 0xFE});
  for (size_t i = 0; i < chars; ++i) b.insert(b.end(), {'x', 0});
  return b;
}

// A 2.4 frame whose size is written as a plain 32-bit number.
Bytes Frame24Plain(const std::string& id, const Bytes& body) {
  return Cat({S(id), BE32(static_cast<uint32_t>(body.size())), B({0, 0}), body});
}

std::string Xs(size_t n) { return std::string(n, 'x'); }

std::vector<std::string> TagLibFrameIDs(const std::string& file) {
  std::vector<std::string> ids;
  TagLib::MPEG::File f(file.c_str());
  if (f.isValid() && f.hasID3v2Tag())
    for (const auto* frame : f.ID3v2Tag()->frameList())
      ids.emplace_back(frame->frameID().data(), frame->frameID().size());
  return ids;
}


TEST(ID3v2RealWorldRead, CorruptHeaderIsReportedAndNeverSavedOver) {
  ASSERT_FALSE(EncodedMp3().empty());
  const Bytes frames = Frame23("TIT2", Text0("Title"));
  Bytes badSize = Tag(3, 0, frames, 100);
  badSize[8] |= 0x80;  // the size bytes are no syncsafe number
  Bytes pastEnd = Tag(3, 0, frames, 100);
  pastEnd[7] = 0x7F;  // a frame area of megabytes in a file of kilobytes
  // A header the reader refuses, whose size reaches 1,670 bytes into the audio behind it.
  const auto refused = [&](int major, int flags, int revision = 0) {
    const Bytes body = Cat({major == 2 ? Frame22("TT2", Text0("Title")) : frames, Bytes(100, 0)});
    return Cat({S("ID3"), B({major, revision, flags}), SyncSafe(static_cast<uint32_t>(body.size() + 1670)), body});
  };
  // A size that is no syncsafe number says nothing of where the frames end; a frame area that
  // runs past the end of the file still holds the frames that are there. A version byte the
  // reader does not know, or a flag that the version does not define, makes the header no tag's:
  // such a size is no more to be believed. Nor is that of a revision byte of 0xFF, which the
  // standard rules out as it rules out a version byte of 0xFF. TagLib 1.13 and mutagen read
  // such a tag; a save here will not write on the strength of a header the standard calls
  // impossible.
  struct Case {
    const char* what;
    Bytes tag;
    int loaded;
    std::vector<std::string> frames;
    int refused;          // what a save and a removal give
    bool mutagenRefuses;  // mutagen does not look at the flags of a 2.2 header
  } cases[] = {{"size byte with its top bit set", badSize, ID3V2LIBRARY_ERROR_CORRUPT, {}, 7, true},
               {"frame area past the end", pastEnd, ID3V2LIBRARY_SUCCESS, {"TIT2"}, 7, true},
               {"version byte 0xFF", refused(0xFF, 0), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION, {}, 8, true},
               {"version byte 0x80", refused(0x80, 0), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION, {}, 8, true},
               {"2.3 with a flag of no meaning", refused(3, 0x01), ID3V2LIBRARY_ERROR_CORRUPT, {}, 7, true},
               {"2.4 with a flag of no meaning", refused(4, 0x18), ID3V2LIBRARY_ERROR_CORRUPT, {}, 7, true},
               {"2.2 with a flag of no meaning", refused(2, 0x20), ID3V2LIBRARY_ERROR_CORRUPT, {}, 7, false},
               {"revision byte 0xFF", refused(3, 0, 0xFF), ID3V2LIBRARY_ERROR_CORRUPT, {}, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "corrupt.mp3";
    const Bytes original = Cat({c.tag, EncodedMp3()});
    WriteFile(file, original);

    TID3v2Tag tag;
    EXPECT_EQ(LoadFile(tag, file), c.loaded);
    EXPECT_EQ(tag.Loaded, c.loaded == ID3V2LIBRARY_SUCCESS);
    EXPECT_EQ(FrameIDs(tag), c.frames);
    int status = 0;
    ctest::MutagenFrames(file, &status);
    if (c.mutagenRefuses) {
      EXPECT_NE(status, 0) << "mutagen refuses such a tag as well";
    }

    // Nothing is written on the strength of that header: not a new tag, not a removal.
    TID3v2Tag fresh;
    fresh.SetUnicodeText("TIT2", "New");
    EXPECT_EQ(fresh.SaveToFile(file), c.refused);
    EXPECT_EQ(RemoveID3v2TagFromFile(file), c.refused);
    EXPECT_EQ(ReadFile(file), original);
    TMemoryStream memory(original.data(), original.size());
    EXPECT_EQ(fresh.SaveToStream(memory), c.refused);
    EXPECT_EQ(memory.Bytes(), original);
  }
}

// Data that ends inside a header: the reader judges the version once both of its bytes are
// there, and a save judges it the same way, so that what a load calls no tag is saved in front
// of and what it refuses is kept.
TEST(ID3v2RealWorldRead, HeaderCutShortIsJudgedAsTheReaderJudgesIt) {
  struct Case {
    const char* what;
    Bytes data;
    int loaded;  // and what a save gives: 0 puts the new tag in front of every byte
  } cases[] = {{"one version byte of no version", Cat({S("ID3"), B({5})}), 65535},
               {"both version bytes of no version", Cat({S("ID3"), B({5, 0})}), 8},
               {"both version bytes of 2.3", Cat({S("ID3"), B({3, 0})}), 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream read(c.data.data(), c.data.size());
    TID3v2Tag tag;
    EXPECT_EQ(tag.LoadFromStream(read), c.loaded);
    TID3v2Tag fresh;
    fresh.SetUnicodeText("TIT2", "New");
    TMemoryStream memory(c.data.data(), c.data.size());
    const int saved = fresh.SaveToStream(memory);
    if (c.loaded == 65535) {
      ASSERT_EQ(saved, 0);
      const Bytes& out = memory.Bytes();
      ASSERT_GE(out.size(), c.data.size());
      EXPECT_EQ(Bytes(out.end() - static_cast<std::ptrdiff_t>(c.data.size()), out.end()), c.data);
      TID3v2Tag again;
      TMemoryStream back(out.data(), out.size());
      ASSERT_EQ(again.LoadFromStream(back), 0);
      EXPECT_EQ(again.GetUnicodeText("TIT2"), "New");
    } else {
      EXPECT_EQ(saved, c.loaded);
      EXPECT_EQ(memory.Bytes(), c.data);
    }
  }
}

// A file that ends inside its tag: every frame that is there whole is read, as TagLib reads it;
// a frame cut anywhere, in its header or its body, is left out. mutagen refuses the whole tag.
// The tag's end is unknown, so a save or a removal still refuses and leaves the file as it was.
TEST(ID3v2RealWorldRead, TagCutShortShowsItsCompleteFrames) {
  Bytes picture = Cat({B({0}), S("image/jpeg"), B({0, 3}), S("desc"), B({0})});
  for (int i = 0; i < 2048; ++i) picture.push_back(static_cast<uint8_t>(i));  // FF 00 pairs too
  const auto frames = [&](auto frame) {
    return std::vector<Bytes>{frame("TIT2", Text0("Title"), 0, 0), frame("TPE1", Text0("Artist"), 0, 0),
                              frame("APIC", picture, 0, 0), frame("TALB", Text0("Album"), 0, 0)};
  };
  const std::vector<Bytes> f23 = frames(Frame23), f24 = frames(Frame24);
  const auto cat = [](const std::vector<Bytes>& parts, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), parts[i].begin(), parts[i].end());
    return out;
  };
  const auto cut = [](Bytes data, size_t keep) {
    data.resize(keep);
    return data;
  };
  const Bytes tag23 = Tag(3, 0, cat(f23, 4), 100), tag24 = Tag(4, 0, cat(f24, 4), 100);
  const size_t twoFrames23 = 10 + cat(f23, 2).size(), twoFrames24 = 10 + cat(f24, 2).size();
  const Bytes unsynchronised = Unsynchronise(cat(f23, 4));
  const Bytes tagUnsync = Cat({S("ID3"), B({3, 0, 0x80}),
                               SyncSafe(static_cast<uint32_t>(unsynchronised.size() + 50)),
                               unsynchronised, Bytes(50, 0)});
  // 2.4 with a footer: the footer repeats the header with "3DI".
  Bytes tagFooter = Tag(4, 0x10, cat(f24, 4));
  const Bytes footer = Cat({S("3DI"), Bytes(tagFooter.begin() + 3, tagFooter.begin() + 10)});
  tagFooter.insert(tagFooter.end(), footer.begin(), footer.end());
  const Bytes frames22 = Cat({Frame22("TT2", Text0("Title")), Frame22("TP1", Text0("Artist")),
                              Frame22("TAL", Text0("Album"))});
  const size_t twoFrames22 = 10 + 2 * 6 + Text0("Title").size() + Text0("Artist").size();
  const std::vector<std::string> two = {"TIT2", "TPE1"}, three = {"TIT2", "TPE1", "APIC"};

  struct Case {
    const char* what;
    Bytes data;
    std::vector<std::string> frames;
    bool tagLibDropsTheLast;  // TagLib takes the footer off data that lacks it
    bool mutagenReads;        // only when the whole frame area is there
  } cases[] = {
      {"2.3 cut in the picture", cut(tag23, twoFrames23 + 1000), two, false, false},
      {"2.4 cut in the picture", cut(tag24, twoFrames24 + 1000), two, false, false},
      {"2.3 cut in the picture's header", cut(tag23, twoFrames23 + 5), two, false, false},
      {"2.4 cut in the picture's header", cut(tag24, twoFrames24 + 5), two, false, false},
      {"2.3 cut right after the picture", cut(tag23, twoFrames23 + f23[2].size()), three, false, false},
      {"2.3 unsynchronised, cut in the picture",
       cut(tagUnsync, 10 + Unsynchronise(cat(f23, 2)).size() + 1500), two, false, false},
      {"2.4 with a footer, cut in the last frame", cut(tagFooter, tagFooter.size() - 13), three, false, false},
      {"2.4 with a footer, cut in the footer", cut(tagFooter, tagFooter.size() - 4),
       {"TIT2", "TPE1", "APIC", "TALB"}, true, true},
      {"2.2 cut in the third frame", cut(Tag(2, 0, frames22, 20), twoFrames22 + 4), two, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "cut.mp3";
    WriteFile(file, c.data);

    TID3v2Tag tag;
    ASSERT_EQ(LoadFile(tag, file), ID3V2LIBRARY_SUCCESS);
    EXPECT_TRUE(tag.Loaded);
    EXPECT_EQ(FrameIDs(tag), c.frames);
    std::vector<std::string> tagLib = c.frames;
    if (c.tagLibDropsTheLast) tagLib.pop_back();
    EXPECT_EQ(TagLibFrameIDs(file), tagLib);
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Title");
    EXPECT_EQ(tag.GetUnicodeText("TPE1"), "Artist");
    const int apic = tag.FrameExists("APIC");
    if (apic >= 0) {
      EXPECT_EQ(Body(*tag.Frames[apic]), picture);
    }
    int status = 0;
    const auto seen = ctest::MutagenFrames(file, &status);
    EXPECT_EQ(status == 0, c.mutagenReads);
    if (c.mutagenReads) {
      EXPECT_EQ(seen.size(), c.frames.size());
    }

    tag.SetUnicodeText("TIT2", "New");
    EXPECT_EQ(tag.SaveToFile(file), ID3V2LIBRARY_ERROR_CORRUPT);
    EXPECT_EQ(RemoveID3v2TagFromFile(file), ID3V2LIBRARY_ERROR_CORRUPT);
    EXPECT_EQ(ReadFile(file), c.data);
    TMemoryStream memory(c.data.data(), c.data.size());
    EXPECT_EQ(tag.SaveToStream(memory), ID3V2LIBRARY_ERROR_CORRUPT);
    EXPECT_EQ(memory.Bytes(), c.data);
  }
}

TEST(ID3v2RealWorldRead, Version24PlainFrameSizesAreReadFrameByFrame) {
  ASSERT_FALSE(EncodedMp3().empty());
  const Bytes longBody = LongText(200);  // 403 bytes: syncsafe and plain readings differ
  const Bytes tail = Cat({Frame24("TPE1", Text0("Artist")), Frame24("TALB", Text0("Album"))});
  struct Case {
    const char* what;
    Bytes frames;
    bool mutagenReadsAll;  // mutagen decides for the whole tag and loses frames of a mixed one
  } cases[] = {
      {"every size plain",
       Cat({Frame24Plain("TIT2", longBody), Frame24Plain("TPE1", Text0("Artist")),
            Frame24Plain("TCOM", longBody), Frame24Plain("TALB", Text0("Album"))}),
       true},
      {"plain and syncsafe mixed",
       Cat({Frame24("TCOM", longBody), Frame24Plain("TIT2", longBody), tail}), false},
      {"plain size of the last frame before the padding", Frame24Plain("TIT2", longBody), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir / "plain.mp3";
    WriteFile(file, Cat({Tag(4, 0, c.frames, 64), EncodedMp3()}));
    const std::string audio = ctest::AudioMd5(file);
    ASSERT_FALSE(audio.empty());

    TID3v2Tag tag;
    ASSERT_EQ(LoadFile(tag, file), 0);
    const Frames ours = OurTexts(tag);
    EXPECT_EQ(ours.at("TIT2"), Xs(200));
    EXPECT_EQ(ours, TagLibTexts(file));
    if (c.mutagenReadsAll) {
      EXPECT_EQ(ours, MutagenTexts(file));
    }

    // The save writes syncsafe sizes, which every reader then agrees on.
    tag.SetUnicodeText("TIT1", "Saved");
    ASSERT_EQ(tag.SaveToFile(file), 0);
    TID3v2Tag again;
    ASSERT_EQ(LoadFile(again, file), 0);
    Frames expected = ours;
    expected["TIT1"] = "Saved";
    EXPECT_EQ(OurTexts(again), expected);
    EXPECT_EQ(MutagenTexts(file), expected);
    EXPECT_EQ(TagLibTexts(file), expected);
    EXPECT_EQ(ctest::AudioMd5(file), audio);
  }
}

TEST(ID3v2RealWorldRead, Version22FramesOfLaterTaggersAreConvertedAndKept) {
  ASSERT_FALSE(EncodedMp3().empty());
  // Every 2.2 identifier that mutagen or TagLib converts and the original table lacked.
  const std::vector<std::pair<std::string, std::string>> added = {
      {"TCP", "TCMP"}, {"TST", "TSOT"}, {"TSA", "TSOA"}, {"TSP", "TSOP"}, {"TS2", "TSO2"},
      {"TSC", "TSOC"}, {"GP1", "GRP1"}, {"MVN", "MVNM"}, {"MVI", "MVIN"}, {"TCT", "TCAT"},
      {"TDS", "TDES"}, {"TID", "TGID"}, {"PCS", "PCST"}, {"WFD", "WFED"}};
  Bytes frames = Frame22("TT2", Text0("Title"));
  for (const auto& [from, to] : added) {
    const Bytes body = from[0] == 'W' ? S("http://feed.example/" + from)
                       : from == "PCS" ? B({0, 0, 0, 1})
                                       : Text0("value " + from);
    frames = Cat({frames, Frame22(from, body)});
  }
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string file = dir / "v22.mp3";
    WriteFile(file, Cat({Tag(2, 0, frames), EncodedMp3()}));
    const std::string audio = ctest::AudioMd5(file);
    const Frames mutagenBefore = MutagenTexts(file);
    const Frames taglibBefore = TagLibTexts(file);

    TID3v2Tag tag;
    ASSERT_EQ(LoadFile(tag, file), 0);
    for (const auto& [from, to] : added) EXPECT_GE(tag.FrameExists(to), 0) << from << " -> " << to;
    const Frames ours = OurTexts(tag);
    EXPECT_EQ(ours, taglibBefore);
    for (const auto& [id, text] : mutagenBefore) EXPECT_EQ(ours.at(id), text) << id;

    tag.MajorVersion = static_cast<uint8_t>(version);
    ASSERT_EQ(tag.SaveToFile(file), 0);
    // mutagen itself drops the podcast frames it has no 2.2 form of; saved as 2.3 or 2.4 it
    // reads them as well. The sort orders of title, album and artist stay in 2.3 too: iTunes
    // writes and reads them there, and TagLib keeps them when it writes 2.3.
    EXPECT_EQ(MutagenTexts(file), ours);
    EXPECT_EQ(TagLibTexts(file), ours);
    const Frames links = ctest::MutagenFrames(file);
    EXPECT_EQ(links.at("WFED"), "http://feed.example/WFD");
    EXPECT_EQ(ctest::AudioMd5(file), audio);
  }
}

// A 2.2 tag as iTunes writes it, whose title alone is edited: the save (as 2.3) gives every other
// frame back as it was read, identifier and bytes, and mutagen and TagLib read the same values
// as from the original except the title.
TEST(ID3v2RealWorldRead, TitleEditOfA22TagLeavesEveryOtherFrame) {
  ASSERT_FALSE(EncodedMp3().empty());
  const Bytes comment = Cat({B({0}), S("eng"), B({0}), S("A comment")});
  const Bytes frames = Cat({Frame22("TT2", Text0("Title")), Frame22("TP1", Text0("Artist")),
                            Frame22("TAL", Text0("Album")), Frame22("TCP", Text0("1")),
                            Frame22("TST", Text0("Title, The")),
                            Frame22("TSA", Text0("Album, The")),
                            Frame22("TSP", Text0("Artist, The")),
                            Frame22("TEN", Text0("iTunes 12")), Frame22("COM", comment)});
  TempDir dir;
  const std::string file = dir / "itunes22.mp3";
  WriteFile(file, Cat({Tag(2, 0, frames, 256), EncodedMp3()}));
  const std::string audio = ctest::AudioMd5(file);
  Frames mutagenExpected = MutagenTexts(file), taglibExpected = TagLibTexts(file);
  mutagenExpected["TIT2"] = taglibExpected["TIT2"] = "Edited";

  TID3v2Tag tag;
  ASSERT_EQ(LoadFile(tag, file), 0);
  std::vector<std::pair<std::string, Bytes>> before;
  for (const auto& f : tag.Frames)
    if (FrameIDToString(f->ID) != "TIT2") before.emplace_back(FrameIDToString(f->ID), Body(*f));
  ASSERT_EQ(before.size(), 8u);
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Edited"));
  ASSERT_EQ(tag.SaveToFile(file), 0);

  TID3v2Tag saved;
  ASSERT_EQ(LoadFile(saved, file), 0);
  EXPECT_EQ(saved.MajorVersion, 3);
  std::vector<std::pair<std::string, Bytes>> after;
  for (const auto& f : saved.Frames)
    if (FrameIDToString(f->ID) != "TIT2") after.emplace_back(FrameIDToString(f->ID), Body(*f));
  EXPECT_EQ(after, before);
  EXPECT_EQ(saved.GetUnicodeText("TIT2"), "Edited");
  EXPECT_EQ(MutagenTexts(file), mutagenExpected);
  EXPECT_EQ(TagLibTexts(file), taglibExpected);
  EXPECT_EQ(ctest::AudioMd5(file), audio);
}

}  // namespace
