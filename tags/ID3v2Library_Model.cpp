// The tag and frame objects: defaults, the frame list, frame-flag codecs, identifier helpers
// and result texts.
#include <cmath>
#include <new>

#include "platform/TextConv.h"
#include "tags/ID3v2Library.h"

// Global default that the constructor copies into each new tag's ParseAudioAttributes. Changing it
// affects only tags constructed afterwards.
bool ParseAudioAttributesDefault = true;

// ---- result texts

std::string ID3v2ErrorCodeToText(int Code) {
  // Only codes 0 to 11 and 65535 have their own texts. Any other value falls to the default, whose
  // text differs from the one for 65535.
  switch (Code) {
    case 0: return "Success.";
    case 1: return "No ID3v2 tag found.";
    case 2: return "ID3v2 tag is empty.";
    case 3: return "ID3v2 tag contains only empty frames.";
    case 4: return "Error opening file.";
    case 5: return "Error reading file.";
    case 6: return "Error writing file.";
    case 7: return "Error: corrupt file.";
    case 8: return "Error: not supported ID3v2 version.";
    case 9: return "Error not supported file format.";
    case 10: return "Error: ID3v2 tag doesn't fit into the file.";
    case 11: return "Error: file is locked. Need exclusive access to write ID3v2 tag to this file.";
    case 65535: return "Unknown error occured.";
    default: return "Unknown error code.";
  }
}

// ---- identifiers

