// Putting a tag into a file or a stream that holds a whole file.
//
// The fit rule: a new tag of NewSize bytes (header and frames, no padding) replaces an existing
// tag of ExistingSize bytes in place, padded to exactly ExistingSize, when
// NewSize <= ExistingSize and ExistingSize - NewSize <= PaddingToWrite. Otherwise the file is
// rebuilt with PaddingToWrite bytes of padding: the new tag and the data after the old tag go to
// a new temporary file in the same folder, which then replaces the original by an atomic
// rename, so a failure at any point leaves the original as it was.
//
// Where the tag goes: SaveToStreamImpl decides. Outside the containers a tag goes at offset 0,
// into the data that FindLeadingTag accepts: what its content alone shows to be MPEG audio
// (ADTS AAC, a tagged or empty file, MPEG audio with nothing but tagging's leftovers in front),
// and MPEG audio behind any other junk when the file's name says MPEG audio; a stream, which
// has no name, gets no tag in front of such junk. A tag in front of anything else may break it
// for its readers, so such a file is refused with 9 and left as it was; so is a file that
// starts like another format (an archive holding a tagged MP3), whatever its name. A tag
// behind leading junk is replaced by the new tag at offset 0, with the junk kept after it. Container formats (RIFF/WAVE, FORM/AIFF, RF64, DSD)
// plug in at the marked spot of SaveToStreamImpl: probed from offset 0 by their signatures,
// each validates its structure and returns its own result after resizing its tag chunk and
// writing the tag with SaveTagToStream; CheckExistingTag and TagFits below serve them as they
// serve the MPEG case.
//
// Exclusive access: POSIX has no sharing modes, so advisory flock(2) locks stand for them. A
// save holds an exclusive lock when it can get one; when another process holds a shared lock
// (a reader), the tag may still be written in place but a rebuild, which replaces the file, is
// refused with result 11; when another process holds an exclusive lock, opening fails (4).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tags/SafeFileWrite.h"
#include "tags/ID3v2Containers.h"
#include "tags/ID3v2Library.h"
#include "tags/ID3v2TagHeader.h"

namespace {

// At the position: when an ID3v2 tag starts there, its total size (a 2.4 footer included where
// it stands) goes to ExistingSize. The position is restored. False with ExistingSize 0 when there
// is none. Error is set to a result code when the stream could not be read (5), when the reader
// refuses the header (7 or 8, see ID3v2TagHeader.h), or when the tag runs past the end of the
// data (7): where such a tag ends is unknown, so nothing may be written on the strength of its
// size. Data that ends inside a header holds no tag.
bool CheckExistingTag(TStream& S, uint32_t& ExistingSize, int& Error) {
  ExistingSize = 0;
  Error = 0;
  const int64_t pos = S.Position(), size = S.Size();
  if (pos < 0 || size < 0) {
    Error = ID3V2LIBRARY_ERROR_READING_FILE;
    return false;
  }
  const id3header::THeader h = id3header::JudgeAt(S, pos);
  switch (h.Result) {
    case ID3V2LIBRARY_SUCCESS:
      break;
    case ID3V2LIBRARY_ERROR_NO_TAG_FOUND:
    case ID3V2LIBRARY_ERROR_UNKNOWN:
      return false;
    default:
      Error = h.Result;
      return false;
  }
  if (h.TagSize > static_cast<uint64_t>(size - pos)) {
    Error = ID3V2LIBRARY_ERROR_CORRUPT;
    return false;
  }
  ExistingSize = static_cast<uint32_t>(h.TagSize);
  return true;
}

// Takes a flock(2) lock without waiting: true when held afterwards or when the file system has
// no locks (then nobody can hold one against us), false when another holder keeps us out.
bool TryLock(int Handle, int Operation) {
  return ::flock(Handle, Operation | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// The serialised tag's buffer stays with the thread from one save to the next (up to a size
// worth keeping): saving many files then neither takes its memory from the system nor hands it
// back for each one. A save that starts while another on the thread holds it (from a hook, say)
// takes a buffer of its own.
class TReusedTagBuffer {
 public:
  TReusedTagBuffer() : FShared(!Busy()) { if (FShared) Busy() = true; }
  ~TReusedTagBuffer() {
    if (!FShared) return;
    Busy() = false;
    if (Kept().capacity() > kKeep) std::vector<uint8_t>().swap(Kept());
  }
  TReusedTagBuffer(const TReusedTagBuffer&) = delete;
  TReusedTagBuffer& operator=(const TReusedTagBuffer&) = delete;
  std::vector<uint8_t>& Bytes() { return FShared ? Kept() : FOwn; }

 private:
  static constexpr size_t kKeep = 4u << 20;
  static bool& Busy() { static thread_local bool busy = false; return busy; }
  static std::vector<uint8_t>& Kept() { static thread_local std::vector<uint8_t> kept; return kept; }
  const bool FShared;
  std::vector<uint8_t> FOwn;
};

bool TagFits(int64_t NewSize, int64_t ExistingSize, int64_t PaddingToWrite) {
  return NewSize <= ExistingSize && ExistingSize - NewSize <= PaddingToWrite;
}

// Writes Head followed by the bytes of the open file Source from Offset on into a new file
// beside Target, then renames it over Target. Result code; Target is untouched unless 0 is
// returned.
int RebuildFile(const std::string& Target, TFileStream& Source, int64_t Offset,
                const std::vector<uint8_t>& Head) {
  // The status the open took, when nothing was written since, is the state the copy is made
  // of: a change by another program after it refuses the rename.
  struct stat st {};
  if (const struct stat* opened = Source.OpenedStatus())
    st = *opened;
  else if (::fstat(Source.Handle(), &st) != 0)
    return ID3V2LIBRARY_ERROR_READING_FILE;
  const int64_t rest = std::max<int64_t>(0, st.st_size - Offset);
  // The size copied is the size the rename checks for: bytes appended meanwhile refuse it.
  return safefile::RewriteBeside(Target, Source.Handle(), ID3V2LIBRARY_ERROR_WRITING_FILE, [&](TFileStream& Out) {
    const int64_t head = static_cast<int64_t>(Head.size());
    const bool ok = Out.WriteBuffer(Head.data(), Head.size()) &&
                    safefile::CopyRange(Source.Handle(), Offset, rest, Out.Handle(), head) &&
                    Out.SetSize(head + rest);  // holes skipped at the end still count
    return ok ? 0 : ID3V2LIBRARY_ERROR_WRITING_FILE;
  }, &st);
}

// Appends the Count bytes at the start of the stream (the junk in front of a tag) to Out.
bool AppendJunk(TStream& S, int64_t Count, std::vector<uint8_t>& Out) {
  if (Count <= 0) return true;
  const size_t at = Out.size();
  Out.resize(at + static_cast<size_t>(Count));
  return S.SetPosition(0) && S.ReadBuffer(Out.data() + at, static_cast<size_t>(Count));
}

// The first position from Pos on that holds no zero byte (the end of the data at most); -1 when
// the data cannot be read. The look starts small and grows: tags in a row mostly have no zeros
// between them, and a full buffer read behind each of tens of thousands of them cost more than
// the rest of the removal.
int64_t SkipZeros(TStream& S, int64_t Pos) {
  const int64_t size = S.Size();
  uint8_t buf[4096];
  for (size_t chunk = 16; Pos < size; chunk = std::min(chunk * 2, sizeof buf)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - Pos, static_cast<int64_t>(chunk)));
    if (!S.SetPosition(Pos) || !S.ReadBuffer(buf, n)) return -1;
    const uint8_t* nonZero = std::find_if(buf, buf + n, [](uint8_t b) { return b != 0; });
    Pos += nonZero - buf;
    if (nonZero != buf + n) break;
  }
  return Pos;
}

}  // namespace

