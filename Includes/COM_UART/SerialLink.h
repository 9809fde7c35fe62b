// The serial link to the motion controller: one port, one write per command frame, and reads
// of whatever the line holds. Framing and CRC live in LinkFrames; this class only moves bytes.
#ifndef SERIALLINK_H
#define SERIALLINK_H

#include "CRC.h"
#include "COM_Protocol.h"
#include "LinkRecords.h"

#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <string>

// How the last opening of a port ended, for callers that report it their own way.
enum PortOpenStep {
    PORT_OPEN_Done = 0,
    PORT_OPEN_Open,        // open() failed
    PORT_OPEN_Busy,        // another process holds the port
    PORT_OPEN_Attributes,  // the line settings could not be read (not a terminal)
    PORT_OPEN_Apply,       // the line settings could not be applied
    // A reopening only: the path does not name a character device,
    PORT_OPEN_NotTerminal,
    // or it still names the pseudo-terminal that was lost, which can only be another
    // program's by now (a dead simulator's link to a number the system handed out again).
    PORT_OPEN_Stale,
};
struct PortOpenResult {
    int step;      // PortOpenStep
    int err;       // errno of the failed call
    pid_t holder;  // PORT_OPEN_Busy: the process holding the port's lock, 0 when unknown
};

// Why an open port can no longer be used.
enum PortLossCause {
    PORT_Usable = 0,
    PORT_HangUp,      // the other end hung up (a read of 0 bytes says nothing on its own)
    PORT_Error,       // the descriptor reports an error condition
    PORT_ReadError,   // a read failed with an errno of a vanished device
    PORT_WriteError,  // a write failed so
    PORT_Removed,     // the device node is gone from its path
    PORT_Replaced,    // the path now names another file
};
struct PortLoss {
    int cause;  // PortLossCause
    int err;    // errno, where the cause has one
};

// What the port moved, for an observer such as the flight recorder: every byte read, sorted as
// the receive path sorted it, every frame written, and the port's openings and closings.
enum PortTrafficKind {
    TRAFFIC_Good = 0,  // a status frame that passed
    TRAFFIC_Broken,    // a frame due that failed its check, by head or CRC (ScanFrame)
    TRAFFIC_Noise,     // a run of bytes dropped while looking for the next frame
    TRAFFIC_Cut,       // part of a frame, dropped when the port closed
    TRAFFIC_Written,   // a command frame; `result` is what write returned
    TRAFFIC_Opened,
    TRAFFIC_Closed,  // `result`: the errno of a read or write that lost the port, else 0
};
struct PortTraffic {
    int kind;                    // PortTrafficKind
    const unsigned char* bytes;  // valid during the call only
    size_t len;
    long result;
};
typedef void (*PortObserver)(void* context, const PortTraffic& traffic);

// "hang-up", "read error: Input/output error", "device node removed", ...
std::string DescribePortLoss(const PortLoss& loss);

// "Serial Port P Is In Use by Process N" (or "by Another Process" when N is 0).
std::string PortInUseText(const std::string& port, pid_t holder);

// The process holding a lock on the file (device major, minor, inode) in the text of
// /proc/locks, or 0 when none is listed.
pid_t FindLockHolder(const std::string& proc_locks, unsigned dev_major, unsigned dev_minor,
                     unsigned long ino);

class COM_UART {
public:
    COM_UART();
    explicit COM_UART(char* SerialPort);
    virtual ~COM_UART();

    COM_UART(const COM_UART&) = delete;
    COM_UART& operator=(const COM_UART&) = delete;

    int COM_UART_Init(std::string SerialPort);
    int COM_UART_Init();

    // Opens the same path again after the port was lost, with the same line settings and an
    // empty frame buffer. Prints nothing and keeps no descriptor on failure: 0 or -1. A path
    // that is no character device, or that still names the pseudo-terminal that was lost
    // through the same directory entry, is not opened at all.
    int COM_UART_Reopen();
    void COM_UART_Close();
    bool IsOpen() const { return m_opened; }
    const PortOpenResult& LastOpen() const { return m_last_open; }

