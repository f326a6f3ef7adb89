// Carrying out a container save or removal: a plan that moves nothing is written in place;
// otherwise the new file is assembled from the plan into a copy beside the user's file and
// renamed over it, or into memory for a stream.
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

// Writes the plan's new bytes and zeros at their places in Dst; copied pieces come from Src
// unless they already stand where they belong (Src is Dst for an in-place write).
bool WritePlanToFile(const TSavePlan& Plan, int Src, int Dst) {
  const std::vector<char> zeros(64 * 1024, 0);
  int64_t pos = 0;
  for (const TPlanPiece& p : Plan.Pieces()) {
    switch (p.Kind) {
      case TPlanPiece::pkCopy:
        if (Src != Dst && !safefile::CopyRange(Src, p.SourceOffset, p.Length, Dst, pos))
          return false;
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
  return Src == Dst || ::ftruncate(Dst, pos) == 0;
}

// Carries out a plan on a stream that holds the whole file.
int ApplyPlanToStream(TStream& Stream, const TSavePlan& Plan) {
  TMemoryStream out;
  if (!out.SetSize(Plan.NewSize())) return kErrorWritingFile;
  for (const TPlanPiece& p : Plan.Pieces()) {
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

// Opens the file a container save or removal works on.
int OpenForChange(const std::string& FileName, TFileStream& File, std::string& Target) {
  if (FileName.empty()) return kErrorOpeningFile;
  Target = safefile::ResolveLinks(FileName);
  // Opening for writing first keeps the rename from getting round a write-protected file.
  if (!File.Open(Target, O_RDWR)) return kErrorOpeningFile;
  return kSuccess;
}

// Carries out a plan on the open file: in place when nothing moves, else through a copy.
int ApplyPlanToFile(TFileStream& File, const std::string& Target, const TSavePlan& Plan,
                    bool Exclusive) {
  const int64_t size = File.Size();
  if (size < 0) return kErrorReadingFile;
  const int fd = File.Handle();
  if (Plan.InPlace(size))
    return WritePlanToFile(Plan, fd, fd) ? kSuccess : kErrorWritingFile;
  if (!Exclusive) return kErrorNeedExclusiveAccess;
  return safefile::RewriteBeside(Target, fd, kErrorWritingFile, [&](TFileStream& Out) {
    return WritePlanToFile(Plan, fd, Out.Handle()) ? kSuccess : kErrorWritingFile;
  });
}

}  // namespace

int SaveTagToContainerStream(TStream& Stream, uint32_t NewSize, uint32_t PaddingToWrite,
                             const TTagSerializer& Serialize) {
  TSavePlan plan;
  int r = PlanContainerSave(Stream, NewSize, PaddingToWrite, Serialize, plan);
  return r != kSuccess ? r : ApplyPlanToStream(Stream, plan);
}

int SaveTagToContainerFile(const std::string& FileName, uint32_t NewSize,
                           uint32_t PaddingToWrite, const TTagSerializer& Serialize,
                           bool Exclusive) {
  TFileStream file;
  std::string target;
  int r = OpenForChange(FileName, file, target);
  if (r != kSuccess) return r;
  TSavePlan plan;
  r = PlanContainerSave(file, NewSize, PaddingToWrite, Serialize, plan);
  return r != kSuccess ? r : ApplyPlanToFile(file, target, plan, Exclusive);
}

int RemoveTagFromContainerStream(TStream& Stream) {
  TSavePlan plan;
  int r = PlanContainerRemoval(Stream, plan);
  if (r != kSuccess || plan.Pieces().empty()) return r;
  return ApplyPlanToStream(Stream, plan);
}

int RemoveTagFromContainerFile(const std::string& FileName) {
  TFileStream file;
  std::string target;
  int r = OpenForChange(FileName, file, target);
  if (r != kSuccess) return r;
  TSavePlan plan;
  r = PlanContainerRemoval(file, plan);
  if (r != kSuccess || plan.Pieces().empty()) return r;
  return ApplyPlanToFile(file, target, plan, true);
}