int TID3v2Tag::SaveToFile(const std::string& Name) {
  if (FrameCount == 0) return ID3V2LIBRARY_ERROR_EMPTY_TAG;
  if (MajorVersion == 2) MajorVersion = 3;
  ConvertFramesForVersion();  // what is left decides whether there is anything to write
  if (CalculateTotalFramesSize() == 0) return ID3V2LIBRARY_ERROR_EMPTY_FRAMES;
  try {
    std::string target = safefile::ResolveLinks(Name);
    TFileStream file;
    bool exclusive = false, created = false;
    if (file.Open(target, O_RDWR)) {
      if (TryLock(file.Handle(), LOCK_EX)) {
        exclusive = true;
      } else if (!TryLock(file.Handle(), LOCK_SH)) {
        return ID3V2LIBRARY_ERROR_OPENING_FILE;
      }
    } else {
      // Only a name that leads nowhere gets a new file (never a link's missing target).
      if (errno != ENOENT || !file.Open(target, O_RDWR | O_CREAT | O_EXCL, 0666))
        return ID3V2LIBRARY_ERROR_OPENING_FILE;
      created = true;
      exclusive = TryLock(file.Handle(), LOCK_EX);
    }
    int result = SaveToStreamImpl(file, target, &file, exclusive, false, Name);
    file.Close();
    if (created && result != 0) ::unlink(target.c_str());
    return result;
  } catch (const std::exception&) {
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  }
}

int TID3v2Tag::SaveToStream(TStream& Stream) {
  if (FrameCount == 0) return ID3V2LIBRARY_ERROR_EMPTY_TAG;
  if (MajorVersion == 2) MajorVersion = 3;
  ConvertFramesForVersion();  // what is left decides whether there is anything to write
  if (CalculateTotalFramesSize() == 0) return ID3V2LIBRARY_ERROR_EMPTY_FRAMES;
  int result;
  try {
    result = SaveToStreamImpl(Stream, std::string(), nullptr, true, true, std::string());
  } catch (const std::exception&) {
    result = ID3V2LIBRARY_ERROR_UNKNOWN;
  }
  Stream.SetPosition(0);
  return result;
}

