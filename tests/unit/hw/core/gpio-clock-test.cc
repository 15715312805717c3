// Interrupt lines, GPIO lists and clocks.
#include "zdev-fixture.h"
#include "hw/core/gpio.h"
#include "migration/vmstate.h"

#include <gmock/gmock.h>

using testing::ElementsAre;

static int last_level = -1;
static int observed = 0;

static void level_handler(void *, int, int level)
{
    last_level = level;
}

static void count_observer(void *, int, int)
{
    observed++;
}

TEST_F(ZdevTest, LinesAreSynchronousCallsWithObserversAndInversion)
{
    zuvo_set_irq(nullptr, 1); // A null line does nothing.

    zuvo_irq target = zuvo_allocate_irq(level_handler, nullptr, 0);
    zuvo_irq_set_observer(&target, count_observer, 1);
    observed = 0;
    zuvo_set_irq(target, 0);
    zuvo_set_irq(target, 0);
    // The observer hears every set, also when the level does not change.
    EXPECT_EQ(observed, 2);

    last_level = -1;
    zuvo_irq inv = zuvo_irq_invert(target);
    EXPECT_EQ(last_level, 1); // Raised at once: the new line starts low.
    zuvo_set_irq(inv, 1);
    EXPECT_EQ(last_level, 0);
    zuvo_set_irq(inv, 0);
    EXPECT_EQ(last_level, 1);
    zuvo_free_irq(inv);
    zuvo_free_irq(target);
}

TEST_F(ZdevTest, UnnamedInputsContinueTheirNumbering)
{
    TestDev *td = new_dev("gpio");
    zdev_init_gpio_in(DEVICE(td), test_dev_irq, 2);
    zdev_init_gpio_in(DEVICE(td), test_dev_irq, 3);
    for (int i = 0; i < 5; i++) {
        g_autofree char *name = g_strdup_printf("unnamed-gpio-in[%d]", i);
        Object *child = object_resolve_path_component(OBJECT(td), name);
        ASSERT_NE(child, nullptr) << name;
        EXPECT_EQ(IRQ(child)->n, i);
        EXPECT_EQ(zdev_get_gpio_in(DEVICE(td), i), IRQ(child));
    }
    zuvo_set_irq(zdev_get_gpio_in(DEVICE(td), 4), 1);
    EXPECT_THAT(log_take(), ElementsAre("irq:gpio:4=1"));
    EXPECT_DEATH(zdev_get_gpio_in(DEVICE(td), 5), "n >= 0 && n < gpio_list->num_in");
    object_unref(OBJECT(td));
}

TEST_F(ZdevTest, OutputsConnectInterceptAndParentLooseLines)
{
    // Links name their targets by path: both devices sit in the tree.
    TestDev *src = new_dev("src");
    TestDev *dst = new_dev("dst");
    object_property_add_child(machine_get_container("peripheral"), "src", OBJECT(src));
    object_property_add_child(machine_get_container("peripheral"), "dst", OBJECT(dst));
    zdev_init_gpio_out_named(DEVICE(src), src->out, "lines", 2);
    zdev_init_gpio_in_named(DEVICE(dst), test_dev_irq, "in", 2);

    zdev_connect_gpio_out_named(DEVICE(src), "lines", 1,
                                zdev_get_gpio_in_named(DEVICE(dst), "in", 1));
    EXPECT_EQ(zdev_get_gpio_out_connector(DEVICE(src), "lines", 1),
              zdev_get_gpio_in_named(DEVICE(dst), "in", 1));
    zuvo_set_irq(src->out[1], 1);
    EXPECT_THAT(log_take(), ElementsAre("irq:dst:1=1"));

    // A loose line is parented under "unattached" as non-zdev-gpio[N].
    Object *unattached = machine_get_container("unattached");
    zuvo_irq loose = zuvo_allocate_irq(level_handler, nullptr, 0);
    zdev_connect_gpio_out_named(DEVICE(src), "lines", 0, loose);
    EXPECT_EQ(OBJECT(loose)->parent, unattached);
    EXPECT_TRUE(
        g_str_has_prefix(object_get_canonical_path_component(OBJECT(loose)), "non-zdev-gpio["));
    object_unref(OBJECT(loose));

    // After interception only the interceptor hears the output.
    zuvo_irq icpt = zuvo_allocate_irq(level_handler, nullptr, 0);
    zuvo_irq old = zdev_intercept_gpio_out(DEVICE(src), icpt, "lines", 1);
    EXPECT_EQ(old, zdev_get_gpio_in_named(DEVICE(dst), "in", 1));
    last_level = -1;
    zuvo_set_irq(src->out[1], 1);
    EXPECT_EQ(last_level, 1);
    EXPECT_TRUE(log_take().empty());
    object_unref(OBJECT(icpt));
    object_unparent(OBJECT(src));
    object_unparent(OBJECT(dst));
    object_unref(OBJECT(src));
    object_unref(OBJECT(dst));
}

TEST_F(ZdevTest, PassedGpiosAnswerForTheContainer)
{
    TestDev *inner = new_dev("inner");
    TestDev *outer = new_dev("outer");
    zdev_init_gpio_in_named(DEVICE(inner), test_dev_irq, "pin", 2);
    zdev_pass_gpios(DEVICE(inner), DEVICE(outer), "pin");
    EXPECT_NE(object_property_find(OBJECT(outer), "pin[1]"), nullptr);
    zuvo_set_irq(zdev_get_gpio_in_named(DEVICE(outer), "pin", 1), 1);
    EXPECT_THAT(log_take(), ElementsAre("irq:inner:1=1"));
    object_unref(OBJECT(outer));
    object_unref(OBJECT(inner));
}

