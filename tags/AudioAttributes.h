// Audio attributes of a tagged file, read while its tag is loaded: the first MPEG audio frame
// with its Xing, "Info" or VBRI header, the WAVE/RF64 "fmt " and "data" chunks, the AIFF/AIFC
// "COMM" chunk and the DSF "fmt " chunk. The records here are the tag's own attribute fields;
// the readers fill them and never move the stream for good, fail loudly or change a result.
#pragma once

#include <cstdint>
#include <string>

#include "tags/TagStream.h"

enum TSourceFileType { sftUnknown, sftMPEG, sftWAVE, sftRF64, sftAIFF, sftDSF };

enum TMPEGVersion { tmpegvUnknown, tmpegv1, tmpegv2, tmpegv25 };
enum TMPEGLayer { tmpeglUnknown, tmpegl1, tmpegl2, tmpegl3 };
enum TMPEGChannelMode {
  tmpegcmUnknown,
  tmpegcmMono,
  tmpegcmDualChannel,
  tmpegcmJointStereo,
  tmpegcmStereo
};
enum TMPEGModeExtension {
  tmpegmeUnknown,
  tmpegmeNone,
  tmpegmeIntensity,
  tmpegmeMS,
  tmpegmeIntensityMS
};
enum TMPEGEmphasis { tmpegeUnknown, tmpegeNo, tmpege5015, tmpegeCCITJ17 };
enum TDSFChannelType {
  dsfctUnknown,
  dsfctMono,
  dsfctStereo,
  dsfct3Channels,
  dsfctQuad,
  dsfct4Channels,
  dsfct5Channels,
  dsfct51Channels
};

struct TMPEGHeader {
  int64_t Position = 0;  // stream position of the frame
  uint32_t Header = 0;   // the four header bytes, first byte highest
  int32_t FrameSize = 0;
  TMPEGVersion Version = tmpegvUnknown;
  TMPEGLayer Layer = tmpeglUnknown;
  bool CRC = false;
  uint32_t BitRate = 0;  // kbit/s; 65535 for the free format
  uint32_t SampleRate = 0;
  bool Padding = false;
  bool _Private = false;
  TMPEGChannelMode ChannelMode = tmpegcmUnknown;
  TMPEGModeExtension ModeExtension = tmpegmeUnknown;
  bool Copyrighted = false;
  bool Original = false;
  TMPEGEmphasis Emphasis = tmpegeUnknown;
  bool VBR = false;
  int64_t FrameCount = 0;
  int32_t Quality = 0;
  int64_t Bytes = 0;
};

// The "fmt " chunk from its size field on, in the extensible layout (44 bytes in the file).
struct TWaveFmt {
  uint32_t fmtSize = 0;
  uint16_t FormatTag = 0;
  uint16_t Channels = 0;
  uint32_t SamplesPerSec = 0;
  uint32_t AvgBytesPerSec = 0;
  uint16_t BlockAlign = 0;
  uint16_t BitsPerSample = 0;
  uint16_t cbSize = 0;
  uint16_t ValidBitsPerSample = 0;
  uint32_t ChannelMask = 0;
  uint8_t SubFormat[16] = {};
};

struct TAIFFInformation {
  uint16_t Channels = 0;
  uint32_t SampleFrames = 0;
  uint16_t SampleSize = 0;
  double SampleRate = 0;     // Hz
  std::string CompressionID;  // four characters, AIFC only
  std::string Compression;    // AIFC only, UTF-8
};

class TDSFInfo {
 public:
  uint32_t FormatVersion = 0;
  uint32_t FormatID = 0;
  TDSFChannelType ChannelType = dsfctUnknown;
  uint32_t ChannelNumber = 0;
  uint32_t SamplingFrequency = 0;
  uint32_t BitsPerSample = 0;
  uint64_t SampleCount = 0;  // per channel
  uint32_t BlockSizePerChannel = 0;
  double PlayTime = 0;  // seconds

  void Clear() { *this = TDSFInfo(); }
  void Assign(const TDSFInfo& other) { *this = other; }
  // kbit/s; 0 while the play time is unknown.
  int32_t BitRate() const;
};

// Everything the loader stores about the audio. For MPEG files only MPEGInfo and BitRate are
// filled: their play time is worked out on request, from a length frame when the tag has one.
struct TAudioAttributes {
  TMPEGHeader MPEGInfo;
  TWaveFmt WAVInfo;
  TAIFFInformation AIFFInfo;
  TDSFInfo DSFInfo;
  int64_t SampleCount = 0;
  double PlayTime = 0;
  int32_t BitRate = 0;  // kbit/s
};

// Looks for a frame sync from the stream's position (33 tries); on success the stream is left
// at the frame's first byte, otherwise somewhere after the bytes tried.
bool FindMPEGFrameSync(TStream& Stream);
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
