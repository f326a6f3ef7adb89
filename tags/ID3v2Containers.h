// ID3v2 tags inside RIFF/WAVE, RF64, AIFF/AIFC and DSF files: finding the tag (the "id3 " or
// "ID3 " chunk, or the DSF metadata pointer) and saving a serialised tag into the container,
// with the container's sizes kept right. A save never leaves a half-written file: a tag that
// fits the old one's space is written over it in place, anything else builds the new file
// beside the old one and renames it over it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tags/AudioAttributes.h"
#include "tags/TagStream.h"

// Result codes shared with the rest of the tag library.
namespace id3container {
constexpr int kSuccess = 0;
constexpr int kErrorOpeningFile = 4;
constexpr int kErrorReadingFile = 5;
constexpr int kErrorWritingFile = 6;
constexpr int kErrorCorruptFile = 7;
constexpr int kErrorNotSupportedFormat = 9;
constexpr int kErrorTagDoesNotFit = 10;
constexpr int kErrorNeedExclusiveAccess = 11;
constexpr int kErrorUnknown = 65535;
}  // namespace id3container

// What a look into a container found. Offsets are absolute; sizes in bytes.
struct TContainerTagInfo {
  TSourceFileType Kind = sftUnknown;  // sftUnknown: none of the four containers
  char FormType[4] = {};              // "WAVE", "AIFF" or "AIFC"
  bool BigEndian = false;             // chunk sizes of AIFF/AIFC
  bool Damaged = false;               // a chunk or a size reaches past the data it belongs to

  // RIFF, RF64 and FORM files.
  uint32_t SizeField = 0;        // the 32-bit container size at offset 4
  uint64_t ContainerSize = 0;    // the size in use: SizeField, or the ds64 RIFF size, or what
                                 // the chunks fill up to the file's end where a WAVE's size
                                 // field is all ones (as writers that stream leave it)
  bool Has64BitSize = false;     // RF64 whose offset-4 field is 0xFFFFFFFF
  bool HasDs64 = false;
  int64_t Ds64DataOffset = 0;    // where the ds64 RIFF size is stored
  uint64_t Ds64RiffSize = 0, Ds64DataSize = 0, Ds64SampleCount = 0;
  uint32_t Ds64TableLength = 0;
  bool SizesUnknown = false;     // no size can be worked out: the ds64 RIFF or data size is
                                 // all ones (never filled in), or a WAVE's size field is and
                                 // its chunks stop short of the file's end
  int64_t BodyEnd = 0;           // end of the container's chunks (never past the file's end)
  int64_t ChunksEnd = 0;         // end of the last whole chunk with its pad byte

  bool HasTagChunk = false;      // an "id3 " or "ID3 " chunk was found: the first that holds
                                 // a tag, else the first
  char TagChunkID[4] = {};
  int64_t TagChunkOffset = 0;    // its identifier
  uint32_t TagChunkSize = 0;     // its size field
  bool TagChunkPadMissing = false;  // odd-sized last chunk whose pad byte the file lacks
  struct TSpan {
    int64_t Offset, End;  // the identifier, and after the data and its pad byte
  };
  std::vector<TSpan> OtherTagChunks;  // every other tag chunk, in file order

  // DSF files.
  uint64_t DSFChunkSize = 0, DSFTotalSize = 0, DSFMetadataPointer = 0;
  uint64_t DSFAudioEnd = 0;      // end of the "data" chunk (0 when it could not be found)

  // The tag: where an "ID3" header stands in the chunk or at the metadata pointer.
  bool HasTag = false;
  int64_t TagOffset = 0;         // the chunk's data (or the metadata pointer) even without a tag
  uint32_t TagSize = 0;          // size of the ID3v2 tag there, header (and footer) included; 0
                                 // without one, or when the header is refused
  int TagHeaderResult = 0;       // 7 or 8 when the reader refuses that header: a save gives it
};

// Which of the four containers the stream holds, from its first four bytes.
TSourceFileType ProbeContainer(TStream& Stream);

// The data starts with the signature of a format other than MPEG audio and the four
// containers (an archive, a program, another media or sound container, a document, a picture,
// a mailbox): bytes in front of a tag or of MPEG frames in it are then that format's, not junk.
// RIFF and FORM files count unless they are WAVE or AIFF/AIFC. The stream's position is
// restored.
bool StartsAnotherFormat(TStream& Stream);

// What data that is none of the four containers is, from what stands in front of its audio.
// No rule on the bytes alone can tell every MP3 with junk in front from every file of another
// kind with an MP3 inside, so the file's name has the last word where the content has none:
//  - lvMPEG: the content alone says MPEG audio (or a bare tag): the data is empty, starts with
//    an ID3v2 tag or a confirmed MPEG or ADTS frame (see AudioFrameConfirmedAt), or what stands
//    in front of the tag or of the first of kJunkAudioFrames frames alike (see MPEGFramesInARow)
//    is only what tagging leaves there: zeros, ID3v2 tags, the frames of a tag whose header was
//    damaged, APE tags, ID3v1 records.
//  - lvAmbiguous: MPEG audio (a tag found by the frame search in front of it, or a run of frames
//    alike) behind anything else: text, binary bytes of any length, a cut-off frame. A tag that
//    the end of the data cuts off counts as a tag in front of audio, as it does at the start.
//  - lvOtherKind: the data starts with the signature of another format (see
//    StartsAnotherFormat); a tag or frames inside are that file's.
//  - lvNoAudio: none of these.
// A save (and a removal) may write into lvMPEG data, and into lvAmbiguous data only when the
// file's name says MPEG audio (see NameSaysMPEGAudio); a stream has no name. A reader finds a
// tag behind the junk of lvMPEG and lvAmbiguous data alike, since reading changes nothing. The
// stream's position is restored.
constexpr int kJunkAudioFrames = 3;
enum TLeadingVerdict { lvNoAudio, lvMPEG, lvAmbiguous, lvOtherKind };
struct TLeadingTag {
  TLeadingVerdict Verdict = lvNoAudio;
  bool Accepted = false;  // a save may write a tag into the data
  bool HasTag = false;    // an "ID3" header stands at TagOffset
  int64_t TagOffset = 0;  // 0, or where the tag behind the junk starts
};
// FileName: the name the caller gave, empty for a stream.
TLeadingTag FindLeadingTag(TStream& Stream, const std::string& FileName);

