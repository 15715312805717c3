// Boot order: the legacy drive-letter order handed to the board, the list
// of firmware device paths ordered by "bootindex", the disk geometries
// published to the firmware, and the one-time order.
#pragma once

#include "util/osdep.h"

typedef struct DeviceState DeviceState;
typedef struct Object Object;
typedef struct Error Error;
typedef struct Visitor Visitor;

typedef void BootSetHandler(void *opaque, const char *boot_order, Error **errp);

void validate_bootdevices(const char *devices, Error **errp);
void zuvo_register_boot_set(BootSetHandler *func, void *opaque);
void zuvo_boot_set(const char *boot_order, Error **errp);
// A reset callback: the second call applies OPAQUE (the normal order,
// which it frees).
void restore_boot_order(void *opaque);

void device_add_bootindex_property(Object *obj, int32_t *bootindex, const char *name,
                                   const char *suffix, DeviceState *dev);
void check_boot_index(int32_t bootindex, Error **errp);
// Reads a new "bootindex" value from V and checks it is free: true with
// *BOOTINDEX set, or false with the error (the value unchanged).
bool visit_boot_index(Visitor *v, const char *name, int32_t *bootindex, Error **errp);
void add_boot_device_path(int32_t bootindex, DeviceState *dev, const char *suffix);
void del_boot_device_path(DeviceState *dev, const char *suffix);
char *get_boot_device_path(DeviceState *dev, bool ignore_suffixes, const char *suffix);
// The firmware's "bootorder" file: the paths by boot index, newline
// separated, ending in a zero byte (or "\nHALT" and one in strict mode).
char *get_boot_devices_list(size_t *size);
DeviceState *get_boot_device(uint32_t position);

void add_boot_device_lchs(DeviceState *dev, const char *suffix, uint32_t lcyls, uint32_t lheads,
                          uint32_t lsecs);
void del_boot_device_lchs(DeviceState *dev, const char *suffix);
char *get_boot_devices_lchs_list(size_t *size);
