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

// Writes a plan's pieces one after the other into a new file. A file may hold thousands of
// chunks a few bytes long between the tag chunks that go, and each is a piece of the plan: small
// pieces are gathered into one buffer and written together, their old bytes read through a
// read-ahead of their own, so that a piece costs no system call of its own. A large copy goes
// through CopyRange, which keeps holes and lets the kernel copy.
class TPlanFileWriter {
 public:
  TPlanFileWriter(int Src, int Dst) : FSrc(Src), FDst(Dst) {}

  bool Copy(int64_t SourceOffset, int64_t Length) {
    if (Length >= static_cast<int64_t>(kBuffer)) {
      if (!Flush() || !safefile::CopyRange(FSrc, SourceOffset, Length, FDst, FPos)) return false;
      FPos += Length;
      return true;
    }
    const size_t n = static_cast<size_t>(Length);
    const int64_t aheadEnd = FAheadPos + static_cast<int64_t>(FAhead.size());
    if (SourceOffset < FAheadPos || SourceOffset + Length > aheadEnd) {
      FAhead.resize(kBuffer);
      const int64_t got = platform::ReadAt(FSrc, FAhead.data(), kBuffer, SourceOffset);
      FAhead.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
      FAheadPos = SourceOffset;
      if (FAhead.size() < n) return false;
    }
    return Append(FAhead.data() + (SourceOffset - FAheadPos), n);
  }

  bool Bytes(const std::vector<uint8_t>& Data) {
    if (Data.size() < kBuffer) return Append(Data.data(), Data.size());
    if (!Flush() || !WriteAt(FDst, Data.data(), Data.size(), FPos)) return false;
    FPos += static_cast<int64_t>(Data.size());
    return true;
  }

  bool Zeros(int64_t Length) {
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(Length, kBuffer)), 0);
    for (int64_t done = 0; done < Length;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(Length - done, kBuffer));
      if (!Append(zeros.data(), n)) return false;
      done += static_cast<int64_t>(n);
    }
    return true;
  }

  // Writes what the buffer holds; the file then has every byte given so far.
  bool Flush() {
    if (FOut.empty()) return true;
    if (!WriteAt(FDst, FOut.data(), FOut.size(), FPos)) return false;
    FPos += static_cast<int64_t>(FOut.size());
    FOut.clear();
    return true;
  }

  int64_t Size() const { return FPos + static_cast<int64_t>(FOut.size()); }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  bool Append(const uint8_t* Data, size_t Count) {
    FOut.insert(FOut.end(), Data, Data + Count);
    return FOut.size() < kBuffer || Flush();
  }

  int FSrc, FDst;
  int64_t FPos = 0;  // where the buffer's bytes go
  std::vector<uint8_t> FOut;
  std::vector<uint8_t> FAhead;  // the old file's bytes from FAheadPos on
  int64_t FAheadPos = 0;
};

// Writes the plan's new bytes and zeros at their places in Dst, in place: the copied pieces
// already stand where they belong.
bool WritePlanInPlace(const TSavePlan& Plan, int Fd) {
  const std::vector<char> zeros(64 * 1024, 0);
  int64_t pos = 0;
  for (const TPlanPiece& p : Plan.Pieces()) {
    if (p.Kind == TPlanPiece::pkBytes && !WriteAt(Fd, p.Bytes.data(), p.Bytes.size(), pos))
      return false;
    if (p.Kind == TPlanPiece::pkZeros) {
      for (int64_t done = 0; done < p.Length;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(p.Length - done, zeros.size()));
        if (!WriteAt(Fd, zeros.data(), n, pos + done)) return false;
        done += static_cast<int64_t>(n);
      }
    }
    pos += p.Length;
  }
  return true;
}

// Writes the whole new file into Dst, its copied pieces from Src.
bool WritePlanToFile(const TSavePlan& Plan, int Src, int Dst) {
  TPlanFileWriter out(Src, Dst);
  for (const TPlanPiece& p : Plan.Pieces()) {
    const bool written = p.Kind == TPlanPiece::pkCopy    ? out.Copy(p.SourceOffset, p.Length)
                         : p.Kind == TPlanPiece::pkBytes ? out.Bytes(p.Bytes)
                                                         : out.Zeros(p.Length);
    if (!written) return false;
  }
  // Skipped holes at the end still belong to the file.
  return out.Flush() && ::ftruncate(Dst, out.Size()) == 0;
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
  if (Plan.InPlace(size)) return WritePlanInPlace(Plan, fd) ? kSuccess : kErrorWritingFile;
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
