// Saving a tag into WAVE, RF64, AIFF/AIFC and DSF files built here: the expected files are
// worked out byte by byte, refused saves leave the file as it was, and the rewrite never
// touches other files in the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include <taglib/id3v2tag.h>
#include <taglib/wavfile.h>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"

using namespace ctest;
namespace fs = std::filesystem;

namespace {

// kSmall is a one-frame tag; kLarge adds a 300-character TPE1, and its unpadded tag still fits in
// kSmall's tag plus 4096 bytes of padding, as the AIFF test relies on.
const std::vector<TextFrame> kSmall = {{"TIT2", "Short"}};
const std::vector<TextFrame> kLarge = {
    {"TIT2", "A title that is long enough"}, {"TPE1", std::string(300, 'x')}, {"TALB", "Album"}};

// The tag built with zero padding; the tests assert that BuildTag(frames, p) is then exactly
// NewSize(frames) + p bytes long, so this is the unpadded size handed to the save.
uint32_t NewSize(const std::vector<TextFrame>& frames) {
  return static_cast<uint32_t>(BuildTag(frames, 0).size());
}

// The default padding of 4096 is the padding every expected file in these tests is built with.
int SaveFile(const std::string& path, const std::vector<TextFrame>& frames,
             uint32_t padding = 4096) {
  return SaveTagToContainerFile(path, NewSize(frames), padding, SerializerFor(frames));
}

// Writes v least significant byte first over b[at..at+3]; b must already be that long, since
// nothing is resized.
void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Big-endian counterpart for FORM (AIFF/AIFC) sizes: the most significant byte goes first.
void PutBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutLE64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads eight bytes from the highest address down, shifting each into the low end, so b[at] ends
// up least significant.
uint64_t GetLE64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
// An 8-byte chunk header: the four ID characters, then the size in the container's byte order
// (big-endian for AIFF, little-endian for WAVE).
Bytes Chunk(const char* id, uint32_t size, bool bigEndian) {
  Bytes h(id, id + 4);
  h.resize(8);
  if (bigEndian)
    PutBE32(h, 4, size);
  else
    PutLE32(h, 4, size);
  return h;
}
// Concatenates in the given order; used to build expected files from the old bytes, a header and a
// tag.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Half-open range [from, to) of b.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
// Starts at 12 to skip the container's ID, size and form type; it returns the first match
// anywhere, payload bytes included, or npos.
size_t Find4(const Bytes& b, const char* id) {
  for (size_t i = 12; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], id, 4) == 0) return i;
  return std::string::npos;
}
// A set of bare file names, compared before and after a save to catch leftover or deleted files in
// the folder.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}
// Counts chunks under either spelling, since WAVE files here carry "id3 " or "ID3 ".
int CountTagChunks(const ChunkLayout& L) {
  int n = 0;
  for (const ChunkEntry& c : L.Chunks) n += (c.ID == "id3 " || c.ID == "ID3 ");
  return n;
}
// The chunk with the tag and the text frames in it.
std::map<std::string, std::string> FramesIn(const Bytes& file) {
  // Parses a copy in memory, so no file is read twice.
  TMemoryStream s(file.data(), file.size());
  TContainerTagInfo info = FindContainerTag(s);
  // With no tag an empty map comes back, and a lookup of a missing frame through operator[] then
  // yields an empty string.
  if (!info.HasTag) return {};
  // The frames are parsed from the tag's start to the end of the file.
  return ParseTextFrames(file.data() + info.TagOffset, file.size() - info.TagOffset);
}

}  // namespace

