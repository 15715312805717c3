// The types shared by the two halves of the backend interface: the device
// callbacks, the root state kept between media, the public part of a
// backend and the drive-option record a backend may own.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"
#include "block/drive-add.h"
#include "block/throttle-groups.h"
#include "util/queue.h"
#include "zapi/zapi-types-block-core.h"

typedef struct BlockBackend BlockBackend;
typedef struct DeviceState DeviceState;
typedef struct Notifier Notifier;
typedef struct ZuvoOpts ZuvoOpts;

// What a device tells its backend; every member may be null, each gets
// the opaque given with the ops first.
typedef struct BlockDevOps {
    // A medium was loaded (LOAD) or removed.
    void (*change_media_cb)(void *opaque, bool load, Error **errp) = nullptr;
    // The user asks to eject the medium (FORCE: even when locked).
    void (*eject_request_cb)(void *opaque, bool force) = nullptr;
    bool (*is_medium_locked)(void *opaque) = nullptr;
    void (*drained_begin)(void *opaque) = nullptr;
    void (*drained_end)(void *opaque) = nullptr;
    // True while the device still has requests to issue.
    bool (*drained_poll)(void *opaque) = nullptr;
    bool (*is_tray_open)(void *opaque) = nullptr;
    void (*resize_cb)(void *opaque) = nullptr;
} BlockDevOps;

// What the last root node had, for the next medium.
typedef struct BlockBackendRootState {
    int open_flags = 0;
    BlockdevDetectZeroesOptions detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
} BlockBackendRootState;

typedef struct BlockBackendPublic {
    ThrottleGroupMember throttle_group_member = {};
} BlockBackendPublic;

// The drive options a backend was made from; owned by the backend, which
// deletes it and its option set with itself.
typedef struct DriveInfo {
    BlockInterfaceType type = IF_NONE;
    int bus = 0;
    int unit = 0;
    int auto_del = 0;
    bool is_default = false;
    int media_cd = 0;
    ZuvoOpts *opts = nullptr;
    ZTAILQ_ENTRY(DriveInfo) next = {};
} DriveInfo;
