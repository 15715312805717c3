// The confidential-guest base type: abstract, and every default operation
// of a subclass that overrides nothing refuses with its message.
#include <gtest/gtest.h>

#include <string>

#include "backends/confidential-guest-support.h"
#include "util/error.h"
#include "zom/zom-test-util.h"

namespace {

// Registers a concrete child type that sets nothing but its name and parent, so whatever its class
// holds comes from the base. One test examines the base through class lookup and listing. The
// other creates the child, since an abstract type cannot be instantiated, and calls the operations
// through its class pointer. The fixture has to register the child before object_new looks it up
// by name.
#define TYPE_TEST_CGS "test-cgs"

class CgsTest : public testing::Test {
protected:
    void SetUp() override
    {
        static const TypeInfo sub = {
            .name = TYPE_TEST_CGS,
            .parent = TYPE_CONFIDENTIAL_GUEST_SUPPORT,
        };
        zom_test_init();
        // SetUp runs before each test, while the type needs registering a single time per process.
        zom_test_register_static_once(&sub);
    }
};

TEST_F(CgsTest, BaseIsAbstractAndListedOnlyWithAbstractTypes)
{
    ObjectClass *oc = object_class_by_name(TYPE_CONFIDENTIAL_GUEST_SUPPORT);
    ASSERT_NE(oc, nullptr);
    EXPECT_TRUE(object_class_is_abstract(oc));

    // Walks the class list for the base's name; g_slist_free releases just the list cells, not the
    // classes they point to.
    auto listed = [](bool include_abstract) {
        GSList *list = object_class_get_list(TYPE_OBJECT, include_abstract);
        bool found = false;
        for (GSList *l = list; l; l = l->next) {
            found |= strcmp(object_class_get_name(static_cast<ObjectClass *>(l->data)),
                            TYPE_CONFIDENTIAL_GUEST_SUPPORT) == 0;
        }
        g_slist_free(list);
        return found;
    };
    EXPECT_TRUE(listed(true));
    EXPECT_FALSE(listed(false));
}

TEST_F(CgsTest, SubclassInheritsRefusals)
{
    Object *obj = object_new(TYPE_TEST_CGS);
    ConfidentialGuestSupport *cgs = CONFIDENTIAL_GUEST_SUPPORT(obj);
    ConfidentialGuestSupportClass *k = CONFIDENTIAL_GUEST_SUPPORT_GET_CLASS(obj);
    EXPECT_FALSE(cgs->ready);
    EXPECT_FALSE(cgs->require_guest_memfd);
    // The init and reset hooks stay null instead of refusing, so a caller has to test them before
    // calling.
    EXPECT_EQ(k->kvm_init, nullptr);
    EXPECT_EQ(k->kvm_reset, nullptr);
    EXPECT_FALSE(k->can_rebuild_guest_state);
    EXPECT_FALSE(k->check_support(CGS_PLATFORM_SEV_SNP, 1, 0, 0));

    uint8_t page[16] = {};
    uint64_t policy = 0;
    ConfidentialGuestMemoryMapEntry entry;
    struct Case {
        const char *message;
        int (*call)(Error **errp);
    };
    // A lambda converts to the plain function pointer in Case only if it captures nothing, so the
    // locals reach the calls through these statics.
    static ConfidentialGuestSupportClass *kc;
    static uint8_t *pg;
    static uint64_t *pol;
    static ConfidentialGuestMemoryMapEntry *ent;
    // Assigned on each run, before the first call; the addresses are those of locals and end with
    // this test body.
    kc = k, pg = page, pol = &policy, ent = &entry;
    const Case cases[] = {
        {"Setting confidential guest state is not supported for this platform",
         [](Error **e) {
             return kc->set_guest_state(0x1000, pg, 16, CGS_PAGE_TYPE_NORMAL, 0, e);
         }},
        {"Setting confidential guest policy is not supported for this platform",
         [](Error **e) { return kc->set_guest_policy(CGS_PLATFORM_SEV, 1, e); }},
        {"Getting guest policy is not supported for this platform",
         [](Error **e) { return kc->get_guest_policy(CGS_PLATFORM_SEV, pol, e); }},
        {"Setting ID block is not supported for this platform",
         [](Error **e) { return kc->set_id_block(pg, 16, pg, 16, e); }},
        {"Obtaining the confidential guest memory map is not supported for this platform",
         [](Error **e) { return kc->get_mem_map_entry(0, ent, e); }},
    };
    for (const Case &c : cases) {
        // Starts null for each case, so a message left by an earlier one cannot satisfy the
        // checks.
        Error *err = nullptr;
        EXPECT_EQ(c.call(&err), -1) << c.message;
        ASSERT_NE(err, nullptr) << c.message;
        EXPECT_STREQ(error_get_pretty(err), c.message);
        error_free(err);
    }
    object_unref(obj);
}

} // namespace
