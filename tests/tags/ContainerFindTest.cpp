// Finding the tag in WAVE, RF64, AIFF/AIFC and DSF files built here byte by byte, and walks
// over damaged containers that must end without reading past the data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"

using namespace ctest;

namespace {

const std::vector<TextFrame> kFrames = {{"TIT2", "Title"}, {"TPE1", "Artist"}};

TContainerTagInfo Find(const Bytes& file) {
  TMemoryStream s(file.data(), file.size());
  s.SetPosition(3);
  TContainerTagInfo info = FindContainerTag(s);
  EXPECT_EQ(s.Position(), 3) << "the position is restored";
  return info;
}

// Searches the bytes for the first occurrence of a four-character code.
int64_t Offset(const Bytes& file, const char* id) {
  for (size_t i = 0; i + 4 <= file.size(); ++i)
    if (std::memcmp(&file[i], id, 4) == 0) return static_cast<int64_t>(i);
  return -1;
}

Bytes Rf64(const Bytes& wave) {
  // Turns a WAVE file of fmt and data into RF64: ds64 first, sizes of -1 in the 32-bit fields.
  Bytes out(wave.begin(), wave.begin() + 12);
  std::memcpy(out.data(), "RF64", 4);
  std::memset(&out[4], 0xFF, 4);
  Bytes ds64 = {'d', 's', '6', '4', 28, 0, 0, 0};
  ds64.resize(8 + 28, 0);
  out.insert(out.end(), ds64.begin(), ds64.end());
  out.insert(out.end(), wave.begin() + 12, wave.end());
  int64_t data = Offset(out, "data");
  uint32_t dataSize;
  std::memcpy(&dataSize, &out[data + 4], 4);
  std::memset(&out[data + 4], 0xFF, 4);
  uint64_t riff = out.size() - 8, samples = dataSize / 4;
  uint64_t ds = dataSize;
  std::memcpy(&out[20], &riff, 8);
  std::memcpy(&out[28], &ds, 8);
  std::memcpy(&out[36], &samples, 8);
  return out;
}

}  // namespace

TEST(ContainerFind, FindsTheTagInEveryContainer) {
  const Bytes tag = BuildTag(kFrames, 100);
  const Bytes odd = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    Bytes file;
    TSourceFileType kind;
    const char* chunkID;
  };
  const std::vector<Case> cases = {
      {"WAVE id3", MakeWave(2, 44100, 16, 100, {{"id3 ", tag}}), sftWAVE, "id3 "},
      {"WAVE ID3", MakeWave(2, 44100, 16, 100, {{"ID3 ", tag}}), sftWAVE, "ID3 "},
      {"WAVE odd chunk first", MakeWave(1, 8000, 8, 33, {{"LIST", odd}, {"id3 ", tag}}), sftWAVE,
       "id3 "},
      {"WAVE 18-byte fmt", MakeWave(1, 8000, 16, 10, {{"id3 ", tag}}, 18), sftWAVE, "id3 "},
      {"RF64", Rf64(MakeWave(2, 44100, 16, 101, {{"LIST", odd}, {"id3 ", tag}})), sftRF64, "id3 "},
      {"AIFF", MakeAiff(1, 8000, 16, 51, false, {{"ID3 ", tag}}), sftAIFF, "ID3 "},
      {"AIFC", MakeAiff(2, 44100, 16, 20, true, {{"ANNO", odd}, {"ID3 ", tag}}), sftAIFF, "ID3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TContainerTagInfo info = Find(c.file);
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_FALSE(info.Damaged);
    ASSERT_TRUE(info.HasTagChunk);
    ASSERT_TRUE(info.HasTag);
    int64_t chunk = Offset(c.file, c.chunkID);
    EXPECT_EQ(info.TagChunkOffset, chunk);
    EXPECT_EQ(std::string(info.TagChunkID, 4), c.chunkID);
    EXPECT_EQ(info.TagOffset, chunk + 8);
    EXPECT_EQ(info.TagChunkSize, tag.size());
    EXPECT_EQ(info.TagSize, tag.size());
    EXPECT_EQ(info.ChunksEnd, static_cast<int64_t>(c.file.size()));
    EXPECT_EQ(info.BodyEnd, static_cast<int64_t>(c.file.size()));
  }
}

