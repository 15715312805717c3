// XBZRLE deltas: the changed byte runs of a page against its previous
// contents, as pairs of an unchanged-run length, a changed-run length
// (ULEB128 of at most two bytes each) and the changed bytes.
#pragma once

#include <stdint.h>

// The delta from OLD_BUF to NEW_BUF (SLEN bytes each) into DST (DLEN
// bytes): its length, 0 when the buffers are equal, -1 when it does not fit.
// Bytes of DST past the delta may be overwritten (never past DLEN).
int xbzrle_encode_buffer(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen);
// The encoders behind it, all giving the same delta: 4-byte words, and
// 64-byte steps compared by AVX2 or by AVX-512BW (call that one only where
// the host has AVX-512BW).
int xbzrle_encode_buffer_int(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen);
int xbzrle_encode_buffer_avx2(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst, int dlen);
int xbzrle_encode_buffer_avx512(uint8_t *old_buf, uint8_t *new_buf, int slen, uint8_t *dst,
                                int dlen);
// Applies the delta SRC (SLEN bytes) to DST (DLEN bytes): the offset just
// past the last changed byte, or -1 for a malformed or oversized delta, in
// which case DST is left untouched.
int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen);
// Whether xbzrle_encode_buffer uses the AVX-512BW encoder.
bool xbzrle_uses_avx512(void);
