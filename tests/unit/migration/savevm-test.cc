// The section registry (instance numbering, priorities, removal, the
// duplicate exit) and the stream writer: the exact bytes of a stream with
// two described devices and a live section, with and without footers and
// the JSON description, the iteration result and the command records.
#include "util/osdep.h"
#include "migration/global_state.h"
#include "migration/migration.h"
#include "migration/migration-stats.h"
#include "migration/misc.h"
#include "system/bzl.h"
#include "util/notify.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-types-migration.h"
#include "migration/savevm.h"
#include "migration/ram.h"
#include "migration/postcopy-ram.h"
#include "exec/cpu-common.h"
#include "migration/stream-util.h"
#include "main-loop-util.h"
#include "migration/yank_functions.h"
#include "migration/block-dirty-bitmap.h"
#include "util/yank.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "io/channel-socket.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "hw/core/boards.h"
#include "hw/core/hotplug.h"
#include "zom/object.h"
#include "system/system.h"
#include "system/runstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <string>
#include <thread>

namespace
{

using Bytes = std::vector<uint8_t>;

// The device state behind the test descriptions. In a stream a is one byte and b four bytes, high
// byte first, so a full device body takes 5 bytes. needed never travels; dev_needed alone reads
// it.
struct Dev {
    uint8_t a = 0;
    uint32_t b = 0;
    bool needed = true;
};

// Decides at save time whether a section of vmstate_test_optional appears at all. The fixture's
// opt starts with needed false, which is how GoldenStream gets a registered section that leaves no
// record.
bool dev_needed(void *opaque)
{
    return static_cast<Dev *>(opaque)->needed;
}

// Version 2 is what the FULL headers carry and the newest the reader takes:
// RoundTripAndRefusedStreams patches a 3 into the record and expects a refusal. The order of the
// fields fixes the body, a before b.
const VMStateDescription vmstate_test_dev = {
    .name = "test-dev",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(a, Dev),
            VMSTATE_UINT32(b, Dev),
            VMSTATE_END_OF_LIST(),
        },
};

// The name's 13 letters and the one-byte body enter the offset arithmetic in
// HigherPrioritiesAreSavedFirst, so a change to either has to be followed there and in
// record_names.
const VMStateDescription vmstate_test_optional = {
    .name = "test-optional",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = dev_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(a, Dev),
            VMSTATE_END_OF_LIST(),
        },
};

// Differs from the other descriptions by its priority, which puts its sections ahead of those
// registered earlier. The 10-letter name and the one-byte body make its record 14 + 10 + 1 + 5 =
// 30 bytes with a footer.
const VMStateDescription vmstate_test_iommu = {
    .name = "test-iommu",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_IOMMU,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(a, Dev),
            VMSTATE_END_OF_LIST(),
        },
};

// A live section: setup and completion write one byte each, every
// iteration one byte and the configured result; save_state is not used.
struct Live {
    // What save_live_iterate returns: 1 means this section is done, 0 that it has more to send,
    // and a negative value is an error that ends the pass.
    int iterate_ret = 1;
    int iterations = 0;
    int cleanups = 0;
};

// Each phase writes its own byte (A1 setup, A2 iteration, A3 completion), so the golden stream
// shows which hook produced which record and in what order they ran.
const SaveVMHandlers live_ops = {
    .save_setup =
        [](ZUVOFile *f, void *, Error **) {
            zuvo_put_byte(f, 0xA1);
            return 0;
        },
    .save_cleanup = [](void *o) { static_cast<Live *>(o)->cleanups++; },
    .save_complete =
        [](ZUVOFile *f, void *) {
            zuvo_put_byte(f, 0xA3);
            return 0;
        },
    .save_live_iterate =
        [](ZUVOFile *f, void *o) {
            auto *l = static_cast<Live *>(o);
            l->iterations++;
            zuvo_put_byte(f, 0xA2);
            return l->iterate_ret;
        },
};

// A section without description written by save_state.
const SaveVMHandlers blob_ops = {
    .save_state = [](ZUVOFile *f, void *) { zuvo_put_be16(f, 0xB0B1); },
};

// Appends the value high byte first, as the stream stores its words: the shifts 24, 16, 8, 0 turn
// 0x22334455 into 22 33 44 55.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 24; i >= 0; i -= 8) {
        b.push_back((uint8_t)(v >> i));
    }
}

// A record header of TYPE for the section (name and ids for START/FULL).
void header(Bytes &b, uint8_t type, const char *name, uint32_t instance, int version)
{
    // Section ids are handed out at registration, so they depend on what was registered earlier in
    // the process. Looking the id up keeps the expected bytes right whichever tests ran before;
    // the section must therefore still be registered when the expectation is built.
    SaveStateEntry *se = zuvo_savevm_find_section(name, instance);
    // A failed ASSERT returns from this helper only. The calling test goes on, and its comparison
    // then fails on the missing bytes.
    ASSERT_NE(se, nullptr) << name;
    b.push_back(type);
    put32(b, (uint32_t)zuvo_savevm_entry_section_id(se));
    // PART and END records name their section by id alone, which makes their header 5 bytes;
    // version is ignored for them. A START header for "test-live" has 1 + 4 + 1 + 9 + 4 + 4 = 23
    // bytes.
    if (type == ZUVO_VM_SECTION_FULL || type == ZUVO_VM_SECTION_START) {
        b.push_back((uint8_t)strlen(name));
        b.insert(b.end(), name, name + strlen(name));
        put32(b, instance);
        put32(b, (uint32_t)version);
    }
}

void footer(Bytes &b, bool on, const char *name, uint32_t instance)
{
    // A footer is 5 bytes: the marker and the id of the record it closes. With on false nothing is
    // added, which lets GoldenStream build both variants from the same calls.
    if (on) {
        b.push_back(0x7E);
        put32(b, (uint32_t)zuvo_savevm_entry_section_id(zuvo_savevm_find_section(name, instance)));
    }
}

// The registry is process-wide: the run-state section another test may
// have registered is taken out for the duration of each test.
class SaveVMTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Remembered for TearDown, which puts the section back only if it was there before the
        // test.
        had_global_state = vmstate_is_registered(&vmstate_globalstate, &global_state);
        if (had_global_state) {
            vmstate_unregister(nullptr, &vmstate_globalstate, &global_state);
        }
        // So is guest RAM's live section, which the migration object adds.
        if (SaveStateEntry *se = zuvo_savevm_find_section("ram", 0)) {
            // The handlers and their opaque pointer have to be read before unregister_savevm drops
            // the entry; TearDown needs both to register the section again.
            ram_ops = zuvo_savevm_entry_ops(se);
            ram_opaque = zuvo_savevm_entry_opaque(se);
            unregister_savevm(nullptr, "ram", ram_opaque);
        }
        // And that of block dirty bitmaps.
        if (SaveStateEntry *se = zuvo_savevm_find_section("dirty-bitmap", 0)) {
            dbm_ops = zuvo_savevm_entry_ops(se);
            dbm_opaque = zuvo_savevm_entry_opaque(se);
            unregister_savevm(nullptr, "dirty-bitmap", dbm_opaque);
        }
        // A section left over from elsewhere would add records to every stream compared here, so
        // the test stops before it starts if the registry is not empty.
        ASSERT_EQ(zuvo_savevm_entry_count(), 0u);
        // The configuration names the machine type: the empty machine's.
        static MachineState *machine = [] {
            // The stream types are registered before the object is made. Both happen once, and the
            // tests share the one machine object.
            zuvo_test_stream_types();
            return MACHINE(object_new(TYPE_NONE_MACHINE));
        }();
        // Set for each test because TearDown clears it. The configuration record written by save
        // takes the name "none" from this machine.
        current_machine = machine;
    }
    void TearDown() override
    {
        current_machine = nullptr;
        // These calls run whether or not the test registered the pair, so a test need not remove
        // the fixture's own objects. The match is on description and object together: a device
        // registered under another description is not covered and must be removed by the test
        // itself.
        vmstate_unregister(nullptr, &vmstate_test_dev, &d0);
        vmstate_unregister(nullptr, &vmstate_test_dev, &d1);
        vmstate_unregister(nullptr, &vmstate_test_optional, &opt);
        vmstate_unregister(nullptr, &vmstate_test_iommu, &iommu);
        unregister_savevm(nullptr, "test-live", &live);
        unregister_savevm(nullptr, "test-blob", &live);
        // Catches a section that a test left behind, such as one for a local object whose storage
        // has already gone.
        EXPECT_EQ(zuvo_savevm_entry_count(), 0u);
        if (had_global_state) {
            vmstate_register_with_alias_id(nullptr, 0, &vmstate_globalstate, &global_state, -1, 0,
                                           &error_abort);
        }
        if (ram_ops) {
            // Instance 0 and version 4 are stated here, not taken from the removed entry, so they
            // have to follow the version that the code owning this section registers.
            register_savevm_live("ram", 0, 4, ram_ops, ram_opaque);
        }
        if (dbm_ops) {
            register_savevm_live("dirty-bitmap", 0, 1, dbm_ops, dbm_opaque);
        }
    }
    const SaveVMHandlers *ram_ops = nullptr;
    void *ram_opaque = nullptr;
    const SaveVMHandlers *dbm_ops = nullptr;
    void *dbm_opaque = nullptr;

    // Registers d itself as the opaque pointer, so d has to live until it is unregistered. By
    // default the registry chooses the instance number; a number given explicitly must be free, or
    // the process exits as ExplicitDuplicateExits shows.
    void reg(const VMStateDescription *vmsd, Dev *d, uint32_t instance = VMSTATE_INSTANCE_ID_ANY)
    {
        ASSERT_EQ(vmstate_register_with_alias_id(nullptr, instance, vmsd, d, -1, 0, &error_abort),
                  0);
    }

    // A complete save: header, setup, one iteration, completion.
    Bytes save(const SaveVMOptions &opts)
    {
        // The calls depend on this order: START records come from setup, PART from the iteration,
        // END and FULL from the completion. The single iteration is expected to return 1, so each
        // live section must report that it is done; with no live section the result is 1 as well.
        return zuvo_test_save_bytes([&](ZUVOFile *f) {
            ASSERT_TRUE(zuvo_savevm_state_header(f, &opts, &error_abort));
            ASSERT_EQ(zuvo_savevm_state_do_setup(f, &error_abort), 0);
            EXPECT_EQ(zuvo_savevm_state_iterate(f, false), 1);
            ASSERT_TRUE(zuvo_savevm_state_complete_precopy(f, &error_abort));
            zuvo_savevm_state_cleanup();
        });
    }

    bool had_global_state = false;
    // The byte values differ between the objects, so a body found in a stream tells which device
    // wrote it. d0 appears as 11 22 33 44 55 and d1 as 66 77 88 99 AA.
    Dev d0{0x11, 0x22334455}, d1{0x66, 0x778899AA}, opt{0x77, 0, false}, iommu{0x99, 0};
    Live live;
};

TEST_F(SaveVMTest, AutomaticInstanceIdsAndLookup)
{
    // Neither call names an instance, so the first gets 0 and the second 1. Numbering goes by
    // section name.
    reg(&vmstate_test_dev, &d0);
    reg(&vmstate_test_dev, &d1);
    SaveStateEntry *e0 = zuvo_savevm_find_section("test-dev", 0);
    SaveStateEntry *e1 = zuvo_savevm_find_section("test-dev", 1);
    ASSERT_NE(e0, nullptr);
    ASSERT_NE(e1, nullptr);
    EXPECT_NE(e0, e1);
    EXPECT_EQ(zuvo_savevm_entry_instance_id(e1), 1u);
    EXPECT_LT(zuvo_savevm_entry_section_id(e0), zuvo_savevm_entry_section_id(e1));
    EXPECT_EQ(zuvo_savevm_find_section("test-dev", 2), nullptr);
    // A name that is only a prefix of a registered one finds nothing: lookup compares whole names.
    EXPECT_EQ(zuvo_savevm_find_section("test-de", 0), nullptr);
    // Removing instance 0 keeps numbering above the highest left.
    vmstate_unregister(nullptr, &vmstate_test_dev, &d0);
    EXPECT_EQ(zuvo_savevm_find_section("test-dev", 0), nullptr);
    reg(&vmstate_test_dev, &d0);
    // Instance 1 is still registered, so the returning device becomes 2 and the free number 0 is
    // not handed out again. A stream saved before the removal would therefore not match by
    // instance.
    EXPECT_EQ(zuvo_savevm_entry_instance_id(zuvo_savevm_find_section("test-dev", 2)), 2u);
    // Live sections are numbered the same way.
    register_savevm_live("test-live", VMSTATE_INSTANCE_ID_ANY, 1, &live_ops, &live);
    // The first "test-live" gets 0 although "test-dev" already has higher numbers, because each
    // name is counted for itself.
    EXPECT_NE(zuvo_savevm_find_section("test-live", 0), nullptr);
}