// Each frame list is saved with padding 4096, 0 and 1 into a fresh WAVE that has no tag chunk, so
// the sum of tag size and padding takes both parities.
TEST(ContainerSave, WaveWithoutTagGetsAChunkAtTheEnd) {
  TempDir dir;
  // Tag sizes of both parities: an odd chunk is made even by one zero byte inside it.
  for (const auto& frames : {kSmall, std::vector<TextFrame>{{"TIT2", "Shorter"}}}) {
    for (uint32_t padding : {4096u, 0u, 1u}) {
      const uint32_t n = NewSize(frames);
      SCOPED_TRACE("tag " + std::to_string(n) + " padding " + std::to_string(padding));
      Bytes old = MakeWave(2, 44100, 16, 100, {{"LIST", Bytes(5, 'a')}});
      std::string path = dir.File("a.wav");
      WriteFileBytes(path, old);
      ASSERT_EQ(SaveFile(path, frames, padding), 0);
      // An odd sum gets one extra byte: with n + padding = 4121 the chunk is 4122; with 4122 it
      // stays 4122.
      uint32_t chunk = n + padding + ((n + padding) & 1);
      Bytes tag = BuildTag(frames, padding);
      // The even-making zero byte lies inside the chunk and is counted in its size, not added
      // after it.
      tag.resize(chunk, 0);
      Bytes expected = Cat({old, Chunk("id3 ", chunk, false), tag});
      // The RIFF size at offset 4 covers everything after the 8 bytes of "RIFF" and the size
      // itself.
      PutLE32(expected, 4, static_cast<uint32_t>(expected.size() - 8));
      Bytes now = ReadFileBytes(path);
      EXPECT_EQ(now, expected);
      ChunkLayout L = CheckChunks(now);
      EXPECT_TRUE(L.Ok) << L.Error;
      EXPECT_EQ(chunk % 2, 0u);
    }
  }
}

TEST(ContainerSave, TagThatFitsIsWrittenOverTheOldOne) {
  TempDir dir;
  for (const char* id : {"id3 ", "ID3 "}) {
    SCOPED_TRACE(id);
    // The old tag holds 100 bytes of padding, leaving room for the smaller kSmall tag.
    Bytes oldTag = BuildTag(kLarge, 100);
    Bytes old = MakeWave(1, 8000, 8, 50, {{id, oldTag}, {"LIST", Bytes(3, 'b')}});
    std::string path = dir.File("fit.wav");
    WriteFileBytes(path, old);
    ASSERT_EQ(SaveFile(path, kSmall), 0);
    // Offset of the old tag's first byte, just past its chunk header.
    const size_t at = Find4(old, id) + 8;
    const uint32_t e = static_cast<uint32_t>(oldTag.size());
    Bytes expected = old;
    // The new tag is expected to fill the old space exactly, its padding being the old size minus
    // its unpadded size, so the chunk size and every following byte stay where they were.
    Bytes tag = BuildTag(kSmall, e - NewSize(kSmall));
    ASSERT_EQ(tag.size(), e);
    std::copy(tag.begin(), tag.end(), expected.begin() + static_cast<long>(at));
    EXPECT_EQ(ReadFileBytes(path), expected);
  }
}

TEST(ContainerSave, GrowingOrShrinkingTagResizesItsChunkAndMovesWhatFollows) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes oldTag;
    std::vector<TextFrame> frames;
    // The zero bytes left over in the old chunk: a chunk longer than its tag keeps that room,
    // zero-filled, in the new chunk.
    uint32_t keep;  // bytes of the old chunk after its tag
  };
  // "shrinks past the padding" starts from 9000 bytes of padding; the expected chunk is rebuilt
  // with 4096 rather than kept at the old length.
  const std::vector<Case> cases = {
      {"grows", BuildTag(kSmall, 0), kLarge, 0},
      {"shrinks past the padding", BuildTag(kLarge, 9000), kSmall, 0},
      {"chunk longer than its tag", Cat({BuildTag(kSmall, 1), Bytes(11, 0)}), kLarge, 11},
  };
  for (const char* id : {"id3 ", "ID3 "}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(id) + c.name);
      Bytes old = MakeWave(2, 22050, 16, 30, {{id, c.oldTag}, {"LIST", Bytes(3, 'c')}});
      std::string path = dir.File("grow.wav");
      WriteFileBytes(path, old);
      ASSERT_EQ(SaveFile(path, c.frames), 0);
      const size_t chunkAt = Find4(old, id);
      // The old chunk ends after its payload and, for an odd payload, its pad byte.
      const size_t oldEnd = chunkAt + 8 + c.oldTag.size() + (c.oldTag.size() & 1);
      // For the third case: unpadded kLarge size + 4096 + 11, then rounded up to even.
      uint32_t size = NewSize(c.frames) + 4096 + c.keep;
      size += size & 1;
      Bytes tag = BuildTag(c.frames, 4096);
      tag.resize(size, 0);
      // Bytes before the tag chunk stay, the resized chunk replaces it, and the rest of the file
      // moves by the difference.
      Bytes expected = Cat({Slice(old, 0, chunkAt), Chunk(id, size, false), tag,
                            Slice(old, oldEnd, old.size())});
      PutLE32(expected, 4, static_cast<uint32_t>(expected.size() - 8));
      Bytes now = ReadFileBytes(path);
      EXPECT_EQ(now, expected);
      ChunkLayout L = CheckChunks(now);
      ASSERT_TRUE(L.Ok) << L.Error;
      EXPECT_EQ(CountTagChunks(L), 1);
      EXPECT_EQ(FramesIn(now)["TIT2"], c.frames[0].Text);
    }
  }
}

