// Reading a whole file (filter scripts, two-pass logs) into an FFmpeg-allocated buffer.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Every failure after the file was opened ends with this line as well.
int IoFailure(int ret, const std::string& text = {}) {
  if (!text.empty()) LogFF(AV_LOG_ERROR, text + "\n");
  LogFF(AV_LOG_ERROR, "IO error\n");
  return ret;
}

}  // namespace

int cmdutils_read_file(const char* filename, char** buf, int* size) {
  if (!buf || !size) return AVERROR(EINVAL);
  *buf = nullptr;
  NeedLib(reinterpret_cast<const void*>(av::av_malloc), "avutil");

  std::unique_ptr<FILE, FileCloser> f(std::fopen(S(filename), "rb"));
  if (!f) {
    LogFF(AV_LOG_ERROR, Format("Cannot read file \"%s\"\n", S(filename)));
    return -1;
  }

  if (std::fseek(f.get(), 0, SEEK_END) != 0) return IoFailure(AVERROR(errno));
  const long length = std::ftell(f.get());
  if (length < 0) return IoFailure(AVERROR(errno));
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return IoFailure(AVERROR(errno));

  // The size is an int counting the terminator, so a larger file cannot be held.
  char* data = length < INT_MAX ? static_cast<char*>(av::av_malloc(length + 1)) : nullptr;
  if (!data) return IoFailure(AVERROR(ENOMEM), "Could not allocate file buffer");

  const size_t got = std::fread(data, 1, static_cast<size_t>(length), f.get());
  if (got != static_cast<size_t>(length)) {
    av::av_free(data);
    if (std::ferror(f.get()))
      return IoFailure(AVERROR(EIO), Format("Error while reading file \"%s\"", S(filename)));
    return IoFailure(AVERROR_EOF);
  }
  data[length] = '\0';
  *buf = data;
  *size = static_cast<int>(length) + 1;
  return 0;
}
