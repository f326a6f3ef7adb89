// Tags in WAVE, AIFF, AIFC, RF64 and DSF files against independent implementations: what we
// write, TagLib and mutagen read; what they write, we read and then save over. Every save keeps
// the container tidy and the audio bit for bit (ffmpeg's packet MD5) with its duration.
#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tstring.h>
#include <taglib/wavfile.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"

using namespace ctest;
using Frames = std::map<std::string, std::string>;

namespace {

// How one test file is made and which independent readers check it; the taglib and mutagen flags
// choose both the reads that are compared and the writers used in TheyWriteWeReadAndSaveOver.
struct Format {
  const char* name;
  const char* file;
  const char* ffmpegArgs;  // nullptr: written by our own DSF writer
  TSourceFileType kind;
  bool taglib;
  bool mutagen;
};

// The 8-bit mono case is cut at sample 5513, so its data chunk holds 5513 one-byte samples, an odd
// size that needs a pad byte; RF64 is checked only by our own reader and ffmpeg, and DSF by
// mutagen.
const Format kFormats[] = {
    {"WAVE", "a.wav", "-ac 2 -c:a pcm_s16le", sftWAVE, true, true},
    {"WAVE 8-bit, odd data", "b.wav", "-ac 1 -ar 11025 -c:a pcm_u8 -af atrim=end_sample=5513",
     sftWAVE, true, true},
    {"AIFF", "c.aiff", "-ac 2 -c:a pcm_s16be", sftAIFF, true, true},
    {"AIFC", "d.aif", "-ac 1 -c:a pcm_f32be -f aiff", sftAIFF, true, true},
    {"RF64", "e.wav", "-ac 2 -f wav -rf64 always", sftRF64, false, false},
    {"DSF", "f.dsf", nullptr, sftDSF, false, true},
};

// The title holds multi-byte UTF-8 sequences, so a reader that gets its text encoding wrong shows
// up as a mismatch.
const Frames kOurs = {{"TIT2", "T\xC3\xAFtle \xE2\x9C\x93 \xE9\xA2\x98"},
                      {"TPE1", "Artist"},
                      {"TALB", "Album"}};

// Returns an empty path when ffmpeg fails, which SetUp then asserts against; DSF is built in
// memory, since ffmpeg is not used to write it.
std::string Make(const TempDir& dir, const Format& f) {
  std::string path = dir.File(f.file);
  if (f.ffmpegArgs) {
    if (!MakeMedia("sine=f=440:d=1", f.ffmpegArgs, path)) return "";
  } else {
    WriteFileBytes(path, MakeDsf(2, 2822400, 2822400));
  }
  return path;
}

// TagLib's text frames in the same shape as OurFrames; a file that is not valid or has no ID3v2
// tag gives an empty map, so the comparison then fails instead of crashing.
Frames TagLibFrames(const std::string& path, TSourceFileType kind) {
  Frames out;
  auto collect = [&out](TagLib::ID3v2::Tag* tag) {
    for (const auto& [id, list] : tag->frameListMap()) {
      std::string name(id.data(), id.size());
      // Only the first frame of each ID is taken, matching a map that holds one value per ID.
      if (name[0] == 'T' && name != "TXXX" && !list.isEmpty())
        out[name] = list.front()->toString().to8Bit(true);
    }
  };
  if (kind == sftWAVE) {
    TagLib::RIFF::WAV::File f(path.c_str());
    if (f.isValid() && f.hasID3v2Tag()) collect(f.ID3v2Tag());
  } else {
    TagLib::RIFF::AIFF::File f(path.c_str());
    if (f.isValid() && f.hasID3v2Tag()) collect(f.tag());
  }
  return out;
}

// Writes the frames with TagLib as ID3v2.3 when version is 3 and as 2.4 otherwise, returning
// TagLib's save result.
bool TagLibWrite(const std::string& path, TSourceFileType kind, const Frames& frames,
                 int version) {
  auto fill = [&frames](TagLib::ID3v2::Tag* tag) {
    for (const auto& [id, text] : frames) {
      TagLib::ByteVector fid(id.c_str(), 4);
      // Frames of that ID are removed first, so addFrame leaves exactly one frame per ID.
      tag->removeFrames(fid);
      // The tag takes ownership of the frame once addFrame is called.
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame(fid, TagLib::String::UTF8);
      frame->setText(TagLib::String(text, TagLib::String::UTF8));
      tag->addFrame(frame);
    }
  };
  const auto v = version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4;
  if (kind == sftWAVE) {
    TagLib::RIFF::WAV::File f(path.c_str());
    fill(f.ID3v2Tag());
    return f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers, v);
  }
  TagLib::RIFF::AIFF::File f(path.c_str());
  fill(f.tag());
  return f.save(v);
}