TEST(ContainerSave, ChunkWithoutATagIsReusedNotDoubled) {
  TempDir dir;
  std::string path = dir.File("empty.wav");
  // A tag chunk of 21 zero bytes holds no tag; LIST after it must stay the last chunk, so the save
  // has to reuse this chunk rather than append a second one.
  WriteFileBytes(path, MakeWave(1, 8000, 8, 20, {{"id3 ", Bytes(21, 0)}, {"LIST", Bytes(2, 'd')}}));
  ASSERT_EQ(SaveFile(path, kSmall), 0);
  Bytes now = ReadFileBytes(path);
  ChunkLayout L = CheckChunks(now);
  ASSERT_TRUE(L.Ok) << L.Error;
  EXPECT_EQ(CountTagChunks(L), 1);
  EXPECT_EQ(L.Chunks.back().ID, "LIST");
  EXPECT_EQ(FramesIn(now)["TIT2"], "Short");
}

// A reader that takes the second of two tag chunks would show the old values: a save leaves
// one, whether the new tag fits the first chunk's space or the chunk is resized.
TEST(ContainerSave, ASaveLeavesOneTagChunkWithTheNewValues) {
  const std::vector<TextFrame> first = {{"TIT2", "First"}, {"TALB", std::string(200, 'a')}};
  const std::vector<TextFrame> second = {{"TIT2", "Second"}};
  const struct {
    const char* First;
    const char* Second;
    std::vector<TextFrame> Frames;
  } cases[] = {
      {"ID3 ", "id3 ", kSmall},  // fits the first chunk
      {"id3 ", "ID3 ", kLarge},  // the first chunk grows
      {"id3 ", "id3 ", kSmall},
      {"ID3 ", "ID3 ", kLarge},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.First) + "/" + c.Second + " " + c.Frames[0].Text);
    // Two tag chunks under the spellings of the case, with LIST between them and "junk" after
    // both.
    const Bytes old = MakeWave(1, 8000, 16, 400,
                               {{c.First, BuildTag(first, 16)},
                                {"LIST", Bytes(7, 'b')},
                                {c.Second, BuildTag(second, 0)},
                                {"junk", Bytes(4, 'c')}});
    const std::string path = dir.File("two.wav");
    WriteFileBytes(path, old);
    ASSERT_EQ(SaveFile(path, c.Frames), 0);
    const Bytes now = ReadFileBytes(path);
    const ChunkLayout L = CheckChunks(now);
    ASSERT_TRUE(L.Ok) << L.Error;
    EXPECT_EQ(CountTagChunks(L), 1);
    ASSERT_NE(L.Find(c.First), nullptr);
    std::vector<std::string> order;
    for (const ChunkEntry& e : L.Chunks) order.push_back(e.ID);
    // The second tag chunk is gone and the other chunks keep their order, with the remaining tag
    // chunk under the first chunk's spelling.
    EXPECT_EQ(order, (std::vector<std::string>{"fmt ", "data", c.First, "LIST", "junk"}));
    EXPECT_EQ(FramesIn(now)["TIT2"], c.Frames[0].Text);

    // The same save on an in-memory copy of the old bytes must produce the bytes written to disk.
    TMemoryStream s(old.data(), old.size());
    ASSERT_EQ(SaveTagToContainerStream(s, NewSize(c.Frames), 4096, SerializerFor(c.Frames)), 0);
    EXPECT_EQ(s.Bytes(), now);

    // Independent readers cross-check the result; Mutagen is consulted only when it is installed.
    TagLib::RIFF::WAV::File wav(path.c_str());
    ASSERT_TRUE(wav.isValid());
    EXPECT_EQ(wav.ID3v2Tag()->title().to8Bit(true), c.Frames[0].Text);
    if (HaveMutagen()) EXPECT_EQ(MutagenTextFrames(path)["TIT2"], c.Frames[0].Text);
  }
}

