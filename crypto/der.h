// A small ASN.1 DER reader and a one-pass writer over caller buffers.
//
// Decoding: each call reads one element with the expected tag at the
// cursor (*DATA, *DLEN), hands its content to CB (which may be null) and
// advances the cursor past it, returning the content length; on any
// failure it returns -1 with the error set and leaves the cursor alone.
//
// Encoding: elements are added in order, sequences opened and closed
// around their children; sizes are summed as elements are added, so the
// whole encoding is written in one pass at the end. Content bytes are not
// copied: they must live until the context is flushed.
#pragma once

#include "util/osdep.h"

struct Error;

enum : uint8_t {
    ZCRYPTO_DER_TYPE_TAG_INT = 0x02,
    ZCRYPTO_DER_TYPE_TAG_BIT_STR = 0x03,
    ZCRYPTO_DER_TYPE_TAG_OCT_STR = 0x04,
    ZCRYPTO_DER_TYPE_TAG_NULL = 0x05,
    ZCRYPTO_DER_TYPE_TAG_OID = 0x06,
    ZCRYPTO_DER_TYPE_TAG_SEQ = 0x30,
    ZCRYPTO_DER_TAG_CTX_CONSTRUCTED = 0xa0, // | n for context tag n
};

typedef int (*ZCryptoDERDecodeCb)(void *opaque, const uint8_t *value, size_t vlen, Error **errp);

int zcrypto_der_decode_int(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp);
int zcrypto_der_decode_seq(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp);
int zcrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb,
                                 void *opaque, Error **errp);
int zcrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb,
                               void *opaque, Error **errp);
int zcrypto_der_decode_oid(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp);
int zcrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id,
                               ZCryptoDERDecodeCb cb, void *opaque, Error **errp);

struct ZCryptoDerEncodeNode {
    uint8_t tag = 0;
    ZCryptoDerEncodeNode *parent = nullptr;
    ZCryptoDerEncodeNode *next = nullptr; // creation order
    const uint8_t *data = nullptr;        // null for a SEQUENCE
    size_t dlen = 0; // content length; for a SEQUENCE its children's encoded sizes
};

struct ZCryptoEncodeContext {
    ZCryptoDerEncodeNode root; // its dlen is the total encoded size
    ZCryptoDerEncodeNode *current_parent = nullptr;
    ZCryptoDerEncodeNode *tail = nullptr;
};

ZCryptoEncodeContext *zcrypto_der_encode_ctx_new(void);
void zcrypto_der_encode_seq_begin(ZCryptoEncodeContext *ctx);
void zcrypto_der_encode_seq_end(ZCryptoEncodeContext *ctx);
void zcrypto_der_encode_int(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len);
void zcrypto_der_encode_oid(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len);
void zcrypto_der_encode_octet_str(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len);
void zcrypto_der_encode_null(ZCryptoEncodeContext *ctx);
size_t zcrypto_der_encode_ctx_buffer_len(ZCryptoEncodeContext *ctx);
// DST must hold zcrypto_der_encode_ctx_buffer_len bytes; CTX is freed.
void zcrypto_der_encode_ctx_flush_and_free(ZCryptoEncodeContext *ctx, uint8_t *dst);
