// A WAVE whose RIFF size field holds 0xFFFFFFFF, as writers that stream leave it since they
// cannot go back to fill it in. When its chunks are whole up to the end of the file, the file
// itself says how large the container is: a save and a removal that move chunks both write that
// true size (a marker grown or shrunk by the change would be neither the size nor the marker);
// a tag written over the old one's space moves nothing and leaves the header as it was. When
// the file ends in bytes that are no whole chunk, the size is not known, and both refuse alike,
// leaving every byte. Files that come out are checked by our own chunk walk, by ffmpeg (the
// audio bit for bit), TagLib and mutagen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/wavfile.h>

#include <cstring>
#include <filesystem>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Containers.h"

using namespace ctest;

namespace {

const std::vector<TextFrame> kOld = {{"TIT2", "Old title"}, {"TALB", std::string(100, 'a')}};
const std::vector<TextFrame> kShort = {{"TIT2", "Short"}};
const std::vector<TextFrame> kLong = {{"TIT2", "A longer title"}, {"TPE1", std::string(400, 'p')}};

uint32_t TagSize(const std::vector<TextFrame>& frames) {
  return static_cast<uint32_t>(BuildTag(frames, 0).size());
}

uint32_t RiffSize(const Bytes& b) {
  uint32_t size = 0;
  for (int i = 7; i >= 4; --i) size = (size << 8) | b[i];
  return size;
}

Bytes Streamed(Bytes b) {
  std::memset(&b[4], 0xFF, 4);
  return b;
}

std::vector<std::string> ChunkIDs(const ChunkLayout& L) {
  std::vector<std::string> ids;
  for (const ChunkEntry& c : L.Chunks) ids.push_back(c.ID);
  return ids;
}

// What TagLib finds as the WAVE's ID3v2 title; "-" for no tag, "?" when it refuses the file.
std::string TagLibTitle(const std::string& path) {
  TagLib::RIFF::WAV::File f(path.c_str());
  if (!f.isValid()) return "?";
  if (!f.hasID3v2Tag()) return "-";
  return f.ID3v2Tag()->title().to8Bit(true);
}

}  // namespace

TEST(ContainerUnknownSize, ASaveAndARemovalWriteTheTrueSizeOfWholeChunks) {
  // An odd-sized chunk that ends the file and lacks its pad byte is still whole.
  Bytes oddLast = MakeWave(1, 8000, 8, 40, {{"LIST", Bytes(6, 'l')}});
  const Bytes oddTail(41, 'o');
  oddLast.insert(oddLast.end(), {'d', 'a', 't', 'b', 41, 0, 0, 0});
  oddLast.insert(oddLast.end(), oddTail.begin(), oddTail.end());

  const Bytes tagged = MakeWave(1, 8000, 16, 60,
                                {{"id3 ", BuildTag(kOld, 16)}, {"LIST", Bytes(6, 'l')}});
  const struct {
    const char* Name;
    Bytes File;
    bool Remove;
    std::vector<TextFrame> Frames;  // a save's
    bool InPlace;                   // only the tag's bytes change
    std::vector<std::string> Chunks;  // after the change
  } cases[] = {
      {"a save adds a tag chunk", Streamed(MakeWave(1, 8000, 16, 60, {{"LIST", Bytes(6, 'l')}})),
       false, kShort, false, {"fmt ", "data", "LIST", "id3 "}},
      {"a save adds a tag chunk after an odd chunk without its pad byte", Streamed(oddLast), false,
       kShort, false, {"fmt ", "data", "LIST", "datb", "id3 "}},
      {"a save that grows the tag chunk", Streamed(tagged), false, kLong, false,
       {"fmt ", "data", "id3 ", "LIST"}},
      {"a removal", Streamed(tagged), true, {}, false, {"fmt ", "data", "LIST"}},
      {"a save over a tag that fits its space", Streamed(tagged), false, kShort, true,
       {"fmt ", "data", "id3 ", "LIST"}},
  };
  ASSERT_TRUE(HaveTool("ffmpeg") && HaveTool("ffprobe")) << "ffmpeg and ffprobe are needed";
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir / "streamed.wav";
    WriteFileBytes(path, c.File);
    const std::string audio = AudioMd5(path);
    const double duration = ProbeDuration(path);
    ASSERT_FALSE(audio.empty()) << "ffmpeg reads the file as it came";
    ASSERT_GT(duration, 0) << "ffprobe reads the file as it came";

    const int r = c.Remove ? RemoveTagFromContainerFile(path)
                           : SaveTagToContainerFile(path, TagSize(c.Frames), 4096,
                                                    SerializerFor(c.Frames));
    EXPECT_EQ(r, 0);
    if (r != 0) continue;
    const Bytes now = ReadFileBytes(path);
    Bytes sized = now;
    if (c.InPlace) {
      EXPECT_EQ(now.size(), c.File.size());
      EXPECT_EQ(RiffSize(now), 0xFFFFFFFFu);
      const uint32_t size = static_cast<uint32_t>(now.size() - 8);
      std::memcpy(&sized[4], &size, 4);  // so that the chunk walk below takes the file
    } else {
      EXPECT_EQ(RiffSize(now), now.size() - 8);
    }
    const ChunkLayout L = CheckChunks(sized);
    EXPECT_TRUE(L.Ok) << L.Error;
    if (!L.Ok) continue;
    EXPECT_EQ(ChunkIDs(L), c.Chunks);

    // A stream that holds the file comes out the same.
    TMemoryStream s(c.File.data(), c.File.size());
    EXPECT_EQ(c.Remove ? RemoveTagFromContainerStream(s)
                       : SaveTagToContainerStream(s, TagSize(c.Frames), 4096,
                                                  SerializerFor(c.Frames)),
              0);
    EXPECT_EQ(s.Bytes(), now);

    const std::string title = c.Remove ? "-" : c.Frames[0].Text;
    const ChunkEntry* tag = L.Find("id3 ");
    if (c.Remove) {
      EXPECT_EQ(tag, nullptr);
    } else {
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(ParseTextFrames(now.data() + tag->Offset + 8, tag->Size)["TIT2"], title);
    }
    EXPECT_EQ(AudioMd5(path), audio);
    EXPECT_EQ(ProbeDuration(path), duration);
    EXPECT_EQ(TagLibTitle(path), title);
    if (HaveMutagen()) {
      const auto frames = MutagenTextFrames(path);
      EXPECT_EQ(frames.count("TIT2") ? frames.at("TIT2") : "-", title);
    }
  }
}