    // Whether the open port is still usable: a read or write that failed as on a vanished
    // device, the descriptor's hang-up state and, with `check_path`, whether the path still
    // names the opened device. Only the receiving thread calls it.
    PortLoss CheckPort(bool check_path);
    // Sets the line's attributes again when another program changed any that the node relies
    // on (a terminal program's raw mode makes reads wait for a byte, echo sends the
    // controller's bytes back to it). 0 when they held, 1 when they were set again, -1 when
    // they could not be read or set.
    int KeepSettings();

    int COM_System(unsigned char cmd_sys);
    int COM_Motion(MCB_t cmd_motion);

    // For a process that is about to die of a signal: writes `frame` from a signal handler,
    // without blocking past `deadline` (CLOCK_MONOTONIC), using only async-signal-safe calls.
    // The caller holds the send lock. 0 written whole, -1 not.
    int WriteFrameInSignal(const unsigned char* frame, size_t len, const timespec& deadline);

    // 0 good frame, 1 no whole frame yet, -1 broken frame. Reads the port only when the bytes
    // already read decide nothing, and then takes all it holds; noise is dropped on the way.
    int Recv(sensor_info& sensor_data, MotionStat_t& motion_stat, MotionRes_t& motion_res);
    int Recv(Hall_t& delta_cnt, MPU_t& mpu_data, unsigned char& SEN1, unsigned char& SEN2,
             Dis_t& dis_data, MotionStat_t& motion_data, MotionRes_t& motion_res);

    USI_t COM_Statistics();

    // The descriptor to wait on for bytes, -1 while the port is closed.
    int PollDescriptor() const { return m_opened ? m_fd : -1; }
    // Bytes dropped as noise since the object was made (not reset by a reopening).
    uint64_t NoiseBytes() const { return m_noise_bytes; }
    // Whether the bytes already read hold a frame's worth not yet scanned: a caller that waits
    // on the descriptor calls Recv first.
    bool HasPending() const { return m_pend_count >= STATUS_FRAME_LEN; }
    // Hands the bytes read but not yet settled (part of a frame) to the observer as a closing
    // does, and drops them; the port stays open. For a reader that stops reading for good:
    // the observer then holds every byte read. Only from the thread that calls Recv.
    void CutPending();

    // Called from the thread that moves the bytes, the sending threads included: it must not
    // block. Set before another thread uses the object; nullptr for none.
    void SetObserver(PortObserver observer, void* context);

private:
    int _send();
    int _recv();
    void _uart_close();
    int _open(bool report);
    // Shared by both Recv overloads: 0 when m_UART_Rx holds a valid frame, else 1 or -1.
    int _assemble();
    void _take(size_t n);
    void _observe(int kind, const unsigned char* bytes, size_t len, long result);

    int m_fd;
    int m_write_fd;  // the same port, blocking: command frames go out through it
    speed_t m_BaudRate;
    std::string m_Serial_Port;
    unsigned char m_UART_Tx[CMD_FRAME_LEN];
    unsigned char m_UART_Rx[STATUS_FRAME_LEN];  // the frame being decoded
    UART_Stat_Info_t m_Statistics;
    // Bytes read and not yet settled: m_pend_count of them from m_pend_at. A read that lands
    // inside a frame keeps its start for the next read.
    unsigned char m_pending[1024];
    size_t m_pend_at;
    size_t m_pend_count;
    bool m_in_step;  // a frame is due at the first pending byte
    uint64_t m_noise_bytes;
    bool m_opened;     // this object opened m_fd and has not closed it
    bool m_exclusive;  // TIOCEXCL set on m_fd, to be cleared before closing
    PortOpenResult m_last_open;
    int m_read_errno;  // a failed read's errno that says the device is gone, else 0
    // Set by the sending threads, read by the receiving one.
    std::atomic<int> m_write_errno;
    PortObserver m_observer;
    void* m_observer_context;
    bool m_observed_open;  // the observer was told of the opening and not yet of the closing
    // The directory entry and the device of the port last opened, for the reopening's check.
    // The entry's change time is part of it: a file system may give a link made again the
    // number of the one removed.
    struct PortIdentity {
        bool known;
        bool pseudo_terminal;
        dev_t entry_dev;
        ino_t entry_ino;
        timespec entry_ctime;
        dev_t device;
    } m_opened_as;
};

#endif
