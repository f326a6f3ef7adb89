// Byte streams for the tag library: one interface over files and memory blocks, so that tag
// readers, writers and container walks run unchanged on a user's file, on a file being rebuilt
// and on a buffer in memory. Nothing here throws: a failed call reports it through its result.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to Count bytes at the position and moves past them; returns the count read (less
  // than asked at the end of the data or on an error).
  virtual size_t Read(void* Buffer, size_t Count) = 0;
  // Writes Count bytes at the position (a position past the end first fills the gap with
  // zeros); returns the count written.
  virtual size_t Write(const void* Buffer, size_t Count) = 0;
  // Returns the new position, or -1 when it would be negative or the stream failed.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  // -1 when the size cannot be found.
  virtual int64_t Size() = 0;
  // Truncates or extends (with zeros); the position is kept.
  virtual bool SetSize(int64_t NewSize) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  bool SetPosition(int64_t Pos) { return Pos >= 0 && Seek(Pos, soBeginning) == Pos; }

  // Exact forms: true only when the whole count was transferred.
  bool ReadBuffer(void* Buffer, size_t Count) { return Read(Buffer, Count) == Count; }
  bool WriteBuffer(const void* Buffer, size_t Count) { return Write(Buffer, Count) == Count; }

  // Copies Count bytes from Source's position to this stream's position; a negative Count copies
  // everything up to Source's end. False when fewer bytes could be read or written.
  bool CopyFrom(TStream& Source, int64_t Count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const void* Data, size_t Count) { LoadFromBuffer(Data, Count); }

  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  bool SetSize(int64_t NewSize) override;

  // Empties the stream and rewinds it.
  void Clear();
  // Replaces the content with a copy of Count bytes and rewinds.
  void LoadFromBuffer(const void* Data, size_t Count);
  // Stable until the size changes.
  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  size_t ByteCount() const { return FData.size(); }
  const std::vector<uint8_t>& Bytes() const { return FData; }
  // Takes over the bytes without a copy and rewinds.
  void Swap(std::vector<uint8_t>& Data);

 private:
  std::vector<uint8_t> FData;
  int64_t FPos = 0;
};

// A read-only view of Length bytes of another stream from Start on, so that a tag body can be
// parsed straight from its file without a copy of it in memory. Positions are relative to
// Start; the base stream's position moves with every read. The base must outlive the view.
class TStreamWindow : public TStream {
 public:
  TStreamWindow(TStream& Base, int64_t Start, int64_t Length)
      : FBase(Base), FStart(Start), FLength(Length < 0 ? 0 : Length) {}

  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FLength; }
  bool SetSize(int64_t) override { return false; }

 private:
  TStream& FBase;
  int64_t FStart, FLength;
  int64_t FPos = 0;
};

// A file through a POSIX descriptor. Small reads are served from a read-ahead buffer, because
// tag parsing reads headers a few bytes at a time. The size is taken from the file once (at
// Open, or at the first Size() of an attached descriptor) and then follows this stream's own
// writes: tag code asks for it again and again, and the callers that must see what other
// programs did to the file (a rebuild's final check) ask the file system themselves.
class TFileStream : public TStream {
 public:
  TFileStream() = default;
  ~TFileStream() override { Close(); }
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Opens with open(2) flags (O_CLOEXEC is added). Non-regular files (folders, pipes, devices)
  // are refused, so that a read can neither fail oddly nor block.
  bool Open(const std::string& FileName, int OpenFlags, unsigned Mode = 0666);
  // Takes ownership of an open descriptor.
  void Attach(int Handle);
  bool IsOpen() const { return FHandle >= 0; }
  int Handle() const { return FHandle; }
  // The file's status as Open read it, while nothing has been written or cut through this
  // stream since; null otherwise (and for an attached descriptor).
  const struct stat* OpenedStatus() const { return FStatusValid ? &FStatus : nullptr; }
  // Closes the descriptor (also releases any lock taken on it).
  void Close();
  // Pushes the written bytes to the disk.
  bool Sync();
  // Pushes the written bytes to the disk with only the metadata needed to read them back (the
  // size, where the blocks are), not the timestamps.
  bool DataSync();

  size_t Read(void* Buffer, size_t Count) override;
  size_t Write(const void* Buffer, size_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  bool SetSize(int64_t NewSize) override;

 private:
  static constexpr size_t kCacheSize = 16384;
  int FHandle = -1;
  int64_t FPos = 0;
  std::vector<uint8_t> FCache;
  int64_t FCacheStart = 0;
  size_t FCacheLen = 0;
  int64_t FSize = -1;  // -1: not taken from the file yet
  struct stat FStatus {};
  bool FStatusValid = false;
};