// For a tag at the end of the data (the ID3v1 record and its Lyrics3 block): a save or a removal
// may change that end where FindLeadingTag accepts the DataEnd bytes in front of it, so that a
// tag at either end keeps to one rule of file kinds; a file of tags alone is as empty. The
// formats that end in such tags by convention (Monkey's Audio, Musepack, WavPack, TTA, OptimFROG)
// are accepted too, though an ID3v2 save refuses them. The
// containers are refused, also those an ID3v2 save writes into: their tags live in their chunks,
// and bytes behind the container are no place of theirs. The stream's position is restored.
bool TrailingTagAccepted(TStream& Stream, int64_t DataEnd, const std::string& FileName);

// The file name's extension is one of MPEG audio's: .mp3, .mp2, .mp1, .mpga, .mpa, in any case.
bool NameSaysMPEGAudio(const std::string& FileName);

// Walks the container from offset 0 to the tag. Kind stays sftUnknown for any other data.
// The stream's position is restored.
TContainerTagInfo FindContainerTag(TStream& Stream);

// Builds the tag with the given number of padding bytes after the frames; returns 0 or a
// result code to pass on.
using TTagSerializer = std::function<int(uint32_t Padding, std::vector<uint8_t>& TagBytes)>;

// Saves a tag of NewSize bytes (header and frames, no padding) into the container in the
// stream, which holds the whole file: a tag that fits into the old one's space replaces it with
// the rest as padding; otherwise the tag chunk is added or resized with PaddingToWrite bytes of
// padding (DSF: the tag at the metadata pointer, no padding). Further tag chunks go, so that
// no reader finds old values in one. RIFF and FORM files other than WAVE and AIFF/AIFC give 9;
// a tag whose header the reader refuses is not saved over (its code, 7 or 8).
// On success the stream holds the new file. Nothing is written before every check passed; on failure the stream is unchanged.
int SaveTagToContainerStream(TStream& Stream, uint32_t NewSize, uint32_t PaddingToWrite,
                             const TTagSerializer& Serialize);

// The same for a file. When only the tag's own bytes change (the new tag fits the old one's
// space) they are written in place; otherwise the new file is written beside the old one and
// renamed over it (see SafeFileWrite.h), which needs Exclusive access (else 11). A file that
// cannot be opened for writing gives 4; data that is not one of the containers gives 9.
int SaveTagToContainerFile(const std::string& FileName, uint32_t NewSize,
                           uint32_t PaddingToWrite, const TTagSerializer& Serialize,
                           bool Exclusive = true);

// Takes the tag out of a container file: every tag chunk goes with the container sizes
// fixed, whatever it holds, or (DSF) the metadata at the pointer goes and the pointer becomes
// 0, through the same rewrite beside the file. 0 also when there was nothing to remove; 7 for a
// damaged container, 9 for a container whose sizes cannot be worked out, the reader's code for
// a DSF tag whose header it refuses (where that tag ends is unknown), 4, 5 or 6 as for a save.
int RemoveTagFromContainerFile(const std::string& FileName);
// The same for a stream that holds the whole file.
int RemoveTagFromContainerStream(TStream& Stream);

// ---- the tag's side

// For the tag loader, with the stream at the start of data that is no container and does not
// start with a tag: true with the stream at the "ID3" header of a tag behind leading junk of
// MPEG audio, whatever the junk is, unless the data is of another kind (see FindLeadingTag);
// false otherwise.
bool LocateTagBehindJunk(TStream& Stream);

// For the tag loader, with the stream at the start of the file: when it holds one of the
// containers, sets the tag's file kind, reads the audio attributes when the tag asks for them,
// and returns true with the stream at the tag's "ID3" header; false when the container has no
// tag, or the data is no container (the tag's fields then stay untouched).
bool LocateContainerTag(TID3v2Tag& Tag, TStream& Stream);

// For the tag loader, after the tag: an MPEG frame at the absolute offset Tag.Size makes the
// file MPEG audio and, when the tag asks for them, gives its attributes. A container's audio
// data is never taken for MPEG frames. The stream's position is kept.
void ReadTagMPEGAttributes(TID3v2Tag& Tag, TStream& Stream);

// For the tag's save, with the stream holding the whole file named FileName (empty, or InMemory,
// for a stream): when it is one of the containers, saves the tag into it, sets Result and
// returns true; false for any other data. Without Exclusive access only an in-place write is
// allowed.
bool SaveTagIntoContainer(TID3v2Tag& Tag, TStream& Stream, const std::string& FileName,
                          bool InMemory, bool Exclusive, int& Result);
