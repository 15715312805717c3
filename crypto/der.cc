// DER elements: the definite-length forms only, tags of one byte.
#include "util/osdep.h"

#include "crypto/der.h"
#include "util/error.h"

#include <climits>

namespace
{

// Reads one element of tag TAG; see der.h for the cursor rules.
int der_decode_tlv(uint8_t tag, const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb,
                   void *opaque, Error **errp)
{
    // Works on copies of the cursor, so a failure leaves the caller's position where it was.
    const uint8_t *p = *data;
    size_t left = *dlen;

    if (left < 1) {
        error_setg(errp, "Need more data");
        return -1;
    }
    if (p[0] != tag) {
        error_setg(errp, "Unexpected tag: expected: %u, actual: %u", unsigned(tag), unsigned(p[0]));
        return -1;
    }
    p++, left--;
    if (left < 1) {
        error_setg(errp, "Need more data");
        return -1;
    }
    uint8_t byte = *p++;
    left--;

    size_t len;
    // This byte would start content of unknown length, ended by a marker, which DER forbids.
    if (byte == 0x80) {
        error_setg(errp, "Only definite length format is allowed");
        return -1;
    }
    // Short form: the byte is the length itself, from 0 to 127.
    if (byte < 0x80) {
        len = byte;
        if (len > left) {
            error_setg(errp, "Invalid content length: %u", unsigned(len));
            return -1;
        }
    } else {
        // Long form: the low seven bits count the length bytes that follow. The limit of 8 is what
        // fits in wide.
        unsigned count = byte & 0x7f;
        if (count > 8) {
            error_setg(errp, "Invalid byte count of content length: %u", count);
            return -1;
        }
        if (count > left) {
            error_setg(errp, "Invalid content length: %u", count);
            return -1;
        }
        // Big-endian: the field 82 01 2c has count 2 and builds 0x01, then 0x012c, which is 300.
        uint64_t wide = 0;
        for (unsigned i = 0; i < count; i++) {
            wide = wide << 8 | *p++;
        }
        left -= count;
        // Compared while still 64 bits wide, so a huge length can't be cut to a small one where
        // size_t is narrower.
        if (wide > left) {
            error_setg(errp, "Invalid content length: %zu", size_t(wide));
            return -1;
        }
        len = size_t(wide);
    }
    // The length is also the return value, an int in which negative means failure.
    if (len > size_t(INT_MAX)) {
        error_setg(errp, "Invalid content length: %zu", len);
        return -1;
    }
    // The callback sees the content inside the caller's buffer, not a copy. If it fails, the
    // element isn't consumed.
    if (cb && cb(opaque, p, len, errp) != 0) {
        return -1;
    }
    *data = p + len;
    *dlen = left - len;
    // Empty content gives 0, which is a success, so callers must test for a negative value.
    return int(len);
}

// Bytes of the length field for content of LEN bytes.
size_t der_length_size(size_t len)
{
    // One byte up to 127; above that, the count byte and one for each significant byte of the
    // length: 300 gives 1 + 2 = 3.
    size_t n = 1;
    if (len >= 0x80) {
        for (size_t rest = len; rest; rest >>= 8) {
            n++;
        }
    }
    return n;
}

// Tag, length field and content: 300 bytes of content take 1 + 3 + 300 = 304.
size_t der_encoded_size(const ZCryptoDerEncodeNode *node)
{
    return 1 + der_length_size(node->dlen) + node->dlen;
}

// Returns the position after the header. It must write exactly what der_encoded_size counted, as
// the caller's buffer is sized from that.
uint8_t *der_write_header(uint8_t *dst, uint8_t tag, size_t len)
{
    *dst++ = tag;
    if (len < 0x80) {
        *dst++ = uint8_t(len);
        return dst;
    }
    size_t n = der_length_size(len) - 1;
    *dst++ = uint8_t(0x80 | n);
    // Highest byte first: for 300, n is 2 and the bytes are 01 and 2c.
    for (size_t i = n; i-- > 0;) {
        *dst++ = uint8_t(len >> (8 * i));
    }
    return dst;
}

// Appends to one flat list in call order, so a sequence stands right before its content and the
// flush needs no recursion. The data is borrowed: it must stay valid and unchanged until the
// flush.
ZCryptoDerEncodeNode *der_add_node(ZCryptoEncodeContext *ctx, uint8_t tag, const uint8_t *data,
                                   size_t dlen)
{
    auto *node = g_new0(ZCryptoDerEncodeNode, 1);
    node->tag = tag;
    node->parent = ctx->current_parent;
    node->data = data;
    node->dlen = dlen;
    ctx->tail->next = node;
    ctx->tail = node;
    return node;
}

void der_encode_prim(ZCryptoEncodeContext *ctx, uint8_t tag, const uint8_t *src, size_t len)
{
    ZCryptoDerEncodeNode *node = der_add_node(ctx, tag, src, len);
    // The length is final for a primitive, so the enclosing sequence, or the root, can count it at
    // once.
    ctx->current_parent->dlen += der_encoded_size(node);
}

} // namespace