// The same filter as TagLibFrames, so the two maps compare key for key.
Frames OurFrames(TID3v2Tag& tag) {
  Frames out;
  for (int i = 0; i < tag.FrameCount; ++i) {
    std::string id = FrameIDToString(tag.Frames[i]->ID);
    if (id[0] == 'T' && id != "TXXX") out[id] = tag.GetUnicodeText(i);
  }
  return out;
}

// What stays true after every save: the container's sizes, the DSF header, one tag only,
// and the audio as ffmpeg sees it.
void CheckContainer(const std::string& path, TSourceFileType kind, const std::string& md5,
                    double duration) {
  // These checks run after every save in this file, whichever tool wrote the tag before it.
  Bytes file = ReadFileBytes(path);
  if (kind == sftDSF) {
    TMemoryStream s(file.data(), file.size());
    TContainerTagInfo info = FindContainerTag(s);
    EXPECT_FALSE(info.Damaged);
    EXPECT_EQ(info.DSFTotalSize, file.size());
    // A DSF tag must start right where the audio ends and run to the end of the file.
    EXPECT_EQ(info.DSFMetadataPointer, info.DSFAudioEnd);
    EXPECT_EQ(info.DSFMetadataPointer + info.TagSize, file.size());
  } else {
    ChunkLayout L = CheckChunks(file);
    ASSERT_TRUE(L.Ok) << L.Error;
    int tags = 0;
    // Either spelling counts, so a save that left an old chunk under the other spelling still
    // fails.
    for (const ChunkEntry& c : L.Chunks) tags += c.ID == "id3 " || c.ID == "ID3 ";
    EXPECT_LE(tags, 1);
  }
  EXPECT_EQ(AudioMd5(path), md5);
  // ffprobe estimates a DSF file's duration from the file's size, so there the tag alone moves
  // it (mutagen's tags as much as ours); the packets' MD5 speaks for the audio.
  if (kind != sftDSF) {
    EXPECT_NEAR(ProbeDuration(path), duration, 1e-6);
  }
}

// Each test gets a fresh file in its own temporary directory, with its audio MD5 and duration
// recorded as the baseline for every save; a skip in SetUp also skips the test body.
class ContainerInterop : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    path = Make(dir, GetParam());
    ASSERT_FALSE(path.empty());
    md5 = AudioMd5(path);
    duration = ProbeDuration(path);
    ASSERT_FALSE(md5.empty());
    // The source is a one-second sine, so a duration under 0.1 s means the file came out wrong.
    ASSERT_GT(duration, 0.1);
  }
  TempDir dir;
  std::string path, md5;
  double duration = 0;
};

}  // namespace

TEST_P(ContainerInterop, WeWriteTheyRead) {
  const Format& f = GetParam();
  TID3v2Tag tag;
  // A fresh file has no tag, yet the load must still recognise the container.
  EXPECT_EQ(tag.LoadFromFile(path), ID3V2LIBRARY_ERROR_NO_TAG_FOUND);
  EXPECT_EQ(tag.SourceFileType(), f.kind);
  // Written, then rewritten larger (past the padding) and smaller again.
  for (const std::string& artist : {std::string("Artist"), std::string(6000, 'a'), std::string("b")}) {
    SCOPED_TRACE(artist.size());
    // Every round starts again from kOurs and sets all three frames on the same tag object, so
    // only the artist's length changes between saves.
    Frames frames = kOurs;
    frames["TPE1"] = artist;
    for (const auto& [id, text] : frames) {
      ASSERT_TRUE(tag.SetUnicodeText(id, text));
    }
    ASSERT_EQ(tag.SaveToFile(path), 0);
    CheckContainer(path, f.kind, md5, duration);
    if (f.mutagen) {
      EXPECT_EQ(MutagenTextFrames(path), frames);
    }
    if (f.taglib) {
      EXPECT_EQ(TagLibFrames(path, f.kind), frames);
    }
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(again.SourceFileType(), f.kind);
    EXPECT_EQ(OurFrames(again), frames);
  }
}

