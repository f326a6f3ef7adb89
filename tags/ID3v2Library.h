// The ID3v2 tag library: keeps the ID3v2 tag (version 2.2, 2.3 or 2.4) of one audio file in
// memory as a list of frames with raw bodies, reads it from a file, stream or memory block,
// writes it back into the file (in place when it fits, else by rebuilding the file through a
// temporary file), and offers typed accessors for the frame kinds the program edits.
//
// Text passes in and out as UTF-8. 8-bit frame text ("ISO-8859-1" in the ID3 documents) is
// Windows-1252. No call throws: load and save operations return the result codes below (0 is
// success, `ID3v2ErrorCodeToText` gives the message), accessors return a Boolean or a value.
//
// This is the one header of the library. The implementation is spread over sources named by
// concern: ID3v2Library_Model.cpp (frame list, flags, identifiers, result texts),
// _Transforms.cpp (syncsafe integers, unsynchronisation, compression, CRC), _Read.cpp,
// _Write.cpp, _Reencode23.cpp (text encodings a 2.3 tag cannot hold), _VersionFrames.cpp
// (frames of the other version), _Placement.cpp (where the
// tag goes in a file) and _TextFrames.cpp. Further frame
// kinds are methods of TID3v2Tag declared in their own section below and implemented in their
// own ID3v2Library_<Kind>Frames.cpp, following the accessor conventions written down there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileUtil.h"
#include "tags/TagStream.h"

// ---------------------------------------------------------------------------------------------
// Small shared types

// Frame identifier as stored in the file (four ASCII bytes; a 2.2 identifier is three bytes and
// a zero byte).
using TFrameID = std::array<uint8_t, 4>;
using TLanguageID = std::array<uint8_t, 3>;
// Days since 1899-12-30.
using TDateTime = double;
// An ordered list of text values (one per line of a multi-value text).
using TStringList = std::vector<std::string>;
// The bytes of a sample-cache frame: a compressed overview of the audio data.
using TID3v2SampleCache = std::vector<uint8_t>;

enum TSourceFileType { sftUnknown, sftMPEG, sftWAVE, sftRF64, sftAIFF, sftDSF };

enum TMPEGVersion { tmpegvUnknown, tmpegv1, tmpegv2, tmpegv25 };
enum TMPEGLayer { tmpeglUnknown, tmpegl1, tmpegl2, tmpegl3 };
enum TMPEGChannelMode {
  tmpegcmUnknown, tmpegcmMono, tmpegcmDualChannel, tmpegcmJointStereo, tmpegcmStereo
};
enum TMPEGModeExtension {
  tmpegmeUnknown, tmpegmeNone, tmpegmeIntensity, tmpegmeMS, tmpegmeIntensityMS
};
enum TMPEGEmphasis { tmpegeUnknown, tmpegeNo, tmpege5015, tmpegeCCITJ17 };
enum TDSFChannelType {
  dsfctUnknown, dsfctMono, dsfctStereo, dsfct3Channels, dsfctQuad, dsfct4Channels,
  dsfct5Channels, dsfct51Channels
};

// Restrictions of a 2.4 extended header: kept as a model, never filled.
enum TID3v2ExtendedHeader4TagSizeRestriction {
  NoMoreThan128FramesAnd1MBTotalTagSize, NoMoreThan64FramesAnd128KBTotalTagSize,
  NoMoreThan32FramesAnd40KBTotalTagSize, NoMoreThan32FramesAnd4KBTotalTagSize
};
enum TID3v2ExtendedHeader4TextEncodingRestriction {
  NoTextEncodingRestrictions, OnlyEncodedWithISO88591OrUTF8
};
enum TID3v2ExtendedHeader4TextFieldsSizeRestriction {
  NoTextFieldsSizeRestrictions, NoStringIsLongerThan1024Characters,
  NoStringIsLongerThan128Characters, NoStringIsLongerThan30Characters
};
enum TID3v2ExtendedHeader4ImageEncodingRestriction {
  NoImageEncodingRestrictions, ImagesAreEncodedOnlyWithPNGOrJPEG
};
enum TID3v2ExtendedHeader4ImageSizeRestriction {
  NoImageSizeRestrictions, AllImagesAre256x256PixelsOrSmaller, AllImagesAre64x64PixelsOrSmaller,
  AllImagesAreExactly64x64PixelsUnlessRequiredOtherwise
};

