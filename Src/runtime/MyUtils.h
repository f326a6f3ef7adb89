// Small helpers of the media components: running a call on the main thread, pumping window
// messages while the main thread waits, file sizes and little text helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FileUtil.h"

// Runs AMethod on the main thread and waits for it (directly when already there). Whatever
// AMethod throws reaches the caller.
void SyncCall(const std::function<void()>& AMethod);

// Lets the window system handle what is waiting; a no-op while no application has installed
// its message pump (platform::SetMessagePump).
void PumpMessages();

// One definition for the media components and the tag library alike.
using platform::FileSizeByName;

// Left := the text of S before the first ADelimiter (all of S when there is none); with
// ACut, S keeps only the text after that delimiter (nothing when there is none).
void SplitFirst(std::string& S, const std::string& ADelimiter, bool ACut, std::string& ALeft);

// "1.50 MB", "1024 Byte": binary units, two decimals above 1024 bytes.
std::string GetSizeText(int64_t ASize);
