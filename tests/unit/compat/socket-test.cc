// Network-event selection on real loopback sockets: accept, connect
// (successful and refused), read, close, and the event's descriptor.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr DWORD kWait = 10000; // generous bound: a hang fails instead of blocking ctest

int tcp_listener(uint16_t *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(uint16_t port, bool nonblock)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int r = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    return c;
}

class SelectTest : public ::testing::Test
{
  protected:
    void SetUp() override { ev = CreateEvent(nullptr, TRUE, FALSE, nullptr); }
    void TearDown() override { CloseHandle(ev); }
    int32_t events_of(int s)
    {
        WSANETWORKEVENTS ne;
        EXPECT_EQ(WSAEnumNetworkEvents(s, ev, &ne), 0);
        last = ne;
        return ne.lNetworkEvents;
    }
    HANDLE ev = nullptr;
    WSANETWORKEVENTS last;
};

TEST_F(SelectTest, AcceptReadAndCloseSignalTheEvent)
{
    uint16_t port;
    int l = tcp_listener(&port);
    ASSERT_EQ(WSAEventSelect(l, ev, FD_ACCEPT), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    int c = -1;
    std::thread peer([&] { c = connect_to(port, false); });
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    peer.join();
    EXPECT_EQ(events_of(l), FD_ACCEPT);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_EQ(WSAEventSelect(l, nullptr, 0), 0);

    // Selecting moves the socket to this event and makes it non-blocking.
    ASSERT_EQ(WSAEventSelect(a, ev, FD_READ | FD_CLOSE), 0);
    char buf[8];
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_EQ(send(c, "hi", 2, 0), 2);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(a), FD_READ);
    // Level-triggered: unread data keeps the event signalled.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 2);
    EXPECT_EQ(events_of(a), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    close(c);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_TRUE(events_of(a) & FD_CLOSE);
    close(a);
    close(l);
}

TEST_F(SelectTest, ConnectCompletionIsReportedOnce)
{
    uint16_t port;
    int l = tcp_listener(&port);
    int c = connect_to(port, true);
    ASSERT_EQ(WSAEventSelect(c, ev, FD_CONNECT | FD_READ), 0);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(c), FD_CONNECT);
    EXPECT_EQ(last.iErrorCode[FD_CONNECT_BIT], 0);
    // Writable but FD_WRITE was not asked for: quiet afterwards.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_EQ(events_of(c), 0);
    close(c);
    close(l);
}

TEST_F(SelectTest, RefusedConnectCarriesTheError)
{
    uint16_t port;
    int l = tcp_listener(&port);
    close(l); // nothing listens there any more
    int c = connect_to(port, true);
    ASSERT_EQ(WSAEventSelect(c, ev, FD_CONNECT), 0);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(c), FD_CONNECT);
    EXPECT_EQ(last.iErrorCode[FD_CONNECT_BIT], ECONNREFUSED);
    close(c);
}

TEST_F(SelectTest, OwnSignalAndSocketShareOneEvent)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(WSAEventSelect(sv[0], ev, FD_READ), 0);
    SetEvent(ev);
    EXPECT_EQ(events_of(sv[0]), 0); // resets the event's own signal
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {other, ev};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kWait), WAIT_OBJECT_0 + 1);
    // A selection onto another event comes in addition; an empty mask then
    // releases only the first event.
    ASSERT_EQ(WSAEventSelect(sv[0], other, FD_READ), 0);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WSAEventSelect(sv[0], ev, 0), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    ASSERT_EQ(WSAEventSelect(sv[0], nullptr, 0), 0);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
    CloseHandle(other);
    close(sv[0]);
    close(sv[1]);
}

// Two event-loop contexts select one socket onto their own notifiers, one
// for reading and one for writing: each hears only its own events, and one
// removing its selection leaves the other's in place.  A null event (the
// switch to blocking mode) drops them all.
TEST_F(SelectTest, SelectionsAreKeyedBySocketAndEvent)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    HANDLE wr = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(sv[0], ev, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(WSAEventSelect(sv[0], wr, FD_WRITE | FD_CONNECT), 0);
    EXPECT_EQ(WaitForSingleObject(wr, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(sv[0]), FD_READ);
    WSANETWORKEVENTS ne;
    ASSERT_EQ(WSAEnumNetworkEvents(sv[0], wr, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT); // reported once, then plain writes
    ASSERT_EQ(WSAEnumNetworkEvents(sv[0], wr, &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_WRITE);

    // The writing context leaves: the reading one still hears its data.
    ASSERT_EQ(WSAEventSelect(sv[0], wr, 0), 0);
    EXPECT_EQ(WaitForSingleObject(wr, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(sv[0]), FD_READ);

    // Both selected again, then blocking mode drops every selection.
    ASSERT_EQ(WSAEventSelect(sv[0], wr, FD_WRITE), 0);
    ASSERT_EQ(WSAEventSelect(sv[0], nullptr, 0), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(wr, 0), WAIT_TIMEOUT);
    EXPECT_EQ(events_of(sv[0]), 0);
    CloseHandle(wr);
    close(sv[0]);
    close(sv[1]);
}

// Closing a socket ends its selections; its number, reused by the next
// socket, carries none of them (their event may be closed by then).
TEST_F(SelectTest, ClosedSocketsSelectionsStayWithIt)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    HANDLE gone = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(WSAEventSelect(sv[0], gone, FD_READ), 0);
    int num = sv[0];
    close(sv[0]);
    close(sv[1]);
    CloseHandle(gone);

    int nv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, nv), 0);
    if (nv[0] != num) {
        ASSERT_EQ(dup2(nv[0], num), num);
        close(nv[0]);
    }
    ASSERT_EQ(WSAEventSelect(num, ev, FD_READ), 0);
    ASSERT_EQ(write(nv[1], "y", 1), 1);
    EXPECT_EQ(WaitForSingleObject(ev, kWait), WAIT_OBJECT_0);
    EXPECT_EQ(events_of(num), FD_READ);
    ASSERT_EQ(WSAEventSelect(num, nullptr, 0), 0);
    close(num);
    close(nv[1]);
}

TEST_F(SelectTest, NotASocket)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(WSAEventSelect(p[0], ev, FD_READ), SOCKET_ERROR);
    close(p[0]);
    close(p[1]);
}

} // namespace
