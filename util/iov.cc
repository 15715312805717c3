// Scatter-gather helpers over iovec arrays and ZUVOIOVector.
#include "util/osdep.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "util/buffer.h"
#include "util/cutils.h"
#include "util/iov.h"

namespace
{

// Calls OP (element base + offset, length, bytes done so far) for each
// piece of BYTES bytes from byte OFFSET on; returns the bytes covered
// (fewer when the vector ends first).
template <typename Op>
size_t iov_for_each_piece(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                          size_t bytes, Op op)
{
    size_t done = 0;
    // A nonzero OFFSET keeps the loop going even when BYTES is 0, so that the offset is still
    // checked against the vector. With elements of 4 and 4, offset 6 and 1 byte, the first element
    // lowers the offset to 2 and the second yields one piece of length 1.
    for (unsigned int i = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        // The strict comparison sends empty elements, and an offset exactly at an element's end,
        // to the skipping branch.
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            op(static_cast<char *>(iov[i].iov_base) + offset, len, done);
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    // An offset equal to the total size is allowed and covers 0 bytes; one beyond it fails here.
    assert(offset == 0);
    return done;
}

} // namespace

// A result below BYTES means the vector ended first; the rest of BUF was not used.
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes, [buf](char *p, size_t len, size_t done) {
        memcpy(p, static_cast<const char *>(buf) + done, len);
    });
}

size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                       void *buf, size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes, [buf](char *p, size_t len, size_t done) {
        memcpy(static_cast<char *>(buf) + done, p, len);
    });
}

size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt, size_t offset, int fillc,
                  size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes,
                              [fillc](char *p, size_t len, size_t) { memset(p, fillc, len); });
}

size_t iov_size(const struct iovec *iov, const unsigned int iov_cnt)
{
    size_t len = 0;
    for (unsigned int i = 0; i < iov_cnt; i++) {
        len += iov[i].iov_len;
    }
    return len;
}

namespace
{

// Element by element; stops at a zero result or an error (-1 only when
// nothing moved in this call).
ssize_t do_send_recv(int sockfd, int flags, struct iovec *iov, unsigned iov_cnt, bool do_send)
{
    ssize_t ret = 0;
    unsigned i = 0;
    size_t off = 0;
    while (i < iov_cnt) {
        char *p = static_cast<char *>(iov[i].iov_base) + off;
        size_t left = iov[i].iov_len - off;
        ssize_t r = do_send ? send(sockfd, p, left, flags) : recv(sockfd, p, left, flags);
        if (r > 0) {
            ret += r;
            off += size_t(r);
            // After a partial transfer the same element is tried again from OFF; only a finished
            // one moves the index on.
            if (off == iov[i].iov_len) {
                i++;
                off = 0;
            }
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            // Bytes already moved take precedence over the error, or the caller would lose count
            // of them. The caller's next attempt meets the error again if it persists.
            return ret == 0 ? -1 : ret;
        }
    }
    return ret;
}

} // namespace

