// Golden bytes and round trips of every generic field kind: scalars and
// their checks, doubles, bitmaps, byte arrays, descriptors, timers,
// temporaries, tail queues, lists and trees, with their failure messages.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"
#include "util/bitmap.h"
#include "util/error.h"
#include "util/queue.h"
#include "util/timer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// One element of KIND at PV: its bytes.
std::vector<uint8_t> put(const VMStateInfo &kind, void *pv, size_t size,
                         const VMStateField *field = nullptr)
{
    // A null field falls back to this one, so messages from kinds that name their field end in
    // "for f".
    static const VMStateField plain = {.name = "f"};
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_TRUE(kind.save(f, pv, size, field ? field : &plain, nullptr, &error_abort));
    });
}

// Loads one element of KIND from BYTES into PV: "" or the error.
std::string get(const VMStateInfo &kind, const std::vector<uint8_t> &bytes, void *pv, size_t size,
                const VMStateField *field = nullptr)
{
    static const VMStateField plain = {.name = "f"};
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    bool ok = kind.load(f, pv, size, field ? field : &plain, &err);
    // The result and the error must agree: a kind that fails without setting an error, or sets one
    // and still succeeds, is caught here for each load made through this helper.
    EXPECT_EQ(ok, err == nullptr);
    zuvo_fclose(f);
    // The text is copied out before error_free releases the memory it points into.
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

} // namespace

TEST(VMStateKindsTest, ScalarsAndTheirChecks)
{
    uint8_t two = 2;
    // A bool is written as its raw byte, not normalised to 1, and a loaded 2 still counts as true.
    EXPECT_EQ(put(vmstate_info_bool, &two, 1), std::vector<uint8_t>{2});
    bool b = false;
    EXPECT_EQ(get(vmstate_info_bool, {2}, &b, 1), "");
    EXPECT_TRUE(b);

    struct Le {
        int32_t got;
        const char *error;
    };
    for (Le c : {Le{0, ""}, Le{10, ""}, Le{-1, "Invalid value -1 expecting positive value <= 10"},
                 Le{11, "Invalid value 11 expecting positive value <= 10"}}) {
        // The destination doubles as the limit: it holds 10 before the load, so 0 and 10 are
        // accepted while -1 and 11 are refused. The bytes are written with the unchecked int32
        // kind.
        int32_t cur = 10;
        std::vector<uint8_t> bytes = put(vmstate_info_int32, &c.got, 4);
        EXPECT_EQ(get(vmstate_info_int32_le, bytes, &cur, 4), c.error);
        // A refused value must leave the destination alone. A non-empty message means failure, so
        // cur is still 10; otherwise it has become the loaded value.
        EXPECT_EQ(cur, c.error[0] ? 10 : c.got);
    }

    uint32_t cur = 0x10;
    // The equal kinds compare the incoming value with the one already in place and print both in
    // hex without a prefix, the local one first: 0x10 against 0x11 gives "10 != 11".
    EXPECT_EQ(get(vmstate_info_uint32_equal, {0, 0, 0, 0x11}, &cur, 4), "10 != 11");
    EXPECT_EQ(cur, 0x10u);
    uint64_t cur64 = 0x1122334455667788ull;
    EXPECT_EQ(
        get(vmstate_info_uint64_equal, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0}, &cur64, 8),
        "1122334455667788 != 1122334455667700");
    EXPECT_STREQ(vmstate_info_uint64_equal.name, "int64 equal");

    int16_t neg = -2;
    EXPECT_EQ(put(vmstate_info_int16, &neg, 2), (std::vector<uint8_t>{0xff, 0xfe}));
    // The double travels as its 64-bit pattern, high byte first. -1.5 has an exact binary form, so
    // the round trip can be compared with plain equality.
    double d = -1.5; // 0xbff8000000000000
    std::vector<uint8_t> dbytes = put(vmstate_info_cpudouble, &d, 8);
    EXPECT_EQ(dbytes, (std::vector<uint8_t>{0xbf, 0xf8, 0, 0, 0, 0, 0, 0}));
    double back = 0;
    EXPECT_EQ(get(vmstate_info_cpudouble, dbytes, &back, 8), "");
    EXPECT_EQ(back, -1.5);
    EXPECT_STREQ(vmstate_info_cpudouble.name, "CPU_Double_U");
}

