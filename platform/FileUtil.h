// File helpers for writing users' files safely: a rewrite goes to a new temporary file in the
// same folder and is renamed over the original, so an interruption leaves the old file or the
// new one, never half of each. Temporary names are created exclusively, so a user's own file
// that happens to look like a temporary name is never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

bool FileExists(const std::string& path);
// -1 when the file cannot be examined.
int64_t FileSize(const std::string& path);
// The size of a named file as a directory listing shows it: -1 when there is no such file
// (or no name), 0 for a folder.
int64_t FileSizeByName(const std::string& path);
std::string ExtractFileDir(const std::string& path);
std::string ExtractFileName(const std::string& path);
std::string ExtractFileExt(const std::string& path);  // with the dot, "" when none
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// Creates a new empty file next to `path` (same folder, unique name, O_EXCL) and returns its
// name, or "" on failure with `error` set. When `fd` is given it receives the open descriptor
// (read-write); otherwise the file is closed.
std::string CreateTempFileBeside(const std::string& path, int* fd = nullptr,
                                 std::string* error = nullptr);

// Renames `tempPath` over `target` atomically, first giving it `target`'s permission bits.
bool ReplaceFile(const std::string& tempPath, const std::string& target,
                 std::string* error = nullptr);

// Renames without ever replacing an existing file.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error = nullptr);

// Writes `size` bytes fully (retrying short writes); false on error.
bool WriteAll(int fd, const void* data, size_t size);
// Reads up to `size` bytes at `offset`; returns the count read, -1 on error.
int64_t ReadAt(int fd, void* data, size_t size, int64_t offset);

}  // namespace platform