namespace {
// Accepts only uppercase ASCII letters and digits. Lowercase letters, spaces, zero and the 0x14
// fill byte all fail.
bool IDChar(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Identifiers given as text are taken character by character, a character being a UTF-16
// code unit as in the program's other text work.
TFrameID LowBytes(const std::string& Text, uint8_t Fill) {
  std::u16string units = platform::Utf8ToUtf16(Text);
  TFrameID id;
  // Keeps the low 8 bits of each of the first four UTF-16 units and fills missing positions with
  // Fill. For example, "TIT" with Fill 0x14 gives 'T','I','T',0x14, and U+0154 becomes 0x54. Units
  // after the fourth are ignored.
  for (size_t i = 0; i < 4; ++i) id[i] = i < units.size() ? static_cast<uint8_t>(units[i] & 0xFF) : Fill;
  return id;
}
}  // namespace

bool ValidFrameID(const TFrameID& ID) {
  return IDChar(ID[0]) && IDChar(ID[1]) && IDChar(ID[2]) && IDChar(ID[3]);
}

// A 2.2 identifier has three characters, so the fourth byte (fill or zero) is not checked.
bool ValidFrameID22(const TFrameID& ID) { return IDChar(ID[0]) && IDChar(ID[1]) && IDChar(ID[2]); }

// Short text is padded with 0x14, which IDChar rejects, so a three-character text never passes
// ValidFrameID.
TFrameID StringToFrameID(const std::string& Text) { return LowBytes(Text, 0x14); }

// Pads with zero, which FrameIDToString treats as the end of the identifier.
TFrameID StringToFrameIDRaw(const std::string& Text) { return LowBytes(Text, 0); }

bool FrameIDsEqual(const TFrameID& A, const TFrameID& B) { return A == B; }

bool FrameIDMatchesText(const TFrameID& ID, const std::string& Text) {
  std::u16string units = platform::Utf8ToUtf16(Text);
  // Text shorter than four units never matches. Each byte is widened to char16_t and compared with
  // a unit, and units after the fourth are ignored.
  if (units.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (static_cast<char16_t>(ID[i]) != units[i]) return false;
  return true;
}

std::string FrameIDToString(const TFrameID& ID) {
  std::string s;
  for (uint8_t c : ID) {
    // Stops at the first zero byte: {'T','I','T',0} gives "TIT". A 0x14 fill byte is kept as a
    // control character.
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// ---- small helpers

uint16_t SwapEndian16(uint16_t Value) { return static_cast<uint16_t>((Value >> 8) | (Value << 8)); }

uint32_t SwapEndian32(uint32_t Value) {
  // Reverses byte order, for example 0x11223344 becomes 0x44332211.
  return (Value >> 24) | ((Value >> 8) & 0xFF00) | ((Value << 8) & 0xFF0000) | (Value << 24);
}

int64_t MakeInt64(uint32_t Lo, uint32_t Hi) {
  // Hi fills the upper 32 bits: Lo=1, Hi=1 gives 4294967297. Int64Lo and Int64Hi split a value
  // back through uint64_t, so Int64Hi(-1) is 0xFFFFFFFF.
  return static_cast<int64_t>((static_cast<uint64_t>(Hi) << 32) | Lo);
}
uint32_t Int64Lo(int64_t Value) { return static_cast<uint32_t>(static_cast<uint64_t>(Value)); }
uint32_t Int64Hi(int64_t Value) { return static_cast<uint32_t>(static_cast<uint64_t>(Value) >> 32); }

// ---- frame

void TID3v2Frame::Clear() {
  ID = {0, 0, 0, 0};
  Size = 0;
  Flags = 0;
  TagAlterPreservation = FileAlterPreservation = ReadOnly = false;
  Compressed = Encrypted = GroupingIdentity = Unsynchronised = DataLengthIndicator = false;
  GroupIdentifier = 0;
  EncryptionMethod = 0;
  Stream.Clear();
}

bool TID3v2Frame::Assign(const TID3v2Frame* Source) {
  // Clearing comes first, so a null Source leaves this frame empty and returns false.
  Clear();
  if (!Source) return false;
  ID = Source->ID;
  Size = Source->Size;
  Flags = Source->Flags;
  TagAlterPreservation = Source->TagAlterPreservation;
  FileAlterPreservation = Source->FileAlterPreservation;
  ReadOnly = Source->ReadOnly;
  Compressed = Source->Compressed;
  Encrypted = Source->Encrypted;
  GroupingIdentity = Source->GroupingIdentity;
  Unsynchronised = Source->Unsynchronised;
  DataLengthIndicator = Source->DataLengthIndicator;
  // The number goes with the flag that announces it: a copy saved with the flag and another
  // number would tell readers a wrong decompressed size.
  DataLengthIndicatorValue = Source->DataLengthIndicatorValue;
  GroupIdentifier = Source->GroupIdentifier;
  EncryptionMethod = Source->EncryptionMethod;
  // The body is copied in its stored form, together with the flags copied above that describe that
  // form.
  Stream.LoadFromBuffer(Source->Stream.Memory(), Source->Stream.ByteCount());
  return true;
}

// Drops the body and every flag describing how it is stored. The ID, the preservation flags,
// ReadOnly and grouping stay, so the next body written is taken as plain.
void TID3v2Frame::BeginNewBody() {
  Stream.Clear();
  Compressed = Encrypted = Unsynchronised = DataLengthIndicator = false;
  DataLengthIndicatorValue = 0;
  EncryptionMethod = 0;
}

// Decoders take the flag bytes as one big-endian number (first file byte in bits 15..8). The
// 2.3 encoder builds the word in file byte order instead (first file byte in the low eight bits)
// because the 2.3 writer stores it low byte first; the 2.4 encoder builds the big-endian number.
void TID3v2Frame::DecodeFlags3() {
  TagAlterPreservation = Flags & 0x8000;
  FileAlterPreservation = Flags & 0x4000;
  ReadOnly = Flags & 0x2000;
  Compressed = Flags & 0x0080;
  Encrypted = Flags & 0x0040;
  GroupingIdentity = Flags & 0x0020;
}

void TID3v2Frame::EncodeFlags3() {
  uint16_t f = 0;
  // Example: Compressed and ReadOnly give 0x8020. Written low byte first, the file bytes are 0x20
  // 0x80, which DecodeFlags3 reads as 0x2080: ReadOnly (0x2000) and Compressed (0x0080).
  // Unsynchronised and DataLengthIndicator have no bit here and are dropped.
  if (TagAlterPreservation) f |= 0x0080;
  if (FileAlterPreservation) f |= 0x0040;
  if (ReadOnly) f |= 0x0020;
  if (Compressed) f |= 0x8000;
  if (Encrypted) f |= 0x4000;
  if (GroupingIdentity) f |= 0x2000;
  Flags = f;
}

void TID3v2Frame::DecodeFlags4() {
  TagAlterPreservation = Flags & 0x4000;
  FileAlterPreservation = Flags & 0x2000;
  ReadOnly = Flags & 0x1000;
  GroupingIdentity = Flags & 0x0040;
  Compressed = Flags & 0x0008;
  Encrypted = Flags & 0x0004;
  // ORs with the current value, so an unsynchronisation already set on the frame survives a clear
  // bit.
  Unsynchronised = Unsynchronised || (Flags & 0x0002);
  DataLengthIndicator = Flags & 0x0001;
}

void TID3v2Frame::EncodeFlags4() {
  uint16_t f = 0;
  if (TagAlterPreservation) f |= 0x4000;
  if (FileAlterPreservation) f |= 0x2000;
  if (ReadOnly) f |= 0x1000;
  if (GroupingIdentity) f |= 0x0040;
  if (Compressed) f |= 0x0008;
  if (Encrypted) f |= 0x0004;
  if (Unsynchronised) f |= 0x0002;
  if (DataLengthIndicator) f |= 0x0001;
  Flags = f;
}

// ---- extended headers

void TID3v2ExtendedHeader3::DecodeExtendedHeaderSize() {
  // Splits CodedSize into its four bytes, most significant first, as the decoder takes them.
  uint8_t b[4] = {uint8_t(CodedSize >> 24), uint8_t(CodedSize >> 16), uint8_t(CodedSize >> 8),
                  uint8_t(CodedSize)};
  DecodeSyncSafeInteger(b, 4, Size);
}

void TID3v2ExtendedHeader3::DecodeExtendedHeaderFlags() {
  // The flag word arrives low byte first. Swapping it puts the first file byte in bits 15 to 8,
  // where the CRC flag is that byte's top bit.
  Flags = SwapEndian16(Flags);
  CRCPresent = Flags & 0x8000;
}

void TID3v2ExtendedHeader4::DecodeExtendedHeaderSize() {
  uint8_t b[4] = {uint8_t(CodedSize >> 24), uint8_t(CodedSize >> 16), uint8_t(CodedSize >> 8),
                  uint8_t(CodedSize)};
  DecodeSyncSafeInteger(b, 4, Size);
}

void TID3v2ExtendedHeader4::DecodeExtendedHeaderFlags() {
  TagIsAnUpdate = Flags & 0x40;
  CRCPresent = Flags & 0x20;
  TagRestrictions = Flags & 0x10;
}

// Reads the decoded flags, so DecodeExtendedHeaderFlags must run first. With all three flags set
// the size is 1 + 6 + 2 = 9.
void TID3v2ExtendedHeader4::CalculateExtendedFlagsDataSize() {
  ExtendedFlagsDataSize = 0;
  if (TagIsAnUpdate) ExtendedFlagsDataSize += 1;
  if (CRCPresent) ExtendedFlagsDataSize += 6;
  if (TagRestrictions) ExtendedFlagsDataSize += 2;
}

// ---- DSF

int TDSFInfo::BitRate() const {
  // A zero play time returns 0 instead of dividing by zero.
  if (PlayTime == 0) return 0;
  uint64_t bits = SampleCount * ChannelNumber * static_cast<uint64_t>(BitsPerSample);
  // Dividing by 8 and by 125 turns bits into kbit/s. For example, 2822400 samples, 2 channels and
  // 1 bit per sample over 1 second give 5644800 bits, then 705600, then 5644.8, which rounds to
  // 5645.
  return static_cast<int>(std::lround(static_cast<double>(bits) / 8 / PlayTime / 125));
}

// ---- tag

TID3v2Tag::TID3v2Tag() {
  Clear();
  // Clear has already set the other defaults; only this flag comes from the global.
  ParseAudioAttributes = ParseAudioAttributesDefault;
}

TID3v2Tag::~TID3v2Tag() = default;

void TID3v2Tag::Clear() {
  DeleteAllFrames();
  CodedSize = 0;
  FPosition = 0;
  FSourceFileType = sftUnknown;
  FPlayTime = 0;
  FStrangeTag = false;
  FileName.clear();
  Loaded = false;
  // A cleared tag is version 2.3.0 and reserves 4096 bytes of padding for writing.
  MajorVersion = 3;
  MinorVersion = 0;
  Flags = 0;
  Unsynchronised = Compressed = ExtendedHeader = Experimental = false;
  Size = 0;
  // Fresh extended-header objects replace the old ones, so no decoded header values carry over.
  ExtendedHeader3 = std::make_unique<TID3v2ExtendedHeader3>();
  ExtendedHeader4 = std::make_unique<TID3v2ExtendedHeader4>();
  PaddingSize = 0;
  PaddingToWrite = 4096;
  MPEGInfo = TMPEGHeader();
  WAVInfo = TWaveFmt{};
  AIFFInfo = TAIFFInformation();
  DSFInfo.Clear();
  SampleCount = 0;
  BitRate = 0;
}

void TID3v2Tag::Assign(TID3v2Tag& Source) {
  // Without this guard, Clear would delete the source's frames before they were copied.
  if (&Source == this) return;
  Clear();
  FileName = Source.FileName;
  Loaded = Source.Loaded;
  MajorVersion = Source.MajorVersion;
  MinorVersion = Source.MinorVersion;
  Flags = Source.Flags;
  Unsynchronised = Source.Unsynchronised;
  ExtendedHeader = Source.ExtendedHeader;
  Experimental = Source.Experimental;
  FooterPresent = Source.FooterPresent;
  Size = Source.Size;
  PaddingSize = Source.PaddingSize;
  PaddingToWrite = Source.PaddingToWrite;
  FSourceFileType = Source.FSourceFileType;
  // Frames are copied in order. A frame whose allocation fails is skipped, so the copy can hold
  // fewer frames.
  for (const auto& f : Source.Frames) {
    int i = AddFrame(f->ID);
    if (i > -1) Frames[i]->Assign(f.get());
  }
  WAVInfo = Source.WAVInfo;
  DSFInfo.Assign(Source.DSFInfo);
  // PlayTime() may work out and cache the source's play time, which is why Source is not const.
  FPlayTime = Source.PlayTime();
  SampleCount = Source.SampleCount;
  BitRate = Source.BitRate;
}

int TID3v2Tag::AddFrame(const TFrameID& FrameID) {
  // Neither the ID's validity nor duplicates are checked. The result is the new last index, or -1
  // when allocation throws.
  try {
    auto frame = std::make_unique<TID3v2Frame>();
    frame->ID = FrameID;
    Frames.push_back(std::move(frame));
  } catch (const std::exception&) {
    return -1;
  }
  // FrameCount is kept equal to Frames.size() after every change to the list.
  FrameCount = static_cast<int>(Frames.size());
  return FrameCount - 1;
}

int TID3v2Tag::AddFrame(const std::string& FrameID) { return AddFrame(StringToFrameID(FrameID)); }

int TID3v2Tag::InsertFrame(const TFrameID& FrameID, int Position) {
  // Positions are clamped: a negative one inserts at the front, and one at or past the end
  // appends. With 3 frames, Position 7 returns 3.
  if (Position < 0) Position = 0;
  if (Position >= static_cast<int>(Frames.size())) return AddFrame(FrameID);
  try {
    auto frame = std::make_unique<TID3v2Frame>();
    frame->ID = FrameID;
    Frames.insert(Frames.begin() + Position, std::move(frame));
  } catch (const std::exception&) {
    return -1;
  }
  FrameCount = static_cast<int>(Frames.size());
  return Position;
}

int TID3v2Tag::InsertFrame(const std::string& FrameID, int Position) {
  return InsertFrame(StringToFrameID(FrameID), Position);
}

bool TID3v2Tag::DeleteFrame(int FrameIndex) {
  // An out-of-range index changes nothing and returns false.
  if (FrameIndex < 0 || FrameIndex >= static_cast<int>(Frames.size())) return false;
  Frames.erase(Frames.begin() + FrameIndex);
  FrameCount = static_cast<int>(Frames.size());
  return true;
}

bool TID3v2Tag::DeleteFrame(const TFrameID& FrameID) {
  // Only the first frame with this ID is removed.
  int i = FrameExists(FrameID);
  return i >= 0 && DeleteFrame(i);
}

bool TID3v2Tag::DeleteFrame(const std::string& FrameID) { return DeleteFrame(StringToFrameID(FrameID)); }

void TID3v2Tag::DeleteAllFrames() {
  Frames.clear();
  FrameCount = 0;
}

void TID3v2Tag::DeleteAllCoverArts() {
  // Walking backwards means each erase shifts only frames already visited.
  for (int i = static_cast<int>(Frames.size()) - 1; i >= 0; --i)
    if (FrameIDMatchesText(Frames[i]->ID, "APIC")) DeleteFrame(i);
}

int TID3v2Tag::FrameExists(const TFrameID& FrameID) const {
  // Returns the first frame whose four bytes all match, or -1 when there is none.
  for (size_t i = 0; i < Frames.size(); ++i)
    if (Frames[i]->ID == FrameID) return static_cast<int>(i);
  return -1;
}

int TID3v2Tag::FrameExists(const std::string& FrameID) const {
  // The zero fill means "TIT" is looked up as 'T','I','T',0. A frame added with AddFrame("TIT")
  // holds 'T','I','T',0x14, so it is not found here.
  return FrameExists(StringToFrameIDRaw(FrameID));
}

int TID3v2Tag::FrameTypeCount(const TFrameID& FrameID) const {
  int n = 0;
  for (const auto& f : Frames)
    if (f->ID == FrameID) ++n;
  return n;
}

int TID3v2Tag::FrameTypeCount(const std::string& FrameID) const {
  return FrameTypeCount(StringToFrameIDRaw(FrameID));
}

int TID3v2Tag::CoverArtCount() const {
  int n = 0;
  for (const auto& f : Frames)
    if (FrameIDMatchesText(f->ID, "APIC")) ++n;
  return n;
}

int TID3v2Tag::FrameForWrite(const std::string& FrameID) {
  TFrameID id = StringToFrameID(FrameID);
  int i = FrameExists(id);
  // Reuses the first frame with this ID, otherwise appends one. The result is -1 only when
  // allocation fails, and the setters then reject it through ValidFrameIndex.
  return i >= 0 ? i : AddFrame(id);
}