TEST(VMStateKindsTest, BitmapsPairThirtyTwoBitWords)
{
    // For bitmaps the size argument counts bits, not bytes. 65 bits take three 32-bit words, with
    // bits 0, 63 and 64 set here.
    uint32_t map65[3] = {0x00000001, 0x80000000, 0x1};
    std::vector<uint8_t> bytes = put(vmstate_info_bitmap, map65, 65);
    // Each 8-byte stream word is a pair of map words with the later one in the high half: map65[1]
    // then map65[0] give 80000000 00000001. map65[2] has no partner, so the high half of the
    // second word is zero.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    uint32_t back[3] = {};
    EXPECT_EQ(get(vmstate_info_bitmap, bytes, back, 65), "");
    EXPECT_TRUE(test_bit(0, back));
    EXPECT_TRUE(test_bit(63, back));
    EXPECT_TRUE(test_bit(64, back));
    EXPECT_EQ(back[1], 0x80000000u);

    // 32 bits: one 8-byte word whose high half is zero, and the word after
    // the bitmap is never touched on load.
    uint32_t map32[2] = {0xdeadbeef, 0x12345678};
    std::vector<uint8_t> b32 = put(vmstate_info_bitmap, map32, 32);
    EXPECT_EQ(b32, (std::vector<uint8_t>{0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}));
    uint32_t into[2] = {0, 0x5a5a5a5a};
    // The high half on the wire is all ones, yet it has no place in a 32-bit map and is dropped.
    // into[1] is a sentinel that would change if the load wrote a full pair.
    EXPECT_EQ(get(vmstate_info_bitmap, {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4}, into, 32), "");
    EXPECT_EQ(into[0], 0x01020304u);
    EXPECT_EQ(into[1], 0x5a5a5a5au);
}

TEST(VMStateKindsTest, ByteArraysGrowAsBytesArrive)
{
    GByteArray *a = g_byte_array_new();
    static const uint8_t hello[] = {'h', 'i', '!'};
    g_byte_array_append(a, hello, 3);
    // This kind works on the address of the GByteArray pointer, hence &a and the size of a
    // pointer. The stream holds a four-byte big-endian length and then the data.
    std::vector<uint8_t> bytes = put(vmstate_info_g_byte_array, &a, sizeof(a));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 3, 'h', 'i', '!'}));
    GByteArray *back = g_byte_array_new();
    g_byte_array_append(back, hello, 2); // replaced, not appended to
    EXPECT_EQ(get(vmstate_info_g_byte_array, bytes, &back, sizeof(back)), "");
    EXPECT_EQ(back->len, 3u);
    EXPECT_EQ(back->data[2], '!');

    // A length of 4 GiB - 1 with only ten bytes behind it.
    std::vector<uint8_t> lie = {0xff, 0xff, 0xff, 0xff};
    // Four length bytes plus ten data bytes make 14.
    lie.resize(14, 0x33);
    EXPECT_EQ(get(vmstate_info_g_byte_array, lie, &back, sizeof(back)),
              "Failed to load element of type GByteArray for f");
    // The ten bytes that did arrive stay in the array after the failure, and it is still a valid
    // array that the test has to free.
    EXPECT_EQ(back->len, 10u);
    g_byte_array_free(a, true);
    g_byte_array_free(back, true);
}

TEST(VMStateKindsTest, DescriptorsNeedAChannelThatPassesThem)
{
    int fd = 3;
    ZUVOFile *in = zuvo_test_input({' '});
    Error *err = nullptr;
    static const VMStateField field = {.name = "fd"};
    // Stderr is captured around the call and the text dropped, so that nothing the failing load
    // prints reaches the test output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vmstate_info_fd.load(in, &fd, 4, &field, &err));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Failed to load element of type fd for fd");
    error_free(err);
    // error_free takes the pointer by value and leaves err dangling, so it is cleared before it is
    // used for a second error.
    err = nullptr;
    // The failure is reported in two places: the load returns a general message naming kind and
    // field, while the reason given by the channel is kept on the stream and fetched separately.
    zuvo_file_get_error_obj(in, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "zio-channel-buffer does not support fd passing");
    error_free(err);
    zuvo_fclose(in);
}

