// libFuzzer target for the ID3v2 reader: LoadFromMemory (both forms) and LoadFromStream on
// arbitrary bytes, then the text accessors on every frame, then a save and a reload that must
// give back exactly the frames that were written. Built and run by scripts/fuzz-tags.sh, not by
// the normal build.
//
// With FUZZ_TAGS_MODE=roundtrip in the environment the input is taken as a whole file instead:
// loaded, saved back into a copy in memory (tag placement and containers included), and loaded
// from that copy, which must give the same frames; for data that is no container, everything
// but the old tag must come through unchanged after the new one (junk that stood in front of the
// old tag first). A file without a tag is saved with a title, which must come back in front of
// the whole file. A file whose tag header the reader refuses is refused by the save and keeps
// every byte. So no save that reports success changes a byte of the audio.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"

namespace {

void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

bool WritesFrame(const TID3v2Frame& F) { return ValidFrameID(F.ID) && F.Stream.ByteCount() > 0; }

// The frames a save writes must come back from the saved bytes.
void SameFrames(TID3v2Tag& Tag, TID3v2Tag& Again) {
  std::vector<const TID3v2Frame*> written;
  for (const auto& f : Tag.Frames)
    if (WritesFrame(*f)) written.push_back(f.get());
  Check(Again.FrameCount == static_cast<int>(written.size()));
  for (size_t i = 0; i < written.size(); ++i) {
    const TID3v2Frame& a = *written[i];
    const TID3v2Frame& b = *Again.Frames[i];
    Check(a.ID == b.ID);
    Check(a.Stream.Bytes() == b.Stream.Bytes() || (Tag.MajorVersion == 3 && a.Unsynchronised));
    Check(a.Compressed == b.Compressed && a.Encrypted == b.Encrypted &&
          a.GroupingIdentity == b.GroupingIdentity);
  }
}

// A file without a tag that takes one: the new tag reads back, and outside the containers every
// byte of the file follows it (junk in front of MPEG audio included).
void UntaggedRoundTrip(const uint8_t* Data, size_t Size) {
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  Check(tag.SetUnicodeText("TIT2", "Title"));
  TMemoryStream saved(Data, Size);
  if (tag.SaveToStream(saved) != 0) return;
  TID3v2Tag again;
  again.ParseAudioAttributes = false;
  Check(again.LoadFromStream(saved) == 0);
  Check(again.GetUnicodeText("TIT2") == "Title");
  const TSourceFileType kind = again.SourceFileType();
  if (kind == sftUnknown || kind == sftMPEG) {
    const std::vector<uint8_t>& out = saved.Bytes();
    Check(again.Size <= out.size() && out.size() - again.Size == Size);
    Check(std::memcmp(out.data() + again.Size, Data, Size) == 0);
  }
}

// What data outside the containers is, is the content's to say; the name only lets MPEG audio
// behind junk in: a stream and a name that says nothing take the same data, a name of MPEG
// audio takes that and the ambiguous data as well; a tag inside another kind is never the
// file's, and a read finds exactly the tag the decision found behind the junk.
void CheckDecision(const uint8_t* Data, size_t Size, int Loaded, int64_t TagAt) {
  TMemoryStream file(Data, Size);
  if (ProbeContainer(file) != sftUnknown) return;
  const TLeadingTag none = FindLeadingTag(file, std::string());
  const TLeadingTag other = FindLeadingTag(file, "song.bin");
  const TLeadingTag mpeg = FindLeadingTag(file, "dir.mp3/Song.MPGA");
  Check(file.Position() == 0);
  Check(none.Verdict == other.Verdict && none.Verdict == mpeg.Verdict);
  Check(none.HasTag == mpeg.HasTag && none.TagOffset == mpeg.TagOffset);
  Check(none.Accepted == (none.Verdict == lvMPEG) && other.Accepted == none.Accepted);
  Check(mpeg.Accepted == (none.Verdict == lvMPEG || none.Verdict == lvAmbiguous));
  Check(!none.HasTag || none.Verdict != lvOtherKind);
  if (none.HasTag) {
    Check(none.TagOffset >= 0 && static_cast<uint64_t>(none.TagOffset) + 3 <= Size);
    Check(std::memcmp(Data + none.TagOffset, "ID3", 3) == 0);
  }
  if (Size >= 3 && std::memcmp(Data, "ID3", 3) == 0) return;
  const bool behindJunk = none.HasTag && none.TagOffset > 0;
  if (Loaded == ID3V2LIBRARY_ERROR_NO_TAG_FOUND) Check(!behindJunk);
  if (Loaded == ID3V2LIBRARY_SUCCESS) Check(behindJunk && TagAt == none.TagOffset);
}

// A header the reader refuses (a version it does not know, a flag its version lacks, size bytes
// that are no syncsafe number): a save gives no success and keeps every byte, at the start of
// the data with the reader's own code, since where that tag ends is unknown.
void RefusedHeaderIsKept(const uint8_t* Data, size_t Size, int Loaded) {
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  Check(tag.SetUnicodeText("TIT2", "Title"));
  TMemoryStream saved(Data, Size);
  const int result = tag.SaveToStream(saved);
  Check(result != 0);
  if (Size >= 3 && std::memcmp(Data, "ID3", 3) == 0) Check(result == Loaded);
  Check(saved.Bytes().size() == Size && (Size == 0 || std::memcmp(saved.Bytes().data(), Data, Size) == 0));
}

void FileRoundTrip(const uint8_t* Data, size_t Size) {
  {
    TMemoryStream probe(Data, Size);
    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    const int loaded = tag.LoadFromStream(probe);
    CheckDecision(Data, Size, loaded, tag.Position());
  }
  TMemoryStream file(Data, Size);
  TID3v2Tag tag;
  tag.ParseAudioAttributes = false;
  const int loaded = tag.LoadFromStream(file);
  // A header that the data ends inside is no tag: the new one goes in front of it all.
  if (loaded == ID3V2LIBRARY_ERROR_NO_TAG_FOUND || loaded == ID3V2LIBRARY_ERROR_UNKNOWN) {
    UntaggedRoundTrip(Data, Size);
    return;
  }
  if (loaded == ID3V2LIBRARY_ERROR_CORRUPT || loaded == ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION) {
    RefusedHeaderIsKept(Data, Size, loaded);
    return;
  }
  if (loaded != 0) return;
  const bool container = tag.SourceFileType() != sftUnknown && tag.SourceFileType() != sftMPEG;
  const uint64_t at = static_cast<uint64_t>(std::max<int64_t>(tag.Position(), 0));
  // A 2.4 footer, where it stands after the frame area, belongs to the old tag too; the save
  // drops it with the tag. A footer flag without one takes nothing after the frame area.
  const bool footer = Size >= at + 10 && std::memcmp(Data + at, "ID3", 3) == 0 &&
                      Data[at + 3] == 4 && (Data[at + 5] & 0x10) != 0 &&
                      Size >= at + tag.Size + 3 && std::memcmp(Data + at + tag.Size, "3DI", 3) == 0;
  const uint64_t oldSize = uint64_t(tag.Size) + (footer ? 10 : 0);
  TMemoryStream saved(Data, Size);
  if (tag.SaveToStream(saved) != 0) return;  // refusing a damaged file is allowed
  TID3v2Tag again;
  again.ParseAudioAttributes = false;
  Check(again.LoadFromStream(saved) == 0);
  SameFrames(tag, again);
  if (!container && at + oldSize <= Size) {
    const std::vector<uint8_t>& out = saved.Bytes();
    Check(again.Size <= out.size());
    Check(out.size() - again.Size == Size - oldSize);
    const uint8_t* rest = out.data() + again.Size;
    Check(std::memcmp(rest, Data, at) == 0);
    Check(std::memcmp(rest + at, Data + at + oldSize, Size - at - oldSize) == 0);
  }
}

void RoundTrip(TID3v2Tag& Tag) {
  for (int i = 0; i < Tag.FrameCount; ++i) {
    Tag.GetUnicodeText(i, false);
    Tag.GetUnicodeText(i, true);
    TStringList list;
    Tag.GetUnicodeTextMultiple(i, list);
  }
  if (Tag.MajorVersion != 3 && Tag.MajorVersion != 4 && Tag.MajorVersion != 2) return;
  TMemoryStream out;
  int result = Tag.SaveTagToStream(out, 16);
  Check(result == 0);
  Check(out.Size() == Tag.CalculateTagSize(16));
  TID3v2Tag again;
  again.ParseAudioAttributes = false;
  out.SetPosition(0);
  Check(again.LoadFromStream(out) == 0);
  SameFrames(Tag, again);
}

bool FileMode() {
  static const bool on = [] {
    const char* mode = std::getenv("FUZZ_TAGS_MODE");
    return mode && std::strcmp(mode, "roundtrip") == 0;
  }();
  return on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (FileMode()) {
    FileRoundTrip(Data, Size);
    return 0;
  }
  {
    TID3v2Tag tag;
    tag.ParseAudioAttributes = false;
    if (tag.LoadFromMemory(Data, Size) == 0) RoundTrip(tag);
  }
  {
    TMemoryStream stream(Data, Size);
    TID3v2Tag tag;
    if (tag.LoadFromStream(stream) == 0) RoundTrip(tag);
  }
  {
    // The unbounded form trusts the header's size, so hand it a buffer that holds that much.
    std::vector<uint8_t> padded(Data, Data + Size);
    if (padded.size() < 10) padded.resize(10);
    uint32_t declared = GetID3v2SizeFromMemory(padded.data());
    if (declared <= (1u << 16)) {
      if (padded.size() < declared) padded.resize(declared);
      TID3v2Tag tag;
      tag.LoadFromMemory(padded.data());
    }
  }
  return 0;
}
