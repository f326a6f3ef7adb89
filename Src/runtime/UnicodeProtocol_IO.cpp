// Serving the program's own protocols to FFmpeg: an AVIOContext over a protocol's handlers,
// and the format-context hooks that hand such names to it.
#include <atomic>
#include <new>

#include "Src/runtime/FFUtils.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/UnicodeProtocol.h"

namespace {

constexpr int kIOBufferSize = 32768;

// The opaque of an I/O context of ours. FFmpeg's option search takes an I/O context's opaque
// for an object with an AVClass in its first field: the null there ends that search.
struct TProtocolIO {
  const void* NoClass;
  const TURLProtocol* Protocol;
  TURLContext Context;
};

int IORead(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<TProtocolIO*>(opaque);
  const int n = io->Protocol->url_read(&io->Context, buf, size);
  // A protocol reports the end of the file as 0; an I/O context wants AVERROR_EOF.
  return n == 0 ? AVERROR_EOF : n;
}

int IOWrite(void* opaque, uint8_t* buf, int size) {
  auto* io = static_cast<TProtocolIO*>(opaque);
  return io->Protocol->url_write(&io->Context, buf, size);
}

int64_t IOSeek(void* opaque, int64_t offset, int whence) {
  auto* io = static_cast<TProtocolIO*>(opaque);
  return io->Protocol->url_seek(&io->Context, offset, whence);
}

using TIoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
using TIoClose2 = int (*)(AVFormatContext*, AVIOContext*);

// FFmpeg's own hooks, taken from the first context we install on: every context starts with
// the same ones, and names that are not ours go to them.
std::atomic<TIoOpen> gDefaultIoOpen{nullptr};
std::atomic<TIoClose2> gDefaultIoClose2{nullptr};

// While OpenUnicodeInput runs on this thread: the context it opens and the main I/O context
// that the hook opened for it, which FFmpeg leaves behind when the open fails.
thread_local AVFormatContext* tWatchedContext = nullptr;
thread_local AVIOContext* tWatchedIO = nullptr;

// FFmpeg's own way to open a name, for the names that are not the program's.
int FFmpegIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                 AVDictionary** options) {
  if (const TIoOpen def = gDefaultIoOpen.load()) return def(s, pb, url, flags, options);
  return av::avio_open2(pb, url, flags, &s->interrupt_callback, options);
}

int HookIoOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
               AVDictionary** options) {
  // A job's files are held to the record of what its tasks open, which sees each open by
  // identity, whatever name or protocol reaches the file, and serves ordinary local files
  // itself, so that a waiting task can give its descriptors back.
  const int recorded = OpenOwnedFile(s, pb, url, flags, options, FFmpegIoOpen);
  if (recorded < 0) return recorded;
  const bool ours = recorded > 0 ? IsOwnedFileIO(*pb) : url && FindURLProtocol(url);
  if (!ours) return recorded > 0 ? 0 : FFmpegIoOpen(s, pb, url, flags, options);
  const int ret = recorded > 0 ? 0 : OpenUnicodeIO(pb, url, flags);
  if (ret >= 0 && pb == &s->pb) {
    // FFmpeg frees a main I/O context as if it were one of its own unless told otherwise;
    // ours is closed by CloseUnicodeInput instead.
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (s == tWatchedContext) tWatchedIO = *pb;
  }
  return ret;
}

int HookIoClose2(AVFormatContext* s, AVIOContext* pb) {
  if (IsUnicodeIO(pb)) return CloseUnicodeIO(&pb);
  if (const TIoClose2 def = gDefaultIoClose2.load()) return def(s, pb);
  return av::avio_close(pb);
}

}  // namespace

void InstallUnicodeIO(AVFormatContext* AContext) {
  if (!AContext) return;
  if (AContext->io_open != HookIoOpen) {
    if (AContext->io_open) gDefaultIoOpen = AContext->io_open;
    AContext->io_open = HookIoOpen;
  }
  if (AContext->io_close2 != HookIoClose2) {
    if (AContext->io_close2) gDefaultIoClose2 = AContext->io_close2;
    AContext->io_close2 = HookIoClose2;
  }
}