TEST_F(SaveVMTest, ExplicitDuplicateExits)
{
    // In this style the death test runs the test binary again instead of only forking, which works
    // when earlier tests have left threads. The child repeats SetUp and both registrations before
    // it reaches the statement that exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reg(&vmstate_test_dev, &d0);
    reg(&vmstate_test_dev, &d1);
    // Instance 1 already belongs to d1, so the explicit request collides. The exit happens in the
    // child process, and the parent's registry is left as it was.
    EXPECT_EXIT(reg(&vmstate_test_dev, &opt, 1), testing::ExitedWithCode(1),
                "savevm_state_handler_insert: Detected duplicate SaveStateEntry: id=test-dev, "
                "instance_id=0x1");
}

// The section order of a saved stream: the FULL records' names.
std::vector<std::string> record_names(const Bytes &s)
{
    std::vector<std::string> names;
    // Reading starts after the 8 bytes of magic and version, so the stream must be saved without
    // configuration, with footers, and with one-byte bodies. Other settings would shift the steps
    // below.
    size_t i = 8;
    while (i < s.size() && s[i] == ZUVO_VM_SECTION_FULL) {
        // The length byte lies after the type byte and the 4-byte id. For "test-iommu" at i = 8 it
        // is s[13] = 10, the name is s[14] to s[23], and i moves by 6 + 10 + 8 + 1 + 5 = 30 to the
        // next record at 38.
        uint8_t len = s[i + 5];
        names.emplace_back(s.begin() + i + 6, s.begin() + i + 6 + len);
        i += 6 + len + 8 + 1; // one-byte bodies
        i += 5;               // footer
    }
    return names;
}

TEST_F(SaveVMTest, HigherPrioritiesAreSavedFirst)
{
    SaveVMOptions opts;
    // record_names expects the first record right after the version word and stops at the first
    // byte that is not a FULL record, so configuration and description are turned off.
    opts.vmdesc = false;
    opts.configuration = false;
    opt.needed = true;
    reg(&vmstate_test_optional, &d0);
    reg(&vmstate_test_optional, &d1);
    reg(&vmstate_test_iommu, &iommu);
    // The section with the IOMMU priority was registered last and still comes first; the two of
    // default priority keep the order they were registered in.
    EXPECT_EQ(record_names(save(opts)),
              (std::vector<std::string>{"test-iommu", "test-optional", "test-optional"}));
    // Removing the first of a priority hands that place to its successor.
    vmstate_unregister(nullptr, &vmstate_test_optional, &d0);
    // opt is registered under the IOMMU description here, so its record is named "test-iommu". Its
    // byte 0x77 tells it apart from iommu's 0x99 in the checks below.
    reg(&vmstate_test_iommu, &opt);
    reg(&vmstate_test_optional, &d0);
    Bytes s = save(opts);
    EXPECT_EQ(record_names(s), (std::vector<std::string>{"test-iommu", "test-iommu",
                                                         "test-optional", "test-optional"}));
    // Within a priority, registration order: iommu before opt, d1 before d0.
    const size_t iommu_record = 14 + 10 + 1 + 5;
    // The body follows the 14 fixed header bytes and the 10-letter name. The three checks look at
    // offsets 32, 62 and 95; the last one skips two 30-byte records and a 27-byte header and finds
    // the 0x66 of d1.
    EXPECT_EQ(s[8 + 14 + 10], 0x99);
    EXPECT_EQ(s[8 + iommu_record + 14 + 10], 0x77);
    EXPECT_EQ(s[8 + 2 * iommu_record + 14 + 13], 0x66);
    // TearDown tries d0 and d1 only under vmstate_test_dev and opt only under
    // vmstate_test_optional, so these three pairs have to be removed here. iommu is left to
    // TearDown.
    vmstate_unregister(nullptr, &vmstate_test_optional, &d0);
    vmstate_unregister(nullptr, &vmstate_test_optional, &d1);
    vmstate_unregister(nullptr, &vmstate_test_iommu, &opt);
}

// The whole stream, byte by byte, in both option settings.
TEST_F(SaveVMTest, GoldenStream)
{
    // The registration order matters for the expected bytes: FULL records follow it within a
    // priority, which puts the blob section between the two instances of test-dev.
    reg(&vmstate_test_dev, &d0);
    reg(&vmstate_test_optional, &opt); // not needed: neither record nor JSON object
    register_savevm_live("test-live", VMSTATE_INSTANCE_ID_ANY, 1, &live_ops, &live);
    // blob_ops ignores its opaque pointer. Passing &live lets TearDown unregister the section by
    // the same pair of name and pointer.
    register_savevm_live("test-blob", VMSTATE_INSTANCE_ID_ANY, 3, &blob_ops, &live);
    reg(&vmstate_test_dev, &d1);

    for (int variant = 0; variant < 8; variant++) {
        // The three bits choose the options independently. Variant 0 has neither footers nor
        // description but the configuration; variant 5 (binary 101) has footers, no description
        // and no configuration, since the third bit turns the configuration off.
        bool footers = variant & 1, vmdesc = variant & 2, configuration = !(variant & 4);
        {
            SCOPED_TRACE(testing::Message() << "footers " << footers << " vmdesc " << vmdesc
                                            << " configuration " << configuration);
            Bytes want = {'Z', 'E', 'V', 'M', 0, 0, 0, 3};
            if (configuration) {
                // The machine type's name, counted by 32 bits.
                want.insert(want.end(), {0x07, 0, 0, 0, 4, 'n', 'o', 'n', 'e'});
            }
            // The live section's three records stand before the FULL records: setup and iteration
            // run first, and completion ends the live sections before it writes the device state.
            header(want, ZUVO_VM_SECTION_START, "test-live", 0, 1);
            want.push_back(0xA1);
            footer(want, footers, "test-live", 0);
            // The same section id appears again, this time without name, instance and version, so
            // a reader can only resolve it through the START record before it.
            header(want, ZUVO_VM_SECTION_PART, "test-live", 0, 1);
            want.push_back(0xA2);
            footer(want, footers, "test-live", 0);
            header(want, ZUVO_VM_SECTION_END, "test-live", 0, 1);
            want.push_back(0xA3);
            footer(want, footers, "test-live", 0);
            header(want, ZUVO_VM_SECTION_FULL, "test-dev", 0, 2);
            want.insert(want.end(), {0x11, 0x22, 0x33, 0x44, 0x55});
            footer(want, footers, "test-dev", 0);
            header(want, ZUVO_VM_SECTION_FULL, "test-blob", 0, 3);
            want.insert(want.end(), {0xB0, 0xB1});
            footer(want, footers, "test-blob", 0);
            header(want, ZUVO_VM_SECTION_FULL, "test-dev", 1, 2);
            want.insert(want.end(), {0x66, 0x77, 0x88, 0x99, 0xAA});
            footer(want, footers, "test-dev", 1);
            // The end byte closes the records. What may follow it is the JSON description, which
            // is compared separately below.
            want.push_back(0x00);

            SaveVMOptions opts;
            opts.section_footer = footers;
            opts.vmdesc = vmdesc;
            opts.configuration = configuration;
            // live is not reset between the eight variants, so the count is compared with the one
            // before this save: one save must bring exactly one cleanup.
            int cleanups = live.cleanups;
            Bytes got = save(opts);
            EXPECT_EQ(live.cleanups, cleanups + 1);
            ASSERT_GE(got.size(), want.size());
            // The part before the description is compared as a prefix. Whether anything follows is
            // checked next, so a variant without a description must have exactly this length.
            EXPECT_EQ(Bytes(got.begin(), got.begin() + want.size()), want);
            if (!vmdesc) {
                EXPECT_EQ(got.size(), want.size());
                continue;
            }
            ASSERT_GT(got.size(), want.size() + 5);
            // The description is a type byte, a 32-bit length with the high byte first, and the
            // text without a terminator, hence 5 bytes between the end byte and the JSON.
            EXPECT_EQ(got[want.size()], 0x06);
            uint32_t len = (got[want.size() + 1] << 24) | (got[want.size() + 2] << 16) |
                           (got[want.size() + 3] << 8) | got[want.size() + 4];
            std::string json(got.begin() + want.size() + 5, got.end());
            // Everything after the length word must be the description, so stray bytes at the end
            // of the stream fail here.
            EXPECT_EQ(json.size(), len);
            // Only FULL records, in stream order; not the unneeded section.
            const std::string dev0 =
                "{\"name\": \"test-dev\", \"instance_id\": 0, \"vmsd_name\": \"test-dev\", "
                "\"version\": 2, \"fields\": [{\"name\": \"a\", \"type\": \"uint8\", \"size\": 1}, "
                "{\"name\": \"b\", \"type\": \"uint32\", \"size\": 4}]}";
            const std::string dev1 =
                "{\"name\": \"test-dev\", \"instance_id\": 1, \"vmsd_name\": \"test-dev\", "
                "\"version\": 2, \"fields\": [{\"name\": \"a\", \"type\": \"uint8\", \"size\": 1}, "
                "{\"name\": \"b\", \"type\": \"uint32\", \"size\": 4}]}";
            const std::string config =
                configuration
                    ? "\"configuration\": {\"vmsd_name\": \"configuration\", \"version\": 1, "
                      "\"fields\": [{\"name\": \"len\", \"type\": \"uint32\", \"size\": 4}, "
                      "{\"name\": \"name\", \"type\": \"buffer\", \"size\": 4}]}, "
                    : "";
            // The blob section has no field description, so the text gives it one buffer field
            // named "data" with the 2 bytes it wrote. The live section is missing, since its data
            // is in START, PART and END records.
            EXPECT_EQ(json, "{" + config + "\"page_size\": 4096, \"devices\": [" + dev0 +
                                ", {\"name\": \"test-blob\", \"instance_id\": 0, \"size\": 2, "
                                "\"fields\": [{\"name\": \"data\", \"size\": 2, \"type\": "
                                "\"buffer\"}]}, " +
                                dev1 + "]}");
        }
    }
}

TEST_F(SaveVMTest, IterationIsDoneOnlyWhenEverySectionIs)
{
    Live other;
    // The first registration becomes instance 0 and is iterated first. The failing case below
    // depends on live coming before other.
    register_savevm_live("test-live", VMSTATE_INSTANCE_ID_ANY, 1, &live_ops, &live);
    register_savevm_live("test-live", VMSTATE_INSTANCE_ID_ANY, 1, &live_ops, &other);
    for (int first : {0, 1}) {
        // The two passes try both orders, 0 with 1 and 1 with 0. An implementation that returned
        // just the last or just the first section's result would pass one of them and fail the
        // other.
        live.iterate_ret = first;
        other.iterate_ret = 1 - first;
        zuvo_test_save_bytes(
            [&](ZUVOFile *f) { EXPECT_EQ(zuvo_savevm_state_iterate(f, false), 0); });
    }
    live.iterate_ret = other.iterate_ret = 1;
    zuvo_test_save_bytes([&](ZUVOFile *f) { EXPECT_EQ(zuvo_savevm_state_iterate(f, false), 1); });
    // A failing section sets the stream's error and ends the pass.
    live.iterate_ret = -5;
    // Taken before the failing pass. live fails first, so other must not be called and its count
    // must not move.
    int before = other.iterations;
    testing::internal::CaptureStderr();
    zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(zuvo_savevm_state_iterate(f, false), -5);
        EXPECT_EQ(zuvo_file_get_error(f), -5);
    });
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "failed to save SaveStateEntry with id(name): "),
              std::string::npos);
    EXPECT_EQ(other.iterations, before);
    // other is local to this test and TearDown knows only &live, so the section has to go before
    // the object does.
    unregister_savevm(nullptr, "test-live", &other);
}

