-- Wireshark dissector for the Level-0 node's flight recordings (pcapng, LINKTYPE_USER0).
--
-- Every packet is a 40-byte record header (little-endian) followed by the bytes of the record:
-- a status frame from the motion controller (good or broken), a run of noise bytes, a command
-- frame the node wrote, a message from the command queue, or nothing (signals, port events,
-- the recorder's notes). Frames are big-endian on the wire, with a CRC-16/CCITT-FALSE at the
-- end; the CRC is checked here on every frame, in both directions.
--
--   tshark -X lua_script:level0.lua -r flight_....pcapng -V
--   tshark -X lua_script:level0.lua -r FILE -Y 'level0.cmd == "forward"'

local level0 = Proto("level0", "Level-0 serial line recording")

local FRAME_HEAD_STATUS = 0x11
local FRAME_HEAD_COMMAND = 0x42
local STATUS_FRAME_LEN = 30
local CMD_FRAME_LEN = 16
local HEADER_LEN = 40

local kinds = {
    [1] = "good", [2] = "broken", [3] = "noise", [4] = "sent", [5] = "queue",
    [6] = "signal", [7] = "opened", [8] = "closed", [9] = "note",
}
local causes = {
    [0] = "none", [1] = "head", [2] = "crc", [3] = "length", [4] = "write",
    [16] = "start", [17] = "dropped", [18] = "continued",
}
local cause_text = {
    [1] = "byte 0 is not the frame head",
    [2] = "CRC check failed",
    [3] = "frame cut short: the port closed",
    [4] = "frame not written whole",
}
local sys_commands = { [0x01] = "CMD_SYS_Init", [0x02] = "CMD_SYS_Sleep", [0x04] = "CMD_SYS_Shut" }
local sys_words = { [0x01] = "init", [0x02] = "sleep", [0x04] = "shut" }
local motions = {
    [0xFF] = "CMD_MOVE_Stop", [0x80] = "CMD_MOVE_Forward", [0x81] = "CMD_MOVE_Forward_Free",
    [0x40] = "CMD_MOVE_Backward", [0x41] = "CMD_MOVE_Backward_Free",
    [0x20] = "CMD_MOVE_TurnLeft", [0x21] = "CMD_MOVE_TurnLeft_Free",
    [0x10] = "CMD_MOVE_TurnRight", [0x11] = "CMD_MOVE_TurnRight_Free",
}
local motion_words = {
    [0xFF] = "stop", [0x80] = "forward", [0x81] = "forward_free", [0x40] = "backward",
    [0x41] = "backward_free", [0x20] = "turnleft", [0x21] = "turnleft_free",
    [0x10] = "turnright", [0x11] = "turnright_free",
}
local motion_states = {
    [0x01] = "STAT_MOVE_STOP", [0x02] = "STAT_MOVE_FORWARD", [0x04] = "STAT_MOVE_BACKWARD",
    [0x08] = "STAT_MOVE_TURNLEFT", [0x10] = "STAT_MOVE_TURNRIGHT", [0xFF] = "STAT_MOVE_ERROR",
}
local exec_states = {
    [0xF1] = "ME_STATE_Init", [0xF2] = "ME_STATE_Running", [0xF3] = "ME_STATE_Done",
    [0xE1] = "ME_STATE_ABORT1 (new command)", [0xE2] = "ME_STATE_ABORT2 (drop)",
    [0xE3] = "ME_STATE_ABORT3 (suspend)", [0xE4] = "ME_STATE_ABORT4 (compact)",
}
local signals = {
    [39] = "SIG_CMD_MOTION_FORWARD", [40] = "SIG_CMD_MOTION_TURNLEFT",
    [41] = "SIG_CMD_MOTION_STOP",
}

local f = level0.fields
-- The record header.
f.version = ProtoField.uint8("level0.version", "Record version")
f.kind = ProtoField.uint8("level0.kind", "Kind", base.DEC, kinds)
f.kind_name = ProtoField.string("level0.kind_name", "Kind name")
f.cause = ProtoField.uint8("level0.cause", "Cause", base.DEC, causes)
f.cause_name = ProtoField.string("level0.cause_name", "Cause name")
f.header_len = ProtoField.uint8("level0.header_len", "Header length", base.UNIT_STRING,
    { " bytes" })
f.seq = ProtoField.uint32("level0.seq", "Record number")
f.monotonic = ProtoField.int64("level0.monotonic_ns", "Monotonic time", base.UNIT_STRING,
    { " ns" })
f.realtime = ProtoField.absolute_time("level0.realtime", "Wall clock", base.UTC)
f.pid = ProtoField.int32("level0.pid", "Process id")
f.signal = ProtoField.int32("level0.signal", "Signal", base.DEC, signals)
f.value = ProtoField.int32("level0.value", "Value")
f.byte_count = ProtoField.uint8("level0.byte_count", "Bytes recorded", base.UNIT_STRING,
    { " bytes" })
f.bytes = ProtoField.bytes("level0.bytes", "Bytes")
f.direction = ProtoField.string("level0.direction", "Direction")
-- Every frame.
f.head = ProtoField.uint8("level0.head", "Frame head", base.HEX)
f.crc = ProtoField.uint16("level0.crc", "CRC", base.HEX)
f.crc_computed = ProtoField.uint16("level0.crc_computed", "CRC computed", base.HEX)
f.crc_ok = ProtoField.uint8("level0.crc_ok", "CRC good")
f.frame_len = ProtoField.uint8("level0.frame_len", "Frame length", base.UNIT_STRING, { " bytes" })
-- Commands, from the line or the queue.
f.cmd = ProtoField.string("level0.cmd", "Command")
f.sys_cmd = ProtoField.uint8("level0.sys_cmd", "System command", base.HEX, sys_commands)
f.cmd_move = ProtoField.uint8("level0.cmd_move", "Motion", base.HEX, motions)
f.serial = ProtoField.uint16("level0.serial", "Serial number")
f.priority = ProtoField.uint8("level0.priority", "Priority (not transmitted)")
f.set_speed = ProtoField.uint16("level0.set_speed", "Speed setting", base.UNIT_STRING,
    { " ticks/s" })
f.set_dis = ProtoField.uint16("level0.set_dis", "Distance setting", base.UNIT_STRING,
    { " ticks" })
f.set_ang_speed = ProtoField.uint16("level0.set_ang_speed", "Angular speed setting",
    base.UNIT_STRING, { " x0.1 deg/s" })
f.set_angle = ProtoField.uint16("level0.set_angle", "Angle setting", base.UNIT_STRING,
    { " x0.01 deg" })
f.set_angle_deg = ProtoField.float("level0.set_angle_deg", "Angle setting (deg)")
f.queue_len = ProtoField.int32("level0.queue_len", "Message length", base.UNIT_STRING,
    { " bytes" })
f.signal_value = ProtoField.int32("level0.signal_value", "Signal value")
-- Status frame, current layout.
f.hall_left = ProtoField.uint32("level0.hall_left", "Left wheel total", base.UNIT_STRING,
    { " ticks" })
f.hall_right = ProtoField.uint32("level0.hall_right", "Right wheel total", base.UNIT_STRING,
    { " ticks" })
f.dist_left = ProtoField.uint16("level0.dist_left", "Left distance sensor (raw)")
f.dist_right = ProtoField.uint16("level0.dist_right", "Right distance sensor (raw)")
f.sen1 = ProtoField.uint8("level0.sen1", "SEN1", base.HEX)
f.sen1_drop = ProtoField.uint8("level0.sen1.drop", "Drop", base.HEX, nil, 0x0F)
f.sen1_suspend = ProtoField.uint8("level0.sen1.suspend", "Suspend", base.HEX, nil, 0x30)
f.sen1_compact = ProtoField.uint8("level0.sen1.compact", "Compact", base.HEX, nil, 0xC0)
f.sen2 = ProtoField.uint8("level0.sen2", "SEN2", base.HEX)
f.motion_state = ProtoField.uint8("level0.motion_state", "Motion state", base.HEX, motion_states)
f.angle = ProtoField.float("level0.angle", "Gyro angle (deg)")
f.angle_rate = ProtoField.float("level0.angle_rate", "Gyro angular rate (deg/s)")
f.unread = ProtoField.bytes("level0.unread", "Bytes 20 to 24 (not read)")
f.exec_state = ProtoField.uint8("level0.exec_state", "Execution state", base.HEX, exec_states)
-- Status frame, earlier layout.
f.e_cnt_left = ProtoField.uint16("level0.earlier.cnt_left", "Left wheel count", base.UNIT_STRING,
    { " ticks" })
f.e_cnt_right = ProtoField.uint16("level0.earlier.cnt_right", "Right wheel count",
    base.UNIT_STRING, { " ticks" })
f.e_roll = ProtoField.float("level0.earlier.roll", "Roll angle (deg)")
f.e_pitch = ProtoField.float("level0.earlier.pitch", "Pitch angle (deg)")
f.e_yaw = ProtoField.float("level0.earlier.yaw", "Yaw angle (deg)")
f.e_dis_left = ProtoField.uint16("level0.earlier.dis_left", "Left distance count")
f.e_dis_right = ProtoField.uint16("level0.earlier.dis_right", "Right distance count")
f.e_speed = ProtoField.float("level0.earlier.speed", "Speed")
f.e_ang_speed = ProtoField.float("level0.earlier.ang_speed", "Angular speed")
f.e_accel = ProtoField.float("level0.earlier.accel", "Acceleration")

local ex = {
    crc_bad = ProtoExpert.new("level0.crc_bad.expert", "CRC check failed", expert.group.CHECKSUM,
        expert.severity.ERROR),
    broken = ProtoExpert.new("level0.broken.expert", "Broken frame", expert.group.MALFORMED,
        expert.severity.WARN),
    noise = ProtoExpert.new("level0.noise.expert", "Noise bytes", expert.group.MALFORMED,
        expert.severity.NOTE),
    write_failed = ProtoExpert.new("level0.write_failed.expert", "Frame not written whole",
        expert.group.RESPONSE_CODE, expert.severity.ERROR),
    dropped = ProtoExpert.new("level0.dropped.expert", "Records dropped by the recorder",
        expert.group.SEQUENCE, expert.severity.WARN),
    port = ProtoExpert.new("level0.port.expert", "Serial port event", expert.group.SEQUENCE,
        expert.severity.NOTE),
}
level0.experts = { ex.crc_bad, ex.broken, ex.noise, ex.write_failed, ex.dropped, ex.port }

level0.prefs.layout = Pref.enum("Status frame layout", 1,
    "Which layout the controller's 30-byte status frames have",
    { { 1, "Current layout", 1 }, { 2, "Earlier layout", 2 } }, false)

-- CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, nothing reflected.
local function crc16(tvb, offset, len)
    local crc = 0xFFFF
    for i = offset, offset + len - 1 do
        crc = bit32.bxor(crc, bit32.lshift(tvb(i, 1):uint(), 8))
        for _ = 1, 8 do
            if bit32.band(crc, 0x8000) ~= 0 then
                crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x1021), 0xFFFF)
            else
                crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
            end
        end
    end
    return crc
