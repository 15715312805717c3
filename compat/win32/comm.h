// COM ports as the serial back end uses them, on terminal devices: "COMn"
// opens /dev/ttyS(n-1) (CreateFileA translates the name), any other name
// that device itself.  The port runs raw: no echo, line editing, CR/LF
// translation or signal characters, with the speed, parity, data bits,
// stop bits and flow control of the DCB.  There is no configuration
// dialog: it shows nothing and keeps the settings.
#pragma once

#include "compat/win32/win32.h"
#include "compat/win32/file.h"

typedef uint8_t BYTE;

struct DCB {
    DWORD DCBlength = 0;
    DWORD BaudRate = 0;
    DWORD fBinary : 1 = 0;
    DWORD fParity : 1 = 0;
    DWORD fOutxCtsFlow : 1 = 0;
    DWORD fOutxDsrFlow : 1 = 0;
    DWORD fDtrControl : 2 = 0;
    DWORD fDsrSensitivity : 1 = 0;
    DWORD fTXContinueOnXoff : 1 = 0;
    DWORD fOutX : 1 = 0;
    DWORD fInX : 1 = 0;
    DWORD fErrorChar : 1 = 0;
    DWORD fNull : 1 = 0;
    DWORD fRtsControl : 2 = 0;
    DWORD fAbortOnError : 1 = 0;
    DWORD fDummy2 : 17 = 0;
    uint16_t wReserved = 0;
    uint16_t XonLim = 0;
    uint16_t XoffLim = 0;
    BYTE ByteSize = 0;
    BYTE Parity = 0;
    BYTE StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    uint16_t wReserved1 = 0;
};
static_assert(sizeof(DCB) == 28);

struct COMMCONFIG {
    DWORD dwSize = 0;
    uint16_t wVersion = 0;
    uint16_t wReserved = 0;
    DCB dcb = {};
    DWORD dwProviderSubType = 0;
    DWORD dwProviderOffset = 0;
    DWORD dwProviderSize = 0;
    uint16_t wcProviderData[1] = {};
};
static_assert(sizeof(COMMCONFIG) == 52);

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;
};

struct COMSTAT {
    DWORD fFlags = 0; // CTS/DSR/RLSD holds, XOFF states, EOF, TXIM
    DWORD cbInQue = 0;
    DWORD cbOutQue = 0;
};

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2
#define RTS_CONTROL_HANDSHAKE 2
#define EV_ERR 0x0080u

BOOL SetupComm(HANDLE file, DWORD in_queue, DWORD out_queue);
// The port's present line settings.
BOOL GetDefaultCommConfigA(const char *name, COMMCONFIG *cc, DWORD *size);
BOOL CommConfigDialogA(const char *name, void *owner_window, COMMCONFIG *cc);
BOOL GetCommState(HANDLE file, DCB *dcb);
BOOL SetCommState(HANDLE file, const DCB *dcb);
BOOL SetCommMask(HANDLE file, DWORD mask);
// ReadIntervalTimeout 0xFFFFFFFF with the read totals 0: reads return at
// once with what is queued; otherwise they wait for at least one byte.
BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS *timeouts);
// ERRORS is 0 (line errors are not reported); STAT gets the queue counts.
BOOL ClearCommError(HANDLE file, DWORD *errors, COMSTAT *stat);

// The device a COM port name opens ("COM3" -> "/dev/ttyS2"; other names
// unchanged).  Returns NAME or BUF.
const char *zuvo_win32_comm_device(const char *name, char *buf, size_t size);
