// Every audio file of the tag corpus, and fixtures of the container kinds made here, goes
// through what an editing user does: load, set a title with characters outside the BMP, save as
// 2.3 and as 2.4, reload. Every frame mutagen saw before, converted by mutagen to the version
// saved, must still be there with the same value (the title aside), and ffmpeg must see the same
// audio packets. A file we refuse to save must come through byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;
namespace fs = std::filesystem;

namespace {

const std::string kTitle = "Sweep \xF0\x9F\x8E\xB5 \xF0\x9D\x84\x9E title";

// mutagen's view of every frame, one line each: its hash key (identifier plus what makes it
// unique) and its value, binary data by digest. A 2.2 tag is seen through its 2.3 names, as our
// save converts it.
const char* kMutagenFrames = R"(
import sys, hashlib, mutagen, mutagen.id3
path = sys.argv[1]
try:
    # As stored: no conversion between versions, and no merging of the ID3v1 record, which
    # would make one tag's values depend on the version it is read as.
    if path.lower().endswith(('.wav', '.aif', '.aiff', '.dsf')):
        tags = type(mutagen.File(path))(path, translate=False).tags
    else:
        tags = mutagen.id3.ID3(path, translate=False, load_v1=False)
except Exception:
    sys.exit(0)
if tags is None:
    sys.exit(0)
if tags.version < (2, 3, 0):
    tags.update_to_v23()
# Saved as another version, the frames that version lacks are converted the way mutagen
# converts them (its genre and picture clean-ups aside, which are no conversion).
if len(sys.argv) > 2 and hasattr(tags, 'update_to_v2' + sys.argv[2]):
    mutagen.id3._tags.ID3Tags._ID3Tags__update_common = lambda self: None
    getattr(tags, 'update_to_v2' + sys.argv[2])()
for key in sorted(tags.keys()):
    fr = tags[key]
    value = fr._pprint()
    for field in ('data', 'text'):
        v = getattr(fr, field, None)
        if isinstance(v, bytes):
            value += ' #' + hashlib.md5(v).hexdigest()
    print((key + '\t' + value).encode('utf-8', 'backslashreplace').hex())
)";

// With a version, the frames as mutagen would convert them for saving as 2.<version>.
std::map<std::string, std::string> MutagenFrames(const std::string& path, int version = 0) {
  std::map<std::string, std::string> frames;
  std::vector<std::string> args = {path};
  if (version) args.push_back(std::to_string(version));
  std::istringstream lines(ctest::RunMutagen(kMutagenFrames, args));
  std::string line;
  while (std::getline(lines, line)) {
    const std::string text = ctest::Unhex(line);
    const auto tab = text.find('\t');
    if (tab != std::string::npos) frames[text.substr(0, tab)] = text.substr(tab + 1);
  }
  return frames;
}

struct SweepCase {
  std::string Name;
  std::string Source;  // a corpus file, or "" for a fixture made here
  Bytes Data;
};

