// The command checker under arbitrary payloads: it must never crash, hang or leak, and what it
// accepts must be a command the robot can carry out. Built as a libFuzzer program (make fuzz)
// and, with a driver of seeded random and mutated payloads, as a test.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "BridgeCore.h"
#include "COM_Protocol.h"
#include "L0ctlCore.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "fuzz_command: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BridgeCommand cmd;
    std::string error;
    const bool ok = ParseCommand(data, size, cmd, error);
    if (ok == !error.empty() && !ok) Broken("a refusal without a reason");
    if (ok) {
        if (size > BRIDGE_MAX_PAYLOAD) Broken("an oversized payload was accepted");
        if (!cmd.has_id || cmd.id.empty() || cmd.id.size() > BRIDGE_MAX_ID)
            Broken("accepted without a usable id");
        if (cmd.has_sent_at && (cmd.sent_at_ms < 0 || cmd.sent_at_ms > BRIDGE_MAX_SENT_AT_MS))
            Broken("a sent_at out of range was accepted");
        // The age check on whatever time was accepted: a refusal always says why.
        const CommandTiming timing{1714566896789LL, BRIDGE_DEFAULT_MAX_AGE_S, size % 2 == 0,
                                   static_cast<uint32_t>(size), (size % 7) * 0.5};
        std::string stale;
        if (!CommandIsFresh(cmd, timing, stale) && stale.empty())
            Broken("a stale command without a reason");
        switch (cmd.kind) {
            case BRIDGE_CMD_Stop:
                if (cmd.move.cmd_move != CMD_MOVE_Stop) Broken("stop is not a stop command");
                break;
            case BRIDGE_CMD_Move: {
                const uint8_t m = cmd.move.cmd_move;
                const bool run = m == CMD_MOVE_Forward || m == CMD_MOVE_Backward;
                const bool turn = m == CMD_MOVE_TurnLeft || m == CMD_MOVE_TurnRight;
                if (!run && !turn) Broken("a move with an unknown motion code");
                if (run && (cmd.move.SetDis == 0 || cmd.move.SetAngle != 0))
                    Broken("a run without a distance");
                if (turn && (cmd.move.SetAngle == 0 || cmd.move.SetDis != 0))
                    Broken("a turn without an angle");
                if (cmd.move.SetSpeed == 0 || cmd.move.SetAngSpeed == 0) Broken("a zero speed");
                break;
            }
            case BRIDGE_CMD_Goto:
                if (!std::isfinite(cmd.aim.x) || !std::isfinite(cmd.aim.y) ||
                    std::fabs(cmd.aim.x) > BRIDGE_MAX_AIM_MM ||
                    std::fabs(cmd.aim.y) > BRIDGE_MAX_AIM_MM || std::fabs(cmd.aim.theta) > 180)
                    Broken("a goto aim out of range");
                break;
            default:
                Broken("accepted without a kind");
        }
    }
    // The answer goes back to the network: it must be one JSON object holding the same id.
    const std::string result = BuildResultJson(cmd, ok, error);
    const nlohmann::json j = nlohmann::json::parse(result, nullptr, false);
    if (j.is_discarded() || !j.is_object()) Broken("the result is not a JSON object");
    if (cmd.has_id && !(j["id"].is_string())) Broken("the result lost the id");
    return 0;
}
