// The seed corpus of the frame fuzz target: good, broken and split frames. make_link_seeds
// writes it to tools/fuzz/link_seeds; the test checks the files against it.
#ifndef LINKSEEDS_H
#define LINKSEEDS_H

#include <cstddef>
#include <string>
#include <vector>

struct LinkSeed {
    std::string name;
    std::vector<unsigned char> bytes;  // an input of the fuzz target (LinkFuzz.h)
    size_t status;                     // frames it holds, of each kind
    size_t command;
};

std::vector<LinkSeed> LinkSeeds();

#endif
