// Whether a file holds audio the program can convert. A reader may accept a file whose audio
// then yields nothing (the MP3 reader takes almost any bytes named ".mp3"), and such a file
// would look ready until its conversion failed; so a file counts as audio only once a frame
// of it has been decoded. Main thread; the libraries must be loaded.
#pragma once

#include <string>

class TFFDecoder;

// `decoder` holds the file, loaded by LoadFile. "" when its first audio stream decodes at
// least one frame; otherwise why not, as a sentence about the file ("it holds no audio
// stream."). Decoding moves the decoder on: the caller closes or reloads the file afterwards.
std::string AudioProblem(TFFDecoder& decoder);

// Loads `path` into `decoder` and checks it as AudioProblem does: "" when it holds audio (the
// file stays loaded, for its stream information), otherwise the reason as a sentence, in the
// reader's own words when the file cannot be opened ("moov atom not found."). The caller
// closes the file. Raises what LoadFile raises.
std::string LoadAudioFile(TFFDecoder& decoder, const std::string& path);