TEST(VMStateKindsTest, TimersAndUnusedBytesAndMarkers)
{
    ZUVOTimer t = {};
    // An expiry of -1 stands for a timer that is not pending. It is written as a signed 64-bit
    // value, so all eight bytes are 0xff, and after loading the timer must still report -1.
    t.expire_time = -1;
    std::vector<uint8_t> bytes = put(vmstate_info_timer, &t, sizeof(t));
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0xff));
    EXPECT_EQ(get(vmstate_info_timer, bytes, &t, sizeof(t)), "");
    EXPECT_EQ(timer_expire_time_ns(&t), -1);

    // Unused space needs no object: pv is null, and 3000 zero bytes are written regardless.
    EXPECT_EQ(put(vmstate_info_unused_buffer, nullptr, 3000), std::vector<uint8_t>(3000, 0));
    std::vector<uint8_t> junk(3001, 0xaa);
    // The load must skip exactly 3000 bytes whatever they contain. The byte at index 3000 differs
    // from the filler, so reading it next proves that the skip was neither short nor long.
    junk[3000] = 0x42;
    ZUVOFile *f = zuvo_test_input(junk);
    static const VMStateField field = {.name = "unused"};
    ASSERT_TRUE(vmstate_info_unused_buffer.load(f, nullptr, 3000, &field, &error_abort));
    EXPECT_EQ(zuvo_get_byte(f), 0x42);
    zuvo_fclose(f);

    int present = 1;
    // The marker depends on whether the pointer is null, giving the character '1' or '0'.
    EXPECT_EQ(put(vmstate_info_ptr_marker, &present, 1), std::vector<uint8_t>{0x31});
    EXPECT_EQ(put(vmstate_info_ptr_marker, nullptr, 1), std::vector<uint8_t>{0x30});
    // Loading a marker through its kind aborts the process. The death test runs that call in a
    // child process, so this one carries on.
    EXPECT_DEATH(get(vmstate_info_ptr_marker, {0x31}, &present, 1), "read by the engine");
}

// ---- Temporaries ----

