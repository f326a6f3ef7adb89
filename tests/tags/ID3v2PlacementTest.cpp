// Saving a tag into MPEG and bare files: the fit rule, writing in place, rebuilding through a
// temporary file, locks and failures that must leave the user's file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// A tag object whose serialised size without padding is exactly `size` (at least 21 bytes).
void MakeTagOfSize(TID3v2Tag& tag, int size, int version = 3) {
  tag.Clear();
  tag.MajorVersion = static_cast<uint8_t>(version);
  int i = tag.AddFrame("PRIV");
  Bytes body(static_cast<size_t>(size - 20), 'n');
  tag.Frames[i]->Stream.LoadFromBuffer(body.data(), body.size());
  ASSERT_EQ(tag.CalculateTagSize(0), size);
}

// An old tag of `total` bytes (header included) in front of the audio.
Bytes OldTag(size_t total) {
  Bytes frame = Frame23("TIT2", Text0("old title"));
  return Tag(3, 0, frame, total - 10 - frame.size());
}

uint32_t TagSizeField(const Bytes& file) {
  uint32_t v = 0;
  DecodeSyncSafeInteger(file.data() + 6, 4, v);
  return v;
}

struct FitCase {
  const char* name;
  size_t existing;  // 0: no tag in the file
  int newSize;
  bool inPlace;
};

class ID3v2FitRule : public ::testing::TestWithParam<FitCase> {};

// Each case is checked against the expected layout. In place keeps the old tag's total and pads
// the gap. A rebuild gives the new tag plus 4096 bytes of padding, which is also the padding on a
// file with no tag. The audio after the tag must come through unchanged either way.
TEST_P(ID3v2FitRule, TagIsWrittenInPlaceOrTheFileRebuilt) {
  const FitCase& c = GetParam();
  TempDir dir;
  const std::string file = dir / "song.mp3";
  Bytes audio = MpegAudio(20, 7);
  Bytes original = c.existing ? Cat({OldTag(c.existing), audio}) : audio;
  WriteFile(file, original);

  TID3v2Tag tag;
  MakeTagOfSize(tag, c.newSize);
  ASSERT_EQ(tag.SaveToFile(file), 0);
  Bytes now = ReadFile(file);

  // The cases trace the rule. A 4096-byte tag takes a 1000-byte one with 3096 padding. A 5096-byte
  // tag leaves exactly 4096 and is still kept. A 5097-byte tag would leave 4097, so the file is
  // rebuilt. A 20000-byte tag is rebuilt for the same reason.
  size_t tagTotal = c.inPlace ? c.existing : static_cast<size_t>(c.newSize) + 4096;
  EXPECT_EQ(now.size(), tagTotal + audio.size());
  // The size field leaves out the ten header bytes, so ten are added back before comparing with
  // the total.
  EXPECT_EQ(TagSizeField(now) + 10, tagTotal);
  // The save records the padding it chose in PaddingSize.
  EXPECT_EQ(tag.PaddingSize, tagTotal - static_cast<size_t>(c.newSize));
  // Hash from an offset covers everything after it. From the end of the frames there must be only
  // zero padding and then the audio.
  EXPECT_EQ(Hash(now, static_cast<size_t>(c.newSize)), Hash(Cat({Bytes(tagTotal - c.newSize, 0), audio})));
  EXPECT_EQ(Hash(now, tagTotal), Hash(audio));
  // A rebuild goes through a temporary file in the same folder, and that file must be gone after a
  // successful save.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"song.mp3"});  // no temporary file left

  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  EXPECT_EQ(back.FrameCount, 1);
  // Loading records the path, which the save path relies on when the tag is written back later.
  EXPECT_EQ(back.FileName, file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ID3v2FitRule,
    ::testing::Values(FitCase{"smaller", 4096, 1000, true}, FitCase{"larger", 4096, 5000, false},
                      FitCase{"muchSmaller", 20000, 1000, false}, FitCase{"exact", 1000, 1000, true},
                      FitCase{"paddingLimit", 5096, 1000, true}, FitCase{"pastLimit", 5097, 1000, false},
                      FitCase{"noTag", 0, 1000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A tag that is loaded and saved unchanged fits its own space exactly. The save must keep the
// frame flags, the frame order and the 777 bytes of padding, so the file stays identical.
TEST(ID3v2Placement, LoadAndSaveUnchangedKeepsTheFileByteForByte) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes frames = Cat({Frame23("TIT2", Text0("Title"), 0x40, 0), Frame23("TPE1", Text0("Artist")),
                      Frame23("COMM", Cat({B({0}), S("eng"), B({0}), S("comment")}))});
  Bytes original = Cat({Tag(3, 0, frames, 777), MpegAudio(5, 1)});
  WriteFile(file, original);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  ASSERT_EQ(tag.SaveToFile(file), 0);
  EXPECT_EQ(ReadFile(file), original);
}

TEST(ID3v2Placement, ChangedTitleSavedInPlace) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes audio = MpegAudio(5, 2);
  WriteFile(file, Cat({Tag(4, 0, Frame24("TIT2", Text0("Old")), 2000), audio}));
  // The inode is taken before and after to tell a write in place from a replacement by a rebuilt
  // file.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New \xE6\x97\xA5\xE6\x9C\xAC"));
  ASSERT_EQ(tag.SaveToFile(file), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same file, not a replacement
  Bytes now = ReadFile(file);
  EXPECT_EQ(now.size(), 2025 + audio.size());  // the old total: 10 + 15 + 2000
  // Byte 3 is the major version, and a 2.4 tag stays 2.4 when it is written back.
  EXPECT_EQ(now[3], 4);
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "New \xE6\x97\xA5\xE6\x9C\xAC");
}

// With no file at the path, a new one is created holding only the tag. It gets the same 4096 bytes
// of padding as a rebuild, and no temporary file is left.
TEST(ID3v2Placement, NewFileHoldsOnlyTheTagAndItsPadding) {
  TempDir dir;
  TID3v2Tag tag;
  MakeTagOfSize(tag, 300);
  ASSERT_EQ(tag.SaveToFile(dir / "tag.id3"), 0);
  Bytes now = ReadFile(dir / "tag.id3");
  EXPECT_EQ(now.size(), 300u + 4096u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"tag.id3"});
}

// Code 2 is a tag with no frames at all, and code 3 is a tag whose frames are all empty. Both are
// refused before anything is opened. This holds for an existing file, for a path that does not
// exist yet, and for a stream.
TEST(ID3v2Placement, EmptyTagsAreRefusedWithoutTouchingTheFile) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes original = Cat({OldTag(500), MpegAudio(3, 3)});
  WriteFile(file, original);
  TID3v2Tag none;
  EXPECT_EQ(none.SaveToFile(file), 2);
  TID3v2Tag empty;
  empty.AddFrame("TIT2");
  empty.AddFrame("TPE1");
  EXPECT_EQ(empty.SaveToFile(file), 3);
  EXPECT_EQ(empty.SaveToFile(dir / "new.mp3"), 3);
  TMemoryStream s(original.data(), original.size());
  EXPECT_EQ(empty.SaveToStream(s), 3);
  EXPECT_EQ(s.Bytes(), original);
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.mp3"});
}