end

local function signed16(v)
    if v >= 0x8000 then return v - 0x10000 end
    return v
end

-- The CRC of a frame of `len` bytes at `offset`: its last two bytes over those before them.
-- A shorter run than a frame has no CRC to check and is marked bad.
local function add_crc(tree, pinfo, tvb, offset, len, frame_len)
    local ok = 0
    if len == frame_len then
        local computed = crc16(tvb, offset, len - 2)
        tree:add(f.crc, tvb(offset + len - 2, 2))
        tree:add(f.crc_computed, computed):set_generated()
        if computed == tvb(offset + len - 2, 2):uint() then ok = 1 end
    end
    local item = tree:add(f.crc_ok, ok):set_generated()
    if ok == 0 then item:add_proto_expert_info(ex.crc_bad) end
    return ok
end

local function status_current(tree, tvb, o)
    tree:add(f.hall_left, tvb(o + 1, 4))
    tree:add(f.hall_right, tvb(o + 5, 4))
    tree:add(f.dist_left, tvb(o + 9, 2))
    tree:add(f.dist_right, tvb(o + 11, 2))
    local sen1 = tree:add(f.sen1, tvb(o + 13, 1))
    sen1:add(f.sen1_drop, tvb(o + 13, 1))
    sen1:add(f.sen1_suspend, tvb(o + 13, 1))
    sen1:add(f.sen1_compact, tvb(o + 13, 1))
    tree:add(f.sen2, tvb(o + 14, 1))
    tree:add(f.motion_state, tvb(o + 15, 1))
    tree:add(f.angle, tvb(o + 16, 2), signed16(tvb(o + 16, 2):uint()) / 100.0)
    tree:add(f.angle_rate, tvb(o + 18, 2), signed16(tvb(o + 18, 2):uint()) / 100.0)
    tree:add(f.unread, tvb(o + 20, 5))
    tree:add(f.serial, tvb(o + 25, 2))
    tree:add(f.exec_state, tvb(o + 27, 1))
    return tvb(o + 15, 1):uint(), tvb(o + 25, 2):uint(), tvb(o + 27, 1):uint()
