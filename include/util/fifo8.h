// Fixed-capacity byte ring for the byte queues of device models and
// terminals, with its device-state description.  No locking: each FIFO
// belongs to one device or one thread.
#pragma once

#include "util/osdep.h"
#include "migration/vmstate.h"

// The NUM bytes from HEAD on (wrapping at CAPACITY) are stored.
typedef struct Fifo8 {
    uint8_t *data = nullptr;
    uint32_t capacity = 0;
    uint32_t head = 0;
    uint32_t num = 0;
} Fifo8;

void fifo8_create(Fifo8 *fifo, uint32_t capacity);
void fifo8_destroy(Fifo8 *fifo);
void fifo8_reset(Fifo8 *fifo);

void fifo8_push(Fifo8 *fifo, uint8_t data);
void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t num);
uint8_t fifo8_pop(Fifo8 *fifo);
uint8_t fifo8_peek(Fifo8 *fifo);

// The oldest bytes that are contiguous in memory, at most MAX (0 < MAX <=
// num); *NUMP (when given) receives how many.  The pointer stays valid until
// the next push.
const uint8_t *fifo8_pop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr);
const uint8_t *fifo8_peek_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr);

// Copy DESTLEN bytes (to DEST when it is not null) across the wrap.
uint32_t fifo8_pop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen);
uint32_t fifo8_peek_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen);
void fifo8_drop(Fifo8 *fifo, uint32_t len);

bool fifo8_is_empty(Fifo8 *fifo);
bool fifo8_is_full(Fifo8 *fifo);
uint32_t fifo8_num_free(Fifo8 *fifo);
uint32_t fifo8_num_used(Fifo8 *fifo);

extern const VMStateDescription vmstate_fifo8;

// Row embedding a Fifo8 member in a device's own description.
#define VMSTATE_FIFO8(field_, state_)                                                      \
    VMStateField                                                                           \
    {                                                                                      \
        .name = #field_, .offset = offsetof(state_, field_), .size = sizeof(Fifo8),        \
        .flags = VMS_STRUCT, .vmsd = &vmstate_fifo8,                                       \
    }