// Loops until BYTES have moved, the peer closes or an error occurs. The result may be short after
// a close, or when a non-blocking socket would block after some progress. Other errors give -1
// even if earlier bytes were transferred.
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *_iov,
                                 unsigned iov_cnt, size_t offset, size_t bytes, bool do_send)
{
    if (bytes == 0) {
        return 0;
    }
    // Work on a private copy trimmed to the wanted bytes: the caller's
    // array stays intact, and what is left after the progress offset is
    // exactly what remains to transfer.
    std::vector<struct iovec> local(iov_cnt);
    struct iovec *iov = local.data();
    // IOV_CNT now counts the trimmed copy. iov_copy leaves out empty elements here, so no
    // zero-length request is made whose zero result would look like a shutdown.
    iov_cnt = iov_copy(iov, iov_cnt, _iov, iov_cnt, offset, bytes);
    ssize_t total = 0;
    size_t progress = 0;
    while (bytes > 0) {
        unsigned si = 0;
        // Turns the running total into an element and an offset inside it: with lengths 4 and 6,
        // progress 5 gives element 1 and skip 1.
        size_t skip = progress;
        while (si < iov_cnt && skip >= iov[si].iov_len) {
            skip -= iov[si].iov_len;
            si++;
        }
        g_assert(si < iov_cnt); // bytes remain, so an element must too
        struct iovec *cur = &iov[si];
        cur->iov_base = static_cast<char *>(cur->iov_base) + skip;
        cur->iov_len -= skip;
        ssize_t r = do_send_recv(sockfd, sockflags, cur, iov_cnt - si, do_send);
        // PROGRESS is measured from the start of the untrimmed copy, so the element must get its
        // full extent back before the next round; otherwise the skipped bytes would be counted
        // twice.
        cur->iov_base = static_cast<char *>(cur->iov_base) - skip;
        cur->iov_len += skip;
        if (r < 0) {
            // do_send_recv retries EINTR itself.
            assert(errno != EINTR);
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && total > 0) {
                return total;
            }
            return -1;
        }
        if (r == 0) {
            break; // orderly shutdown by the peer
        }
        progress += size_t(r);
        total += r;
        bytes -= size_t(r);
    }
    return total;
}

ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send)
{
    return iov_send_recv_with_flags(sockfd, 0, iov, iov_cnt, offset, bytes, do_send);
}

// Flattens at most LIMIT bytes into a temporary buffer, which g_autofree releases on return.
void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt, FILE *fp, const char *prefix,
                 size_t limit)
{
    size_t size = MIN(iov_size(iov, iov_cnt), limit);
    // g_malloc(0) returns null, so at least one byte is requested.
    g_autofree char *buf = static_cast<char *>(g_malloc(size ? size : 1));
    iov_to_buf(iov, iov_cnt, 0, buf, size);
    zuvo_hexdump(fp, prefix, buf, size);
}

// Copies element descriptions, not data: DST_IOV points into the same memory. Elements of 4 and 4
// with offset 2 and 4 bytes give two entries of length 2. The result is the number of entries
// filled; a full DST_IOV ends the copy early.
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes)
{
    unsigned j = 0;
    for (unsigned i = 0; i < iov_cnt && j < dst_iov_cnt && (offset || bytes); i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        size_t len = MIN(bytes, iov[i].iov_len - offset);
        dst_iov[j].iov_base = static_cast<char *>(iov[i].iov_base) + offset;
        dst_iov[j].iov_len = len;
        j++;
        bytes -= len;
        offset = 0;
    }
    assert(offset == 0);
    return j;
}

// Drops BYTES from the front by advancing *IOV, lowering *IOV_CNT and trimming at most one element
// in place. With lengths 4 and 6, dropping 5 leaves one element of length 5 that starts a byte
// later. Returns the bytes dropped, fewer than asked when the vector is shorter.
size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardUndo *undo)
{
    size_t total = 0;
    if (undo) {
        undo->modified_iov = nullptr;
    }
    struct iovec *cur;
    for (cur = *iov; *iov_cnt > 0; cur++) {
        // A fully covered element goes to the branch below and is removed, not left behind with
        // length zero.
        if (cur->iov_len > bytes) {
            // Saved before the trim. Only one element's contents can change, so a single copy is
            // enough to undo it.
            if (undo) {
                undo->modified_iov = cur;
                undo->orig = *cur;
            }
            cur->iov_base = static_cast<char *>(cur->iov_base) + bytes;
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        *iov_cnt -= 1;
    }
    *iov = cur;
    return total;
}

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_front_undoable(iov, iov_cnt, bytes, nullptr);
}