int TID3v2Tag::SaveToStreamImpl(TStream& Stream, const std::string& Name, TFileStream* File,
                                bool Exclusive, bool InMemory, const std::string& GivenName) {
  const int64_t newSize = CalculateTagSize(0);
  if (!Stream.SetPosition(0)) return ID3V2LIBRARY_ERROR_READING_FILE;

  // Container formats are probed here, from offset 0 (see the top of this file).
  if (int result = 0; SaveTagIntoContainer(*this, Stream, Name, InMemory, Exclusive, result))
    return result;
  const TLeadingTag lead = FindLeadingTag(Stream, GivenName);
  if (!lead.Accepted) return ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT;

  uint32_t existingSize = 0;
  int error = 0;
  bool rebuild = true;
  if (!Stream.SetPosition(lead.TagOffset)) return ID3V2LIBRARY_ERROR_READING_FILE;
  if (CheckExistingTag(Stream, existingSize, error))
    rebuild = lead.TagOffset > 0 || !TagFits(newSize, existingSize, PaddingToWrite);
  if (error != 0) return error;
  const int padding = existingSize == 0 || rebuild ? static_cast<int>(std::min<uint32_t>(PaddingToWrite, INT_MAX))
                                                   : static_cast<int>(existingSize - newSize);

  if (rebuild && !Exclusive) return ID3V2LIBRARY_ERROR_NEED_EXCLUSIVE_ACCESS;

  // The tag is serialised before the data is touched, so a failing serialisation changes
  // nothing.
  TReusedTagBuffer buffer;
  std::vector<uint8_t>& tag = buffer.Bytes();
  int result = SaveTagToBuffer(tag, padding);
  if (result != 0) return result;
  if (!AppendJunk(Stream, lead.TagOffset, tag)) return ID3V2LIBRARY_ERROR_READING_FILE;
  const int64_t rest = lead.TagOffset + existingSize;

  if (!rebuild) {
    if (!Stream.SetPosition(0) || !Stream.WriteBuffer(tag.data(), tag.size()))
      return ID3V2LIBRARY_ERROR_WRITING_FILE;
    return 0;
  }
  if (!InMemory) return File ? RebuildFile(Name, *File, rest, tag) : ID3V2LIBRARY_ERROR_WRITING_FILE;

  // In memory: the data after the old tag is kept aside, then the stream is refilled.
  TMemoryStream after;
  if (!Stream.SetPosition(rest) || !after.CopyFrom(Stream, -1))
    return ID3V2LIBRARY_ERROR_READING_FILE;
  if (!Stream.SetSize(0) || !Stream.SetPosition(0) || !Stream.WriteBuffer(tag.data(), tag.size()) ||
      !Stream.WriteBuffer(after.Memory(), after.ByteCount()))
    return ID3V2LIBRARY_ERROR_WRITING_FILE;
  return 0;
}

// Every tag in a row at the start of the data goes, also one behind leading junk (which stays);
// a container loses every tag chunk. Data that a save refuses is refused.
int RemoveID3v2TagFromFile(const std::string& FileName) {
  try {
    std::string target = safefile::ResolveLinks(FileName);
    TFileStream file;
    if (!file.Open(target, O_RDONLY)) return ID3V2LIBRARY_ERROR_OPENING_FILE;
    if (!TryLock(file.Handle(), LOCK_EX)) return ID3V2LIBRARY_ERROR_NEED_EXCLUSIVE_ACCESS;
    // A container keeps its tag in a chunk (DSF: behind the audio), never at the start.
    if (ProbeContainer(file) != sftUnknown) return RemoveTagFromContainerFile(target);
    // Every tag in a row goes (zeros between them with them), from the start or from behind
    // leading junk, which stays.
    const TLeadingTag lead = FindLeadingTag(file, FileName);
    // What a save may not write into, a removal may not cut from: a tag inside an archive or a
    // database, say, is not the file's to take out.
    if (!lead.Accepted) return ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT;
    if (!lead.HasTag) return 0;
    int64_t end = lead.TagOffset;
    for (int64_t next = end;;) {
      uint32_t existingSize = 0;
      int error = 0;
      if (!file.SetPosition(next)) return ID3V2LIBRARY_ERROR_READING_FILE;
      if (!CheckExistingTag(file, existingSize, error)) {
        // A damaged first tag leaves the file alone; a damaged later one just stays.
        if (error != 0 && next == lead.TagOffset) return error;
        break;
      }
      end = next + existingSize;
      next = SkipZeros(file, end);
      if (next < 0) return ID3V2LIBRARY_ERROR_READING_FILE;
    }
    std::vector<uint8_t> junk;
    if (!AppendJunk(file, lead.TagOffset, junk)) return ID3V2LIBRARY_ERROR_READING_FILE;
    return RebuildFile(target, file, end, junk);
  } catch (const std::exception&) {
    return ID3V2LIBRARY_ERROR_UNKNOWN;
  }
}
