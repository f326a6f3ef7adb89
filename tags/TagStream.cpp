/*
 * Implements the stream classes. CopyFrom moves data in chunks through Read and WriteBuffer. The
 * window maps its own positions onto a range of a shared base stream, and the memory stream is a
 * vector that grows on write. TFileStream reads at its own position with positional reads and
 * keeps a read-ahead buffer for small requests. Its writes and truncation drop that buffer and
 * keep the lazily filled size FSize in step, and Close resets the handle, position, buffer length,
 * size and status flag.
 */
#include "tags/TagStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/FileUtil.h"

bool TStream::CopyFrom(TStream& Source, int64_t Count) {
  // A negative Count becomes what remains after Source's position: size 100 at position 30 copies
  // 70, and a position past the end copies 0 rather than a negative count.
  if (Count < 0) {
    int64_t size = Source.Size(), pos = Source.Position();
    if (size < 0 || pos < 0) return false;
    Count = std::max<int64_t>(0, size - pos);
  }
  // The buffer is capped at 1 MiB (1 << 20), so a large copy goes in chunks; a zero Count gives an
  // empty buffer and the loop never runs.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(Count, 1 << 20)));
  while (Count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(Count, static_cast<int64_t>(buffer.size())));
    size_t got = Source.Read(buffer.data(), chunk);
    // Bytes that were read are written before a short read is reported, so this stream still
    // receives what the source gave.
    if (got > 0 && !WriteBuffer(buffer.data(), got)) return false;
    if (got < chunk) return false;
    Count -= static_cast<int64_t>(got);
  }
  return true;
}

// ---- window ----

size_t TStreamWindow::Read(void* Buffer, size_t Count) {
  if (FPos >= FLength || Count == 0) return 0;
  // Clamps to what remains of the window: length 10, position 8 and Count 5 read 2 bytes.
  const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Count), FLength - FPos));
  // The base position is set on every read rather than kept, since the base is shared and its
  // position moves with any other use.
  if (!FBase.SetPosition(FStart + FPos)) return 0;
  const size_t got = FBase.Read(Buffer, n);
  FPos += static_cast<int64_t>(got);
  return got;
}

// Unlike Read, a position past FLength is accepted; reads from there return 0.
int64_t TStreamWindow::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : FLength;
  const int64_t pos = base + Offset;
  if (pos < 0) return -1;
  FPos = pos;
  return FPos;
}

// ---- memory ----

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
  if (FPos >= Size() || Count == 0) return 0;
  size_t n = std::min(Count, static_cast<size_t>(Size() - FPos));
  std::memcpy(Buffer, FData.data() + FPos, n);
  FPos += static_cast<int64_t>(n);
  return n;
}

size_t TMemoryStream::Write(const void* Buffer, size_t Count) {
  if (Count == 0) return 0;
  try {
    // A position past the end grows the vector, and resize zero-fills the gap before the copy; a
    // failed allocation returns 0 with nothing written.
    size_t end = static_cast<size_t>(FPos) + Count;
    if (end > FData.size()) FData.resize(end);
  } catch (const std::exception&) {
    return 0;
  }
  std::memcpy(FData.data() + FPos, Buffer, Count);
  FPos += static_cast<int64_t>(Count);
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : Size();
  if (Offset < 0 && base + Offset < 0) return -1;
  FPos = base + Offset;
  return FPos;
}

bool TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) return false;
  try {
    FData.resize(static_cast<size_t>(NewSize));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void TMemoryStream::Clear() {
  FData.clear();
  // Also releases the capacity, not just the contents.
  FData.shrink_to_fit();
  FPos = 0;
}

void TMemoryStream::LoadFromBuffer(const void* Data, size_t Count) {
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  FData.assign(p, p + Count);
  FPos = 0;
}

void TMemoryStream::Swap(std::vector<uint8_t>& Data) {
  // The caller's vector receives the old content.
  FData.swap(Data);
  FPos = 0;
}

// ---- file ----

bool TFileStream::Open(const std::string& FileName, int OpenFlags, unsigned Mode) {
  // Closing first means a reopened stream cannot keep the previous descriptor or its buffered
  // bytes.
  Close();
  // O_NONBLOCK keeps the open itself from waiting on a FIFO; it is dropped again below.
  int fd = ::open(FileName.c_str(), OpenFlags | O_CLOEXEC | O_NONBLOCK, Mode);
  if (fd < 0) return false;
  struct stat st {};
  // The check runs on the open descriptor rather than the name, so the file kept is the file
  // checked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return false;
  }
  // F_SETFL changes only the status flags, and ours are the ones just asked for.
  ::fcntl(fd, F_SETFL, OpenFlags & ~O_NONBLOCK);
  // Attach runs Close, which resets FSize and the status, so those are filled only after it.
  Attach(fd);
  FSize = st.st_size;
  FStatus = st;
  FStatusValid = true;
  return true;
}

