#include "SerialLink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "LinkFrames.h"

COM_UART::COM_UART()
    : m_fd(0),
      m_BaudRate(B115200),
      m_Serial_Port("/dev/ttySAC1"),
      m_UART_Tx{},
      m_UART_Rx{},
      m_Statistics{},
      m_rx_count(0),
      m_opened(false) {}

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
    _uart_close();  // a second initialisation must not leak the first port
    m_rx_count = 0;
    std::memset(m_UART_Rx, 0, sizeof m_UART_Rx);

    m_fd = open(m_Serial_Port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd == -1) {
        perror("Fatal Error--_uart_init(): Failed to open the Serial Port!!!");
        return -1;
    }
    m_opened = true;
    fcntl(m_fd, F_SETFL, 0);

    struct termios options;
    if (tcgetattr(m_fd, &options) != 0) {
        std::cout << "Fatal Error--_uart_init(): Get Serial parameters error!" << std::endl;
        return -1;
    }
    cfsetispeed(&options, m_BaudRate);
    cfsetospeed(&options, m_BaudRate);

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

    tcflush(m_fd, TCIOFLUSH);
    if (tcsetattr(m_fd, TCSANOW, &options) != 0) {
        perror("Fatal Error--_uart_init(): Failed to Set the Serial Port!!!");
        return -1;
    }
    return 0;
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

int COM_UART::_assemble() {
    const int got = _recv();
    if (got <= 0) return 1;
    return AssembleFrame(m_UART_Rx, STATUS_FRAME_LEN, Frame_Head_STM2ARM, m_rx_count,
                         static_cast<size_t>(got));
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

// Before a successful open m_fd is 0 or -1; descriptor 0 is someone else's (standard input),
// so neither send nor receive touches it and both fail as on a closed descriptor.
int COM_UART::_send() {
    if (!m_opened) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(write(m_fd, m_UART_Tx, sizeof m_UART_Tx));
}

// Reads only the bytes still missing from the frame being assembled, so a read never takes
// the start of the next frame into this one's window.
int COM_UART::_recv() {
    if (!m_opened) {
        errno = EBADF;
        return -1;
    }
    return static_cast<int>(read(m_fd, m_UART_Rx + m_rx_count, sizeof m_UART_Rx - m_rx_count));
}

void COM_UART::_uart_close() {
    if (!m_opened) return;
    close(m_fd);
    m_opened = false;
    m_fd = -1;
}
