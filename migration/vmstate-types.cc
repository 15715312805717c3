// The generic field kinds of device-state descriptions: integers and
// booleans in big-endian order, the equality and range checks, raw and
// unused buffers, bitmaps, byte arrays, descriptors, timers saved as their
// expiry time, temporaries, intrusive lists and balanced trees.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/options.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/queue.h"
#include "util/timer.h"

namespace
{

// Plain integers: SIZE bytes, most significant first.
template <typename T>
bool save_int(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    // Copied rather than dereferenced, so pv needs no particular alignment.
    T v;
    memcpy(&v, pv, sizeof(T));
    // Going through the unsigned type of the same width stops sign extension: an int8_t of -1 is
    // passed on as 255.
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    if constexpr (sizeof(T) == 1) {
        zuvo_put_byte(f, (int)u);
    } else if constexpr (sizeof(T) == 2) {
        zuvo_put_be16(f, u);
    } else if constexpr (sizeof(T) == 4) {
        zuvo_put_be32(f, u);
    } else {
        static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
        zuvo_put_be64(f, u);
    }
    return true;
}

// Reads sizeof(T) bytes, the counterpart of save_int, into an unsigned 64-bit value that is then
// narrowed to T.
template <typename T> T get_int(ZUVOFile *f)
{
    uint64_t u;
    if constexpr (sizeof(T) == 1) {
        u = (uint64_t)zuvo_get_byte(f);
    } else if constexpr (sizeof(T) == 2) {
        u = zuvo_get_be16(f);
    } else if constexpr (sizeof(T) == 4) {
        u = zuvo_get_be32(f);
    } else {
        static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
        u = zuvo_get_be64(f);
    }
    // Narrowing to the unsigned type first and then to T restores the sign: a byte of 255 read as
    // int8_t becomes -1.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(u));
}

// Reports success even when the stream has run out; the engine looks at the stream's error after
// each element and fails the load there.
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
    // The held value is only compared and is not written, so a mismatch leaves it as it was.
    T cur;
    memcpy(&cur, pv, sizeof(T));
    T v = get_int<T>(f);
    if (v == cur) {
        return true;
    }
    if (sizeof(T) == 8) {
        error_setg(errp, "%llx != %llx", (unsigned long long)cur, (unsigned long long)v);
    } else {
        // Narrow values are printed as unsigned hexadecimal, the held one first: a held int32_t of
        // -1 shows as ffffffff.
        error_setg(errp, "%x != %x", (unsigned)cur, (unsigned)v);
    }
    return false;
}

// Any non-zero byte becomes true, so the bool ends up with a valid value whatever the stream
// carries.
bool load_bool(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **)
{
    *static_cast<bool *>(pv) = zuvo_get_byte(f) != 0;
    return true;
}

bool save_bool(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    // The byte is sent as stored, without passing through a bool. The bulk path for arrays in the
    // engine copies it the same way, so both give the same stream.
    uint8_t b;
    memcpy(&b, pv, 1);
    zuvo_put_byte(f, b);
    return true;
}

// The value already held is the ceiling, and a successful load replaces it. With 8 held, 5 is
// accepted and stored; a later 7 is then refused unless the file is marked as restoring state. A
// negative value is refused even then.
bool load_int32_le(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **errp)
{
    int32_t cur;
    memcpy(&cur, pv, 4);
    int32_t v = get_int<int32_t>(f);
    // A version that never arrived (a short stream reads as 0) is not
    // stored: the loads after this one would be held to it.  The caller
    // reports the stream's error.
    if (zuvo_file_get_error(f)) {
        return true;
    }
    // Put back after a failed load, the value is the one held before that
    // load, which may have lowered the current one.
    if (v < 0 || (v > cur && !zuvo_file_state_restore(f))) {
        error_setg(errp, "Invalid value %d expecting positive value <= %d", v, cur);
        return false;
    }
    memcpy(pv, &v, 4);
    return true;
}

// The number of bytes read is not checked here; a short read is left to the engine's look at the
// stream's error after the element.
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

// Nothing is stored, but exactly size bytes must be consumed, or every later field would be read
// from the wrong place. A size of 2500 is read as 1024, 1024 and 452 bytes.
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

// Writes zeros of the same length that load_unused_buffer skips, so the stream does not depend on
// what the memory holds.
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

