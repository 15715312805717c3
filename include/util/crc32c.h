// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78).  Callers start with
// 0xFFFFFFFF; the result is already complemented.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct iovec;

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length);
// The same over every element of IOV, complemented once at the end.
uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt);
