// Arrays of plain elements, which the engine moves many elements at a time,
// against the same state walked element by element (a twin description
// whose hooks or single rows keep the engine from taking the bulk path):
// the same bytes written, the same JSON description, and for a stream cut
// at every byte the same elements loaded and the same error.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "migration/stream-util.h"
#include "util/error.h"
#include "zobject/json-writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// In the stream an element takes 23 bytes: 2 for a, 1 for b, 3 unused, 8 for c, 8 for d and 1 for
// e. In memory it is larger, because alignment adds padding.
struct Elem {
    uint16_t a;
    bool b;
    uint32_t c[2];
    uint64_t d;
    int8_t e;
};

constexpr int kMaxElems = 2000;
constexpr int kWords = 4;
constexpr int kFlags = 5;
constexpr int kMore = 6;

struct Plain {
    uint32_t count;
    Elem elems[kMaxElems];
    uint16_t words[kWords];
    bool flags[kFlags];
    Elem more[kMore]; // a conditional row: each element described alone
};
static_assert(std::is_standard_layout_v<Plain>);

// Row order is stream order. VMSTATE_UNUSED puts three zero bytes between b and c that belong to
// no member. Both descriptions of an element expand this one list, so their rows can't drift
// apart.
#define ELEM_FIELDS                                                                                \
    VMSTATE_UINT16(a, Elem), VMSTATE_BOOL(b, Elem), VMSTATE_UNUSED(3),                             \
        VMSTATE_UINT32_ARRAY(c, Elem, 2), VMSTATE_UINT64(d, Elem), VMSTATE_INT8(e, Elem),          \
        VMSTATE_END_OF_LIST()

const VMStateField elem_fields[] = {ELEM_FIELDS};
const VMStateDescription vmstate_elem = {
    .name = "plain-elem", .version_id = 1, .minimum_version_id = 1, .fields = elem_fields};

// The same element with hooks that do nothing: walked field by field.
int elem_pre_save(void *)
{
    return 0;
}
int elem_post_load(void *, int)
{
    return 0;
}
const VMStateField walked_elem_fields[] = {ELEM_FIELDS};
// The name and versions are those of vmstate_elem, so neither the JSON nor an error message can
// differ because of them.
const VMStateDescription vmstate_walked_elem = {.name = "plain-elem",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .post_load = elem_post_load,
                                                .pre_save = elem_pre_save,
                                                .fields = walked_elem_fields};

// The number of elements comes from the 4-byte count member at run time, so the count row must
// stand before this one: a load has to have read it before it can know how many elements follow.
VMStateField elems_field(const VMStateDescription *elem)
{
    return {.name = "elems",
            .offset = offsetof(Plain, elems),
            .size = sizeof(Elem),
            .num_indirect = {.offset = offsetof(Plain, count), .size = 4},
            .num = kMaxElems,
            .flags = VMS_STRUCT | VMS_VARRAY,
            .vmsd = elem};
}

bool always(void *, int)
{
    return true;
}

// Unlike elems this array has a fixed length. The field_exists hook makes the row conditional yet
// leaves it present in every stream.
VMStateField more_field(const VMStateDescription *elem)
{
    return {.name = "more",
            .offset = offsetof(Plain, more),
            .size = sizeof(Elem),
            .num = kMore,
            .flags = VMS_STRUCT | VMS_ARRAY,
            .vmsd = elem,
            .field_exists = always};
}

// The rows of the state, its elements described by ELEM.
#define PLAIN_FIELDS(elem_)                                                                        \
    VMSTATE_UINT32(count, Plain), elems_field(&(elem_)),                                           \
        VMSTATE_UINT16_ARRAY(words, Plain, kWords), VMSTATE_BOOL_ARRAY(flags, Plain, kFlags),      \
        more_field(&(elem_)), VMSTATE_END_OF_LIST()

const VMStateField plain_fields[] = {PLAIN_FIELDS(vmstate_elem)};
const VMStateDescription vmstate_plain = {
    .name = "plain", .version_id = 1, .minimum_version_id = 1, .fields = plain_fields};

// Only the elements walked: the description's rows are those above.
const VMStateField walked_elems_fields[] = {PLAIN_FIELDS(vmstate_walked_elem)};
const VMStateDescription vmstate_walked_elems = {
    .name = "plain", .version_id = 1, .minimum_version_id = 1, .fields = walked_elems_fields};

