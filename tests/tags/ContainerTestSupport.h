// Helpers shared by the tag tests: temporary folders, files as bytes, the ffmpeg/ffprobe,
// Python and mutagen command lines, hex texts for the Python peers, raw ID3v2 tags built and parsed here (independently
// of the library), and a chunk walk of our own to check containers after a save.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tags/ID3v2Containers.h"

namespace ctest {

using Bytes = std::vector<uint8_t>;

// A folder that is removed with everything in it when the object goes, even after a test took
// away its write permission.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }
  // Names in the folder, sorted.
  std::vector<std::string> List() const;

 private:
  std::string FPath;
};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& data);
// The same with the bytes in a string.
std::string ReadFileString(const std::string& path);
void WriteFileString(const std::string& path, const std::string& data);
std::string CorpusDir();  // "" when the tag corpus is absent

// ---- command-line tools
std::string Quote(const std::string& s);
// Runs a shell command; stdout is returned, stderr discarded; status is the exit code.
std::string Run(const std::string& command, int* status = nullptr);
bool HaveTool(const std::string& name);
bool HaveMutagen();
// ffmpeg -f lavfi -i <source> <outputArgs> <file>; true when the file was made.
bool MakeMedia(const std::string& source, const std::string& outputArgs, const std::string& file);
// MD5 of the audio stream's packets, copied without decoding.
std::string AudioMd5(const std::string& file);
double ProbeDuration(const std::string& file);
// ffprobe's values for the first audio stream (sample_rate, channels, bit_rate, duration ...).
std::map<std::string, std::string> ProbeAudioStream(const std::string& file);
// Runs a Python script with mutagen under /usr/bin/python3, arguments appended.
std::string RunMutagen(const std::string& script, const std::vector<std::string>& args,
                       int* status = nullptr);
// The same for a script file.
std::string RunPythonFile(const std::string& scriptPath, const std::vector<std::string>& args,
                          int* status = nullptr);
// Two lowercase hex digits a byte, so that any text reaches a Python peer as one plain word;
// Empty stands for an empty text where a peer cannot take an empty word.
std::string Hex(const std::string& bytes, const std::string& empty = "");
// The reverse; "-" stands for an empty text.
std::string Unhex(const std::string& hex);

// The text frames mutagen finds in a file (identifier -> UTF-8, first value); empty without a tag.
std::map<std::string, std::string> MutagenTextFrames(const std::string& file);
// Every frame mutagen finds in a file, by mutagen's key for it (identifier, with the description
// and language where a frame has them) -> a value text: the values of a text frame joined by
// LF, a link, a comment's text, a picture as "mime|description|size". Empty without a tag;
// status is mutagen's exit code (not 0 when it refuses the tag).
std::map<std::string, std::string> MutagenFrames(const std::string& file, int* status = nullptr);
// mutagen adds (or replaces) these text frames, saving as ID3v2.<version>; true on success.
bool MutagenWriteTextFrames(const std::string& file,
                            const std::map<std::string, std::string>& frames, int version);

// ---- raw ID3v2 tags
struct TextFrame {
  std::string ID;
  std::string Text;  // written as ISO-8859-1 text
};
// A tag of text frames with that many zero bytes of padding (version 3 or 4).
Bytes BuildTag(const std::vector<TextFrame>& frames, uint32_t padding, int version = 3);
// A serialiser producing BuildTag's bytes, as the tag class does for a save.
TTagSerializer SerializerFor(const std::vector<TextFrame>& frames, int version = 3);
// The text frames of a whole tag (v2.3 or v2.4; encodings 0, 1 and 3), identifier -> UTF-8.
std::map<std::string, std::string> ParseTextFrames(const uint8_t* tag, size_t size);
// Total size of the tag that starts at data (header included), 0 when no "ID3" is there.
uint32_t TagTotalSize(const uint8_t* data, size_t size);

// ---- independent container check
struct ChunkEntry {
  std::string ID;
  uint64_t Offset = 0;  // identifier
  uint64_t Size = 0;    // data bytes
};
struct ChunkLayout {
  bool Ok = false;
  std::string Error;
  std::string Form;
  uint64_t ContainerSize = 0;  // RIFF/FORM size, or the ds64 RIFF size
  std::vector<ChunkEntry> Chunks;
  const ChunkEntry* Find(const std::string& id) const;
};
// Walks a whole RIFF, RF64 or FORM file and insists on a tidy container: the sizes add up to
// the file exactly and every pad byte is there and zero.
ChunkLayout CheckChunks(const Bytes& file);

// Minimal media writers.
Bytes MakeWave(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames,
               const std::vector<std::pair<std::string, Bytes>>& extraChunks = {},
               uint32_t fmtSize = 16);
Bytes MakeAiff(uint16_t channels, double rate, uint16_t bits, uint32_t frames, bool aifc = false,
               const std::vector<std::pair<std::string, Bytes>>& extraChunks = {});
Bytes MakeDsf(uint32_t channels, uint32_t rate, uint64_t samples, const Bytes& tag = {});
// The 80-bit big-endian extended float of AIFF sample rates.
void PutExtended80(double value, uint8_t out[10]);

}  // namespace ctest