end

local function status_earlier(tree, tvb, o)
    tree:add(f.e_cnt_left, tvb(o + 1, 2))
    tree:add(f.e_cnt_right, tvb(o + 3, 2))
    tree:add(f.e_roll, tvb(o + 5, 2), tvb(o + 5, 2):uint() / 100.0)
    tree:add(f.e_pitch, tvb(o + 7, 2), tvb(o + 7, 2):uint() / 100.0)
    tree:add(f.e_yaw, tvb(o + 9, 2), tvb(o + 9, 2):uint() / 100.0)
    local sen1 = tree:add(f.sen1, tvb(o + 11, 1))
    sen1:add(f.sen1_drop, tvb(o + 11, 1))
    sen1:add(f.sen1_suspend, tvb(o + 11, 1))
    sen1:add(f.sen1_compact, tvb(o + 11, 1))
    tree:add(f.sen2, tvb(o + 12, 1))
    tree:add(f.e_dis_left, tvb(o + 13, 2))
    tree:add(f.e_dis_right, tvb(o + 15, 2))
    tree:add(f.motion_state, tvb(o + 17, 1))
    tree:add(f.e_speed, tvb(o + 18, 2), tvb(o + 18, 2):uint() / 100.0)
    tree:add(f.e_ang_speed, tvb(o + 20, 2), tvb(o + 20, 2):uint() / 100.0)
    tree:add(f.e_accel, tvb(o + 22, 2), tvb(o + 22, 2):uint() / 100.0)
    tree:add(f.serial, tvb(o + 24, 2))
    tree:add(f.exec_state, tvb(o + 26, 1))
    return tvb(o + 17, 1):uint(), tvb(o + 24, 2):uint(), tvb(o + 26, 1):uint()