TEST(ID3v2Placement, WriterFailureLeavesTheOriginal) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  // Three layouts reach the writer by different paths. No tag means a rebuild, 300 bytes fits in
  // place, and 30000 bytes would leave too much padding, so it is rebuilt.
  for (size_t existing : {size_t(0), size_t(300), size_t(30000)}) {
    Bytes original = existing ? Cat({OldTag(existing), MpegAudio(3, 4)}) : MpegAudio(3, 4);
    WriteFile(file, original);
    TID3v2Tag tag;
    MakeTagOfSize(tag, 200);
    // The test expects major version 5 to make the writer fail with code 8 in each layout, and the
    // file must be unchanged afterwards.
    tag.MajorVersion = 5;
    EXPECT_EQ(tag.SaveToFile(file), 8) << existing;
    EXPECT_EQ(ReadFile(file), original) << existing;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.mp3"});
  }
}

TEST(ID3v2Placement, RebuildFailureInAnUnwritableFolderLeavesTheOriginal) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes original = Cat({OldTag(300), MpegAudio(3, 5)});
  WriteFile(file, original);
  // Removing write permission from the folder stops the temporary file from being created. A
  // 5000-byte tag cannot fit in 300 bytes, so the rebuild is refused with code 6.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  TID3v2Tag tag;
  MakeTagOfSize(tag, 5000);
  EXPECT_EQ(tag.SaveToFile(file), 6);
  ::chmod(dir.Path().c_str(), 0755);
  // Permissions are restored before reading back, so the checks here and TempDir's cleanup can
  // reach the folder.
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.mp3"});
}

