// The device-state engine and its generic kinds on an in-memory stream:
// byte encodings, versions, arrays, pointer markers, subsections, the check
// kinds and truncated input.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"
#include "util/error.h"
#include "util/timer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// A stream of version 3 or 4 holds 20 bytes: 1 for b, 1 for i8, 2 for u16, 4 for i32, 8 for u64
// and 4 for late. Without late it is 16.
struct Scalars {
    bool b = false;
    int8_t i8 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    int32_t late = 0; // from version 3 on
};
static_assert(std::is_standard_layout_v<Scalars>);

// Shared by the tests: accepted loads through vmstate_scalars add to it, so a test that checks it
// must reset it first.
int pre_load_calls;
int scalars_pre_load(void *)
{
    pre_load_calls++;
    return 0;
}

// The version_id of 3 on late makes a load skip that row for streams of version 1 and 2. The rows
// without one are read in every accepted version.
const VMStateField scalars_fields[] = {
    VMSTATE_BOOL(b, Scalars),
    {.name = "i8",
     .offset = offsetof(Scalars, i8),
     .size = 1,
     .info = &vmstate_info_int8,
     .flags = VMS_SINGLE},
    VMSTATE_UINT16(u16, Scalars),
    VMSTATE_INT32(i32, Scalars),
    VMSTATE_UINT64(u64, Scalars),
    {.name = "late",
     .offset = offsetof(Scalars, late),
     .size = 4,
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE,
     .version_id = 3},
    VMSTATE_END_OF_LIST(),
};

// Loads accept versions 1 to 4. A save writes the rows of version 4, so late is always in it.
const VMStateDescription vmstate_scalars = {
    .name = "scalars",
    .version_id = 4,
    .minimum_version_id = 1,
    .pre_load = scalars_pre_load,
    .fields = scalars_fields,
};

// Returns the error text, or an empty string on success, so that a test can check either with one
// comparison. The engine's return code goes to ret when the caller passes one.
std::string load_error(const std::vector<uint8_t> &bytes, const VMStateDescription *vmsd,
                       void *opaque, int version, int *ret = nullptr)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    int r = vmstate_load_state(f, vmsd, opaque, version, &err);
    zuvo_fclose(f);
    if (ret) {
        *ret = r;
    }
    if (!err) {
        return "";
    }
    std::string msg = error_get_pretty(err);
    error_free(err);
    return msg;
}

std::vector<uint8_t> save(const VMStateDescription *vmsd, void *opaque)
{
    return zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, vmsd, opaque, nullptr, &error_abort), 0);
    });
}

} // namespace

TEST(VMStateTest, ScalarsAreBigEndianAndRoundTrip)
{
    Scalars s{.b = true, .i8 = -2, .u16 = 0x1234, .i32 = -3, .u64 = 0x0102030405060708, .late = 7};
    memset(&s.b, 2, 1); // a bool stored as 2 is written as the byte 2
    std::vector<uint8_t> bytes = save(&vmstate_scalars, &s);
    // Negative numbers travel in two's complement, so -2 is fe and -3 is ff ff ff fd. The last
    // four bytes are late.
    const std::vector<uint8_t> want = {0x02, 0xfe, 0x12, 0x34, 0xff, 0xff, 0xff, 0xfd, 1, 2,
                                       3,    4,    5,    6,    7,    8,    0,    0,    0, 7};
    EXPECT_EQ(bytes, want);

    Scalars back;
    EXPECT_EQ(load_error(bytes, &vmstate_scalars, &back, 4), "");
    EXPECT_TRUE(back.b);
    EXPECT_EQ(back.i8, -2);
    EXPECT_EQ(back.u16, 0x1234);
    EXPECT_EQ(back.i32, -3);
    EXPECT_EQ(back.u64, 0x0102030405060708u);
    EXPECT_EQ(back.late, 7);
}