// A 64-bit floating-point value by its bit pattern.
bool load_cpudouble(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **)
{
    uint64_t v = zuvo_get_be64(f);
    memcpy(pv, &v, 8);
    return true;
}

bool save_cpudouble(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    uint64_t v;
    memcpy(&v, pv, 8);
    zuvo_put_be64(f, v);
    return true;
}

// A bitmap of SIZE bits in 32-bit host words, as 8-byte stream words.
bool load_bitmap(ZUVOFile *f, void *pv, size_t size, const VMStateField *, Error **)
{
    auto *map = static_cast<uint32_t *>(pv);
    // The map has this many 32-bit words, which may be odd while stream words cover two each. For
    // 70 bits there are 3 map words and 2 stream words.
    size_t words32 = (size + 31) / 32;
    for (size_t w = 0; w < (size + 63) / 64; w++) {
        uint64_t v = zuvo_get_be64(f);
        map[2 * w] = (uint32_t)v;
        // The upper half of the last stream word is dropped when the map has no word for it. With
        // 70 bits, the second stream word fills map[2], and map[3] would lie past the end.
        if (2 * w + 1 < words32) {
            map[2 * w + 1] = (uint32_t)(v >> 32);
        }
    }
    return true;
}

bool save_bitmap(ZUVOFile *f, void *pv, size_t size, const VMStateField *, JSONWriter *, Error **)
{
    const auto *map = static_cast<const uint32_t *>(pv);
    size_t words32 = (size + 31) / 32;
    for (size_t w = 0; w < (size + 63) / 64; w++) {
        uint64_t v = map[2 * w];
        // A missing upper word goes out as zero, matching the half that load_bitmap drops.
        if (2 * w + 1 < words32) {
            v |= (uint64_t)map[2 * w + 1] << 32;
        }
        zuvo_put_be64(f, v);
    }
    return true;
}

// The array grows as the bytes arrive, so a length the stream does not
// back with data costs at most one step.
constexpr size_t BYTE_ARRAY_STEP = 1024 * 1024;

// The slot must already point to an array; its old contents are dropped and the array object
// itself is kept. A length of 2.5 MiB is read in three steps.
bool load_g_byte_array(ZUVOFile *f, void *pv, size_t, const VMStateField *field, Error **errp)
{
    GByteArray *array = *static_cast<GByteArray **>(pv);
    size_t len = zuvo_get_be32(f);
    g_byte_array_set_size(array, 0);
    while (array->len < len) {
        size_t have = array->len;
        size_t step = MIN(len - have, BYTE_ARRAY_STEP);
        g_byte_array_set_size(array, (guint)(have + step));
        size_t got = zuvo_get_buffer(f, array->data + have, step);
        if (got != step) {
            // Trims the array to the bytes that arrived, so no unfilled tail is left visible after
            // the failure.
            g_byte_array_set_size(array, (guint)(have + got));
            error_setg(errp, "Failed to load element of type %s for %s", "GByteArray", field->name);
            return false;
        }
    }
    return true;
}

// Writes the 32-bit length and then the bytes, the order load_g_byte_array reads them in.
bool save_g_byte_array(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    GByteArray *array = *static_cast<GByteArray **>(pv);
    zuvo_put_be32(f, array->len);
    zuvo_put_buffer(f, array->data, array->len);
    return true;
}

// A host descriptor: its number across a restart in place, else passed
// with the service byte.
bool load_fd(ZUVOFile *f, void *pv, size_t, const VMStateField *field, Error **errp)
{
    int fd;
    // The current migration mode, not anything in the stream, picks the form, so it must match the
    // mode save_fd ran under.
    if (migrate_mode() == MIG_MODE_CPR_EXEC) {
        fd = (int)zuvo_get_be32(f);
    } else if (zuvo_file_get_fd(f, &fd) < 0) {
        error_setg(errp, "Failed to load element of type %s for %s", "fd", field->name);
        return false;
    }
    memcpy(pv, &fd, sizeof(fd));
    return true;
}

bool save_fd(ZUVOFile *f, void *pv, size_t, const VMStateField *field, JSONWriter *, Error **errp)
{
    int fd;
    memcpy(&fd, pv, sizeof(fd));
    if (migrate_mode() == MIG_MODE_CPR_EXEC) {
        // A descriptor of -1 travels as 0xffffffff and is converted back to -1 by load_fd.
        zuvo_put_be32(f, (unsigned int)fd);
        return true;
    }
    if (zuvo_file_put_fd(f, fd) < 0) {
        error_setg(errp, "Failed to save element of type %s for %s", "fd", field->name);
        return false;
    }
    return true;
}