TEST(ContainerSave, OddLastChunkWithoutPadByteGetsOneBeforeTheNewChunk) {
  TempDir dir;
  // 11 bytes of 8-bit mono data leave the data chunk odd, followed by its pad byte.
  Bytes old = MakeWave(1, 8000, 8, 11);
  old.pop_back();  // the data chunk's pad byte
  // Keeps the RIFF size consistent after the pad byte is dropped.
  PutLE32(old, 4, static_cast<uint32_t>(old.size() - 8));
  std::string path = dir.File("nopad.wav");
  WriteFileBytes(path, old);
  ASSERT_EQ(SaveFile(path, kSmall), 0);
  Bytes now = ReadFileBytes(path);
  ChunkLayout L = CheckChunks(now);
  ASSERT_TRUE(L.Ok) << L.Error;
  ASSERT_EQ(L.Chunks.size(), 3u);
  // The new chunk starts one byte past the old end, the pad byte the save inserted.
  EXPECT_EQ(L.Chunks[2].Offset, old.size() + 1);
  // From offset 8 on the old bytes are unchanged; only the RIFF size at offset 4 differs.
  EXPECT_EQ(Slice(now, 8, old.size()), Slice(old, 8, old.size()));
}

TEST(ContainerSave, AiffAndAifcAddAndReplaceTheirChunk) {
  TempDir dir;
  for (bool aifc : {false, true}) {
    SCOPED_TRACE(aifc ? "AIFC" : "AIFF");
    // AIFF chunks are written as "ID3 " with big-endian sizes.
    Bytes old = MakeAiff(1, 8000, 8, 33, aifc);  // odd SSND data: a pad byte already there
    std::string path = dir.File("a.aif");
    WriteFileBytes(path, old);
    ASSERT_EQ(SaveFile(path, kSmall), 0);
    uint32_t size = NewSize(kSmall) + 4096;
    size += size & 1;
    Bytes tag = BuildTag(kSmall, 4096);
    tag.resize(size, 0);
    Bytes expected = Cat({old, Chunk("ID3 ", size, true), tag});
    PutBE32(expected, 4, static_cast<uint32_t>(expected.size() - 8));
    Bytes now = ReadFileBytes(path);
    EXPECT_EQ(now, expected);

    // kLarge fits into the 4096 bytes of padding, so the file length does not change.
    ASSERT_EQ(SaveFile(path, kLarge), 0);  // fits into the first tag's padding
    now = ReadFileBytes(path);
    EXPECT_EQ(now.size(), expected.size());
    ASSERT_EQ(SaveFile(path, {{"TIT2", std::string(6000, 'y')}}), 0);  // grows
    now = ReadFileBytes(path);
    ChunkLayout L = CheckChunks(now);
    ASSERT_TRUE(L.Ok) << L.Error;
    EXPECT_EQ(L.Form, aifc ? "AIFC" : "AIFF");
    EXPECT_EQ(CountTagChunks(L), 1);
    // Unpadded tag size plus 4096 padding plus one byte to make the odd sum even.
    EXPECT_EQ(L.Find("ID3 ")->Size, 6021u + 4096u + 1);
    EXPECT_EQ(FramesIn(now)["TIT2"], std::string(6000, 'y'));
  }
}

TEST(ContainerSave, Rf64KeepsItsMarkerAndUpdatesTheDs64RiffSize) {
  TempDir dir;
  std::string path = dir.File("r.wav");
  // The RF64 file is produced with ffmpeg, which must be installed.
  ASSERT_TRUE(MakeMedia("sine=d=0.5", "-ac 2 -rf64 always", path)) << "ffmpeg is needed";
  Bytes old = ReadFileBytes(path);
  ASSERT_TRUE(CheckChunks(old).Ok);
  ASSERT_EQ(SaveFile(path, kSmall), 0);
  uint32_t size = NewSize(kSmall) + 4096;
  size += size & 1;
  Bytes tag = BuildTag(kSmall, 4096);
  tag.resize(size, 0);
  Bytes expected = Cat({old, Chunk("id3 ", size, false), tag});
  // The 64-bit RIFF size in ds64 at offset 20 takes the new file length minus 8.
  PutLE64(expected, 20, expected.size() - 8);
  Bytes now = ReadFileBytes(path);
  EXPECT_EQ(now, expected);
  EXPECT_EQ(GetLE64(now, 28), GetLE64(old, 28)) << "the data size stays";
  EXPECT_EQ(GetLE64(now, 36), GetLE64(old, 36)) << "the sample count stays";
  // The 32-bit RIFF size stays all ones, so the file remains RF64.
  EXPECT_EQ(std::memcmp(&now[4], "\xFF\xFF\xFF\xFF", 4), 0);
}