int zcrypto_der_decode_int(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp)
{
    return der_decode_tlv(ZCRYPTO_DER_TYPE_TAG_INT, data, dlen, cb, opaque, errp);
}

int zcrypto_der_decode_seq(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp)
{
    return der_decode_tlv(ZCRYPTO_DER_TYPE_TAG_SEQ, data, dlen, cb, opaque, errp);
}

int zcrypto_der_decode_octet_str(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb,
                                 void *opaque, Error **errp)
{
    return der_decode_tlv(ZCRYPTO_DER_TYPE_TAG_OCT_STR, data, dlen, cb, opaque, errp);
}

int zcrypto_der_decode_bit_str(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb,
                               void *opaque, Error **errp)
{
    return der_decode_tlv(ZCRYPTO_DER_TYPE_TAG_BIT_STR, data, dlen, cb, opaque, errp);
}

int zcrypto_der_decode_oid(const uint8_t **data, size_t *dlen, ZCryptoDERDecodeCb cb, void *opaque,
                           Error **errp)
{
    return der_decode_tlv(ZCRYPTO_DER_TYPE_TAG_OID, data, dlen, cb, opaque, errp);
}

// For tag_id 0 to 30, which fit in the tag byte; 31 would announce a longer tag.
int zcrypto_der_decode_ctx_tag(const uint8_t **data, size_t *dlen, int tag_id,
                               ZCryptoDERDecodeCb cb, void *opaque, Error **errp)
{
    return der_decode_tlv(uint8_t(ZCRYPTO_DER_TAG_CTX_CONSTRUCTED | tag_id), data, dlen, cb, opaque,
                          errp);
}

// The root is a node that is never written: it ends the chain of parents and sums up the total
// length. Until the first element it is also the list's tail.
ZCryptoEncodeContext *zcrypto_der_encode_ctx_new(void)
{
    auto *ctx = g_new0(ZCryptoEncodeContext, 1);
    ctx->current_parent = &ctx->root;
    ctx->tail = &ctx->root;
    return ctx;
}

// Adds nothing to the outer length yet, because the size of the header depends on the content
// still to come. Sequences may be nested.
void zcrypto_der_encode_seq_begin(ZCryptoEncodeContext *ctx)
{
    ctx->current_parent = der_add_node(ctx, ZCRYPTO_DER_TYPE_TAG_SEQ, nullptr, 0);
}

void zcrypto_der_encode_seq_end(ZCryptoEncodeContext *ctx)
{
    ZCryptoDerEncodeNode *seq = ctx->current_parent;
    // Catches an end without a begin.
    assert(seq != &ctx->root);
    // The content is complete now, so its full size moves up one level: a sequence with just a
    // null has content of 2 bytes and adds 4 to its parent.
    seq->parent->dlen += der_encoded_size(seq);
    ctx->current_parent = seq->parent;
}

// The bytes go out as given, so src must already be in DER's big-endian, two's-complement form.
void zcrypto_der_encode_int(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len)
{
    der_encode_prim(ctx, ZCRYPTO_DER_TYPE_TAG_INT, src, src_len);
}

void zcrypto_der_encode_oid(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len)
{
    der_encode_prim(ctx, ZCRYPTO_DER_TYPE_TAG_OID, src, src_len);
}

void zcrypto_der_encode_octet_str(ZCryptoEncodeContext *ctx, const uint8_t *src, size_t src_len)
{
    der_encode_prim(ctx, ZCRYPTO_DER_TYPE_TAG_OCT_STR, src, src_len);
}

void zcrypto_der_encode_null(ZCryptoEncodeContext *ctx)
{
    der_encode_prim(ctx, ZCRYPTO_DER_TYPE_TAG_NULL, nullptr, 0);
}

// Correct once all sequences are closed, as an open one isn't counted yet. The buffer for the
// flush needs at least this size.
size_t zcrypto_der_encode_ctx_buffer_len(ZCryptoEncodeContext *ctx)
{
    return ctx->root.dlen;
}

// Ends the context's life: neither it nor its nodes can be used afterwards. The borrowed data
// stays with its owners.
void zcrypto_der_encode_ctx_flush_and_free(ZCryptoEncodeContext *ctx, uint8_t *dst)
{
    // Every sequence must have been closed.
    assert(ctx->current_parent == &ctx->root);
    ZCryptoDerEncodeNode *node = ctx->root.next;
    while (node) {
        dst = der_write_header(dst, node->tag, node->dlen);
        // Sequences and nulls have no data of their own; a sequence's content follows as the next
        // nodes.
        if (node->data) {
            memcpy(dst, node->data, node->dlen);
            dst += node->dlen;
        }
        // Read before the node is freed.
        ZCryptoDerEncodeNode *next = node->next;
        g_free(node);
        node = next;
    }
    g_free(ctx);
}
