/* Sends or receives a byte stream of the shared pattern over TCP and prints
 * the byte count and CRC-32 of what went through:
 *   tcpxfer send ADDRESS PORT BYTES   ZUVO-TCP-SENT bytes=N crc32=X mbps=R
 *   tcpxfer recv PORT                 ZUVO-TCP-LISTENING port=P, then
 *                                     ZUVO-TCP-RECEIVED bytes=N crc32=X mbps=R
 * The receiver takes one connection and reads it to its end. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "guest-util.h"

/* Returns only a port from 1 to 65535; on anything else it ends the program with status 2, so
   callers need no check. */
static int parse_port(const char *s)
{
    char *end;
    long port = strtol(s, &end, 10);
    /* Trailing characters are refused, as in "80x"; an empty string parses as 0 and fails the
       lower bound. */
    if (*end || port < 1 || port > 65535) {
        marker("ZUVO-TCP-ERROR bad port %s", s);
        exit(2);
    }
    return (int)port;
}

static int do_send(const char *address, int port, uint64_t bytes)
{
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port)};
    /* Takes only a dotted IPv4 address; host names are not looked up. */
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        marker("ZUVO-TCP-ERROR bad address %s", address);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        guest_fail("TCP", "socket");
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0)
        guest_fail("TCP", "connect");
    unsigned char buf[16384];
    uint64_t sent = 0;
    uint32_t crc = 0;
    double start = now_seconds();
    while (sent < bytes) {
        /* The last chunk may be short: 20000 bytes go as 16384 and then 3616. */
        size_t n = bytes - sent < sizeof(buf) ? bytes - sent : sizeof(buf);
        /* The pattern is indexed by offset in the whole stream, not in the chunk, so the content
           does not depend on the buffer size. */
        for (size_t i = 0; i < n; i++)
            buf[i] = pattern_byte(sent + i);
        size_t off = 0;
        /* write may take only part of the chunk, so the rest is offered again from where it
           stopped. */
        while (off < n) {
            ssize_t w = write(fd, buf + off, n - off);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                guest_fail("TCP", "write");
            }
            off += w;
        }
        crc = crc32_update(crc, buf, n);
        sent += n;
    }
    /* Closes only the sending half: the receiver sees the end of the stream, while this side can
       still wait for its close. */
    if (shutdown(fd, SHUT_WR) < 0)
        guest_fail("TCP", "shutdown");
    /* The peer's end of the stream: everything sent was taken. */
    while (read(fd, buf, sizeof(buf)) > 0)
        ;
    close(fd);
    double took = now_seconds() - start;
    /* The rate is in millions of bytes a second, with the wait for the peer's close counted:
       50000000 bytes in 2 s print 25.00. */
    marker("ZUVO-TCP-SENT bytes=%llu crc32=%08x mbps=%.2f", (unsigned long long)sent, crc,
           took > 0 ? sent / took / 1e6 : 0);
    return 0;
}

static int do_recv(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        guest_fail("TCP", "socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = {
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) < 0)
        guest_fail("TCP", "bind");
    if (listen(fd, 1) < 0)
        guest_fail("TCP", "listen");
    /* Printed only after listen, so a sender started on this line can connect even before accept
       runs. */
    marker("ZUVO-TCP-LISTENING port=%d", port);
    int c = accept(fd, NULL, NULL);
    if (c < 0)
        guest_fail("TCP", "accept");
    close(fd);
    unsigned char buf[16384];
    uint64_t got;
    /* Started after accept, so the wait for a sender is not counted. */
    double start = now_seconds();
    uint32_t crc = crc32_of_stream(c, buf, sizeof(buf), &got, "TCP");
    /* This close ends the read loop in do_send. */
    close(c);
    double took = now_seconds() - start;
    marker("ZUVO-TCP-RECEIVED bytes=%llu crc32=%08x mbps=%.2f", (unsigned long long)got, crc,
           took > 0 ? got / took / 1e6 : 0);
    return 0;
}

int main(int argc, char **argv)
{
    /* BYTES may also be hexadecimal or octal: 0x100000 is 1 MiB. */
    if (argc == 5 && !strcmp(argv[1], "send"))
        return do_send(argv[2], parse_port(argv[3]), strtoull(argv[4], NULL, 0));
    if (argc == 3 && !strcmp(argv[1], "recv"))
        return do_recv(parse_port(argv[2]));
    marker("ZUVO-TCP-ERROR usage: tcpxfer send ADDRESS PORT BYTES | tcpxfer recv PORT");
    return 2;
}