// Bytes after the last whole chunk that are no chunk (a header cut off): where the container
// ends is not known, so neither a save nor a removal can state its size.
TEST(ContainerUnknownSize, ASaveAndARemovalRefuseAlikeWhenTheChunksStopShortOfTheEnd) {
  const Bytes tagged = MakeWave(1, 8000, 16, 60, {{"id3 ", BuildTag(kOld, 16)}});
  const struct {
    const char* Name;
    Bytes File;
  } cases[] = {
      {"without a tag chunk", MakeWave(1, 8000, 16, 60, {{"LIST", Bytes(6, 'l')}})},
      {"with a tag chunk", tagged},
  };
  TempDir dir;
  for (const auto& c : cases) {
    for (size_t stray : {1u, 7u}) {
      SCOPED_TRACE(std::string(c.Name) + ", stray bytes " + std::to_string(stray));
      Bytes file = Streamed(c.File);
      file.insert(file.end(), stray, 'x');
      const std::string path = dir / "cut.wav";
      for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removal" : "save");
        WriteFileBytes(path, file);
        const int r = remove ? RemoveTagFromContainerFile(path)
                             : SaveTagToContainerFile(path, TagSize(kShort), 4096,
                                                      SerializerFor(kShort));
        EXPECT_EQ(r, id3container::kErrorNotSupportedFormat);
        EXPECT_EQ(ReadFileBytes(path), file);
        TMemoryStream s(file.data(), file.size());
        EXPECT_EQ(remove ? RemoveTagFromContainerStream(s)
                         : SaveTagToContainerStream(s, TagSize(kShort), 4096,
                                                    SerializerFor(kShort)),
                  id3container::kErrorNotSupportedFormat);
        EXPECT_EQ(s.Bytes(), file);
      }
    }
  }
}

// A streamed WAVE may pass 4 GiB, where no 32-bit size could hold it: its chunks still run to the
// end of the file, so its tag is found there and rewritten in place, while a change that would
// state the size is refused as for any container past 4 GiB. The file is sparse: only its
// header and tag take disk space.
TEST(ContainerUnknownSize, AStreamedWavePastFourGibKeepsItsTagWithinReach) {
  const uint32_t audio = 0xFFFFFFF0u;
  Bytes head = Streamed(MakeWave(1, 8000, 8, 0));
  std::memcpy(&head[head.size() - 4], &audio, 4);  // the data chunk's size
  const Bytes tag = BuildTag(kOld, 16);
  Bytes tail = {'i', 'd', '3', ' ', 0, 0, 0, 0};
  const uint32_t tagSize = static_cast<uint32_t>(tag.size());
  std::memcpy(&tail[4], &tagSize, 4);
  tail.insert(tail.end(), tag.begin(), tag.end());
  if (tail.size() & 1) tail.push_back(0);
  const uint64_t at = head.size() + static_cast<uint64_t>(audio);

  TempDir dir;
  const std::string path = dir / "long.wav";
  WriteFileBytes(path, head);
  {
    TFileStream f;
    ASSERT_TRUE(f.Open(path, O_RDWR));
    ASSERT_TRUE(f.SetPosition(static_cast<int64_t>(at)) && f.WriteBuffer(tail.data(), tail.size()));
  }
  const auto readBack = [&](uint64_t from, size_t count) {
    TFileStream f;
    Bytes b(count);
    if (!f.Open(path, O_RDONLY) || !f.SetPosition(static_cast<int64_t>(from)) ||
        !f.ReadBuffer(b.data(), count))
      b.clear();
    return b;
  };
  {
    TFileStream f;
    ASSERT_TRUE(f.Open(path, O_RDONLY));
    const TContainerTagInfo info = FindContainerTag(f);
    EXPECT_FALSE(info.Damaged);
    EXPECT_TRUE(info.HasTag);
    EXPECT_EQ(info.TagOffset, static_cast<int64_t>(at + 8));
  }

  ASSERT_EQ(SaveTagToContainerFile(path, TagSize(kShort), 4096, SerializerFor(kShort)), 0);
  Bytes now = readBack(at, tail.size());
  ASSERT_EQ(now.size(), tail.size());
  EXPECT_EQ(ParseTextFrames(now.data() + 8, now.size() - 8)["TIT2"], "Short");
  EXPECT_EQ(readBack(0, head.size()), head);
  tail = now;

  EXPECT_EQ(SaveTagToContainerFile(path, TagSize(kLong), 4096, SerializerFor(kLong)),
            id3container::kErrorTagDoesNotFit);
  EXPECT_EQ(RemoveTagFromContainerFile(path), id3container::kErrorTagDoesNotFit);
  EXPECT_EQ(readBack(0, head.size()), head);
  EXPECT_EQ(readBack(at, tail.size()), tail);
  EXPECT_EQ(std::filesystem::file_size(path), at + tail.size());
}
