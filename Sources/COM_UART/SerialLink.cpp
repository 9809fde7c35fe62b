#include "SerialLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "LinkFrames.h"

namespace {

// Errors of a device that went away (adaptor unplugged, controller's end closed), as opposed
// to a transient failure of one call.
bool IsLossErrno(int err) {
    return err == EIO || err == ENXIO || err == ENODEV;
}

// The kernel's pseudo-terminal slaves (Unix98 majors 136 to 143, legacy BSD 3). Their
// exclusive flag outlives the process that set it for as long as the other end stays open,
// so a node that died would lock every later node out of a simulator's line.
bool IsPseudoTerminal(const struct stat& st) {
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

// The line as the node needs it, applied on top of whatever else the port's attributes hold.
void ApplyLineSettings(struct termios& options, speed_t baud) {
    cfsetispeed(&options, baud);
    cfsetospeed(&options, baud);

    options.c_cflag |= (CLOCAL | CREAD);
    options.c_cflag &= ~CSIZE;
    options.c_cflag |= CS8;
    options.c_cflag &= ~PARENB;
    options.c_cflag &= ~CSTOPB;

    options.c_oflag &= ~OPOST;
    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    options.c_iflag &= ~(IXON | ICRNL);
    options.c_iflag |= IXANY;

    // A read returns at once with whatever has arrived; the node's loop sets the pace.
    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = 0;
}

// Whether applying the node's settings would change nothing that they name.
bool LineSettingsHold(const struct termios& now, speed_t baud) {
    struct termios wanted = now;
    ApplyLineSettings(wanted, baud);
    return wanted.c_cflag == now.c_cflag && wanted.c_oflag == now.c_oflag &&
           wanted.c_lflag == now.c_lflag && wanted.c_iflag == now.c_iflag &&
           wanted.c_cc[VTIME] == now.c_cc[VTIME] && wanted.c_cc[VMIN] == now.c_cc[VMIN] &&
           cfgetispeed(&wanted) == cfgetispeed(&now) && cfgetospeed(&wanted) == cfgetospeed(&now);
}

pid_t LockHolderOf(const struct stat& st) {
    std::ifstream in("/proc/locks");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return FindLockHolder(text, major(st.st_dev), minor(st.st_dev),
                          static_cast<unsigned long>(st.st_ino));
}

}  // namespace

std::string DescribePortLoss(const PortLoss& loss) {
    switch (loss.cause) {
        case PORT_Usable:
            return "usable";
        case PORT_HangUp:
            return "hang-up";
        case PORT_Error:
            return "error condition on the descriptor";
        case PORT_ReadError:
            return std::string("read error: ") + strerror(loss.err);
        case PORT_WriteError:
            return std::string("write error: ") + strerror(loss.err);
        case PORT_Removed:
            return "device node removed";
        case PORT_Replaced:
            return "device node replaced";
        default:
            return "unknown cause " + std::to_string(loss.cause);
    }
}

std::string PortInUseText(const std::string& port, pid_t holder) {
    return "Serial Port " + port + " Is In Use by " +
           (holder > 0 ? "Process " + std::to_string(holder) : std::string("Another Process"));
}

pid_t FindLockHolder(const std::string& proc_locks, unsigned dev_major, unsigned dev_minor,
                     unsigned long ino) {
    std::istringstream lines(proc_locks);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:4 0 EOF"; waiters are listed as "1: -> FLOCK ...".
        std::istringstream f(line);
        std::string id, type, mode, access, file;
        long pid = 0;
        if (!(f >> id >> type) || type == "->") continue;
        if (!(f >> mode >> access >> pid >> file)) continue;
        unsigned maj = 0, min = 0;
        unsigned long i = 0;
        if (sscanf(file.c_str(), "%x:%x:%lu", &maj, &min, &i) != 3) continue;
        if (maj == dev_major && min == dev_minor && i == ino && pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

COM_UART::COM_UART()
    : m_fd(0),
      m_write_fd(-1),
      m_BaudRate(B115200),
      m_Serial_Port("/dev/ttySAC1"),
      m_UART_Tx{},
      m_UART_Rx{},
      m_Statistics{},
      m_pending{},
      m_pend_at(0),
      m_pend_count(0),
      m_in_step(true),
      m_noise_bytes(0),
      m_opened(false),
      m_exclusive(false),
      m_last_open{PORT_OPEN_Done, 0, 0},
      m_read_errno(0),
      m_write_errno(0),
      m_observer(nullptr),
      m_observer_context(nullptr),
      m_observed_open(false),
      m_opened_as{false, false, 0, 0, {0, 0}, 0} {}

COM_UART::COM_UART(char* SerialPort) : COM_UART() {
    if (SerialPort != nullptr) m_Serial_Port = SerialPort;
}

// Only a descriptor this object opened is closed: an object that never opened its port
// holds 0 (standard input), one whose open failed holds -1.
COM_UART::~COM_UART() {
    _uart_close();
}

int COM_UART::COM_UART_Init(std::string SerialPort) {
    m_Serial_Port = SerialPort;
    return COM_UART_Init();
}

int COM_UART::COM_UART_Init() {
    return _open(true);
}

int COM_UART::COM_UART_Reopen() {
    return _open(false);
}

void COM_UART::COM_UART_Close() {
    _uart_close();
}

// `report`: print the failure texts and, after a failed attribute step, keep the port open as
// the first initialisation always did; otherwise stay quiet and keep no descriptor.
int COM_UART::_open(bool report) {
    _uart_close();  // a second initialisation must not leak the first port
    m_pend_at = m_pend_count = 0;
    m_in_step = true;
    std::memset(m_UART_Rx, 0, sizeof m_UART_Rx);
    m_read_errno = 0;
    m_write_errno.store(0);
    m_last_open = PortOpenResult{PORT_OPEN_Done, 0, 0};

    struct stat entry, target;
    const bool entry_known = lstat(m_Serial_Port.c_str(), &entry) == 0;
    const bool target_known = stat(m_Serial_Port.c_str(), &target) == 0;
    if (!report && target_known) {
        if (!S_ISCHR(target.st_mode)) {
            m_last_open = PortOpenResult{PORT_OPEN_NotTerminal, ENOTTY, 0};
            return -1;
        }
        const PortIdentity& was = m_opened_as;
        if (was.known && was.pseudo_terminal && entry_known && entry.st_dev == was.entry_dev &&
            entry.st_ino == was.entry_ino && entry.st_ctim.tv_sec == was.entry_ctime.tv_sec &&
            entry.st_ctim.tv_nsec == was.entry_ctime.tv_nsec && target.st_rdev == was.device) {
            m_last_open = PortOpenResult{PORT_OPEN_Stale, 0, 0};
            return -1;
        }
    }

    m_fd = open(m_Serial_Port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd == -1) {
        const int err = errno;
        struct stat st;
        // A real terminal in exclusive use refuses every further open.
        if (err == EBUSY && stat(m_Serial_Port.c_str(), &st) == 0) {
            m_last_open = PortOpenResult{PORT_OPEN_Busy, err, LockHolderOf(st)};
        } else {
            m_last_open = PortOpenResult{PORT_OPEN_Open, err, 0};
        }
        if (report && m_last_open.step == PORT_OPEN_Busy) {
            std::cerr << "Fatal Error--_uart_init(): "
                      << PortInUseText(m_Serial_Port, m_last_open.holder) << "!" << std::endl;
        } else if (report) {
            errno = err;
            perror("Fatal Error--_uart_init(): Failed to open the Serial Port!!!");
        }
        return -1;
    }
    m_opened = true;

    // Taken before anything touches the line: a second node must leave the running one's
    // port, settings and pending input alone.
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        struct stat st;
        const pid_t holder = fstat(m_fd, &st) == 0 ? LockHolderOf(st) : 0;
        _uart_close();
        m_last_open = PortOpenResult{PORT_OPEN_Busy, EWOULDBLOCK, holder};
        if (report) {
            std::cerr << "Fatal Error--_uart_init(): " << PortInUseText(m_Serial_Port, holder)
                      << "!" << std::endl;
        }
        return -1;
    }
    // The reading descriptor stays non-blocking: a read must return at once whatever another
    // program does to the line's settings afterwards. Frames are written through an open file
    // description of their own that blocks, so that a frame goes out whole at the line's pace;
    // it is made before TIOCEXCL would refuse it, through the descriptor rather than the path,
    // which may name another device by now.
    m_write_fd = open(("/proc/self/fd/" + std::to_string(m_fd)).c_str(), O_RDWR | O_NOCTTY);
    if (m_write_fd < 0) {
        m_last_open = PortOpenResult{PORT_OPEN_Open, errno, 0};
        const int err = errno;
        _uart_close();
        if (report) {
            errno = err;
            perror("Fatal Error--_uart_init(): Failed to open the Serial Port!!!");
        }
        return -1;
    }
    struct stat st;
    if (isatty(m_fd) && fstat(m_fd, &st) == 0 && !IsPseudoTerminal(st) &&
        ioctl(m_fd, TIOCEXCL) == 0) {
        m_exclusive = true;
    }

    struct termios options;
    if (tcgetattr(m_fd, &options) != 0) {
        m_last_open = PortOpenResult{PORT_OPEN_Attributes, errno, 0};
        if (!report) {
            _uart_close();
            return -1;
        }
        std::cout << "Fatal Error--_uart_init(): Get Serial parameters error!" << std::endl;
        return -1;
    }
    ApplyLineSettings(options, m_BaudRate);

    tcflush(m_fd, TCIOFLUSH);
    if (tcsetattr(m_fd, TCSANOW, &options) != 0) {
        m_last_open = PortOpenResult{PORT_OPEN_Apply, errno, 0};
        if (!report) {
            _uart_close();
            return -1;
        }
        perror("Fatal Error--_uart_init(): Failed to Set the Serial Port!!!");
        return -1;
    }
    _observe(TRAFFIC_Opened, nullptr, 0, 0);
    m_observed_open = true;
    if (entry_known && fstat(m_fd, &st) == 0) {
        m_opened_as = PortIdentity{true,         IsPseudoTerminal(st), entry.st_dev,
                                   entry.st_ino, entry.st_ctim,        st.st_rdev};
    } else {
        m_opened_as.known = false;
    }
    return 0;
}

PortLoss COM_UART::CheckPort(bool check_path) {
    if (!m_opened) return PortLoss{PORT_Usable, 0};
    // With VMIN 0 a read of 0 bytes means "nothing yet" and "hung up" alike.
    struct pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        if (p.revents & POLLHUP) return PortLoss{PORT_HangUp, 0};
        if (p.revents & (POLLERR | POLLNVAL)) return PortLoss{PORT_Error, 0};
    }
    if (m_read_errno != 0) return PortLoss{PORT_ReadError, m_read_errno};
    const int write_errno = m_write_errno.load();
    if (write_errno != 0) return PortLoss{PORT_WriteError, write_errno};
    if (check_path) {
        struct stat at_path, opened;
        if (stat(m_Serial_Port.c_str(), &at_path) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return PortLoss{PORT_Removed, errno};
        } else if (fstat(m_fd, &opened) == 0 &&
                   (at_path.st_dev != opened.st_dev || at_path.st_ino != opened.st_ino)) {
            return PortLoss{PORT_Replaced, 0};
        }
    }
    return PortLoss{PORT_Usable, 0};
}

int COM_UART::KeepSettings() {
    if (!m_opened) return 0;
    struct termios options;
    if (tcgetattr(m_fd, &options) != 0) return -1;
    if (LineSettingsHold(options, m_BaudRate)) return 0;
    ApplyLineSettings(options, m_BaudRate);
    return tcsetattr(m_fd, TCSANOW, &options) == 0 ? 1 : -1;
}

int COM_UART::COM_System(unsigned char cmd_sys) {
    BuildSystemFrame(cmd_sys, m_UART_Tx);
    if (_send() != CMD_FRAME_LEN) {
        perror("Error: UART Send The frame error!");
        return 1;
    }
    std::memset(m_UART_Tx, 0, sizeof m_UART_Tx);
    return 0;
}

int COM_UART::COM_Motion(MCB_t cmd_motion) {
    BuildMotionFrame(cmd_motion, m_UART_Tx);
    if (_send() != CMD_FRAME_LEN) {
        perror("Error--UART_Ctrl(): Send The frame error!");
        return 1;
    }
    std::memset(m_UART_Tx, 0, sizeof m_UART_Tx);
    return 0;
}

int COM_UART::WriteFrameInSignal(const unsigned char* frame, size_t len, const timespec& deadline) {
    if (!m_opened) return -1;
    // A line that nobody reads must not keep a dying process alive: the descriptor never
    // blocks, and the wait for room is bounded.
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(m_fd, frame + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) return -1;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            return -1;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

void COM_UART::_take(size_t n) {
    // Settled bytes are cleared: a frame's bytes must not linger to be taken for another.
    std::memset(m_pending + m_pend_at, 0, n);
    m_pend_at += n;
    m_pend_count -= n;
    if (m_pend_count == 0) m_pend_at = 0;
}

int COM_UART::_assemble() {
    bool read_done = false;
    const unsigned char* noise = nullptr;  // the run of noise met in this call, for the observer
    size_t noise_len = 0;
    for (;;) {
        const unsigned char* at = m_pending + m_pend_at;
        const FrameScanStep step =
            ScanFrame(at, m_pend_count, STATUS_FRAME_LEN, Frame_Head_STM2ARM, m_in_step);
        if (step.result == SCAN_Noise) {
            // Not cleared yet: the observer is told of the whole run below.
            if (noise_len == 0) noise = at;
            noise_len += step.taken;
            m_noise_bytes += step.taken;
            m_pend_at += step.taken;
            m_pend_count -= step.taken;
            continue;
        }
        if (noise_len > 0) {
            _observe(TRAFFIC_Noise, noise, noise_len, 0);
            std::memset(const_cast<unsigned char*>(noise), 0, noise_len);
            noise_len = 0;
        }
        if (m_pend_count == 0) m_pend_at = 0;
        if (step.result == SCAN_Frame) {
            std::memcpy(m_UART_Rx, at, STATUS_FRAME_LEN);
            _observe(TRAFFIC_Good, at, STATUS_FRAME_LEN, 0);
            _take(STATUS_FRAME_LEN);
            return 0;
        }
        if (step.result == SCAN_Broken) {
            _observe(TRAFFIC_Broken, at, step.taken, 0);
            _take(step.taken);
            return -1;
        }
        if (read_done) return 1;
        read_done = true;
        if (m_pend_at > 0) {
            std::memmove(m_pending, m_pending + m_pend_at, m_pend_count);
            std::memset(m_pending + m_pend_count, 0, m_pend_at);
            m_pend_at = 0;
        }
        const int got = _recv();
        if (got <= 0) return 1;
        m_pend_count += static_cast<size_t>(got);
    }
}

int COM_UART::Recv(sensor_info& sensor_data, MotionStat_t& motion_stat, MotionRes_t& motion_res) {
    const int res = _assemble();
    if (res != 0) return res;
    DecodeStatusFrame(m_UART_Rx, sensor_data, motion_stat, motion_res);
    std::memset(m_UART_Rx, 0, sizeof m_UART_Rx);
    return 0;
}

int COM_UART::Recv(Hall_t& delta_cnt, MPU_t& mpu_data, unsigned char& SEN1, unsigned char& SEN2,
                   Dis_t& dis_data, MotionStat_t& motion_data, MotionRes_t& motion_res) {
    const int res = _assemble();
    if (res == -1) std::cout << "Error--_UART_Decoder(): Frame Broken!" << std::endl;
    if (res != 0) return res;
    DecodeEarlierStatusFrame(m_UART_Rx, delta_cnt, mpu_data, SEN1, SEN2, dis_data, motion_data,
                             motion_res);
    std::memset(m_UART_Rx, 0, sizeof m_UART_Rx);
    return 0;
}

USI_t COM_UART::COM_Statistics() {
    return m_Statistics;
}

void COM_UART::SetObserver(PortObserver observer, void* context) {
    m_observer = observer;
    m_observer_context = context;
}

void COM_UART::_observe(int kind, const unsigned char* bytes, size_t len, long result) {
    if (m_observer == nullptr) return;
    const PortTraffic t = {kind, bytes, len, result};
    m_observer(m_observer_context, t);
}

// Before a successful open m_fd is 0 or -1; descriptor 0 is someone else's (standard input),
// so neither send nor receive touches it and both fail as on a closed descriptor.
int COM_UART::_send() {
    if (!m_opened) {
        errno = EBADF;
        return -1;
    }
    const ssize_t n = write(m_write_fd, m_UART_Tx, sizeof m_UART_Tx);
    const int err = errno;
    if (n < 0 && IsLossErrno(err)) m_write_errno.store(err);
    _observe(TRAFFIC_Written, m_UART_Tx, sizeof m_UART_Tx, n < 0 ? -err : n);
    errno = err;
    return static_cast<int>(n);
}

// Everything the line holds that fits after the pending bytes (kept at the buffer's start).
int COM_UART::_recv() {
    if (!m_opened) {
        errno = EBADF;
        return -1;
    }
    const ssize_t n = read(m_fd, m_pending + m_pend_count, sizeof m_pending - m_pend_count);
    if (n < 0 && IsLossErrno(errno)) m_read_errno = errno;
    return static_cast<int>(n);
}

void COM_UART::CutPending() {
    // A port that failed in the middle of its opening was never announced.
    if (m_opened && m_observed_open && m_pend_count > 0)
        _observe(TRAFFIC_Cut, m_pending + m_pend_at, m_pend_count, 0);
    std::memset(m_pending, 0, sizeof m_pending);
    m_pend_at = m_pend_count = 0;
}

void COM_UART::_uart_close() {
    if (!m_opened) return;
    CutPending();
    if (m_observed_open) {
        _observe(TRAFFIC_Closed, nullptr, 0,
                 m_read_errno != 0 ? m_read_errno : m_write_errno.load());
        m_observed_open = false;
    }
    if (m_exclusive) ioctl(m_fd, TIOCNXCL);
    m_exclusive = false;
    if (m_write_fd >= 0) close(m_write_fd);
    m_write_fd = -1;
    close(m_fd);
    m_opened = false;
    m_fd = -1;
}