TEST_F(SaveVMTest, CommandRecords)
{
    uint8_t body[3] = {1, 2, 3};
    Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        zuvo_savevm_send_open_return_path(f);
        zuvo_savevm_send_ping(f, 0xDEADBEEF);
        ASSERT_EQ(zuvo_savevm_send_packaged(f, body, sizeof(body), &error_abort), 0);
    });
    // A command record is the byte 08, a 16-bit command, a 16-bit payload length and the payload.
    // For PACKAGED that length is 4 and covers just the length word: the 3 body bytes come after
    // the record, which is how a body can be longer than 16 bits allow.
    EXPECT_EQ(got, (Bytes{0x08, 0, 1, 0, 0,                                     // OPEN_RETURN_PATH
                          0x08, 0, 2, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF,             // PING
                          0x08, 0, 7, 0, 4, 0,    0,    0,    3,    1, 2, 3})); // PACKAGED + body

    // A nested stream of 2^32 bytes does not fit the length word; the
    // buffer is never touched.
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        // 2^32 is the first size that the 32-bit length word cannot hold. The refusal comes before
        // anything is written, so a null buffer is enough and the stream stays empty.
        EXPECT_EQ(zuvo_savevm_send_packaged(f, nullptr, (size_t)1 << 32, &err), -1);
    });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got.empty());
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "zuvo_savevm_send_packaged: Unreasonably large packaged state: 4294967296");
    error_free(err);
}

TEST_F(SaveVMTest, DeviceStateOnlyAndBlockedState)
{
    reg(&vmstate_test_dev, &d0);
    // This writer produces neither magic nor configuration nor description: just the FULL records
    // and the end byte, as the expected bytes below spell out.
    Bytes got = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { ASSERT_EQ(zuvo_save_device_state(f, &error_abort), 0); });
    Bytes want;
    header(want, ZUVO_VM_SECTION_FULL, "test-dev", 0, 2);
    want.insert(want.end(), {0x11, 0x22, 0x33, 0x44, 0x55});
    // Footers as the migration setting says (on).
    footer(want, true, "test-dev", 0);
    want.push_back(0x00);
    EXPECT_EQ(got, want);
    // d0's description can be migrated, so nothing blocks the state. UnmigratableSections covers
    // the opposite answer.
    EXPECT_FALSE(zuvo_savevm_state_blocked(nullptr));
}

// ---- Reading ----

// Header and configuration ("none") of the streams saved here.
constexpr size_t kHead = 8 + 9;

// Loads BYTES; "" or the error, and the result in *RET; what was printed
// in *PRINTED.  Each load is cleaned up as its caller would, and starts
// from no postcopy state.
std::string load_stream(const Bytes &bytes, int *ret, std::string *printed = nullptr)
{
    ZUVOFile *f = zuvo_test_input(bytes);
    Error *err = nullptr;
    MigrationIncomingState *mis = migration_incoming_get_current();
    // An earlier load may have left a postcopy state such as ADVISE behind, and the postcopy
    // commands are checked against that state. Without the reset the result of a case would depend
    // on the one before it.
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
    testing::internal::CaptureStderr();
    *ret = zuvo_loadvm_state(f, &err);
    // Cleaned up while stderr is still captured, so messages from the cleanup also end up in the
    // printed text.
    zuvo_loadvm_state_cleanup(mis);
    std::string out = testing::internal::GetCapturedStderr();
    if (printed) {
        *printed = out;
    }
    zuvo_fclose(f);
    // Checked for every stream loaded through here: a negative result comes with an error, and any
    // other result without one.
    EXPECT_EQ(*ret < 0, err != nullptr);
    std::string s = err ? error_get_pretty(err) : "";
    error_free(err);
    return s;
}

TEST_F(SaveVMTest, RoundTripAndRefusedStreams)
{
    reg(&vmstate_test_dev, &d0);
    reg(&vmstate_test_dev, &d1);
    const Bytes saved = save(SaveVMOptions{});
    // Both devices are cleared after the save, so the values checked below can only have come from
    // the stream.
    d0 = Dev{};
    d1 = Dev{};
    int ret = 0;
    EXPECT_EQ(load_stream(saved, &ret), "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(d0.a, 0x11);
    EXPECT_EQ(d0.b, 0x22334455u);
    EXPECT_EQ(d1.b, 0x778899AAu);
    // Without the description after the end byte the load still succeeds.
    const size_t end = kHead + 2 * (14 + 8 + 5 + 5);
    // Guards the offset arithmetic. Each test-dev record has 14 + 8 bytes of header, 5 of body and
    // 5 of footer, so the end byte is at 17 + 2 * 32 = 81; the patched offsets below rest on the
    // same layout.
    ASSERT_EQ(saved[end], 0x00);
    EXPECT_EQ(load_stream(Bytes(saved.begin(), saved.begin() + end + 1), &ret), "");
    EXPECT_EQ(ret, 0);

    // The section id differs from run to run, so the expected footer messages and the wrong id are
    // built from the current one.
    const uint32_t sid0 =
        (uint32_t)zuvo_savevm_entry_section_id(zuvo_savevm_find_section("test-dev", 0));
    // Returns a patched copy and leaves saved alone. at() throws if an offset lies beyond the
    // stream, so a wrong offset cannot pass unnoticed.
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = saved;
        for (uint8_t v : bytes) {
            b.at(at++) = v;
        }
        return b;
    };
    Bytes unknown = saved;
    // The name starts 6 bytes into the record, after type, id and length, and its eighth letter is
    // at 6 + 7. The length stays right, so the lookup by name is what fails.
    unknown[kHead + 6 + 7] = 'X'; // "test-deX"
    // The version is the last word of the 22-byte header and 21 is the offset of its low byte: 2
    // becomes 3, one above what vmstate_test_dev supports.
    Bytes newer = with(kHead + 14 + 8 - 1, {3});
    // The footer starts after header and body, at 22 + 5 = 27 within the record. Here its marker
    // byte is changed, while the next line changes the low byte of its id at 27 + 4.
    Bytes bad_footer_byte = with(kHead + 14 + 8 + 5, {0x7F});
    Bytes bad_footer_id = with(kHead + 14 + 8 + 5 + 4, {(uint8_t)(sid0 + 1)});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    // Puts a single record right after a valid head, so the load reaches it with magic and
    // configuration already accepted.
    auto cmd = [&](std::initializer_list<uint8_t> c) {
        Bytes b = head;
        b.insert(b.end(), c);
        return b;
    };
    // Each stream breaks one rule of the reader. Where a number is read as signed the message
    // shows it so: the id bytes FF FF FF 00 are reported as -256.
    const struct {
        const char *what;
        Bytes bytes;
        int ret;
        std::string error;
    } cases[] = {
        {"bad magic", with(0, {'Z', 'E', 'V', 'N'}), -EINVAL,
         "Not a migration stream, magic: 5a45564e != 5a45564d"},
        {"version 2", with(4, {0, 0, 0, 2}), -ENOTSUP,
         "SaveVM v2 format is obsolete and no longer supported"},
        {"version 4", with(4, {0, 0, 0, 4}), -ENOTSUP,
         "Unsupported migration stream version, file version 4 != 3"},
        {"unknown section", unknown, -EINVAL,
         "Unknown section or instance 'test-deX' 0. Make sure that your current VM setup matches "
         "your saved VM setup, including any hotplugged devices"},
        {"newer section version", newer, -EINVAL, "unsupported version 3 for 'test-dev' v2"},
        {"footer byte", bad_footer_byte, -EINVAL,
         "Section footer error, section_id: " + std::to_string(sid0)},
        {"footer id", bad_footer_id, -EINVAL,
         "Section footer error, section_id: " + std::to_string(sid0)},
        {"unknown PART section", cmd({0x02, 0xFF, 0xFF, 0xFF, 0x00}), -EINVAL,
         "Unknown section -256"},
        {"record type", cmd({0x09}), -EINVAL, "Unknown section type 9"},
        {"command 0", cmd({0x08, 0, 0, 0, 0}), -EINVAL, "MIG_CMD 0x0 unknown (len 0x0)"},
        {"command 8", cmd({0x08, 0, 8, 0, 0}), -EINVAL, "MIG_CMD 0x8 deprecated (len 0x0)"},
        {"command 12", cmd({0x08, 0, 12, 0, 1}), -EINVAL, "MIG_CMD 0xc unknown (len 0x1)"},
        {"PING of 5 bytes", cmd({0x08, 0, 2, 0, 5, 1, 2, 3, 4, 5}), -ERANGE,
         "PING received with bad length - expecting 4, got 5"},
        {"PING without return path", cmd({0x08, 0, 2, 0, 4, 0, 0, 0, 9, 0}), -1,
         "CMD_PING (0x9) received with no return path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The text is compared whole, not searched, so a message that gains a prefix on its way up
        // fails the case too.
        EXPECT_EQ(load_stream(c.bytes, &ret), c.error);
        EXPECT_EQ(ret, c.ret);
    }
    // Truncation anywhere inside the records ends with an error, never
    // with success or a crash.
    for (size_t n = 0; n < end; n++) {
        SCOPED_TRACE(n);
        // The longest prefix tried still lacks the end byte and the shortest is empty, so each one
        // has to be noticed as incomplete, wherever inside a header, body or footer it stops.
        EXPECT_NE(load_stream(Bytes(saved.begin(), saved.begin() + n), &ret), "");
        EXPECT_LT(ret, 0);
    }
}

// Bytes of a stream: BEGIN + the pieces.
Bytes cat(std::initializer_list<Bytes> parts)
{
    // Joins copies of the parts in the order given. Later comparisons use it to lay out expected
    // and crafted streams piece by piece.
    Bytes b;
    for (const Bytes &p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

Bytes be32(uint32_t v)
{
    Bytes b;
    put32(b, v);
    return b;
}

// A name as the stream stores it: one length byte and the letters without a terminator, so at most
// 255 letters can be represented. "ab" becomes 02 61 62.
Bytes counted(const char *s)
{
    Bytes b = {(uint8_t)strlen(s)};
    b.insert(b.end(), s, s + strlen(s));
    return b;
}

Bytes command(uint16_t cmd, const Bytes &payload)
{
    // The payload length is a 16-bit field, so a payload must stay below 65536 bytes. command(2,
    // be32(7)) gives 08 00 02 00 04 00 00 00 07.
    Bytes b = {0x08, (uint8_t)(cmd >> 8), (uint8_t)cmd, (uint8_t)(payload.size() >> 8),
               (uint8_t)payload.size()};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

const Bytes kMagic = {'Z', 'E', 'V', 'M', 0, 0, 0, 3};

TEST_F(SaveVMTest, ConfigurationIsChecked)
{
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    // Everything after the configuration: the device record, the end byte and the description.
    // with_config puts this behind each crafted configuration, so a wrong read position shows up
    // in the records.
    const Bytes records(saved.begin() + kHead, saved.end());
    auto with_config = [&](const Bytes &config) { return cat({kMagic, config, records}); };
    // A subsection starts with byte 05, its counted name and a 32-bit version. The page-bits piece
    // stops before its value, so that the cases can append 12 (2^12 = 4096, the local page size)
    // or 13.
    const Bytes page_bits = cat({{0x05}, counted("configuration/target-page-bits"), be32(1)});
    const Bytes uuid_sub = cat({{0x05}, counted("configuration/uuid"), be32(1), Bytes(16, 0xAB)});
    // The machine name is compared over the received length: "no" is accepted against "none", and
    // the UUID cases get by with a name of length 0. In the case without a configuration the
    // reader meets the type byte 4 of the device record where it expects 7.
    const struct {
        const char *what;
        Bytes bytes;
        int ret;
        const char *error; // contained in the error; null: loads
        const char *printed;
    } cases[] = {
        {"the same machine", saved, 0, nullptr, nullptr},
        {"another machine", with_config(cat({{0x07}, be32(4), {'n', 'o', 'n', 'x'}})), -EINVAL,
         "Machine type received is 'nonx' and local is 'none'", nullptr},
        {"a longer name", with_config(cat({{0x07}, be32(5), {'n', 'o', 'n', 'e', 's'}})), -EINVAL,
         "Machine type received is 'nones' and local is 'none'", nullptr},
        {"a prefix of the local name", with_config(cat({{0x07}, be32(2), {'n', 'o'}})), 0, nullptr,
         nullptr},
        {"the local page size",
         with_config(cat({{0x07}, be32(4), {'n', 'o', 'n', 'e'}, page_bits, be32(12)})), 0, nullptr,
         nullptr},
        {"another page size",
         with_config(cat({{0x07}, be32(4), {'n', 'o', 'n', 'e'}, page_bits, be32(13)})), -EINVAL,
         "Received TARGET_PAGE_BITS is 13 but local is 12", nullptr},
        {"a UUID without a local one", with_config(cat({{0x07}, be32(0), uuid_sub})), 0, nullptr,
         "UUID is received abababab-abab-abab-abab-abababababab, but local uuid isn't set"},
        {"no configuration", cat({kMagic, records}), -EINVAL,
         "Configuration section missing, 4 != 7", nullptr},
        {"a name longer than the stream", with_config(cat({{0x07}, be32(0xFFFFFFFF)})), -EINVAL,
         "configuration", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d0 = Dev{};
        // Starts at a value no case expects, so a load that left the result unset would not look
        // like a success.
        int ret = 1;
        std::string printed;
        std::string error = load_stream(c.bytes, &ret, &printed);
        EXPECT_EQ(ret, c.ret) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
            // The device value proves that the records after the configuration were read from the
            // right position, not just that no error came up.
            EXPECT_EQ(d0.b, 0x22334455u);
        }
        if (c.printed) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        }
    }

    // With a local UUID a different one is refused.
    zuvo_uuid_set = true;
    // The local UUID is made to differ from the AB bytes in uuid_sub. The flag is process-wide and
    // is switched off again right after the load, before the checks.
    memset(zuvo_uuid.data, 0xCD, sizeof(zuvo_uuid.data));
    int ret = 0;
    std::string printed;
    std::string error = load_stream(with_config(cat({{0x07}, be32(0), uuid_sub})), &ret, &printed);
    zuvo_uuid_set = false;
    EXPECT_EQ(ret, -EINVAL);
    // The caller's error names the subsection that failed, while the two UUIDs appear in the
    // printed output, so the two texts are checked apart.
    EXPECT_NE(error.find("configuration/uuid"), std::string::npos) << error;
    EXPECT_NE(printed.find("UUID received is abababab-abab-abab-abab-abababababab and local is "
                           "cdcdcdcd-cdcd-cdcd-cdcd-cdcdcdcdcdcd"),
              std::string::npos)
        << printed;

    // A configuration that cannot be written fails the save instead of
    // leaving a stream that no reader takes.
    Error *err = nullptr;
    zuvo_test_save_bytes([&](ZUVOFile *f) {
        // The stream already carries an error when the header is written, which stands in for a
        // transport that broke.
        zuvo_file_set_error(f, -EIO);
        SaveVMOptions opts;
        EXPECT_FALSE(zuvo_savevm_state_header(f, &opts, &err));
    });
    ASSERT_NE(err, nullptr);
    // rfind with start position 0 can match at the beginning only, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Failed to save the configuration: ", 0),
              0u);
    error_free(err);
    zuvo_savevm_state_cleanup();
}

// A capability travels as its schema name.
struct CapHolder {
    MigrationCapability cap;
};

// The one field uses vmstate_info_capability instead of an integer type, so the enum's number
// never reaches the stream and may differ between two builds.
const VMStateDescription vmstate_test_cap = {
    .name = "test-cap",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_SINGLE(cap, CapHolder, 0, vmstate_info_capability, MigrationCapability),
            VMSTATE_END_OF_LIST(),
        },
};

TEST_F(SaveVMTest, CapabilityFieldKind)
{
    CapHolder h{MIGRATION_CAPABILITY_MAPPED_RAM};
    Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        ASSERT_EQ(vmstate_save_state(f, &vmstate_test_cap, &h, nullptr, &error_abort), 0);
    });
    // Ten letters behind their length byte, with no version or terminator around them, since
    // vmstate_save_state writes the fields without a section header.
    EXPECT_EQ(got, cat({counted("mapped-ram")}));
    // Set to a different capability first; otherwise the check after the load would hold even if
    // nothing had been stored.
    h.cap = MIGRATION_CAPABILITY_XBZRLE;
    ZUVOFile *f = zuvo_test_input(cat({got, {0}}));
    EXPECT_EQ(vmstate_load_state(f, &vmstate_test_cap, &h, 1, &error_abort), 0);
    zuvo_fclose(f);
    EXPECT_EQ(h.cap, MIGRATION_CAPABILITY_MAPPED_RAM);
    // The wrong name is as long as the right one, so the refusal comes from looking the name up
    // and not from its length.
    f = zuvo_test_input(cat({counted("mapped-rum"), {0}}));
    Error *err = nullptr;
    EXPECT_LT(vmstate_load_state(f, &vmstate_test_cap, &h, 1, &err), 0);
    zuvo_fclose(f);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(error_get_pretty(err)).find("Received unknown capability mapped-rum"),
              std::string::npos);
    error_free(err);
}

