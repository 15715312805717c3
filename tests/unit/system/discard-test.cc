// RAM discard manager: replays by combined state, granularity over the
// sources, listener registration, compensation when a listener refuses,
// and the state changes of RAM-block attributes.
#include "access-fixture.h"
#include "system/ram-discard.h"
#include "system/ramblock.h"
#include "zom/zom-test-util.h"

#include <string>

namespace {

// Name under which the source type is registered and later created, so the registration in SetUp
// has to come before the first object_new with it.
#define TYPE_TEST_DISCARD_SOURCE "test-discard-source"

constexpr uint64_t KiB4 = 4096;

// A source with one populated flag per chunk of its granularity.
struct TestSource {
    // Has to stay the first member: the callbacks and new_source cast between the object or
    // interface pointer and TestSource without adjusting the address.
    Object parent;
    uint64_t granularity;
    bool populated[64];
};

uint64_t test_source_granularity(const RamDiscardSource *rds, const MemoryRegion *)
{
    return reinterpret_cast<const TestSource *>(rds)->granularity;
}

// A section counts as populated only if every chunk it touches is, including chunks it covers
// partly. With 4 KiB granularity, offset 4096 and size 8192 give first = 1 and last = 12287 / 4096
// = 2, so flags 1 and 2 are tested.
bool test_source_is_populated(const RamDiscardSource *rds, const MemoryRegionSection *s)
{
    const TestSource *src = reinterpret_cast<const TestSource *>(rds);
    uint64_t first = s->offset_within_region / src->granularity;
    uint64_t last = (s->offset_within_region + int128_get64(s->size) - 1) / src->granularity;
    for (uint64_t i = first; i <= last; ++i) {
        // Chunks past the 64 flags read as discarded, which also keeps the index inside the array.
        if (i >= 64 || !src->populated[i]) {
            return false;
        }
    }
    return true;
}

void test_source_class_init(ObjectClass *klass, const void *)
{
    RamDiscardSourceClass *rdsc = RAM_DISCARD_SOURCE_CLASS(klass);
    rdsc->get_min_granularity = test_source_granularity;
    rdsc->is_populated = test_source_is_populated;
}

// The empty second entry ends the list.
const InterfaceInfo test_source_interfaces[] = { { .type = TYPE_RAM_DISCARD_SOURCE }, {} };

const TypeInfo test_source_info = {
    .name = TYPE_TEST_DISCARD_SOURCE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(TestSource),
    .class_init = test_source_class_init,
    .interfaces = test_source_interfaces,
};

struct Range {
    uint64_t offset, size;
    bool populate;
    bool operator==(const Range &) const = default;
};

// Records what one listener is told, in order. rdl stays first because the callbacks cast its
// pointer back to the whole struct.
struct TestListener {
    RamDiscardListener rdl;
    std::vector<Range> events;
    // Counted from 0; the default of -1 matches no call, so nothing is refused.
    int fail_on_populate = -1;  // index of the populate event to refuse
    int populates = 0;
};

int listener_populate(RamDiscardListener *rdl, MemoryRegionSection *s)
{
    TestListener *l = reinterpret_cast<TestListener *>(rdl);
    // The counter advances on refused calls too, so exactly one call is refused and later ones are
    // accepted. The refused range is left out of events.
    if (l->populates++ == l->fail_on_populate) {
        return -EBUSY;
    }
    l->events.push_back({ s->offset_within_region, int128_get64(s->size), true });
    return 0;
}

// Discards go into the same vector as populates, told apart by the flag, so one comparison checks
// kind, range and order together.
void listener_discard(RamDiscardListener *rdl, MemoryRegionSection *s)
{
    reinterpret_cast<TestListener *>(rdl)->events.push_back(
        { s->offset_within_region, int128_get64(s->size), false });
}

int collect(MemoryRegionSection *s, void *opaque)
{
    static_cast<std::vector<Range> *>(opaque)->push_back(
        { s->offset_within_region, int128_get64(s->size), true });
    return 0;
}

// Gives each test a 16-page RAM region with its own manager and no sources; whole is the section
// covering all of it.
class DiscardTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zom_test_register_static_once(&test_source_info);
        // Each test's region stays mapped, so each has a block name of its own.
        std::string name = "discard-ram-" + std::to_string(counter);
        // Regions start 16 MiB apart (0x50000000, 0x51000000 and so on), far more than their 64
        // KiB, so the ones left mapped by earlier tests don't overlap. The increment comes after
        // the name is built, so name and address use the same number.
        ram = add_ram(0x50000000 + (uint64_t(counter++) << 24), 16 * KiB4, name.c_str());
        rdm = ram_discard_manager_new(ram);
        // The region keeps the manager, as the region layer does.
        ram->rdm = rdm;
        whole.mr = ram;
        whole.size = int128_make64(16 * KiB4);
        whole.offset_within_address_space = ram->addr;
    }
    TestSource *new_source(uint64_t granularity)
    {
        TestSource *s = reinterpret_cast<TestSource *>(object_new(TYPE_TEST_DISCARD_SOURCE));
        s->granularity = granularity;
        return s;
    }
    static RamDiscardSource *rds(TestSource *s) { return RAM_DISCARD_SOURCE(s); }

    // Static because the test framework builds a new fixture object for each test, while the
    // numbering has to continue across them.
    static inline int counter = 0;
    MemoryRegion *ram = nullptr;
    RamDiscardManager *rdm = nullptr;
    MemoryRegionSection whole = {};
};

