// Scatter-gather arrays: plain iovec arrays and ZUVOIOVector, which owns,
// borrows or embeds its elements.  Nothing here copies payload bytes
// except the explicit to/from-buffer copies.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

size_t iov_size(const struct iovec *iov, const unsigned int iov_cnt);

size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes);
size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                       void *buf, size_t bytes);

// Fast path for small copies of a size known at compile time: when the bytes lie wholly inside the
// first element, the call shrinks to one memcpy. A size that is not constant, an empty array or a
// range reaching past element 0 goes to iov_from_buf_full.
static inline size_t iov_from_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                                  const void *buf, size_t bytes)
{
    // The order of the tests matters: iov_cnt guards the read of iov[0], and offset <= iov_len
    // keeps the subtraction from wrapping. With iov_len 16 and offset 12, 4 bytes pass (4 <= 16 -
    // 12) and 8 bytes take the full path; offset 20 is turned away before 16 - 20 could become a
    // huge size_t.
    if (__builtin_constant_p(bytes) && iov_cnt && offset <= iov[0].iov_len &&
        bytes <= iov[0].iov_len - offset) {
        memcpy(static_cast<char *>(iov[0].iov_base) + offset, buf, bytes);
        return bytes;
    }
    return iov_from_buf_full(iov, iov_cnt, offset, buf, bytes);
}

static inline size_t iov_to_buf(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                                void *buf, size_t bytes)
{
    // Same bounds rule as in iov_from_buf, with the copy going out of the element.
    if (__builtin_constant_p(bytes) && iov_cnt && offset <= iov[0].iov_len &&
        bytes <= iov[0].iov_len - offset) {
        memcpy(buf, static_cast<char *>(iov[0].iov_base) + offset, bytes);
        return bytes;
    }
    return iov_to_buf_full(iov, iov_cnt, offset, buf, bytes);
}

size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt, size_t offset, int fillc,
                  size_t bytes);

// Sends or receives exactly the described bytes (fewer when the peer
// shuts down, or when the socket would block after some progress).
ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send);
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *iov,
                                 unsigned iov_cnt, size_t offset, size_t bytes, bool do_send);
#define iov_recv(sockfd, iov, iov_cnt, offset, bytes)                                              \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, false)
#define iov_send(sockfd, iov, iov_cnt, offset, bytes)                                              \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, true)

void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt, FILE *fp, const char *prefix,
                 size_t limit);

unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes);

// Holds one element's address and one saved value, so an undo can restore a single element.
// iov_discard_undo gets nothing else and cannot reach the caller's array pointer or count; the
// caller has to keep those itself.
struct IOVDiscardUndo {
    struct iovec *modified_iov = nullptr;
    struct iovec orig = {};
};

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardUndo *undo);
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardUndo *undo);
void iov_discard_undo(IOVDiscardUndo *undo);

// `size` shares storage with local_iov.iov_len, so an embedded vector
// reads its one element's length as its size.
struct ZUVOIOVector {
    // Points at local_iov of the same object in the embedded form, so a plain struct copy of such
    // a vector would still refer to the source object.
    struct iovec *iov = nullptr;
    int niov = 0;
    union {
        struct {
            // Capacity that zuvo_iovec_add compares with niov; -1 marks the embedded form.
            int nalloc;
            struct iovec local_iov;
        };
        struct {
            // Pushes size onto local_iov.iov_len. With a 4-byte int and 8-byte pointers the pad is
            // 4 + 8 = 12 bytes and alignment moves size to 16; local_iov starts at 8, so its
            // iov_len is at 16 too.
            char __pad[sizeof(int) + offsetof(struct iovec, iov_len)];
            size_t size;
        };
    };
    // Clearing local_iov also makes size 0 through the shared storage.
    ZUVOIOVector() : nalloc(0), local_iov() {}
};
// Stops the build if the two views drift apart, since zuvo_iovec_init_buf sets the size only by
// writing iov_len.
static_assert(offsetof(ZUVOIOVector, size) ==
              offsetof(ZUVOIOVector, local_iov) + offsetof(struct iovec, iov_len));

// Embedded form over one buffer.
static inline void zuvo_iovec_init_buf(ZUVOIOVector *ziov, void *buf, size_t len)
{
    *ziov = ZUVOIOVector();
    ziov->nalloc = -1;
    ziov->iov = &ziov->local_iov;
    ziov->niov = 1;
    ziov->local_iov.iov_base = buf;
    // Also sets ziov->size, which is the same storage.
    ziov->local_iov.iov_len = len;
}

static inline void *zuvo_iovec_buf(ZUVOIOVector *ziov)
{
    // Only the embedded form has one.
    assert(ziov->nalloc == -1 && ziov->iov == &ziov->local_iov);
    return ziov->local_iov.iov_base;
}

void zuvo_iovec_init(ZUVOIOVector *ziov, int alloc_hint);
void zuvo_iovec_init_external(ZUVOIOVector *ziov, struct iovec *iov, int niov);
void zuvo_iovec_init_slice(ZUVOIOVector *ziov, ZUVOIOVector *source, size_t offset, size_t len);
int zuvo_iovec_subvec_niov(ZUVOIOVector *ziov, size_t offset, size_t len);
struct iovec *zuvo_iovec_slice(ZUVOIOVector *ziov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov);
// Makes room for one more element (a vector over outside elements has none).
void zuvo_iovec_grow(ZUVOIOVector *ziov);
// Appends one element that refers to base without copying the bytes, and keeps size equal to the
// sum of the lengths.
static inline void zuvo_iovec_add(ZUVOIOVector *ziov, void *base, size_t len)
{
    // Room is made before the store because iov[niov] would otherwise lie past the array. With
    // nalloc 4, the fourth element goes straight into slot 3 and the fifth calls zuvo_iovec_grow
    // first. An embedded vector (niov 1, nalloc -1) goes there at once.
    if (ziov->niov >= ziov->nalloc) [[unlikely]] {
        zuvo_iovec_grow(ziov);
    }
    ziov->iov[ziov->niov].iov_base = base;
    ziov->iov[ziov->niov].iov_len = len;
    ziov->size += len;
    ++ziov->niov;
}
void zuvo_iovec_concat(ZUVOIOVector *dst, ZUVOIOVector *src, size_t soffset, size_t sbytes);
size_t zuvo_iovec_concat_iov(ZUVOIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes);
bool zuvo_iovec_is_zero(ZUVOIOVector *ziov, size_t offset, size_t bytes);
void zuvo_iovec_destroy(ZUVOIOVector *ziov);
static inline void zuvo_iovec_reset(ZUVOIOVector *ziov)
{
    // In the embedded form, clearing size would overwrite the length of its own element. For the
    // others, iov and nalloc stay as they are, so later adds reuse the same array.
    assert(ziov->nalloc != -1);
    ziov->niov = 0;
    ziov->size = 0;
}
size_t zuvo_iovec_to_buf(ZUVOIOVector *ziov, size_t offset, void *buf, size_t bytes);
size_t zuvo_iovec_from_buf(ZUVOIOVector *ziov, size_t offset, const void *buf, size_t bytes);
size_t zuvo_iovec_memset(ZUVOIOVector *ziov, size_t offset, int fillc, size_t bytes);
ssize_t zuvo_iovec_compare(ZUVOIOVector *a, ZUVOIOVector *b);
void zuvo_iovec_clone(ZUVOIOVector *dest, const ZUVOIOVector *src, void *buf);
void zuvo_iovec_discard_back(ZUVOIOVector *ziov, size_t bytes);