// Result codes of every load and save operation.
enum : int {
  ID3V2LIBRARY_SUCCESS = 0,
  ID3V2LIBRARY_ERROR_NO_TAG_FOUND = 1,
  ID3V2LIBRARY_ERROR_EMPTY_TAG = 2,
  ID3V2LIBRARY_ERROR_EMPTY_FRAMES = 3,
  ID3V2LIBRARY_ERROR_OPENING_FILE = 4,
  ID3V2LIBRARY_ERROR_READING_FILE = 5,
  ID3V2LIBRARY_ERROR_WRITING_FILE = 6,
  ID3V2LIBRARY_ERROR_CORRUPT = 7,
  ID3V2LIBRARY_ERROR_NOT_SUPPORTED_VERSION = 8,
  ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT = 9,
  ID3V2LIBRARY_ERROR_DOESNT_FIT = 10,
  ID3V2LIBRARY_ERROR_NEED_EXCLUSIVE_ACCESS = 11,
  ID3V2LIBRARY_ERROR_UNKNOWN = 65535,
};

// Byte signatures of the file kinds that carry a tag.
inline constexpr uint8_t ID3v2Signature[3] = {'I', 'D', '3'};
inline constexpr uint8_t RIFFSignature[4] = {'R', 'I', 'F', 'F'};
inline constexpr uint8_t RF64Signature[4] = {'R', 'F', '6', '4'};
inline constexpr uint8_t WAVESignature[4] = {'W', 'A', 'V', 'E'};
inline constexpr uint8_t WAVEID3ChunkID[4] = {'i', 'd', '3', ' '};
inline constexpr uint8_t FORMSignature[4] = {'F', 'O', 'R', 'M'};
inline constexpr uint8_t AIFFSignature[4] = {'A', 'I', 'F', 'F'};
inline constexpr uint8_t AIFCSignature[4] = {'A', 'I', 'F', 'C'};
inline constexpr uint8_t AIFFID3ChunkID[4] = {'I', 'D', '3', ' '};
inline constexpr uint8_t DSDSignature[4] = {'D', 'S', 'D', ' '};
inline constexpr uint8_t FmtChunkID[4] = {'f', 'm', 't', ' '};

// Copied into every new tag's ParseAudioAttributes.
extern bool ParseAudioAttributesDefault;

// ---------------------------------------------------------------------------------------------
// Frames and headers

class TID3v2Frame {
 public:
  TFrameID ID{};
  // After loading: the number of body bytes held in Stream.
  uint32_t Size = 0;
  uint32_t CodedSize = 0;
  // The body exactly as stored: still compressed, encrypted or (2.4) unsynchronised when the
  // flags say so.
  TMemoryStream Stream;
  uint16_t Flags = 0;
  bool TagAlterPreservation = false;
  bool FileAlterPreservation = false;
  bool ReadOnly = false;
  bool Compressed = false;
  bool Encrypted = false;
  bool GroupingIdentity = false;
  bool Unsynchronised = false;
  bool DataLengthIndicator = false;
  uint8_t GroupIdentifier = 0;
  uint8_t EncryptionMethod = 0;
  // Size of the body without compression and unsynchronisation.
  uint32_t DataLengthIndicatorValue = 0;

  void Clear();
  bool Assign(const TID3v2Frame* Source);

  // Flag word codecs; see ID3v2Library_Model.cpp for the two byte orders involved.
  void DecodeFlags3();
  void EncodeFlags3();
  void DecodeFlags4();
  void EncodeFlags4();

  bool Compress();
  bool DeCompress();
  bool RemoveUnsynchronisation();
  bool ApplyUnsynchronisation();

  // Every accessor that writes a whole new body starts here: the body is emptied, and the flags
  // that described the old bytes (compression, encryption, unsynchronisation, data length) no
  // longer apply to it.
  void BeginNewBody();
};

class TID3v2ExtendedHeader3 {
 public:
  uint32_t Size = 0;
  uint32_t CodedSize = 0;
  // Padding size and, when present, the CRC, kept raw.
  TMemoryStream Data;
  uint16_t Flags = 0;
  bool CRCPresent = false;

  void DecodeExtendedHeaderSize();
  void DecodeExtendedHeaderFlags();
};

class TID3v2ExtendedHeader4 {
 public:
  uint32_t Size = 0;
  uint32_t CodedSize = 0;
  uint8_t FlagBytes = 0;
  uint8_t Flags = 0;
  uint32_t ExtendedFlagsDataSize = 0;
  std::vector<uint8_t> ExtendedFlagsData;
  bool TagIsAnUpdate = false;
  bool CRCPresent = false;
  bool TagRestrictions = false;
  TID3v2ExtendedHeader4TagSizeRestriction TagRestrictionsData = NoMoreThan128FramesAnd1MBTotalTagSize;
  TID3v2ExtendedHeader4TextEncodingRestriction TextEncodingRestrictions = NoTextEncodingRestrictions;
  TID3v2ExtendedHeader4TextFieldsSizeRestriction TextFieldsSizeRestriction = NoTextFieldsSizeRestrictions;
  TID3v2ExtendedHeader4ImageEncodingRestriction ImageEncodingRestriction = NoImageEncodingRestrictions;
  TID3v2ExtendedHeader4ImageSizeRestriction ImageSizeRestriction = NoImageSizeRestrictions;

