// The Internet checksum: sums of big-endian 16-bit words kept unfolded in
// 32 bits, and the filling-in of the IPv4, TCP and UDP checksums of a frame.
#include "util/osdep.h"
#include "net/checksum.h"
#include "net/eth.h"

#include <immintrin.h>

// Bytes at even and at odd stream positions are summed apart, so the word
// order costs nothing: 32 bytes per step, the even bytes masked out of each
// 16-bit lane and the odd ones shifted down, each summed by SAD into 64-bit
// lanes (the host has AVX2).
uint32_t net_checksum_add_cont(int len, const uint8_t *buf, int seq)
{
    uint64_t even = 0, odd = 0;
    int i = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    __m256i acc_even = zero, acc_odd = zero;
    for (; len - i >= 32; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + i));
        acc_even =
            _mm256_add_epi64(acc_even, _mm256_sad_epu8(_mm256_and_si256(v, low_bytes), zero));
        acc_odd = _mm256_add_epi64(acc_odd, _mm256_sad_epu8(_mm256_srli_epi16(v, 8), zero));
    }
    alignas(32) uint64_t lanes[2][4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes[0]), acc_even);
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes[1]), acc_odd);
    for (int lane = 0; lane < 4; lane++) {
        even += lanes[0][lane];
        odd += lanes[1][lane];
    }
    for (; i < len; i++) {
        if (i & 1) {
            odd += buf[i];
        } else {
            even += buf[i];
        }
    }
    // An odd start swaps the roles of high and low bytes.
    if (seq & 1) {
        return (uint32_t)(even + (odd << 8));
    }
    return (uint32_t)((even << 8) + odd);
}

uint16_t net_checksum_finish(uint32_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs,
                             const uint8_t *buf)
{
    uint32_t sum = length + proto;
    sum += net_checksum_add(8, addrs);
    sum += net_checksum_add(length, buf);
    return net_checksum_finish(sum);
}

uint32_t net_checksum_add_iov(const struct iovec *iov, const unsigned int iov_cnt, uint32_t iov_off,
                              uint32_t size, uint32_t csum_offset)
{
    uint32_t res = 0;
    uint32_t seq = csum_offset;
    for (unsigned i = 0; i < iov_cnt && size; i++) {
        if (iov_off >= iov[i].iov_len) {
            iov_off -= (uint32_t)iov[i].iov_len;
            continue;
        }
        uint32_t len = (uint32_t)MIN(iov[i].iov_len - iov_off, (size_t)size);
        res += net_checksum_add_cont((int)len, static_cast<uint8_t *>(iov[i].iov_base) + iov_off,
                                     (int)seq);
        seq += len;
        size -= len;
        iov_off = 0;
    }
    return res;
}

static_assert(std::is_standard_layout_v<tcp_header> && std::is_standard_layout_v<udp_header>);

// Stores the TCP or UDP checksum at CSUM_AT inside the layer-4 header L4.
static void store_l4_checksum(const uint8_t *ip, uint8_t *l4, int l4len, uint16_t proto,
                              int csum_at)
{
    eth_set_be16(l4 + csum_at, 0);
    uint16_t csum = net_checksum_tcpudp((uint16_t)l4len, proto, ip + 12, l4);
    eth_set_be16(l4 + csum_at, csum);
}

void net_checksum_calculate(uint8_t *data, int length, int csum_flag)
{
    if (length < ETH_HLEN) {
        return;
    }
    // Tagged frames shorter than their tags have no IP header either.
    size_t l2 = length >= 18 ? eth_get_l2_hdr_length(data) : ETH_HLEN;
    if ((size_t)length < l2 + sizeof(struct ip_header)) {
        return;
    }
    int avail = length - (int)l2;
    uint8_t *ip = data + l2;
    if ((ip[0] >> 4) != IP_HEADER_VERSION_4) {
        return; // IPv6 is not handled
    }
    int hlen = IP_HDR_GET_LEN(ip);
    int ip_len = eth_be16(ip + 2);
    // A header longer than the bytes behind it, or than its own packet, is
    // not an IPv4 header we can fill in: the frame stays as it is.
    if (hlen > avail || hlen > ip_len) {
        return;
    }
    if (csum_flag & CSUM_IP) {
        eth_set_be16(ip + 10, 0);
        eth_set_be16(ip + 10, net_raw_checksum(ip, hlen));
    }
    uint16_t frag = eth_be16(ip + 6);
    if (frag & (IP_MF | IP_OFFMASK)) {
        return;
    }
    if (ip_len > avail) {
        return;
    }
    int l4len = ip_len - hlen;
    uint8_t *l4 = ip + hlen;
    switch (ip[9]) {
    case IP_PROTO_TCP:
        if ((csum_flag & CSUM_TCP) && l4len >= (int)sizeof(struct tcp_header)) {
            store_l4_checksum(ip, l4, l4len, IP_PROTO_TCP, offsetof(struct tcp_header, th_sum));
        }
        break;
    case IP_PROTO_UDP:
        if ((csum_flag & CSUM_UDP) && l4len >= (int)sizeof(struct udp_header)) {
            store_l4_checksum(ip, l4, l4len, IP_PROTO_UDP, offsetof(struct udp_header, uh_sum));
        }
        break;
    default:
        break;
    }
}
