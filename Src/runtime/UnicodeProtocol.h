// File names for FFmpeg, and the "unicode" protocol. FFmpeg gets ordinary names as UTF-8.
// Names of image files (FFmpeg's image-sequence reader and writer) that would not survive the
// 8-bit round trip go to FFmpeg as "unicode:utf8:" + the name, and files with such names are
// then opened by this program's own file calls. FFmpeg 5.1 cannot take a new protocol, so
// those names are served through the io_open/io_close2 hooks of each format context: media
// components call InstallUnicodeIO on every format context they create, open and close
// inputs with OpenUnicodeInput/CloseUnicodeInput, and open and close their own output files
// with OpenUnicodeIO/CloseUnicodeIO. The same hooks hand the ordinary local files of a job
// known to the record of opened files (Src/runtime/OpenedFiles.h) to that record, which
// serves them itself; IsUnicodeIO and CloseUnicodeIO take those I/O contexts too.
#pragma once

#include <string>

#include "Src/bindings/FFmpegApi.h"

inline constexpr const char* UNICODE_PROTOCOL_PREFIX = "unicode:utf8:";

// The FFmpeg codec id of an image file name, judged by its extension; 0 for any other name.
int GuessImageCodec(const std::string& AName);
// True when AName would change on its way through the 8-bit file-name form, unless its scheme
// is one of FFmpeg's network or pipe protocols (or "unicode" itself).
bool NeedsUnicodeName(const std::string& AName);
// The name to hand to FFmpeg for the file AName.
std::string FileNameToFFmpeg(const std::string& AName);
// The file name for a name that FFmpeg reports (the reverse of FileNameToFFmpeg).
std::string FileNameFromFFmpeg(const std::string& AName);
// The file that the "unicode" protocol opens for AURL: the name with its first two parts up to
// a colon cut off, whatever the word between them ("unicode:utf8:/a.png" and "unicode:x:/a.png"
// both open "/a.png").
std::string UnicodeProtocolPath(const std::string& AURL);

// Registers the "unicode" protocol (once per process); called by the loader once avformat
// is loaded. Returns the registration flag.
bool RegisterUnicodeProtocol();
bool UnicodeProtocolRegistered();

// Lets the format context open "unicode:..." names (and any other protocol of the program's
// own) whenever its demuxer or muxer opens a file; other names go to FFmpeg as before.
void InstallUnicodeIO(AVFormatContext* AContext);

// Opens an I/O context for a name of one of the program's protocols (AVIO_FLAG_READ and/or
// AVIO_FLAG_WRITE); AVERROR_PROTOCOL_NOT_FOUND for any other name.
int OpenUnicodeIO(AVIOContext** APB, const char* AURL, int AFlags);
bool IsUnicodeIO(const AVIOContext* APB);
// Closes an I/O context of either kind: ours through the protocol, FFmpeg's with
// avio_closep. *APB becomes null.
int CloseUnicodeIO(AVIOContext** APB);

// avformat_open_input with the hooks installed (allocating the context when *APS is null);
// on failure nothing stays open and *APS is null.
int OpenUnicodeInput(AVFormatContext** APS, const char* AURL, const AVInputFormat* AFormat,
                     AVDictionary** AOptions);
// avformat_close_input that also closes a main I/O context opened through the hooks, which
// FFmpeg itself would otherwise free as one of its own.
void CloseUnicodeInput(AVFormatContext** APS);
