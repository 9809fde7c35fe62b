// The safety flags and distance readings of the shared record in words, one way for every
// tool: which condition each SEN1 bit names, and a reading in centimetres.
#ifndef SENSORTEXT_H
#define SENSORTEXT_H

#include <cstdint>
#include <string>
#include <vector>

// What each bit of SEN1 says: a cliff point over a drop (bits 0 to 3), a wheel lifted (4, 5),
// the body pressed on a side (6, 7).
constexpr uint8_t SEN1_DROP_FRONT_LEFT = 0x01;
constexpr uint8_t SEN1_DROP_FRONT_RIGHT = 0x02;
constexpr uint8_t SEN1_DROP_REAR_LEFT = 0x04;
constexpr uint8_t SEN1_DROP_REAR_RIGHT = 0x08;
constexpr uint8_t SEN1_SUSPEND_LEFT = 0x10;
constexpr uint8_t SEN1_SUSPEND_RIGHT = 0x20;
constexpr uint8_t SEN1_COMPACT_LEFT = 0x40;
constexpr uint8_t SEN1_COMPACT_RIGHT = 0x80;

// The name of each set bit, lowest first: "drop front-left", "drop front-right",
// "drop rear-left", "drop rear-right", "suspend left", "suspend right", "compact left",
// "compact right".
std::vector<std::string> Sen1Names(uint8_t sen1);
// Those names joined by ", "; "none" for none.
std::string Sen1Text(uint8_t sen1);

// A distance reading in words: "33.1 cm", "closer than 10 cm", "nothing within 80 cm".
std::string RangeText(uint16_t raw);

// What a command's abort state says in words: "a new command", "a drop", "a suspend",
// "a compact"; "" for a state that is not an abort.
std::string AbortCause(uint8_t exec_state);

#endif
