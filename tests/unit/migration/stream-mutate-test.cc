// Crafted streams against the test descriptions: every mutation of a good
// stream loads to true, or to false with an error, and never crashes or
// overruns (the address-sanitizer build runs the same table).
#include "util/osdep.h"
#include "migration/stream-mutate.h"
#include "migration/stream-util.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/queue.h"

#include <gtest/gtest.h>

namespace
{

// Saves one populated Target, then feeds damaged copies of its bytes to the loader and checks that
// the returned result and the error object agree. Target gathers field kinds that carry counts,
// lengths, markers or allocations, and Device owns what a load puts into it. Each damaged copy is
// loaded into a new Device, so a partly filled state is released by that Device's destructor. A
// second test pins the order and the values of the mutation table itself.
struct Elem {
    uint16_t v = 0;
    ZTAILQ_ENTRY(Elem) next = {};
};
struct Target {
    uint8_t n = 0;
    uint32_t arr[4] = {};
    uint32_t len = 0;
    uint8_t *buf = nullptr;
    GByteArray *bytes = nullptr;
    uint32_t *slots[3] = {};
    uint32_t bits[3] = {};
    ZTAILQ_HEAD(, Elem) q;
    GTree *tree = nullptr;
    uint8_t extra = 0;
};
static_assert(std::is_standard_layout_v<Target>);

const VMStateField elem_fields[] = {VMSTATE_UINT16(v, Elem), VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_elem = {
    .name = "elem", .version_id = 1, .minimum_version_id = 1, .fields = elem_fields};
struct Key {
    uint32_t k = 0;
};
const VMStateField key_fields[] = {VMSTATE_UINT32(k, Key), VMSTATE_END_OF_LIST()};
// The tree row takes a pair: entry 0 describes the value type Elem, entry 1 the key type Key.
const VMStateDescription tree_vmsds[2] = {
    vmstate_elem,
    {.name = "key", .version_id = 1, .minimum_version_id = 1, .fields = key_fields},
};
const VMStateField extra_fields[] = {VMSTATE_UINT8(extra, Target), VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_extra = {
    .name = "target/extra", .version_id = 1, .minimum_version_id = 1, .fields = extra_fields};
const VMStateDescription *const target_subs[] = {&vmstate_extra, nullptr};

// Row order matters: n comes before arr and len before buf, because a count or size is taken from
// the member as already loaded. A new row ahead of the tree also moves the offsets summed up in
// the test.
const VMStateField target_fields[] = {
    VMSTATE_UINT8(n, Target),
    VMSTATE_VARRAY_INSIDE(arr, Target, n, 0, vmstate_info_uint32, uint32_t),
    VMSTATE_UINT32(len, Target),
    VMSTATE_VBUFFER_ALLOC_UINT32(buf, Target, 0, len),
    VMSTATE_GBYTEARRAY(bytes, Target, 0),
    VMSTATE_ARRAY_OF_POINTER_AUTO_ALLOC(slots, Target, 3, 0, vmstate_info_uint32, uint32_t),
    VMSTATE_BITMAP(bits, Target, 0, 80),
    VMSTATE_ZTAILQ_V(q, Target, 1, vmstate_elem, Elem, next),
    VMSTATE_GTREE_V(tree, Target, 1, tree_vmsds, sizeof(Key), Elem),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_target = {.name = "target",
                                           .version_id = 1,
                                           .minimum_version_id = 1,
                                           .fields = target_fields,
                                           .subsections = target_subs};

gint key_cmp(gconstpointer a, gconstpointer b, gpointer)
{
    uint32_t x = static_cast<const Key *>(a)->k, y = static_cast<const Key *>(b)->k;
    // Compared rather than subtracted, since an unsigned difference wraps: 0 minus 0xffffffff is
    // 1, which would sort 0 after the largest key.
    return x < y ? -1 : x > y;
}

// A device state that owns what a load allocates into it.
struct Device {
    // A Device is used in place. A copy would hold the same pointers, and both destructors would
    // free them.
    Target t;
    Device()
    {
        // The queue head, the byte array and the tree exist before any load, while buf and the
        // slots start null. The tree frees its keys and values with g_free, so both must come from
        // GLib's allocator.
        ZTAILQ_INIT(&t.q);
        t.bytes = g_byte_array_new();
        t.tree = g_tree_new_full(key_cmp, nullptr, g_free, g_free);
    }
    ~Device()
    {
        g_free(t.buf);
        g_byte_array_free(t.bytes, true);
        for (uint32_t *p : t.slots) {
            g_free(p);
        }
        while (Elem *e = ZTAILQ_FIRST(&t.q)) {
            ZTAILQ_REMOVE(&t.q, e, next);
            g_free(e);
        }
        g_tree_destroy(t.tree);
    }
};

} // namespace

TEST(StreamMutationTest, EveryMutationLoadsOrFailsWithAnError)
{
    Device src;
    src.t.n = 2;
    src.t.arr[0] = 0x01020304;
    src.t.arr[1] = 0x05060708;
    src.t.len = 5;
    src.t.buf = static_cast<uint8_t *>(g_memdup2("hello", 5));
    static const uint8_t abc[] = {'a', 'b', 'c'};
    g_byte_array_append(src.t.bytes, abc, 3);
    src.t.slots[1] = g_new(uint32_t, 1);
    *src.t.slots[1] = 77;
    src.t.bits[0] = 0xf0f0f0f0;
    // 80 bits fill two 32-bit words and the low 16 bits of the third, hence 0xffff.
    src.t.bits[2] = 0xffff;
    for (uint16_t v : {11, 22}) {
        Elem *e = g_new0(Elem, 1);
        e->v = v;
        ZTAILQ_INSERT_TAIL(&src.t.q, e, next);
        Key *k = g_new0(Key, 1);
        k->k = v;
        Elem *val = g_new0(Elem, 1);
        val->v = (uint16_t)(v + 1);
        g_tree_insert(src.t.tree, k, val);
    }
    src.t.extra = 9;
    std::vector<uint8_t> good = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_target, &src.t, nullptr, &error_abort), 0);
    });
    good.push_back(0x04); // the next section's first byte

    // Where the counts and lengths are: n, len, the byte array's length,
    // the tree's node count.
    const size_t bytes_at = 1 + 8 + 4 + 5;
    // From 18: 4 + 3 for the byte array, 3 markers and one 4-byte slot, 16 for the bitmap, 7 for
    // the queue, which makes 55.
    const size_t tree_at = bytes_at + 4 + 3 + 3 + 4 + 16 + 7;
    // The low byte of the big-endian node count. It catches an offset sum that no longer matches
    // the fields.
    ASSERT_EQ(good[tree_at + 3], 2);
    const std::vector<StreamNumber> numbers = {{0, 1}, {9, 4}, {bytes_at, 4}, {tree_at, 4}};

    {
        Device back;
        ZUVOFile *f = zuvo_test_input(good);
        ASSERT_EQ(vmstate_load_state(f, &vmstate_target, &back.t, 1, &error_abort), 0);
        zuvo_fclose(f);
        EXPECT_EQ(back.t.arr[1], 0x05060708u);
        EXPECT_EQ(back.t.extra, 9);
        EXPECT_EQ(g_tree_nnodes(back.t.tree), 2);
    }

    int failed = 0, loaded = 0;
    for (const StreamMutation &m : zuvo_test_mutations(good, numbers, 1234, 256)) {
        Device back;
        ZUVOFile *f = zuvo_test_input(m.bytes);
        Error *err = nullptr;
        // Captured output is dropped. Each capture must be ended before the next round starts one,
        // as gtest allows one at a time.
        testing::internal::CaptureStderr();
        bool ok = vmstate_load_vmsd(f, &vmstate_target, &back.t, 1, &err);
        testing::internal::GetCapturedStderr();
        zuvo_fclose(f);
        if (ok) {
            EXPECT_EQ(err, nullptr) << m.what;
            // A mutated n of 0xfe, for example, has to be refused, as arr holds 4.
            EXPECT_LE(back.t.n, 4) << "a loaded count fits its array: " << m.what;
            loaded++;
        } else {
            EXPECT_NE(err, nullptr) << m.what;
            failed++;
        }
        error_free(err);
    }
    EXPECT_GT(failed, (int)good.size() - 2) << "every truncation fails";
    EXPECT_GT(loaded, 0);
}

