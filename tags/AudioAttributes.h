// Audio attributes of a tagged file, read while its tag is loaded: the first MPEG audio frame
// with its Xing, "Info" or VBRI header, the WAVE/RF64 "fmt " and "data" chunks, the AIFF/AIFC
// "COMM" chunk and the DSF "fmt " chunk. The readers fill the tag's attribute records (declared
// with the tag); they leave the stream where they found it and change no result code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"
#include "tags/TagStream.h"

// Everything the loader stores about the audio. For MPEG files only MPEGInfo and BitRate are
// filled: their play time is worked out on request, from a length frame when the tag has one.
struct TAudioAttributes {
  TMPEGHeader MPEGInfo;
  TWaveFmt WAVInfo{};
  TAIFFInformation AIFFInfo;
  TDSFInfo DSFInfo;
  int64_t SampleCount = 0;
  double PlayTime = 0;
  int32_t BitRate = 0;  // kbit/s
};

// How much data is looked through for the first frame (junk, a broken frame or a further tag
// may stand in between); a further ID3v2 tag is stepped over whole and does not count.
constexpr int64_t kMPEGFrameSearchSpan = 256 * 1024;

// The search for MPEG audio frames, as a walk that can go on past a frame it found (see
// FindLeadingTag, which asks for a run of frames). From a start, it looks at each position for
// the first MPEG audio frame (any version and layer), through up to kMPEGFrameSearchSpan of
// other data for the whole walk and past any further ID3v2 tag (one that the reader takes: see
// ID3v2TagHeader.h); a header counts only when the next frame follows at its length, the data
// ends there or a trailing tag starts there. The data is read through one window that moves
// forward only, so each byte is read about once however many frames and tags stand in it: a
// walk that started over, or read its window again behind each tag, cost its window's size
// per frame pair or tag found.
class TMPEGFrameSearch {
 public:
  TMPEGFrameSearch(TStream& Stream, int64_t Start);
  // The next frame: true with FrameOffset() set, the stream left at it; false when there is
  // none (then the stream is somewhere after the bytes tried). The first call looks from Start,
  // each further one from the byte after the last frame found.
  bool Next();
  int64_t FrameOffset() const { return FFrame; }
  // Where the first ID3v2 tag stepped over so far starts; -1 when there was none.
  int64_t FirstTagOffset() const { return FFirstTag; }

 private:
  bool Fill(int64_t From);
  TStream& FStream;
  int64_t FEnd;
  std::vector<uint8_t> FBuf;
  int64_t FBufStart = 0;      // where FBuf's bytes start in the data
  int64_t FNext;              // the next position to look at
  int64_t FSearched = 0;      // positions looked at outside tags
  int64_t FFrame = -1, FFirstTag = -1;
};

// One search from the stream's position: on success the stream is left at the frame's first
// byte, otherwise somewhere after the bytes tried.
bool FindMPEGFrameSync(TStream& Stream);
// The same, also telling where the first ID3v2 tag stepped over on the way starts (-1 when
// there was none).
bool FindMPEGFrameSync(TStream& Stream, int64_t& FirstTagOffset);
// An MPEG audio frame or an ADTS AAC frame starts at Pos and is confirmed: the next frame of the
// same stream follows at its length, or the data ends there, or a trailing tag (ID3v1, APE,
// Lyrics3, an appended ID3v2 tag) starts there. The stream's position is kept.
bool AudioFrameConfirmedAt(TStream& Stream, int64_t Pos);
// How many MPEG audio frames of one version, layer and sample rate follow one another from Pos,
// each at the length of the one before; counting stops at Limit. The stream's position is kept.
int MPEGFramesInARow(TStream& Stream, int64_t Pos, int Limit);
// The length of the largest frame of the MPEG audio stream whose frame header stands at Pos:
// the highest bit rate of its version, layer and sample rate, padded. 0 when no frame header
// stands there. The stream's position is kept.
uint32_t LargestMPEGFrameAt(TStream& Stream, int64_t Pos);
// Decodes the four header bytes at the stream's position; the position is kept.
TMPEGHeader DecodeMPEGHeader(TStream& Stream);
// Fills VBR, FrameCount, Bytes and Quality of Header from a Xing, "Info" or VBRI header in the
// frame at Header.Position; true when one was found. The position is kept.
bool ReadVBRHeader(TStream& Stream, TMPEGHeader& Header);
// The whole MPEG step of the loader: frame sync from TagSize on, header, VBR header and the
// file's bit rate. False (attributes untouched) when no frame sync is found.
bool ReadMPEGAttributes(TStream& Stream, int64_t TagSize, TAudioAttributes& Attributes);

// Container readers; each restores the stream's position.
void ReadWAVEAttributes(TStream& Stream, TAudioAttributes& Attributes);
void ReadAIFFAttributes(TStream& Stream, TAudioAttributes& Attributes);
bool ReadDSFAttributes(TStream& Stream, TAudioAttributes& Attributes);

// Samples per frame of a decoded header (0 when the version or layer is unknown).
int MPEGSamplesPerFrame(const TMPEGHeader& Header);
// Channels that the header's channel mode carries (0 when unknown).
int MPEGChannels(const TMPEGHeader& Header);
// Play time of an MPEG stream in seconds: from the VBR header's frame count when there is one,
// else from AudioBytes at the header's bit rate; 0 when neither gives a length.
double MPEGPlayTime(const TMPEGHeader& Header, int64_t AudioBytes);

// The 10 big-endian bytes of an 80-bit extended float turned into machine (little-endian) order.
void SwapExtended80(const uint8_t BigEndian[10], uint8_t LittleEndian[10]);
// The value of an 80-bit extended float in little-endian order; 0 for infinities and NaNs.
double Extended80ToDouble(const uint8_t LittleEndian[10]);