TEST_F(DiscardTest, WithoutSourcesEverythingIsPopulated)
{
    std::vector<Range> populated, discarded;
    EXPECT_EQ(ram_discard_manager_replay_populated(rdm, &whole, collect, &populated), 0);
    EXPECT_EQ(ram_discard_manager_replay_discarded(rdm, &whole, collect, &discarded), 0);
    EXPECT_EQ(populated, (std::vector<Range>{ { 0, 16 * KiB4, true } }));
    EXPECT_TRUE(discarded.empty());
    EXPECT_TRUE(ram_discard_manager_is_populated(rdm, &whole));
}

// Adding the same source twice gives -EBUSY and removing an absent one -ENOENT. The minimum
// follows the sources still present: 4 KiB with both, 2 MiB once the fine one is gone, 0 with
// none.
TEST_F(DiscardTest, GranularityIsTheSmallestOfTheSources)
{
    TestSource *fine = new_source(KiB4);
    TestSource *coarse = new_source(2 * 1024 * 1024);
    EXPECT_EQ(ram_discard_manager_add_source(rdm, rds(fine)), 0);
    EXPECT_EQ(ram_discard_manager_add_source(rdm, rds(coarse)), 0);
    EXPECT_EQ(ram_discard_manager_add_source(rdm, rds(fine)), -EBUSY);
    EXPECT_EQ(ram_discard_manager_get_min_granularity(rdm, ram), KiB4);
    EXPECT_EQ(ram_discard_manager_del_source(rdm, rds(fine)), 0);
    EXPECT_EQ(ram_discard_manager_get_min_granularity(rdm, ram), 2u * 1024 * 1024);
    EXPECT_EQ(ram_discard_manager_del_source(rdm, rds(fine)), -ENOENT);
    EXPECT_EQ(ram_discard_manager_del_source(rdm, rds(coarse)), 0);
    EXPECT_EQ(ram_discard_manager_get_min_granularity(rdm, ram), 0u);
    object_unref(fine);
    object_unref(coarse);
}