TEST_P(ContainerInterop, TheyWriteWeReadAndSaveOver) {
  const Format& f = GetParam();
  if (!f.mutagen && !f.taglib) GTEST_SKIP() << "neither TagLib nor mutagen writes " << f.name;
  struct Writer {
    const char* name;
    bool usable;
    std::function<bool(const std::string&, const Frames&, int)> write;
  };
  // mutagen is used only when the format allows it and it is installed; the TagLib lambda holds f
  // by reference to pass its kind.
  const Writer writers[] = {
      {"mutagen", f.mutagen && HaveMutagen(),
       [](const std::string& p, const Frames& fr, int v) { return MutagenWriteTextFrames(p, fr, v); }},
      {"TagLib", f.taglib,
       [&f](const std::string& p, const Frames& fr, int v) { return TagLibWrite(p, f.kind, fr, v); }},
  };
  const Frames theirs = {{"TIT2", "Their title \xC3\xA9"}, {"TALB", "Their album"}};
  for (const Writer& w : writers) {
    if (!w.usable) continue;
    for (int version : {3, 4}) {
      SCOPED_TRACE(std::string(w.name) + " v2." + std::to_string(version));
      // Each writer and version gets a freshly made file, so no tag from an earlier round is read.
      std::string p = Make(dir, f);
      ASSERT_TRUE(w.write(p, theirs, version));
      Bytes written = ReadFileBytes(p);
      TMemoryStream s(written.data(), written.size());
      TContainerTagInfo info = FindContainerTag(s);
      ASSERT_TRUE(info.HasTag);
      // The chunk ID the other tool chose is recorded, so the save can be checked to keep it.
      const std::string spelling(info.TagChunkID, 4);

      TID3v2Tag tag;
      ASSERT_EQ(tag.LoadFromFile(p), 0);
      // The version and offset we read must match what the other tool wrote and where
      // FindContainerTag found it.
      EXPECT_EQ(tag.MajorVersion, version);
      EXPECT_EQ(tag.Position(), info.TagOffset);
      EXPECT_EQ(OurFrames(tag), theirs);

      // A 5000-character artist is added beside the frames they wrote; the expected map below then
      // holds all three.
      ASSERT_TRUE(tag.SetUnicodeText("TPE1", std::string(5000, 'z')));
      ASSERT_EQ(tag.SaveToFile(p), 0);
      CheckContainer(p, f.kind, md5, duration);
      Frames expected = theirs;
      expected["TPE1"] = std::string(5000, 'z');
      if (f.mutagen) {
        EXPECT_EQ(MutagenTextFrames(p), expected);
      }
      if (f.taglib) {
        EXPECT_EQ(TagLibFrames(p, f.kind), expected);
      }
      Bytes saved = ReadFileBytes(p);
      TMemoryStream s2(saved.data(), saved.size());
      TContainerTagInfo after = FindContainerTag(s2);
      // DSF has no tag chunk ID, so the spelling is compared only for chunked containers.
      if (f.kind != sftDSF) {
        EXPECT_EQ(std::string(after.TagChunkID, 4), spelling);
      }
    }
  }
}

// Non-alphanumeric characters become '_', e.g. "WAVE 8-bit, odd data" becomes
// "WAVE_8_bit__odd_data".
INSTANTIATE_TEST_SUITE_P(Formats, ContainerInterop, ::testing::ValuesIn(kFormats),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A WAVE file may carry its tag under either spelling; both are found, and a save replaces the
// chunk under the spelling it had.
TEST(ContainerInteropSpelling, BothWaveChunkSpellingsAreReadAndKept) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir dir;
  for (const char* spelling : {"id3 ", "ID3 "}) {
    SCOPED_TRACE(spelling);
    std::string p = dir.File("s.wav");
    ASSERT_TRUE(MakeMedia("sine=d=0.3", "-c:a pcm_s16le", p));
    ASSERT_TRUE(MutagenWriteTextFrames(p, {{"TIT2", "Spelled"}}, 3));
    Bytes b = ReadFileBytes(p);
    TMemoryStream s(b.data(), b.size());
    TContainerTagInfo info = FindContainerTag(s);
    ASSERT_TRUE(info.HasTagChunk);
    // Both spellings are four bytes long, so overwriting the ID in place leaves every size field
    // valid.
    std::memcpy(&b[info.TagChunkOffset], spelling, 4);
    WriteFileBytes(p, b);

    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(p), 0);
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Spelled");
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", std::string(300, 'q')));
    ASSERT_EQ(tag.SaveToFile(p), 0);
    Bytes saved = ReadFileBytes(p);
    ChunkLayout L = CheckChunks(saved);
    ASSERT_TRUE(L.Ok) << L.Error;
    // The save must keep the spelling that was on disk, and leave exactly one tag chunk.
    ASSERT_NE(L.Find(spelling), nullptr);
    int tags = 0;
    for (const ChunkEntry& c : L.Chunks) tags += c.ID == "id3 " || c.ID == "ID3 ";
    EXPECT_EQ(tags, 1);
    EXPECT_EQ(MutagenTextFrames(p)["TIT2"], std::string(300, 'q'));
    EXPECT_EQ(TagLibFrames(p, sftWAVE)["TIT2"], std::string(300, 'q'));
  }
}