TEST(ID3v2Placement, RebuildFailureWhileWritingLeavesTheOriginal) {
  // A file-size limit makes the write of the rebuilt file fail half-way, even for root.
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes original = Cat({OldTag(300), MpegAudio(12, 13)});
  WriteFile(file, original);
  TID3v2Tag tag;
  MakeTagOfSize(tag, 5000);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error the library can report
  // instead of ending the process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  // The tag and its padding alone need 5000 + 4096 = 9096 bytes, beyond the 8000-byte limit. The
  // temporary file therefore fails part-way, and it must be removed while the original stays.
  limit.rlim_cur = 8000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  int result = tag.SaveToFile(file);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The result is checked only after the limit and the handler are restored, so a failed assertion
  // cannot leave them in force.
  EXPECT_EQ(result, 6);
  EXPECT_EQ(ReadFile(file), original);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.mp3"});
}

TEST(ID3v2Placement, LocksStandForSharingModes) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes original = Cat({OldTag(4096), MpegAudio(3, 6)});
  WriteFile(file, original);

  // A shared flock held by another descriptor models a reader sharing the file.
  int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  TID3v2Tag big;
  MakeTagOfSize(big, 6000);
  // A rebuild replaces the file, so it is refused with code 11 while anyone else holds a lock.
  EXPECT_EQ(big.SaveToFile(file), 11);  // a rebuild needs the file to itself
  EXPECT_EQ(ReadFile(file), original);
  TID3v2Tag small;
  MakeTagOfSize(small, 500);
  // A tag that fits is written in place even though the reader still holds its shared lock.
  EXPECT_EQ(small.SaveToFile(file), 0);  // in place, others reading
  EXPECT_EQ(ReadFile(file).size(), original.size());
  ::close(reader);

  int writer = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // An exclusive lock held elsewhere blocks both loading and saving with code 4, and the failed
  // load leaves FileName empty.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  TID3v2Tag t;
  EXPECT_EQ(t.LoadFromFile(file), 4);
  EXPECT_TRUE(t.FileName.empty());
  EXPECT_EQ(small.SaveToFile(file), 4);
  ::close(writer);
  // Once the lock is released, the same tag object loads normally.
  EXPECT_EQ(t.LoadFromFile(file), 0);
}

TEST(ID3v2Placement, RebuildKeepsPermissionsAndSymbolicLinks) {
  TempDir dir;
  const std::string file = dir / "real.mp3";
  const std::string link = dir / "link.mp3";
  Bytes audio = MpegAudio(4, 8);
  WriteFile(file, Cat({OldTag(200), audio}));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // The link uses a relative target. A save through it must rebuild the real file and leave the
  // link as a link, not replace it with a regular file.
  ASSERT_EQ(::symlink("real.mp3", link.c_str()), 0);
  TID3v2Tag tag;
  MakeTagOfSize(tag, 3000);
  ASSERT_EQ(tag.SaveToFile(link), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The rebuilt file keeps the mode bits 0640 that the original had.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  Bytes now = ReadFile(file);
  EXPECT_EQ(now.size(), 3000 + 4096 + audio.size());
  EXPECT_EQ(Hash(now, 3000 + 4096), Hash(audio));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.mp3", "real.mp3"}));
}

TEST(ID3v2Placement, RebuildKeepsTheOwner) {
  // Run as root, the test covers four owner changes: user and group together, user alone, group
  // alone, and neither.
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process can give a file to another owner";
  // Another user and group, another user, another group, and our own (no change to make).
  const struct { uid_t Uid; gid_t Gid; } owners[] = {
      {4321, 4322}, {4321, ::getegid()}, {::geteuid(), 4322}, {::geteuid(), ::getegid()}};
  for (const auto& owner : owners) {
    SCOPED_TRACE(std::to_string(owner.Uid) + ":" + std::to_string(owner.Gid));
    TempDir dir;
    const std::string file = dir / "a.mp3";
    WriteFile(file, Cat({OldTag(200), MpegAudio(4, 8)}));
    ASSERT_EQ(::chown(file.c_str(), owner.Uid, owner.Gid), 0);
    // The inode before the save shows that a 3000-byte tag over a 200-byte one really rebuilt the
    // file. The owner check below would prove nothing after a save in place.
    const ino_t before = [&] { struct stat st {}; ::stat(file.c_str(), &st); return st.st_ino; }();
    TID3v2Tag tag;
    MakeTagOfSize(tag, 3000);
    ASSERT_EQ(tag.SaveToFile(file), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);  // rebuilt, not written in place
    EXPECT_EQ(st.st_uid, owner.Uid);
    EXPECT_EQ(st.st_gid, owner.Gid);
  }
}

TEST(ID3v2Placement, SaveToStreamMatchesSaveToFile) {
  Bytes audio = MpegAudio(6, 9);
  for (size_t existing : {size_t(0), size_t(1500), size_t(40000)}) {
    TempDir dir;
    Bytes original = existing ? Cat({OldTag(existing), audio}) : audio;
    WriteFile(dir / "a.mp3", original);
    TID3v2Tag tag;
    // 1200 bytes fits in place over 1500. No tag and a 40000-byte tag both lead to rebuilds, so
    // both save paths are compared.
    MakeTagOfSize(tag, 1200, 4);
    ASSERT_EQ(tag.SaveToFile(dir / "a.mp3"), 0);
    TMemoryStream s(original.data(), original.size());
    // A stream positioned at 77 must still be written from its start and left at position 0.
    s.SetPosition(77);
    ASSERT_EQ(tag.SaveToStream(s), 0);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.Bytes(), ReadFile(dir / "a.mp3")) << existing;
  }
}