TEST(VMStateTest, BoolRowsRoundTripAndLoadAnyNonZeroByteAsTrue)
{
    // The cases below take byte 0 of the stream for b, so these checks pin b to the first row and
    // to the bool kind.
    EXPECT_STREQ(scalars_fields[0].name, "b");
    EXPECT_EQ(scalars_fields[0].info, &vmstate_info_bool);
    EXPECT_EQ(scalars_fields[0].size, sizeof(bool));

    for (bool value : {false, true}) {
        Scalars s{.b = value};
        std::vector<uint8_t> bytes = save(&vmstate_scalars, &s);
        ASSERT_EQ(bytes.size(), 20u);
        EXPECT_EQ(bytes[0], value ? 1 : 0);
        // Starts with the opposite value, so a load that stores nothing can't pass.
        Scalars back{.b = !value};
        EXPECT_EQ(load_error(bytes, &vmstate_scalars, &back, 4), "");
        EXPECT_EQ(back.b, value);
    }

    // (byte in the stream, the member's byte after loading): a stray byte
    // becomes a proper true, never a bool holding some other value.
    const std::pair<uint8_t, uint8_t> rows[] = {
        {0x00, 0}, {0x01, 1}, {0x02, 1}, {0x80, 1}, {0xff, 1}};
    for (auto [in, want] : rows) {
        SCOPED_TRACE(in);
        std::vector<uint8_t> bytes(20, 0);
        bytes[0] = in;
        Scalars back{.b = want == 0};
        EXPECT_EQ(load_error(bytes, &vmstate_scalars, &back, 4), "");
        uint8_t held;
        memcpy(&held, &back.b, 1);
        EXPECT_EQ(held, want);
    }
}

TEST(VMStateTest, VersionsDecideFieldsAndRefuseOutOfRange)
{
    // A version-2 stream has no "late": 16 bytes, and the member keeps its value.
    std::vector<uint8_t> v2(16, 0);
    Scalars s{.late = 42};
    EXPECT_EQ(load_error(v2, &vmstate_scalars, &s, 2), "");
    EXPECT_EQ(s.late, 42);

    // The load above was accepted and counted, so the counter starts afresh here. Zero at the end
    // shows that a refused version is turned away before pre_load can touch the state.
    pre_load_calls = 0;
    int ret = 0;
    EXPECT_EQ(load_error(v2, &vmstate_scalars, &s, 5, &ret),
              "scalars: incoming version_id 5 is too new for local version_id 4");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(load_error(v2, &vmstate_scalars, &s, 0),
              "scalars: incoming version_id 0 is too old for local minimum version_id 1");
    EXPECT_EQ(pre_load_calls, 0);
}

TEST(VMStateTest, TruncatedStreamFailsWithTheStreamError)
{
    Scalars s;
    std::vector<uint8_t> bytes = save(&vmstate_scalars, &s);
    // Four bytes cover b, i8 and u16, which leaves only one of the four bytes of i32. The -5 in
    // the message is -EIO.
    bytes.resize(5);
    EXPECT_EQ(load_error(bytes, &vmstate_scalars, &s, 4),
              "Failed to load scalars state: stream error: -5");
}

