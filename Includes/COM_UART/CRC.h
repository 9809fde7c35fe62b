// CRC-16/CCITT-FALSE: the controller's firmware checks and produces the same CRC.
#ifndef CRC_H
#define CRC_H

#define CRC_CCITT
#define POLYNOMIAL 0x1021
#define INITIAL_VAL 0xffff
#define FINAL_XOR_VAL 0x0000
#define REVERSED_DATA FALSE
#define REVERSED_OUT FALSE

// CRC of `count` bytes from `data`; the 16-bit value with its upper bits zero.
int Crc16_Ccitt(unsigned char* data, int count);

#endif
