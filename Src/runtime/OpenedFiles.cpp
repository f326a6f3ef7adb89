// The owners of the record of what media jobs open, and the parkable service of local files
// behind it. The rule the record holds the opens to is in OpenedFiles_Rule.cpp.
#include "Src/runtime/OpenedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Src/runtime/FFLog.h"
#include "Src/runtime/FFUtils.h"
#include "Src/runtime/OpenedFilesInternal.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "platform/Format.h"

namespace opened_files_detail {

std::mutex gLock;

namespace {
std::unordered_map<const void*, std::unique_ptr<TOwner>> gOwners;
std::unordered_map<const void*, std::weak_ptr<TRecord>> gGroups;
}  // namespace

TOwner* FindOwner(const void* key) {
  const auto it = gOwners.find(key);
  return it == gOwners.end() ? nullptr : it->second.get();
}

int Refuse(TOwner* owner, const void* key, const std::string& text, int err) {
  if (owner) {
    owner->Refusal = text;
    if (owner->Running && owner->RunRefusal.empty()) owner->RunRefusal = text;
  }
  FFLogger().Log(key, llError, text);
  return err;
}

}  // namespace opened_files_detail

using namespace opened_files_detail;

namespace {

constexpr int kIOBufferSize = 32768;
// What FFmpeg's file protocol collects before it writes to a regular file.
constexpr int kWriteFlushSize = 262144;

// The served file leaves its owner; what the owner noted of it stays.
void DropFromOwner(TServedFile* f) {
  TOwner* owner = f->Owner;
  if (!owner) return;
  // Once no context holds it open, a file is no context's own output to read back: the
  // context's address may come again with a context that is not the writer.
  if (f->WriteNote && --f->WriteNote->OpenWrites == 0) f->WriteNote->Context = nullptr;
  f->WriteNote = nullptr;
  auto& files = owner->Files;
  files.erase(std::remove(files.begin(), files.end(), f), files.end());
  f->Owner = nullptr;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

// The file a plain local name or a "file:" name stands for; empty for any other name. FFmpeg
// takes a name whose leading letters, digits, '+', '-' and '.' end in ':' for a protocol.
std::string LocalPath(const char* url) {
  if (!url || !*url) return "";
  if (std::strncmp(url, "file:", 5) == 0) return url + 5;
  const size_t scheme = std::strspn(url, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789+-.");
  if (url[scheme] == ':' || std::strncmp(url, "subfile,", 8) == 0) return "";
  return url;
}

// ---- the served file's I/O ----

// Reopens a parked file, under its lock; false with `failure` set when the name no longer
// names the file.
bool EnsureOpen(TServedFile* f, std::string& failure) {
  if (f->Fd >= 0) return true;
  const int fd = ::open(f->Path.c_str(), f->ReopenFlags | O_CLOEXEC);
  if (fd < 0) {
    failure = platform::Format("File \"%s\" was removed while its task waited: %s",
                               f->Shown.c_str(), std::strerror(errno));
    return false;
  }
  if (!platform::IdentityOfDescriptor(fd).SameFile(f->Identity)) {
    ::close(fd);
    failure = platform::Format("File \"%s\" was replaced by another file while its task "
                               "waited; refusing to use it.", f->Shown.c_str());
    return false;
  }
  if (::lseek(fd, static_cast<off_t>(f->Pos), SEEK_SET) < 0) {
    ::close(fd);
    failure = platform::Format("File \"%s\" could not be reopened: %s", f->Shown.c_str(),
                               std::strerror(errno));
    return false;
  }
  f->Fd = fd;
  return true;
}

void ReportReopenFailure(TServedFile* f, const std::string& failure) {
  const void* key = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (f->Owner) {
      f->Owner->Refusal = failure;
      if (f->Owner->Running && f->Owner->RunRefusal.empty()) f->Owner->RunRefusal = failure;
      key = f->Owner->Key;
    }
  }
  FFLogger().Log(key, llError, failure);
}

int ServedRead(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<TServedFile*>(opaque);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(f->Lock);
    if (EnsureOpen(f, failure)) {
      for (;;) {
        const ssize_t n = ::read(f->Fd, buf, static_cast<size_t>(size));
        if (n > 0) {
          f->Pos += n;
          return static_cast<int>(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
      }
    }
  }
  ReportReopenFailure(f, failure);
  return AVERROR(ESTALE);
}

int ServedWrite(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<TServedFile*>(opaque);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(f->Lock);
    if (EnsureOpen(f, failure)) {
      int done = 0;
      while (done < size) {
        const ssize_t n = ::write(f->Fd, buf + done, static_cast<size_t>(size - done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return AVERROR(errno);
        }
        done += static_cast<int>(n);
        f->Pos += n;
      }
      return done;
    }
  }
  ReportReopenFailure(f, failure);
  return AVERROR(ESTALE);
}

int64_t ServedSeek(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<TServedFile*>(opaque);
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(f->Lock);
    if (EnsureOpen(f, failure)) {
      if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(f->Fd, &st) != 0) return AVERROR(errno);
        return static_cast<int64_t>(st.st_size);
      }
      const off_t result = ::lseek(f->Fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
      if (result < 0) return AVERROR(errno);
      f->Pos = result;
      return static_cast<int64_t>(result);
    }
  }
  ReportReopenFailure(f, failure);
  return AVERROR(ESTALE);
}

// Opens the descriptor for a new served file: a writer creates the file when it is missing
// (and says so in `created`) and empties it only after the record has allowed the write.
int OpenDescriptor(const std::string& path, bool write, bool& created) {
  created = false;
  if (!write) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A dangling symbolic link: the file it points to is made, but not told apart as ours.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

void AttachFileOwner(const void* AOwner) {
  if (!AOwner) return;
  std::lock_guard<std::mutex> lock(gLock);
  auto& slot = gOwners[AOwner];
  if (slot) return;
  slot = std::make_unique<TOwner>();
  slot->Key = AOwner;
  slot->Record = std::make_shared<TRecord>();
}

void ShareFileRecord(const void* AOwner, const void* AGroup) {
  if (!AOwner || !AGroup) return;
  std::lock_guard<std::mutex> lock(gLock);
  auto& slot = gOwners[AOwner];
  if (!slot) {
    slot = std::make_unique<TOwner>();
    slot->Key = AOwner;
  }
  std::shared_ptr<TRecord> record = gGroups[AGroup].lock();
  if (!record) {
    record = std::make_shared<TRecord>();
    record->Group = AGroup;
    gGroups[AGroup] = record;
  }
  if (slot->Record == record) return;
  if (slot->Record) UnindexNotes(slot.get());
  slot->Record = record;
  IndexNotes(slot.get());
}

void DetachFileOwner(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gOwners.find(AOwner);
  if (it == gOwners.end()) return;
  TOwner* owner = it->second.get();
  while (!owner->Files.empty()) DropFromOwner(owner->Files.back());
  UnindexNotes(owner);
  const void* group = owner->Record ? owner->Record->Group : nullptr;
  gOwners.erase(it);
  if (group) {
    const auto g = gGroups.find(group);
    if (g != gGroups.end() && g->second.expired()) gGroups.erase(g);
  }
}

bool FileOwnerAttached(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  return FindOwner(AOwner) != nullptr;
}

void SetFileOwnerRunning(const void* AOwner, bool ARunning) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner) return;
  owner->Running = ARunning;
  if (ARunning) owner->RunRefusal.clear();
}