// Everything walked: the integer arrays as one row per element.
std::vector<VMStateField> all_walked_rows()
{
    std::vector<VMStateField> rows = {VMSTATE_UINT32(count, Plain),
                                      elems_field(&vmstate_walked_elem)};
    for (int i = 0; i < kWords; i++) {
        // Each row points straight at one word: for i = 3 the offset is that of words plus 6. The
        // rows are added in index order, so the bytes come out as they do for the array row.
        rows.push_back({.name = "words",
                        .offset = offsetof(Plain, words) + 2 * (size_t)i,
                        .size = 2,
                        .info = &vmstate_info_uint16,
                        .flags = VMS_SINGLE});
    }
    for (int i = 0; i < kFlags; i++) {
        rows.push_back({.name = "flags",
                        .offset = offsetof(Plain, flags) + (size_t)i,
                        .size = 1,
                        .info = &vmstate_info_bool,
                        .flags = VMS_SINGLE});
    }
    rows.push_back(more_field(&vmstate_walked_elem));
    rows.push_back(VMSTATE_END_OF_LIST());
    return rows;
}
// Must stand above vmstate_all_walked, which takes data() while it is initialised: these globals
// are built in order of definition. The vector is const and never reallocates, so that pointer
// stays valid.
const std::vector<VMStateField> all_walked_fields = all_walked_rows();
const VMStateDescription vmstate_all_walked = {
    .name = "plain", .version_id = 1, .minimum_version_id = 1, .fields = all_walked_fields.data()};

// The count may be at most kMaxElems, as the loop writes that many elements without a check.
// Elements past it stay zero.
std::unique_ptr<Plain> filled(uint32_t count)
{
    auto p = std::make_unique<Plain>();
    memset(p.get(), 0, sizeof(Plain));
    p->count = count;
    for (uint32_t i = 0; i < count; i++) {
        // Values vary with i so that a swapped or skipped element shows. For i = 101, a is 0xa165,
        // b is false and e is -1. The product for d wraps modulo 2^64 from i = 254 on, which is
        // well defined for unsigned numbers.
        p->elems[i] = {.a = (uint16_t)(0xa100 + i),
                       .b = i % 3 == 0,
                       .c = {0xc0c1c2c3u + i, 0xd0d1d2d3u - i},
                       .d = 0x0102030405060708ull * (i + 1),
                       .e = (int8_t)(-(int)(i % 100))};
    }
    for (int i = 0; i < kWords; i++) {
        p->words[i] = (uint16_t)(0xbeef + i);
    }
    for (int i = 0; i < kFlags; i++) {
        p->flags[i] = i % 2;
    }
    for (int i = 0; i < kMore; i++) {
        p->more[i] = {.a = (uint16_t)(7 * i), .b = true, .c = {1u << i, 2}, .d = ~0ull, .e = -1};
    }
    return p;
}

// Appends the low width bytes of v, highest first: 0xbeef with width 2 gives be, ef. The width may
// be at most 8, since a shift by 64 or more is undefined.
void put_be(std::vector<uint8_t> &out, uint64_t v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        out.push_back((uint8_t)(v >> (8 * i)));
    }
}

// The stream written by hand from the rows.
std::vector<uint8_t> by_hand(const Plain &p)
{
    // Built without the engine, so a mistake that both of its paths share still shows up as a
    // difference.
    std::vector<uint8_t> out;
    auto put_elem = [&](const Elem &e) {
        put_be(out, e.a, 2);
        put_be(out, e.b, 1);
        put_be(out, 0, 3);
        put_be(out, e.c[0], 4);
        put_be(out, e.c[1], 4);
        put_be(out, e.d, 8);
        put_be(out, (uint8_t)e.e, 1);
    };
    put_be(out, p.count, 4);
    for (uint32_t i = 0; i < p.count; i++) {
        put_elem(p.elems[i]);
    }
    for (uint16_t w : p.words) {
        put_be(out, w, 2);
    }
    for (bool b : p.flags) {
        put_be(out, b, 1);
    }
    for (const Elem &e : p.more) {
        put_elem(e);
    }
    return out;
}

// Without json the writer stays null and no description is fetched. With it, the root object must
// be opened before the save and closed before the text is taken.
std::vector<uint8_t> save(const VMStateDescription *vmsd, Plain *p, std::string *json = nullptr)
{
    JSONWriter *w = nullptr;
    if (json) {
        w = json_writer_new(false);
        json_writer_start_object(w, nullptr);
    }
    std::vector<uint8_t> bytes = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(vmstate_save_state(f, vmsd, p, w, &error_abort), 0); });
    if (json) {
        json_writer_end_object(w);
        *json = json_writer_get(w);
        json_writer_free(w);
    }
    return bytes;
}

struct Loaded {
    std::unique_ptr<Plain> state;
    std::string message;
    int stream_error = 0;
};

// Loads BYTES into a state filled with 0xee, which shows what was written.
Loaded load(const VMStateDescription *vmsd, const std::vector<uint8_t> &bytes)
{
    Loaded l{std::make_unique<Plain>(), "", 0};
    memset(static_cast<void *>(l.state.get()), 0xee, sizeof(Plain));
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, vmsd, l.state.get(), 1, &err);
    // The return value and err must agree: true exactly when no error was set.
    EXPECT_EQ(ok, err == nullptr);
    l.stream_error = zuvo_file_get_error(f);
    zuvo_fclose(f);
    l.message = err ? error_get_pretty(err) : "";
    error_free(err);
    return l;
}

