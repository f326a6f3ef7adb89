// The record of what media jobs open, and the parkable service of local files behind it.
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
#include "platform/Format.h"

namespace {

constexpr int kIOBufferSize = 32768;
// What FFmpeg's file protocol collects before it writes to a regular file.
constexpr int kWriteFlushSize = 262144;

struct TOwner;

// The opaque of a served file's I/O context. FFmpeg's option search takes an I/O context's
// opaque for an object with an AVClass in its first field: the null there ends that search.
struct TServedFile {
  const void* NoClass = nullptr;
  std::mutex Lock;  // guards Fd and Pos
  std::string Path;
  std::string Shown;  // the name as the format gave it, for texts
  int ReopenFlags = 0;
  int Fd = -1;
  int64_t Pos = 0;
  platform::TFileIdentity Identity;
  bool Writes = false;
  const AVFormatContext* Context = nullptr;
  AVIOContext* IO = nullptr;
  TOwner* Owner = nullptr;  // under gLock
};

struct TInodeKey {
  dev_t Dev;
  ino_t Ino;
  bool operator==(const TInodeKey&) const = default;
};
struct TInodeHash {
  size_t operator()(const TInodeKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.Ino) * 1000003u ^ static_cast<uint64_t>(k.Dev));
  }
};
using TFileIndex = std::unordered_multimap<TInodeKey, TServedFile*, TInodeHash>;

struct TRecord {
  const void* Group = nullptr;  // null for an owner's record of its own
  TFileIndex Readers, Writers;
};

struct TOwner {
  const void* Key = nullptr;
  std::shared_ptr<TRecord> Record;
  bool Running = false;
  std::vector<TServedFile*> Files;
  std::vector<TCreatedFile> Created;
  std::string Refusal;
};

std::mutex gLock;
std::unordered_map<const void*, std::unique_ptr<TOwner>> gOwners;
std::unordered_map<const void*, std::weak_ptr<TRecord>> gGroups;

TInodeKey KeyOf(const platform::TFileIdentity& id) { return {id.Dev, id.Ino}; }

TOwner* FindOwner(const void* key) {
  const auto it = gOwners.find(key);
  return it == gOwners.end() ? nullptr : it->second.get();
}

TFileIndex& IndexOf(TRecord& record, const TServedFile* f) {
  return f->Writes ? record.Writers : record.Readers;
}

void Unindex(TRecord& record, TServedFile* f) {
  TFileIndex& index = IndexOf(record, f);
  auto [b, e] = index.equal_range(KeyOf(f->Identity));
  for (auto it = b; it != e; ++it)
    if (it->second == f) {
      index.erase(it);
      return;
    }
}

void DropFromOwner(TServedFile* f) {
  TOwner* owner = f->Owner;
  if (!owner) return;
  Unindex(*owner->Record, f);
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

// Keeps the refusal for the owner and logs it as the job's error.
int Refuse(TOwner* owner, const void* key, const std::string& text, int err) {
  if (owner) owner->Refusal = text;
  FFLogger().Log(key, llError, text);
  return err;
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
  for (TServedFile* f : slot->Files) {
    if (slot->Record) Unindex(*slot->Record, f);
    IndexOf(*record, f).emplace(KeyOf(f->Identity), f);
  }
  slot->Record = record;
}

void DetachFileOwner(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gOwners.find(AOwner);
  if (it == gOwners.end()) return;
  TOwner* owner = it->second.get();
  while (!owner->Files.empty()) DropFromOwner(owner->Files.back());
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
  if (TOwner* owner = FindOwner(AOwner)) owner->Running = ARunning;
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

// The record's two rules for an open of the file `id` by the owner's context `ctx`: 0, or the
// refusal's error. Under gLock.
int RecordRefusal(TOwner* owner, const void* key, const platform::TFileIdentity& id, bool write,
                  const AVFormatContext* ctx, const std::string& shown) {
  TRecord& record = *owner->Record;
  const TInodeKey inode = KeyOf(id);
  if (write) {
    auto [b, e] = record.Readers.equal_range(inode);
    for (auto it = b; it != e; ++it)
      if (it->second->Identity.SameFile(id))
        return Refuse(owner, key,
                      platform::Format("Output file \"%s\" is read by %s; refusing to "
                                       "write a file that a task reads.",
                                       shown.c_str(), it->second->Owner == owner ? "this task" : "another task"),
                      AVERROR(EPERM));
    return 0;
  }
  auto [b, e] = record.Writers.equal_range(inode);
  for (auto it = b; it != e; ++it) {
    const TServedFile* w = it->second;
    if (w->Owner && w->Owner->Running && w->Context != ctx && w->Identity.SameFile(id))
      return Refuse(owner, key,
                    platform::Format("Input file \"%s\" is written by %s; refusing to "
                                     "read a file that a task writes.",
                                     shown.c_str(), w->Owner == owner ? "this task" : "a running task"),
                    AVERROR(EPERM));
  }
  return 0;
}

// An open left to the file protocol (options it alone takes) is still held to the record's
// rules, by the identity of the file that the name reaches now.
int RefusalOfOpenLeftToProtocol(const void* key, const AVFormatContext* ctx, const std::string& path,
                                const char* url, bool write) {
  const platform::TFileIdentity id = platform::IdentityOfTarget(path);
  if (!id.Valid) return 0;
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(key);
  return owner ? RecordRefusal(owner, key, id, write, ctx, url) : 0;
}

int OpenOwnedFile(AVFormatContext* AContext, AVIOContext** APB, const char* AURL, int AFlags,
                  AVDictionary** AOptions) {
  if (!AContext || !APB || !av::avio_alloc_context || !av::av_malloc || !av::av_free) return 0;
  const void* key = AContext->interrupt_callback.opaque;
  std::string path = LocalPath(AURL);
  if (!key || path.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!FindOwner(key)) return 0;
  }
  // Options that change how the file protocol reads are left to it, other than "seekable" at
  // its own two values: the HLS reader gives -1 (the file decides) for every segment it
  // opens, and 0 makes the reader take the file as a stream. An open left to it is still
  // held to the record's rules.
  const bool write = (AFlags & AVIO_FLAG_WRITE) != 0;
  bool truncate = true;
  bool streamed = false;
  if (AOptions && *AOptions) {
    const AVDictionaryEntry* seekable = av::av_dict_get(*AOptions, "seekable", nullptr, 0);
    if (av::av_dict_get(*AOptions, "follow", nullptr, 0) ||
        (seekable && std::strcmp(seekable->value, "-1") != 0 && std::strcmp(seekable->value, "0") != 0))
      return RefusalOfOpenLeftToProtocol(key, AContext, path, AURL, write);
    streamed = seekable && std::strcmp(seekable->value, "0") == 0;
    if (const AVDictionaryEntry* e = av::av_dict_get(*AOptions, "truncate", nullptr, 0))
      truncate = std::strcmp(e->value, "0") != 0;
    av::av_dict_set(AOptions, "truncate", nullptr, 0);
    av::av_dict_set(AOptions, "blocksize", nullptr, 0);
  }
  const bool read = !write || (AFlags & AVIO_FLAG_READ) != 0;
  // A device, a pipe or a folder is the file protocol's: only regular files are parked.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return 0;
  } else if (!write) {
    return AVERROR(errno);
  }
  if (AOptions && *AOptions) av::av_dict_set(AOptions, "seekable", nullptr, 0);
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
    if (const int err = RecordRefusal(owner, key, f->Identity, write, AContext, f->Shown)) return fail(err);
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
    IndexOf(*owner->Record, f.get()).emplace(KeyOf(f->Identity), f.get());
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
