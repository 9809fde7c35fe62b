// The node's state as JSON text: one writer for `l0ctl watch --json` and the bridge's state
// messages, so that a value has the same key wherever a Level-1 developer reads it.
#ifndef STATEJSON_H
#define STATEJSON_H

#include <ostream>
#include <string>

#include "COM_Protocol.h"
#include "LinkRecords.h"
#include "NodeRecord.h"
#include "NodeStatus.h"

// `v` with `digits` decimals, "-0.0" written as "0.0".
std::string FixedDecimals(double v, int digits);

// A JSON string: quotes, backslashes and control characters escaped; other bytes as they are.
std::string JsonString(const std::string& s);
// A JSON number with `digits` decimals; null for NaN and the infinities.
std::string JsonNumber(double v, int digits);

// The distance readings and the named safety conditions, as members without braces:
// `"ir_left_raw": N, "ir_left_cm": X, "ir_right_raw": N, "ir_right_cm": X, "conditions": [...]`,
// each centimetre value null out of range, the conditions as Sen1Names gives them.
void WriteRangeMembers(std::ostream& os, const sensors_t& s);

// The members `"pose": {...}, "motion": {...}, "sensors": {...}`, without braces around them:
// pose from the status object, motion and sensors from the shared record, each null when its
// source is missing. The gyro keeps the controller's sign (clockwise positive).
void WriteStateMembers(std::ostream& os, const NodeStatus_t* status,
                       const Robot_msg_node01_t* record);

#endif