TEST_F(DiscardTest, ListenerHearsEachPopulatedRunAndSourceChanges)
{
    TestSource *src = new_source(KiB4);
    // Populated runs are pages 0-1, 4-6 and 15. Seen through pages 1 to 12 they become page 1
    // alone and pages 4-6, the two events expected at registration.
    for (int i : { 0, 1, 4, 5, 6, 15 }) {
        src->populated[i] = true;
    }
    ASSERT_EQ(ram_discard_manager_add_source(rdm, rds(src)), 0);

    // The listener watches pages 1 to 12: its view is clipped to that.
    TestListener l;
    ram_discard_listener_init(&l.rdl, listener_populate, listener_discard);
    MemoryRegionSection part = whole;
    part.offset_within_region = KiB4;
    part.offset_within_address_space += KiB4;
    part.size = int128_make64(12 * KiB4);
    ram_discard_manager_register_listener(rdm, &l.rdl, &part);
    EXPECT_EQ(l.events, (std::vector<Range>{ { KiB4, KiB4, true }, { 4 * KiB4, 3 * KiB4, true } }));

    // Populating pages 7 to 8 is told once, for the part in view.
    l.events.clear();
    // The flags change before the notification, so the source already reports the new state while
    // the manager handles it.
    src->populated[7] = src->populated[8] = true;
    EXPECT_EQ(ram_discard_manager_notify_populate(rdm, rds(src), 7 * KiB4, 2 * KiB4), 0);
    // Pages 14 and 15 lie beyond page 12, the last one watched, so this adds no event.
    ram_discard_manager_notify_discard(rdm, rds(src), 14 * KiB4, 2 * KiB4);
    EXPECT_EQ(l.events, (std::vector<Range>{ { 7 * KiB4, 2 * KiB4, true } }));

    // Removing the only source makes its discarded parts populated.
    l.events.clear();
    // In view, pages 1 and 4-8 were already populated, so only the gaps 2-3 and 9-12 are
    // announced.
    ASSERT_EQ(ram_discard_manager_del_source(rdm, rds(src)), 0);
    EXPECT_EQ(l.events, (std::vector<Range>{ { 2 * KiB4, 2 * KiB4, true },
                                             { 9 * KiB4, 4 * KiB4, true } }));

    l.events.clear();
    // Unregistering discards what the listener still holds as populated. With no source left that
    // is the whole view, hence a single run of 12 pages.
    ram_discard_manager_unregister_listener(rdm, &l.rdl);
    EXPECT_EQ(l.events, (std::vector<Range>{ { KiB4, 12 * KiB4, false } }));
    EXPECT_EQ(l.rdl.section, nullptr);
    object_unref(src);
}

TEST_F(DiscardTest, RefusedPopulateIsUndoneForEveryListenerSoFar)
{
    TestSource *src = new_source(KiB4);
    // Nothing is populated yet, so registering the listeners causes no populate calls and their
    // counters are still 0 when the notification starts.
    ASSERT_EQ(ram_discard_manager_add_source(rdm, rds(src)), 0);
    TestListener first, second;
    ram_discard_listener_init(&first.rdl, listener_populate, listener_discard);
    ram_discard_listener_init(&second.rdl, listener_populate, listener_discard);
    ram_discard_manager_register_listener(rdm, &first.rdl, &whole);
    ram_discard_manager_register_listener(rdm, &second.rdl, &whole);
    // The newest listener is told first; the other refuses its second run.
    first.fail_on_populate = 1;

    // Two runs populated at once by a second source's view: pages 0-1 and 3.
    TestSource *other = new_source(KiB4);
    for (int i = 0; i < 16; ++i) {
        // Page 2 is the only one of the first 16 missing here, and it splits the notified range
        // 0-3 into two runs.
        other->populated[i] = i != 2;
    }
    // No event follows from this: src still has every page discarded, and a page needs all sources
    // to be populated.
    ASSERT_EQ(ram_discard_manager_add_source(rdm, rds(other)), 0);
    src->populated[0] = src->populated[1] = src->populated[3] = true;
    EXPECT_EQ(ram_discard_manager_notify_populate(rdm, rds(src), 0, 4 * KiB4), -EBUSY);

    const std::vector<Range> populated_then_undone = {
        { 0, 2 * KiB4, true }, { 3 * KiB4, KiB4, true },
        { 0, 2 * KiB4, false }, { 3 * KiB4, KiB4, false } };
    EXPECT_EQ(second.events, populated_then_undone);
    // The listener that refused pages 3-3 still gets a discard for them, so a discard callback has
    // to cope with a range it never accepted.
    EXPECT_EQ(first.events, (std::vector<Range>{ { 0, 2 * KiB4, true },
                                                 { 0, 2 * KiB4, false },
                                                 { 3 * KiB4, KiB4, false } }));
    // Both listeners are locals, so they have to leave the manager before the test returns.
    ram_discard_manager_unregister_listener(rdm, &first.rdl);
    ram_discard_manager_unregister_listener(rdm, &second.rdl);
}

