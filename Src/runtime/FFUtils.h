// Helpers shared by the media components: FFmpeg and system error texts, time and codec
// texts for logs and windows, 16-bit sample mixing, the registry of the program's own URL
// protocols, and TFormatConverter, which turns decoded pictures into BGRA bitmaps and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFBaseComponent.h"
#include "platform/Bitmap.h"

// ---- error texts -------------------------------------------------------------------------

// AText := the text of FFmpeg or system error AErr ("Error number %d occurred" for a number
// the table lacks), prefixed with AName + ": " when AName is not empty.
void print_error(const std::string& AName, int AErr, std::string& AText);

// ---- time texts --------------------------------------------------------------------------

// "UTC" or "UTC+01:00" for the local zone now (east of UTC is "+").
std::string GetTimeZoneText();
// Seconds since 1970 (UTC) as a local TDateTime (days since 1899-12-30), using the zone
// offset in force at that moment.
double UnixTimeToLocalDateTime(int64_t ASeconds);

// "hh:mm:ss.zzz" of a microsecond count, rounded to the nearest millisecond; hours are not
// wrapped, a negative count gets a leading "-", AV_NOPTS_VALUE gives "N/A".
std::string GetDurationText(int64_t AMicroseconds);
// The same for a timestamp in ATimeBase.
std::string GetTimestampText(AVRational ATimeBase, int64_t ATimestamp);
// Microseconds per frame; 1/25 s when the rate is unknown.
int64_t FrameDurationUs(AVRational AFrameRate);

// ---- codec and stream texts --------------------------------------------------------------

std::string GetMediaTypeText(int AType);           // an AVMediaType
std::string GetPictureTypeText(int APictType);     // an AVPictureType
// "name(long name)" of the encoder or decoder for the context's codec, else a name made of
// the codec id or tag.
std::string GetCodecNameText(const AVCodecContext* ACodecContext, bool AEncoder);
std::string GetMetadataText(const AVDictionary* ADict, const std::string& AKey,
                            const std::string& ADefault);

// ---- small numeric helpers ---------------------------------------------------------------

// MKTAG(a, b, c, d) is FFmpeg's own macro (a | b << 8 | c << 16 | d << 24).
inline int64_t* Int64ArrayItem(int64_t* ABase, int AIndex) { return ABase + AIndex; }
// Bytes per line of AWidth pixels of ABitsPerPixel bits, padded to AAlign bits.
constexpr int LineSizeBytes(int AWidth, int ABitsPerPixel, int AAlign) {
  return ((AWidth * ABitsPerPixel + AAlign - 1) & ~(AAlign - 1)) / 8;
}

// Mixes ALen bytes of 16-bit samples from ASrc into ADst at AVolume (0..128, 128 = as is),
// clamping each sum to the 16-bit range.
void MixAudioS16(const int16_t* ASrc, int16_t* ADst, int ALen, int AVolume);

// ---- the program's own URL protocols ------------------------------------------------------
// FFmpeg 5.1 no longer lets a program register URL protocols, so names whose scheme is one of
// ours are served through the format contexts' io_open/io_close2 hooks (UnicodeProtocol.h);
// this is the list those hooks consult.

struct TURLContext {
  void* priv_data = nullptr;  // the protocol's own handle
  int flags = 0;              // AVIO_FLAG_READ / AVIO_FLAG_WRITE
};

struct TURLProtocol {
  const char* name;
  int (*url_open)(TURLContext* h, const char* url, int flags);
  int (*url_read)(TURLContext* h, unsigned char* buf, int size);
  int (*url_write)(TURLContext* h, const unsigned char* buf, int size);
  int64_t (*url_seek)(TURLContext* h, int64_t pos, int whence);
  int (*url_close)(TURLContext* h);
};

// Adds AProtocol to the program's protocols (once: a protocol of that name already there
// counts as registered). False while avformat is not loaded, because the protocols can then
// not be served.
bool RegisterURLProtocol(const TURLProtocol* AProtocol);
// The registered protocol for the scheme of AURL (the text before its first ':'), or null.
const TURLProtocol* FindURLProtocol(std::string_view AURL);

// ---- picture converter -------------------------------------------------------------------

// Where the converter's current BGRA picture lies, for code that takes a plain bitmap
// description (type 0, one plane, a line of bmWidthBytes starting at bmBits).
struct TDIB {
  int bmType = 0;
  int bmWidth = 0;
  int bmHeight = 0;
  int bmWidthBytes = 0;
  uint16_t bmPlanes = 1;
  uint16_t bmBitsPixel = 32;
  void* bmBits = nullptr;
};

class TFormatConverter {
 public:
  TFormatConverter();
  ~TFormatConverter();
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  // Makes the picture (APixFmt, AWidth x AHeight) available as 32-bit BGRA: as it is when it
  // already is BGRA with plain even-sized lines, otherwise scaled into the converter's own
  // buffer. With AUpdateBitmap the result is copied into Bitmap(). False with LastErrMsg
  // set when no scaler could be made.
  bool PictureToRGB(const TAVPicture* APicture, int APixFmt, int AWidth, int AHeight,
                    bool AUpdateBitmap);
  // Copies the current BGRA picture into Bitmap() / Bitmap() into the current BGRA picture;
  // False (and an error in the log) when there is none or the bitmap is empty.
  bool RGBToBitmap();
  bool BitmapToRGB();
  // Scales the current BGRA picture into APicture (APixFmt, AWidth x AHeight, the size of
  // the current picture).
  bool RGBToPicture(TAVPicture* APicture, int APixFmt, int AWidth, int AHeight);

  // The BGRA picture in use: the caller's own after a conversion without copy (valid until
  // the caller's next decode), else the converter's buffer.
  const TAVPicture* RGBPicture() const { return FRGBPictureValid ? &FRGBPictureRef : nullptr; }
  // What the converter's own buffer holds (its pointers stay null until first needed).
  const TAVPicture* OwnRGBPicture() const { return &FRGBPicture; }
  const TDIB* DIB() const { return &FDIB; }
  platform::TBitmap* Bitmap() { return &FBitmap; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  int RGBBufSize() const { return FRGBBufSize; }
  // Frees the scalers and the picture buffer while the libraries that made them are still
  // loaded (before an unload: a scaler of unloaded libraries points into code that is gone,
  // and a buffer left then can no longer be freed). The next conversion makes new ones.
  void ReleaseLibraryObjects();
  int sws_flags() const { return Fsws_flags; }
  void set_sws_flags(int AFlags) { Fsws_flags = AFlags; }

 private:
  int FAVPixFmt = AV_PIX_FMT_BGRA;
  int FBitsPixel = 32;
  platform::TBitmap FBitmap;
  TDIB FDIB;
  uint8_t* FRGBBuffer = nullptr;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture;
  TAVPicture FRGBPictureRef;
  bool FRGBPictureValid = false;
  int FRGBWidth = 0;
  int FRGBHeight = 0;
  int Fsws_flags = SWS_BICUBIC;
  SwsContext* FtoRGB_convert_ctx = nullptr;
  SwsContext* FfromRGB_convert_ctx = nullptr;
  std::string FLastErrMsg;
};
