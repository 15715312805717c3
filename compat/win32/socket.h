// Network-event selection over plain socket descriptors: a socket selected
// onto an event keeps that event signalled while it is ready for one of
// the selected network events; WSAEnumNetworkEvents reports which.
// Readiness is level-triggered (a socket with unread data keeps its event
// signalled), which is what an event loop re-checking with select wants.
#pragma once

#include "compat/win32/event.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define FD_READ_BIT 0
#define FD_WRITE_BIT 1
#define FD_OOB_BIT 2
#define FD_ACCEPT_BIT 3
#define FD_CONNECT_BIT 4
#define FD_CLOSE_BIT 5
#define FD_MAX_EVENTS 10
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE (1 << FD_CLOSE_BIT)

// iErrorCode holds errno values (0 for success) of the events that carry
// one (FD_CONNECT).
struct WSANETWORKEVENTS {
    int32_t lNetworkEvents = 0;
    int32_t iErrorCode[FD_MAX_EVENTS] = {};
};

// Binds S's network events in MASK to EVENT (replacing an earlier
// selection of S onto EVENT; selections onto other events stay) and makes S
// non-blocking.  An empty mask cancels the selection onto EVENT only, a
// null EVENT every selection of S.  0, or SOCKET_ERROR with the last error
// set.
int WSAEventSelect(SOCKET s, HANDLE event, int32_t mask);
// The events selected onto EVENT (any event when null) that S is ready for
// now; resets EVENT when given.
int WSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS *events);
// The calling thread's last error.
int WSAGetLastError(void);

// The protocol record another process fills to share a socket (628 bytes,
// as on Windows).
struct WSAPROTOCOL_INFOW {
    uint8_t bytes[628] = {};
};
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);
#define FROM_PROTOCOL_INFO (-1)

// Imports the socket another process shared through INFO.  No process
// shares sockets that way on this host: INVALID_SOCKET with the last error
// ERROR_NOT_SUPPORTED.
SOCKET WSASocketW(int af, int type, int protocol, const WSAPROTOCOL_INFOW *info, unsigned group,
                  uint32_t flags);
