// The Internet checksum (unfolded sums over bytes and vectors, folding)
// and the filling-in of IPv4, TCP and UDP checksums in a frame.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

#define CSUM_IP 0x01
#define CSUM_TCP 0x02
#define CSUM_UDP 0x04
#define CSUM_ALL (CSUM_IP | CSUM_TCP | CSUM_UDP)

uint32_t net_checksum_add_cont(int len, const uint8_t *buf, int seq);
uint16_t net_checksum_finish(uint32_t sum);
uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs,
                             const uint8_t *buf);
void net_checksum_calculate(uint8_t *data, int length, int csum_flag);

static inline uint32_t net_checksum_add(int len, const uint8_t *buf)
{
    return net_checksum_add_cont(len, buf, 0);
}

static inline uint16_t net_checksum_finish_nozero(uint32_t sum)
{
    return net_checksum_finish(sum) ?: 0xFFFF;
}

static inline uint16_t net_raw_checksum(const uint8_t *data, int length)
{
    return net_checksum_finish(net_checksum_add(length, data));
}

// The unfolded sum of SIZE bytes starting IOV_OFF bytes into the vector,
// with the stream position's parity SEQ.
uint32_t net_checksum_add_iov(const struct iovec *iov, const unsigned int iov_cnt, uint32_t iov_off,
                              uint32_t size, uint32_t csum_offset);