void ParkOwnedFiles(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner || owner->Running) return;
  for (TServedFile* f : owner->Files) {
    std::lock_guard<std::mutex> fileLock(f->Lock);
    if (f->Fd < 0) continue;
    ::close(f->Fd);
    f->Fd = -1;
  }
}

int CloseLeftOwnedFiles(const void* AOwner) {
  std::vector<AVIOContext*> left;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (TOwner* owner = FindOwner(AOwner))
      for (TServedFile* f : owner->Files) left.push_back(f->IO);
  }
  for (AVIOContext* pb : left) CloseOwnedFileIO(&pb);
  return static_cast<int>(left.size());
}

int OwnedDescriptors(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner) return 0;
  int count = 0;
  for (TServedFile* f : owner->Files) {
    std::lock_guard<std::mutex> fileLock(f->Lock);
    count += f->Fd >= 0;
  }
  return count;
}

std::string TakeFileRefusal(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner) return "";
  std::string text;
  text.swap(owner->Refusal);
  return text;
}

std::string RunFileRefusal(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  return owner ? owner->RunRefusal : "";
}

std::vector<TCreatedFile> TakeCreatedFiles(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  std::vector<TCreatedFile> files;
  if (owner) files.swap(owner->Created);
  return files;
}

bool RemoveCreatedFile(const TCreatedFile& AFile, bool AOnlyWhenEmpty) {
  auto removeAt = [&](const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || (AOnlyWhenEmpty && st.st_size != 0)) return false;
    if (!platform::IdentityOfPath(path).SameFile(AFile.Identity)) return false;
    return ::unlink(path.c_str()) == 0;
  };
  if (removeAt(AFile.Path)) return true;
  // Playlists, manifests and pictures written "atomically" are made under the name with
  // ".tmp" after it and renamed to the name itself when closed.
  constexpr const char kTemp[] = ".tmp";
  const size_t n = AFile.Path.size(), t = sizeof kTemp - 1;
  return n > t && AFile.Path.compare(n - t, t, kTemp) == 0 && removeAt(AFile.Path.substr(0, n - t));
}

