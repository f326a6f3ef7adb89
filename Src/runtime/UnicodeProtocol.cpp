// File-name rules for FFmpeg and the file handlers of the "unicode" protocol.
#include "Src/runtime/UnicodeProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Src/runtime/FFUtils.h"
#include "platform/TextConv.h"

namespace {

struct TImageExt {
  AVCodecID Id;
  const char* Ext;
};

// The extensions of FFmpeg's image-sequence reader and writer. Only whether a name is
// listed matters to the callers; the ids are there for the log.
constexpr TImageExt kImageExts[] = {
    {AV_CODEC_ID_MJPEG, "jpeg"},         {AV_CODEC_ID_MJPEG, "jpg"},
    {AV_CODEC_ID_MJPEG, "jps"},          {AV_CODEC_ID_LJPEG, "ljpg"},
    {AV_CODEC_ID_JPEGLS, "jls"},         {AV_CODEC_ID_PNG, "png"},
    {AV_CODEC_ID_PNG, "pns"},            {AV_CODEC_ID_PNG, "mng"},
    {AV_CODEC_ID_PPM, "ppm"},            {AV_CODEC_ID_PPM, "pnm"},
    {AV_CODEC_ID_PGM, "pgm"},            {AV_CODEC_ID_PGMYUV, "pgmyuv"},
    {AV_CODEC_ID_PBM, "pbm"},            {AV_CODEC_ID_PAM, "pam"},
    {AV_CODEC_ID_MPEG1VIDEO, "mpg1-img"}, {AV_CODEC_ID_MPEG2VIDEO, "mpg2-img"},
    {AV_CODEC_ID_MPEG4, "mpg4-img"},     {AV_CODEC_ID_FFV1, "ffv1-img"},
    {AV_CODEC_ID_RAWVIDEO, "y"},         {AV_CODEC_ID_RAWVIDEO, "raw"},
    {AV_CODEC_ID_BMP, "bmp"},            {AV_CODEC_ID_GIF, "gif"},
    {AV_CODEC_ID_TARGA, "tga"},          {AV_CODEC_ID_TIFF, "tiff"},
    {AV_CODEC_ID_TIFF, "tif"},           {AV_CODEC_ID_SGI, "sgi"},
    {AV_CODEC_ID_PTX, "ptx"},            {AV_CODEC_ID_PCX, "pcx"},
    {AV_CODEC_ID_BRENDER_PIX, "pix"},    {AV_CODEC_ID_SUNRAST, "sun"},
    {AV_CODEC_ID_SUNRAST, "ras"},        {AV_CODEC_ID_SUNRAST, "rs"},
    {AV_CODEC_ID_SUNRAST, "im1"},        {AV_CODEC_ID_SUNRAST, "im8"},
    {AV_CODEC_ID_SUNRAST, "im24"},       {AV_CODEC_ID_SUNRAST, "im32"},
    {AV_CODEC_ID_SUNRAST, "sunras"},     {AV_CODEC_ID_JPEG2000, "j2c"},
    {AV_CODEC_ID_JPEG2000, "j2k"},       {AV_CODEC_ID_JPEG2000, "jp2"},
    {AV_CODEC_ID_JPEG2000, "jpc"},       {AV_CODEC_ID_DPX, "dpx"},
    {AV_CODEC_ID_EXR, "exr"},            {AV_CODEC_ID_PICTOR, "pic"},
    {AV_CODEC_ID_V210X, "yuv10"},        {AV_CODEC_ID_XBM, "xbm"},
    {AV_CODEC_ID_XFACE, "xface"},        {AV_CODEC_ID_XWD, "xwd"},
};
static_assert(sizeof(kImageExts) / sizeof(kImageExts[0]) == 48);

// Schemes that are FFmpeg protocols in their own right: such names never take the prefix.
constexpr const char* kPlainSchemes = ":unicode:stream:gopher:http:pipe:rtp:tcp:udp:";

// ASCII-only, so that the answer cannot depend on the user's locale.
bool SameTextAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// The 8-bit form of a name. File names are UTF-8 on this system; a name that is not valid
// UTF-8 is passed on as the bytes it is, which is what opens that file.
std::string ToAnsi(const std::string& AName) { return AName; }

std::atomic<bool> gRegistered{false};

// ---- the protocol's file handlers ----

int FdOf(TURLContext* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h->priv_data)); }

