// Small text helpers of the windows: ASCII case-insensitive comparison (the settings file's
// keys, the preset file's element names), trimming, the time texts of the Cutter, and the
// texts of errors about a file.
#pragma once

#include <string>
#include <string_view>

bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);

#include <cstdint>
#include <optional>

// "HH:MM:SS.mmm" of a millisecond count, hours not wrapped; a negative count gets a "-" in
// front of its magnitude.
std::string MsToTimeText(int64_t ms);
// The milliseconds of a text laid out as MsToTimeText writes it (one or more digits of hours,
// then ":MM:SS.mmm" with minutes and seconds below 60); nothing for any other text, so that
// a field can show a typing mistake instead of failing.
std::optional<int64_t> TimeTextToMs(std::string_view text);

// The engine's reason for a failure, without the file name that it starts with when a file
// is to blame ("P: Read-only file system"): the message around it names that file already.
std::string ReasonAfterPath(const std::string& message, const std::string& path);

// What a window says about a file that holds no audio the program can read (no audio stream,
// or no file its libraries can open), naming the file, then the reason when one is given.
std::string NoAudioText(const std::string& path, const std::string& reason = "");

// What a window says when the .m4a that a ringtone is written as was replaced by another file
// (`replaced`) or removed before it could be renamed to .m4r, during `work` ("conversion",
// "cut"): the file there is left as it is, and no ringtone was made.
std::string RingtoneLostText(const std::string& m4a, bool replaced, const std::string& work);