  void DecodeExtendedHeaderSize();
  void DecodeExtendedHeaderFlags();
  void CalculateExtendedFlagsDataSize();
  // The flag data stays raw in ExtendedFlagsData.
  void DecodeExtendedHeaderFlagData() {}
};

// ---------------------------------------------------------------------------------------------
// Audio attributes of the file that carries the tag

struct TMPEGHeader {
  int64_t Position = 0;
  uint32_t Header = 0;
  int32_t FrameSize = 0;
  TMPEGVersion Version = tmpegvUnknown;
  TMPEGLayer Layer = tmpeglUnknown;
  bool CRC = false;
  uint32_t BitRate = 0;  // kbit/s; 65535 for free format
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

// The WAVE "fmt " chunk from its size field on, laid out as in the file (read in one piece).
struct TWaveFmt {
  uint32_t fmtSize;
  uint16_t FormatTag;
  uint16_t Channels;
  uint32_t SamplesPerSec;
  uint32_t AvgBytesPerSec;
  uint16_t BlockAlign;
  uint16_t BitsPerSample;
  uint16_t cbSize;
  uint16_t ValidBitsPerSample;
  uint32_t ChannelMask;
  uint8_t SubFormat[16];
};
static_assert(sizeof(TWaveFmt) == 44, "TWaveFmt mirrors the 44 bytes of the chunk");

struct TAIFFInformation {
  uint16_t Channels = 0;
  uint32_t SampleFrames = 0;
  uint16_t SampleSize = 0;
  double SampleRate = 0;
  std::string CompressionID;
  std::string Compression;
};

class TDSFInfo {
 public:
  uint32_t FormatVersion = 0;
  uint32_t FormatID = 0;
  TDSFChannelType ChannelType = dsfctUnknown;
  uint32_t ChannelNumber = 0;
  uint32_t SamplingFrequency = 0;
  uint32_t BitsPerSample = 0;
  uint64_t SampleCount = 0;
  uint32_t BlockSizePerChannel = 0;
  double PlayTime = 0;

  void Clear() { *this = TDSFInfo(); }
  void Assign(const TDSFInfo& Source) { *this = Source; }
  // kbit/s; 0 without a play time.
  int BitRate() const;
};

// ---------------------------------------------------------------------------------------------
// The tag

class TID3v2Tag {
 public:
  TID3v2Tag();
  ~TID3v2Tag();
  TID3v2Tag(const TID3v2Tag&) = delete;
  TID3v2Tag& operator=(const TID3v2Tag&) = delete;

  // The four syncsafe size bytes of the header as read or last written (first byte highest).
  uint32_t CodedSize = 0;
  int64_t FPosition = 0;
  TSourceFileType FSourceFileType = sftUnknown;
  double FPlayTime = 0;
  bool FStrangeTag = false;
  std::string FileName;
  bool Loaded = false;
  uint8_t MajorVersion = 3;
  uint8_t MinorVersion = 0;
  uint8_t Flags = 0;
  bool Unsynchronised = false;
  bool Compressed = false;  // the 2.2 compression flag
  bool ExtendedHeader = false;
  bool Experimental = false;
  bool FooterPresent = false;  // not reset by Clear
  // Total tag size including the 10-byte header.
  uint32_t Size = 0;
  std::vector<std::unique_ptr<TID3v2Frame>> Frames;
  int FrameCount = 0;
  std::unique_ptr<TID3v2ExtendedHeader3> ExtendedHeader3;
  std::unique_ptr<TID3v2ExtendedHeader4> ExtendedHeader4;
  uint32_t PaddingSize = 0;
  uint32_t PaddingToWrite = 4096;
  // Saves leave the frames of the other version as they are (an editor that writes only what
  // its user changed); by default they are converted (ConvertFramesForVersion). Not reset by
  // Clear.
  bool KeepOtherVersionFrames = false;
  TMPEGHeader MPEGInfo;
  TWaveFmt WAVInfo{};
  TAIFFInformation AIFFInfo;
  TDSFInfo DSFInfo;
  int64_t SampleCount = 0;
  int BitRate = 0;
  bool ParseAudioAttributes = true;  // not reset by Clear

  int64_t Position() const { return FPosition; }
  TSourceFileType SourceFileType() const { return FSourceFileType; }