int UnicodeOpen(TURLContext* h, const char* url, int flags) {
  const std::string path = UnicodeProtocolPath(url ? url : "");
  int oflags;
  const bool wantRead = (flags & AVIO_FLAG_READ) != 0;
  const bool wantWrite = (flags & AVIO_FLAG_WRITE) != 0;
  if (wantRead && wantWrite)
    oflags = O_RDWR | O_CREAT | O_TRUNC;
  else if (wantWrite)
    oflags = O_WRONLY | O_CREAT | O_TRUNC;
  else
    oflags = O_RDONLY;  // never creates or truncates
  const int fd = ::open(path.c_str(), oflags | O_CLOEXEC, 0666);
  if (fd < 0) return AVERROR(ENOENT);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // a folder is no file to read
    ::close(fd);
    return AVERROR(ENOENT);
  }
  h->priv_data = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  h->flags = flags;
  return 0;
}

int UnicodeRead(TURLContext* h, unsigned char* buf, int size) {
  for (;;) {
    const ssize_t n = ::read(FdOf(h), buf, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int UnicodeWrite(TURLContext* h, const unsigned char* buf, int size) {
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(FdOf(h), buf + done, static_cast<size_t>(size - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return done;
}

int64_t UnicodeSeek(TURLContext* h, int64_t pos, int whence) {
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(FdOf(h), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }
  // The force bit only tells buffered readers to really seek; a file always does.
  const off_t result = ::lseek(FdOf(h), static_cast<off_t>(pos), whence & ~AVSEEK_FORCE);
  return result < 0 ? -1 : static_cast<int64_t>(result);
}

int UnicodeClose(TURLContext* h) {
  const int fd = FdOf(h);
  h->priv_data = nullptr;
  return ::close(fd) == 0 ? 0 : -1;
}

const TURLProtocol kUnicodeProtocol = {"unicode",  UnicodeOpen,  UnicodeRead,
                                       UnicodeWrite, UnicodeSeek, UnicodeClose};

}  // namespace

int GuessImageCodec(const std::string& AName) {
  const size_t dot = AName.rfind('.');
  if (dot == std::string::npos) return 0;
  const char* ext = AName.c_str() + dot + 1;
  for (const TImageExt& row : kImageExts)
    if (SameTextAscii(row.Ext, ext)) return row.Id;
  return 0;
}

bool NeedsUnicodeName(const std::string& AName) {
  const size_t colon = AName.find(':');
  if (colon != std::string::npos) {
    const std::string key = ":" + AName.substr(0, colon) + ":";
    if (std::strstr(kPlainSchemes, key.c_str())) return false;
  }
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(AName)) != AName;
}

std::string FileNameToFFmpeg(const std::string& AName) {
  if (GuessImageCodec(AName) == 0) return AName;
  if (UnicodeProtocolRegistered() && NeedsUnicodeName(AName))
    return UNICODE_PROTOCOL_PREFIX + AName;
  return ToAnsi(AName);
}

std::string FileNameFromFFmpeg(const std::string& AName) {
  if (GuessImageCodec(AName) != 0 && UnicodeProtocolRegistered() && AName.size() >= 14 &&
      AName.compare(0, 13, UNICODE_PROTOCOL_PREFIX) == 0)
    return UnicodeProtocolPath(AName);
  return AName;
}

// "unicode:utf8:/path" -> "/path": the scheme and the encoding are cut off.
std::string UnicodeProtocolPath(const std::string& AURL) {
  std::string rest = AURL;
  for (int i = 0; i < 2; ++i) {
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return rest;
}

bool RegisterUnicodeProtocol() {
  gRegistered = RegisterURLProtocol(&kUnicodeProtocol);
  return gRegistered;
}

bool UnicodeProtocolRegistered() { return gRegistered; }
