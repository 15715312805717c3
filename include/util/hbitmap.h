// Hierarchical bitmap: a flat bottom level of 32-bit words, one bit per
// chunk of 2^granularity items, under six summary levels in which a bit says
// that the word below is non-zero.  Searches skip empty regions a few word
// reads at a time; the count of set bits is kept at all times.  No locking:
// callers serialise all access to one bitmap.
#pragma once

#include "util/osdep.h"

struct Error;

#define BITS_PER_LEVEL 5
#define HBITMAP_LEVELS 7
#define HBITMAP_LOG_MAX_SIZE 34
// The top level's only word always carries this bit: it ends iteration.
#define HBITMAP_SENTINEL (UINT32_C(1) << 31)

typedef struct HBitmap HBitmap;

struct HBitmap {
    uint64_t orig_size = 0;  // in items, as given by the creator
    uint64_t size = 0;       // in bottom-level bits
    uint64_t count = 0;      // set bottom-level bits
    int granularity = 0;
    HBitmap *meta = nullptr;
    uint32_t *levels[HBITMAP_LEVELS] = {};
    uint64_t sizes[HBITMAP_LEVELS] = {};  // words per level
};

// Held by the caller; sees bits cleared after it was positioned, not bits
// set in words it has already loaded.
typedef struct HBitmapIter {
    const HBitmap *hb = nullptr;
    int granularity = 0;
    size_t pos = 0;  // current bottom-level word
    uint32_t cur[HBITMAP_LEVELS] = {};
} HBitmapIter;

HBitmap *hbitmap_alloc(uint64_t size, int granularity);
// As hbitmap_alloc, but the bottom level's words are not cleared first: for
// a bitmap that is loaded whole before any other use (every part of it
// through hbitmap_deserialize_part, _zeroes or _ones, then _finish).
HBitmap *hbitmap_alloc_for_load(uint64_t size, int granularity);
void hbitmap_free(HBitmap *hb);
void hbitmap_truncate(HBitmap *hb, uint64_t size);

void hbitmap_set(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset(HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_reset_all(HBitmap *hb);
bool hbitmap_get(const HBitmap *hb, uint64_t item);
uint64_t hbitmap_count(const HBitmap *hb);
bool hbitmap_empty(const HBitmap *hb);
int hbitmap_granularity(const HBitmap *hb);

int64_t hbitmap_next_dirty(const HBitmap *hb, int64_t start, int64_t count);
int64_t hbitmap_next_zero(const HBitmap *hb, int64_t start, int64_t count);
bool hbitmap_next_dirty_area(const HBitmap *hb, int64_t start, int64_t end,
                             int64_t max_dirty_count, int64_t *dirty_start, int64_t *dirty_count);
bool hbitmap_status(const HBitmap *hb, int64_t start, int64_t count, int64_t *pnum);

void hbitmap_iter_init(HBitmapIter *hbi, const HBitmap *hb, uint64_t first);
int64_t hbitmap_iter_next(HBitmapIter *hbi);

// RESULT = A | B; RESULT is A, B or a bitmap made like A.
void hbitmap_merge(const HBitmap *a, const HBitmap *b, HBitmap *result);

bool hbitmap_is_serializable(const HBitmap *hb);
uint64_t hbitmap_serialization_align(const HBitmap *hb);
uint64_t hbitmap_serialization_size(const HBitmap *hb, uint64_t start, uint64_t count);
void hbitmap_serialize_part(const HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count);
void hbitmap_deserialize_part(HBitmap *hb, uint8_t *buf, uint64_t start, uint64_t count,
                              bool finish);
void hbitmap_deserialize_zeroes(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_ones(HBitmap *hb, uint64_t start, uint64_t count, bool finish);
void hbitmap_deserialize_finish(HBitmap *hb);
// The serialised form of the whole bitmap where the bitmap keeps it: its
// own words on a little-endian host, so that I/O can go straight to and
// from them (none elsewhere).  Bytes read into it are taken up by
// hbitmap_deserialize_part given the same place, without a copy.
uint8_t *hbitmap_serialized_words(HBitmap *hb);

// Lower-case hexadecimal digest of the bottom level; g_free the result.
char *hbitmap_sha256(const HBitmap *bitmap, struct Error **errp);
