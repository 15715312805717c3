// Byte FIFO.  Every count a caller passes is checked against what the ring
// holds: device models feed it lengths that come from the guest.
#include "util/osdep.h"
#include "util/fifo8.h"
#include "util/error.h"

// Keeps bytes in a ring described by head, the oldest byte, and num, the bytes held; the write
// position is derived as (head + num) % capacity. A bulk transfer takes at most two copies, one up
// to the end of the buffer and one from its start. Reads that peek and reads that pop share one
// helper, which differs only in whether head and num move. Asking for more than the ring holds, or
// pushing more than fits, fails an assertion.
static_assert(std::is_standard_layout_v<Fifo8>);

void fifo8_create(Fifo8 *fifo, uint32_t capacity)
{
    fifo->data = g_new(uint8_t, capacity);
    fifo->capacity = capacity;
    fifo->head = 0;
    fifo->num = 0;
}

void fifo8_destroy(Fifo8 *fifo)
{
    g_free(fifo->data);
    // capacity and num keep their old values, so the ring must go through fifo8_create before it
    // is used again.
    fifo->data = nullptr;
}

void fifo8_reset(Fifo8 *fifo)
{
    fifo->num = 0;
    fifo->head = 0;
}

void fifo8_push(Fifo8 *fifo, uint8_t data)
{
    assert(fifo->num < fifo->capacity);
    fifo->data[(fifo->head + fifo->num) % fifo->capacity] = data;
    fifo->num++;
}

void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t len)
{
    // Widened so that a huge count cannot wrap the sum past the check.
    const uint64_t num = len;
    assert(fifo->num + num <= fifo->capacity);
    // Leaving early also keeps a ring of capacity 0 away from the modulo below.
    if (num == 0) {
        return;
    }
    // With capacity 8, head 6, num 1 and len 4, start is 7: one byte goes to slot 7, the other
    // three to slots 0 to 2.
    uint32_t start = (fifo->head + fifo->num) % fifo->capacity;
    uint32_t first = MIN(len, fifo->capacity - start);
    memcpy(&fifo->data[start], data, first);
    if (first < len) {
        memcpy(&fifo->data[0], data + first, len - first);
    }
    fifo->num += len;
}

uint8_t fifo8_pop(Fifo8 *fifo)
{
    assert(fifo->num > 0);
    uint8_t ret = fifo->data[fifo->head];
    fifo->head = (fifo->head + 1) % fifo->capacity;
    fifo->num--;
    return ret;
}

uint8_t fifo8_peek(Fifo8 *fifo)
{
    assert(fifo->num > 0);
    return fifo->data[fifo->head];
}

// The run of up to MAX contiguous bytes SKIP bytes past the head; popping
// consumes it.
static const uint8_t *fifo8_peekpop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t skip,
                                           uint32_t *numptr, bool do_pop)
{
    assert(max > 0 && max <= fifo->num);
    // The subtraction cannot wrap, because the line above has established max <= num.
    assert(skip <= fifo->num - max);
    uint32_t pos = (fifo->head + skip) % fifo->capacity;
    // With capacity 8, head 6 and max 5 this gives 2, the bytes in slots 6 and 7; the caller has
    // to ask again for the rest.
    uint32_t num = MIN(fifo->capacity - pos, max);
    const uint8_t *ret = &fifo->data[pos];

    if (do_pop) {
        // Popping callers pass a skip of 0, so head moves over exactly the bytes taken off num.
        // The bytes stay in place until a later push overwrites them.
        fifo->head = (pos + num) % fifo->capacity;
        fifo->num -= num;
    }
    if (numptr) {
        *numptr = num;
    }
    return ret;
}

const uint8_t *fifo8_peek_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr)
{
    return fifo8_peekpop_bufptr(fifo, max, 0, numptr, false);
}

const uint8_t *fifo8_pop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr)
{
    return fifo8_peekpop_bufptr(fifo, max, 0, numptr, true);
}

static uint32_t fifo8_peekpop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen, bool do_pop)
{
    if (destlen == 0) {
        return 0;
    }
    uint32_t len = destlen;
    uint32_t n1;
    const uint8_t *buf = fifo8_peekpop_bufptr(fifo, len, 0, &n1, do_pop);
    if (dest) {
        memcpy(dest, buf, n1);
    }

    // Add FIFO wraparound if needed.
    len -= n1;
    // A pop has already taken n1 off the used count, while a peek has not, so only the peek
    // subtracts it.
    len = MIN(len, fifo8_num_used(fifo) - (do_pop ? 0 : n1));
    if (len) {
        uint32_t n2;
        // After a pop the rest starts at the new head; after a peek it lies n1 bytes past the
        // unchanged one.
        buf = fifo8_peekpop_bufptr(fifo, len, do_pop ? 0 : n1, &n2, do_pop);
        if (dest) {
            memcpy(&dest[n1], buf, n2);
        }
        n1 += n2;
    }
    return n1;
}

uint32_t fifo8_pop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen)
{
    return fifo8_peekpop_buf(fifo, dest, destlen, true);
}

uint32_t fifo8_peek_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen)
{
    return fifo8_peekpop_buf(fifo, dest, destlen, false);
}

void fifo8_drop(Fifo8 *fifo, uint32_t len)
{
    // A null destination makes the pop skip the copying and only advance the ring.
    len -= fifo8_pop_buf(fifo, nullptr, len);
    assert(len == 0);
}

bool fifo8_is_empty(Fifo8 *fifo)
{
    return fifo->num == 0;
}

bool fifo8_is_full(Fifo8 *fifo)
{
    return fifo->num == fifo->capacity;
}

uint32_t fifo8_num_free(Fifo8 *fifo)
{
    return fifo->capacity - fifo->num;
}

uint32_t fifo8_num_used(Fifo8 *fifo)
{
    return fifo->num;
}

// capacity is not among the fields: the ring must have been created with its size before loading,
// and data is sized by it.
static const VMStateField vmstate_fifo8_fields[] = {
    VMSTATE_VBUFFER_UINT32(data, Fifo8, 1, capacity),
    VMSTATE_UINT32(head, Fifo8),
    VMSTATE_UINT32(num, Fifo8),
    VMSTATE_END_OF_LIST(),
};

// A loaded ring must describe bytes inside its own buffer: every later push
// and pop indexes it with head and num.
static bool fifo8_post_load(void *opaque, int, Error **errp)
{
    Fifo8 *fifo = static_cast<Fifo8 *>(opaque);
    // A count equal to the capacity is a full ring and passes; head must be strictly below, which
    // also refuses a capacity of 0.
    if (fifo->head >= fifo->capacity || fifo->num > fifo->capacity) {
        error_setg(errp, "Fifo8: loaded head %" PRIu32 " and count %" PRIu32
                         " do not fit a capacity of %" PRIu32,
                   fifo->head, fifo->num, fifo->capacity);
        return false;
    }
    return true;
}

const VMStateDescription vmstate_fifo8 = {
    .name = "Fifo8",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = fifo8_post_load,
    .fields = vmstate_fifo8_fields,
};