// A live section that loads one byte; its load setup can fail, and its
// load can hand work to a load thread.
struct Loader {
    // Serves both directions: save_state writes byte and load_state stores what it read back into
    // it, so a test clears it between save and load.
    uint8_t byte = 0;
    bool fail_setup = false;
    int thread_result = -1; // -1: no thread; 0: the thread fails; 1: succeeds
    // Atomic because the load thread increments it while the test's own thread reads it after the
    // load.
    std::atomic<int> thread_ran{0};
    int switchover_ret = 0;
    int switchovers = 0;
    int cleanups = 0;
};

// The section has save_state and no live hooks, so it is saved as one FULL record with a one-byte
// body. Its load hooks run around and within zuvo_loadvm_state.
const SaveVMHandlers loader_ops = {
    .save_state = [](ZUVOFile *f, void *o) { zuvo_put_byte(f, static_cast<Loader *>(o)->byte); },
    .load_state =
        [](ZUVOFile *f, void *o, int) {
            auto *l = static_cast<Loader *>(o);
            l->byte = (uint8_t)zuvo_get_byte(f);
            if (l->thread_result >= 0) {
                // The work is handed over from within load_state, and the load as a whole does not
                // return before the thread is done. That is why l may point to an object of the
                // test without any further counting of users.
                zuvo_loadvm_start_load_thread(
                    [](void *opaque, bool *, Error **errp) {
                        auto *l = static_cast<Loader *>(opaque);
                        l->thread_ran++;
                        // Reports the failure through errp and the return value, as the load
                        // set-up does. How that reaches the caller is checked in
                        // LoadSetupThreadsAndCleanup.
                        if (!l->thread_result) {
                            error_setg(errp, "device thread failed");
                            return false;
                        }
                        return true;
                    },
                    l);
            }
            return 0;
        },
    .load_setup =
        [](ZUVOFile *, void *o, Error **errp) {
            if (static_cast<Loader *>(o)->fail_setup) {
                error_setg(errp, "no room");
                return -1;
            }
            return 0;
        },
    .load_cleanup =
        [](void *o) {
            static_cast<Loader *>(o)->cleanups++;
            return 0;
        },
    .switchover_start =
        [](void *o) {
            auto *l = static_cast<Loader *>(o);
            l->switchovers++;
            return l->switchover_ret;
        },
};

