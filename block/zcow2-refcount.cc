// zcow2 reference counts: the entry accessors of the seven widths, the
// in-memory copy of the refcount table, and the write-back of both
// metadata caches.
#include "util/osdep.h"
#include "block/zcow2.h"
#include "block/zcow2-cache.h"
#include "block/block.h"
#include "util/error.h"

namespace
{

uint64_t get_refcount_ro0(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 8] >> (i % 8)) & 0x1;
}
uint64_t get_refcount_ro1(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 4] >> (2 * (i % 4))) & 0x3;
}
uint64_t get_refcount_ro2(const void *a, uint64_t i)
{
    return (static_cast<const uint8_t *>(a)[i / 2] >> (4 * (i % 2))) & 0xf;
}
uint64_t get_refcount_ro3(const void *a, uint64_t i)
{
    return static_cast<const uint8_t *>(a)[i];
}
uint64_t get_refcount_ro4(const void *a, uint64_t i)
{
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t *>(a) + 2 * i, 2);
    return zcow2_be16(v);
}
uint64_t get_refcount_ro5(const void *a, uint64_t i)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(a) + 4 * i, 4);
    return zcow2_be32(v);
}
uint64_t get_refcount_ro6(const void *a, uint64_t i)
{
    uint64_t v;
    memcpy(&v, static_cast<const uint8_t *>(a) + 8 * i, 8);
    return zcow2_be64(v);
}

template <int shift, unsigned mask> void set_sub_byte(void *a, uint64_t i, uint64_t value)
{
    constexpr unsigned per_byte = 8 >> shift;
    assert(!(value >> (1 << shift)));
    uint8_t *p = static_cast<uint8_t *>(a) + i / per_byte;
    unsigned bit = (1 << shift) * (i % per_byte);
    *p = (uint8_t)((*p & ~(mask << bit)) | (value << bit));
}
void set_refcount_ro0(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<0, 0x1>(a, i, v);
}
void set_refcount_ro1(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<1, 0x3>(a, i, v);
}
void set_refcount_ro2(void *a, uint64_t i, uint64_t v)
{
    set_sub_byte<2, 0xf>(a, i, v);
}
void set_refcount_ro3(void *a, uint64_t i, uint64_t v)
{
    assert(!(v >> 8));
    static_cast<uint8_t *>(a)[i] = (uint8_t)v;
}
void set_refcount_ro4(void *a, uint64_t i, uint64_t v)
{
    assert(!(v >> 16));
    uint16_t be = zcow2_be16((uint16_t)v);
    memcpy(static_cast<uint8_t *>(a) + 2 * i, &be, 2);
}
void set_refcount_ro5(void *a, uint64_t i, uint64_t v)
{
    assert(!(v >> 32));
    uint32_t be = zcow2_be32((uint32_t)v);
    memcpy(static_cast<uint8_t *>(a) + 4 * i, &be, 4);
}
void set_refcount_ro6(void *a, uint64_t i, uint64_t v)
{
    uint64_t be = zcow2_be64(v);
    memcpy(static_cast<uint8_t *>(a) + 8 * i, &be, 8);
}

Zcow2GetRefcountFunc *const get_refcount_funcs[] = {
    get_refcount_ro0, get_refcount_ro1, get_refcount_ro2, get_refcount_ro3,
    get_refcount_ro4, get_refcount_ro5, get_refcount_ro6,
};
Zcow2SetRefcountFunc *const set_refcount_funcs[] = {
    set_refcount_ro0, set_refcount_ro1, set_refcount_ro2, set_refcount_ro3,
    set_refcount_ro4, set_refcount_ro5, set_refcount_ro6,
};

} // namespace

int coroutine_fn zcow2_refcount_init(BlockDriverState *bs)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    assert(s->refcount_order >= 0 && s->refcount_order <= ZCOW2_MAX_REFCOUNT_ORDER);
    s->get_refcount = get_refcount_funcs[s->refcount_order];
    s->set_refcount = set_refcount_funcs[s->refcount_order];

    assert(s->refcount_table_size <= INT_MAX / sizeof(uint64_t));
    size_t bytes = (size_t)s->refcount_table_size * sizeof(uint64_t);
    if (s->refcount_table_size == 0) {
        return 0;
    }
    s->refcount_table = static_cast<uint64_t *>(g_try_malloc(bytes));
    if (!s->refcount_table) {
        return -ENOMEM;
    }
    int ret = bdrv_co_pread(bs->file, s->refcount_table_offset, bytes, s->refcount_table, 0);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        s->refcount_table[i] = zcow2_be64(s->refcount_table[i]);
    }
    uint32_t last = s->refcount_table_size - 1;
    while (last > 0 && s->refcount_table[last] < 512) {
        last--;
    }
    s->max_refcount_table_index = last;
    return 0;
}

void zcow2_refcount_close(BlockDriverState *bs)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    g_free(s->refcount_table);
    s->refcount_table = nullptr;
}

int coroutine_fn zcow2_write_caches(BlockDriverState *bs)
{
    BDRVZcow2State *s = static_cast<BDRVZcow2State *>(bs->opaque);
    int ret = s->l2_table_cache ? zcow2_cache_write(bs, s->l2_table_cache) : 0;
    if (ret < 0) {
        return ret;
    }
    if (s->refcount_block_cache) {
        ret = zcow2_cache_write(bs, s->refcount_block_cache);
    }
    return ret < 0 ? ret : 0;
}

int coroutine_fn zcow2_flush_caches(BlockDriverState *bs)
{
    int ret = zcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(bs->file->bs);
}