namespace
{
// The defaults matter: they are what an incoming value is checked against, 10 as the upper limit
// for le and 0x10 as the one value allowed for eq.
struct Checked {
    int32_t le = 10;
    uint32_t eq = 0x10;
};
const VMStateField checked_fields[] = {
    VMSTATE_INT32_POSITIVE_LE(le, Checked),
    {.name = "eq",
     .offset = offsetof(Checked, eq),
     .size = 4,
     .info = &vmstate_info_uint32_equal,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_checked = {
    .name = "checked", .version_id = 1, .minimum_version_id = 1, .fields = checked_fields};

// Builds a stream by hand, most significant byte first: 10 becomes 00 00 00 0a.
std::vector<uint8_t> be32s(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> b;
    for (uint32_t v : values) {
        for (int s = 24; s >= 0; s -= 8) {
            b.push_back((uint8_t)(v >> s));
        }
    }
    return b;
}
} // namespace

TEST(VMStateTest, RangeAndEqualityKindsCheckAgainstTheCurrentValue)
{
    const struct {
        int32_t le;
        uint32_t eq;
        const char *error;
    } cases[] = {
        {0, 0x10, ""},
        {10, 0x10, ""},
        {-1, 0x10, "Invalid value -1 expecting positive value <= 10"},
        {11, 0x10, "Invalid value 11 expecting positive value <= 10"},
        {5, 0x11, "10 != 11"},
    };
    for (const auto &c : cases) {
        // Each case needs a fresh object, because a load that passes replaces the limit: after the
        // case with le = 0, a value of 10 would be refused.
        Checked s;
        std::string msg = load_error(be32s({(uint32_t)c.le, c.eq}), &vmstate_checked, &s, 1);
        EXPECT_EQ(msg, c.error) << c.le << " " << c.eq;
        if (!*c.error) {
            EXPECT_EQ(s.le, c.le);
        } else {
            // The last case is the telling one: its stream holds 0x11, and the refused value must
            // not be stored. In the le cases the stream's eq is 0x10 anyway.
            EXPECT_EQ(s.eq, 0x10u);
        }
    }
}

namespace
{
// count has no row of its own, so it isn't in the stream: the caller must set it, and point buf at
// that many bytes, before a save or a load.
struct Arrays {
    uint16_t count = 0;
    uint8_t *buf = nullptr;
    uint32_t *slots[4] = {};
    uint8_t tail = 0;
};
static_assert(std::is_standard_layout_v<Arrays>);
// The row for buf follows the pointer and takes its length from count. slots is a fixed array of
// four pointers, for which the stream gets the value pointed to, or a marker byte where the
// pointer is null.
const VMStateField arrays_fields[] = {
    {.name = "buf",
     .offset = offsetof(Arrays, buf),
     .size = 1,
     .num_indirect = {.offset = offsetof(Arrays, count), .size = 2},
     .info = &vmstate_info_uint8,
     .flags = VMS_VARRAY | VMS_POINTER},
    {.name = "slots",
     .offset = offsetof(Arrays, slots),
     .num = 4,
     .info = &vmstate_info_uint32,
     .flags = VMS_ARRAY | VMS_ARRAY_OF_POINTER},
    VMSTATE_UINT8(tail, Arrays),
    VMSTATE_END_OF_LIST(),
};
const VMStateDescription vmstate_arrays = {
    .name = "arrays", .version_id = 1, .minimum_version_id = 1, .fields = arrays_fields};
} // namespace

TEST(VMStateTest, VariableArraysAndPointerMarkers)
{
    uint32_t a = 0x11223344, b = 0x55667788;
    Arrays s{.count = 0, .buf = nullptr, .slots = {&a, &b, nullptr, nullptr}, .tail = 0x99};
    // A count of 0 writes nothing for the field; null slots write 0x30.
    std::vector<uint8_t> bytes = save(&vmstate_arrays, &s);
    const std::vector<uint8_t> want = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                       0x77, 0x88, 0x30, 0x30, 0x99};
    EXPECT_EQ(bytes, want);

    uint32_t a2 = 0, b2 = 0;
    // The first two slots need storage, as the load writes through the pointers. The null ones
    // match the markers in the stream.
    Arrays back{.slots = {&a2, &b2, nullptr, nullptr}};
    EXPECT_EQ(load_error(bytes, &vmstate_arrays, &back, 1), "");
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(back.tail, 0x99);
    EXPECT_EQ(back.slots[2], nullptr);

    std::vector<uint8_t> bad = bytes;
    // Index 8 is the first null marker, behind the two 4-byte values. The message gives the byte
    // in decimal: 0x31 is 49.
    bad[8] = 0x31;
    EXPECT_EQ(load_error(bad, &vmstate_arrays, &back, 1), "Unexpected ptr marker: 49");

    // A 2-byte count is read unsigned.
    uint8_t data[3] = {7, 8, 9};
    Arrays three{.count = 3, .buf = data, .slots = {&a, &b, &a, &b}};
    EXPECT_EQ(save(&vmstate_arrays, &three).size(), 3u + 16u + 1u);
}

namespace
{
struct WithSub {
    uint8_t main = 0;
    uint8_t extra = 0;
    bool want_extra = false;
};
bool extra_needed(void *opaque)
{
    return static_cast<WithSub *>(opaque)->want_extra;
}
// The subsection describes the same struct as its parent, so its offsets count from the same
// start.
const VMStateField sub_fields[] = {VMSTATE_UINT8(extra, WithSub), VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_sub = {.name = "dev/extra",
                                        .version_id = 1,
                                        .minimum_version_id = 1,
                                        .needed = extra_needed,
                                        .fields = sub_fields};
// These lists carry no length, so a null pointer must end them.
const VMStateDescription *const subs[] = {&vmstate_sub, nullptr};
const VMStateDescription *const no_subs[] = {nullptr};
const VMStateField main_fields[] = {VMSTATE_UINT8(main, WithSub), VMSTATE_END_OF_LIST()};
const VMStateDescription vmstate_with_sub = {.name = "dev",
                                             .version_id = 1,
                                             .minimum_version_id = 1,
                                             .fields = main_fields,
                                             .subsections = subs};
// Has the name and fields of vmstate_with_sub but an empty list, and so plays a receiver that
// doesn't know dev/extra.
const VMStateDescription vmstate_without_sub = {.name = "dev",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .fields = main_fields,
                                                .subsections = no_subs};
} // namespace

TEST(VMStateTest, SubsectionsTravelWhenNeededAndMustBeKnown)
{
    WithSub s{.main = 1, .extra = 2, .want_extra = false};
    EXPECT_EQ(save(&vmstate_with_sub, &s), (std::vector<uint8_t>{1}));

    s.want_extra = true;
    std::vector<uint8_t> bytes = save(&vmstate_with_sub, &s);
    // The bytes are main, the marker 0x05, the length of the name, the name without a closing
    // zero, the version 1 in four bytes and extra, 17 in all.
    std::vector<uint8_t> want = {1, 0x05, 9};
    for (char c : std::string("dev/extra")) {
        want.push_back((uint8_t)c);
    }
    for (uint8_t v : {0, 0, 0, 1, 2}) {
        want.push_back(v);
    }
    EXPECT_EQ(bytes, want);

    // Followed by the next section's bytes, the loop stops at the first non-marker.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0x04);
    WithSub back;
    ZUVOFile *f = zuvo_test_input(longer);
    // want_extra is false in back, and extra still has to arrive: at load time the stream decides,
    // not the needed hook.
    ASSERT_EQ(vmstate_load_state(f, &vmstate_with_sub, &back, 1, &error_abort), 0);
    EXPECT_EQ(back.extra, 2);
    // The byte that ended the loop must still be unread, since the next section begins with it.
    EXPECT_EQ(zuvo_get_byte(f), 0x04);
    zuvo_fclose(f);

    EXPECT_EQ(load_error(bytes, &vmstate_without_sub, &back, 1),
              "VM subsection 'dev/extra' in 'dev' does not exist");
}

TEST(VMStateTest, StateMayEndItsStream)
{
    WithSub s{.main = 1, .extra = 2, .want_extra = true};
    std::vector<uint8_t> with = save(&vmstate_with_sub, &s);
    s.want_extra = false;
    std::vector<uint8_t> without = save(&vmstate_with_sub, &s);
    // A stream may end where a subsection could begin, but not before the fields, nor once a
    // subsection's marker has been read.
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        bool ok;
        uint8_t extra;
    } rows[] = {
        {"ends after the fields", without, true, 0},
        {"ends after a subsection", with, true, 2},
        {"ends after a subsection marker", {1, 0x05}, false, 0},
        {"ends inside a subsection", std::vector<uint8_t>(with.begin(), with.end() - 1), false, 0},
        {"ends before the fields", {}, false, 0},
    };
    for (const Row &r : rows) {
        ZUVOFile *f = zuvo_test_input(r.bytes);
        WithSub back;
        Error *err = nullptr;
        int ret = vmstate_load_state(f, &vmstate_with_sub, &back, 1, &err);
        // All three must be good: looking for a further subsection at the end must not leave an
        // error on the stream either.
        EXPECT_EQ(ret == 0 && !err && zuvo_file_get_error(f) == 0, r.ok) << r.what;
        error_free(err);
        if (r.ok) {
            EXPECT_EQ(back.main, 1) << r.what;
            EXPECT_EQ(back.extra, r.extra) << r.what;
            // Reading beyond the end is still an error.
            zuvo_get_byte(f);
            EXPECT_EQ(zuvo_file_get_error(f), -EIO) << r.what;
        }
        zuvo_fclose(f);
    }
}

TEST(VMStateTest, UnusedBuffersAndIdleTimers)
{
    struct Pad {
        ZUVOTimer *timer = nullptr;
    };
    const VMStateField fields[] = {VMSTATE_UNUSED(3000), VMSTATE_TIMER_PTR(timer, Pad),
                                   VMSTATE_END_OF_LIST()};
    const VMStateDescription vmsd = {
        .name = "pad", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    ZUVOTimer idle = {};
    // The timer row writes expire_time in 8 bytes, and -1 becomes eight bytes of ff, hence 3000 +
    // 8 = 3008.
    idle.expire_time = -1;
    Pad p{.timer = &idle};
    std::vector<uint8_t> bytes = save(&vmsd, &p);
    ASSERT_EQ(bytes.size(), 3008u);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 3000, 0), 3000);
    EXPECT_EQ(std::count(bytes.begin() + 3000, bytes.end(), 0xff), 8);
}