TEST(ContainerFind, ReportsTheRf64SizesAndTheDsfFields) {
  const Bytes tag = BuildTag(kFrames, 0);
  Bytes rf64 = Rf64(MakeWave(2, 44100, 16, 1000, {{"id3 ", tag}}));
  TContainerTagInfo r = Find(rf64);
  EXPECT_TRUE(r.Has64BitSize);
  EXPECT_TRUE(r.HasDs64);
  EXPECT_EQ(r.SizeField, 0xFFFFFFFFu);
  EXPECT_EQ(r.Ds64RiffSize, rf64.size() - 8);
  EXPECT_EQ(r.ContainerSize, rf64.size() - 8);
  EXPECT_EQ(r.Ds64DataSize, 4000u);
  EXPECT_EQ(r.Ds64SampleCount, 1000u);
  EXPECT_EQ(r.Ds64DataOffset, 20);

  Bytes dsf = MakeDsf(2, 2822400, 28224, tag);
  TContainerTagInfo d = Find(dsf);
  EXPECT_EQ(d.Kind, sftDSF);
  EXPECT_FALSE(d.Damaged);
  EXPECT_EQ(d.DSFTotalSize, dsf.size());
  EXPECT_EQ(d.DSFMetadataPointer, dsf.size() - tag.size());
  EXPECT_EQ(d.DSFAudioEnd, dsf.size() - tag.size());
  EXPECT_TRUE(d.HasTag);
  EXPECT_EQ(d.TagOffset, static_cast<int64_t>(dsf.size() - tag.size()));
  EXPECT_EQ(d.TagSize, tag.size());

  TContainerTagInfo none = Find(MakeDsf(1, 2822400, 100));
  EXPECT_EQ(none.Kind, sftDSF);
  EXPECT_FALSE(none.Damaged);
  EXPECT_FALSE(none.HasTag);
  EXPECT_EQ(none.DSFMetadataPointer, 0u);
}

TEST(ContainerFind, UntaggedAndForeignData) {
  TContainerTagInfo wave = Find(MakeWave(1, 8000, 8, 10));
  EXPECT_EQ(wave.Kind, sftWAVE);
  EXPECT_FALSE(wave.HasTagChunk);
  EXPECT_FALSE(wave.Damaged);

  // A tag chunk without an "ID3" header is a chunk, not a tag.
  TContainerTagInfo empty = Find(MakeWave(1, 8000, 8, 10, {{"id3 ", Bytes(20, 0)}}));
  EXPECT_TRUE(empty.HasTagChunk);
  EXPECT_FALSE(empty.HasTag);

  for (const char* text : {"", "ID3", "RIF", "fLaC....", "\xFF\xFB\x90\x00"}) {
    Bytes b(text, text + std::strlen(text));
    EXPECT_EQ(Find(b).Kind, sftUnknown) << text;
  }
  // An AVI file is RIFF too, but holds no WAVE chunks to walk.
  Bytes avi = MakeWave(1, 8000, 8, 10, {{"id3 ", BuildTag(kFrames, 0)}});
  std::memcpy(&avi[8], "AVI ", 4);
  TContainerTagInfo a = Find(avi);
  EXPECT_EQ(a.Kind, sftWAVE);
  EXPECT_FALSE(a.HasTagChunk);
}