void TFileStream::Attach(int Handle) {
  Close();
  FHandle = Handle;
}

void TFileStream::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FPos = 0;
  FCacheLen = 0;
  FSize = -1;
  FStatusValid = false;
}

bool TFileStream::Sync() { return FHandle >= 0 && ::fsync(FHandle) == 0; }

bool TFileStream::DataSync() { return FHandle >= 0 && ::fdatasync(FHandle) == 0; }

size_t TFileStream::Read(void* Buffer, size_t Count) {
  if (FHandle < 0 || Count == 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(Buffer);
  size_t done = 0;
  // Each turn copies from the buffer, reads a large request straight into the caller's memory, or
  // refills the buffer at FPos and goes round to copy from it.
  while (done < Count) {
    // Serve from the buffer when the position lies inside it.
    if (FCacheLen > 0 && FPos >= FCacheStart && FPos < FCacheStart + static_cast<int64_t>(FCacheLen)) {
      size_t off = static_cast<size_t>(FPos - FCacheStart);
      size_t n = std::min(Count - done, FCacheLen - off);
      std::memcpy(out + done, FCache.data() + off, n);
      done += n;
      FPos += static_cast<int64_t>(n);
      continue;
    }
    size_t want = Count - done;
    // Requests of at least kCacheSize bypass the buffer: 16384 bytes wanted go straight to Buffer,
    // 16383 go through it.
    if (want >= kCacheSize) {
      int64_t got = platform::ReadAt(FHandle, out + done, want, FPos);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
      FPos += got;
      // A short positional read means end of file or an error, so the loop stops.
      if (static_cast<size_t>(got) < want) break;
      continue;
    }
    if (FCache.size() != kCacheSize) {
      try {
        FCache.resize(kCacheSize);
      } catch (const std::exception&) {
        break;
      }
    }
    int64_t got = platform::ReadAt(FHandle, FCache.data(), kCacheSize, FPos);
    if (got <= 0) {
      // Empties the buffer, so no stale range is served later.
      FCacheLen = 0;
      break;
    }
    FCacheStart = FPos;
    FCacheLen = static_cast<size_t>(got);
  }
  return done;
}

size_t TFileStream::Write(const void* Buffer, size_t Count) {
  if (FHandle < 0 || Count == 0) return 0;
  // A write may overlap the buffered range, so the buffer is dropped; the saved status no longer
  // describes the file either.
  FCacheLen = 0;
  FStatusValid = false;
  const uint8_t* p = static_cast<const uint8_t*>(Buffer);
  size_t done = 0;
  while (done < Count) {
    ssize_t n = ::pwrite(FHandle, p + done, Count - done, FPos);
    if (n < 0) {
      // An interrupted call is retried; other errors end the loop with the partial count.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    FPos += n;
  }
  // Only a size already taken is advanced; an unknown one stays -1 for fstat to fill.
  if (FSize >= 0) FSize = std::max(FSize, FPos);
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (FHandle < 0) return -1;
  int64_t base = FPos;
  if (Origin == soBeginning) {
    base = 0;
  } else if (Origin == soEnd) {
    // An end-relative seek may call fstat through Size.
    base = Size();
    if (base < 0) return -1;
  }
  if (Offset < 0 && base + Offset < 0) return -1;
  FPos = base + Offset;
  return FPos;
}

int64_t TFileStream::Size() {
  if (FHandle < 0) return -1;
  if (FSize < 0) {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) return -1;
    FSize = st.st_size;
  }
  return FSize;
}

bool TFileStream::SetSize(int64_t NewSize) {
  if (FHandle < 0 || NewSize < 0) return false;
  FCacheLen = 0;
  FStatusValid = false;
  const bool done = ::ftruncate(FHandle, NewSize) == 0;
  // On failure the cached size is dropped, so the next Size() asks the file again.
  FSize = done ? NewSize : -1;
  return done;
}