// The mirror image at the tail: the array start stays put and only the count and one length
// change. With lengths 4 and 6, dropping 7 removes the last element and shortens the first to 3.
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardUndo *undo)
{
    size_t total = 0;
    if (undo) {
        undo->modified_iov = nullptr;
    }
    // With no elements there is no last one to point at.
    if (*iov_cnt == 0) {
        return 0;
    }
    struct iovec *cur = iov + (*iov_cnt - 1);
    while (*iov_cnt > 0) {
        if (cur->iov_len > bytes) {
            if (undo) {
                undo->modified_iov = cur;
                undo->orig = *cur;
            }
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        cur--;
        *iov_cnt -= 1;
    }
    return total;
}

size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_back_undoable(iov, iov_cnt, bytes, nullptr);
}

// Puts back the trimmed element's contents only. The caller must restore its own array pointer and
// count, and the array must still exist. Does nothing when no element was trimmed.
void iov_discard_undo(IOVDiscardUndo *undo)
{
    if (undo->modified_iov) {
        *undo->modified_iov = undo->orig;
    }
}

// A non-negative nalloc marks an array that the vector owns and may grow. A hint of 0 is fine:
// g_new then gives null and zuvo_iovec_grow allocates later.
void zuvo_iovec_init(ZUVOIOVector *ziov, int alloc_hint)
{
    *ziov = ZUVOIOVector();
    ziov->iov = g_new(struct iovec, alloc_hint);
    ziov->niov = 0;
    ziov->nalloc = alloc_hint;
    ziov->size = 0;
}

// Borrows the caller's array. The nalloc of -1 forbids appending and tells zuvo_iovec_destroy not
// to free it, so the array must outlive its use here.
void zuvo_iovec_init_external(ZUVOIOVector *ziov, struct iovec *iov, int niov)
{
    *ziov = ZUVOIOVector();
    ziov->iov = iov;
    ziov->niov = niov;
    ziov->nalloc = -1;
    ziov->size = 0;
    for (int i = 0; i < niov; i++) {
        ziov->size += iov[i].iov_len;
    }
}

// Called only when the array is full. The added 1 lets growth start from nothing: 0, 1, 3, 7. The
// array may move, so pointers to its elements do not survive this call.
void zuvo_iovec_grow(ZUVOIOVector *ziov)
{
    g_assert(ziov->nalloc != -1);
    assert(ziov->niov == ziov->nalloc);
    ziov->nalloc = 2 * ziov->nalloc + 1;
    ziov->iov = g_renew(struct iovec, ziov->iov, ziov->nalloc);
}

// Appends references to the source's memory without copying the data, so those buffers must stay
// valid as long as DST uses them. Returns the bytes added, fewer when the source ends first. With
// SBYTES of 0 neither DST nor the offset is checked.
size_t zuvo_iovec_concat_iov(ZUVOIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes)
{
    if (!sbytes) {
        return 0;
    }
    g_assert(dst->nalloc != -1);
    size_t done = 0;
    for (unsigned i = 0; i < src_cnt && done < sbytes; i++) {
        if (soffset < src_iov[i].iov_len) {
            size_t len = MIN(src_iov[i].iov_len - soffset, sbytes - done);
            zuvo_iovec_add(dst, static_cast<char *>(src_iov[i].iov_base) + soffset, len);
            done += len;
            soffset = 0;
        } else {
            soffset -= src_iov[i].iov_len;
        }
    }
    assert(soffset == 0); // offset beyond the end of the source
    return done;
}

void zuvo_iovec_concat(ZUVOIOVector *dst, ZUVOIOVector *src, size_t soffset, size_t sbytes)
{
    zuvo_iovec_concat_iov(dst, src->iov, unsigned(src->niov), soffset, sbytes);
}

namespace
{

// Skips whole elements while OFFSET covers them; *REMAINING_OFFSET is the
// rest inside the element returned.
struct iovec *iov_skip_offset(struct iovec *iov, size_t offset, size_t *remaining_offset)
{
    // Testing OFFSET first avoids reading an element once nothing is left to skip, when IOV may be
    // one past the end. No count is passed, so callers must keep OFFSET within the vector.
    while (offset > 0 && offset >= iov->iov_len) {
        offset -= iov->iov_len;
        iov++;
    }
    *remaining_offset = offset;
    return iov;
}

} // namespace