  // ---- model (ID3v2Library_Model.cpp)
  void Clear();
  // Reads the source's PlayTime, which may work it out and keep it in the source.
  void Assign(TID3v2Tag& Source);
  // Index of the new frame, -1 when the list cannot grow.
  int AddFrame(const TFrameID& FrameID);
  int AddFrame(const std::string& FrameID);
  int InsertFrame(const TFrameID& FrameID, int Position);
  int InsertFrame(const std::string& FrameID, int Position);
  bool DeleteFrame(int FrameIndex);
  bool DeleteFrame(const TFrameID& FrameID);
  bool DeleteFrame(const std::string& FrameID);
  void DeleteAllFrames();
  void DeleteAllCoverArts();
  // Index of the first frame with that identifier, -1 when none.
  int FrameExists(const TFrameID& FrameID) const;
  int FrameExists(const std::string& FrameID) const;
  int FrameTypeCount(const TFrameID& FrameID) const;
  int FrameTypeCount(const std::string& FrameID) const;
  int CoverArtCount() const;

  // ---- transforms (ID3v2Library_Transforms.cpp)
  bool RemoveUnsynchronisationOnAllFrames();
  bool ApplyUnsynchronisationOnAllFrames();
  uint32_t CalculateTagCRC32();

  // ---- reading (ID3v2Library_Read.cpp)
  int LoadFromFile(const std::string& FileName);
  int LoadFromStream(TStream& TagStream);
  // The memory must hold the whole tag that its header announces.
  int LoadFromMemory(const void* MemoryAddress);
  // Bounded form: never reads more than Length bytes.
  int LoadFromMemory(const void* MemoryAddress, size_t Length);
  bool ReadExtendedHeader(TStream& TagStream);
  bool ReadFrame(TStream& TagStream);
  bool ReadFrameData(TStream& TagStream, int FrameIndex);
  bool ConvertFrameID22(int FrameIndex);
  bool ConvertPICToAPIC(int FrameIndex);

  // ---- writing (ID3v2Library_Write.cpp)
  int SaveTagToStream(TStream& TagStream, int PaddingSizeToWrite);
  // The same into a buffer (replaced), sized once by CalculateTagSize.
  int SaveTagToBuffer(std::vector<uint8_t>& Out, int PaddingSizeToWrite);
  // The size of what a save with that padding writes; asking changes nothing in the tag.
  int CalculateTagSize(int PaddingSize);
  int CalculateTotalFramesSize() const;
  uint32_t FullFrameSize(uint32_t FrameIndex) const;
  int WriteHeader(TStream& TagStream);
  int WriteAllFrames(TStream& TagStream);
  int WritePadding(TStream& TagStream, int PaddingSize);
  void EncodeSize();
  void EncodeHeaderFlags();
  // Converts the frames that only the other version has into this tag's MajorVersion (3 or 4):
  // year, date and time frames, original release year, people lists; drops those without a
  // counterpart (ID3v2Library_VersionFrames.cpp). Every save does this first.
  void ConvertFramesForVersion();

  // ---- placement in files (ID3v2Library_Placement.cpp)
  // MPEG audio behind junk other than tagging's leftovers takes a tag only in a file whose
  // name says MPEG audio (see FindLeadingTag in ID3v2Containers.h); a stream refuses it with 9.
  int SaveToFile(const std::string& FileName);
  int SaveToStream(TStream& Stream);

  // ---- text frames (ID3v2Library_TextFrames.cpp)
  //
  // Accessor conventions, followed by every frame accessor of the tag:
  //  1. Most accessors have an index form (FrameIndex: position in Frames) and an ID form
  //     (FrameID as text, converted with StringToFrameID). The index form acts only for
  //     0 <= FrameIndex < FrameCount, else returns its failure result and changes nothing.
  //  2. An ID-form getter works on the first frame with that identifier (FrameExists); without
  //     one it returns its failure result with cleared outputs and adds nothing.
  //  3. An ID-form setter works on the first frame with that identifier, appending one with an
  //     empty body (AddFrame) when there is none; it returns False when that fails.
  //  4. A getter clears its outputs first, fails on an empty body and reads from the body's start.
  //  5. A setter calls the frame's BeginNewBody, writes the whole new body and returns True.
  //  6. Nothing throws out of an accessor; errors show only in its result.
  //  7. Getters read a body as its flags describe it: compression and unsynchronisation are
  //     undone on a copy first (inflating no further than the announced size), and a body that
  //     cannot be decoded (encrypted, broken) fails like an empty one.
  //  8. A string in a body ends at its terminator or at the end of the body.
  std::string GetUnicodeText(int FrameIndex, bool ReturnNativeText = false);
  std::string GetUnicodeText(const std::string& FrameID, bool ReturnNativeText = false);
  bool GetUnicodeTextMultiple(int FrameIndex, TStringList& List);
  bool GetUnicodeTextMultiple(const std::string& FrameID, TStringList& List);
  bool SetUnicodeText(int FrameIndex, const std::string& Text);
  bool SetUnicodeText(const std::string& FrameID, const std::string& Text);
  bool SetUnicodeTextMultiple(int FrameIndex, const TStringList& List);
  bool SetUnicodeTextMultiple(const std::string& FrameID, const TStringList& List);
  bool SetText(int FrameIndex, const std::string& Text);
  bool SetText(const std::string& FrameID, const std::string& Text);
  bool SetRawText(int FrameIndex, const std::string& Text);
  bool SetRawText(const std::string& FrameID, const std::string& Text);
  bool SetUTF8Text(int FrameIndex, const std::string& Text);
  bool SetUTF8Text(const std::string& FrameID, const std::string& Text);
  bool SetTLEN(int FrameIndex, int TLEN);
  bool SetTLEN(const std::string& FrameID, int TLEN);

