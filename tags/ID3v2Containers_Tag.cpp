// The tag class's use of the container walks and the audio-attribute readers.
#include <algorithm>
#include <climits>

#include "tags/AudioAttributes.h"
#include "tags/ID3v2Containers.h"

namespace {

// Only WAVE, RF64, AIFF and DSF are read; SampleCount is set only for WAVE, RF64 and DSF, since
// the AIFF case leaves it alone.
void StoreAttributes(TID3v2Tag& Tag, TStream& Stream, TSourceFileType Kind) {
  TAudioAttributes a;
  switch (Kind) {
    case sftWAVE:
    case sftRF64:
      ReadWAVEAttributes(Stream, a);
      Tag.WAVInfo = a.WAVInfo;
      Tag.SampleCount = a.SampleCount;
      break;
    case sftAIFF:
      ReadAIFFAttributes(Stream, a);
      Tag.AIFFInfo = a.AIFFInfo;
      break;
    case sftDSF:
      ReadDSFAttributes(Stream, a);
      Tag.DSFInfo = a.DSFInfo;
      Tag.SampleCount = a.SampleCount;
      break;
    // Any other kind returns here, so FPlayTime and BitRate keep their old values.
    default:
      return;
  }
  Tag.FPlayTime = a.PlayTime;
  Tag.BitRate = a.BitRate;
}

}  // namespace

// The kind and the attributes are recorded even when the container holds no tag, yet the result is
// then false; true means the stream now stands at the tag.
bool LocateContainerTag(TID3v2Tag& Tag, TStream& Stream) {
  TContainerTagInfo info = FindContainerTag(Stream);
  if (info.Kind == sftUnknown) return false;
  Tag.FSourceFileType = info.Kind;
  if (Tag.ParseAudioAttributes) StoreAttributes(Tag, Stream, info.Kind);
  return info.HasTag && Stream.SetPosition(info.TagOffset);
}

bool LocateTagBehindJunk(TStream& Stream) {
  // A read changes nothing: the name has no say, and junk of any kind is stepped over.
  const TLeadingTag lead = FindLeadingTag(Stream, std::string());
  // A tag at offset 0 is not behind junk, so only a positive offset counts.
  return lead.HasTag && lead.TagOffset > 0 && Stream.SetPosition(lead.TagOffset);
}

void ReadTagMPEGAttributes(TID3v2Tag& Tag, TStream& Stream) {
  // A container found earlier already settled the type, so MPEG audio is not looked for.
  if (Tag.FSourceFileType != sftUnknown) return;
  const int64_t pos = Stream.Position();
  if (Tag.ParseAudioAttributes) {
    TAudioAttributes a;
    if (ReadMPEGAttributes(Stream, Tag.Size, a)) {
      Tag.FSourceFileType = sftMPEG;
      Tag.MPEGInfo = a.MPEGInfo;
      Tag.BitRate = a.BitRate;
    }
  } else if (Stream.SetPosition(Tag.Size) && FindMPEGFrameSync(Stream)) {
    Tag.FSourceFileType = sftMPEG;
  }
  Stream.SetPosition(pos);
}

bool SaveTagIntoContainer(TID3v2Tag& Tag, TStream& Stream, const std::string& FileName,
                          bool InMemory, bool Exclusive, int& Result) {
  // False lets the caller save another way; true means Result holds this save's outcome.
  if (ProbeContainer(Stream) == sftUnknown) return false;
  const int newSize = Tag.CalculateTagSize(0);
  if (newSize < 10) {
    Result = id3container::kErrorUnknown;
    return true;
  }
  TTagSerializer serialize = [&Tag](uint32_t Padding, std::vector<uint8_t>& Out) {
    // SaveTagToBuffer takes an int, so padding above INT_MAX is clamped.
    return Tag.SaveTagToBuffer(Out, static_cast<int>(std::min<uint32_t>(Padding, INT_MAX)));
  };
  const uint32_t padding = std::min<uint32_t>(Tag.PaddingToWrite, INT_MAX);
  // With no file name the stream is rewritten in memory; the file path needs Exclusive whenever
  // the data must move.
  Result = InMemory || FileName.empty()
               ? SaveTagToContainerStream(Stream, static_cast<uint32_t>(newSize), padding, serialize)
               : SaveTagToContainerFile(FileName, static_cast<uint32_t>(newSize), padding, serialize,
                                        Exclusive);
  return true;
}