namespace
{
struct Owner {
    uint32_t value = 0; // travels as its two halves
};
// Nothing in these hooks sets parent, and both dereference it at once, so the temporary must
// already point at its owner when they run.
struct OwnerTmp {
    Owner *parent;
    uint16_t hi;
    uint16_t lo;
};
// Runs before the fields are written and fills the halves they read: 0x11223344 becomes hi 0x1122
// and lo 0x3344.
int owner_tmp_pre_save(void *opaque)
{
    auto *t = static_cast<OwnerTmp *>(opaque);
    t->hi = (uint16_t)(t->parent->value >> 16);
    t->lo = (uint16_t)t->parent->value;
    return 0;
}
int owner_tmp_post_load(void *opaque, int)
{
    auto *t = static_cast<OwnerTmp *>(opaque);
    // The halves can be joined here because both fields have been read by now. The cast comes
    // before the shift because a uint16_t is promoted to signed int, where a hi of 0x8000 or more
    // would reach the sign bit.
    t->parent->value = (uint32_t)t->hi << 16 | t->lo;
    return 0;
}
// The order of the rows, not of the struct members, sets the order on the wire: lo comes first, so
// 0x11223344 is sent as 33 44 11 22.
const VMStateField owner_tmp_fields[] = {
    VMSTATE_UINT16(lo, OwnerTmp),
    VMSTATE_UINT16(hi, OwnerTmp),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_owner_tmp = {.name = "owner/tmp",
                                              .version_id = 0,
                                              .minimum_version_id = 0,
                                              .post_load = owner_tmp_post_load,
                                              .pre_save = owner_tmp_pre_save,
                                              .fields = owner_tmp_fields};
const VMStateField owner_fields[] = {
    VMSTATE_WITH_TMP(Owner, OwnerTmp, vmstate_owner_tmp),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_owner = {
    .name = "owner", .version_id = 1, .minimum_version_id = 1, .fields = owner_fields};
} // namespace

TEST(VMStateKindsTest, TemporariesPointBackAtTheirOwner)
{
    Owner o{.value = 0x11223344};
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_owner, &o, nullptr, &error_abort), 0);
    });
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x33, 0x44, 0x11, 0x22}));
    // The fields use up four bytes; this one lies beyond them, so the state is not the last thing
    // in the stream.
    bytes.push_back(0);
    Owner back;
    ZUVOFile *f = zuvo_test_input(bytes);
    ASSERT_EQ(vmstate_load_state(f, &vmstate_owner, &back, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(back.value, 0x11223344u);
}

// ---- Lists ----

namespace
{
// An element carries links for both container kinds, so the same type and description serve the
// tail queue and the list.
struct Req {
    uint32_t id = 0;
    ZTAILQ_ENTRY(Req) next = {};
    ZLIST_ENTRY(Req) link = {};
};
// The heads have no initialisers. Each must go through its INIT macro before it is saved, loaded
// into or walked.
struct Queues {
    ZTAILQ_HEAD(, Req) tq;
    ZLIST_HEAD(, Req) list;
};
const VMStateField req_fields[] = {VMSTATE_UINT32(id, Req), VMSTATE_END_OF_LIST()};
// Current and minimum version are both 2, so 2 is the single element version accepted; the rows
// made later with 3 and 1 fall on either side of it.
const VMStateDescription vmstate_req = {
    .name = "req", .version_id = 2, .minimum_version_id = 2, .fields = req_fields};
// The 2 in this row is the element version that is held against vmstate_req.
const VMStateField tq_fields[] = {
    VMSTATE_ZTAILQ_V(tq, Queues, 2, vmstate_req, Req, next),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_tq = {
    .name = "tq", .version_id = 3, .minimum_version_id = 1, .fields = tq_fields};
const VMStateField list_fields[] = {
    VMSTATE_ZLIST_V(list, Queues, 2, vmstate_req, Req, link),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_list = {
    .name = "list", .version_id = 3, .minimum_version_id = 1, .fields = list_fields};

// Loads at the description's own current version and returns "" or the error text. The input gets
// one filler byte after the given bytes, so the state never ends exactly at the end of the stream.
std::string load_into(const std::vector<uint8_t> &bytes, const VMStateDescription *vmsd,
                      void *opaque)
{
    std::vector<uint8_t> s(bytes.size() + 1, 0x04);
    std::copy(bytes.begin(), bytes.end(), s.begin());
    ZUVOFile *f = zuvo_test_input(s);
    Error *err = nullptr;
    vmstate_load_vmsd(f, vmsd, opaque, vmsd->version_id, &err);
    zuvo_fclose(f);
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}
} // namespace

TEST(VMStateKindsTest, TailQueuesAndListsKeepStreamOrder)
{
    Queues q;
    ZTAILQ_INIT(&q.tq);
    ZLIST_INIT(&q.list);
    auto save = [&](const VMStateDescription *vmsd) {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            ASSERT_EQ(vmstate_save_state(f, vmsd, &q, nullptr, &error_abort), 0);
        });
    };
    // An empty queue is just the terminating zero.
    EXPECT_EQ(save(&vmstate_tq), std::vector<uint8_t>{0});
    Req r1{.id = 1}, r2{.id = 2};
    ZTAILQ_INSERT_TAIL(&q.tq, &r1, next);
    ZTAILQ_INSERT_TAIL(&q.tq, &r2, next);
    std::vector<uint8_t> two = save(&vmstate_tq);
    // Each element is a 1 followed by its fields, here a four-byte id, and a 0 ends the sequence.
    // There is no count in front, unlike the trees further down.
    EXPECT_EQ(two, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0}));

    Queues back;
    ZTAILQ_INIT(&back.tq);
    EXPECT_EQ(load_into(two, &vmstate_tq, &back), "");
    std::vector<uint32_t> ids;
    Req *r;
    ZTAILQ_FOREACH(r, &back.tq, next)
    {
        ids.push_back(r->id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
    // Walking forward does not use the tail pointer, so the last element is checked on its own.
    EXPECT_EQ(ZTAILQ_LAST(&back.tq)->id, 2u);

    // A list keeps stream order in front of what it already holds.
    Req old{.id = 9};
    ZLIST_INIT(&back.list);
    ZLIST_INSERT_HEAD(&back.list, &old, link);
    // The bytes saved from the tail queue load into the list unchanged, since both containers use
    // the same encoding.
    EXPECT_EQ(load_into(two, &vmstate_list, &back), "");
    ids.clear();
    ZLIST_FOREACH(r, &back.list, link)
    {
        ids.push_back(r->id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 9}));
    // The element already in the list must be linked backwards too: its le_prev has to point at
    // the le_next of the element with id 2. If it still pointed at the list head, removing it
    // later would overwrite the head and lose the elements in front.
    EXPECT_EQ(old.link.le_prev, &ZLIST_NEXT(ZLIST_FIRST(&back.list), link)->link.le_next);

    // The row's version is checked against the element's description.
    VMStateField newer[] = {VMSTATE_ZTAILQ_V(tq, Queues, 3, vmstate_req, Req, next),
                            VMSTATE_END_OF_LIST()};
    VMStateField older[] = {VMSTATE_ZTAILQ_V(tq, Queues, 1, vmstate_req, Req, next),
                            VMSTATE_END_OF_LIST()};
    // A copy of the description with its rows swapped; the bytes stay the same, so the row version
    // is what causes the refusal. The message names the element's description, not the queue's.
    VMStateDescription v = vmstate_tq;
    v.fields = newer;
    EXPECT_EQ(load_into(two, &v, &back), "req too new");
    v.fields = older;
    EXPECT_EQ(load_into(two, &v, &back), "req too old");

    // Elements loaded here belong to the queue's owner.
    while ((r = ZTAILQ_FIRST(&back.tq))) {
        ZTAILQ_REMOVE(&back.tq, r, next);
        g_free(r);
    }
    // The loop stops at old, which lives on the stack and must not reach g_free. Loaded elements
    // sit in front of it, so they have all been released by then.
    while ((r = ZLIST_FIRST(&back.list)) && r != &old) {
        ZLIST_REMOVE(r, link);
        g_free(r);
    }
}

