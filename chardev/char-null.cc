// "null": takes and discards every byte, delivers nothing and never opens.
#include "util/osdep.h"

#include "chardev/char.h"
#include "util/module.h"

static bool null_chr_open(Chardev *, ChardevBackend *, Error **)
{
    // Never open: no OPENED event.
    return true;
}

static void char_null_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_open = null_chr_open;
}

static const TypeInfo char_null_type_info = {
    .name = TYPE_CHARDEV_NULL,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(Chardev),
    .class_init = char_null_class_init,
};

static void register_types(void)
{
    type_register_static(&char_null_type_info);
}

type_init(register_types);