// ---- Clocks --------------------------------------------------------------------------

static int cb_count;
static void clock_cb(void *, ClockEvent)
{
    cb_count++;
}

TEST_F(ZdevTest, ClockTreesScaleWith128BitProducts)
{
    Object *owner = object_new(TYPE_CONTAINER);
    Clock *src = clock_new(owner, "src");
    Clock *kid = clock_new(owner, "kid");
    Clock *grandkid = clock_new(owner, "grandkid");
    clock_set_callback(kid, clock_cb, nullptr, ClockUpdate);
    clock_set_callback(grandkid, clock_cb, nullptr, ClockUpdate | ClockPreUpdate);

    const uint64_t one_mhz = CLOCK_PERIOD_FROM_HZ(1000000);
    EXPECT_EQ(one_mhz, 0x3B9ACA0000000000ull / 1000000);
    clock_set(src, one_mhz);
    cb_count = 0;
    clock_set_source(kid, src);
    clock_set_source(grandkid, kid);
    // Connecting copies the period without callbacks.
    EXPECT_EQ(cb_count, 0);
    EXPECT_EQ(clock_get(kid), one_mhz);

    struct {
        uint32_t mul, div;
        unsigned hz;
    } cases[] = {{4, 1, 250000}, {1, 4, 4000000}};
    for (auto &c : cases) {
        ASSERT_TRUE(clock_set_mul_div(src, c.mul, c.div));
        clock_propagate(src);
        EXPECT_EQ(clock_get_hz(kid), c.hz);
        // The factors of a clock apply to its children only.
        EXPECT_EQ(clock_get_hz(src), 1000000u);
        EXPECT_EQ(clock_get(grandkid), clock_get(kid));
    }
    EXPECT_FALSE(clock_set_mul_div(src, 1, 4));

    // An unchanged period: no change, no callbacks.
    cb_count = 0;
    EXPECT_FALSE(clock_set(src, one_mhz));
    clock_propagate(src);
    EXPECT_EQ(cb_count, 0);

    // A child already at the new period is skipped with its subtree.
    clock_set_mul_div(src, 1, 1);
    kid->period = one_mhz;
    cb_count = 0;
    clock_propagate(src);
    EXPECT_EQ(cb_count, 0);
    EXPECT_EQ(clock_get(grandkid), one_mhz / 4);

    // A huge period times a multiplier needs the wide product.
    clock_set(src, UINT64_MAX / 2);
    clock_set_mul_div(src, 4, 8);
    clock_propagate(src);
    EXPECT_EQ(clock_get(kid), UINT64_MAX / 4);
    EXPECT_EQ(cb_count, 3); // kid update, grandkid pre-update and update.

    clock_set(src, 0);
    clock_propagate(src);
    EXPECT_EQ(clock_get_hz(src), 0u);
    EXPECT_EQ(clock_get(grandkid), 0u);
    object_unref(owner);
}

TEST_F(ZdevTest, DeviceClockPortsFollowTheirSource)
{
    TestDev *a = new_dev("clka");
    TestDev *b = new_dev("clkb");
    Clock *out = zdev_init_clock_out(DEVICE(a), "out");
    zdev_connect_clock_in(DEVICE(b), "clk", out);
    EXPECT_EQ(zdev_get_clock_in(DEVICE(b), "clk"), b->clk_in);
    clock_set(out, CLOCK_PERIOD_FROM_HZ(1000));
    clock_propagate(out);
    EXPECT_EQ(clock_get_hz(b->clk_in), 1000u);
    EXPECT_EQ(b->clk_callbacks, 1);

    Clock *alias = zdev_alias_clock(DEVICE(a), "out", DEVICE(b), "a-out");
    EXPECT_EQ(alias, out);
    EXPECT_EQ(zdev_get_clock_out(DEVICE(b), "a-out"), out);
    EXPECT_DEATH(zdev_get_clock_in(DEVICE(a), "nosuch"),
                 "Can not find clock-in 'nosuch' for device type 'test-dev'");
    object_unref(OBJECT(b));
    object_unref(OBJECT(a));
}

TEST_F(ZdevTest, ClockStateSendsFactorsOnlyWhenNotOne)
{
    Object *owner = object_new(TYPE_CONTAINER);
    Clock *clk = clock_new(owner, "c");
    EXPECT_STREQ(vmstate_clock.name, "clock");
    const VMStateDescription *muldiv = vmstate_clock.subsections[0];
    ASSERT_NE(muldiv, nullptr);
    EXPECT_STREQ(muldiv->name, "clock/muldiv");
    EXPECT_FALSE(muldiv->needed(clk));
    clock_set_mul_div(clk, 3, 1);
    EXPECT_TRUE(muldiv->needed(clk));
    // Loading starts from factors of 1, so a stream without the
    // subsection leaves them there.
    vmstate_clock.pre_load(clk);
    EXPECT_EQ(clk->multiplier, 1u);
    EXPECT_EQ(clk->divider, 1u);
    object_unref(owner);
}
