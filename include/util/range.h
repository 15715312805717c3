// Inclusive 64-bit intervals that can describe the whole 64-bit space and
// the empty interval (lob == upb + 1) without overflow, and a sorted,
// merging GLib list of them.
#pragma once

#include "util/osdep.h"

typedef struct Range {
    uint64_t lob = 0;  // lowest address, inclusive
    uint64_t upb = 0;  // highest address, inclusive
} Range;

static inline void range_invariant(const Range *range)
{
    assert(range->lob <= range->upb || range->lob == range->upb + 1);
}

static inline bool range_is_empty(const Range *range)
{
    range_invariant(range);
    return range->lob > range->upb;
}

static inline bool range_contains(const Range *range, uint64_t val)
{
    range_invariant(range);
    return val >= range->lob && val <= range->upb;
}

static inline void range_set_bounds(Range *range, uint64_t lob, uint64_t upb)
{
    range->lob = lob;
    range->upb = upb;
    assert(!range_is_empty(range));
}

static inline uint64_t range_lob(Range *range)
{
    assert(!range_is_empty(range));
    return range->lob;
}

static inline uint64_t range_upb(Range *range)
{
    assert(!range_is_empty(range));
    return range->upb;
}

// The smallest range covering both.
static inline void range_extend(Range *range, Range *extend_by)
{
    if (range_is_empty(extend_by)) {
        return;
    }
    if (range_is_empty(range)) {
        *range = *extend_by;
        return;
    }
    if (range->lob > extend_by->lob) {
        range->lob = extend_by->lob;
    }
    if (range->upb < extend_by->upb) {
        range->upb = extend_by->upb;
    }
    range_invariant(range);
}

// -1: A lies below B with a gap; 1: above with a gap; 0: overlap or touch.
int range_compare(Range *a, Range *b);

// Inserts DATA (owned by the list from then on), merging neighbours.
GList *range_list_insert(GList *list, Range *data);

// Appends to *OUT_RANGES the parts of [low, high] that IN_RANGES misses.
void range_inverse_array(GList *in_ranges, GList **out_ranges, uint64_t low, uint64_t high);