TEST_F(SaveVMTest, LoadSetupThreadsAndCleanup)
{
    Loader loader;
    loader.byte = 0x5A;
    register_savevm_live("test-loader", VMSTATE_INSTANCE_ID_ANY, 1, &loader_ops, &loader);
    // Saved once with byte 5A and loaded several times below; the changes to loader in between
    // steer the load hooks and do not touch these bytes.
    const Bytes saved = save(SaveVMOptions{});
    int ret = 1;

    loader.byte = 0;
    EXPECT_EQ(load_stream(saved, &ret), "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(loader.byte, 0x5A);
    // One load, one cleanup: load_stream runs zuvo_loadvm_state_cleanup after the load.
    EXPECT_EQ(loader.cleanups, 1);

    loader.fail_setup = true;
    // The set-up's own text "no room" is kept behind a prefix that names the device, and its -1
    // comes back as -EINVAL.
    EXPECT_EQ(load_stream(saved, &ret), "Load state of device test-loader failed: no room");
    EXPECT_EQ(ret, -EINVAL);
    loader.fail_setup = false;

    // A load thread's work is waited for; its failure fails the load.
    loader.thread_result = 1;
    EXPECT_EQ(load_stream(saved, &ret), "");
    EXPECT_EQ(ret, 0);
    // Read without further waiting: if the load returned before the thread had run, this would be
    // 0 at times.
    EXPECT_EQ(loader.thread_ran, 1);
    loader.thread_result = 0;
    EXPECT_EQ(load_stream(saved, &ret), "Error while loading vmstate");
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(loader.thread_ran, 2);
    // The thread's own message is recorded on the migration, while the load reports just a general
    // error. The error fetched here and the one kept by the migration are released separately.
    Error *recorded = migrate_get_error(migrate_get_current());
    ASSERT_NE(recorded, nullptr);
    EXPECT_STREQ(error_get_pretty(recorded), "device thread failed");
    error_free(recorded);
    // The migration state outlives the test, so a recorded error left here would be found by
    // whatever looks at it next.
    migrate_error_free(migrate_get_current());
    loader.thread_result = -1;

    // SWITCHOVER_START reaches every section that has the hook.
    const Bytes head(saved.begin(), saved.begin() + kHead);
    // A command with an empty payload followed by the end byte is a complete stream here. The
    // section's hook runs although no record of the section itself is present.
    EXPECT_EQ(load_stream(cat({head, command(11, {}), {0x00}}), &ret), "");
    EXPECT_EQ(loader.switchovers, 1);
    loader.switchover_ret = -3;
    EXPECT_EQ(load_stream(cat({head, command(11, {}), {0x00}}), &ret),
              "Switchover start failed: -3");
    EXPECT_EQ(ret, -3);
    // loader is a local object under a name that TearDown does not know, so it is unregistered
    // before the test returns.
    unregister_savevm(nullptr, "test-loader", &loader);
}

TEST_F(SaveVMTest, PackagedStreams)
{
    reg(&vmstate_test_dev, &d0);
    reg(&vmstate_test_dev, &d1);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    // One test-dev record with its footer, 32 bytes. rec0 and rec1 cut the saved stream at exactly
    // these borders, so the two can be placed separately.
    const size_t record = 14 + 8 + 5 + 5;
    const Bytes rec0(saved.begin() + kHead, saved.begin() + kHead + record);
    const Bytes rec1(saved.begin() + kHead + record, saved.begin() + kHead + 2 * record);
    // A package carries its own end byte. The body is therefore 33 bytes long, and that is the
    // number in the length word of the command.
    const Bytes body = cat({rec0, {0x00}});
    int ret = 1;

    // The package's end byte returns to the outer loop, which goes on.
    d0 = d1 = Dev{};
    // The record of d0 is inside the package and that of d1 after it in the outer stream. Both
    // devices are checked below, so stopping at the package's end byte would leave d1 empty and
    // fail.
    EXPECT_EQ(
        load_stream(cat({head, command(7, be32((uint32_t)body.size())), body, rec1, {0x00}}), &ret),
        "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(d0.b, 0x22334455u);
    EXPECT_EQ(d1.b, 0x778899AAu);

    // A package command inside a package body; the outer length word counts the whole inner record
    // and its body.
    const Bytes inner = cat({command(7, be32((uint32_t)body.size())), body, {0x00}});
    // The stream that announces 4294967295 bytes holds 3, and the error reports both numbers. The
    // failing record has a package of 2 bytes: the FULL type and one byte of the 4-byte id, so the
    // read runs into the package's end although the outer stream goes on.
    const struct {
        const char *what;
        Bytes bytes;
        int ret;
        const char *error;
    } cases[] = {
        {"a package inside a package",
         cat({head, command(7, be32((uint32_t)inner.size())), inner, {0x00}}), -EINVAL,
         "CMD_PACKAGED inside a packaged stream"},
        {"a length the stream does not hold", cat({head, command(7, be32(0xFFFFFFFF)), {1, 2, 3}}),
         -EIO, "CMD_PACKAGED: Buffer receive fail ret=3 length=4294967295"},
        {"a short length word", cat({head, command(7, {0, 0, 1})}), -ERANGE,
         "PACKAGED received with bad length - expecting 4, got 3"},
        {"a failing record inside", cat({head, command(7, be32(2)), {0x04, 0x00}, {0x00}}), -EIO,
         "Unable to read ID string for section 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = load_stream(c.bytes, &ret);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_LT(ret, 0);
        // For the cases listed with -EIO just the sign of the result is checked; the others must
        // return the exact value.
        if (c.ret != -EIO) {
            EXPECT_EQ(ret, c.ret);
        }
    }
}

TEST_F(SaveVMTest, PostcopyCommandsAreCheckedAndRefused)
{
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    // An advise with an empty payload, the form that is accepted while RAM postcopy is off. Other
    // cases put it first to move the state from 0 to 1.
    const Bytes advise0 = command(3, {});
    // Version 0, block "ab", its nil, then one (start, length) pair.
    Bytes discard = cat({{0x00}, counted("ab"), {0x00}, Bytes(16, 0)});
    // The payload is version, counted name, nil, then pairs of 8-byte numbers: index 0 is the
    // version, 1 the length, 2 and 3 the letters, 4 the nil. These copies break one of those bytes
    // each and keep the length of 21.
    Bytes bad_version = discard;
    bad_version[0] = 1;
    Bytes no_nil = discard;
    no_nil[4] = 7;
    // One byte short of a pair: 1 + 3 + 1 + 15 = 20 bytes in all, the length the error message
    // reports.
    Bytes odd = cat({{0x00}, counted("ab"), {0x00}, Bytes(15, 0)});
    // The numbers in parentheses after "wrong postcopy state" are the state when the command
    // arrives: 0 without an advise, 1 after one. The well-formed discard shows how far a correct
    // payload gets: past the wire checks, to the refusal for lack of host support.
    const struct {
        const char *what;
        Bytes commands;
        int ret;
        const char *error;
    } cases[] = {
        {"advise with page sizes", command(3, Bytes(16, 0)), -EINVAL,
         "RAM postcopy is disabled but have 16 byte advise"},
        {"advise of 5 bytes", command(3, Bytes(5, 0)), -EINVAL,
         "CMD_POSTCOPY_ADVISE invalid length (5)"},
        {"advise twice", cat({advise0, advise0}), -1,
         "CMD_POSTCOPY_ADVISE in wrong postcopy state (1)"},
        {"listen without advise", command(4, {}), -1,
         "CMD_POSTCOPY_LISTEN in wrong postcopy state (0)"},
        {"listen in a snapshot load", cat({advise0, command(4, {})}), -EINVAL,
         "CMD_POSTCOPY_LISTEN outside a postcopy of an incoming migration"},
        {"run", command(5, {}), -1, "CMD_POSTCOPY_RUN in wrong postcopy state (0)"},
        {"discard without advise", command(6, discard), -1,
         "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (0)"},
        {"discard of 19 bytes", cat({advise0, command(6, Bytes(19, 0))}), -1,
         "CMD_POSTCOPY_RAM_DISCARD invalid length (19)"},
        {"discard version 1", cat({advise0, command(6, bad_version)}), -1,
         "CMD_POSTCOPY_RAM_DISCARD invalid version (1)"},
        {"discard without its nil", cat({advise0, command(6, no_nil)}), -1,
         "CMD_POSTCOPY_RAM_DISCARD missing nil (7)"},
        {"discard with half a pair", cat({advise0, command(6, odd)}), -1,
         "CMD_POSTCOPY_RAM_DISCARD invalid length (20)"},
        {"a well-formed discard", cat({advise0, command(6, discard)}), -1,
         "postcopy_ram_prepare_discard: No OS support"},
        {"resume of 1 byte", command(9, {0}), -ERANGE,
         "POSTCOPY_RESUME received with bad length - expecting 0, got 1"},
        {"bitmap of an unknown block", command(10, counted("pc.ram")), -EINVAL,
         "block 'pc.ram' not found"},
        {"bitmap with a wrong length", command(10, cat({counted("pc.ram"), {0, 0}})), -EINVAL,
         "invalid payload length (9)"},
        {"bitmap without a name", command(10, {0}), -EINVAL, "failed to read block name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ret = 1;
        std::string error = load_stream(cat({head, c.commands, {0x00}}), &ret);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ret, c.ret);
    }
    // A resume outside recovery is only reported.
    int ret = 1;
    std::string printed;
    // The load succeeds and the complaint appears in the printed output alone, so the test has to
    // look there to see that the resume was noticed.
    EXPECT_EQ(load_stream(cat({head, command(9, {}), {0x00}}), &ret, &printed), "");
    EXPECT_EQ(ret, 0);
    EXPECT_NE(printed.find("loadvm_postcopy_handle_resume: illegal resume received"),
              std::string::npos);
    // A 0-byte advise is accepted while RAM postcopy is off.
    EXPECT_EQ(load_stream(cat({head, advise0, {0x00}}), &ret), "");
    EXPECT_EQ(ret, 0);
}

// Holds the big lock for a scope. The destructor releases it also when a failed ASSERT leaves the
// test early, which a plain bzl_unlock at the end would miss.
struct BzlGuard {
    BzlGuard() { bzl_lock(); }
    ~BzlGuard() { bzl_unlock(); }
};

// A live section that takes part in postcopy: its load reads one byte.
const SaveVMHandlers postcopy_live_ops = {
    .has_postcopy = [](void *) { return true; },
    .load_state =
        [](ZUVOFile *f, void *o, int) {
            // The loaded byte is stored in iterations, used here as a plain slot and not as a
            // count. The section after this one uses cleanups the same way, so one Live object
            // shows what each of the two loaded.
            static_cast<Live *>(o)->iterations = zuvo_get_byte(f);
            return 0;
        },
};

// A live section outside postcopy: its load reads one byte.
const SaveVMHandlers precopy_live_ops = {
    .load_state =
        [](ZUVOFile *f, void *o, int) {
            static_cast<Live *>(o)->cleanups = zuvo_get_byte(f);
            return 0;
        },
};

// A package of listen, the device state and run hands the rest of the main
// stream to the thread "mig/dst/listen": the main load returns "quit" at
// once, and the thread's end (a whole stream, a failure with only bitmaps
// outstanding, any other failure) decides the incoming state.  The machine
// runs by then, so the thread loads postcopy sections only: a device
// record after the package is refused and never reaches the device.
TEST_F(SaveVMTest, PostcopyListenThreadFinishesTheLoad)
{
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    // The device's FULL record: a 22-byte header, the fields a and b, the
    // footer.
    const Bytes device(saved.begin() + kHead, saved.begin() + kHead + 22 + 5 + 5);
    // The same record with the first body byte changed from 11 to 5A. Should it ever be loaded
    // after the package, the check of d0.a at the end of the case would see it.
    Bytes device_again = device;
    device_again[22] = 0x5A;
    // The END record of the same section, as a crafted stream may send it
    // after the package.
    Bytes device_end = {ZUVO_VM_SECTION_END};
    // An END record is the type, the 4-byte id taken from offset 1, and then body and footer from
    // offset 22: name, instance and version are left out.
    device_end.insert(device_end.end(), device.begin() + 1, device.begin() + 5);
    device_end.insert(device_end.end(), device.begin() + 22, device.end());
    // Both live sections share the object live. They differ in has_postcopy, which decides what
    // the listen thread may load once the machine runs.
    register_savevm_live("test-live", VMSTATE_INSTANCE_ID_ANY, 1, &postcopy_live_ops, &live);
    Bytes postcopy_section;
    header(postcopy_section, ZUVO_VM_SECTION_FULL, "test-live", 0, 1);
    postcopy_section.push_back(0x6C);
    footer(postcopy_section, true, "test-live", 0);
    // A live section that is not a postcopy one starts before the package;
    // its END record may follow it (the source completes every live
    // section after postcopy), a new START may not.
    register_savevm_live("test-blob", VMSTATE_INSTANCE_ID_ANY, 1, &precopy_live_ops, &live);
    // header leaves out the name for END, so the same helper yields a full START record and a
    // short END record for "test-blob".
    auto blob = [&](uint8_t type, uint8_t value) {
        Bytes b;
        header(b, type, "test-blob", 0, 1);
        b.push_back(value);
        footer(b, true, "test-blob", 0);
        return b;
    };
    // The order inside the package matters: listen starts the thread, the device state is loaded
    // from the buffer, and run then starts the machine. Its length word covers all three.
    const Bytes package_body = cat({command(4, {}), device, command(5, {})});
    const Bytes package = cat({command(7, be32(uint32_t(package_body.size()))), package_body});
    // The START of "test-blob" comes first, so its id is known when an END record follows the
    // package. The advise has to precede the listen command, which is refused in any other state.
    const Bytes main_part = cat({head, blob(ZUVO_VM_SECTION_START, 0x01), command(3, {}), package});
    const std::string refused =
        "Section 'test-dev' is not a postcopy section and cannot load while the machine runs";
    // Each case gives the bytes sent after the package and the outcome. blob_loaded stays at 0x01,
    // the value from the START record in the main part, unless an accepted END record brings
    // another.
    const struct {
        const char *what;
        Bytes rest;
        bool dirty_bitmaps;
        MigrationStatus end;
        std::string printed;
        int live_loaded;
        int blob_loaded = 0x01;
    } cases[] = {
        {"the end byte", {0x00}, false, MIGRATION_STATUS_COMPLETED, "", 0},
        {"a postcopy section loads", cat({postcopy_section, {0x00}}), false,
         MIGRATION_STATUS_COMPLETED, "", 0x6C},
        {"only bitmaps were outstanding",
         {0x07},
         true,
         MIGRATION_STATUS_COMPLETED,
         "All state is migrated except dirty bitmaps. Some dirty bitmaps may be lost, but any "
         "migrated dirty bitmaps are valid.",
         0},
        {"a failure with more outstanding",
         {0x07},
         false,
         MIGRATION_STATUS_FAILED,
         "loadvm failed during postcopy: -22: Unknown section type 7",
         0},
        {"a device record after the package", cat({device_again, {0x00}}), false,
         MIGRATION_STATUS_FAILED, "loadvm failed during postcopy: -22: " + refused, 0},
        {"a device record, only bitmaps outstanding", cat({device_again, {0x00}}), true,
         MIGRATION_STATUS_COMPLETED, refused, 0},
        {"a device END record after the package", cat({device_end, {0x00}}), false,
         MIGRATION_STATUS_FAILED, "loadvm failed during postcopy: -22: " + refused, 0},
        {"a live section's END record", cat({blob(ZUVO_VM_SECTION_END, 0x2B), {0x00}}), false,
         MIGRATION_STATUS_COMPLETED, "", 0, 0x2B},
        {"a live section's new START record", cat({blob(ZUVO_VM_SECTION_START, 0x2B), {0x00}}),
         false, MIGRATION_STATUS_FAILED,
         "loadvm failed during postcopy: -22: Section 'test-blob' is not a postcopy section and "
         "cannot load while the machine runs",
         0},
    };
    MigrationIncomingState *mis = migration_incoming_get_current();
    MigrationState *ms = migrate_get_current();
    zuvo_test_init_main_loop();
    static bool runstates_ready = (runstate_init(), true);
    (void)runstates_ready;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so the values checked at the end come from this case's stream and not
        // from the one before.
        d0 = Dev{};
        live = Live{};
        // As on the main loop, the load and the bottom halves hold the big
        // lock.
        BzlGuard big_lock;
        // A stopped machine, which the run step starts.
        if (!runstate_is_running()) {
            // vm_stop below has to find a running machine; after the first case, or after another
            // test, the run state may already be a running one and is then left alone.
            runstate_set(RUN_STATE_RUNNING);
        }
        vm_stop(RUN_STATE_PAUSED);
        // With this capability on, and RAM postcopy off, a failure after the package is tolerated:
        // the incoming state ends as COMPLETED and a message warns about the bitmaps. Without it
        // the same bytes end as FAILED.
        ms->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = c.dirty_bitmaps;
        mis->exit_on_error = false;
        mis->state = MIGRATION_STATUS_ACTIVE;
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        // Each case stands for a fresh destination process.
        dirty_bitmap_mig_reset_incoming();
        // The event may still be set from the previous case, and the listen thread of this one
        // must not take it for the end of the new main load.
        zuvo_event_reset(&mis->main_thread_load_event);
        // The rest is written only once the main load has run the package,
        // as a source sends it after the package.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Written before anything reads the other end, which works because the short stream fits
        // into the socket's buffer.
        ASSERT_EQ(write(fds[0], main_part.data(), main_part.size()), ssize_t(main_part.size()));
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[1], &error_abort);
        // What the incoming set-up registers and the teardown drops.
        ASSERT_TRUE(yank_register_instance(migration_yank_instance(), &error_abort));
        migration_ioc_register_yank(ZIO_CHANNEL(sioc));
        ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(sioc));
        // The stream keeps its own hold on the channel, so the creating reference can go. From
        // here on the incoming teardown closes the stream through from_src_file, and the test does
        // not close f itself.
        object_unref(OBJECT(sioc));
        mis->from_src_file = f;

        testing::internal::CaptureStderr();
        Error *err = nullptr;
        // 1 is the "quit" result: neither an error nor a finished load. The listen thread has
        // taken over the stream.
        EXPECT_EQ(zuvo_loadvm_state(f, &err), 1);
        EXPECT_EQ(err ? std::string(error_get_pretty(err)) : "", "");
        error_free(err);
        // The thread must still be there: the rest of the stream is not sent until the next step,
        // so it has nothing to finish on.
        EXPECT_TRUE(mis->have_listen_thread);
        ASSERT_EQ(write(fds[0], c.rest.data(), c.rest.size()), ssize_t(c.rest.size()));
        // Closing this end lets the thread see the end of the stream once it has read the rest.
        close(fds[0]);
        // The main loop's bottom halves: run, then completion, which tears
        // the incoming state down.
        while (mis->from_src_file) {
            // Blocks until a bottom half is ready. The loop ends when the teardown clears
            // from_src_file, which makes that field the sign that the thread and the completion
            // are through.
            aio_poll(zuvo_get_aio_context(), true);
        }
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(mis->have_listen_thread);
        EXPECT_EQ(postcopy_state_get(), POSTCOPY_INCOMING_END);
        // The state is read after the teardown. The postcopy state is END in all cases, so success
        // and failure can be told apart here and in the printed text alone.
        EXPECT_EQ(mis->state, c.end);
        EXPECT_TRUE(runstate_is_running());
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        // The package's device state, never the record after it.
        EXPECT_EQ(d0.a, 0x11);
        // Compared after the load, these two slots tell which live records the thread accepted:
        // 0x6C for the postcopy section, 0x2B for the END record of the other one.
        EXPECT_EQ(live.iterations, c.live_loaded);
        EXPECT_EQ(live.cleanups, c.blob_loaded);
        migrate_error_free(ms);
    }
    // These settings belong to the process and not to the fixture, so the test puts them back
    // itself.
    ms->capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = false;
    mis->exit_on_error = true;
    mis->state = MIGRATION_STATUS_NONE;
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
}

