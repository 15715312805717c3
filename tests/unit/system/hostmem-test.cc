// Host memory back ends: size rules, the host's refusals of merging, dump
// exclusion, NUMA binding and policies, freezing after completion, and the
// deletion check of a mapped back end.
#include "memory-fixture.h"
#include "system/hostmem.h"
#include "zom/object_interfaces.h"
#include "zobject/zlist.h"
#include "zobject/zobject.h"

namespace {

// Builds one RAM memory back end for each test and checks it through its properties and the
// user-creatable calls. SetUp puts the object under the objects root as mem0 and drops its own
// reference, so the tree keeps it alive and obj and backend stay usable until TearDown unparents
// it. Calls given error_abort must succeed, since an error there ends the process; expected
// failures go through refusal() or a local Error.
class HostmemTest : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        obj = object_new(TYPE_MEMORY_BACKEND_RAM);
        object_property_add_child(object_get_objects_root(), "mem0", obj);
        object_unref(obj);
        backend = MEMORY_BACKEND(obj);
    }
    void TearDown() override
    {
        object_unparent(obj);
        MemoryTest::TearDown();
    }
    // Sets a property to a value that must be refused and returns the error text, or an empty
    // string if no error was set. The text belongs to the error, so it is copied out before
    // error_free().
    std::string refusal(const char *name, const char *value)
    {
        Error *err = nullptr;
        EXPECT_FALSE(object_property_parse(obj, name, value, &err)) << name << "=" << value;
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    bool complete(Error **errp) { return user_creatable_complete(USER_CREATABLE(obj), errp); }
    Object *obj = nullptr;
    HostMemoryBackend *backend = nullptr;
};

TEST_F(HostmemTest, CompletionWithoutSizeFails)
{
    Error *err = nullptr;
    EXPECT_FALSE(complete(&err));
    EXPECT_STREQ(error_get_pretty(err), "can't create backend with size 0");
    error_free(err);
    EXPECT_EQ(host_memory_backend_get_memory(backend), nullptr);
}

TEST_F(HostmemTest, SizeIsCheckedAndFrozenByCompletion)
{
    EXPECT_EQ(refusal("size", "0"),
              "property 'size' of memory-backend-ram doesn't take value '0'");
    ASSERT_TRUE(object_property_parse(obj, "size", "64K", &error_abort));
    ASSERT_TRUE(complete(&error_abort));
    MemoryRegion *mr = host_memory_backend_get_memory(backend);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(memory_region_size(mr), 65536u);
    EXPECT_STREQ(memory_region_name(mr), "mem0");
    // After completion both setters refuse, each with its own text; the space at the end of the
    // first is part of what is compared.
    EXPECT_EQ(refusal("size", "128K"), "cannot change property size of memory-backend-ram ");
    EXPECT_EQ(refusal("share", "on"), "cannot change property value");
    // 64K is 64 * 1024 = 65536, and the refused 128K must not have replaced it.
    EXPECT_EQ(object_property_get_uint(obj, "size", &error_abort), 65536u);
    // Host pages may be larger than 4 KiB, so this is a lower bound.
    EXPECT_GE(host_memory_backend_pagesize(backend), 4096u);
}

TEST_F(HostmemTest, HostRefusesAllButTheNeutralValues)
{
    EXPECT_EQ(refusal("merge", "on"), "Memory merging is not supported on this host");
    EXPECT_TRUE(object_property_parse(obj, "merge", "off", &error_abort));
    EXPECT_EQ(refusal("dump", "off"), "Dumping guest memory cannot be disabled on this host");
    EXPECT_TRUE(object_property_parse(obj, "dump", "on", &error_abort));
    EXPECT_FALSE(object_property_get_bool(obj, "merge", &error_abort));
    EXPECT_TRUE(object_property_get_bool(obj, "dump", &error_abort));
    EXPECT_EQ(refusal("prealloc-threads", "0"),
              "property 'prealloc-threads' of memory-backend-ram doesn't take value '0'");
    EXPECT_EQ(refusal("host-nodes", "0"), "NUMA node binding are not supported by this ZUVO");

    // The getter hands over a reference, dropped below after the checks. The list is empty because
    // the refused binding stored no node.
    ZObject *nodes = object_property_get_zobject(obj, "host-nodes", &error_abort);
    ASSERT_NE(zobject_to(ZList, nodes), nullptr);
    EXPECT_TRUE(zlist_empty(zobject_to(ZList, nodes)));
    zobject_unref(nodes);
}

// A refused policy is not kept: reading it back gives the policy in force.
TEST_F(HostmemTest, RefusedPolicyIsNotStored)
{
    EXPECT_EQ(refusal("policy", "bind"), "NUMA policies are not supported by this ZUVO");
    g_autofree char *policy = object_property_get_str(obj, "policy", &error_abort);
    EXPECT_STREQ(policy, "default");
    EXPECT_TRUE(object_property_parse(obj, "policy", "default", &error_abort));
}

TEST_F(HostmemTest, MappedBackendCannotBeDeleted)
{
    ASSERT_TRUE(object_property_parse(obj, "size", "4K", &error_abort));
    ASSERT_TRUE(complete(&error_abort));
    // The mark is set by hand, and it alone blocks deletion: once it is cleared, the same call
    // passes.
    host_memory_backend_set_mapped(backend, true);
    Error *err = nullptr;
    EXPECT_FALSE(user_creatable_prepare_delete(USER_CREATABLE(obj), &err));
    EXPECT_STREQ(error_get_pretty(err), "Cannot delete host memory backend 'mem0' which is mapped");
    error_free(err);
    host_memory_backend_set_mapped(backend, false);
    EXPECT_TRUE(user_creatable_prepare_delete(USER_CREATABLE(obj), &error_abort));
}

TEST_F(HostmemTest, CanonicalPathNamesTheRegionWhenAsked)
{
    ASSERT_TRUE(object_property_parse(obj, "x-use-canonical-path-for-ramblock-id", "on",
                                      &error_abort));
    g_autofree char *name = host_memory_backend_get_name(backend);
    // The name can be read before completion, and is the full path where the size test sees plain
    // mem0.
    EXPECT_STREQ(name, "/objects/mem0");
}

} // namespace