int OpenUnicodeIO(AVIOContext** APB, const char* AURL, int AFlags) {
  if (!APB) return AVERROR(EINVAL);
  *APB = nullptr;
  const TURLProtocol* protocol = AURL ? FindURLProtocol(AURL) : nullptr;
  if (!protocol || !av::avio_alloc_context || !av::av_malloc || !av::av_free)
    return AVERROR_PROTOCOL_NOT_FOUND;
  const int mode = (AFlags & AVIO_FLAG_READ_WRITE) ? (AFlags & AVIO_FLAG_READ_WRITE)
                                                   : AVIO_FLAG_READ;
  auto* io = new (std::nothrow) TProtocolIO{nullptr, protocol, {}};
  if (!io) return AVERROR(ENOMEM);
  const int ret = protocol->url_open(&io->Context, AURL, mode);
  if (ret < 0) {
    delete io;
    return ret;
  }
  auto* buffer = static_cast<unsigned char*>(av::av_malloc(kIOBufferSize));
  AVIOContext* pb = nullptr;
  if (buffer)
    pb = av::avio_alloc_context(buffer, kIOBufferSize, (mode & AVIO_FLAG_WRITE) ? 1 : 0, io,
                                (mode & AVIO_FLAG_READ) ? IORead : nullptr,
                                (mode & AVIO_FLAG_WRITE) ? IOWrite : nullptr, IOSeek);
  if (!pb) {
    av::av_free(buffer);
    protocol->url_close(&io->Context);
    delete io;
    return AVERROR(ENOMEM);
  }
  *APB = pb;
  return 0;
}

bool IsUnicodeIO(const AVIOContext* APB) {
  return APB && (APB->seek == IOSeek || IsOwnedFileIO(APB));
}

int CloseUnicodeIO(AVIOContext** APB) {
  if (!APB || !*APB) return 0;
  if (!IsUnicodeIO(*APB)) {
    if (!av::avio_closep) return AVERROR(ENOSYS);
    return av::avio_closep(APB);
  }
  AVIOContext* pb = *APB;
  if (pb == tWatchedIO) tWatchedIO = nullptr;
  if (IsOwnedFileIO(pb)) return CloseOwnedFileIO(APB);
  if (pb->write_flag) av::avio_flush(pb);
  int ret = pb->error < 0 ? pb->error : 0;  // a failed write shows here
  auto* io = static_cast<TProtocolIO*>(pb->opaque);
  if (io) {
    if (io->Protocol->url_close(&io->Context) < 0 && ret == 0) ret = AVERROR(EIO);
    delete io;
  }
  pb->opaque = nullptr;
  av::av_freep(&pb->buffer);
  av::avio_context_free(APB);
  return ret;
}

int OpenUnicodeInput(AVFormatContext** APS, const char* AURL, const AVInputFormat* AFormat,
                     AVDictionary** AOptions) {
  if (!APS) return AVERROR(EINVAL);
  if (!av::avformat_open_input || !av::avformat_alloc_context) return AVERROR(ENOSYS);
  AVFormatContext* s = *APS ? *APS : av::avformat_alloc_context();
  if (!s) return AVERROR(ENOMEM);
  InstallUnicodeIO(s);
  AVFormatContext* const outerContext = tWatchedContext;
  AVIOContext* const outerIO = tWatchedIO;
  tWatchedContext = s;
  tWatchedIO = nullptr;
  const int ret = av::avformat_open_input(&s, AURL, AFormat, AOptions);
  AVIOContext* opened = tWatchedIO;
  tWatchedContext = outerContext;
  tWatchedIO = outerIO;
  if (ret < 0) {
    // FFmpeg has freed the format context but left our I/O context open.
    CloseUnicodeIO(&opened);
    *APS = nullptr;
    return ret;
  }
  *APS = s;
  return ret;
}

void CloseUnicodeInput(AVFormatContext** APS) {
  if (!APS || !*APS || !av::avformat_close_input) return;
  AVFormatContext* s = *APS;
  AVIOContext* pb = IsUnicodeIO(s->pb) ? s->pb : nullptr;
  if (pb) s->flags |= AVFMT_FLAG_CUSTOM_IO;
  av::avformat_close_input(APS);
  CloseUnicodeIO(&pb);
}
