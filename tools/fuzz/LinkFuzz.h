// The serial frame assembler and decoders under arbitrary byte streams, fed in arbitrary
// pieces. An input is one byte n (its low four bits), n piece sizes that the stream is offered
// in (repeated as needed; 0 is a poll that finds nothing), then the stream itself. Every
// broken promise aborts the process.
#ifndef LINKFUZZ_H
#define LINKFUZZ_H

#include <cstddef>
#include <cstdint>

// Frames found in one input, by the length they were looked for with.
struct LinkFuzzFrames {
    size_t status;   // controller to board
    size_t command;  // board to controller
};

LinkFuzzFrames RunLinkFuzzInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif
