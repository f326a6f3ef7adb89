// The ID3v1 record and Lyrics3 block of a file on disk. A save that only overwrites or
// appends the record works in place and undoes itself on failure; a save that replaces the
// trailer writes a new copy beside the file and renames it over the old one, so the audio is
// never at risk.
#include "tags/ID3v1Library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/FileUtil.h"
#include "tags/SafeFileWrite.h"

namespace {

// Writes `bytes` into a file that did not exist before; removes it again when that fails.
int WriteNewFile(TFileStream& file, const std::string& name, const std::string& bytes) {
  bool ok = file.WriteBuffer(bytes.data(), bytes.size()) && file.Sync();
  file.Close();
  if (!ok) {
    ::unlink(name.c_str());
    return ID3V1LIBRARY_ERROR_WRITING_FILE;
  }
  return ID3V1LIBRARY_SUCCESS;
}

// Writes the first `keep` bytes of `source` and then `tail` into a new file beside `target`
// and renames it over `target`.
int RewriteWithTail(TFileStream& source, int64_t keep, const std::string& target,
                    const std::string& tail) {
  return safefile::RewriteBeside(
      target, source.Handle(), ID3V1LIBRARY_ERROR_WRITING_FILE, [&](TFileStream& out) {
        if (!source.SetPosition(0)) return ID3V1LIBRARY_ERROR_READING_FILE;
        if (!out.CopyFrom(source, keep)) {
          // CopyFrom does not say which side failed; the position it reached in `source` does.
          return source.Position() < keep ? ID3V1LIBRARY_ERROR_READING_FILE
                                           : ID3V1LIBRARY_ERROR_WRITING_FILE;
        }
        if (!out.WriteBuffer(tail.data(), tail.size())) return ID3V1LIBRARY_ERROR_WRITING_FILE;
        return ID3V1LIBRARY_SUCCESS;
      });
}

}  // namespace

int TID3v1Tag::LoadFromFile(const std::string& fileName) {
  Clear();
  if (!platform::FileExists(fileName)) return ID3V1LIBRARY_ERROR_OPENING_FILE;
  TFileStream stream;
  if (!stream.Open(fileName, O_RDONLY)) return ID3V1LIBRARY_ERROR_UNKNOWN;
  int result = LoadFromStream(stream);
  if (result == ID3V1LIBRARY_SUCCESS) FileName = fileName;
  // A damaged Lyrics3 block makes the whole file suspect.
  if (LoadLyricsTag(stream) == ID3V1LIBRARY_ERROR_READING_FILE) result = ID3V1LIBRARY_ERROR_UNKNOWN;
  return result;
}

int TID3v1Tag::SaveToFile(const std::string& fileName, bool WriteLyricsTag) {
  if (WriteLyricsTag) return SaveLyricsAndRecord(fileName);

  TFileStream stream;
  bool created = stream.Open(fileName, O_RDWR | O_CREAT | O_EXCL);
  if (!created && (errno != EEXIST || !stream.Open(fileName, O_RDWR)))
    return ID3V1LIBRARY_ERROR_OPENING_FILE;
  int result = created ? ID3V1LIBRARY_SUCCESS : id3v1_internal::CheckFileKind(stream, fileName);
  if (result == ID3V1LIBRARY_SUCCESS) result = WriteRecord(stream);
  if (result == ID3V1LIBRARY_SUCCESS && !stream.Sync()) result = ID3V1LIBRARY_ERROR_WRITING_FILE;
  stream.Close();
  if (result != ID3V1LIBRARY_SUCCESS && created) ::unlink(fileName.c_str());
  if (result == ID3V1LIBRARY_SUCCESS) FileName = fileName;
  return result;
}

int TID3v1Tag::SaveLyricsAndRecord(const std::string& fileName) {
  // Everything is encoded before the file is touched: a block that cannot be written is
  // refused while the file is still whole.
  std::string tail;
  if (!BuildLyricsBlock(tail)) return ID3V1LIBRARY_ERROR_WRITING_FILE;
  uint8_t record[128];
  BuildRecord(record);
  tail.append(reinterpret_cast<const char*>(record), sizeof record);

  TFileStream stream;
  if (stream.Open(fileName, O_RDWR | O_CREAT | O_EXCL)) {
    int result = WriteNewFile(stream, fileName, tail);
    if (result == ID3V1LIBRARY_SUCCESS) FileName = fileName;
    return result;
  }
  // Opened for writing although a new copy replaces it: a file we may not write stays as it is.
  if (errno != EEXIST || !stream.Open(fileName, O_RDWR)) return ID3V1LIBRARY_ERROR_OPENING_FILE;

  if (int kind = id3v1_internal::CheckFileKind(stream, fileName)) return kind;
  int64_t size = stream.Size();
  int64_t keep = id3v1_internal::FindTrailerStart(stream);
  if (size < 0 || keep == -2) return ID3V1LIBRARY_ERROR_READING_FILE;
  if (keep < 0) keep = size;
  int64_t oldBlock = id3v1_internal::FindLyricsBlock(stream, keep);
  if (oldBlock == -2) return ID3V1LIBRARY_ERROR_READING_FILE;
  if (oldBlock >= 0) keep = oldBlock;

  int result = ID3V1LIBRARY_SUCCESS;
  if (keep == size) {
    // Nothing to replace: append in place, and cut back to the old end should that fail.
    if (!id3v1_internal::WriteAt(stream, size, tail.data(), tail.size()) || !stream.Sync()) {
      stream.SetSize(size);
      result = ID3V1LIBRARY_ERROR_WRITING_FILE;
    }
  } else {
    result = RewriteWithTail(stream, keep, safefile::ResolveLinks(fileName), tail);
  }
  if (result == ID3V1LIBRARY_SUCCESS) FileName = fileName;
  return result;
}

int RemoveID3v1Tag(const std::string& FileName) {
  if (!platform::FileExists(FileName)) return ID3V1LIBRARY_ERROR_UNKNOWN;
  TFileStream stream;
  if (!stream.Open(FileName, O_RDWR)) return ID3V1LIBRARY_ERROR_OPENING_FILE;
  return id3v1_internal::RemoveTrailer(stream, FileName);
}