namespace {

// The options that only FFmpeg's file protocol takes, which leave the open to it: "follow",
// and "seekable" at any value other than its two that a served file honours (-1, the file
// decides, which the HLS reader gives for every segment; 0, a stream). The protocol itself
// refuses values out of its range.
bool LeftToFileProtocol(const AVDictionary* options) {
  if (!options) return false;
  const AVDictionaryEntry* seekable = av::av_dict_get(options, "seekable", nullptr, 0);
  return av::av_dict_get(options, "follow", nullptr, 0) ||
         (seekable && std::strcmp(seekable->value, "-1") != 0 && std::strcmp(seekable->value, "0") != 0);
}

}  // namespace

int OpenOwnedFile(AVFormatContext* AContext, AVIOContext** APB, const char* AURL, int AFlags,
                  AVDictionary** AOptions, TOpenElsewhere AElsewhere) {
  if (!AContext || !APB || !AURL || !*AURL || !av::avio_alloc_context || !av::av_malloc ||
      !av::av_free)
    return 0;
  const void* key = AContext->interrupt_callback.opaque;
  if (!key) return 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!FindOwner(key)) return 0;
  }
  const bool write = (AFlags & AVIO_FLAG_WRITE) != 0;
  // The program's own protocol opens the file its name ends in under any word; it takes no
  // options, so the file is served whatever they say.
  const TURLProtocol* own = FindURLProtocol(AURL);
  if (own && std::strcmp(own->name, "unicode") != 0) return 0;
  std::string path = own ? UnicodeProtocolPath(AURL) : LocalPath(AURL);
  if (path.empty()) {
    if (own) return AVERROR(ENOENT);  // as the protocol answers
    return OpenThroughFFmpeg(key, AContext, APB, AURL, AFlags, AOptions, URLTargets(AURL, write),
                             AElsewhere);
  }
  const bool read = !write || (AFlags & AVIO_FLAG_READ) != 0;
  // A device, a pipe or a folder is the file protocol's: only regular files are parked.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return 0;
  } else if (!write) {
    return AVERROR(errno);
  }
  if (!own && AOptions && LeftToFileProtocol(*AOptions)) {
    TURLTargets targets;
    targets.files.push_back(path);
    return OpenThroughFFmpeg(key, AContext, APB, AURL, AFlags, AOptions, targets, AElsewhere);
  }
  bool truncate = true;
  bool streamed = false;
  if (AOptions && *AOptions) {
    const AVDictionaryEntry* seekable = av::av_dict_get(*AOptions, "seekable", nullptr, 0);
    streamed = seekable && std::strcmp(seekable->value, "0") == 0;
    if (const AVDictionaryEntry* e = av::av_dict_get(*AOptions, "truncate", nullptr, 0))
      truncate = std::strcmp(e->value, "0") != 0;
    av::av_dict_set(AOptions, "truncate", nullptr, 0);
    av::av_dict_set(AOptions, "blocksize", nullptr, 0);
    av::av_dict_set(AOptions, "seekable", nullptr, 0);
  }
  path = Absolute(path);
  bool created = false;
  const int fd = OpenDescriptor(path, write, created);
  if (fd < 0) return AVERROR(errno);
  auto f = std::unique_ptr<TServedFile>(new (std::nothrow) TServedFile);
  if (!f) {
    ::close(fd);
    if (created) ::unlink(path.c_str());
    return AVERROR(ENOMEM);
  }
  f->Path = path;
  f->Shown = AURL;
  f->Fd = fd;
  f->Identity = platform::IdentityOfDescriptor(fd);
  f->Writes = write;
  f->Context = AContext;
  f->ReopenFlags = (write ? O_RDWR : O_RDONLY);
  if (write && !created && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
    f->ReopenFlags = O_WRONLY;

  auto fail = [&](int err) {
    ::close(fd);
    if (created) ::unlink(path.c_str());
    return err;
  };
  {
    std::lock_guard<std::mutex> lock(gLock);
    TOwner* owner = FindOwner(key);
    if (!owner) return fail(AVERROR(EPERM));
    if (const int err = RuleRefusal(owner, f->Identity, write, AContext, f->Shown)) return fail(err);
    if (write && !created && truncate && ::ftruncate(fd, 0) != 0) return fail(AVERROR(errno));
    auto* buffer = static_cast<unsigned char*>(av::av_malloc(kIOBufferSize));
    AVIOContext* pb = buffer ? av::avio_alloc_context(buffer, kIOBufferSize, write ? 1 : 0, f.get(),
                                                      read ? ServedRead : nullptr,
                                                      write ? ServedWrite : nullptr, ServedSeek)
                             : nullptr;
    if (!pb) {
      av::av_free(buffer);
      return fail(AVERROR(ENOMEM));
    }
    // As FFmpeg's file protocol does, a muxer's flush points do not write each packet out:
    // the buffer goes to the file when it is full or flushed.
    if (write) pb->min_packet_size = kWriteFlushSize;
    if (streamed) pb->seekable = 0;
    f->IO = pb;
    if (created) owner->Created.push_back({path, f->Identity, AContext});
    f->Owner = owner;
    owner->Files.push_back(f.get());
    f->WriteNote = NoteOpen(owner, f->Identity, write, AContext);
    if (f->WriteNote) ++f->WriteNote->OpenWrites;
    *APB = pb;
  }
  f.release();
  return 1;
}

bool IsOwnedFileIO(const AVIOContext* APB) { return APB && APB->seek == ServedSeek; }

int CloseOwnedFileIO(AVIOContext** APB) {
  if (!APB || !*APB || !IsOwnedFileIO(*APB)) return 0;
  AVIOContext* pb = *APB;
  if (pb->write_flag) av::avio_flush(pb);
  int ret = pb->error < 0 ? pb->error : 0;  // a failed write shows here
  auto* f = static_cast<TServedFile*>(pb->opaque);
  if (f) {
    {
      std::lock_guard<std::mutex> lock(gLock);
      DropFromOwner(f);
    }
    if (f->Fd >= 0 && ::close(f->Fd) != 0 && ret == 0) ret = AVERROR(EIO);
    delete f;
  }
  pb->opaque = nullptr;
  av::av_freep(&pb->buffer);
  av::avio_context_free(APB);
  return ret;
}