  // ---- further frame kinds: each adds its section here, implemented in its own
  //      ID3v2Library_<Kind>Frames.cpp. FrameForWrite and ValidFrameIndex serve conventions
  //      1 and 3 above.

  // Index of the first frame with that identifier, appending one when there is none (-1 when
  // that fails).
  int FrameForWrite(const std::string& FrameID);
  bool ValidFrameIndex(int FrameIndex) const {
    return FrameIndex >= 0 && FrameIndex < FrameCount &&
           FrameIndex < static_cast<int>(Frames.size());
  }

  // ---- comment and lyrics frames (ID3v2Library_CommentFrames.cpp)
  //      Body: encoding, three language bytes, description, text; 8-bit text in the user's
  //      code page. "COMM" and "USLT" share the layout, so the comment and lyrics methods are
  //      other names for the content methods.
  std::string GetUnicodeContent(int FrameIndex, TLanguageID& LanguageID, std::string& Description);
  std::string GetUnicodeContent(const std::string& FrameID, TLanguageID& LanguageID,
                                std::string& Description);
  std::string GetUnicodeComment(int FrameIndex, TLanguageID& LanguageID, std::string& Description);
  std::string GetUnicodeComment(const std::string& FrameID, TLanguageID& LanguageID,
                                std::string& Description);
  std::string GetUnicodeLyrics(int FrameIndex, TLanguageID& LanguageID, std::string& Description);
  std::string GetUnicodeLyrics(const std::string& FrameID, TLanguageID& LanguageID,
                               std::string& Description);
  bool SetUnicodeContent(int FrameIndex, const std::string& Content, const TLanguageID& LanguageID,
                         const std::string& Description);
  bool SetUnicodeContent(const std::string& FrameID, const std::string& Content,
                         const TLanguageID& LanguageID, const std::string& Description);
  bool SetUnicodeComment(int FrameIndex, const std::string& Comment, const TLanguageID& LanguageID,
                         const std::string& Description);
  bool SetUnicodeComment(const std::string& FrameID, const std::string& Comment,
                         const TLanguageID& LanguageID, const std::string& Description);
  bool SetUnicodeLyrics(int FrameIndex, const std::string& Lyrics, const TLanguageID& LanguageID,
                        const std::string& Description);
  bool SetUnicodeLyrics(const std::string& FrameID, const std::string& Lyrics,
                        const TLanguageID& LanguageID, const std::string& Description);
  bool SetContent(int FrameIndex, const std::string& Content, const TLanguageID& LanguageID,
                  const std::string& Description);
  bool SetContent(const std::string& FrameID, const std::string& Content,
                  const TLanguageID& LanguageID, const std::string& Description);
  bool SetUTF8Content(int FrameIndex, const std::string& Content, const TLanguageID& LanguageID,
                      const std::string& Description);
  bool SetUTF8Content(const std::string& FrameID, const std::string& Content,
                      const TLanguageID& LanguageID, const std::string& Description);
  // Descriptions match with the ASCII letters compared regardless of case. -1 when none does.
  int FindUnicodeCommentByDescription(const std::string& Description, TLanguageID& LanguageID,
                                      std::string& Comment);
  bool SetUnicodeCommentByDescription(const std::string& Description,
                                      const TLanguageID& LanguageID, const std::string& Comment);

