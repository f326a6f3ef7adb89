// The file decoder component. TCustomDecoder opens a media file (or takes a format context
// that somebody else opened), probes it and reports what it holds; TFFDecoder adds seeking,
// decoding of video frames and audio blocks, stepping between (key) frames, pictures as BGRA
// bitmaps and audio resampled to one fixed output format through a pull interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFBaseComponent.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFResampler.h"
#include "Src/runtime/FFUtils.h"
#include "platform/Bitmap.h"

// What the decoder reports about the whole file. -1 means "not known" unless said otherwise.
struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;  // microseconds
  int64_t Duration = -1;               // microseconds
  int64_t BitRate = -1;                // bit/s
  int Year = -1;                       // from the metadata; 0 when missing or not a number
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

// Plain times are in the stream's time base, the Scaled ones in microseconds.
struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = AV_NOPTS_VALUE;
  int64_t StartTimeScaled = AV_NOPTS_VALUE;
  int64_t Duration = AV_NOPTS_VALUE;
  int64_t DurationScaled = AV_NOPTS_VALUE;
  int64_t BitRate = -1;
  int Channels = -1;
  int SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = AV_NOPTS_VALUE;
  int64_t StartTimeScaled = AV_NOPTS_VALUE;
  int64_t Duration = AV_NOPTS_VALUE;
  int64_t DurationScaled = AV_NOPTS_VALUE;
  int64_t BitRate = -1;
  int Height = -1;
  int Width = -1;
  float SampleAspectRatio = -1.0f;
  float DisplayAspectRatio = -1.0f;
  AVRational SAR{0, 1};
  AVRational DAR{0, 1};
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{0, 1};
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
  int SubFormat = -1;  // 0 graphic, 1 text, -1 unknown
};

class TCustomDecoder : public TFFBaseComponent {
 public:
  TCustomDecoder();
  ~TCustomDecoder() override;

  // Whether the libraries the decoder needs are loaded; loading them from APath.
  bool AVLibLoaded() const;
  bool LoadAVLib(const std::string& APath);
  // Closes this decoder's own file first; refused (raises, closing nothing) while a run, a
  // task or another component's open file holds objects of the libraries (FFLoad.h). Every
  // call after it fails with its "not loaded" text.
  void UnloadAVLib();

  // Opens and probes a file, forcing the input format AFormatName when it is not empty.
  // False with LastErrMsg set on failure; raises when the libraries are not loaded.
  bool LoadFile(const std::string& AFileName, const std::string& AFormatName = "");
  virtual void CloseFile();

  // Options in the command-line tool's syntax ("-probesize 32 -analyzeduration 0") for the
  // next LoadFile.
  bool DefaultOptions(const std::string& AOptions);
  bool opt_default(const std::string& opt, const std::string& arg);

  bool IsAudioStream(int AStreamIndex);
  bool IsVideoStream(int AStreamIndex);
  bool IsSubtitleStream(int AStreamIndex);

  AVFormatContext* FileHandle() const { return FFileHandle; }
  // Attaches a format context that somebody else opened; it is never closed here.
  virtual void SetFileHandle(AVFormatContext* Value);