TEST(ID3v2Placement, FooterOfAnOldVersion24TagIsNotLeftBehind) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes frames = Frame24("TIT2", Text0("footer"));
  Bytes body = frames;
  body.resize(body.size() + 900, 0);
  // Flag 0x10 in the header's flags byte announces the footer. The footer repeats the header under
  // the reversed identifier "3DI".
  Bytes header = Cat({S("ID3"), B({4, 0, 0x10}), SyncSafe(static_cast<uint32_t>(body.size()))});
  Bytes footer = Cat({S("3DI"), B({4, 0, 0x10}), SyncSafe(static_cast<uint32_t>(body.size()))});
  Bytes audio = MpegAudio(3, 10);
  Bytes original = Cat({header, body, footer, audio});
  WriteFile(file, original);
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  EXPECT_TRUE(tag.FooterPresent);
  ASSERT_TRUE(tag.SetText("TIT2", "new"));
  ASSERT_EQ(tag.SaveToFile(file), 0);
  Bytes now = ReadFile(file);
  // The file size must not change, so the new tag covers header, body and footer in place. The ten
  // footer bytes become part of its padding rather than stale bytes.
  EXPECT_EQ(now.size(), original.size());
  EXPECT_EQ(TagSizeField(now) + 10, header.size() + body.size() + footer.size());
  EXPECT_EQ(now[5] & 0x10, 0);  // no footer written
  EXPECT_EQ(Hash(now, now.size() - audio.size()), Hash(audio));
}

// A 2.4 header may set the footer flag where no footer follows: the ten bytes after the frame
// area are then the audio's, and neither a save (in place or rebuilt) nor a removal takes them.
// mutagen reads such a tag and keeps those bytes too.
TEST(ID3v2Placement, FooterFlagWithoutAFooterTakesNoAudio) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes body = Frame24("TIT2", Text0("flagged"));
  body.resize(body.size() + 900, 0);
  const Bytes tag = Cat({S("ID3"), B({4, 0, 0x10}), SyncSafe(static_cast<uint32_t>(body.size())), body});
  const Bytes audio = MpegAudio(3, 11), original = Cat({tag, audio});
  WriteFile(file, original);
  TID3v2Tag loaded;
  ASSERT_EQ(loaded.LoadFromFile(file), 0);
  EXPECT_EQ(loaded.GetUnicodeText("TIT2"), "flagged");
  if (HaveMutagen()) {
    EXPECT_EQ(ctest::MutagenTextFrames(file)["TIT2"], "flagged");
  }

  // The old tag is 10 + 19 + 900 = 929 bytes. A 200-byte tag fits in place and a 2000-byte tag
  // forces a rebuild, so both paths must stop at the frame area.
  for (const int size : {200, 2000}) {  // fits the old tag's space, and does not
    SCOPED_TRACE(size);
    WriteFile(file, original);
    TID3v2Tag saved;
    MakeTagOfSize(saved, size, 4);
    ASSERT_EQ(saved.SaveToFile(file), 0);
    Bytes now = ReadFile(file);
    // Whatever the new tag's size, the bytes after it must be exactly the audio.
    const size_t newTag = TagSizeField(now) + 10;
    ASSERT_LE(newTag, now.size());
    EXPECT_EQ(Bytes(now.begin() + static_cast<std::ptrdiff_t>(newTag), now.end()), audio);
    TMemoryStream stream(original.data(), original.size());
    ASSERT_EQ(saved.SaveToStream(stream), 0);
    // SaveToStream must give the same bytes as SaveToFile for the same original.
    EXPECT_EQ(stream.Bytes(), now);
  }
  WriteFile(file, original);
  ASSERT_EQ(RemoveID3v2TagFromFile(file), 0);
  EXPECT_EQ(ReadFile(file), audio);
}