end

-- A status frame, whole or broken; returns a summary for the Info column.
local function status_frame(tree, pinfo, tvb, o, len)
    local sub = tree:add(level0, tvb(o, len), "Status frame")
    sub:add(f.frame_len, len)
    sub:add(f.head, tvb(o, 1))
    local summary = ""
    if len == STATUS_FRAME_LEN then
        local state, serial, exec
        if level0.prefs.layout == 2 then
            state, serial, exec = status_earlier(sub, tvb, o)
        else
            state, serial, exec = status_current(sub, tvb, o)
        end
        summary = string.format("%s, serial %d %s",
            motion_states[state] or string.format("0x%02x", state), serial,
            exec_states[exec] or string.format("0x%02x", exec))
    end
    local ok = add_crc(sub, pinfo, tvb, o, len, STATUS_FRAME_LEN)
    return ok, summary
end

-- A command frame as the node wrote it.
local function command_frame(tree, pinfo, tvb, o, len)
    local sub = tree:add(level0, tvb(o, len), "Command frame")
    sub:add(f.frame_len, len)
    sub:add(f.head, tvb(o, 1))
    if len < CMD_FRAME_LEN then
        add_crc(sub, pinfo, tvb, o, len, CMD_FRAME_LEN)
        return "short command frame"
    end
    local sys = tvb(o + 1, 1):uint()
    local word
    if sys ~= 0 then
        sub:add(f.sys_cmd, tvb(o + 1, 1))
        word = sys_words[sys] or string.format("system 0x%02x", sys)
        sub:add(f.cmd, word):set_generated()
    else
        local move = tvb(o + 2, 1):uint()
        sub:add(f.cmd_move, tvb(o + 2, 1))
        word = motion_words[move] or string.format("motion 0x%02x", move)
        sub:add(f.cmd, word):set_generated()
        sub:add(f.serial, tvb(o + 4, 2))
        sub:add(f.set_speed, tvb(o + 6, 2))
        sub:add(f.set_dis, tvb(o + 8, 2))
        sub:add(f.set_ang_speed, tvb(o + 10, 2))
        sub:add(f.set_angle, tvb(o + 12, 2))
        sub:add(f.set_angle_deg, tvb(o + 12, 2), tvb(o + 12, 2):uint() / 100.0):set_generated()
        word = string.format("%s serial %d", word, tvb(o + 4, 2):uint())
    end
    add_crc(sub, pinfo, tvb, o, len, CMD_FRAME_LEN)
    return word
end

-- A message from the command queue: a command record in the board's (little-endian) order.
local function queue_message(tree, tvb, o, len, total)
    local sub = tree:add(level0, tvb(o, len), "Command from the queue")
    sub:add(f.queue_len, total)
    if len < 12 then return "message too short for a command" end
    local move = tvb(o + 3, 1):uint()
    local word = motion_words[move] or string.format("motion 0x%02x", move)
    sub:add_le(f.serial, tvb(o, 2))
    sub:add(f.priority, tvb(o + 2, 1))
    sub:add(f.cmd_move, tvb(o + 3, 1))
    sub:add(f.cmd, word):set_generated()
    sub:add_le(f.set_speed, tvb(o + 4, 2))
    sub:add_le(f.set_dis, tvb(o + 6, 2))
    sub:add_le(f.set_ang_speed, tvb(o + 8, 2))
    sub:add_le(f.set_angle, tvb(o + 10, 2))
    return string.format("%s serial %d", word, tvb(o, 2):le_uint())
