// The serial link to the motion controller: one port, one write per command frame, one
// read per poll. Framing and CRC live in LinkFrames; this class only moves bytes.
#ifndef SERIALLINK_H
#define SERIALLINK_H

#include "CRC.h"
#include "COM_Protocol.h"
#include "LinkRecords.h"

#include <termios.h>

#include <cstddef>
#include <string>

class COM_UART {
public:
    COM_UART();
    explicit COM_UART(char* SerialPort);
    virtual ~COM_UART();

    COM_UART(const COM_UART&) = delete;
    COM_UART& operator=(const COM_UART&) = delete;

    int COM_UART_Init(std::string SerialPort);
    int COM_UART_Init();

    int COM_System(unsigned char cmd_sys);
    int COM_Motion(MCB_t cmd_motion);

    // 0 good frame, 1 no whole frame yet, -1 broken frame.
    int Recv(sensor_info& sensor_data, MotionStat_t& motion_stat, MotionRes_t& motion_res);
    int Recv(Hall_t& delta_cnt, MPU_t& mpu_data, unsigned char& SEN1, unsigned char& SEN2,
             Dis_t& dis_data, MotionStat_t& motion_data, MotionRes_t& motion_res);

    USI_t COM_Statistics();

private:
    int _send();
    int _recv();
    void _uart_close();
    // Shared by both Recv overloads: 0 when m_UART_Rx holds a valid frame, else 1 or -1.
    int _assemble();

    int m_fd;
    speed_t m_BaudRate;
    std::string m_Serial_Port;
    unsigned char m_UART_Tx[CMD_FRAME_LEN];
    unsigned char m_UART_Rx[STATUS_FRAME_LEN];
    UART_Stat_Info_t m_Statistics;
    // Bytes of an incomplete frame held in m_UART_Rx: the controller streams without
    // pause, so a poll that lands inside a frame keeps its start for the next poll.
    size_t m_rx_count;
    bool m_opened;  // this object opened m_fd and has not closed it
};

#endif