// Adds RAM-block attributes as the manager's only source, with one listener over the whole region.
class AttributesTest : public DiscardTest {
protected:
    void SetUp() override
    {
        DiscardTest::SetUp();
        attr = RAM_BLOCK_ATTRIBUTES(object_new(TYPE_RAM_BLOCK_ATTRIBUTES));
        attr->ram_block = ram->ram_block;
        attr->bitmap_size = 16;
        // One bit per page, so 16 pages fit in a single 32-bit word. All bits clear means
        // everything starts out discarded.
        attr->bitmap = g_new0(uint32_t, 1);
        ASSERT_EQ(ram_discard_manager_add_source(rdm, RAM_DISCARD_SOURCE(attr)), 0);
        ram_discard_listener_init(&l.rdl, listener_populate, listener_discard);
        ram_discard_manager_register_listener(rdm, &l.rdl, &whole);
        // Drops anything heard during registration, so tests see only the events they cause.
        l.events.clear();
    }
    void TearDown() override
    {
        ram_discard_manager_unregister_listener(rdm, &l.rdl);
        DiscardTest::TearDown();
    }
    RamBlockAttributes *attr = nullptr;
    TestListener l;
};

TEST_F(AttributesTest, DiscardingTellsWholeRangesOrSinglePages)
{
    // The last argument picks the direction: false populates, true discards.
    ASSERT_EQ(ram_block_attributes_state_change(attr, 0, 4 * KiB4, false), 0);
    EXPECT_EQ(l.events, (std::vector<Range>{ { 0, 4 * KiB4, true } }));
    l.events.clear();
    // Page 1 and 2 of 0-3 are populated: one notification per populated page.
    ASSERT_EQ(ram_block_attributes_state_change(attr, 0, KiB4, true), 0);
    ASSERT_EQ(ram_block_attributes_state_change(attr, 3 * KiB4, KiB4, true), 0);
    l.events.clear();
    // Over a mixed range only pages 1 and 2 change state. They are adjacent but still arrive as
    // two events, unlike the single one for the uniform range above.
    ASSERT_EQ(ram_block_attributes_state_change(attr, 0, 8 * KiB4, true), 0);
    EXPECT_EQ(l.events, (std::vector<Range>{ { KiB4, KiB4, false }, { 2 * KiB4, KiB4, false } }));
    // Already discarded: nothing more.
    l.events.clear();
    ASSERT_EQ(ram_block_attributes_state_change(attr, 0, 8 * KiB4, true), 0);
    EXPECT_TRUE(l.events.empty());
}

TEST_F(AttributesTest, InvalidRangesAreRefused)
{
    // In order: an empty range, an unaligned offset, a range ending at page 17 of 16, and one
    // whose end wraps: 0xfffffffffffff000 + 0x2000 gives 0x1000, which looks in range if only the
    // sum is compared.
    const std::pair<uint64_t, uint64_t> bad[] = {
        { 0, 0 }, { 100, KiB4 }, { 15 * KiB4, 2 * KiB4 }, { UINT64_MAX & ~(KiB4 - 1), KiB4 * 2 } };
    for (auto [offset, size] : bad) {
        // Captured anew on each pass, because reading the captured text ends the capture.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ram_block_attributes_state_change(attr, offset, size, false), -EINVAL);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ram_block_attributes_state_change, invalid range: offset 0x"),
                  std::string::npos)
            << err;
    }
    // A refused range never reaches the listener, not even for the part that lies inside the
    // region.
    EXPECT_TRUE(l.events.empty());
}

} // namespace
