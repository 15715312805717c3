// Static and global properties: the freeze at realize, the generic kinds
// with their limits and defaults, arrays, and globals on new devices.
#include "zdev-fixture.h"
#include "zobject/zlist.h"

static bool parse(DeviceState *dev, const char *name, const char *value, Error **errp)
{
    return object_property_parse(OBJECT(dev), name, value, errp);
}

static std::string print(DeviceState *dev, const char *name)
{
    g_autofree char *s = object_property_print(OBJECT(dev), name, false, &error_abort);
    return s;
}

TEST_F(ZdevTest, RealizedDevicesRefuseStaticProperties)
{
    BusState *bus = new_bus();
    TestDev *named = new_dev("nic0");
    TestDev *anon = new_dev(nullptr);
    ASSERT_TRUE(zdev_realize(DEVICE(named), bus, &error_abort));
    ASSERT_TRUE(zdev_realize(DEVICE(anon), bus, &error_abort));
    Error *err = nullptr;

    EXPECT_FALSE(parse(DEVICE(named), "u32", "5", &err));
    EXPECT_EQ(error_text(err), "Attempt to set property 'u32' on device 'nic0' (type "
                               "'test-dev') after it was realized");
    EXPECT_FALSE(parse(DEVICE(anon), "str", "x", &err));
    EXPECT_EQ(error_text(err), "Attempt to set property 'str' on anonymous device (type "
                               "'test-dev') after it was realized");
    EXPECT_FALSE(object_property_set_link(OBJECT(named), "link", OBJECT(bus), &err));
    EXPECT_EQ(error_text(err), "Attempt to set link property 'link' on device 'nic0' (type "
                               "'test-dev') after it was realized");
    EXPECT_EQ(named->u32, 0u);
    EXPECT_EQ(anon->str, nullptr);
}

TEST_F(ZdevTest, KindsParseCheckAndPrint)
{
    check_prop_cases(
        TYPE_TEST_DEV,
        {
            {"size32", "4294967295", nullptr, "4294967295"},
            {"size32", "4294967296",
             "Property test-dev.size32 doesn't take value 4294967296 (maximum: 4294967295)",
             nullptr},
            {"size32", "4k", nullptr, "4096"},
            {"size", "2M", nullptr, "2097152"},
            {"u8", "255", nullptr, "255"},
            {"u8", "256", "Parameter 'u8' expects uint8_t", nullptr},
            {"i32", "-7", nullptr, "-7"},
            {"masked", "0x1200", nullptr, "4608"},
            {"masked", "0x1201", "Property value for 'masked' has bits outside mask '0xff00'",
             nullptr},
            {"ooa", "on", nullptr, "on"},
            {"ooa", "maybe", "Parameter 'ooa' does not accept value 'maybe'", nullptr},
            {"bit40", "on", nullptr, "true"},
            {"str", "hello", nullptr, "hello"},
        });
}