TEST(ContainerSave, DsfTagGoesToTheMetadataPointer) {
  TempDir dir;
  std::string path = dir.File("a.dsf");
  Bytes old = MakeDsf(2, 2822400, 40000);
  WriteFileBytes(path, old);
  ASSERT_EQ(SaveFile(path, kSmall), 0);
  Bytes tag = BuildTag(kSmall, 0);
  // In DSF the tag is appended without padding or chunk header.
  Bytes expected = Cat({old, tag});
  // Offset 12 holds the whole file size, offset 20 the pointer to where the tag begins, here the
  // old end of the file.
  PutLE64(expected, 12, expected.size());
  PutLE64(expected, 20, old.size());
  Bytes now = ReadFileBytes(path);
  EXPECT_EQ(now, expected);

  // Replaced by a larger and then a smaller tag, with bytes after the tag kept after it.
  Bytes trailer = {'t', 'r', 'a', 'i', 'l'};
  // Bytes after the tag, which both following saves must keep directly after the new tag.
  Bytes withTrailer = Cat({now, trailer});
  WriteFileBytes(path, withTrailer);
  ASSERT_EQ(SaveFile(path, kLarge), 0);
  Bytes large = BuildTag(kLarge, 0);
  // A larger tag pushes the trailer back; the pointer at 20 still names the old end of the audio
  // part.
  expected = Cat({old, large, trailer});
  PutLE64(expected, 12, old.size() + large.size());
  PutLE64(expected, 20, old.size());
  EXPECT_EQ(ReadFileBytes(path), expected);
  ASSERT_EQ(SaveFile(path, kSmall), 0);
  expected = Cat({old, tag, trailer});
  PutLE64(expected, 12, old.size() + tag.size());
  PutLE64(expected, 20, old.size());
  EXPECT_EQ(ReadFileBytes(path), expected);
}

