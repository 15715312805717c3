// The generic field kinds of device-state descriptions: integers and
// booleans in big-endian order, the equality and range checks, raw and
// unused buffers, and timers saved as their expiry time.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/timer.h"

namespace
{

// Plain integers: SIZE bytes, most significant first.
template <typename T>
bool save_int(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    T v;
    memcpy(&v, pv, sizeof(T));
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (int shift = (int)sizeof(T) * 8 - 8; shift >= 0; shift -= 8) {
        zuvo_put_byte(f, (int)((uint64_t)u >> shift));
    }
    return true;
}

template <typename T> T get_int(ZUVOFile *f)
{
    uint64_t u = 0;
    for (size_t i = 0; i < sizeof(T); i++) {
        u = (u << 8) | (uint64_t)zuvo_get_byte(f);
    }
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(u));
}

template <typename T> bool load_int(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **)
{
    T v = get_int<T>(f);
    memcpy(pv, &v, sizeof(T));
    return true;
}

// Loads only when the stream's value equals the one already held.
template <typename T>
bool load_equal(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **errp)
{
    T cur;
    memcpy(&cur, pv, sizeof(T));
    T v = get_int<T>(f);
    if (v == cur) {
        return true;
    }
    if (sizeof(T) == 8) {
        error_setg(errp, "%llx != %llx", (unsigned long long)cur, (unsigned long long)v);
    } else {
        error_setg(errp, "%x != %x", (unsigned)cur, (unsigned)v);
    }
    return false;
}

bool load_bool(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **)
{
    *static_cast<bool *>(pv) = zuvo_get_byte(f) != 0;
    return true;
}

bool save_bool(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    uint8_t b;
    memcpy(&b, pv, 1);
    zuvo_put_byte(f, b);
    return true;
}

bool load_int32_le(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **errp)
{
    int32_t cur;
    memcpy(&cur, pv, 4);
    int32_t v = get_int<int32_t>(f);
    if (v < 0 || v > cur) {
        error_setg(errp, "Invalid value %d expecting positive value <= %d", v, cur);
        return false;
    }
    memcpy(pv, &v, 4);
    return true;
}

bool load_buffer(ZUVOFile *f, void *pv, size_t size, const VMStateField *, Error **)
{
    zuvo_get_buffer(f, static_cast<uint8_t *>(pv), size);
    return true;
}

bool save_buffer(ZUVOFile *f, void *pv, size_t size, const VMStateField *, JSONWriter *, Error **)
{
    zuvo_put_buffer(f, static_cast<const uint8_t *>(pv), size);
    return true;
}

bool load_unused_buffer(ZUVOFile *f, void *, size_t size, const VMStateField *, Error **)
{
    uint8_t buf[1024];
    while (size) {
        size_t block = MIN(size, sizeof(buf));
        size -= block;
        zuvo_get_buffer(f, buf, block);
    }
    return true;
}

bool save_unused_buffer(ZUVOFile *f, void *, size_t size, const VMStateField *, JSONWriter *,
                        Error **)
{
    static const uint8_t zeros[1024] = {};
    while (size) {
        size_t block = MIN(size, sizeof(zeros));
        size -= block;
        zuvo_put_buffer(f, zeros, block);
    }
    return true;
}

bool load_timer(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **)
{
    timer_get(f, static_cast<ZUVOTimer *>(pv));
    return true;
}

bool save_timer(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    timer_put(f, static_cast<ZUVOTimer *>(pv));
    return true;
}

} // namespace

void timer_put(ZUVOFile *f, ZUVOTimer *ts)
{
    zuvo_put_be64(f, (uint64_t)timer_expire_time_ns(ts));
}

void timer_get(ZUVOFile *f, ZUVOTimer *ts)
{
    int64_t expire = (int64_t)zuvo_get_be64(f);
    if (expire != -1) {
        timer_mod_ns(ts, expire);
    } else {
        timer_del(ts);
    }
}

#define VMSTATE_INT_KIND(name_, T)                                                                 \
    {                                                                                              \
        .name = name_, .load = load_int<T>, .save = save_int<T>,                                   \
    }
#define VMSTATE_EQUAL_KIND(name_, T)                                                               \
    {                                                                                              \
        .name = name_, .load = load_equal<T>, .save = save_int<T>,                                 \
    }

const VMStateInfo vmstate_info_bool = {.name = "bool", .load = load_bool, .save = save_bool};
const VMStateInfo vmstate_info_int8 = VMSTATE_INT_KIND("int8", int8_t);
const VMStateInfo vmstate_info_int16 = VMSTATE_INT_KIND("int16", int16_t);
const VMStateInfo vmstate_info_int32 = VMSTATE_INT_KIND("int32", int32_t);
const VMStateInfo vmstate_info_int64 = VMSTATE_INT_KIND("int64", int64_t);
const VMStateInfo vmstate_info_uint8 = VMSTATE_INT_KIND("uint8", uint8_t);
const VMStateInfo vmstate_info_uint16 = VMSTATE_INT_KIND("uint16", uint16_t);
const VMStateInfo vmstate_info_uint32 = VMSTATE_INT_KIND("uint32", uint32_t);
const VMStateInfo vmstate_info_uint64 = VMSTATE_INT_KIND("uint64", uint64_t);
const VMStateInfo vmstate_info_int32_equal = VMSTATE_EQUAL_KIND("int32 equal", int32_t);
const VMStateInfo vmstate_info_uint8_equal = VMSTATE_EQUAL_KIND("uint8 equal", uint8_t);
const VMStateInfo vmstate_info_uint16_equal = VMSTATE_EQUAL_KIND("uint16 equal", uint16_t);
const VMStateInfo vmstate_info_uint32_equal = VMSTATE_EQUAL_KIND("uint32 equal", uint32_t);
const VMStateInfo vmstate_info_uint64_equal = VMSTATE_EQUAL_KIND("int64 equal", uint64_t);
const VMStateInfo vmstate_info_int32_le = {
    .name = "int32 le", .load = load_int32_le, .save = save_int<int32_t>};
const VMStateInfo vmstate_info_buffer = {
    .name = "buffer", .load = load_buffer, .save = save_buffer};
const VMStateInfo vmstate_info_unused_buffer = {
    .name = "unused_buffer", .load = load_unused_buffer, .save = save_unused_buffer};
const VMStateInfo vmstate_info_timer = {.name = "timer", .load = load_timer, .save = save_timer};
