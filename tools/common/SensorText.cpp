/*
 * Puts raw values of the shared record into words: a table names the SEN1 bits, and two switches
 * word a range reading and an abort state.
 */
#include "SensorText.h"

#include "COM_Protocol.h"
#include "IrRanger.h"
#include "StateJson.h"

std::vector<std::string> Sen1Names(uint8_t sen1) {
    // The index is the bit number, so the order must follow the SEN1_ constants: 0x41 gives "drop
    // front-left", then "compact left".
    static const char* const names[8] = {"drop front-left", "drop front-right", "drop rear-left",
                                         "drop rear-right", "suspend left",     "suspend right",
                                         "compact left",    "compact right"};
    std::vector<std::string> out;
    for (int bit = 0; bit < 8; ++bit)
        if (sen1 & (1u << bit)) out.push_back(names[bit]);
    return out;
}

std::string Sen1Text(uint8_t sen1) {
    std::string text;
    for (const std::string& n : Sen1Names(sen1)) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

std::string RangeText(uint16_t raw) {
    double cm = 0;
    switch (IrCmFromRaw(raw, cm)) {
        case IR_InRange:
            return FixedDecimals(cm, 1) + " cm";
        case IR_TooClose:
            return "closer than " + FixedDecimals(IR_MIN_CM, 0) + " cm";
        // Catches each result other than in range and too close, so cm is not used here.
        default:
            return "nothing within " + FixedDecimals(IR_MAX_CM, 0) + " cm";
    }
}

std::string AbortCause(uint8_t exec_state) {
    switch (exec_state) {
        case ME_STATE_ABORT1:
            return "a new command";
        case ME_STATE_ABORT2:
            return "a drop";
        case ME_STATE_ABORT3:
            return "a suspend";
        case ME_STATE_ABORT4:
            return "a compact";
        // AbortMessage tests for this empty string and then leaves out its " for ..." part.
        default:
            return "";
    }
}