  // ---- user-defined text and list frames (ID3v2Library_UserTextFrames.cpp)
  //      8-bit text of these frames is ISO-8859-1 proper: one character per byte. List frames
  //      (involved people, musician credits) come and go as lines "key=value".
  std::string GetUnicodeUserDefinedTextInformation(int FrameIndex, std::string& Description);
  bool GetUnicodeUserDefinedTextInformationMultiple(int FrameIndex, std::string& Description,
                                                    TStringList& List);
  bool GetUnicodeUserDefinedTextInformationMultiple(const std::string& FrameID,
                                                    std::string& Description, TStringList& List);
  bool SetUserDefinedTextInformation(int FrameIndex, const std::string& Description,
                                     const std::string& Text);
  bool SetUserDefinedTextInformation(const std::string& FrameID, const std::string& Description,
                                     const std::string& Text);
  bool SetUTF8UserDefinedTextInformation(int FrameIndex, const std::string& Description,
                                         const std::string& Text);
  bool SetUTF8UserDefinedTextInformation(const std::string& FrameID,
                                         const std::string& Description, const std::string& Text);
  bool SetUnicodeUserDefinedTextInformation(int FrameIndex, const std::string& Description,
                                            const std::string& Text);
  bool SetUnicodeUserDefinedTextInformation(const std::string& FrameID,
                                            const std::string& Description,
                                            const std::string& Text);
  bool SetUnicodeTXXX(int Index, const std::string& Description, const std::string& Text);
  bool SetUnicodeUserDefinedTextInformationMultiple(int FrameIndex, const std::string& Description,
                                                    const TStringList& List);
  bool SetUnicodeUserDefinedTextInformationMultiple(const std::string& FrameID,
                                                    const std::string& Description,
                                                    const TStringList& List);
  // Exact (case-sensitive) description; -1 when none.
  int FindCustomFrame(const std::string& FrameID, const std::string& Description);
  // "TXXX" frames by description, ASCII letters compared regardless of case; -1 when none.
  int FindTXXXByDescription(const std::string& Description, std::string& Text);
  int FindTXXXByDescriptionMultiple(const std::string& Description, TStringList& List);
  bool SetUnicodeTXXXByDescription(const std::string& Description, const std::string& Text);
  bool SetUnicodeTXXXByDescriptionMultiple(const std::string& Description,
                                           const TStringList& List);
  bool GetUnicodeListFrame(int FrameIndex, TStringList& List);
  bool GetUnicodeListFrame(const std::string& FrameID, TStringList& List);
  bool SetUnicodeListFrame(int Index, const TStringList& List);
  bool SetUnicodeListFrame(const std::string& FrameID, const TStringList& List);

  // ---- the library's own frames and the play time (ID3v2Library_OwnFrames.cpp)
  //      Bit rate: an 80-bit extended float and a text; frame count: a mark byte and decimal
  //      digits; sample cache: a compressed overview of the audio; album colours: two 32-bit
  //      values.
  long double GetSEBR(int FrameIndex);
  long double GetSEBR(const std::string& FrameID);
  std::string GetSEBRString(int FrameIndex);
  bool SetSEBR(int FrameIndex, const std::string& BitRate);
  bool SetSEBR(const std::string& FrameID, const std::string& BitRate);
  bool SetSEBR(int FrameIndex, long double BitRate);
  bool SetSEBR(const std::string& FrameID, long double BitRate);
  // -1 when missing or not a frame count.
  int64_t GetSEFC(int FrameIndex);
  bool SetSEFC(int FrameIndex, int64_t SEFC);
  TID3v2SampleCache GetSampleCache(int FrameIndex, bool ForceDecompression, uint8_t& Version,
                                   int& Channels);
  bool SetSampleCache(int FrameIndex, const TID3v2SampleCache& SESC, int Channels);
  bool GetAlbumColors(int FrameIndex, uint32_t& TitleColor, uint32_t& TextColor);
  bool GetAlbumColors(const std::string& FrameID, uint32_t& TitleColor, uint32_t& TextColor);
  bool SetAlbumColors(int FrameIndex, uint32_t TitleColor, uint32_t TextColor);
  bool SetAlbumColors(const std::string& FrameID, uint32_t TitleColor, uint32_t TextColor);
  // Seconds: as the loader stored it, else from "TLEN", else (MPEG) from the VBR header's
  // frame count or the file's size and bit rate; 0 when nothing gives a length.
  double PlayTime();