// The presence marker of a pointer slot; PV is what the slot points to.
bool load_ptr_marker(ZUVOFile *, void *, size_t, const VMStateField *field, Error **)
{
    // The engine reads the marker itself in vmstate_load_pointer_slot, because the answer decides
    // whether the slot is skipped or allocated. Reaching this function means a description used
    // the kind as an ordinary field.
    fprintf(stderr, "%s: pointer markers of field '%s' are read by the engine\n", __func__,
            field->name);
    abort();
}

// The engine passes the element's address rather than the slot's, so a null pv is an expected
// input and selects the null marker.
bool save_ptr_marker(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *, Error **)
{
    zuvo_put_byte(f, pv ? VMS_PTR_MARKER : VMS_NULLPTR_MARKER);
    return true;
}

// A temporary of SIZE bytes whose first slot points back at its owner.
bool load_tmp(ZUVOFile *f, void *pv, size_t size, const VMStateField *field, Error **errp)
{
    // Only the first slot is set and the rest is uninitialised, so the temporary's fields or hooks
    // must fill a member before reading it. The size must cover at least one pointer.
    void *tmp = g_malloc(size);
    *static_cast<void **>(tmp) = pv;
    // The version is that of the row, since the stream carries none for the temporary. save_tmp
    // writes with the description's own version, so the two must select the same fields.
    bool ok = vmstate_load_vmsd(f, field->vmsd, tmp, field->version_id, errp);
    g_free(tmp);
    return ok;
}

bool save_tmp(ZUVOFile *f, void *pv, size_t size, const VMStateField *field, JSONWriter *vmdesc,
              Error **errp)
{
    // As in load_tmp, only the back pointer is set; a pre-save hook can follow it to the owner and
    // fill in the members to be saved.
    void *tmp = g_malloc(size);
    *static_cast<void **>(tmp) = pv;
    bool ok = vmstate_save_vmsd(f, field->vmsd, tmp, vmdesc, errp);
    g_free(tmp);
    return ok;
}

// Tail queues and lists share the walk: the first pointer of the link at
// START leads to the next element, and the head's first pointer to the first.
void *list_next(void *elem, const VMStateField *field)
{
    return *reinterpret_cast<void **>(static_cast<uint8_t *>(elem) + field->start);
}

// Puts a 1 before each element and a 0 after the last, so no count is needed. An empty list is the
// single byte 0, and two elements give 1, element, 1, element, 0.
bool save_list(ZUVOFile *f, void *pv, size_t, const VMStateField *field, JSONWriter *vmdesc,
               Error **errp)
{
    for (void *elem = *static_cast<void **>(pv); elem; elem = list_next(elem, field)) {
        zuvo_put_byte(f, 1);
        if (!vmstate_save_vmsd(f, field->vmsd, elem, vmdesc, errp)) {
            return false;
        }
    }
    zuvo_put_byte(f, 0);
    return true;
}

// Applied before any element is read, so a version outside the description's range is refused with
// the container unchanged.
bool check_element_version(const VMStateDescription *vmsd, int version_id, Error **errp)
{
    if (version_id > vmsd->version_id) {
        error_setg(errp, "%s %s", vmsd->name, "too new");
        return false;
    }
    if (version_id < vmsd->minimum_version_id) {
        error_setg(errp, "%s %s", vmsd->name, "too old");
        return false;
    }
    return true;
}

// Loads elements while the next byte is non-zero, handing each to INSERT.
template <typename Insert>
bool load_list(ZUVOFile *f, const VMStateField *field, Error **errp, Insert insert)
{
    if (!check_element_version(field->vmsd, field->version_id, errp)) {
        return false;
    }
    // A stream that has run out reads as 0 and ends the loop like a normal terminator; the
    // engine's check of the stream's error then tells the two apart.
    while (zuvo_get_byte(f)) {
        // Zeroed, so that a load failing part-way frees only what its
        // fields allocated.
        void *elem = g_malloc0(field->size);
        if (!vmstate_load_vmsd(f, field->vmsd, elem, field->version_id, errp)) {
            // Frees the buffers that the element's own rows allocate. Rows not reached still hold
            // null from the zeroed allocation, which g_free accepts. Elements inserted earlier
            // stay in the list.
            for (const VMStateField *ef = field->vmsd->fields; ef && ef->name; ef++) {
                if ((ef->flags & VMS_POINTER) && (ef->flags & VMS_ALLOC)) {
                    g_free(*reinterpret_cast<void **>(static_cast<uint8_t *>(elem) + ef->offset));
                }
            }
            g_free(elem);
            return false;
        }
        // From here the container owns the element.
        insert(elem);
    }
    return true;
}