// Finds the elements covering a range and returns a pointer into ZIOV's own array. *HEAD is what
// to skip in the first element and *TAIL what to drop from the last. With three elements of 4,
// offset 2 and length 5 give head 2, tail 1 and two elements.
struct iovec *zuvo_iovec_slice(ZUVOIOVector *ziov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov)
{
    assert(offset + len <= ziov->size);
    struct iovec *iov = iov_skip_offset(ziov->iov, offset, head);
    // The second walk starts at the beginning of the first element, so the skipped head counts
    // towards the distance.
    size_t rest = *head + len;
    struct iovec *end = iov_skip_offset(iov, rest, tail);
    // A nonzero remainder means the range ends inside END: turn bytes used into bytes left over,
    // and include that element. On a boundary END is already one past the last element and the
    // tail stays 0.
    if (*tail > 0) {
        assert(*tail < end->iov_len);
        *tail = end->iov_len - *tail;
        end++;
    }
    *niov = int(end - iov);
    return iov;
}

int zuvo_iovec_subvec_niov(ZUVOIOVector *ziov, size_t offset, size_t len)
{
    size_t head, tail;
    int niov;
    zuvo_iovec_slice(ziov, offset, len, &head, &tail, &niov);
    return niov;
}

void zuvo_iovec_init_slice(ZUVOIOVector *ziov, ZUVOIOVector *source, size_t offset, size_t len)
{
    size_t head, tail;
    int niov;
    // Compared by subtraction, so a huge OFFSET plus LEN cannot wrap round and pass.
    assert(source->size >= len);
    assert(source->size - len >= offset);
    struct iovec *slice = zuvo_iovec_slice(source, offset, len, &head, &tail, &niov);
    // The addresses handed on lie inside SOURCE's buffers; no data is copied. An empty range on an
    // element boundary has niov 0 and takes the other branch, where the concat returns at once.
    if (niov == 1) {
        zuvo_iovec_init_buf(ziov, static_cast<char *>(slice->iov_base) + head, len);
    } else {
        zuvo_iovec_init(ziov, niov);
        zuvo_iovec_concat_iov(ziov, slice, unsigned(niov), head, len);
    }
}

// Stops at the first piece that holds a nonzero byte; an empty range counts as zero.
bool zuvo_iovec_is_zero(ZUVOIOVector *ziov, size_t offset, size_t bytes)
{
    size_t current_offset;
    assert(offset + bytes <= ziov->size);
    struct iovec *iov = iov_skip_offset(ziov->iov, offset, &current_offset);
    while (bytes) {
        const char *base = static_cast<const char *>(iov->iov_base) + current_offset;
        size_t len = MIN(iov->iov_len - current_offset, bytes);
        if (!buffer_is_zero(base, len)) {
            return false;
        }
        // Only the first element can start part-way in.
        current_offset = 0;
        bytes -= len;
        iov++;
    }
    return true;
}

// Frees the element array if the vector owns it, but not the buffers its elements point to. The
// reset drops the old pointer.
void zuvo_iovec_destroy(ZUVOIOVector *ziov)
{
    if (ziov->nalloc != -1) {
        g_free(ziov->iov);
    }
    *ziov = ZUVOIOVector();
}

size_t zuvo_iovec_to_buf(ZUVOIOVector *ziov, size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf(ziov->iov, unsigned(ziov->niov), offset, buf, bytes);
}

size_t zuvo_iovec_from_buf(ZUVOIOVector *ziov, size_t offset, const void *buf, size_t bytes)
{
    return iov_from_buf(ziov->iov, unsigned(ziov->niov), offset, buf, bytes);
}

