// The analog infrared distance sensor as the controller reports it: the 12-bit ADC count of
// its output voltage, which falls with the distance. The simulator makes readings with it,
// and the tools turn readings back into centimetres with it.
#ifndef IRRANGER_H
#define IRRANGER_H

#include <algorithm>
#include <cmath>
#include <cstdint>

// raw = IR_CURVE_A / (d_cm + IR_CURVE_B_CM), within IR_MIN_CM..IR_MAX_CM.
constexpr double IR_CURVE_A = 42000.0;  // counts times centimetres
constexpr double IR_CURVE_B_CM = 5.0;
constexpr double IR_MIN_CM = 10.0;
constexpr double IR_MAX_CM = 80.0;
// The beam's width, which the simulator narrows to its centre line.
constexpr double IR_FOV_RAD = 0.087;  // 5 degrees
// The ADC's full scale: what an obstacle right at the lens gives.
constexpr uint16_t IR_RAW_MAX = 4095;
// The reading when nothing lies within IR_MAX_CM.
constexpr uint16_t IR_RAW_NONE = 0;
// The readings at the ends of the range: 2800 at 10 cm, 494 at 80 cm.
constexpr uint16_t IR_RAW_AT_MIN = 2800;
constexpr uint16_t IR_RAW_AT_MAX = 494;

// The reading of an obstacle `cm` away (infinite or NaN: none). Closer than IR_MIN_CM the
// curve goes on up to IR_RAW_MAX, so a reading above IR_RAW_AT_MIN says "too close".
inline uint16_t IrRawFromCm(double cm) {
    if (!(cm <= IR_MAX_CM)) return IR_RAW_NONE;
    if (cm < 0) cm = 0;
    const double raw = std::round(IR_CURVE_A / (cm + IR_CURVE_B_CM));
    return raw >= IR_RAW_MAX ? IR_RAW_MAX : static_cast<uint16_t>(raw);
}

enum IrRangeKind {
    IR_InRange = 0,     // `cm` holds the distance
    IR_TooClose,        // something closer than IR_MIN_CM
    IR_NothingInRange,  // nothing within IR_MAX_CM
};

// A reading back in centimetres: the inverse of the curve, d_cm = IR_CURVE_A / raw -
// IR_CURVE_B_CM, within IR_MIN_CM..IR_MAX_CM. `cm` is set only for IR_InRange.
inline int IrCmFromRaw(uint16_t raw, double& cm) {
    if (raw < IR_RAW_AT_MAX) return IR_NothingInRange;
    if (raw > IR_RAW_AT_MIN) return IR_TooClose;
    // The ends' readings are rounded: 494 comes back as 80.02 cm, which is still the end.
    cm = std::min(std::max(IR_CURVE_A / raw - IR_CURVE_B_CM, IR_MIN_CM), IR_MAX_CM);
    return IR_InRange;
}

#endif