// Appends to the queue, so elements already in it stay in front. The head must be initialised,
// because its tql_prev has to lead to the last link, or to the head itself when the queue is
// empty.
bool load_ztailq(ZUVOFile *f, void *pv, size_t, const VMStateField *field, Error **errp)
{
    auto *head = static_cast<ZTailQLink *>(pv);
    return load_list(f, field, errp, [&](void *elem) {
        auto *link = reinterpret_cast<ZTailQLink *>(static_cast<uint8_t *>(elem) + field->start);
        link->tql_next = nullptr;
        link->tql_prev = head->tql_prev;
        // Links the element after the old last one, or from the head if the queue was empty. This
        // must come before the next line, which makes the new link the last.
        head->tql_prev->tql_next = elem;
        head->tql_prev = link;
    });
}

// The link of a ZLIST element.
struct ListLink {
    // Must stay the first member, since list_next reads the pointer found at the start of the
    // link.
    void *le_next;
    // Points to the pointer that leads to this element, either the list head or the previous
    // element's le_next.
    void **le_prev;
};

// Inserts at the front but in stream order, by moving the insertion point behind each new element.
// Loading A and B into a list that holds X gives A, B, X.
bool load_zlist(ZUVOFile *f, void *pv, size_t, const VMStateField *field, Error **errp)
{
    auto *head = static_cast<void **>(pv);
    void **insert_at = head; // where the next loaded element is linked in
    return load_list(f, field, errp, [&](void *elem) {
        auto *link = reinterpret_cast<ListLink *>(static_cast<uint8_t *>(elem) + field->start);
        link->le_next = *insert_at;
        if (link->le_next) {
            // The element pushed back must point to the new link's le_next, or a later removal of
            // it would write through the wrong pointer.
            reinterpret_cast<ListLink *>(static_cast<uint8_t *>(link->le_next) + field->start)
                ->le_prev = &link->le_next;
        }
        *insert_at = elem;
        link->le_prev = insert_at;
        // Without this step each element would go in front of the previous one and the list would
        // come out reversed.
        insert_at = &link->le_next;
    });
}

// Trees: VMSD holds the value's description, then the key's; START is the
// key size, 0 for keys held in the pointer itself.
struct GTreeSave {
    ZUVOFile *f;
    const VMStateField *field;
    JSONWriter *vmdesc;
    Error **errp;
    // Carries the result out of the traversal, as g_tree_foreach returns nothing. It must start as
    // true, because a key held in the pointer does not set it.
    bool ok;
};

gboolean save_gtree_node(gpointer key, gpointer value, gpointer data)
{
    auto *s = static_cast<GTreeSave *>(data);
    const VMStateDescription *val_vmsd = &s->field->vmsd[0];
    const VMStateDescription *key_vmsd = &s->field->vmsd[1];
    zuvo_put_byte(s->f, 1);
    if (s->field->start) {
        s->ok = vmstate_save_vmsd(s->f, key_vmsd, key, s->vmdesc, s->errp);
    } else {
        zuvo_put_be64(s->f, (uint64_t)(uintptr_t)key);
    }
    if (s->ok) {
        s->ok = vmstate_save_vmsd(s->f, val_vmsd, value, s->vmdesc, s->errp);
    }
    // Returning true stops g_tree_foreach, so nothing more is written for the nodes after a
    // failure.
    return !s->ok;
}

// Writes the node count, then a 1, the key and the value for each node, then a 0. The count lets
// load_gtree notice a tree that arrived incomplete.
bool save_gtree(ZUVOFile *f, void *pv, size_t, const VMStateField *field, JSONWriter *vmdesc,
                Error **errp)
{
    GTree *tree = *static_cast<GTree **>(pv);
    GTreeSave s = {.f = f, .field = field, .vmdesc = vmdesc, .errp = errp, .ok = true};
    zuvo_put_be32(f, (unsigned int)g_tree_nnodes(tree));
    g_tree_foreach(tree, save_gtree_node, &s);
    zuvo_put_byte(f, 0);
    return s.ok;
}

