// Carrying out a container save: the new file is assembled from the plan into a temporary file
// beside the user's file and renamed over it, or into memory for a stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/FileUtil.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"
#include "tags/SafeFileWrite.h"

using namespace id3container;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

bool WriteAt(int Fd, const void* Data, size_t Count, int64_t Pos) {
  const char* p = static_cast<const char*>(Data);
  while (Count > 0) {
    ssize_t n = ::pwrite(Fd, p, Count, Pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Count -= static_cast<size_t>(n);
    Pos += n;
  }
  return true;
}

// Copies bytes that are really there; holes of a sparse source stay holes in the new file
// (which is written front to back, so what is skipped reads back as zeros).
bool CopyFileRange(int Src, int64_t SrcPos, int64_t Length, int Dst, int64_t DstPos,
                   std::vector<char>& Buffer) {
  const int64_t end = SrcPos + Length;
  while (SrcPos < end) {
    off_t data = ::lseek(Src, SrcPos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole up to the end of the file
      data = SrcPos;                    // no hole support: copy everything
    }
    if (data >= end) return true;
    DstPos += data - SrcPos;
    SrcPos = data;
    off_t hole = ::lseek(Src, SrcPos, SEEK_HOLE);
    int64_t stop = hole < 0 || hole <= SrcPos ? end : std::min<int64_t>(hole, end);
    while (SrcPos < stop) {
      loff_t in = SrcPos, out = DstPos;
      ssize_t n = ::copy_file_range(Src, &in, Dst, &out, static_cast<size_t>(stop - SrcPos), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Not supported between these files (or nothing moved): plain reads and writes.
        size_t want = static_cast<size_t>(std::min<int64_t>(stop - SrcPos, kCopyBuffer));
        if (Buffer.size() < want) Buffer.resize(kCopyBuffer);
        int64_t got = platform::ReadAt(Src, Buffer.data(), want, SrcPos);
        if (got <= 0 || !WriteAt(Dst, Buffer.data(), static_cast<size_t>(got), DstPos))
          return false;
        n = static_cast<ssize_t>(got);
      }
      SrcPos += n;
      DstPos += n;
    }
  }
  return true;
}

bool WritePlanToFile(const TSavePlan& Plan, int Src, int Dst) {
  std::vector<char> buffer;
  const std::vector<char> zeros(64 * 1024, 0);
  int64_t pos = 0;
  for (const TPlanPiece& p : Plan.Pieces()) {
    switch (p.Kind) {
      case TPlanPiece::pkCopy:
        if (!CopyFileRange(Src, p.SourceOffset, p.Length, Dst, pos, buffer)) return false;
        break;
      case TPlanPiece::pkBytes:
        if (!WriteAt(Dst, p.Bytes.data(), p.Bytes.size(), pos)) return false;
        break;
      case TPlanPiece::pkZeros:
        for (int64_t done = 0; done < p.Length;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(p.Length - done, zeros.size()));
          if (!WriteAt(Dst, zeros.data(), n, pos + done)) return false;
          done += static_cast<int64_t>(n);
        }
        break;
    }
    pos += p.Length;
  }
  // Skipped holes at the end still belong to the file.
  return ::ftruncate(Dst, pos) == 0;
}

}  // namespace

int SaveTagToContainerStream(TStream& Stream, uint32_t NewSize, uint32_t PaddingToWrite,
                             const TTagSerializer& Serialize) {
  TSavePlan plan;
  int r = PlanContainerSave(Stream, NewSize, PaddingToWrite, Serialize, plan);
  if (r != kSuccess) return r;
  TMemoryStream out;
  if (!out.SetSize(plan.NewSize())) return kErrorWritingFile;
  for (const TPlanPiece& p : plan.Pieces()) {
    if (p.Kind == TPlanPiece::pkCopy) {
      if (!Stream.SetPosition(p.SourceOffset) || !out.CopyFrom(Stream, p.Length))
        return kErrorReadingFile;
    } else if (p.Kind == TPlanPiece::pkBytes) {
      if (!out.WriteBuffer(p.Bytes.data(), p.Bytes.size())) return kErrorWritingFile;
    } else if (!out.SetPosition(out.Position() + p.Length)) {  // already zero
      return kErrorWritingFile;
    }
  }
  if (!Stream.SetPosition(0) || !out.SetPosition(0) || !Stream.CopyFrom(out, out.Size()) ||
      !Stream.SetSize(out.Size()))
    return kErrorWritingFile;
  Stream.SetPosition(0);
  return kSuccess;
}

int SaveTagToContainerFile(const std::string& FileName, uint32_t NewSize,
                           uint32_t PaddingToWrite, const TTagSerializer& Serialize) {
  if (FileName.empty()) return kErrorOpeningFile;
  const std::string target = safefile::ResolveLinks(FileName);
  // Opening for writing first keeps the rename from getting round a write-protected file.
  TFileStream file;
  if (!file.Open(target, O_RDWR)) return kErrorOpeningFile;
  struct stat st {};
  if (::fstat(file.Handle(), &st) != 0) return kErrorReadingFile;

  TSavePlan plan;
  int r = PlanContainerSave(file, NewSize, PaddingToWrite, Serialize, plan);
  if (r != kSuccess) return r;

  const int source = file.Handle();
  return safefile::RewriteBeside(target, source, kErrorWritingFile, [&](TFileStream& Out) {
    return WritePlanToFile(plan, source, Out.Handle()) ? kSuccess : kErrorWritingFile;
  });
}
