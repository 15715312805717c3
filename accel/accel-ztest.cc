// The test accelerator "ztest": no guest code runs; each vCPU gets an
// event-only thread and the virtual clock is whatever the test sets.
#include "util/osdep.h"
#include "accel/accel.h"
#include "accel/dummy-cpus.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "util/module.h"

bool ztest_allowed;
int64_t ztest_clock_counter;

static int64_t ztest_get_virtual_clock(void)
{
    return ztest_clock_counter;
}

static void ztest_set_virtual_clock(int64_t count)
{
    ztest_clock_counter = count;
}

static int ztest_init_accel(AccelState *, MachineState *)
{
    return 0;
}

static void ztest_accel_class_init(ObjectClass *oc, const void *)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = "ZTest";
    ac->init_machine = ztest_init_accel;
    ac->allowed = &ztest_allowed;
}

static void ztest_accel_ops_class_init(ObjectClass *oc, const void *)
{
    AccelOpsClass *ops = OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS);
    ops->create_vcpu_thread = dummy_start_vcpu_thread;
    ops->handle_interrupt = generic_handle_interrupt;
    ops->get_virtual_clock = ztest_get_virtual_clock;
    ops->set_virtual_clock = ztest_set_virtual_clock;
}

static const TypeInfo ztest_types[] = {
    {
        .name = ACCEL_CLASS_NAME("ztest"),
        .parent = TYPE_ACCEL,
        .class_init = ztest_accel_class_init,
    },
    {
        .name = "ztest-accel-ops",
        .parent = TYPE_ACCEL_OPS,
        .abstract = true,
        .class_init = ztest_accel_ops_class_init,
    },
};

static void ztest_type_init(void)
{
    type_register_static_array(ztest_types, G_N_ELEMENTS(ztest_types));
}

type_init(ztest_type_init)