// ---- Trees ----

namespace
{
struct Key {
    uint32_t k = 0;
};
struct Val {
    uint16_t v = 0;
};
// The direct tree stores integers in the key pointers themselves, while the keyed tree points at
// Key structs on the heap. This decides how keys are encoded, compared and freed.
struct Trees {
    GTree *direct = nullptr;
    GTree *keyed = nullptr;
};
const VMStateField key_fields[] = {VMSTATE_UINT32(k, Key), VMSTATE_END_OF_LIST()};
const VMStateField val_fields[] = {VMSTATE_UINT16(v, Val), VMSTATE_END_OF_LIST()};
// The order matters: the value's description comes first and the key's second. A tree with direct
// keys has no key struct to describe and needs just the first.
const VMStateDescription tree_vmsds[2] = {
    {.name = "val", .version_id = 1, .minimum_version_id = 1, .fields = val_fields},
    {.name = "key", .version_id = 1, .minimum_version_id = 1, .fields = key_fields},
};
const VMStateField direct_fields[] = {
    VMSTATE_GTREE_DIRECT_KEY_V(direct, Trees, 1, tree_vmsds, Val),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_direct = {
    .name = "direct", .version_id = 1, .minimum_version_id = 1, .fields = direct_fields};
const VMStateField keyed_fields[] = {
    VMSTATE_GTREE_V(keyed, Trees, 1, tree_vmsds, sizeof(Key), Val),
    VMSTATE_END_OF_LIST(),
};
// Version 2 lets the test below load a row of version 2 through a copy of this description.
const VMStateDescription vmstate_keyed = {
    .name = "keyed", .version_id = 2, .minimum_version_id = 1, .fields = keyed_fields};

gint direct_cmp(gconstpointer a, gconstpointer b, gpointer)
{
    // The result is built from comparisons because a pointer-sized difference may not fit in a
    // gint.
    return (uintptr_t)a < (uintptr_t)b ? -1 : (uintptr_t)a > (uintptr_t)b;
}
gint key_cmp(gconstpointer a, gconstpointer b, gpointer)
{
    uint32_t x = static_cast<const Key *>(a)->k, y = static_cast<const Key *>(b)->k;
    // Subtracting would wrap: 0 minus 0xffffffff is 1 in 32 bits, which would sort the smallest
    // key after the largest.
    return x < y ? -1 : x > y;
}
} // namespace

TEST(VMStateKindsTest, TreesCountTheirNodes)
{
    Trees t;
    // Direct keys are not allocations, so this tree gets no key destructor; the keyed tree below
    // frees both keys and values.
    t.direct = g_tree_new_full(direct_cmp, nullptr, nullptr, g_free);
    t.keyed = g_tree_new_full(key_cmp, nullptr, g_free, g_free);
    // 20 goes in before 10 so that the expected bytes show key order rather than insertion order.
    // The values are key + 1 in the direct tree and key + 2 in the keyed one, which tells the two
    // apart.
    for (uint32_t i : {20u, 10u}) {
        Val *v = g_new0(Val, 1);
        v->v = (uint16_t)(i + 1);
        g_tree_insert(t.direct, (gpointer)(uintptr_t)i, v);
        Key *k = g_new0(Key, 1);
        k->k = i;
        Val *v2 = g_new0(Val, 1);
        v2->v = (uint16_t)(i + 2);
        g_tree_insert(t.keyed, k, v2);
    }
    auto save = [&](const VMStateDescription *vmsd) {
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            ASSERT_EQ(vmstate_save_state(f, vmsd, &t, nullptr, &error_abort), 0);
        });
    };
    std::vector<uint8_t> direct = save(&vmstate_direct);
    // A four-byte node count comes first, then for each node a 1, the key as eight bytes and the
    // two-byte value, and a closing 0: 4 + 2 * 11 + 1 = 27 bytes.
    EXPECT_EQ(direct, (std::vector<uint8_t>{0,  0, 0, 2, 1, 0, 0, 0, 0, 0,  0, 0,  10, 0,
                                            11, 1, 0, 0, 0, 0, 0, 0, 0, 20, 0, 21, 0}));
    std::vector<uint8_t> keyed = save(&vmstate_keyed);
    // Struct keys are written through their own description, so a key takes four bytes instead of
    // eight: 4 + 2 * 7 + 1 = 19 bytes.
    EXPECT_EQ(keyed,
              (std::vector<uint8_t>{0, 0, 0, 2, 1, 0, 0, 0, 10, 0, 12, 1, 0, 0, 0, 20, 0, 22, 0}));

    Trees back;
    back.direct = g_tree_new_full(direct_cmp, nullptr, nullptr, g_free);
    back.keyed = g_tree_new_full(key_cmp, nullptr, g_free, g_free);
    EXPECT_EQ(load_into(direct, &vmstate_direct, &back), "");
    EXPECT_EQ(load_into(keyed, &vmstate_keyed, &back), "");
    EXPECT_EQ(g_tree_nnodes(back.keyed), 2);
    // The lookup goes through key_cmp, so a probe on the stack with the same k finds the loaded
    // node although the pointers differ.
    Key probe{.k = 20};
    auto *found = static_cast<Val *>(g_tree_lookup(back.keyed, &probe));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->v, 22);
    EXPECT_EQ(static_cast<Val *>(g_tree_lookup(back.direct, (gpointer)(uintptr_t)10))->v, 11);

    // Announced 2, carrying 3: fails when the third starts; carrying 1:
    // fails at the terminator.
    std::vector<uint8_t> three = keyed;
    // The terminator is removed so that the marker of the extra node, key 30 and value 32, follows
    // the second node directly; the count in front still says 2.
    three.pop_back();
    for (uint8_t b : {1, 0, 0, 0, 30, 0, 32, 0}) {
        three.push_back(b);
    }
    GTree *fresh = g_tree_new_full(key_cmp, nullptr, g_free, g_free);
    Trees into{.keyed = fresh};
    EXPECT_EQ(load_into(three, &vmstate_keyed, &into),
              "keyed inconsistent stream when loading the gtree");
    EXPECT_EQ(g_tree_nnodes(fresh), 2) << "the third node is refused before it is read";
    // The tree still holds keys 10 and 20 from the load before, and key 10 is merely repeated, so
    // its size would match the announced 2. The failure therefore depends on the nodes read from
    // the stream, not on the size of the tree.
    std::vector<uint8_t> one = {0, 0, 0, 2, 1, 0, 0, 0, 10, 0, 12, 0};
    EXPECT_EQ(load_into(one, &vmstate_keyed, &into),
              "keyed inconsistent stream when loading the gtree");

    // Version checks: struct keys against both descriptions.
    VMStateField newer[] = {VMSTATE_GTREE_V(keyed, Trees, 2, tree_vmsds, sizeof(Key), Val),
                            VMSTATE_END_OF_LIST()};
    VMStateDescription v = vmstate_keyed;
    v.fields = newer;
    // Row version 2 is above version 1 of both descriptions, and the key's is the one reported.
    EXPECT_EQ(load_into(keyed, &v, &into), "key too new");
    VMStateField older[] = {VMSTATE_GTREE_DIRECT_KEY_V(direct, Trees, 0, tree_vmsds, Val),
                            VMSTATE_END_OF_LIST()};
    v.fields = older;
    // With direct keys the value's description is the one to check, and row version 0 is below its
    // minimum of 1. into.direct is null here, so the refusal has to come before any node is
    // inserted.
    EXPECT_EQ(load_into(direct, &v, &into), "val too old");

    // Destroying a tree runs its destructors on what it holds. into.keyed is the same tree as
    // fresh, so it is listed once; a second destroy would free it twice.
    for (GTree *tree : {t.direct, t.keyed, back.direct, back.keyed, fresh}) {
        g_tree_destroy(tree);
    }
}