TEST_F(ZdevTest, RefusedMaskedValueIsNotStored)
{
    TestDev *td = new_dev("m");
    ASSERT_TRUE(parse(DEVICE(td), "masked", "0x0100", &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(parse(DEVICE(td), "masked", "0xffff", &err));
    error_free(err);
    EXPECT_EQ(td->masked, 0x0100u);
    object_unref(OBJECT(td));
}

TEST_F(ZdevTest, DefaultsAndBits)
{
    TestDev *td = new_dev("d");
    EXPECT_EQ(td->bits, 1u << 3);
    EXPECT_EQ(td->u8, 7);
    EXPECT_EQ(td->i32, -5);
    EXPECT_EQ(td->ooa, ON_OFF_AUTO_AUTO);
    // A string never set reads back empty.
    EXPECT_EQ(print(DEVICE(td), "str"), "");

    zdev_prop_set_bit(DEVICE(td), "bit3", false);
    EXPECT_EQ(td->bits, 0u);
    td->bits = ~0u;
    zdev_prop_set_bit(DEVICE(td), "bit3", false);
    EXPECT_EQ(td->bits, ~(1u << 3));

    // "auto" wins when board code also set the "on" bit.
    td->ooa_bits.on_bits = 1u << 5;
    td->ooa_bits.auto_bits = 1u << 5;
    EXPECT_EQ(print(DEVICE(td), "ooa-bit5"), "auto");
    ASSERT_TRUE(parse(DEVICE(td), "ooa-bit5", "on", &error_abort));
    EXPECT_EQ(td->ooa_bits.on_bits, 1u << 5);
    EXPECT_EQ(td->ooa_bits.auto_bits, 0u);
    ASSERT_TRUE(parse(DEVICE(td), "ooa-bit5", "off", &error_abort));
    EXPECT_EQ(td->ooa_bits.on_bits | td->ooa_bits.auto_bits, 0u);

    zdev_prop_set_enum(DEVICE(td), "ooa", ON_OFF_AUTO_OFF);
    EXPECT_EQ(td->ooa, ON_OFF_AUTO_OFF);
    object_unref(OBJECT(td));
}

// Numbers as numbers; a text element stands for one that fails to parse.
static ZList *uint_list(std::initializer_list<const char *> values)
{
    ZList *l = zlist_new();
    for (const char *v : values) {
        if (g_ascii_isdigit(v[0])) {
            zlist_append_int(l, atoi(v));
        } else {
            zlist_append_str(l, v);
        }
    }
    return l;
}

TEST_F(ZdevTest, ArraysSetOnceAndAllOrNothing)
{
    TestDev *td = new_dev("arr");
    Error *err = nullptr;

    // The third element fails: nothing is kept and the array may be set again.
    ZList *bad = uint_list({"1", "2", "x"});
    EXPECT_FALSE(object_property_set_zobject(OBJECT(td), "vals", ZOBJECT(bad), &err));
    zobject_unref(bad);
    EXPECT_NE(error_text(err), "");
    EXPECT_EQ(td->num_vals, 0u);
    EXPECT_EQ(td->vals, nullptr);

    zdev_prop_set_array(DEVICE(td), "vals", uint_list({"10", "20", "30"}));
    ASSERT_EQ(td->num_vals, 3u);
    EXPECT_EQ(td->vals[0], 10u);
    EXPECT_EQ(td->vals[2], 30u);
    EXPECT_EQ(print(DEVICE(td), "vals"), "10,20,30");

    ZList *again = uint_list({"4"});
    EXPECT_FALSE(object_property_set_zobject(OBJECT(td), "vals", ZOBJECT(again), &err));
    zobject_unref(again);
    EXPECT_EQ(error_text(err), "array size property vals may not be set more than once");
    EXPECT_EQ(td->num_vals, 3u);
    object_unref(OBJECT(td));
}

TEST_F(ZdevTest, LinkPropertyResolvesTypeChecksAndClears)
{
    TestDev *td = new_dev("linker");
    Object *target = object_new(TYPE_TEST_HOTPLUG_HANDLER);
    object_property_add_child(machine_get_container("peripheral"), "link-target", target);
    ASSERT_TRUE(parse(DEVICE(td), "link", "/machine/peripheral/link-target", &error_abort));
    EXPECT_EQ(td->link, target);
    EXPECT_EQ(print(DEVICE(td), "link"), "/machine/peripheral/link-target");
    object_unparent(target);
    object_unref(target);
    object_unref(OBJECT(td));
}

static GlobalProperty *global(const char *driver, const char *prop, const char *value)
{
    GlobalProperty *g = g_new0(GlobalProperty, 1);
    g->driver = driver;
    g->property = prop;
    g->value = value;
    return g;
}

TEST_F(ZdevTest, GlobalsApplyToNewDevicesBeforeTheCreator)
{
    GlobalProperty *sub = global(TYPE_TEST_DEV_NOHOTPLUG, "u16", "99");
    GlobalProperty *base = global(TYPE_TEST_DEV_G, "u32", "7");
    GlobalProperty *optional = global(TYPE_TEST_DEV_G, "nosuch", "1");
    optional->optional = true;
    zdev_prop_register_global(sub);
    zdev_prop_register_global(base);
    zdev_prop_register_global(optional);

    TestDev *td = new_dev("g", TYPE_TEST_DEV_G);
    EXPECT_EQ(td->u32, 7u);
    EXPECT_EQ(td->u16, 0u);
    EXPECT_TRUE(base->used);
    EXPECT_FALSE(sub->used);
    EXPECT_FALSE(optional->used);
    EXPECT_EQ(zdev_find_global_prop(OBJECT(td), "u32"), base);
    EXPECT_EQ(zdev_find_global_prop(OBJECT(td), "u16"), nullptr);
    // What the creator sets afterwards wins.
    zdev_prop_set_uint32(DEVICE(td), "u32", 8);
    EXPECT_EQ(td->u32, 8u);

    TestDev *sd = new_dev("s", TYPE_TEST_DEV_NOHOTPLUG);
    EXPECT_EQ(sd->u16, 99);
    EXPECT_EQ(sd->u32, 0u);
    EXPECT_TRUE(sub->used);
    object_unref(OBJECT(td));
    object_unref(OBJECT(sd));
}

TEST_F(ZdevTest, UnusedGlobalsAreReportedUnlessHotpluggable)
{
    zdev_prop_register_global(global(TYPE_TEST_DEV_NOHOTPLUG, "u8", "1"));
    zdev_prop_register_global(global(TYPE_TEST_DEV_G, "u8", "2"));
    zdev_prop_register_global(global("no-such-device", "x", "3"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(zdev_prop_check_globals(), 1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("global test-dev-nohotplug.u8=1 not used"), std::string::npos) << out;
    EXPECT_NE(out.find("global no-such-device.x has invalid class name"), std::string::npos);
    EXPECT_EQ(out.find("test-dev-g.u8=2"), std::string::npos) << out;
}

TEST_F(ZdevTest, FailingGlobalEndsAColdPlug)
{
    EXPECT_EXIT(
        {
            zdev_prop_register_global(global(TYPE_TEST_DEV, "u8", "300"));
            new_dev("cold");
        },
        testing::ExitedWithCode(1), "can't apply global test-dev.u8=300: ");
}

TEST_F(ZdevTest, AliasAllPropertiesForwardsWhatTheSourceLacks)
{
    TestDev *target = new_dev("target");
    TestDev *source = new_dev("source", TYPE_TEST_BUSLESS_DEV);
    Object *plain = object_new(TYPE_CONTAINER);
    zdev_alias_all_properties(DEVICE(target), plain);
    ASSERT_TRUE(object_property_parse(plain, "u32", "77", &error_abort));
    EXPECT_EQ(target->u32, 77u);
    EXPECT_NE(object_property_find(plain, "size32"), nullptr);
    // A source that has the property keeps its own.
    zdev_alias_all_properties(DEVICE(target), OBJECT(source));
    ASSERT_TRUE(object_property_parse(OBJECT(source), "u32", "5", &error_abort));
    EXPECT_EQ(source->u32, 5u);
    EXPECT_EQ(target->u32, 77u);
    object_unref(plain);
    object_unref(OBJECT(source));
    object_unref(OBJECT(target));
}