namespace {

// ffprobe's title and album of a file, from the container's tags.
Frames ProbedTitleAndAlbum(const std::string& path) {
  // Each "key=value" line becomes an entry, its key lower-cased and stripped of a "tag:" prefix;
  // lines without '=' are skipped, and a repeated key keeps its last value.
  const std::string out = Run("ffprobe -v error -show_entries format_tags=title,album "
                              "-of default=nw=1 " + Quote(path));
  Frames values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key.rfind("tag:", 0) == 0) key = key.substr(4);
    values[key] = line.substr(eq + 1);
  }
  return values;
}

// A tag chunk that is empty or holds no tag, in front of one that does: the tag is the second
// chunk's, as ffprobe reads it, and a save keeps its frames in the one tag chunk it leaves.
TEST(ContainerInteropTwoChunks, TheFirstChunkHoldingATagIsTheTag) {
  if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is needed";
  const Bytes inner = BuildTag({{"TIT2", "Second"}, {"TALB", "Album"}}, 32);
  const struct {
    const char* Name;
    bool Aiff;
    std::vector<std::pair<std::string, Bytes>> Chunks;
  } cases[] = {
      {"WAVE, empty id3 then ID3", false, {{"id3 ", {}}, {"ID3 ", inner}}},
      {"WAVE, id3 of zeros then id3", false, {{"id3 ", Bytes(40, 0)}, {"LIST", Bytes(6, 'l')}, {"id3 ", inner}}},
      {"WAVE, ID3 of text then id3", false, {{"ID3 ", Bytes(17, 'x')}, {"id3 ", inner}}},
      {"AIFF, empty ID3 then ID3", true, {{"ID3 ", {}}, {"ID3 ", inner}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File(c.Aiff ? "two.aif" : "two.wav");
    WriteFileBytes(path, c.Aiff ? MakeAiff(1, 8000, 16, 800, false, c.Chunks)
                                : MakeWave(1, 8000, 16, 800, c.Chunks));
    // ffmpeg's AIFF reader looks into the first tag chunk only.
    if (!c.Aiff) {
      ASSERT_EQ(ProbedTitleAndAlbum(path)["title"], "Second");
    }
    const std::string audio = AudioMd5(path);

    TID3v2Tag tag;
    ASSERT_EQ(tag.LoadFromFile(path), 0);
    EXPECT_EQ(tag.GetUnicodeText("TIT2"), "Second");
    EXPECT_EQ(tag.GetUnicodeText("TALB"), "Album");
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Saved"));
    ASSERT_EQ(tag.SaveToFile(path), 0);

    // Exactly one tag chunk may remain; because ffmpeg's AIFF reader reads only the first tag
    // chunk, ffprobe seeing the new title below shows the frames landed in the chunk that is left.
    const ChunkLayout L = CheckChunks(ReadFileBytes(path));
    ASSERT_TRUE(L.Ok) << L.Error;
    int tags = 0;
    for (const ChunkEntry& e : L.Chunks) tags += e.ID == "id3 " || e.ID == "ID3 ";
    EXPECT_EQ(tags, 1);
    const Frames probed = ProbedTitleAndAlbum(path);
    // A missing key yields an empty string, so the check fails with a message instead of at()
    // throwing.
    EXPECT_EQ(probed.count("title") ? probed.at("title") : "", "Saved");
    EXPECT_EQ(probed.count("album") ? probed.at("album") : "", "Album");
    if (HaveMutagen()) {
      Frames m = MutagenTextFrames(path);
      EXPECT_EQ(m["TIT2"], "Saved");
      EXPECT_EQ(m["TALB"], "Album");
    }
    // The save must not touch the audio packets.
    EXPECT_EQ(AudioMd5(path), audio);
  }
}

}  // namespace