// The bulk load and the walked load of BYTES agree in every respect.
void expect_same_load(const std::vector<uint8_t> &bytes, size_t cut)
{
    Loaded bulk = load(&vmstate_plain, bytes);
    Loaded walked = load(&vmstate_all_walked, bytes);
    ASSERT_EQ(bulk.message, walked.message) << "cut at " << cut;
    ASSERT_EQ(bulk.stream_error, walked.stream_error) << "cut at " << cut;
    // Compares every byte of the struct, padding and elements beyond count included. Both sides
    // began as 0xee, so a bulk load that wrote to a place the walk leaves alone would fail here.
    ASSERT_EQ(memcmp(bulk.state.get(), walked.state.get(), sizeof(Plain)), 0) << "cut at " << cut;
}

} // namespace

TEST(VMStatePlainArraysTest, WritesTheWalkedBytesAndDescription)
{
    // Counts below one chunk, across several, and beyond one stream buffer.
    for (uint32_t count : {0u, 1u, 2u, 177u, 700u, (uint32_t)kMaxElems}) {
        SCOPED_TRACE(count);
        auto p = filled(count);
        std::vector<uint8_t> bytes = save(&vmstate_plain, p.get());
        EXPECT_EQ(bytes, by_hand(*p));
        EXPECT_EQ(bytes, save(&vmstate_all_walked, p.get()));

        std::string json, walked_json;
        EXPECT_EQ(save(&vmstate_plain, p.get(), &json), bytes);
        // The JSON is compared with the twin that keeps words and flags as array rows. In
        // vmstate_all_walked they are single rows, so its list of fields is a different one.
        EXPECT_EQ(save(&vmstate_walked_elems, p.get(), &walked_json), bytes);
        EXPECT_EQ(json, walked_json);
        if (count > 1) {
            EXPECT_NE(json.find("\"array_len\": " + std::to_string(count)), std::string::npos)
                << json;
        }
        // The conditional row's elements, each with its own description.
        size_t mores = 0;
        for (size_t at = json.find("\"name\": \"more\""); at != std::string::npos;
             at = json.find("\"name\": \"more\"", at + 1)) {
            mores++;
        }
        EXPECT_EQ(mores, (size_t)kMore) << json;

        Loaded back = load(&vmstate_plain, bytes);
        EXPECT_EQ(back.message, "");
        std::vector<uint8_t> again = save(&vmstate_plain, back.state.get());
        EXPECT_EQ(again, bytes);
    }
}

TEST(VMStatePlainArraysTest, BoolsLoadAsZeroOrOne)
{
    auto p = filled(3);
    std::vector<uint8_t> bytes = by_hand(*p);
    // After the 4 count bytes each element takes 23, with b behind the 2 bytes of a: index 6 here
    // and 29 for the next element.
    bytes[4 + 2] = 0x02;                                  // elems[0].b
    bytes[4 + 23 + 2] = 0x80;                             // elems[1].b
    // Counted from the end: of 224 bytes the last 138 are more and the 5 before them flags, so
    // flags[1] is at 224 - 138 - 5 + 1 = 82.
    bytes[bytes.size() - 23 * kMore - kFlags + 1] = 0x7f; // flags[1]
    Loaded back = load(&vmstate_plain, bytes);
    ASSERT_EQ(back.message, "");
    // The raw bytes are copied out because reading a bool whose storage is neither 0 nor 1 is
    // undefined, and a comparison as bool could hide such a value.
    uint8_t raw[3];
    memcpy(&raw[0], &back.state->elems[0].b, 1);
    memcpy(&raw[1], &back.state->elems[1].b, 1);
    memcpy(&raw[2], &back.state->flags[1], 1);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 1);
    EXPECT_EQ(raw[2], 1);
    expect_same_load(bytes, bytes.size());
}

TEST(VMStatePlainArraysTest, ACutStreamLoadsWhatTheWalkLoads)
{
    // Every cut of a state a little above one chunk of elements.
    auto p = filled(200);
    std::vector<uint8_t> bytes = by_hand(*p);
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        expect_same_load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut), cut);
    }
    // Cuts of one larger than a stream buffer: around its end and spread.
    auto big = filled(kMaxElems);
    std::vector<uint8_t> big_bytes = by_hand(*big);
    std::vector<size_t> cuts;
    for (size_t c = 32768 - 50; c <= 32768 + 50; c++) {
        cuts.push_back(c);
    }
    // The step of 997 is 8 more than a multiple of 23, so successive cuts fall on different bytes
    // of an element and, over 47 cuts, reach each of its 23 positions.
    for (size_t c = 0; c <= big_bytes.size(); c += 997) {
        cuts.push_back(c);
    }
    // The step ends at 45862 of 46155 bytes, so the cut that lacks just the final byte and the
    // uncut stream are added by hand.
    cuts.push_back(big_bytes.size() - 1);
    cuts.push_back(big_bytes.size());
    for (size_t cut : cuts) {
        expect_same_load(std::vector<uint8_t>(big_bytes.begin(), big_bytes.begin() + cut), cut);
    }
}
