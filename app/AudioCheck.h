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
