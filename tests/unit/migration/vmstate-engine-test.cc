// The description engine over standard-layout test structures: version
// gates, hooks and their messages, variable counts (the bound against the
// array included), validation rows, pointer slots, subsections, overflow,
// the JSON description read back by jq, and the description check.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"
#include "util/error.h"
#include "zobject/json-writer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Runs small structures through the description engine and compares exact stream bytes, messages,
// stream errors and hook counts. A description is a table of rows pointing at members of a test
// structure; save_ok turns such a structure into bytes, save_error yields the message of a refused
// save, and load feeds bytes back and yields the load's message. The board tests at the end use
// load_board instead, which enters through vmstate_load_state and adds no byte after the state.
// They share the globals board_line and board_inner_saves, which have to be set before each check.
// The JSON tests need a jq program on the search path.
std::vector<uint8_t> save_ok(const VMStateDescription *vmsd, void *opaque)
{
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, opaque, nullptr, &error_abort), 0);
    });
}

// Only the message counts here: the bytes written before the failure are dropped, and "" means
// that the save set no error.
std::string save_error(const VMStateDescription *vmsd, void *opaque)
{
    Error *err = nullptr;
    zuvo_test_save_bytes([&](ZUVOFile *f) { vmstate_save_state(f, vmsd, opaque, nullptr, &err); });
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

// The load's message ("" on success) and, in *STREAM_ERROR, the stream's
// error.  The bytes are followed by the next section's first byte, as in a
// real stream, so that the subsection look-ahead finds data.
std::string load(const std::vector<uint8_t> &bytes, const VMStateDescription *vmsd, void *opaque,
                 int version, int *stream_error = nullptr)
{
    // One byte longer than the input and filled with 0x04, so the copy below leaves the last byte
    // standing. Empty input still gives a stream of one byte.
    std::vector<uint8_t> stream(bytes.size() + 1, 0x04);
    std::copy(bytes.begin(), bytes.end(), stream.begin());
    ZUVOFile *f = zuvo_test_input(stream);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, vmsd, opaque, version, &err);
    // Checked on each call, so a case that expects a message also proves that the load returned
    // false, and one that expects "" that it returned true.
    EXPECT_EQ(ok, err == nullptr);
    // Read while the stream is still open, because the close below ends its life.
    if (stream_error) {
        *stream_error = zuvo_file_get_error(f);
    }
    zuvo_fclose(f);
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

// ---- Hooks ----

struct Hooked {
    // The only member that goes into the stream. The _ret and _ok members choose what the hooks
    // answer, and the others record what the engine called, so a test sets the former before the
    // call and reads the latter after it.
    uint32_t v = 0;
    int pre_load_ret = 0;
    bool pre_load_ok = true;
    int post_load_ret = 0;
    int pre_save_ret = 0;
    int pre_load_calls = 0;
    int post_save_calls = 0;
    int loaded_version = 0;
};
// offsetof is only guaranteed for standard-layout types, and the rows locate members by offset.
static_assert(std::is_standard_layout_v<Hooked>);

int hooked_pre_load(void *o)
{
    auto *h = static_cast<Hooked *>(o);
    h->pre_load_calls++;
    return h->pre_load_ret;
}
// This kind of hook returns true for success and explains a failure through errp, where the plain
// kind returns an int with 0 for success. The call is counted in both, so the same counter serves
// either.
bool hooked_pre_load_errp(void *o, Error **errp)
{
    auto *h = static_cast<Hooked *>(o);
    h->pre_load_calls++;
    if (!h->pre_load_ok) {
        error_setg(errp, "not ready");
    }
    return h->pre_load_ok;
}
// Keeps the version passed by the engine, which is the incoming one: a load at version 2 leaves 2
// here although the description is at 4.
int hooked_post_load(void *o, int version_id)
{
    auto *h = static_cast<Hooked *>(o);
    h->loaded_version = version_id;
    return h->post_load_ret;
}
bool hooked_post_load_errp(void *, int, Error **errp)
{
    error_setg(errp, "inconsistent");
    return false;
}
int hooked_pre_save(void *o)
{
    return static_cast<Hooked *>(o)->pre_save_ret;
}
bool hooked_pre_save_errp(void *, Error **errp)
{
    error_setg(errp, "busy");
    return false;
}
// Counts its runs, which lets the tests tell a save refused by its pre-save hook (no run) from one
// that failed in a field (one run).
int hooked_post_save(void *o)
{
    static_cast<Hooked *>(o)->post_save_calls++;
    return 0;
}
bool fail_save(ZUVOFile *, void *, size_t, const VMStateField *, JSONWriter *, Error **errp)
{
    error_setg(errp, "codec refused");
    return false;
}
// The older codec interface has no errp, so the engine has to supply the text itself: "put failed"
// on save.
int fail_put(ZUVOFile *, void *, size_t, const VMStateField *, JSONWriter *)
{
    return -1;
}
// Fails without reading a byte and without setting an error on the stream.
int fail_get(ZUVOFile *, void *, size_t, const VMStateField *)
{
    return -1;
}
const VMStateInfo info_fail_save = {.name = "failing", .save = fail_save};
const VMStateInfo info_fail_old = {.name = "old-failing", .get = fail_get, .put = fail_put};

// The row exists from version 2 on, which is also the description's minimum, so v is present in
// each version that the load accepts.
const VMStateField hooked_fields[] = {
    VMSTATE_UINT32_V(v, Hooked, 2),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_hooked = {.name = "hooked",
                                           .version_id = 4,
                                           .minimum_version_id = 2,
                                           .pre_load = hooked_pre_load,
                                           .post_load = hooked_post_load,
                                           .pre_save = hooked_pre_save,
                                           .post_save = hooked_post_save,
                                           .fields = hooked_fields};

} // namespace

TEST(VMStateEngineTest, VersionGatesAndHookMessages)
{
    Hooked h{.v = 0x01020304};
    std::vector<uint8_t> bytes = save_ok(&vmstate_hooked, &h);
    // Numbers go out with the highest byte first, and neither a name nor a version precedes the
    // fields at this level.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(h.post_save_calls, 1);

    struct Case {
        int version;
        const char *error;
    };
    // Both ends of the accepted range 2 to 4, and the first version beyond each end.
    const Case cases[] = {
        {4, ""},
        {2, ""},
        {5, "hooked: incoming version_id 5 is too new for local version_id 4"},
        {1, "hooked: incoming version_id 1 is too old for local minimum version_id 2"},
    };
    for (const Case &c : cases) {
        Hooked back;
        EXPECT_EQ(load(bytes, &vmstate_hooked, &back, c.version), c.error) << c.version;
        // An empty expected message marks the accepted versions. For the others the counters and v
        // must still hold their initial values.
        bool loaded = c.error[0] == 0;
        EXPECT_EQ(back.pre_load_calls, loaded ? 1 : 0) << "version refused before pre_load";
        EXPECT_EQ(back.loaded_version, loaded ? c.version : 0);
        EXPECT_EQ(back.v, loaded ? 0x01020304u : 0u);
    }

    Hooked back{.pre_load_ret = -3};
    EXPECT_EQ(load(bytes, &vmstate_hooked, &back, 4),
              "pre load hook failed for: 'hooked', version_id: 4, minimum version_id: 2, ret: -3");
    // The load runs at version 3, yet the message names version_id 4: hook messages quote the
    // description's own version, not the incoming one.
    Hooked post{.post_load_ret = -7};
    int stream_error = 0;
    EXPECT_EQ(load(bytes, &vmstate_hooked, &post, 3, &stream_error),
              "post load hook failed for: hooked, version_id: 4, minimum_version: 2, ret: -7");
    EXPECT_EQ(stream_error, 0) << "hook failures leave the stream alone";

    // A copy, so that hooks can be added without changing the description shared by the other
    // tests. The older hooks stay set beside the new ones.
    VMStateDescription errp_hooks = vmstate_hooked;
    errp_hooks.pre_load_errp = hooked_pre_load_errp;
    Hooked refuse{.pre_load_ok = false};
    EXPECT_EQ(
        load(bytes, &errp_hooks, &refuse, 4),
        "pre load hook failed for: 'hooked', version_id: 4, minimum version_id: 2: not ready");
    errp_hooks.post_load_errp = hooked_post_load_errp;
    Hooked ok_pre;
    EXPECT_EQ(load(bytes, &errp_hooks, &ok_pre, 4),
              "post load hook failed for: hooked, version_id: 4, minimum_version: 2: inconsistent");

    Hooked busy{.pre_save_ret = -1};
    EXPECT_EQ(save_error(&vmstate_hooked, &busy), "pre-save failed: hooked");
    EXPECT_EQ(busy.post_save_calls, 0);
    VMStateDescription errp_save = vmstate_hooked;
    errp_save.pre_save_errp = hooked_pre_save_errp;
    // busy still has pre_save_ret at -1, which would give the message "pre-save failed: hooked".
    // Getting the other message shows that the errp hook is preferred when both are set.
    EXPECT_EQ(save_error(&errp_save, &busy), "pre-save for hooked failed: busy");
    EXPECT_EQ(busy.post_save_calls, 0);
}

TEST(VMStateEngineTest, PostSaveRunsAfterAFailedField)
{
    // Written out by hand because the row needs a codec of its own. VMS_SINGLE with a size of 4
    // makes the codec run once on v.
    const VMStateField fields[] = {
        {.name = "x",
         .offset = offsetof(Hooked, v),
         .size = 4,
         .info = &info_fail_save,
         .flags = VMS_SINGLE},
        VMSTATE_END_OF_LIST(),
    };
    VMStateDescription vmsd = vmstate_hooked;
    vmsd.fields = fields;
    Hooked h;
    EXPECT_EQ(save_error(&vmsd, &h), "Save of field hooked/x failed: codec refused");
    // post_save is there to undo or finish what pre_save began, so it must run once pre_save has
    // succeeded, even if a field then fails.
    EXPECT_EQ(h.post_save_calls, 1);

    const VMStateField old[] = {
        {.name = "y",
         .offset = offsetof(Hooked, v),
         .size = 4,
         .info = &info_fail_old,
         .flags = VMS_SINGLE},
        VMSTATE_END_OF_LIST(),
    };
    vmsd.fields = old;
    EXPECT_EQ(save_error(&vmsd, &h), "Save of field hooked/y failed: put failed");
    // The count goes on from the first half of the test, since h is reused.
    EXPECT_EQ(h.post_save_calls, 2);
    int stream_error = 0;
    EXPECT_EQ(load({1, 2, 3, 4}, &vmsd, &h, 4, &stream_error),
              "Failed to load element of type old-failing for y");
    // The codec's -1 does not reach the stream: a failed get is recorded as -EINVAL.
    EXPECT_EQ(stream_error, -EINVAL);
}

namespace
{
// The byte right behind inside is guard, so an element written at index 4 would change 0x5a.
struct Counted {
    uint16_t count16 = 0;
    uint8_t count8 = 0;
    uint32_t count32 = 0;
    uint8_t inside[4] = {};
    uint8_t guard = 0x5a;
    uint8_t *heap = nullptr;
    uint64_t *wide = nullptr;
    uint32_t big_count = 0;
};
static_assert(std::is_standard_layout_v<Counted>);

// count8 has to be loaded before inside, because the number of elements is read from the member.
// The macro also knows the array's size, which gives the bound of 4.
const VMStateField counted_fields[] = {
    VMSTATE_UINT8(count8, Counted),
    VMSTATE_VARRAY_INSIDE(inside, Counted, count8, 0, vmstate_info_uint8, uint8_t),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_counted = {
    .name = "counted", .version_id = 1, .minimum_version_id = 1, .fields = counted_fields};

// The load allocates heap from the count just read, so the test has to release it. There is no
// array to bound the count by, and 65535 is accepted.
const VMStateField heap_fields[] = {
    VMSTATE_UINT16(count16, Counted),
    VMSTATE_VARRAY_ALLOC(heap, Counted, count16, 0, vmstate_info_uint8, uint8_t),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_heap = {
    .name = "heap", .version_id = 1, .minimum_version_id = 1, .fields = heap_fields};
} // namespace

TEST(VMStateEngineTest, VariableCountsAreUnsignedAndBoundedByTheArray)
{
    // A count of 0 writes nothing for the field.
    Counted none{.count8 = 0, .inside = {1, 2, 3, 4}};
    EXPECT_EQ(save_ok(&vmstate_counted, &none), (std::vector<uint8_t>{0}));

    Counted three{.count8 = 3, .inside = {7, 8, 9, 10}};
    std::vector<uint8_t> bytes = save_ok(&vmstate_counted, &three);
    // Only the first three elements are sent. The 10 in inside[3] stays behind, which is why the
    // loaded copy still has 0 there.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{3, 7, 8, 9}));
    Counted back;
    EXPECT_EQ(load(bytes, &vmstate_counted, &back, 1), "");
    EXPECT_EQ(back.inside[2], 9);
    EXPECT_EQ(back.inside[3], 0);

    // One above the array: refused before any element is touched.
    std::vector<uint8_t> lie = {5, 1, 2, 3, 4, 5};
    Counted victim{.inside = {0xa, 0xb, 0xc, 0xd}};
    EXPECT_EQ(load(lie, &vmstate_counted, &victim, 1),
              "counted: VMState field 'inside' count 5 exceeds 4");
    EXPECT_EQ(victim.inside[0], 0xa);
    EXPECT_EQ(victim.guard, 0x5a);
    // The bound holds for saving as well, so a bad count in memory cannot read past the array into
    // the stream.
    Counted too_many{.count8 = 9};
    EXPECT_EQ(save_error(&vmstate_counted, &too_many),
              "counted: VMState field 'inside' count 9 exceeds 4");

    // A 2-byte count of 0xffff is 65535 elements, read unsigned.
    std::vector<uint8_t> wide(2 + 65535, 0x42);
    // Both count bytes become 0xff. Taken as a signed 16-bit number that would be -1; as unsigned
    // it is 65535, and index 65534 is the last element.
    wide[0] = wide[1] = 0xff;
    Counted h;
    EXPECT_EQ(load(wide, &vmstate_heap, &h, 1), "");
    ASSERT_NE(h.heap, nullptr);
    EXPECT_EQ(h.heap[65534], 0x42);
    EXPECT_EQ(save_ok(&vmstate_heap, &h).size(), wide.size());
    g_free(h.heap);
}

TEST(VMStateEngineTest, FourByteCountsAboveTwoToTheThirtyFirstAreNotNegative)
{
    struct Big {
        uint32_t count = 0;
        uint64_t *data = nullptr;
    };
    const VMStateField fields[] = {
        VMSTATE_UINT32(count, Big),
        VMSTATE_VARRAY(data, Big, count, 0, vmstate_info_uint64, uint64_t),
        VMSTATE_END_OF_LIST(),
    };
    const VMStateDescription vmsd = {
        .name = "big", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    // 2^31 + 1 elements on a pointer that holds 2: the load reads past the
    // stream's end and fails instead of silently loading nothing.
    uint64_t two[2] = {};
    // This kind of row allocates nothing, so data must point at storage supplied here. The stream
    // reaches into the second element, so there must be room for two.
    Big b{.data = two};
    int stream_error = 0;
    // Four bytes of count, then eight for the first element, the number 9. The one byte added by
    // load is all that remains for the second element, which therefore fails.
    std::string msg = load({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, &vmsd, &b, 1, &stream_error);
    (void)msg;
    EXPECT_EQ(b.count, 0x80000001u);
    // Shows that the loop really began. A count read as negative would leave 0 here.
    EXPECT_EQ(two[0], 9u);
    EXPECT_NE(stream_error, 0);
    EXPECT_NE(msg, "") << "a huge count must not load as zero elements";
}

TEST(VMStateEngineTest, MultiplyOverflowAndAllocation)
{
    struct Buf {
        uint64_t n = 0;
        uint8_t *data = nullptr;
    };
    // n has no row of its own, so it never travels: the load takes it from the structure, and the
    // caller must set it first. The size in bytes is n times 16.
    const VMStateField fields[] = {
        VMSTATE_VBUFFER_MULTIPLY_ALLOC(data, Buf, 0, n, 16),
        VMSTATE_END_OF_LIST(),
    };
    const VMStateDescription vmsd = {
        .name = "buf", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    // UINT64_MAX / 8 is 2^61 - 1, and 16 times that is 2^65 - 16, which does not fit in 64 bits.
    // The message must come before any allocation or copy, on load and on save.
    Buf b{.n = UINT64_MAX / 8};
    EXPECT_EQ(load({}, &vmsd, &b, 1), "vmstate_size: VMState field 'data' multiply overflow");
    EXPECT_EQ(save_error(&vmsd, &b), "vmstate_size: VMState field 'data' multiply overflow");
    Buf two{.n = 2};
    // Two units of 16 make 32 bytes, and the mark in the last one shows that the whole product was
    // read.
    std::vector<uint8_t> bytes(32);
    bytes[31] = 0x77;
    EXPECT_EQ(load(bytes, &vmsd, &two, 1), "");
    ASSERT_NE(two.data, nullptr);
    EXPECT_EQ(two.data[31], 0x77);
    g_free(two.data);
}

namespace
{
struct Validated {
    uint8_t mode = 0;
    uint8_t slots_used = 0;
};
// The version argument is ignored. The hook only sees the structure, so it can judge just those
// members that earlier rows have loaded.
bool mode_valid(void *o, int)
{
    return static_cast<Validated *>(o)->mode < 3;
}
// The check stands right after mode, so a bad mode ends the load before slots_used is read.
const VMStateField validated_fields[] = {
    VMSTATE_UINT8(mode, Validated),
    VMSTATE_VALIDATE("mode in range", mode_valid),
    VMSTATE_UINT8(slots_used, Validated),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_validated = {
    .name = "validated", .version_id = 2, .minimum_version_id = 1, .fields = validated_fields};
} // namespace

TEST(VMStateEngineTest, ValidationRowsCarryNoBytes)
{
    Validated v{.mode = 2, .slots_used = 5};
    EXPECT_EQ(save_ok(&vmstate_validated, &v), (std::vector<uint8_t>{2, 5}));
    Validated back;
    EXPECT_EQ(load({2, 5}, &vmstate_validated, &back, 2), "");
    EXPECT_EQ(back.slots_used, 5);
    // Loaded as version 1, but the message gives 2, the version of the description.
    EXPECT_EQ(load({3, 5}, &vmstate_validated, &back, 1),
              "Input validation failed: validated/mode in range version_id: 2");
    // The same row guards the save, so a mode of 7 is not sent to a receiver that would refuse it.
    Validated bad{.mode = 7};
    EXPECT_EQ(save_error(&vmstate_validated, &bad),
              "Output state validation failed: validated/mode in range");
}

namespace
{
// The targets of p belong to the caller and must exist before a load. The targets of owned are
// allocated by the load and then belong to whoever holds the structure.
struct Slots {
    uint32_t *p[4] = {};
    uint32_t *owned[3] = {};
};
static_assert(std::is_standard_layout_v<Slots>);
const VMStateField slots_fields[] = {
    VMSTATE_ARRAY_OF_POINTER(p, Slots, 4, 0, vmstate_info_uint32, uint32_t *),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_slots = {
    .name = "slots", .version_id = 1, .minimum_version_id = 1, .fields = slots_fields};
// The type given here is the element, uint32_t, because the load must know how much to allocate.
// The row for p gives the pointer type instead.
const VMStateField owned_fields[] = {
    VMSTATE_ARRAY_OF_POINTER_AUTO_ALLOC(owned, Slots, 3, 0, vmstate_info_uint32, uint32_t),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_owned = {
    .name = "owned", .version_id = 1, .minimum_version_id = 1, .fields = owned_fields};
} // namespace

TEST(VMStateEngineTest, PointerSlotsAndMarkers)
{
    uint32_t a = 1, b = 2;
    Slots s{.p = {&a, &b, nullptr, nullptr}};
    std::vector<uint8_t> bytes = save_ok(&vmstate_slots, &s);
    // A present slot writes its value with no marker, and a null one writes the single byte 0x30.
    // The loader therefore relies on its own slots being null in the same places as the sender's.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 2, 0x30, 0x30}));
    uint32_t a2 = 0, b2 = 0;
    Slots back{.p = {&a2, &b2, nullptr, nullptr}};
    EXPECT_EQ(load(bytes, &vmstate_slots, &back, 1), "");
    EXPECT_EQ(b2, 2u);
    // Byte 9 is the marker of the fourth slot, after two 4-byte values and one marker. The message
    // prints 0x31 in decimal, as 49.
    bytes[9] = 0x31;
    int stream_error = 0;
    EXPECT_EQ(load(bytes, &vmstate_slots, &back, 1, &stream_error), "Unexpected ptr marker: 49");
    EXPECT_EQ(stream_error, 0);

    // Auto-allocation: a marker before every slot, present ones allocated.
    uint32_t c = 0xc0ffee;
    Slots o{.owned = {nullptr, &c, nullptr}};
    std::vector<uint8_t> obytes = save_ok(&vmstate_owned, &o);
    // 0x30 stands for a null slot, and 0x31 announces the four bytes that follow, so here the
    // receiver needs no slots prepared in advance.
    EXPECT_EQ(obytes, (std::vector<uint8_t>{0x30, 0x31, 0, 0xc0, 0xff, 0xee, 0x30}));
    Slots oback;
    EXPECT_EQ(load(obytes, &vmstate_owned, &oback, 1), "");
    EXPECT_EQ(oback.owned[0], nullptr);
    ASSERT_NE(oback.owned[1], nullptr);
    EXPECT_EQ(*oback.owned[1], 0xc0ffeeu);
    g_free(oback.owned[1]);
    // The first marker is the broken one, so the load ends before the present slot is reached and
    // nothing is left to free.
    obytes[0] = 0x32;
    Slots obad;
    EXPECT_EQ(load(obytes, &vmstate_owned, &obad, 1), "Unexpected ptr marker: 50");
}

namespace
{
struct Nested {
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t sub_b = 0;
    bool want_b = false;
};
// Asked when saving, to decide whether the subsection is written. A load goes by what the stream
// holds: below, nest/b is accepted by a structure whose want_b is false.
bool sub_b_needed(void *o)
{
    return static_cast<Nested *>(o)->want_b;
}
const VMStateField sub_a_fields[] = {VMSTATE_UINT8(a, Nested), VMSTATE_END_OF_LIST()};
const VMStateField sub_b_fields[] = {VMSTATE_UINT8(sub_b, Nested), VMSTATE_END_OF_LIST()};
// Without a needed hook the subsection is always sent. Its name must begin with that of the
// parent, which is how the loader tells its own subsections from others.
const VMStateDescription vmstate_sub_a = {
    .name = "nest/a", .version_id = 1, .minimum_version_id = 1, .fields = sub_a_fields};
const VMStateDescription vmstate_sub_b = {.name = "nest/b",
                                          .version_id = 2,
                                          .minimum_version_id = 1,
                                          .needed = sub_b_needed,
                                          .fields = sub_b_fields};
const VMStateDescription *const nest_subs[] = {&vmstate_sub_a, &vmstate_sub_b, nullptr};
const VMStateField nest_fields[] = {VMSTATE_UINT8(b, Nested), VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_nest = {.name = "nest",
                                         .version_id = 1,
                                         .minimum_version_id = 1,
                                         .fields = nest_fields,
                                         .subsections = nest_subs};

// Builds the expected bytes by hand: 0x05, the length of the name, the name without its
// terminator, the version in four bytes with the highest first, and one byte of payload. For
// "nest/a" that is 2 + 6 + 4 + 1 = 13 bytes. The length has one byte, so names must stay below 256
// characters.
std::vector<uint8_t> subsection(const char *name, uint32_t version, uint8_t payload)
{
    size_t len = strlen(name);
    std::vector<uint8_t> v(2 + len + 4 + 1);
    v[0] = 0x05;
    v[1] = (uint8_t)len;
    memcpy(v.data() + 2, name, len);
    for (int i = 0; i < 4; i++) {
        v[2 + len + (size_t)i] = (uint8_t)(version >> (24 - 8 * i));
    }
    v[2 + len + 4] = payload;
    return v;
}
} // namespace

TEST(VMStateEngineTest, SubsectionsInAnyOrderUnknownAndForeign)
{
    Nested n{.a = 1, .b = 2, .sub_b = 3, .want_b = true};
    std::vector<uint8_t> bytes = save_ok(&vmstate_nest, &n);
    std::vector<uint8_t> want(1, 2);
    // The parent's own field comes first, then the subsections in the order of the table, 27 bytes
    // in all.
    for (auto &part : {subsection("nest/a", 1, 1), subsection("nest/b", 2, 3)}) {
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bytes, want);

    // In the other order, at an older version.
    std::vector<uint8_t> swapped(1, 9);
    // nest/b comes at version 1, below its current 2 but not below its minimum, so it is accepted.
    for (auto &part : {subsection("nest/b", 1, 8), subsection("nest/a", 1, 7)}) {
        swapped.insert(swapped.end(), part.begin(), part.end());
    }
    Nested back;
    EXPECT_EQ(load(swapped, &vmstate_nest, &back, 1), "");
    EXPECT_EQ(back.a, 7);
    EXPECT_EQ(back.sub_b, 8);

    struct Case {
        std::vector<uint8_t> tail;
        const char *error;
        int stream_error;
        int next_byte; // left unread after the load
    };
    // A next_byte of -1 means that the position after the load is not checked. Where 0x05 is
    // expected, the look-ahead must have left the foreign subsection in the stream, down to its
    // first byte.
    const Case cases[] = {
        // Unknown with the right prefix: an error.
        {subsection("nest/c", 1, 0), "VM subsection 'nest/c' in 'nest' does not exist", -EINVAL,
         -1},
        // Another description's, or too short to be ours: left for the caller.
        {subsection("other", 1, 0), "", 0, 0x05},
        {subsection("nes", 1, 0), "", 0, 0x05},
        // A subsection that fails inside.
        {subsection("nest/b", 3, 0),
         "Loading VM subsection 'nest/b' in 'nest' failed: nest/b: incoming version_id 3 is too "
         "new for local version_id 2",
         -EINVAL, -1},
    };
    for (const Case &c : cases) {
        // The single 1 is the parent's field b. The stream is built here rather than through load,
        // because the test has to go on reading from it after the load.
        std::vector<uint8_t> s(1, 1);
        s.insert(s.end(), c.tail.begin(), c.tail.end());
        ZUVOFile *f = zuvo_test_input(s);
        Error *err = nullptr;
        Nested into;
        vmstate_load_vmsd(f, &vmstate_nest, &into, 1, &err);
        EXPECT_EQ(err ? error_get_pretty(err) : "", std::string(c.error));
        error_free(err);
        EXPECT_EQ(zuvo_file_get_error(f), c.stream_error);
        if (c.next_byte >= 0) {
            EXPECT_EQ(zuvo_get_byte(f), c.next_byte);
        }
        zuvo_fclose(f);
    }
}

TEST(VMStateEngineTest, NestedAndVersionedStructures)
{
    struct Inner {
        uint16_t x = 0;
        uint16_t y = 0; // from version 2
    };
    struct Outer {
        Inner fixed;
        Inner versioned;
        Inner arr[2];
        uint8_t n = 0;
        Inner var[3];
    };
    static const VMStateField inner_fields[] = {
        VMSTATE_UINT16(x, Inner),
        VMSTATE_UINT16_V(y, Inner, 2),
        VMSTATE_END_OF_LIST(),
    };
    static const VMStateDescription vmstate_inner = {
        .name = "inner", .version_id = 2, .minimum_version_id = 1, .fields = inner_fields};
    // The second row fixes the inner version at 1, so its y, which begins with version 2, is left
    // out. The other rows use the inner description's current version and write both members.
    const VMStateField fields[] = {
        VMSTATE_STRUCT(fixed, Outer, 0, vmstate_inner, Inner),
        VMSTATE_VSTRUCT(versioned, Outer, 0, vmstate_inner, Inner, 1),
        VMSTATE_STRUCT_ARRAY(arr, Outer, 2, 0, vmstate_inner, Inner),
        VMSTATE_UINT8(n, Outer),
        VMSTATE_STRUCT_VARRAY_INSIDE(var, Outer, n, 0, vmstate_inner, Inner),
        VMSTATE_END_OF_LIST(),
    };
    const VMStateDescription vmsd = {
        .name = "outer", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    Outer o{.fixed = {1, 2},
            .versioned = {3, 4},
            .arr = {{5, 6}, {7, 8}},
            .n = 1,
            .var = {{9, 10}, {11, 12}, {13, 14}}};
    std::vector<uint8_t> bytes = save_ok(&vmsd, &o);
    // fixed takes 4 bytes, versioned 2, arr 8, n 1 and the single used element of var 4, which
    // makes 19.
    EXPECT_EQ(bytes,
              (std::vector<uint8_t>{0, 1, 0, 2, 0, 3, 0, 5, 0, 6, 0, 7, 0, 8, 1, 0, 9, 0, 10}));
    Outer back;
    EXPECT_EQ(load(bytes, &vmsd, &back, 1), "");
    EXPECT_EQ(back.versioned.x, 3);
    // y was 4 in the saved structure. It was not sent, so the new one keeps its initial 0.
    EXPECT_EQ(back.versioned.y, 0);
    EXPECT_EQ(back.arr[1].y, 8);
    EXPECT_EQ(back.var[0].y, 10);
    // Byte 14 is n, after 4 + 2 + 8 bytes. The value 4 is one more than var can hold.
    bytes[14] = 4;
    EXPECT_EQ(load(bytes, &vmsd, &back, 1), "outer: VMState field 'var' count 4 exceeds 3");
}

// ---- The JSON description ----

namespace
{
struct Described {
    uint8_t bytes[16] = {};
    uint32_t twice = 0;
    uint32_t twice_again = 0;
    uint32_t *slots[5] = {};
    struct Inner {
        uint16_t x = 0;
    } inner;
};
static_assert(std::is_standard_layout_v<Described>);
const VMStateField described_inner_fields[] = {VMSTATE_UINT16(x, Described::Inner),
                                               VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_described_inner = {.name = "described-inner",
                                                    .version_id = 3,
                                                    .minimum_version_id = 1,
                                                    .fields = described_inner_fields};
// Two rows share the name "twice" but point at different members. The repeated name is what makes
// the JSON writer add an index to each.
const VMStateField described_fields[] = {
    VMSTATE_UINT8_ARRAY(bytes, Described, 16),
    {.name = "twice",
     .offset = offsetof(Described, twice),
     .size = 4,
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE},
    {.name = "twice",
     .offset = offsetof(Described, twice_again),
     .size = 4,
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE},
    VMSTATE_ARRAY_OF_POINTER(slots, Described, 5, 0, vmstate_info_uint32, uint32_t *),
    VMSTATE_STRUCT(inner, Described, 0, vmstate_described_inner, Described::Inner),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_described = {
    .name = "described", .version_id = 7, .minimum_version_id = 1, .fields = described_fields};

// Runs jq with FILTER over JSON; its compact output.
std::string jq(const std::string &json, const char *filter)
{
    g_autofree char *path = g_strdup_printf("%s/desc-XXXXXX", g_get_tmp_dir());
    // Replaces the X characters in path with the name of a new file, so path must be writable and
    // is only valid for jq after this call.
    int fd = g_mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, json.data(), json.size()), (ssize_t)json.size());
    close(fd);
    // jq is started directly and not through a shell, so the filter needs no quoting.
    const char *argv[] = {"jq", "-c", filter, path, nullptr};
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int status = -1;
    GError *gerr = nullptr;
    bool ok = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, &out, &err, &status, &gerr);
    // The spawn is synchronous, so jq has finished with the file by now. It is removed before the
    // result is judged.
    unlink(path);
    EXPECT_TRUE(ok) << (gerr ? gerr->message : "");
    if (gerr) {
        g_error_free(gerr);
    }
    EXPECT_EQ(status, 0) << err << "\n" << json;
    std::string s = out ? out : "";
    // jq ends its output with a newline, which would spoil the comparison with the expected text.
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}
} // namespace

TEST(VMStateEngineTest, JsonDescriptionReadByJq)
{
    uint32_t a = 1, b = 2, c = 3;
    Described d{.slots = {&a, &b, nullptr, nullptr, &c}, .inner = {0x55}};
    JSONWriter *w = json_writer_new(false);
    // The save writes its members into an object that is already open, so the caller must open it
    // first and close it afterwards.
    json_writer_start_object(w, nullptr);
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_described, &d, w, &error_abort), 0);
    });
    json_writer_end_object(w);
    // Copied into a string first, because the writer and its buffer are released on the next line.
    std::string json = json_writer_get(w);
    json_writer_free(w);
    // 16 for the array, 8 for the two numbers, 4 + 4 for the first two slots, 2 null markers, 4
    // for the last slot and 2 for the inner structure: 40 bytes.
    EXPECT_EQ(bytes.size(), 16u + 8 + 4 + 4 + 2 + 4 + 2);

    // Five rows become seven entries: the 16 bytes are folded into one with an array_len, while
    // slots is split into three.
    EXPECT_EQ(jq(json, "[.vmsd_name, .version, (.fields | length)]"), "[\"described\",7,7]");
    EXPECT_EQ(jq(json, ".fields[0]"), "{\"name\":\"bytes\",\"array_len\":16,\"type\":\"uint8\","
                                      "\"size\":1}");
    EXPECT_EQ(jq(json, "[.fields[1,2].name]"), "[\"twice[0]\",\"twice[1]\"]");
    // Runs of the pointer array break where slots turn null or present.
    EXPECT_EQ(jq(json, "[.fields[3,4,5] | [.name, .array_len, .type, .size]]"),
              "[[\"slots\",2,\"uint32\",4],[\"slots\",2,\"ptr-marker\",1],"
              "[\"slots\",null,\"uint32\",4]]");
    EXPECT_EQ(jq(json, ".fields[7]"), "null");
    // The index -1 takes the last entry, the inner structure. Its version is its own 3, not the 7
    // of the description around it.
    EXPECT_EQ(jq(json, ".fields[-1] | [.type, .struct.vmsd_name, .struct.version, "
                       ".struct.fields[0].name, .size]"),
              "[\"struct\",\"described-inner\",3,\"x\",2]");
}

TEST(VMStateEngineTest, JsonDescriptionOfSubsectionsAndVersionedStructures)
{
    Nested n{.a = 1, .b = 2, .want_b = false};
    JSONWriter *w = json_writer_new(false);
    json_writer_start_object(w, nullptr);
    zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_nest, &n, w, &error_abort), 0);
    });
    json_writer_end_object(w);
    std::string json = json_writer_get(w);
    json_writer_free(w);
    // In jq a comma binds tighter than a pipe, so all three expressions apply to the subsections.
    // Only nest/a is listed, since want_b is false and nest/b is not needed.
    EXPECT_EQ(jq(json, "[.subsections | length, .[0].vmsd_name, .[0].fields[0].name]"),
              "[1,\"nest/a\",\"a\"]");
}

TEST(VMStateEngineTest, DescriptionCheck)
{
    // Complete descriptions must pass without ending the process; these three cover repeated
    // names, subsections and allocated slots.
    vmstate_check(&vmstate_described);
    vmstate_check(&vmstate_nest);
    vmstate_check(&vmstate_owned);

    struct Bad {
        uint32_t v[2];
        uint32_t *p[2];
    };
    // The last row has no name, but its flags lack VMS_END. A walk that looks for the end flag
    // would run past the table.
    static const VMStateField no_end[] = {
        {.name = "v", .offset = 0, .size = 4, .info = &vmstate_info_uint32, .flags = VMS_SINGLE},
        {.name = nullptr, .flags = VMS_SINGLE},
    };
    // num is left out and therefore 0, which contradicts VMS_ARRAY.
    static const VMStateField array_without_count[] = {
        {.name = "v", .size = 4, .info = &vmstate_info_uint32, .flags = VMS_ARRAY},
        VMSTATE_END_OF_LIST(),
    };
    static const VMStateField single_with_count[] = {
        {.name = "v", .size = 4, .num = 2, .info = &vmstate_info_uint32, .flags = VMS_SINGLE},
        VMSTATE_END_OF_LIST(),
    };
    // VMS_ARRAY_OF_POINTER is missing beside the auto-allocation flag, which has no meaning
    // without it.
    static const VMStateField auto_alloc_alone[] = {
        {.name = "p",
         .size = 4,
         .num = 2,
         .info = &vmstate_info_uint32,
         .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER_AUTO_ALLOC},
        VMSTATE_END_OF_LIST(),
    };
    static const VMStateField pointer_array_with_size[] = {
        {.name = "p",
         .size = 4,
         .num = 2,
         .info = &vmstate_info_uint32,
         .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER},
        VMSTATE_END_OF_LIST(),
    };
    // size_indirect names a member that holds the size, but the flags describe a buffer of fixed
    // size.
    static const VMStateField size_member_without_vbuffer[] = {
        {.name = "v",
         .size = 4,
         .size_indirect = {.offset = 0, .size = 4},
         .info = &vmstate_info_buffer,
         .flags = VMS_BUFFER},
        VMSTATE_END_OF_LIST(),
    };
    struct Case {
        const VMStateField *fields;
        const char *message;
    };
    const Case cases[] = {
        {no_end, "VMSTATE not ending with VMS_END: bad"},
        {array_without_count, "an array has a count"},
        {single_with_count, "only arrays have a count"},
        {auto_alloc_alone, "auto-allocation needs an array of pointers"},
        {pointer_array_with_size, "an array of pointers has no element size"},
        {size_member_without_vbuffer, "only variable buffers have a size member"},
    };
    for (const Case &c : cases) {
        const VMStateDescription vmsd = {
            .name = "bad", .version_id = 1, .minimum_version_id = 1, .fields = c.fields};
        // The check runs in a child process, so the test survives it and the loop goes on. The
        // message is matched as a regular expression against what the child prints to stderr.
        EXPECT_DEATH(vmstate_check(&vmsd), c.message);
    }
    // Sound in itself, but its name does not begin with "nest", so it cannot serve as a subsection
    // there.
    static const VMStateDescription stranger = {
        .name = "elsewhere", .version_id = 1, .minimum_version_id = 1, .fields = nest_fields};
    static const VMStateDescription *const strangers[] = {&stranger, nullptr};
    const VMStateDescription parent = {.name = "nest",
                                       .version_id = 1,
                                       .minimum_version_id = 1,
                                       .fields = nest_fields,
                                       .subsections = strangers};
    EXPECT_DEATH(vmstate_check(&parent), "begins with its parent");
}

// ---- A failed load leaves the state as it was ----

namespace
{
// What the loaded state drives outside itself (an interrupt line, say).
int board_line = -1;
// Counts saves of the inner description alone. Comparing with save_ok adds to it too, so it is
// reset just before each load.
int board_inner_saves = 0;
// A value of a that loads normally and is then refused by the post-load hook, which gives a
// failure after the fields have been overwritten.
constexpr uint32_t kRefusedA = 0xdead;

struct BoardInner {
    uint16_t x = 0;
    uint64_t y = 0;
};
// refuse_save and saves have no rows, so a load leaves them alone, and saves can be compared
// before and after one.
struct Board {
    int32_t format = 3; // positive, at most the current one
    uint32_t a = 0;
    uint8_t bytes[6] = {};
    BoardInner inner; // through a codec of its own, which loads a description itself
    uint32_t same = 0x5a;
    uint8_t level = 0;
    uint32_t extra = 0; // in a subsection when not 0
    bool refuse_save = false;
    int saves = 0;
};
static_assert(std::is_standard_layout_v<Board>);

int board_inner_pre_save(void *)
{
    board_inner_saves++;
    return 0;
}
const VMStateField board_inner_fields[] = {
    VMSTATE_UINT16(x, BoardInner),
    VMSTATE_UINT64(y, BoardInner),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_board_inner = {.name = "board-inner",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .pre_save = board_inner_pre_save,
                                                .fields = board_inner_fields};
// Goes through the public entry a second time, on the stream that the outer load is still reading.
// The entry returns 0 for success, while a codec returns true.
bool board_inner_load(ZUVOFile *f, void *pv, size_t, const VMStateField *, Error **errp)
{
    return vmstate_load_state(f, &vmstate_board_inner, pv, 1, errp) == 0;
}
bool board_inner_save(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *vmdesc,
                      Error **errp)
{
    return vmstate_save_state(f, &vmstate_board_inner, pv, vmdesc, errp) == 0;
}
const VMStateInfo info_board_inner = {
    .name = "board-inner", .load = board_inner_load, .save = board_inner_save};

int board_pre_load(void *)
{
    board_line = 0; // a load starts with the line low
    return 0;
}
// The line is set before the refusal, so even a rejected state has already had an effect outside
// the structure. Putting the members back is not enough; the line must be driven again too.
int board_post_load(void *o, int)
{
    auto *b = static_cast<Board *>(o);
    board_line = b->level;
    return b->a == kRefusedA ? -EINVAL : 0;
}
int board_pre_save(void *o)
{
    auto *b = static_cast<Board *>(o);
    // Counted even when the save is then refused.
    b->saves++;
    return b->refuse_save ? -1 : 0;
}
bool board_extra_needed(void *o)
{
    return static_cast<Board *>(o)->extra != 0;
}
const VMStateField board_extra_fields[] = {
    VMSTATE_UINT32(extra, Board),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_board_extra = {.name = "board/extra",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .needed = board_extra_needed,
                                                .fields = board_extra_fields};
const VMStateDescription *const board_subs[] = {&vmstate_board_extra, nullptr};
// The rows fix the offsets below: format at 0, a at 4, bytes at 8, inner at 14 with 2 + 8 bytes,
// same at 24, level at 28 and the subsection at 29. A change here needs the constants changed as
// well.
const VMStateField board_fields[] = {
    VMSTATE_INT32_POSITIVE_LE(format, Board),
    VMSTATE_UINT32(a, Board),
    VMSTATE_UINT8_ARRAY(bytes, Board, 6),
    {.name = "inner",
     .offset = offsetof(Board, inner),
     .size = sizeof(BoardInner),
     .info = &info_board_inner,
     .flags = VMS_SINGLE},
    VMSTATE_UINT32_EQUAL(same, Board),
    VMSTATE_UINT8(level, Board),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_board = {.name = "board",
                                          .version_id = 1,
                                          .minimum_version_id = 1,
                                          .pre_load = board_pre_load,
                                          .post_load = board_post_load,
                                          .pre_save = board_pre_save,
                                          .fields = board_fields,
                                          .subsections = board_subs};

// Offsets in a board's image.
constexpr size_t kBoardFormat = 0, kBoardA = 4, kBoardSame = 24, kBoardSub = 29;

// Loads BYTES (the stream ends with them) through the public entry: the
// message, "" when it loaded.
std::string load_board(const std::vector<uint8_t> &bytes, Board *b)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_board, b, 1, &err);
    zuvo_fclose(f);
    // The return value and the error object must tell the same story on each load.
    EXPECT_EQ(ret == 0, err == nullptr);
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    // A failure with an empty message gets a text of its own, because callers take "" for success.
    return ret == 0 ? "" : s.empty() ? "(failed without a message)" : s;
}

// A board unlike the image in every field, its line as its state says.
Board unlike_the_image()
{
    // same keeps its default of 0x5a, since its row compares the incoming value with the member
    // and a difference would refuse the image. Calling this also sets board_line to 1, to match
    // level.
    Board b;
    b.a = 1;
    memset(b.bytes, 9, sizeof(b.bytes));
    b.inner = {7, 8};
    b.level = 1;
    board_line = 1;
    return b;
}
} // namespace

TEST(VMStateEngineTest, AFailedLoadLeavesTheStateAsItWas)
{
    Board src;
    // A load accepts a format only up to the one held. Once 2 has replaced 3, the saved 3 would
    // fail that same check, so putting the old state back has to cope with it.
    src.format = 2; // an older format: the load lowers the current one
    src.a = 0x11223344;
    memcpy(src.bytes, "\1\2\3\4\5\6", 6);
    src.inner = {0x1234, 0x55};
    src.extra = 0xabcdef;
    const std::vector<uint8_t> image = save_ok(&vmstate_board, &src);
    // 29 + 2 + 11 + 4 + 4 = 50 bytes, so the loop below makes 50 cuts.
    ASSERT_EQ(image.size(), kBoardSub + 2 + strlen("board/extra") + 4 + 4);
    ASSERT_EQ(image[kBoardSub], 0x05);

    Board dev = unlike_the_image();
    // extra is 0 here, so these bytes hold no subsection. If a failed load left extra set, a later
    // save would be longer and the comparison would fail.
    const std::vector<uint8_t> before = save_ok(&vmstate_board, &dev);
    // Cut at every byte.  Where the subsection begins, what is left is a
    // whole state, which loads.
    for (size_t cut = 0; cut < image.size(); cut++) {
        SCOPED_TRACE(cut);
        // Taken anew in each round, because the save_ok at the end of the previous one also
        // counts.
        int saves = dev.saves;
        board_inner_saves = 0;
        std::string msg =
            load_board(std::vector<uint8_t>(image.begin(), image.begin() + cut), &dev);
        // One save before the load; the inner description's load, nested
        // in it on the same stream, keeps nothing of its own.
        EXPECT_EQ(dev.saves - saves, 1);
        EXPECT_EQ(board_inner_saves, 1);
        if (cut == kBoardSub) {
            EXPECT_EQ(msg, "");
            EXPECT_EQ(dev.a, src.a);
            // This load succeeded and replaced the state, so the board and its line are set up
            // again for the cuts that follow.
            dev = unlike_the_image();
            continue;
        }
        EXPECT_NE(msg, "");
        EXPECT_EQ(save_ok(&vmstate_board, &dev), before);
        EXPECT_EQ(board_line, 1) << "the put-back state drives the line again";
    }

    // Whole images that are refused, each at a different step.
    auto patched = [&](size_t at, std::vector<uint8_t> b) {
        std::vector<uint8_t> out = image;
        std::copy(b.begin(), b.end(), out.begin() + (ptrdiff_t)at);
        return out;
    };
    // In order: a format above the 3 held by dev, a value unlike 0x5a, the a that the post-load
    // hook refuses, and a subsection name changed just after "board/", whose prefix still claims
    // it for this description.
    const struct {
        std::vector<uint8_t> bytes;
        const char *message;
    } refused[] = {
        {patched(kBoardFormat, {0, 0, 0, 4}), "Invalid value 4 expecting positive value <= 3"},
        {patched(kBoardSame, {0, 0, 0, 0x5b}), "5a != 5b"},
        {patched(kBoardA, {0, 0, 0xde, 0xad}), "post load hook failed for: board"},
        {patched(kBoardSub + 2 + 6, {'E'}),
         "VM subsection 'board/Extra' in 'board' does not exist"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.message);
        std::string msg = load_board(r.bytes, &dev);
        // Searched for as a part, since the full message may carry more around it, such as the
        // hook's return value.
        EXPECT_NE(msg.find(r.message), std::string::npos) << msg;
        EXPECT_EQ(save_ok(&vmstate_board, &dev), before);
        EXPECT_EQ(board_line, 1);
    }

    // The same board that refused all the earlier streams still takes a good one.
    EXPECT_EQ(load_board(image, &dev), "");
    EXPECT_EQ(dev.format, 2);
    // The image has level 0, so the line goes from 1 to 0.
    EXPECT_EQ(board_line, 0);
    EXPECT_EQ(save_ok(&vmstate_board, &dev), image);

    // A state that cannot be saved now loads as it always has.
    Board busy = unlike_the_image();
    // Its pre-save hook now fails, so there is no saved state to return to. The load must go ahead
    // regardless.
    busy.refuse_save = true;
    EXPECT_EQ(load_board(image, &busy), "");
    EXPECT_EQ(busy.a, src.a);
    EXPECT_EQ(busy.extra, src.extra);
}