  // ---- identifier, rating and play-counter frames (ID3v2Library_RatingFrames.cpp)
  //      8-bit text is ISO-8859-1 proper; counters are unsigned 32-bit, big-endian in the body.
  std::string GetUFID(int FrameIndex, std::string& OwnerIdentifier);
  std::string GetUFID(const std::string& FrameID, std::string& OwnerIdentifier);
  bool SetUFID(int FrameIndex, const std::string& OwnerIdentifier, const std::string& Identifier);
  bool SetUFID(const std::string& FrameID, const std::string& OwnerIdentifier,
               const std::string& Identifier);
  // Owners match with the ASCII letters compared regardless of case; -1 when none does.
  int FindUFIDByOwnerIdentifier(const std::string& OwnerIdentifier, std::string& Identifier);
  bool SetUFIDByOwnerIdentifier(const std::string& OwnerIdentifier, const std::string& Identifier);
  bool GetPopularimeter(int FrameIndex, std::string& Email, uint8_t& Rating, uint32_t& PlayCounter);
  bool SetPopularimeter(int FrameIndex, const std::string& Email, uint8_t Rating,
                        uint32_t PlayCounter);
  // Exact e-mail; -1 when none.
  int FindPopularimeter(const std::string& Email, uint8_t& Rating, uint32_t& PlayCounter);
  bool SetPopularimeterByEmail(const std::string& Email, uint8_t Rating, uint32_t PlayCounter);
  uint32_t GetPlayCount(int FrameIndex);
  uint32_t GetPlayCount(const std::string& FrameID);
  bool SetPlayCount(int FrameIndex, uint32_t PlayCount);
  bool SetPlayCount(const std::string& FrameID, uint32_t PlayCount);

  // ---- attached pictures (ID3v2Library_PictureFrames.cpp)
  //      Body: encoding, MIME type (8-bit, 00), picture type (3 = front cover), description,
  //      the image file's bytes. Descriptions are always written as UTF-16 with a mark.
  //      The getter writes the picture from the caller's stream position 0 on, without
  //      truncating that stream, and rewinds it.
  bool GetUnicodeCoverPictureStream(int FrameIndex, TStream& PictureStream, std::string& MIMEType,
                                    std::string& Description, int& CoverType);
  bool GetUnicodeCoverPictureStream(const std::string& FrameID, TStream& PictureStream,
                                    std::string& MIMEType, std::string& Description,
                                    int& CoverType);
  bool GetUnicodeCoverPictureInfo(int FrameIndex, std::string& MIMEType, std::string& Description,
                                  int& CoverType);
  bool GetUnicodeCoverPictureInfo(const std::string& FrameID, std::string& MIMEType,
                                  std::string& Description, int& CoverType);
  // Pointers into the frame's own body, valid until that body changes; the MIME type and the
  // description are left in the frame's encoding (Description points past a UTF-16 mark). Only
  // CoverType is cleared on failure.
  bool GetCoverPictureInfoPointer(int FrameIndex, const uint8_t*& Data, int64_t& DataSize,
                                  const uint8_t*& MIMEType, const uint8_t*& Description,
                                  int& TextEncoding, int& CoverType);
  // The whole picture is read before the body is replaced: a stream that cannot be read
  // leaves the frame unchanged.
  bool SetUnicodeCoverPictureFromStream(int FrameIndex, const std::string& Description,
                                        TStream& PictureStream, const std::string& MIMEType,
                                        int CoverType);
  bool SetUnicodeCoverPictureFromStream(const std::string& FrameID, const std::string& Description,
                                        TStream& PictureStream, const std::string& MIMEType,
                                        int CoverType);
  bool SetUnicodeCoverPictureFromFile(int FrameIndex, const std::string& Description,
                                      const std::string& PictureFileName,
                                      const std::string& MIMEType, int CoverType);
  bool SetUnicodeCoverPictureFromFile(const std::string& FrameID, const std::string& Description,
                                      const std::string& PictureFileName,
                                      const std::string& MIMEType, int CoverType);