// A main-stream load and what it returned.
struct PackageLoad {
    // Shared between the test and the thread or coroutine that runs the load. The caller sets f
    // before the start; ret and error may be read once done is true.
    ZUVOFile *f = nullptr;
    int ret = 1;
    std::string error;
    std::atomic<bool> done{false};
};

void run_package_load(PackageLoad *l)
{
    Error *err = nullptr;
    l->ret = zuvo_loadvm_state(l->f, &err);
    l->error = err ? error_get_pretty(err) : "";
    error_free(err);
    // Set last: whoever sees done as true also finds ret and error filled in.
    l->done = true;
}

// Adapts run_package_load to the coroutine entry signature, so that both ways of loading run the
// same code.
void coroutine_fn package_load_co(void *opaque)
{
    run_package_load(static_cast<PackageLoad *>(opaque));
}

// With postcopy-preempt the package (whose run command starts the machine)
// loads only once the preempt channel is there: a load in a coroutine, as
// the incoming migration's, looks for it between turns of the main loop; a
// load in a thread waits for the semaphore the channel's arrival posts.
// Until then nothing of the package has loaded.
TEST_F(SaveVMTest, APackageWaitsForThePreemptChannel)
{
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    const Bytes device(saved.begin() + kHead, saved.begin() + kHead + 22 + 5 + 5);
    // The main stream's end and its description follow the package.
    const Bytes rest(saved.begin() + kHead + device.size(), saved.end());
    // The package holds just the device record and an end byte, without listen and run. The main
    // load therefore goes on after it and returns 0 instead of the "quit" result.
    const Bytes body = cat({device, {ZUVO_VM_EOF}});
    const Bytes stream = cat({head, command(7, be32(uint32_t(body.size()))), body, rest});
    MigrationState *ms = migrate_get_current();
    MigrationIncomingState *mis = migration_incoming_get_current();
    zuvo_test_init_main_loop();
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = true;
    for (bool in_coroutine : {true, false}) {
        SCOPED_TRACE(in_coroutine ? "in a coroutine" : "in a thread");
        d0 = Dev{};
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        // Takes out posts left by earlier arrivals. One of them would let the load go on without a
        // channel, and the wait under test would not take place.
        while (zuvo_sem_timedwait(&mis->postcopy_zuvofile_dst_done, 0) == 0) {
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[1], &error_abort);
        ZUVOFile *preempt = zuvo_file_new_input(ZIO_CHANNEL(sioc));
        object_unref(OBJECT(sioc));
        PackageLoad l;
        l.f = zuvo_test_input(stream);
        std::thread loader;
        {
            BzlGuard big_lock;
            if (in_coroutine) {
                // Entering runs the coroutine on this thread until it first yields, which happens
                // when the package finds no preempt channel.
                zuvo_coroutine_enter(zuvo_coroutine_create(package_load_co, &l));
                // Each look is a timer of the main loop: many turns of it.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                // The condition also becomes true after 100 ms, so this call comes back even
                // though the load is meant to stay unfinished; whether it did is checked by
                // EXPECT_FALSE(l.done).
                zuvo_test_run_main_loop_until(
                    [&] { return l.done || std::chrono::steady_clock::now() > until; }, 60);
            }
        }
        if (!in_coroutine) {
            // The thread takes the big lock for itself, so it must start after the main thread's
            // guard has gone out of scope.
            loader = std::thread([&] {
                BzlGuard big_lock;
                run_package_load(&l);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(l.done);
        EXPECT_EQ(d0.a, 0) << "the package loaded before the preempt channel came";
        // The arrival of the channel is the one thing that changes here. It stores the stream in
        // the incoming state and wakes the waiting load.
        EXPECT_EQ(postcopy_preempt_new_channel(mis, preempt), 0);
        if (in_coroutine) {
            BzlGuard big_lock;
            // The coroutine looks for the channel from timers of the main loop, so the loop has to
            // turn again before the load can finish. The thread is woken directly and just needs
            // to be joined.
            EXPECT_TRUE(zuvo_test_run_main_loop_until([&] { return l.done.load(); }, 60));
        } else {
            loader.join();
        }
        EXPECT_EQ(l.ret, 0);
        EXPECT_EQ(l.error, "");
        EXPECT_EQ(d0.a, 0x11);
        zuvo_loadvm_state_cleanup(mis);
        zuvo_fclose(l.f);
        // The incoming state has held the preempt stream since its arrival. It is closed and
        // cleared here, because the next round brings its own channel and a second one would be
        // refused.
        zuvo_fclose(mis->postcopy_zuvofile_dst);
        mis->postcopy_zuvofile_dst = nullptr;
        close(fds[0]);
    }
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = false;
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] = false;
    postcopy_state_set(POSTCOPY_INCOMING_NONE);
}

// The destination answers on the return path it opens towards the source.
TEST_F(SaveVMTest, ReturnPathAnswersPing)
{
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    const Bytes rest(saved.begin() + kHead, saved.end());
    // The return path is opened twice with a ping after each. The first ping shows that answers
    // work, the second that the repeated open neither ends the load nor breaks the path.
    const Bytes stream = cat(
        {head, command(1, {}), command(2, be32(0x42)), command(1, {}), command(2, be32(7)), rest});
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[0], stream.data(), stream.size()), (ssize_t)stream.size());
    // Ends just the sending direction: the reader sees the end of the stream, while the answers
    // can still come back over the same socket.
    shutdown(fds[0], SHUT_WR);
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(fds[1], &error_abort);
    ZUVOFile *f = zuvo_file_new_input(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));

    MigrationIncomingState *mis = migration_incoming_get_current();
    Error *err = nullptr;
    testing::internal::CaptureStderr();
    int ret = zuvo_loadvm_state(f, &err);
    zuvo_loadvm_state_cleanup(mis);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 0) << (err ? error_get_pretty(err) : "");
    error_free(err);
    // The second open is reported in the output and otherwise ignored, as the result 0 above
    // shows.
    EXPECT_NE(printed.find("CMD_OPEN_RETURN_PATH called when RP already open"), std::string::npos);
    ASSERT_NE(mis->to_src_file, nullptr);
    // The load cleanup leaves the return path open, so the test closes it and clears the pointer
    // that the next load would otherwise find.
    zuvo_fclose(mis->to_src_file);
    mis->to_src_file = nullptr;
    zuvo_fclose(f);

    // Two PONG messages: type 2, length 4, the value.
    uint8_t answer[32];
    ssize_t n = read(fds[0], answer, sizeof(answer));
    close(fds[0]);
    // read may return -1, and max turns that into an empty range, so the comparison fails in the
    // normal way instead of forming a bad range. The expected answer is 16 bytes, two messages of
    // 8.
    EXPECT_EQ(Bytes(answer, answer + std::max<ssize_t>(n, 0)),
              (Bytes{0, 2, 0, 4, 0, 0, 0, 0x42, 0, 2, 0, 4, 0, 0, 0, 7}));
}

// Pending bytes, postcopy steps and a notifier that sees setup and cleanup.
struct Pending {
    // The tests fill these by position, in the order precopy, postcopy, stopcopy, acks: {100, 20,
    // 3, 0} asks for no acknowledgement, {1000, 0, 0, 2} for two.
    uint64_t precopy = 0, postcopy = 0, stopcopy = 0;
    uint32_t acks = 0;
    bool active = true;
    bool prepare_ok = true;
    int resume_ret = 0;
};

// The query hook adds to the totals it is given instead of setting them, since one MigPendingData
// collects the answers of all sections. It ignores both flags, so the iterating and the final
// query get the same figures.
const SaveVMHandlers pending_ops = {
    .save_complete =
        [](ZUVOFile *f, void *) {
            zuvo_put_byte(f, 0xE0);
            return 0;
        },
    .is_active = [](void *o) { return static_cast<Pending *>(o)->active; },
    .save_query_pending =
        [](void *o, MigPendingData *p, bool, bool) {
            auto *s = static_cast<Pending *>(o);
            p->precopy_bytes += s->precopy;
            p->postcopy_bytes += s->postcopy;
            p->stopcopy_bytes += s->stopcopy;
            p->switchover_ack_pending += s->acks;
        },
    .save_postcopy_prepare =
        [](ZUVOFile *f, void *o, Error **errp) {
            zuvo_put_byte(f, 0xD0);
            if (!static_cast<Pending *>(o)->prepare_ok) {
                error_setg(errp, "not ready");
                return false;
            }
            return true;
        },
    .resume_prepare = [](void *, void *o) { return static_cast<Pending *>(o)->resume_ret; },
};