end

-- The command a motion signal asks for: its sign picks the direction.
local function signal_word(signum, value)
    if signum == 39 then return value > 0 and "forward" or "backward" end
    if signum == 40 then return value > 0 and "turnleft" or "turnright" end
    if signum == 41 then return "stop" end
    return nil
end

function level0.dissector(tvb, pinfo, tree)
    if tvb:len() < HEADER_LEN or tvb(0, 1):uint() ~= 1 then return 0 end
    pinfo.cols.protocol = "level0"
    local root = tree:add(level0, tvb(), "Level-0 record")
    local kind = tvb(1, 1):uint()
    local cause = tvb(2, 1):uint()
    local n = tvb(38, 1):uint()
    root:add(f.version, tvb(0, 1))
    root:add(f.kind, tvb(1, 1))
    root:add(f.kind_name, kinds[kind] or "unknown"):set_generated()
    root:add(f.cause, tvb(2, 1))
    root:add(f.cause_name, causes[cause] or "unknown"):set_generated()
    root:add(f.header_len, tvb(3, 1))
    root:add_le(f.seq, tvb(4, 4))
    root:add_le(f.monotonic, tvb(8, 8))
    local ns = tvb(16, 8):le_uint64()
    local secs = (ns / 1000000000):tonumber()
    local nsecs = (ns % 1000000000):tonumber()
    root:add(f.realtime, tvb(16, 8), NSTime.new(secs, nsecs))
    root:add_le(f.byte_count, tvb(38, 1))
    if n > tvb:len() - HEADER_LEN then n = tvb:len() - HEADER_LEN end
    if n > 0 then root:add(f.bytes, tvb(HEADER_LEN, n)) end

    local o = HEADER_LEN
    local info
    if kind == 1 or kind == 2 or kind == 3 then
        root:add(f.direction, "inbound"):set_generated()
    elseif kind == 4 then
        root:add(f.direction, "outbound"):set_generated()
    end
    if kind == 1 then
        local _, summary = status_frame(root, pinfo, tvb, o, n)
        info = "good " .. summary
    elseif kind == 2 then
        status_frame(root, pinfo, tvb, o, n)
        local item = root:add(level0, tvb(o, n), "Broken: " .. (cause_text[cause] or "?"))
        item:add_proto_expert_info(ex.broken, "Broken frame: " .. (cause_text[cause] or "?"))
        info = string.format("broken (%s), %d bytes", causes[cause] or "?", n)
    elseif kind == 3 then
        local item = root:add(level0, tvb(o, n), "Noise: " .. (cause_text[cause] or "?"))
        item:add_proto_expert_info(ex.noise)
        info = string.format("noise, %d bytes", n)
    elseif kind == 4 then
        root:add_le(f.value, tvb(32, 4))
        info = "sent " .. command_frame(root, pinfo, tvb, o, n)
        if cause == 4 then
            root:add_proto_expert_info(ex.write_failed)
            info = info .. " (not written whole)"
        end
    elseif kind == 5 then
        info = "queue " .. queue_message(root, tvb, o, n, tvb(32, 4):le_int())
    elseif kind == 6 then
        local signum = tvb(28, 4):le_int()
        local value = tvb(32, 4):le_int()
        root:add_le(f.pid, tvb(24, 4))
        root:add_le(f.signal, tvb(28, 4))
        root:add_le(f.signal_value, tvb(32, 4))
        local word = signal_word(signum, value)
        if word then root:add(f.cmd, word):set_generated() end
        info = string.format("signal %d value %d from pid %d%s", signum, value,
            tvb(24, 4):le_int(), word and (" (" .. word .. ")") or "")
    elseif kind == 7 then
        root:add_proto_expert_info(ex.port, "Serial port opened")
        info = "port opened"
    elseif kind == 8 then
        root:add_le(f.value, tvb(32, 4))
        root:add_proto_expert_info(ex.port, "Serial port closed")
        info = "port closed"
    elseif kind == 9 then
        root:add_le(f.pid, tvb(24, 4))
        root:add_le(f.value, tvb(32, 4))
        if cause == 17 then
            root:add_proto_expert_info(ex.dropped)
            info = string.format("note: %d records dropped", tvb(32, 4):le_int())
        else
            info = "note: " .. (causes[cause] or "?")
        end
    else
        info = "unknown record kind " .. kind
    end
    pinfo.cols.info = info
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, level0)