  std::string FileName();
  std::string FormatName();
  std::string FormatLongName();
  int64_t FileSize() const { return FFileSize; }
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }

  TFileStreamInfo FileStreamInfo();
  // Index -1 means the first stream of that kind.
  TAudioStreamInfo AudioStreamInfos(int AStreamIndex);
  TVideoStreamInfo VideoStreamInfos(int AStreamIndex);
  TSubtitleStreamInfo SubtitleStreamInfos(int AStreamIndex);
  TAudioStreamInfo FirstAudioStreamInfo() { return AudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return VideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return SubtitleStreamInfos(-1); }
  // A copy of FFmpeg's program record; id -1, flags -1, discard "none" and no streams when
  // there is no such program.
  AVProgram Programes(int AProgramIndex);
  // The file and its streams in the layout of FFmpeg's format dump.
  std::string FileInfoText();
  // The I/O context's byte position, -1 when unknown.
  int64_t Position();
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  const TBeforeFindStreamInfoEvent& OnBeforeFindStreamInfo() const {
    return FOnBeforeFindStreamInfo;
  }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent Value) {
    FOnBeforeFindStreamInfo = std::move(Value);
  }

 protected:
  virtual void UpdateFileInfo();
  // What the decoder made with the libraries and makes again when it needs it (option
  // dictionaries, work buffers): released by every accepted unload while the libraries are
  // still there.
  virtual void ReleaseLibraryState();

  // Keeps the text as LastErrMsg and logs it with this decoder as sender.
  void SetError(TLogLevel ALevel, const std::string& AMsg);
  void SetErrorFmt(TLogLevel ALevel, const char* AFormat, ...) __attribute__((format(printf, 3, 4)));
  // Checks a handle is there ("file not loaded." otherwise).
  bool CheckHandle();
  // The stream for an info or type query: -1 picks the first of the kind; errors set.
  int CheckStreamIndex(int AStreamIndex, AVMediaType AType);
  // False with the error set for a bad index; otherwise whether the stream is of that kind.
  bool StreamHasType(int AStreamIndex, AVMediaType AType);
  void ArmReadClock();

  static int InterruptCallback(void* opaque);

  AVFormatContext* FFileHandle = nullptr;
  TFFOptions* FOptions = nullptr;
  bool FOwnHandle = false;
  // While a file is open the decoder holds library objects (FFLoader.AcquireHold).
  bool FHolding = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int FStreamCount = -1;
  int FProgramCount = -1;
  int FAudioStreamCount = -1;
  int FVideoStreamCount = -1;
  int FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1;
  int FFirstVideoStreamIndex = -1;
  int FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  int64_t FLastRead = 0;  // av_gettime() when the last blocking call began
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
};

// The current picture. The pixels are the decoder's own copy.
struct TFrameInfo {
  int PixFmt = -1;
  int Width = -1;
  int Height = -1;
  bool IsKeyFrame = false;
  bool IsInterlaced = false;
  bool IsTopFieldFirst = false;
  int PictureType = 0;
  int64_t PTS = AV_NOPTS_VALUE;  // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  int64_t Position = -1;
  bool Ready = false;
  TAVPicture Picture;
  uint8_t* Buffer = nullptr;
  int Size = 0;
};

// The current audio block, in the output format.
struct TWaveInfo {
  int Channels = 0;
  int SampleRate = 0;
  int SampleFormat = 0;
  int BytesPerSample = 0;
  int BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;  // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  bool Ready = false;
  uint8_t* Buffer = nullptr;
  int Size = 0;
  int64_t Duration = 0;  // microseconds
};

enum TDecodeType { dtBoth, dtVideo, dtAudio };
enum TDecodeResult { drVideo, drAudio, drError };

class TFFDecoder : public TCustomDecoder {
  friend class TCustomDecoder;  // hands the scaler flags of the options to the converter

 public:
  TFFDecoder();
  ~TFFDecoder() override;

  void CloseFile() override;
  virtual void FreeResampler();
 protected:
  void ReleaseLibraryState() override;
 public:
  // APTS in microseconds (bytes with sfByte).
  virtual bool Seek(int64_t APTS, TSeekFlags ASeekFlags);

  // Index -1 means the selected stream, else the first of that kind.
  bool Decode(int AStreamIndex);
  TDecodeResult Decode(TDecodeType AType);
  bool DecodeNextKeyFrame(int AStreamIndex);
  bool DecodePreviousFrame(int AStreamIndex);
  bool DecodePreviousKeyFrame(int AStreamIndex);
  bool CopyToBitmap(platform::TBitmap* ABitmap);
  const TDIB* GetBitmapPtr();

  bool DecodeAudio(int AStreamIndex);
  // Copies up to ACount bytes of the current audio block (decoding the next block when
  // nothing is left) and returns how many; a null ABuffer only tells how many a read would
  // give. -1 when no more audio can be decoded.
  int ReadAudio(uint8_t* ABuffer, int ACount, int AStreamIndex);