TEST(StreamMutationTest, TheLibraryCoversEveryOffsetAndTheHostileNumbers)
{
    std::vector<uint8_t> good = {1, 2, 3, 4, 5, 6};
    auto all = zuvo_test_mutations(good, {{2, 4}}, 7, 10);
    // Six truncations at 0 to 5, ten flips at 6 to 15, five numbers at 16 to 20. The checks below
    // index by this order.
    ASSERT_EQ(all.size(), 6u + 10 + 5);
    for (size_t len = 0; len < 6; len++) {
        EXPECT_EQ(all[len].bytes.size(), len);
    }
    for (size_t i = 6; i < 16; i++) {
        EXPECT_NE(all[i].bytes, good) << all[i].what;
    }
    EXPECT_EQ(all[16].bytes, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0}));
    EXPECT_EQ(all[18].bytes, (std::vector<uint8_t>{1, 2, 0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(all[19].bytes, (std::vector<uint8_t>{1, 2, 0x80, 0, 0, 0}));
    EXPECT_EQ(all[20].bytes, (std::vector<uint8_t>{1, 2, 0xff, 0xff, 0xff, 0xff}));
    // Cut to one byte, 2^31 becomes 0 and 2^32-1 becomes 0xff, so the list holds 0 twice.
    EXPECT_EQ(zuvo_test_hostile_numbers(1), (std::vector<uint64_t>{0, 1, 0xfe, 0, 0xff}));
}
