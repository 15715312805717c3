// COM port services over termios.  Settings go to the device as they are
// asked for; nothing is kept beside the terminal's own state.
#include "compat/win32/comm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// Used in both directions: SetCommState refuses a rate that is not listed here, and
// dcb_from_termios reports an unlisted speed as BaudRate 0.
constexpr struct {
    DWORD rate;
    speed_t speed;
} kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The terminal behind a COM port handle, or -1 (ERROR_INVALID_HANDLE set).
int comm_fd(HANDLE file)
{
    int fd = zuvo_win32_file_fd(file);
    // An open file that is not a terminal is refused too, since the termios calls of the callers
    // would fail on it.
    if (fd < 0 || !isatty(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return fd;
}

void dcb_from_termios(const struct termios &tio, DCB *dcb)
{
    *dcb = {};
    dcb->DCBlength = sizeof(DCB);
    dcb->fBinary = 1;
    speed_t sp = cfgetospeed(&tio);
    // Without a match BaudRate keeps the 0 from the reset above.
    for (const auto &s : kSpeeds) {
        if (s.speed == sp) {
            dcb->BaudRate = s.rate;
        }
    }
    switch (tio.c_cflag & CSIZE) {
    case CS5:
        dcb->ByteSize = 5;
        break;
    case CS6:
        dcb->ByteSize = 6;
        break;
    case CS7:
        dcb->ByteSize = 7;
        break;
    default:
        dcb->ByteSize = 8;
        break;
    }
    if (tio.c_cflag & PARENB) {
        bool odd = tio.c_cflag & PARODD;
        dcb->fParity = 1;
        // CMSPAR makes the parity bit constant, and PARODD then picks its level: set for mark,
        // clear for space.
        dcb->Parity = (tio.c_cflag & CMSPAR) ? (odd ? MARKPARITY : SPACEPARITY)
                                             : (odd ? ODDPARITY : EVENPARITY);
    }
    dcb->StopBits = (tio.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    // termios has one flag for both directions of hardware flow control, so it fills both the CTS
    // and the RTS field.
    if (tio.c_cflag & CRTSCTS) {
        dcb->fOutxCtsFlow = 1;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    dcb->fOutX = (tio.c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
    dcb->XonChar = char(tio.c_cc[VSTART]);
    dcb->XoffChar = char(tio.c_cc[VSTOP]);
}

} // namespace

const char *zuvo_win32_comm_device(const char *name, char *buf, size_t size)
{
    const char *p = name;
    if (strncmp(p, "\\\\.\\", 4) == 0) {
        p += 4;
    }
    // The match is case-sensitive, and a bare "COM" without a number passes through as an ordinary
    // name.
    if (strncmp(p, "COM", 3) != 0 || !p[3]) {
        return name;
    }
    unsigned n = 0;
    for (const char *d = p + 3; *d; d++) {
        // Testing n before the multiplication bounds it: at most 255 * 10 + 9 = 2559, so a long
        // digit string cannot overflow. The exact range is checked after the loop.
        if (*d < '0' || *d > '9' || n > 255) {
            return name;
        }
        n = n * 10 + unsigned(*d - '0');
    }
    if (n < 1 || n > 256) {
        return name;
    }
    // Windows counts ports from 1 and the tty devices from 0: "\\.\COM10" becomes "/dev/ttyS9". A
    // result in BUF lives only as long as the caller's buffer.
    snprintf(buf, size, "/dev/ttyS%u", n - 1);
    return buf;
}

BOOL SetupComm(HANDLE file, DWORD, DWORD)
{
    // The queue sizes are ignored; the call only tells whether the handle is a terminal.
    return comm_fd(file) >= 0;
}

BOOL GetDefaultCommConfigA(const char *name, COMMCONFIG *cc, DWORD *size)
{
    // On entry *size is the room the caller has, on success the size filled in.
    if (!name || !cc || !size || *size < sizeof(COMMCONFIG)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char buf[32];
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    int fd = open(zuvo_win32_comm_device(name, buf, sizeof(buf)),
                  O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios tio;
    bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
    // The descriptor was needed only for the query, so it is closed on success and failure alike.
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    *cc = {};
    cc->dwSize = sizeof(COMMCONFIG);
    cc->wVersion = 1;
    dcb_from_termios(tio, &cc->dcb);
    *size = sizeof(COMMCONFIG);
    return TRUE;
}

BOOL CommConfigDialogA(const char *, void *, COMMCONFIG *cc)
{
    if (!cc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL GetCommState(HANDLE file, DCB *dcb)
{
    int fd = comm_fd(file);
    struct termios tio;
    if (fd < 0 || !dcb || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dcb_from_termios(tio, dcb);
    return TRUE;
}

BOOL SetCommState(HANDLE file, const DCB *dcb)
{
    int fd = comm_fd(file);
    struct termios tio;
    if (fd < 0 || !dcb || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    speed_t speed = 0;
    bool known = false;
    for (const auto &s : kSpeeds) {
        if (s.rate == dcb->BaudRate) {
            speed = s.speed;
            known = true;
        }
    }
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // All checks come before tio is touched, so a refused DCB leaves the port as it was. The
    // ByteSize range also bounds the index into sizes below: 5 maps to entry 0, 8 to entry 3.
    if (!known || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        dcb->StopBits > TWOSTOPBITS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The change starts from the present settings, so every flag that the DCB decides must be
    // cleared before it is set again.
    tio.c_iflag &=
        ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_iflag |= dcb->fOutX ? IXON : 0;
    tio.c_iflag |= dcb->fInX ? IXOFF : 0;
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CREAD enables the receiver; CLOCAL ignores the modem status lines, so a missing carrier does
    // not block or hang up the port.
    tio.c_cflag |= sizes[dcb->ByteSize - 5] | CREAD | CLOCAL;
    switch (dcb->Parity) {
    case ODDPARITY:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        tio.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        tio.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case SPACEPARITY:
        tio.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // One and a half stop bits also select CSTOPB, which GetCommState then reads back as
    // TWOSTOPBITS.
    tio.c_cflag |= dcb->StopBits != ONESTOPBIT ? CSTOPB : 0;
    tio.c_cflag |= (dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) ? CRTSCTS : 0;
    // A zero character means none given and keeps the terminal's present one.
    if (dcb->XonChar) {
        tio.c_cc[VSTART] = cc_t(dcb->XonChar);
    }
    if (dcb->XoffChar) {
        tio.c_cc[VSTOP] = cc_t(dcb->XoffChar);
    }
    // Reads wait for one byte with no timer. This replaces the VMIN chosen by SetCommTimeouts, so
    // a caller that wants immediate reads sets the timeouts after the state.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetspeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD)
{
    return comm_fd(file) >= 0;
}

BOOL SetCommTimeouts(HANDLE file, const COMMTIMEOUTS *t)
{
    int fd = comm_fd(file);
    struct termios tio;
    if (fd < 0 || !t || tcgetattr(fd, &tio) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // All three values must match; any other combination, whatever its times, becomes a wait for
    // one byte. With VMIN and VTIME both 0 a read returns at once, even with nothing queued.
    bool at_once = t->ReadIntervalTimeout == 0xFFFFFFFFu && t->ReadTotalTimeoutMultiplier == 0 &&
                   t->ReadTotalTimeoutConstant == 0;
    tio.c_cc[VMIN] = at_once ? 0 : 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL ClearCommError(HANDLE file, DWORD *errors, COMSTAT *stat)
{
    int fd = comm_fd(file);
    if (fd < 0) {
        return FALSE;
    }
    int in = 0, out = 0;
    if (ioctl(fd, FIONREAD, &in) != 0) {
        SetLastError(zuvo_win32_errno_to_error(errno));
        return FALSE;
    }
    // The output count is optional: a device that cannot tell it reports 0, whereas a failed input
    // count above fails the call.
    if (ioctl(fd, TIOCOUTQ, &out) != 0) {
        out = 0;
    }
    if (errors) {
        *errors = 0;
    }
    if (stat) {
        *stat = {};
        stat->cbInQue = DWORD(in > 0 ? in : 0);
        stat->cbOutQue = DWORD(out > 0 ? out : 0);
    }
    return TRUE;
}