TEST(ContainerSave, RefusedSavesLeaveTheFileAsItWas) {
  TempDir dir;
  const Bytes tag = BuildTag(kSmall, 0);
  // Overwrites the size of the first chunk found with id; the file itself keeps its length.
  auto withSize = [](Bytes b, const char* id, uint32_t size, bool be) {
    size_t at = Find4(b, id);
    if (be)
      PutBE32(b, at + 4, size);
    else
      PutLE32(b, at + 4, size);
    return b;
  };
  // The form type sits at offset 8; ffff sets the 32-bit size to all ones, as an RF64 file has it.
  auto withForm = [](Bytes b, const char* form, bool ffff) {
    std::memcpy(&b[8], form, 4);
    if (ffff) std::memset(&b[4], 0xFF, 4);
    return b;
  };
  // A WAVE file renamed to RF64, which therefore has no ds64 chunk.
  Bytes rf64 = MakeWave(1, 8000, 8, 10);
  std::memcpy(rf64.data(), "RF64", 4);
  Bytes dsf = MakeDsf(1, 2822400, 1000);
  // dsfLong claims one byte more than the file holds; dsfIntoAudio sets the metadata pointer to
  // 200, which the case name places inside the audio.
  Bytes dsfLong = dsf, dsfIntoAudio = dsf;
  PutLE64(dsfLong, 12, dsf.size() + 1);
  PutLE64(dsfIntoAudio, 20, 200);
  Bytes mp3 = {0xFF, 0xFB, 0x90, 0x00};
  mp3.resize(2000, 0);

  struct Case {
    const char* name;
    Bytes file;
    int expected;
    // nullptr selects SerializerFor(kSmall) in the loop below.
    TTagSerializer serializer = nullptr;
  };
  // Each case pairs a file with the return code expected; a failing serializer's own code (6 or 8)
  // comes back unchanged.
  const std::vector<Case> cases = {
      {"WAVE chunk past the end", withSize(MakeWave(1, 8000, 8, 10), "data", 5000, false), 7},
      {"RIFF but not WAVE", withForm(MakeWave(1, 8000, 8, 10), "AVI ", false), 9},
      {"RIFF WebP", withForm(MakeWave(1, 8000, 8, 10), "WEBP", false), 9},
      {"RIFF CDXA", withForm(MakeWave(1, 8000, 8, 10), "CDXA", false), 9},
      {"RF64 but not WAVE", withForm(rf64, "AVI ", true), 9},
      {"RF64 with a 32-bit size but not WAVE", withForm(rf64, "AVI ", false), 9},
      {"RF64 without ds64", withForm(rf64, "WAVE", true), 7},
      {"AIFF chunk past the end", withSize(MakeAiff(1, 8000, 8, 10), "SSND", 99999, true), 7},
      {"FORM but not AIFF", withForm(MakeAiff(1, 8000, 8, 10), "8SVX", false), 9},
      {"DSF longer than the file", dsfLong, 7},
      {"DSF pointer into the audio", dsfIntoAudio, 7},
      {"not a container", mp3, 9},
      {"tag writer fails", MakeWave(1, 8000, 8, 10), 6,
       [](uint32_t, std::vector<uint8_t>&) { return 6; }},
      {"tag of the wrong size", MakeAiff(1, 8000, 8, 10), 65535,
       [](uint32_t p, std::vector<uint8_t>& out) {
         // Writes one byte more than the NewSize(kSmall) + p the save was told to expect.
         out = BuildTag(kSmall, p + 1);
         return 0;
       }},
      {"DSF tag writer fails", dsf, 8, [](uint32_t, std::vector<uint8_t>&) { return 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("refused.bin");
    WriteFileBytes(path, c.file);
    auto before = Listing(dir.Path());
    TTagSerializer ser = c.serializer ? c.serializer : SerializerFor(kSmall);
    EXPECT_EQ(SaveTagToContainerFile(path, NewSize(kSmall), 4096, ser), c.expected);
    // A refused save leaves the file byte for byte as it was and adds or removes no file in the
    // folder.
    EXPECT_EQ(ReadFileBytes(path), c.file);
    EXPECT_EQ(Listing(dir.Path()), before);

    // The stream save must refuse with the same code and leave the buffer untouched.
    TMemoryStream s(c.file.data(), c.file.size());
    EXPECT_EQ(SaveTagToContainerStream(s, NewSize(kSmall), 4096, ser), c.expected);
    EXPECT_EQ(s.Bytes(), c.file);
  }
  // A missing file, a directory and an empty path all give the same code.
  EXPECT_EQ(SaveFile(dir.File("missing.wav"), kSmall), 4);
  EXPECT_EQ(SaveFile(dir.Path(), kSmall), 4);
  EXPECT_EQ(SaveFile("", kSmall), 4);
}

// A tag header the reader refuses (a version it does not know, a flag its version lacks) is
// not saved over: the save gives the reader's code and leaves every byte. A removal takes a
// tag chunk whole, whatever it holds; a DSF tag's end is known only from its header, so its
// removal is refused as well.
TEST(ContainerSave, TagsTheReaderRefusesAreNotSavedOver) {
  // Byte 3 of an ID3v2 header is the major version and byte 5 its flags.
  const auto damaged = [](int major, int flags) {
    Bytes tag = BuildTag(kLarge, 40);
    tag[3] = static_cast<uint8_t>(major);
    tag[5] = static_cast<uint8_t>(flags);
    return tag;
  };
  const struct {
    const char* Name;
    Bytes File;
    int Code;
    bool Chunk;  // the tag stands in a chunk
  } cases[] = {
      {"WAVE, version byte 0xFF", MakeWave(1, 8000, 8, 50, {{"id3 ", damaged(0xFF, 0)}, {"LIST", Bytes(4, 'b')}}), 8,
       true},
      {"AIFF, a 2.3 flag of no meaning", MakeAiff(1, 8000, 8, 50, false, {{"ID3 ", damaged(3, 0x02)}}), 7, true},
      {"DSF, version byte 0x80", MakeDsf(1, 2822400, 4000, damaged(0x80, 0)), 8, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("damaged.bin");
    WriteFileBytes(path, c.File);
    TID3v2Tag tag;
    // Loading reports the reader's code, and the save and stream save below must report that same
    // code.
    EXPECT_EQ(tag.LoadFromFile(path), c.Code);
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New"));
    EXPECT_EQ(tag.SaveToFile(path), c.Code);
    EXPECT_EQ(ReadFileBytes(path), c.File);
    TMemoryStream stream(c.File.data(), c.File.size());
    EXPECT_EQ(tag.SaveToStream(stream), c.Code);
    EXPECT_EQ(stream.Bytes(), c.File);

    // Chunked tags are removed whole with success; the DSF removal gives the reader's code and
    // leaves the file.
    EXPECT_EQ(RemoveID3v2TagFromFile(path), c.Chunk ? 0 : c.Code);
    const Bytes left = ReadFileBytes(path);
    if (c.Chunk) {
      const ChunkLayout L = CheckChunks(left);
      ASSERT_TRUE(L.Ok) << L.Error;
      EXPECT_EQ(CountTagChunks(L), 0);
    } else {
      EXPECT_EQ(left, c.File);
    }
  }
}

// A file that ends inside its tag chunk shows the tag's whole frames, as a tag cut off at the
// start of an MP3 does; the container is damaged, so a save and a removal refuse it and keep
// every byte.
TEST(ContainerSave, ATagChunkCutByTheEndOfTheFileShowsItsWholeFrames) {
  const Bytes tag = BuildTag(kLarge, 0);
  const struct {
    const char* Name;
    Bytes Whole;
  } cases[] = {
      {"WAVE", MakeWave(1, 8000, 8, 50, {{"LIST", Bytes(4, 'b')}, {"id3 ", tag}})},
      {"AIFF", MakeAiff(1, 8000, 8, 50, false, {{"ID3 ", tag}})},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Keeps only the first 80 of the last tag.size() bytes, so the file ends inside the tag chunk.
    const Bytes file(c.Whole.begin(), c.Whole.end() - static_cast<std::ptrdiff_t>(tag.size()) + 80);
    const std::string path = dir.File("cut.bin");
    WriteFileBytes(path, file);
    TID3v2Tag loaded;
    ASSERT_EQ(loaded.LoadFromFile(path), 0);
    // Only TIT2 is whole within the bytes that remain.
    EXPECT_EQ(loaded.FrameCount, 1);
    EXPECT_EQ(loaded.GetUnicodeText("TIT2"), kLarge[0].Text);
    TID3v2Tag fresh;
    ASSERT_TRUE(fresh.SetUnicodeText("TIT2", "New"));
    EXPECT_EQ(fresh.SaveToFile(path), 7);
    EXPECT_EQ(RemoveID3v2TagFromFile(path), 7);
    EXPECT_EQ(ReadFileBytes(path), file);
  }
}

TEST(ContainerSave, StreamAndFileSavesMakeTheSameBytes) {
  TempDir dir;
  const std::vector<Bytes> files = {
      MakeWave(2, 44100, 16, 99, {{"ID3 ", BuildTag(kSmall, 3)}}),
      MakeAiff(2, 44100, 16, 99, true),
      MakeDsf(1, 2822400, 5000, BuildTag(kLarge, 0)),
  };
  for (const Bytes& f : files) {
    std::string path = dir.File("same");
    WriteFileBytes(path, f);
    ASSERT_EQ(SaveFile(path, kLarge), 0);
    TMemoryStream s(f.data(), f.size());
    // An arbitrary start position: the save must not depend on it and leaves the stream at 0.
    s.SetPosition(17);
    ASSERT_EQ(SaveTagToContainerStream(s, NewSize(kLarge), 4096, SerializerFor(kLarge)), 0);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(s.Bytes(), ReadFileBytes(path));
  }
}

TEST(ContainerSave, OtherFilesInTheFolderAndTheFileItselfAreRespected) {
  TempDir dir;
  const std::string song = dir.File("song.wav");
  WriteFileBytes(song, MakeWave(1, 8000, 8, 100));
  // Names that a careless save might take for its own temporary files.
  const Bytes precious = {'m', 'i', 'n', 'e'};
  // Decoy files whose bytes must survive the save.
  for (const char* name : {"song.tmp", "song.wav.tmp", ".song.wav.tmp"})
    WriteFileBytes(dir.File(name), precious);
  ::chmod(song.c_str(), 0640);
  // A relative link in the same folder; the save goes through it to song.wav.
  fs::create_symlink("song.wav", dir.File("link.wav"));
  auto before = Listing(dir.Path());

  ASSERT_EQ(SaveFile(dir.File("link.wav"), kSmall), 0);
  EXPECT_EQ(Listing(dir.Path()), before) << "no temporary file left behind";
  for (const char* name : {"song.tmp", "song.wav.tmp", ".song.wav.tmp"})
    EXPECT_EQ(ReadFileBytes(dir.File(name)), precious) << name;
  // The link stays a link and the tag lands in its target.
  EXPECT_TRUE(fs::is_symlink(dir.File("link.wav")));
  EXPECT_EQ(FramesIn(ReadFileBytes(song))["TIT2"], "Short");
  struct stat st {};
  ASSERT_EQ(::stat(song.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The 32-bit sizes of RIFF and FORM files stop at 4 GiB; RF64 files keep their sizes in 64 bits.
// Both files are sparse: only their headers and the tag take disk space.
TEST(ContainerSave, FourGibLimitAppliesTo32BitSizesOnly) {
  TempDir dir;
  // A data size just under 4 GiB, so adding a tag chunk cannot fit in the 32-bit RIFF size.
  const uint32_t big = 0xFFFFF000u;
  {
    Bytes head = MakeWave(1, 8000, 8, 0);
    // With zero samples the data chunk header is last, so its size field is the final four bytes.
    PutLE32(head, head.size() - 4, big);
    PutLE32(head, 4, static_cast<uint32_t>(head.size() - 8 + big));
    std::string path = dir.File("big.wav");
    WriteFileBytes(path, head);
    // Extends the file sparsely to the length its headers claim.
    fs::resize_file(path, head.size() + big);
    // The save fails with code 10 and leaves the file's length and header bytes unchanged.
    EXPECT_EQ(SaveFile(path, kSmall), 10);
    EXPECT_EQ(fs::file_size(path), head.size() + big);
    TFileStream f;
    ASSERT_TRUE(f.Open(path, O_RDONLY));
    Bytes after(head.size());
    ASSERT_TRUE(f.ReadBuffer(after.data(), after.size()));
    EXPECT_EQ(after, head);
  }
  {
    // 5 GiB of audio, past any 32-bit size.
    const uint64_t audio = 5ull << 30;
    std::string path = dir.File("big.rf64");
    ASSERT_TRUE(MakeMedia("sine=d=0.1", "-ac 2 -f wav -rf64 always", path));
    Bytes head = ReadFileBytes(path);
    size_t data = Find4(head, "data");
    // Keeps everything up to and including the data chunk header, whose 32-bit size the ds64
    // values override.
    head.resize(data + 8);
    PutLE64(head, 28, audio);                    // ds64 data size
    // Four bytes per sample frame, as the duration check at the end also assumes.
    PutLE64(head, 36, audio / 4);                // ds64 sample count
    PutLE64(head, 20, head.size() - 8 + audio);  // ds64 RIFF size
    WriteFileBytes(path, head);
    fs::resize_file(path, head.size() + audio);
    ASSERT_EQ(SaveFile(path, kSmall), 0);
    // The new tag chunk: unpadded tag plus 4096, made even.
    const uint64_t chunk = NewSize(kSmall) + 4096 + ((NewSize(kSmall) + 4096) & 1);
    // Header, audio, the new chunk's 8-byte header and its payload.
    const uint64_t size = head.size() + audio + 8 + chunk;
    EXPECT_EQ(fs::file_size(path), size);
    TFileStream f;
    ASSERT_TRUE(f.Open(path, O_RDONLY));
    Bytes now(head.size());
    ASSERT_TRUE(f.SetPosition(0) && f.ReadBuffer(now.data(), now.size()));
    EXPECT_EQ(GetLE64(now, 20), size - 8);
    EXPECT_EQ(GetLE64(now, 28), audio);
    // The first 20 bytes, including the all-ones 32-bit size, are unchanged.
    EXPECT_EQ(Slice(now, 0, 20), Slice(head, 0, 20));
    Bytes tail(8 + 10);
    ASSERT_TRUE(f.SetPosition(static_cast<int64_t>(head.size() + audio)) &&
                f.ReadBuffer(tail.data(), tail.size()));
    // The tag chunk starts right after the audio.
    EXPECT_EQ(Slice(tail, 0, 8), Chunk("id3 ", static_cast<uint32_t>(chunk), false));
    EXPECT_EQ(Slice(tail, 8, 18), Slice(BuildTag(kSmall, 4096), 0, 10));
    TContainerTagInfo info = FindContainerTag(f);
    EXPECT_FALSE(info.Damaged);
    EXPECT_TRUE(info.HasTag);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Under 64 MiB of allocated blocks shows the save did not fill the 5 GiB hole.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64u << 20) << "holes stay holes";
    // Duration is sample frames divided by 44100, allowed to be off by half a second.
    EXPECT_NEAR(ProbeDuration(path), audio / 4 / 44100.0, 0.5);
  }
}