std::vector<SweepCase> Cases() {
  std::vector<SweepCase> cases;
  const std::string dir = ctest::CorpusDir();
  const std::set<std::string> audio = {".mp3", ".id3", ".wav", ".aif", ".aiff", ".dsf"};
  if (!dir.empty()) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && audio.count(e.path().extension().string()))
        cases.push_back({e.path().filename().string(), e.path().string(), {}});
  }
  // The media fixtures beside the corpus: whatever they are, a save keeps every byte or frame.
  const fs::path fixtures = dir.empty() ? fs::path() : fs::path(dir).parent_path().parent_path() / "fixtures";
  if (!fixtures.empty() && fs::is_directory(fixtures)) {
    for (const auto& e : fs::recursive_directory_iterator(fixtures))
      if (e.is_regular_file() && e.path().extension() != ".md")
        cases.push_back({"fixtures-" + e.path().filename().string(), e.path().string(), {}});
  }
  std::sort(cases.begin(), cases.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  const Bytes wavTag = Tag(3, 0, Cat({Frame23("TALB", Text0("Album")), Frame23("TPE1", Text0("Artist"))}), 64);
  cases.push_back({"fixture.wav", "", ctest::MakeWave(2, 8000, 16, 800, {{"id3 ", wavTag}})});
  cases.push_back({"fixture.aiff", "", ctest::MakeAiff(1, 8000, 16, 800, false, {{"ID3 ", wavTag}})});
  cases.push_back({"fixture.dsf", "", ctest::MakeDsf(2, 2822400, 8 * 4096, wavTag)});
  const Bytes area = Cat({Frame23("TIT2", Text0("Song")), Frame23("TPE1", Text0("\xFF\xE0 x"))});
  cases.push_back({"fixture-unsync.mp3", "", Cat({Tag(3, 0, area), MpegAudio(8, 9)})});
  // A file that ends inside its tag: its frames are shown, its save refused.
  const Bytes cut = Tag(4, 0, Cat({Frame24("TIT2", Text0("Song")), Frame24("TPE1", Text0("Artist")),
                                   Frame24("TALB", Text0("Album"))}));
  cases.push_back({"fixture-cut.mp3", "", Bytes(cut.begin(), cut.end() - 3)});
  // Two tag chunks: the save leaves one, holding every frame.
  cases.push_back({"fixture-two-chunks.wav", "",
                   ctest::MakeWave(2, 8000, 16, 800, {{"ID3 ", wavTag}, {"LIST", Bytes(4, 'l')}, {"id3 ", wavTag}})});
  // Junk in front of the audio, with and without a tag behind it; the same junk starting a tar
  // header, whose inner tagged file a save must leave alone.
  Bytes junk(969);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
  cases.push_back({"fixture-junk.mp3", "", Cat({junk, MpegAudio(8, 3)})});
  cases.push_back({"fixture-junk-tag.mp3", "", Cat({junk, Tag(3, 0, area), MpegAudio(8, 3)})});
  Bytes tar = junk;
  std::copy_n("ustar", 5, tar.begin() + 257);
  cases.push_back({"fixture-in-archive.tar", "", Cat({tar, Tag(3, 0, area), MpegAudio(8, 3)})});
  return cases;
}

std::string CaseName(const testing::TestParamInfo<SweepCase>& info) {
  std::string n = info.param.Name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

class RoundTripSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(RoundTripSweep, SavingKeepsEveryFrameAndTheAudio) {
  if (!HaveMutagen() || !ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "mutagen and ffmpeg are needed";
  const SweepCase& c = GetParam();
  TempDir dir;
  const std::string original = dir / ("original-" + c.Name);
  if (c.Source.empty())
    WriteFile(original, c.Data);
  else
    fs::copy_file(c.Source, original);
  const Bytes originalBytes = ReadFile(original);
  const std::string audio = ctest::AudioMd5(original);

  for (int version : {3, 4}) {
    SCOPED_TRACE("saved as 2." + std::to_string(version));
    std::map<std::string, std::string> before = MutagenFrames(original, version);
    before.erase("TIT2");
    const std::string path = dir / ("v" + std::to_string(version) + "-" + c.Name);
    fs::copy_file(original, path);
    TID3v2Tag tag;
    const int loaded = tag.LoadFromFile(path);
    ASSERT_TRUE(loaded == 0 || loaded == ID3V2LIBRARY_ERROR_NO_TAG_FOUND) << loaded;
    ASSERT_TRUE(tag.SetUnicodeText("TIT2", kTitle));
    tag.MajorVersion = static_cast<uint8_t>(version);
    const int saved = tag.SaveToFile(path);
    if (saved != 0) {
      EXPECT_EQ(ReadFile(path), originalBytes) << "refused with " << saved;
      continue;
    }
    TID3v2Tag again;
    ASSERT_EQ(again.LoadFromFile(path), 0);
    EXPECT_EQ(again.GetUnicodeText("TIT2"), kTitle);
    std::map<std::string, std::string> after = MutagenFrames(path);
    EXPECT_NE(after["TIT2"].find("Sweep"), std::string::npos) << after["TIT2"];
    after.erase("TIT2");
    for (const auto& [key, value] : before) {
      auto it = after.find(key);
      if (it == after.end()) {
        ADD_FAILURE() << key << " lost (was " << value << ")";
        continue;
      }
      EXPECT_EQ(it->second, value) << key;
    }
    EXPECT_EQ(ctest::AudioMd5(path), audio);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RoundTripSweep, testing::ValuesIn(Cases()), CaseName);

}  // namespace