TEST(ContainerFind, DamagedChunksEndTheWalk) {
  const Bytes tag = BuildTag(kFrames, 0);
  struct Case {
    const char* name;
    Bytes file;
    bool damaged;
    bool tagFound;
  };
  // A chunk claiming more bytes than there are, placed before the tag.
  Bytes oversized = MakeWave(1, 8000, 8, 10, {{"junk", Bytes(10, 1)}, {"id3 ", tag}});
  int64_t junk = Offset(oversized, "junk");
  oversized[junk + 4] = 0xF8;
  oversized[junk + 5] = 0xFF;
  oversized[junk + 6] = 0xFF;
  oversized[junk + 7] = 0xFF;
  // Zero-sized chunks are walked one header at a time.
  Bytes zeros = MakeWave(1, 8000, 8, 10, {{"nul1", {}}, {"nul2", {}}, {"id3 ", tag}});
  // An odd-sized last chunk whose pad byte the file lacks.
  Bytes noPad = MakeWave(1, 8000, 8, 11, {{"id3 ", tag}});
  noPad.erase(noPad.begin() + Offset(noPad, "id3 "), noPad.end());
  noPad.pop_back();  // the pad byte after the 11 data bytes
  uint32_t riff = static_cast<uint32_t>(noPad.size() - 8);
  std::memcpy(&noPad[4], &riff, 4);
  // A RIFF size that cannot even hold the form type.
  Bytes tiny = MakeWave(1, 8000, 8, 10, {{"id3 ", tag}});
  std::memset(&tiny[4], 0, 4);
  // A RIFF size larger than the file: the chunks still end at the file's end.
  Bytes longRiff = MakeWave(1, 8000, 8, 10, {{"id3 ", tag}});
  longRiff[7] = 0x7F;
  // An RF64 file without its ds64 chunk.
  Bytes noDs64 = MakeWave(1, 8000, 8, 10, {{"id3 ", tag}});
  std::memcpy(noDs64.data(), "RF64", 4);
  std::memset(&noDs64[4], 0xFF, 4);

  const std::vector<Case> cases = {
      {"oversized", oversized, true, false},
      {"zero-sized", zeros, false, true},
      {"pad missing", noPad, false, false},
      {"tiny RIFF size", tiny, true, true},
      {"RIFF size past the end", longRiff, false, true},
      {"RF64 without ds64", noDs64, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TContainerTagInfo info = Find(c.file);
    EXPECT_EQ(info.Damaged, c.damaged);
    EXPECT_EQ(info.HasTag, c.tagFound);
    EXPECT_LE(info.ChunksEnd, static_cast<int64_t>(c.file.size()));
  }
  TContainerTagInfo np = Find(noPad);
  EXPECT_EQ(np.ChunksEnd, static_cast<int64_t>(noPad.size()));
  EXPECT_EQ(np.ChunksEnd % 2, 1) << "the new chunk must get a pad byte before it";
}

TEST(ContainerFind, DsfPointersOutsideTheFileOrIntoTheAudio) {
  Bytes dsf = MakeDsf(2, 2822400, 100000, BuildTag(kFrames, 0));
  struct Case {
    const char* name;
    uint64_t pointer;
    uint64_t total;
  };
  const uint64_t audioEnd = dsf.size() - BuildTag(kFrames, 0).size();
  const std::vector<Case> cases = {{"pointer past the end", dsf.size() + 10, dsf.size()},
                                   {"pointer into the audio", 100, dsf.size()},
                                   {"total past the end", audioEnd, dsf.size() + 1},
                                   {"total inside the audio", audioEnd, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = dsf;
    std::memcpy(&b[12], &c.total, 8);
    std::memcpy(&b[20], &c.pointer, 8);
    EXPECT_TRUE(Find(b).Damaged);
  }
}

// Every prefix of a tagged file and thousands of damaged copies: the walk always ends, reads
// nothing past the data (the sanitizer build watches) and reports only what is there.
TEST(ContainerFind, TruncatedAndMutatedFilesNeverBreakTheWalk) {
  const Bytes tag = BuildTag(kFrames, 7);
  const std::vector<Bytes> files = {
      MakeWave(1, 8000, 8, 9, {{"LIST", {'a'}}, {"id3 ", tag}}),
      Rf64(MakeWave(1, 8000, 16, 9, {{"id3 ", tag}})),
      MakeAiff(1, 8000, 8, 9, true, {{"ID3 ", tag}}),
      MakeDsf(1, 2822400, 64, tag),
  };
  std::mt19937 rng(1234);
  for (const Bytes& full : files) {
    for (size_t len = 0; len <= full.size(); ++len) {
      Bytes cut(full.begin(), full.begin() + static_cast<long>(len));
      TContainerTagInfo info = Find(cut);
      if (info.HasTag) {
        EXPECT_LE(info.TagOffset + 10, static_cast<int64_t>(len));
      }
    }
    for (int round = 0; round < 2000; ++round) {
      Bytes b = full;
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Mostly the headers and sizes, where damage matters.
        size_t at = rng() % std::min<size_t>(b.size(), rng() % 2 ? 64 : b.size());
        b[at] = static_cast<uint8_t>(rng());
      }
      TContainerTagInfo info = Find(b);
      EXPECT_LE(info.ChunksEnd, static_cast<int64_t>(b.size()));
    }
  }
}
