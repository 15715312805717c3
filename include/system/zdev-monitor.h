// Devices from options and the monitors: creation by model name (or alias)
// on a bus path, ids, removal, lookup by id, the device tree and the model
// lists.
#pragma once

#include "util/osdep.h"

typedef struct BusState BusState;
typedef struct DeviceClass DeviceClass;
typedef struct DeviceState DeviceState;
typedef struct BlockBackend BlockBackend;
typedef struct MonitorHMP MonitorHMP;
typedef struct ReadLineState ReadLineState;
typedef struct ZDict ZDict;
typedef struct ZObject ZObject;
typedef struct ZuvoOpts ZuvoOpts;
typedef struct Error Error;

// The alias of a model in force for this target, or null.
const char *zdev_class_get_alias(DeviceClass *dc);
// The model an alias in force names, or null.
const char *find_typename_by_alias(const char *alias);

// Creates and realizes one device; the caller holds the creation reference.
DeviceState *zdev_device_add_from_zdict(const ZDict *opts, bool from_json, Error **errp);
// The option-set form: the set is deleted when the device was created.
DeviceState *zdev_device_add(ZuvoOpts *opts, Error **errp);
// The id child of "peripheral" or "device[N]" of "peripheral-anon";
// takes ownership of ID.
const char *zdev_set_id(DeviceState *dev, char *id, Error **errp);
void zdev_unplug(DeviceState *dev, Error **errp);
DeviceState *find_device_state(const char *id, bool use_generic_error, Error **errp);
BlockBackend *blk_by_zdev_id(const char *id, Error **errp);
int zdev_sync_config(DeviceState *dev, Error **errp);
BusState *zdev_find_default_bus(DeviceClass *dc, Error **errp);
BusState *zbus_find_recursive(BusState *bus, const char *name, const char *bus_typename);

// "device_add" takes its whole argument dictionary; it returns no data.
void zmp_device_add(ZDict *zdict, ZObject **ret, Error **errp);
void hmp_device_add(MonitorHMP *mon, const ZDict *zdict);
void hmp_device_del(MonitorHMP *mon, const ZDict *zdict);
void hmp_info_ztree(MonitorHMP *mon, const ZDict *zdict);
void hmp_info_zdm(MonitorHMP *mon, const ZDict *zdict);
// The "info ztree" text (caller frees), with or without the details.
char *zdev_tree_text(bool details);
void device_add_completion(ReadLineState *rs, int nb_args, const char *str);
void device_del_completion(ReadLineState *rs, int nb_args, const char *str);

void zdev_print_devinfos(bool show_no_user);
bool zdev_device_help(ZuvoOpts *opts);
