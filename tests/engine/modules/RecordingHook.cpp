// A frame-hook module for the hook tests. argv[1] names a file that gets one line per call;
// an argument "fail" makes Configure fail, an argument "paint" makes Process paint the
// top-left 8 x 8 pixels of the first plane white (255). Built three ways: whole, without
// Configure and without Process.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "Src/runtime/FFBaseComponent.h"

namespace {

struct Context {
  std::string record;
  bool paint = false;
};

void Append(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

#ifndef HOOK_WITHOUT_CONFIGURE
__attribute__((visibility("default"))) int Configure(void** ctxp, int argc, char* argv[]) {
  auto* ctx = new Context();
  if (argc > 1) ctx->record = argv[1];
  std::string line = "configure " + std::to_string(argc);
  bool fail = false;
  for (int i = 0; i < argc; ++i) {
    line += std::string(" [") + argv[i] + "]";
    fail = fail || std::strcmp(argv[i], "fail") == 0;
    ctx->paint = ctx->paint || std::strcmp(argv[i], "paint") == 0;
  }
  Append(ctx->record, line);
  *ctxp = ctx;
  if (fail) {
    delete ctx;
    *ctxp = nullptr;
    return 1;
  }
  return 0;
}
#endif

#ifndef HOOK_WITHOUT_PROCESS
__attribute__((visibility("default"))) void Process(void* opaque, TAVPicture* picture,
                                                    int pix_fmt, int width, int height,
                                                    int64_t pts) {
  auto* ctx = static_cast<Context*>(opaque);
  if (!ctx) return;
  char line[256];
  std::snprintf(line, sizeof line,
                "process pts=%" PRId64 " fmt=%d size=%dx%d linesize=%d,%d,%d first=%d,%d,%d",
                pts, pix_fmt, width, height, picture->linesize[0], picture->linesize[1],
                picture->linesize[2], picture->data[0][0],
                picture->data[1] ? picture->data[1][0] : -1,
                picture->data[2] ? picture->data[2][0] : -1);
  Append(ctx->record, line);
  if (ctx->paint)
    for (int y = 0; y < 8 && y < height; ++y)
      std::memset(picture->data[0] + y * picture->linesize[0], 255, width < 8 ? width : 8);
}
#endif

__attribute__((visibility("default"))) void Release(void* opaque) {
  auto* ctx = static_cast<Context*>(opaque);
  if (!ctx) return;
  Append(ctx->record, "release");
  delete ctx;
}

}  // extern "C"
