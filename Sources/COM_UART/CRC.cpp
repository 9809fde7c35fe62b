/*
 * Computes a 16-bit CRC over a byte buffer, most significant bit first, with one table lookup per
 * byte; the table is built at compile time.
 */
#include "CRC.h"

#include <cstdint>

namespace {

struct CrcTable {
    uint16_t entry[256];
};

// CRC of each possible leading byte, shifted through the register MSB first (no reflection).
constexpr CrcTable MakeCrcTable() {
    CrcTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ POLYNOMIAL)
                                 : static_cast<uint16_t>(crc << 1);
        }
        table.entry[byte] = crc;
    }
    return table;
}

constexpr CrcTable kCrcTable = MakeCrcTable();
static_assert(kCrcTable.entry[1] == POLYNOMIAL, "table follows the polynomial");

}  // namespace

int Crc16_Ccitt(unsigned char* data, int count) {
    uint16_t crc = INITIAL_VAL;
    for (int i = 0; i < count; ++i) {
        // The register's top byte, mixed with the next data byte, picks the entry that stands for
        // eight single-bit shifts.
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return (crc ^ FINAL_XOR_VAL) & 0xFFFF;
}