// A section that asks for an acknowledgement in a pending query adds it to
// what the destination owes; in the legacy form the destination counts
// instead and the source's count stays.
TEST_F(SaveVMTest, PendingAcknowledgementsAddToWhatTheDestinationOwes)
{
    Pending a{10, 0, 0, 1};
    register_savevm_live("test-pending", VMSTATE_INSTANCE_ID_ANY, 1, &pending_ops, &a);
    MigrationState *ms = migrate_get_current();
    struct Case {
        bool cap, legacy;
        uint32_t owed;
    };
    // Two queries with one request each: the source's count reaches 2 when the capability is on
    // without the legacy form, and stays 0 in the two other cases.
    for (const Case &c : {Case{true, false, 2}, Case{true, true, 0}, Case{false, false, 0}}) {
        ms->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = c.cap;
        ms->switchover_ack_legacy = c.legacy;
        ms->switchover_ack_pending_num = 0;
        MigPendingData p;
        zuvo_savevm_query_pending_iter(&p, false);
        zuvo_savevm_query_pending_iter(&p, true);
        // Still 1 after the second query, because the result is cleared at the start of each one.
        // The count on the migration is the one that grows.
        EXPECT_EQ(p.switchover_ack_pending, 1u);
        EXPECT_EQ(ms->switchover_ack_pending_num, c.owed) << c.cap << c.legacy;
    }
    ms->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = false;
    ms->switchover_ack_legacy = false;
    ms->switchover_ack_pending_num = 0;
    // a is a local object, so its section is removed before the test returns.
    unregister_savevm(nullptr, "test-pending", &a);
}

// The legacy form: sections count their acknowledgements at load set-up;
// the last approval is the one that would be sent, one more is refused.
TEST_F(SaveVMTest, LegacyAcknowledgementsAreCountedAndApproved)
{
    MigrationState *ms = migrate_get_current();
    MigrationIncomingState *mis = migration_incoming_get_current();
    ms->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = true;
    ms->switchover_ack_legacy = true;
    mis->switchover_ack_legacy = true;
    // Set to a known start, since the incoming state is shared by the process and the checks below
    // use absolute numbers.
    mis->switchover_ack_pending_num_legacy = 0;
    migration_request_switchover_ack_legacy("a");
    migration_request_switchover_ack_legacy("b");
    EXPECT_EQ(mis->switchover_ack_pending_num_legacy, 2u);
    // With two requests open, the first approval just lowers the count and succeeds; no
    // acknowledgement is due yet.
    EXPECT_EQ(zuvo_loadvm_approve_switchover("a"), 0);
    EXPECT_EQ(mis->switchover_ack_pending_num_legacy, 1u);
    // No return path here: the acknowledgement cannot go.
    EXPECT_NE(zuvo_loadvm_approve_switchover("b"), 0);
    // The count drops to 0 even though sending failed. The next approval then finds nothing open
    // and is refused with -EINVAL.
    EXPECT_EQ(mis->switchover_ack_pending_num_legacy, 0u);
    EXPECT_EQ(zuvo_loadvm_approve_switchover("c"), -EINVAL);
    // Without the legacy form nothing is counted.
    ms->switchover_ack_legacy = false;
    // The incoming state still has its legacy flag set, and yet nothing is counted: the request
    // goes by the flag on the migration.
    migration_request_switchover_ack_legacy("d");
    EXPECT_EQ(mis->switchover_ack_pending_num_legacy, 0u);
    ms->capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK] = false;
    mis->switchover_ack_legacy = false;
}

TEST_F(SaveVMTest, PendingQueriesPostcopyStepsAndNotifiers)
{
    // Chosen so that each sum is recognisable: precopy 100 + 1000 = 1100, and 20 postcopy and 3
    // stopcopy bytes bring the total to 1123. Without b it is 100 + 20 + 3 = 123.
    Pending a{100, 20, 3, 0}, b{1000, 0, 0, 2};
    register_savevm_live("test-pending", VMSTATE_INSTANCE_ID_ANY, 1, &pending_ops, &a);
    register_savevm_live("test-pending", VMSTATE_INSTANCE_ID_ANY, 1, &pending_ops, &b);
    MigPendingData p;
    p.precopy_bytes = 77; // cleared first
    zuvo_savevm_query_pending_iter(&p, false);
    EXPECT_EQ(p.precopy_bytes, 1100u);
    EXPECT_EQ(p.total_bytes, 1123u);
    // The query also publishes the total in the migration statistics, not just in the struct it
    // returns.
    EXPECT_EQ(mig_stats.dirty_bytes_total.load(), 1123u);
    b.active = false; // inactive sections are not asked
    // The final query is made with the big lock held, unlike the iterating one above.
    bzl_lock();
    EXPECT_TRUE(zuvo_savevm_query_pending_final(&p, &error_abort));
    bzl_unlock();
    EXPECT_EQ(p.total_bytes, 123u);
    b.active = true;

    // Postcopy prepare: PART records until one fails.
    Error *err = nullptr;
    // b is the second section, so a's record is written normally before the failure.
    b.prepare_ok = false;
    Bytes got = zuvo_test_save_bytes(
        [&](ZUVOFile *f) { EXPECT_FALSE(zuvo_savevm_state_postcopy_prepare(f, &err)); });
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "not ready");
    error_free(err);
    err = nullptr;
    Bytes want;
    header(want, ZUVO_VM_SECTION_PART, "test-pending", 0, 1);
    want.push_back(0xD0);
    footer(want, true, "test-pending", 0);
    // The failing section's record is complete, with its byte and its footer: the hook wrote
    // before it refused, and the record is closed before the error is passed on.
    header(want, ZUVO_VM_SECTION_PART, "test-pending", 1, 1);
    want.push_back(0xD0);
    footer(want, true, "test-pending", 1);
    EXPECT_EQ(got, want);
    // Completion after postcopy: END records, the end byte.
    got = zuvo_test_save_bytes([&](ZUVOFile *f) { zuvo_savevm_state_complete_postcopy(f); });
    // This completion writes the END records and the end byte and nothing after them; there is no
    // description here.
    want.clear();
    header(want, ZUVO_VM_SECTION_END, "test-pending", 0, 1);
    want.push_back(0xE0);
    footer(want, true, "test-pending", 0);
    header(want, ZUVO_VM_SECTION_END, "test-pending", 1, 1);
    want.push_back(0xE0);
    footer(want, true, "test-pending", 1);
    want.push_back(0x00);
    EXPECT_EQ(got, want);
    b.resume_ret = -7;
    // a returns 0 and b returns -7, and the failure becomes the result of the whole step.
    EXPECT_EQ(zuvo_savevm_state_resume_prepare(nullptr), -7);

    // The precopy notifiers see setup and cleanup; a setup failure is the
    // phase's result.
    static std::vector<int> reasons;
    // Static because the notifier is a lambda converted to a function pointer: it cannot capture,
    // but it can reach static variables.
    static int setup_ret = 0;
    // Statics keep their contents if the test runs again in the same process, so the list starts
    // empty each time.
    reasons.clear();
    NotifierWithReturn n;
    n.notify = [](NotifierWithReturn *, void *data, Error **errp) {
        int r = static_cast<PrecopyNotifyData *>(data)->reason;
        reasons.push_back(r);
        if (r == PRECOPY_NOTIFY_SETUP && setup_ret) {
            error_setg(errp, "setup refused");
            return setup_ret;
        }
        return 0;
    };
    precopy_add_notifier(&n);
    zuvo_test_save_bytes([&](ZUVOFile *f) {
        SaveVMOptions opts;
        ASSERT_TRUE(zuvo_savevm_state_header(f, &opts, &error_abort));
        // The first set-up passes and the second is refused, both on the same stream. The notifier
        // sees both, and the cleanup follows once for the two.
        EXPECT_EQ(zuvo_savevm_state_do_setup(f, &error_abort), 0);
        setup_ret = -5;
        EXPECT_EQ(zuvo_savevm_state_do_setup(f, &err), -5);
        zuvo_savevm_state_cleanup();
    });
    // err was set to null after the postcopy step, so the one released here comes from the refused
    // set-up.
    error_free(err);
    setup_ret = 0;
    precopy_remove_notifier(&n);
    EXPECT_EQ(reasons, (std::vector<int>{PRECOPY_NOTIFY_SETUP, PRECOPY_NOTIFY_SETUP,
                                         PRECOPY_NOTIFY_CLEANUP}));
    unregister_savevm(nullptr, "test-pending", &a);
    unregister_savevm(nullptr, "test-pending", &b);
}

TEST_F(SaveVMTest, PostcopyCommandSendersAndTheReaderAgree)
{
    // One range, starting at 0x1000 and 0x2000 bytes long. The wire form holds both as 64-bit
    // numbers with the high byte first.
    const uint64_t starts[] = {0x1000}, lengths[] = {0x2000};
    Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
        zuvo_savevm_send_postcopy_advise(f);
        zuvo_savevm_send_postcopy_listen(f);
        zuvo_savevm_send_postcopy_run(f);
        zuvo_savevm_send_postcopy_resume(f);
        zuvo_savevm_maybe_send_switchover_start(f);
        zuvo_savevm_send_recv_bitmap(f, "pc.ram");
        zuvo_savevm_send_postcopy_ram_discard(f, "pc.ram", 1, starts, lengths);
    });
    const Bytes discard = cat({{0x00},
                               counted("pc.ram"),
                               {0x00},
                               {0, 0, 0, 0, 0, 0, 0x10, 0},
                               {0, 0, 0, 0, 0, 0, 0x20, 0}});
    // The commands must appear in the order of the calls above. The bitmap request carries a
    // counted name without a nil, while the discard has a version byte in front and a nil behind
    // the name.
    EXPECT_EQ(got, cat({command(3, {}), command(4, {}), command(5, {}), command(9, {}),
                        command(11, {}), command(10, counted("pc.ram")), command(6, discard)}));
    // With RAM postcopy the advice carries the RAM page-size summary and
    // the target page size.
    MigrationState *ms = migrate_get_current();
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    got = zuvo_test_save_bytes([&](ZUVOFile *f) { zuvo_savevm_send_postcopy_advise(f); });
    // Switched off before the comparisons and the load below, which expect RAM postcopy to be off.
    ms->capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = false;
    const uint64_t summary = ram_pagesize_summary();
    Bytes sizes;
    // Two 64-bit numbers make the 16-byte payload. Without the capability the same command goes
    // out empty, as the first comparison shows.
    for (uint64_t v : {summary, uint64_t(TARGET_PAGE_SIZE)}) {
        for (int i = 7; i >= 0; i--) {
            sizes.push_back(uint8_t(v >> (8 * i)));
        }
    }
    EXPECT_EQ(got, command(3, sizes));
    // The discard the writer sends passes every wire check of the reader.
    reg(&vmstate_test_dev, &d0);
    const Bytes saved = save(SaveVMOptions{});
    const Bytes head(saved.begin(), saved.begin() + kHead);
    int ret = 0;
    // Reaching this message means that the name, the nil and the pair were accepted: the cases
    // with a broken discard in PostcopyCommandsAreCheckedAndRefused stop earlier with their own
    // errors.
    EXPECT_EQ(load_stream(cat({head, command(3, {}), command(6, discard), {0x00}}), &ret),
              "postcopy_ram_prepare_discard: No OS support");
}