bool load_gtree(ZUVOFile *f, void *pv, size_t, const VMStateField *field, Error **errp)
{
    GTree *tree = *static_cast<GTree **>(pv);
    const VMStateDescription *val_vmsd = &field->vmsd[0];
    const VMStateDescription *key_vmsd = &field->vmsd[1];
    size_t key_size = field->start;
    // Keys held in the pointer are not read through a description, so only allocated keys have a
    // version to check.
    if (key_size && !check_element_version(key_vmsd, field->version_id, errp)) {
        return false;
    }
    if (!check_element_version(val_vmsd, field->version_id, errp)) {
        return false;
    }
    uint32_t nnodes = zuvo_get_be32(f);
    // Wider than nnodes, so counting one past the largest possible count cannot wrap to zero.
    uint64_t count = 0;
    while (zuvo_get_byte(f)) {
        // Stops before reading a surplus node. With 2 announced, a third marker makes the count 3,
        // and the comparison after the loop reports the mismatch; a stream ending early is caught
        // there too.
        if (++count > nnodes) {
            break;
        }
        void *key;
        if (key_size) {
            key = g_malloc0(key_size);
            if (!vmstate_load_vmsd(f, key_vmsd, key, field->version_id, errp)) {
                g_free(key);
                return false;
            }
        } else {
            key = (void *)(uintptr_t)zuvo_get_be64(f);
        }
        void *val = g_malloc0(field->size);
        if (!vmstate_load_vmsd(f, val_vmsd, val, field->version_id, errp)) {
            // A direct key is a number in pointer form and must not be freed.
            if (key_size) {
                g_free(key);
            }
            g_free(val);
            return false;
        }
        // Hands the key and value over to the tree, which must already exist with a comparison
        // function suited to this form of key. Nodes inserted before a later failure stay in it.
        g_tree_insert(tree, key, val);
    }
    if (count != nnodes) {
        error_setg(errp, "%s inconsistent stream when loading the gtree", field->name);
        return false;
    }
    return true;
}

} // namespace

void timer_put(ZUVOFile *f, ZUVOTimer *ts)
{
    zuvo_put_be64(f, (uint64_t)timer_expire_time_ns(ts));
}

// A value of -1 (all bits set) stands for a timer that is not armed and cancels any pending
// expiry; any other value is set as the expiry time unchanged.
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
// Saving is the same as for the plain kind, so the stream bytes are identical and only the load
// differs.
#define VMSTATE_EQUAL_KIND(name_, T)                                                               \
    {                                                                                              \
        .name = name_, .load = load_equal<T>, .save = save_int<T>,                                 \
    }

// The engine recognises the plain bool and integer kinds by the address of these tables and
// converts whole arrays of them without calling load or save. A change to their stream format must
// be made in vmstate_plain_encode and vmstate_plain_decode as well.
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
const VMStateInfo vmstate_info_cpudouble = {
    .name = "CPU_Double_U", .load = load_cpudouble, .save = save_cpudouble};
const VMStateInfo vmstate_info_bitmap = {
    .name = "bitmap", .load = load_bitmap, .save = save_bitmap};
const VMStateInfo vmstate_info_g_byte_array = {
    .name = "GByteArray", .load = load_g_byte_array, .save = save_g_byte_array};
const VMStateInfo vmstate_info_fd = {.name = "fd", .load = load_fd, .save = save_fd};
const VMStateInfo vmstate_info_ptr_marker = {
    .name = "ptr-marker", .load = load_ptr_marker, .save = save_ptr_marker};
const VMStateInfo vmstate_info_tmp = {.name = "tmp", .load = load_tmp, .save = save_tmp};
const VMStateInfo vmstate_info_ztailq = {.name = "ztailq", .load = load_ztailq, .save = save_list};
const VMStateInfo vmstate_info_zlist = {.name = "zlist", .load = load_zlist, .save = save_list};
const VMStateInfo vmstate_info_gtree = {.name = "gtree", .load = load_gtree, .save = save_gtree};