  const TFrameInfo& FrameInfo() const { return FPicture; }
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  int64_t LastPTS() const { return FLastPTS; }
  AVRational FrameRate() const { return FFrameRate; }
  bool Eof() const { return FEOF; }
  bool Deinterlace() const { return FDeinterlace; }
  void SetDeinterlace(bool Value) { FDeinterlace = Value; }

  // The output format of the audio blocks; changing it makes a new resampler. Blocks are
  // always interleaved: a planar sample format stands for its interleaved twin.
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  int DesireAudioSampleFormat() const { return FDesireAudioSampleFormat; }
  int64_t DesireChannelLayout() const { return FDesireChannelLayout; }
  void SetDesireAudioFormat(int AChannels, int ASampleRate, int ASampleFormat,
                            int64_t AChannelLayout = 0);

 private:
  enum TReceive { rcFrame, rcNeedInput, rcDrained, rcError };

  // Seeking and stream selection (FFDecode_Seek.cpp).
  bool CheckOwnHandle();
  bool Seekable();
  int SelectVideoStream(int AStreamIndex);
  int SelectAudioStream(int AStreamIndex);
  bool OpenVideoCodec(int AStreamIndex);
  bool OpenAudioCodec(int AStreamIndex);
  AVCodecContext* OpenCodec(int AStreamIndex);
  void CloseCodecs();
  int64_t FrameDuration() const;
  int64_t IOPosition();

  // Packets (FFDecode_Packets.cpp).
  int ReadPacket(const char* ALabel, int AVideoIndex, int AAudioIndex);
  void SetEndOfStreamError(const char* ALabel);
  bool CheckEndReached(const char* ALabel);

  // Video (FFDecode_Video.cpp).
  TReceive ReceiveVideo();
  void StorePicture(AVFrame* AFrame);
  void ResetPicture();
  bool DeinterlaceFrame(AVFrame* AFrame, TAVPicture& APicture);

  // Audio (FFDecode_Audio.cpp).
  void ResetWaveInfo();
  void HookResampler();
  int DecodeAudioPacket(AVPacket* APacket, bool& ADecodeError);
  void LogAudioError(int AErr);
  int AppendResampled(int AResult);
  void FinishAudioBlock(int ASize);

  AVCodecContext* FVideoCodec = nullptr;
  AVCodecContext* FAudioCodec = nullptr;
  int FVideoCodecIndex = -1;  // the stream each codec was opened for
  int FAudioCodecIndex = -1;
  TFormatConverter* FFormatConv = nullptr;
  int FSeekIndex = -1;
  int FDesireVideoIndex = -1;
  int FDesireAudioIndex = -1;
  AVRational FFrameRate{0, 0};
  bool FDeinterlace = false;
  int FDeintSize = 0;
  uint8_t* FDeintBuf = nullptr;
  bool FEOF = false;
  bool FEOFpkt = false;
  int FEOFError = 0;  // the read error that ended the packets
  // Draining state of each codec after the packets have ended.
  bool FVideoFlushSent = false, FVideoDrained = false;
  bool FAudioFlushSent = false, FAudioDrained = false, FResamplerFlushed = false;
  TFrameInfo FPicture;
  int FPictureCapacity = 0;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  int FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  int64_t FDesireChannelLayout = 0;
  AVFrame* FAudioDecodedFrame = nullptr;
  AVFrame* FVideoDecodedFrame = nullptr;
  AVPacket* FPacket = nullptr;
  std::vector<uint8_t> FAudioBuffer;  // the current block, grown only
  TAudioResampler FResampler;
  int FRemainsAudioSize = 0;
  int64_t FBlockFirstPTS = AV_NOPTS_VALUE;
  int64_t FBlockFirstDTS = AV_NOPTS_VALUE;
};

// Deinterlaces an 8-bit planar YUV or grey picture by blending each line of the second field
// from its neighbours. Negative for a pixel format it cannot handle.
int DeinterlacePlanarPicture(TAVPicture& ADst, const TAVPicture& ASrc, int APixFmt, int AWidth,
                             int AHeight);