TEST(ID3v2Placement, Version22TagIsSavedAs23) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes audio = MpegAudio(3, 11);
  // The 2.2 tag uses three-letter frame names. After saving, TPE1 reads back the value of TP1, so
  // the frames are converted rather than dropped.
  WriteFile(file, Cat({Tag(2, 0, Cat({Frame22("TT2", Text0("Old")), Frame22("TP1", Text0("Who"))}), 500), audio}));
  TID3v2Tag tag;
  ASSERT_EQ(tag.LoadFromFile(file), 0);
  ASSERT_TRUE(tag.SetText("TIT2", "New"));
  ASSERT_EQ(tag.SaveToFile(file), 0);
  // The tag object itself now reports version 3, not only the file.
  EXPECT_EQ(tag.MajorVersion, 3);
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(file), 0);
  EXPECT_EQ(back.MajorVersion, 3);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "New");
  EXPECT_EQ(back.GetUnicodeText("TPE1"), "Who");
  Bytes now = ReadFile(file);
  EXPECT_EQ(Hash(now, now.size() - audio.size()), Hash(audio));
}

TEST(ID3v2Placement, RemovingTheTag) {
  TempDir dir;
  const std::string file = dir / "a.mp3";
  Bytes audio = MpegAudio(4, 12);
  WriteFile(file, Cat({OldTag(3000), audio}));
  EXPECT_EQ(RemoveID3v2TagFromFile(file), 0);
  EXPECT_EQ(ReadFile(file), audio);
  // A file with no tag counts as success and is left as it is.
  EXPECT_EQ(RemoveID3v2TagFromFile(file), 0);  // nothing to remove
  EXPECT_EQ(ReadFile(file), audio);
  // A missing file returns code 4 and no file is created in its place.
  EXPECT_EQ(RemoveID3v2TagFromFile(dir / "missing.mp3"), 4);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"a.mp3"});
}

TEST(ID3v2Placement, OddFilesAreRefusedCleanly) {
  TempDir dir;
  TID3v2Tag tag;
  EXPECT_EQ(tag.LoadFromFile(dir / "missing.mp3"), 4);
  EXPECT_EQ(tag.LoadFromFile(dir.Path()), 4);  // a folder
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO is refused with code 4, where a plain open for reading could wait for a writer.
  EXPECT_EQ(tag.LoadFromFile(dir / "fifo"), 4);  // must not block
  MakeTagOfSize(tag, 100);
  EXPECT_EQ(tag.SaveToFile(dir.Path()), 4);
  EXPECT_EQ(tag.SaveToFile(dir / "fifo"), 4);
  // A link whose target is missing is not followed into a new file.
  ASSERT_EQ(::symlink("nowhere.mp3", (dir / "dangling.mp3").c_str()), 0);
  EXPECT_EQ(tag.SaveToFile(dir / "dangling.mp3"), 4);
  // The dangling link's target must not be created.
  EXPECT_NE(::access((dir / "nowhere.mp3").c_str(), F_OK), 0);
  EXPECT_EQ(tag.SaveToFile(dir / "no folder/a.mp3"), 4);
  WriteFile(dir / "short", B({'I', 'D'}));
  TID3v2Tag t2;
  // A two-byte file is too short for a header and gives code 1. Unlike the locked case, FileName
  // is still set to the path.
  EXPECT_EQ(t2.LoadFromFile(dir / "short"), 1);
  EXPECT_EQ(t2.FileName, dir / "short");
}

}  // namespace
