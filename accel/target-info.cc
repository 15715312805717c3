// The target description record of this program, its object-model types
// and the queries the rest of the program asks of it.
#include "util/osdep.h"
#include "accel/target-info.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

const TargetInfo target_info_stub = {
    .target_name = "i386",
    .target_arch = SYS_EMU_TARGET_I386,
    .long_bits = 32,
    .cpu_type = "i386-cpu",
    .endianness = ENDIAN_MODE_LITTLE,
    .page_bits_init = 12,
    .page_bits_vary = false,
};

// Until start-up selects a class the program's own record answers, so that
// code running before the selection (and tests) reads the same values.
const TargetInfo *target_info_ptr = &target_info_stub;

namespace
{
typedef struct TargetInfoClass {
    ObjectClass parent_class = {};
    const TargetInfo *target_info = nullptr;
} TargetInfoClass;
static_assert(std::is_standard_layout_v<TargetInfoClass>);

void target_info_zom_class_init(ObjectClass *oc, const void *data)
{
    reinterpret_cast<TargetInfoClass *>(oc)->target_info = static_cast<const TargetInfo *>(data);
}

const TypeInfo target_info_types[] = {
    {
        .name = TYPE_TARGET_INFO,
        .parent = TYPE_OBJECT,
        .abstract = true,
        .class_size = sizeof(TargetInfoClass),
        .class_base_init = target_info_zom_class_init,
    },
    {
        .name = TYPE_TARGET_INFO "-i386",
        .parent = TYPE_TARGET_INFO,
        .class_data = &target_info_stub,
    },
};

void target_info_register_types(void)
{
    type_register_static_array(target_info_types, G_N_ELEMENTS(target_info_types));
}
} // namespace

type_init(target_info_register_types)

    void target_info_zom_set_target_info(const TargetInfo *ti)
{
    target_info_ptr = ti;
}

void target_info_zom_set_target(void)
{
    GSList *list = object_class_get_list(TYPE_TARGET_INFO, false);
    unsigned count = g_slist_length(list);
    if (count != 1) {
        g_slist_free(list);
        error_setg(&error_fatal, count == 0 ? "no target-info is available"
                                            : "more than one target-info is available");
        return;
    }
    auto *tic = static_cast<TargetInfoClass *>(list->data);
    g_slist_free(list);
    target_info_zom_set_target_info(tic->target_info);
}

const TargetInfo *target_info(void)
{
    return target_info_ptr;
}

const char *target_name(void)
{
    return target_info()->target_name;
}

unsigned target_long_bits(void)
{
    return target_info()->long_bits;
}

SysEmuTarget target_arch(void)
{
    return target_info()->target_arch;
}

const char *target_cpu_type(void)
{
    return target_info()->cpu_type;
}

EndianMode target_endian_mode(void)
{
    return target_info()->endianness;
}

bool target_big_endian(void)
{
    return target_endian_mode() == ENDIAN_MODE_BIG;
}

bool target_heterogeneous(void)
{
    return false;
}

static bool target_is(SysEmuTarget arch)
{
    return target_arch() == arch;
}

bool target_base_arm(void)
{
    return target_is(SYS_EMU_TARGET_AARCH64) || target_is(SYS_EMU_TARGET_ARM);
}

bool target_arm(void)
{
    return target_is(SYS_EMU_TARGET_ARM);
}

bool target_aarch64(void)
{
    return target_is(SYS_EMU_TARGET_AARCH64);
}

bool target_m68k(void)
{
    return target_is(SYS_EMU_TARGET_M68K);
}

bool target_hexagon(void)
{
    return target_is(SYS_EMU_TARGET_HEXAGON);
}

bool target_or1k(void)
{
    return target_is(SYS_EMU_TARGET_OR1K);
}

bool target_base_ppc(void)
{
    return target_is(SYS_EMU_TARGET_PPC) || target_is(SYS_EMU_TARGET_PPC64);
}

bool target_ppc(void)
{
    return target_is(SYS_EMU_TARGET_PPC);
}

bool target_ppc64(void)
{
    return target_is(SYS_EMU_TARGET_PPC64);
}

bool target_s390x(void)
{
    return target_is(SYS_EMU_TARGET_S390X);
}

bool target_base_riscv(void)
{
    return target_is(SYS_EMU_TARGET_RISCV32) || target_is(SYS_EMU_TARGET_RISCV64);
}

bool target_riscv64(void)
{
    return target_is(SYS_EMU_TARGET_RISCV64);
}