// Discard ranges go twelve to a command, the rest with the batch's end.
TEST_F(SaveVMTest, DiscardBatchesOfTwelve)
{
    MigrationState *ms = migrate_get_current();
    auto be64 = [](uint64_t v) {
        Bytes b;
        for (int i = 7; i >= 0; i--) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
        return b;
    };
    // Range i: pages 3i+1 and 3i+2.
    auto discard = [&](int from, int to) {
        // Every command repeats the version, the block name and the nil, so each can be read
        // without the one before it.
        Bytes p = cat({{0x00}, counted("pc.ram"), {0x00}});
        for (int i = from; i < to; i++) {
            // With 4096-byte pages range 0 starts at 0x1000 and range 1 at 0x4000, each 0x2000
            // long. Page 3i lies free between them, so no two ranges touch and each stays a pair
            // of its own.
            p = cat({p, be64(uint64_t(3 * i + 1) * TARGET_PAGE_SIZE), be64(2 * TARGET_PAGE_SIZE)});
        }
        return command(6, p);
    };
    // 25 ranges give two full commands and one with the last range. With 24 the batches are
    // already out when the end comes, so no empty command follows, and with 0 nothing is sent at
    // all.
    const struct {
        int ranges;
        Bytes want;
        uint32_t cmds;
    } cases[] = {
        {25, cat({discard(0, 12), discard(12, 24), discard(24, 25)}), 3},
        {24, cat({discard(0, 12), discard(12, 24)}), 2},
        {11, discard(0, 11), 1},
        {0, {}, 0},
    };
    for (const auto &c : cases) {
        Bytes got = zuvo_test_save_bytes([&](ZUVOFile *f) {
            // The senders write to the migration's outgoing stream, so the test's stream is lent
            // to it and taken back before the callback ends and the stream goes away.
            ms->to_dst_file = f;
            postcopy_discard_send_init(ms, "pc.ram");
            for (int i = 0; i < c.ranges; i++) {
                // Start and length are given in pages here and appear in bytes on the wire.
                postcopy_discard_send_range(ms, 3 * i + 1, 2);
            }
            postcopy_discard_send_finish(ms);
            ms->to_dst_file = nullptr;
        });
        EXPECT_EQ(got, c.want) << c.ranges;
        uint32_t words = 0, cmds = 0;
        postcopy_discard_send_counts(&words, &cmds);
        // The counts belong to one block's discard: they match each case although the cases run
        // one after another, so the init call starts them anew.
        EXPECT_EQ(words, uint32_t(c.ranges));
        EXPECT_EQ(cmds, c.cmds);
    }
}

TEST_F(SaveVMTest, UnmigratableSections)
{
    // Static storage, because the registry keeps using the description while u0 and u1 are
    // registered.
    static const VMStateDescription unmigratable = {
        .name = "test-unmigratable",
        .unmigratable = true,
    };
    EXPECT_TRUE(vmstate_check_only_migratable(&unmigratable));
    // A process-wide switch. While it is set, a description marked unmigratable is refused; an
    // ordinary one and a null description still pass.
    only_migratable = 1;
    EXPECT_FALSE(vmstate_check_only_migratable(&unmigratable));
    EXPECT_TRUE(vmstate_check_only_migratable(&vmstate_test_dev));
    EXPECT_TRUE(vmstate_check_only_migratable(nullptr));
    only_migratable = 0;

    // Two sections with the same description, to show that the list has one entry per section and
    // not one per name.
    Dev u0, u1;
    ASSERT_EQ(vmstate_register_with_alias_id(nullptr, VMSTATE_INSTANCE_ID_ANY, &unmigratable, &u0,
                                             -1, 0, &error_abort),
              0);
    ASSERT_EQ(vmstate_register_with_alias_id(nullptr, VMSTATE_INSTANCE_ID_ANY, &unmigratable, &u1,
                                             -1, 0, &error_abort),
              0);
    strList *reasons = nullptr;
    zuvo_savevm_non_migratable_list(&reasons);
    ASSERT_NE(reasons, nullptr);
    ASSERT_NE(reasons->next, nullptr);
    EXPECT_STREQ(reasons->value, "non-migratable device: test-unmigratable");
    // Exactly two entries: the two asserts above prove that they exist, this line that no third
    // one does.
    EXPECT_EQ(reasons->next->next, nullptr);
    while (reasons) {
        // The caller owns the list, both nodes and strings, so next has to be read before its node
        // is freed.
        strList *next = reasons->next;
        g_free(reasons->value);
        g_free(reasons);
        reasons = next;
    }
    Error *err = nullptr;
    EXPECT_TRUE(zuvo_savevm_state_blocked(&err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "State blocked by non-migratable device 'test-unmigratable'");
    error_free(err);
    int ret = 0;
    // Magic and version are valid, so the refusal comes from the blocked state and not from the
    // bytes. Loading is refused in the same words as saving.
    EXPECT_EQ(load_stream(Bytes{'Z', 'E', 'V', 'M', 0, 0, 0, 3, 0}, &ret),
              "State blocked by non-migratable device 'test-unmigratable'");
    EXPECT_EQ(ret, -EINVAL);
    // TearDown does not know these local objects or this description, so both sections are removed
    // here.
    vmstate_unregister(nullptr, &unmigratable, &u0);
    vmstate_unregister(nullptr, &unmigratable, &u1);
}

// An object that names itself by a path through the state interface.
struct PathObj {
    // Has to stay the first member, since the code casts between Object and PathObj pointers.
    Object parent;
    // Not copied: the string passed to path_object has to last as long as the object may be asked
    // for its id.
    const char *path;
};

VMStateIf *path_object(const char *path)
{
    // A type name can be registered once per process, so the static initialiser does it at the
    // first call, after the stream types it builds on.
    static bool registered = [] {
        zuvo_test_stream_types();
        static const InterfaceInfo ifs[] = {{TYPE_VMSTATE_IF}, {}};
        static const TypeInfo info = {
            .name = "test-path-object",
            .parent = TYPE_OBJECT,
            .instance_size = sizeof(PathObj),
            .class_init =
                [](ObjectClass *klass, const void *) {
                    VMSTATE_IF_CLASS(klass)->get_id = [](VMStateIf *obj) {
                        // Returns a fresh copy on each call, so whoever asks for the id can free
                        // it without touching path.
                        return g_strdup(reinterpret_cast<PathObj *>(obj)->path);
                    };
                },
            .interfaces = ifs,
        };
        type_register_static(&info);
        return true;
    }();
    (void)registered;
    Object *o = object_new("test-path-object");
    reinterpret_cast<PathObj *>(o)->path = path;
    // The caller gets the creating reference and has to drop it with object_unref.
    return VMSTATE_IF(o);
}

TEST_F(SaveVMTest, ObjectPathNamesAndCompatLookup)
{
    VMStateIf *a = path_object("/machine/unattached/device[3]");
    VMStateIf *b = path_object("/machine/unattached/device[4]");
    // Registered without an object, so its section name is the bare "test-dev" with instance 0.
    // The two objects below get names of the form path, "/", "test-dev".
    reg(&vmstate_test_dev, &d0, VMSTATE_INSTANCE_ID_ANY);
    ASSERT_EQ(vmstate_register_with_alias_id(a, VMSTATE_INSTANCE_ID_ANY, &vmstate_test_dev, &d1, -1,
                                             0, &error_abort),
              0);
    ASSERT_EQ(vmstate_register_with_alias_id(b, 7, &vmstate_test_dev, &opt, -1, 0, &error_abort),
              0);
    SaveStateEntry *ea = zuvo_savevm_find_section("/machine/unattached/device[3]/test-dev", 0);
    ASSERT_NE(ea, nullptr);
    EXPECT_EQ(zuvo_savevm_entry_instance_id(ea), 0u);
    // The bare name finds, in list order, the plain section and the
    // path-named ones by their compat numbers, which count only compat
    // entries (automatic: 0; explicit: 7).
    SaveStateEntry *plain = zuvo_savevm_find_section("test-dev", 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(zuvo_savevm_entry_idstr(plain), "test-dev");
    vmstate_unregister(nullptr, &vmstate_test_dev, &d0);
    // With the plain section gone, the same question now finds the path-named one through its
    // compat number 0, so a stream that uses the bare name still finds its device.
    EXPECT_EQ(zuvo_savevm_find_section("test-dev", 0), ea);
    SaveStateEntry *eb = zuvo_savevm_find_section("test-dev", 7);
    ASSERT_NE(eb, nullptr);
    EXPECT_STREQ(zuvo_savevm_entry_idstr(eb), "/machine/unattached/device[4]/test-dev");
    // The compat numbers in use are 0 and 7, so there is nothing at 1 and the lookup does not fall
    // back to a neighbour.
    EXPECT_EQ(zuvo_savevm_find_section("test-dev", 1), nullptr);
    // A second object reporting the same path is numbered on.
    VMStateIf *same = path_object("/machine/unattached/device[3]");
    ASSERT_EQ(vmstate_register_with_alias_id(same, VMSTATE_INSTANCE_ID_ANY, &vmstate_test_dev, &d0,
                                             -1, 0, &error_abort),
              0);
    // Under its full name the new section is instance 1, because the same path is already there as
    // instance 0. Its compat number 8 is counted separately.
    SaveStateEntry *e2 = zuvo_savevm_find_section("/machine/unattached/device[3]/test-dev", 1);
    ASSERT_NE(e2, nullptr);
    EXPECT_NE(e2, ea);
    // Its compat number follows the highest one (7).
    EXPECT_EQ(zuvo_savevm_find_section("test-dev", 8), e2);
    object_unref(OBJECT(same));

    // A path that leaves no room for "/" within 255 characters is refused.
    std::string fits(254, 'p'), too_long(255, 'p');
    VMStateIf *c = path_object(fits.c_str());
    VMStateIf *d = path_object(too_long.c_str());
    EXPECT_EQ(
        vmstate_register_with_alias_id(c, 0, &vmstate_test_iommu, &iommu, -1, 0, &error_abort), 0);
    Error *err = nullptr;
    // Taken before the refused registration: a failure must leave the registry as it was, without
    // a half-made entry.
    size_t count = zuvo_savevm_entry_count();
    EXPECT_EQ(vmstate_register_with_alias_id(d, 0, &vmstate_test_optional, &opt, -1, 0, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_pretty(err)), "Path too long for VMState (" + too_long + ")");
    error_free(err);
    EXPECT_EQ(zuvo_savevm_entry_count(), count);
    // opt was registered under vmstate_test_dev here, a pair that TearDown does not try. d0, d1
    // and iommu are registered under the descriptions it does cover.
    vmstate_unregister(nullptr, &vmstate_test_dev, &opt);
    for (VMStateIf *o : {a, b, c, d}) {
        object_unref(OBJECT(o));
    }
}

// A device's state buffer arrives on a channel's thread while the main
// thread unplugs the device: the unplug waits until the buffer is loaded,
// and a buffer after it finds no section.
struct BufferDevice {
    // Stands for the device's memory: the test changes it where a real unplug would free it, so a
    // late access shows up as a changed value instead of a crash.
    std::atomic<int> state{0xfeed};
    std::atomic<bool> inside{false};
    std::atomic<bool> changed_meanwhile{false};
};

const SaveVMHandlers buffer_ops = {
    .load_state_buffer =
        [](void *o, char *, size_t, Error **) {
            auto *d = static_cast<BufferDevice *>(o);
            // Takes the value, announces that it is inside, then lingers for 50 ms and compares.
            // If the unplug did not wait, the main thread's write of 0 would fall into that pause
            // and set changed_meanwhile.
            int before = d->state;
            d->inside = true;
            g_usleep(50 * 1000);
            if (d->state != before) {
                d->changed_meanwhile = true;
            }
            return true;
        },
};

TEST(SaveVMSectionThreads, AnUnplugWaitsForTheBufferBeingLoaded)
{
    auto *dev = new BufferDevice;
    // Registered outside the SaveVMTest fixture, so no TearDown removes it; the unregister call
    // below is both the step under test and the cleanup.
    register_savevm_live("test-buffer", 0, 1, &buffer_ops, dev);
    std::thread channel([] {
        char buf[4] = {};
        EXPECT_TRUE(zuvo_loadvm_load_state_buffer("test-buffer", 0, buf, sizeof(buf), nullptr));
    });
    // Waits until the handler is running, so that the unregister call is certain to meet a load in
    // progress and not one that has yet to begin.
    while (!dev->inside) {
        g_usleep(100);
    }
    // Must not return before the handler has. The assignment after it relies on that.
    unregister_savevm(nullptr, "test-buffer", dev);
    dev->state = 0; // the device goes with its section
    channel.join();
    EXPECT_FALSE(dev->changed_meanwhile);
    Error *err = nullptr;
    char buf[4] = {};
    // The section is gone, so the buffer is refused by name and instance and the handler is not
    // called with the old pointer.
    EXPECT_FALSE(zuvo_loadvm_load_state_buffer("test-buffer", 0, buf, sizeof(buf), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Unknown idstr test-buffer or instance id 0 for load state buffer");
    error_free(err);
    // Freed after the channel thread has been joined and the section removed, so nothing refers to
    // it any more.
    delete dev;
}

} // namespace
