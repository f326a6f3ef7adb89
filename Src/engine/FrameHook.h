// Frame-hook modules: shared objects that a job loads for -vhook and that see every decoded
// picture. A module exports, with C linkage:
//   int  Configure(void** ctxp, int argc, char* argv[]);   optional; 0 = success
//   void Process(void* ctx, TAVPicture* picture, int pix_fmt, int width, int height,
//                int64_t pts);                               required; pts in microseconds
//   void Release(void* ctx);                                 optional
// TAVPicture (Src/runtime/FFBaseComponent.h) is eight plane pointers followed by eight int
// line sizes; a planar picture uses the first four of each. argv[0] is the module's file name.
//
// Loading: dlopen by the path given (RTLD_NOW | RTLD_LOCAL), with no change of the search
// path or the current folder. A module named twice reuses its first handle; libraries stay
// loaded until the process ends, because a module's code may still be referred to by a
// context that another job holds.
//
// Errors go to FFmpeg's log at error level; frame_hook_add returns them as numbers.
// Threads: frame_hook_add may run on any thread (the list of loaded libraries has its own
// lock); one list of entries belongs to one job and is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Src/runtime/FFBaseComponent.h"

extern "C" {
using TFrameHookConfigureFn = int (*)(void** ctxp, int argc, char* argv[]);
using TFrameHookProcessFn = void (*)(void* ctx, TAVPicture* picture, int pix_fmt, int width,
                                     int height, int64_t pts);
using TFrameHookReleaseFn = void (*)(void* ctx);
}

// One use of a module, in a singly linked list owned by its job.
struct TFrameHookEntry {
  TFrameHookEntry* next = nullptr;
  TFrameHookConfigureFn Configure = nullptr;
  TFrameHookProcessFn Process = nullptr;
  TFrameHookReleaseFn Release = nullptr;
  void* ctx = nullptr;
};
using PFrameHookEntry = TFrameHookEntry*;

// Loads argv[0], finds its entry points, configures it with argc/argv and appends it to the
// list. 0 on success; -2 without arguments, without "Process", or without "Configure" while
// arguments are given; -1 when the library cannot be loaded; -12 when out of memory; -22 when
// Configure fails. Nothing is appended on failure.
int frame_hook_add(PFrameHookEntry& head, int argc, char* argv[]);
// Calls every entry's Process in list order.
void frame_hook_process(PFrameHookEntry head, TAVPicture* picture, int pix_fmt, int width,
                        int height, int64_t pts);
// Calls Release of every entry that has one, frees the entries and empties the list.
void frame_hook_release(PFrameHookEntry& head);