  // ---- links and dates (ID3v2Library_URLTimeFrames.cpp)
  //      A URL frame's body is the URL, one byte per character. "WXXX": encoding, description,
  //      then the URL (8-bit, up to 00 or the end). Links are written with the low byte of each
  //      UTF-16 unit. Dates travel as TDateTime through the text yyyy-MM-ddTHH:mm:ss.
  std::string GetURL(int FrameIndex);
  std::string GetURL(const std::string& FrameID);
  bool SetURL(int FrameIndex, const std::string& URL);
  bool SetURL(const std::string& FrameID, const std::string& URL);
  std::string GetUnicodeUserDefinedURLLink(int FrameIndex, std::string& Description);
  std::string GetUnicodeUserDefinedURLLink(const std::string& FrameID, std::string& Description);
  bool SetUserDefinedURLLink(int FrameIndex, const std::string& URL, const std::string& Description);
  bool SetUserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                             const std::string& Description);
  bool SetUTF8UserDefinedURLLink(int FrameIndex, const std::string& URL,
                                 const std::string& Description);
  bool SetUTF8UserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                                 const std::string& Description);
  bool SetUnicodeUserDefinedURLLink(int FrameIndex, const std::string& URL,
                                    const std::string& Description);
  bool SetUnicodeUserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                                    const std::string& Description);
  // Exact (case-sensitive) description; -1, with URL untouched, when none matches.
  int FindUnicodeUserDefinedURLLinkByDescription(const std::string& Description, std::string& URL);
  bool SetUnicodeUserDefinedURLLinkByDescription(const std::string& Description,
                                                 const std::string& URL);
  // Accepts "yyyy", "yyyy-MM" and longer prefixes of the full form; 0 when there is no frame or
  // the text is no valid date.
  TDateTime GetTime(int FrameIndex);
  TDateTime GetTime(const std::string& FrameID);
  // Seconds are written without the milliseconds. False for a value outside the years 1 to
  // 9999, which has no date text.
  bool SetTime(int FrameIndex, TDateTime DateTime);
  bool SetTime(const std::string& FrameID, TDateTime DateTime);

 private:
  // Where the tag to be read starts; see ID3v2Library_Read.cpp.
  bool LocateTag(TStream& TagStream, int64_t Start, int& Result);
  // The header and frames of the tag at the stream's position; a load result code.
  int ReadTag(TStream& TagStream);
  // Appends the bytes of all writable frames as they go into the file (for a 2.3 tag with the
  // unsynchronisation flag: unsynchronised as one block). A save leaves each frame's Flags as
  // written; Measuring leaves every frame as it was.
  bool SerialiseFrames(std::vector<uint8_t>& Out, bool Measuring = false);
  bool NeedsTagLevelUnsynchronisation() const;
  // Before a 2.3 tag is measured or written: see ReencodeFor23 (ID3v2Library_Reencode23.cpp).
  void ReencodeTextFor23();
  // GivenName: the name the caller gave (a link's own name), which decides for MPEG audio
  // behind junk (see FindLeadingTag); empty for a stream.
  int SaveToStreamImpl(TStream& Stream, const std::string& FileName, TFileStream* File,
                       bool Exclusive, bool InMemory, const std::string& GivenName);
};

// ---------------------------------------------------------------------------------------------
// Unit functions

std::string ID3v2ErrorCodeToText(int Code);

// Each of the four bytes is 'A'..'Z' or '0'..'9' (ValidFrameID22: the first three).
bool ValidFrameID(const TFrameID& ID);
bool ValidFrameID22(const TFrameID& ID);
// The low byte of each of the first four characters; missing positions become 0x14.
TFrameID StringToFrameID(const std::string& Text);
// The same, missing positions become 0.
TFrameID StringToFrameIDRaw(const std::string& Text);
bool FrameIDsEqual(const TFrameID& A, const TFrameID& B);
// Text must have at least four characters; they are compared as 16-bit codes.
bool FrameIDMatchesText(const TFrameID& ID, const std::string& Text);
std::string FrameIDToString(const TFrameID& ID);

uint16_t SwapEndian16(uint16_t Value);
uint32_t SwapEndian32(uint32_t Value);
int64_t MakeInt64(uint32_t Lo, uint32_t Hi);
uint32_t Int64Lo(int64_t Value);
uint32_t Int64Hi(int64_t Value);
// -1 when the file does not exist or cannot be examined (shared with the media components).
using platform::FileSizeByName;

// Syncsafe integers: Count bytes of seven bits each, most significant first.
void DecodeSyncSafeInteger(const uint8_t* Bytes, int Count, uint32_t& Value);
void EncodeSyncSafeInteger(uint32_t Value, uint8_t* Bytes, int Count);

// Unsynchronisation of Count bytes read from Source's position into Dest; always True.
bool RemoveUnsynchronisationFromStream(TStream& Source, TStream& Dest, int64_t Count);
bool ApplyUnsynchronisationToStream(TStream& Source, TStream& Dest, int64_t Count);
bool RemoveUnsynchronisationInPlace(TMemoryStream& Stream);
bool ApplyUnsynchronisationInPlace(TMemoryStream& Stream);

void UpdateCRC32(const void* Buffer, size_t Length, uint32_t& CRC);
// False for an empty stream (CRC is then 0).
bool StreamCRC32(TMemoryStream& Stream, uint32_t& CRC);

// Reading helpers shared with the container walks.
uint32_t GetID3v2SizeFromMemory(const void* Address);
uint32_t GetID3v2SizeFromStream(TStream& Stream);
// Reads three bytes from the position (moving past them); false when they are not "ID3".
bool CheckID3Signature(TStream& Stream);

// Removes the ID3v2 tag from the start of an MPEG or bare-tag file, or the tag chunk of a WAVE,
// RF64 or AIFF file (DSF: the metadata and its pointer), by rebuilding the file without it.
// 0 when done or when there was no tag, else a result code. Which data outside the containers
// it may cut from is decided as for SaveToFile, by the content and the name given.
int RemoveID3v2TagFromFile(const std::string& FileName);