size_t zuvo_iovec_memset(ZUVOIOVector *ziov, size_t offset, int fillc, size_t bytes)
{
    return iov_memset(ziov->iov, unsigned(ziov->niov), offset, fillc, bytes);
}

// Returns the byte offset of the first difference, or -1 when the contents are equal. Both vectors
// must have the same element lengths: with 4 and 4, a difference at byte 1 of the second element
// gives 5.
ssize_t zuvo_iovec_compare(ZUVOIOVector *a, ZUVOIOVector *b)
{
    assert(a->niov == b->niov);
    ssize_t offset = 0;
    for (int i = 0; i < a->niov; i++) {
        assert(a->iov[i].iov_len == b->iov[i].iov_len);
        const auto *p = static_cast<const uint8_t *>(a->iov[i].iov_base);
        const auto *q = static_cast<const uint8_t *>(b->iov[i].iov_base);
        // Equal buffers are the common case: memcmp, and only then the byte.
        if (memcmp(p, q, a->iov[i].iov_len)) {
            for (size_t len = 0; len < a->iov[i].iov_len; len++) {
                if (p[len] != q[len]) {
                    return offset + ssize_t(len);
                }
            }
        }
        offset += ssize_t(a->iov[i].iov_len);
    }
    return -1;
}

// Appends to DEST elements that lay out BUF as SRC lays out its memory, overlaps included; the
// data itself is not copied. DEST must be initialised and able to grow, and BUF must hold the
// distinct bytes SRC covers, for which src->size is enough.
void zuvo_iovec_clone(ZUVOIOVector *dest, const ZUVOIOVector *src, void *buf)
{
    struct Sortelem {
        int src_index;
        struct iovec *src_iov;
        void *dest_base;
    };
    std::vector<Sortelem> sortelems(size_t(src->niov));
    for (int i = 0; i < src->niov; i++) {
        sortelems[size_t(i)] = {i, &src->iov[i], nullptr};
    }
    // In address order, each element's overlap can be found by comparing it with the furthest end
    // seen so far.
    std::sort(sortelems.begin(), sortelems.end(), [](const Sortelem &a, const Sortelem &b) {
        return uintptr_t(a.src_iov->iov_base) < uintptr_t(b.src_iov->iov_base);
    });
    uintptr_t last_end = 0;
    char *pos = static_cast<char *>(buf);
    for (Sortelem &e : sortelems) {
        uintptr_t base = uintptr_t(e.src_iov->iov_base);
        size_t len = e.src_iov->iov_len;
        size_t rewind = 0;
        if (base < last_end) {
            rewind = last_end - base;
        }
        // POS is where the next new byte goes; stepping back by the overlap makes shared bytes
        // share space again. For addresses 100 and 104, both of length 8, the second has rewind 4
        // and lands at BUF + 4, and POS ends at BUF + 12.
        e.dest_base = pos - rewind;
        // An element wholly inside earlier ones has a rewind of at least its length and uses no
        // new space.
        pos += len - MIN(rewind, len);
        last_end = MAX(last_end, base + len);
    }
    // Back to the source order, since elements are appended one after another and DEST must match
    // SRC index by index.
    std::sort(sortelems.begin(), sortelems.end(),
              [](const Sortelem &a, const Sortelem &b) { return a.src_index < b.src_index; });
    for (Sortelem &e : sortelems) {
        zuvo_iovec_add(dest, e.dest_base, e.src_iov->iov_len);
    }
}

// Trims the element array in place, so for an external vector the caller's own array changes too.
// Both niov and size are updated to keep them in step with the elements; the array's allocation is
// left as it is.
void zuvo_iovec_discard_back(ZUVOIOVector *ziov, size_t bytes)
{
    assert(ziov->size >= bytes);
    unsigned int niov = unsigned(ziov->niov);
    size_t total = iov_discard_back(ziov->iov, &niov, bytes);
    assert(total == bytes);
    ziov->niov = int(niov);
    ziov->size -= bytes;
}
