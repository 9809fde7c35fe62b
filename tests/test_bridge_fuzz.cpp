// The libFuzzer target of the bridge's command checker, run a fixed number of times with the
// normal compiler: seeded random payloads, and mutations of valid commands (which reach the
// deeper checks that random bytes rarely pass). The target aborts on any broken promise.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

const char* const SEEDS[] = {
    R"({"id":"a","move":"forward","amount":30})",
    R"({"id":"b","move":"left","amount":90,"speed":300})",
    R"({"id":"c","goto":{"x_mm":300,"y_mm":-200,"heading_deg":45}})",
    R"({"id":"d","stop":true})",
    R"({"id":"e","move":"stop"})",
    R"({"id":"f","move":"forward","amount":30,"sent_at":1714566896789})",
    R"({"id":"g","stop":true,"sent_at":"2024-05-01T14:34:56.789+02:00"})",
};
// Pieces of JSON spliced in: they make the mutations hit types, nesting and number edges.
const char* const PIECES[] = {"{",        "}",          "[",           "]",          "\"",
                              ":",        ",",          "null",        "true",       "false",
                              "1e400",    "-0",         "65535.9",     "26489",      "0.0001",
                              "\"move\"", "\"amount\"", "\"goto\"",    "\"id\"",     "\\u0000",
                              "\xff",     "[[[[[[[[",   "\"sent_at\"", "T",          "Z",
                              "+02:00",   "-",          ".999999999",  "2024-02-29", "23:59:59"};

std::string Mutate(std::string s, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 4) {
            case 0:  // flip a byte
                if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
                break;
            case 1:  // delete a run
                if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
                break;
            case 2:  // insert a piece
                s.insert(at, PIECES[rng() % (sizeof PIECES / sizeof PIECES[0])]);
                break;
            default:  // repeat a run, to grow nesting and size
                if (!s.empty()) {
                    const size_t from = at % s.size();
                    s.insert(at, s.substr(from, 1 + rng() % 64));
                }
        }
    }
    return s;
}

TEST(BridgeFuzz, FixedRunOfRandomAndMutatedPayloads) {
    std::mt19937 rng(20240501);
    const int runs = 20000;
    for (int i = 0; i < runs; ++i) {
        std::string payload;
        if (i % 5 == 0) {
            payload.resize(rng() % 64);
            for (char& c : payload) c = static_cast<char>(rng());
        } else {
            payload = Mutate(SEEDS[rng() % (sizeof SEEDS / sizeof SEEDS[0])], rng);
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    }
    // Sizes around the limit, and a deep nest within it.
    for (size_t n : {4095u, 4096u, 4097u, 100000u}) {
        std::string big = R"({"id":"a","stop":true,"p":")";
        big += std::string(n > big.size() + 2 ? n - big.size() - 2 : 0, 'x') + "\"}";
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    }
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(deep.data()), deep.size());
    SUCCEED() << runs << " payloads checked";
}

}  // namespace
