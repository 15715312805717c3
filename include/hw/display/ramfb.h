// The RAM framebuffer: the guest describes a framebuffer in its own RAM by
// writing one record to the firmware-configuration file "etc/ramfb", and the
// console shows that memory in place. The core is shared; the stand-alone
// "ramfb" system-bus device is built on it.
#pragma once

#include "util/osdep.h"
#include "ui/console.h"

typedef struct Error Error;
typedef struct VMStateDescription VMStateDescription;

#define TYPE_RAMFB_DEVICE "ramfb"

// The record as the guest writes it; every field is big-endian.
struct [[gnu::packed]] RAMFBCfg {
    uint64_t addr;
    uint32_t fourcc;
    uint32_t flags;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
};
static_assert(sizeof(RAMFBCfg) == 28, "the record is 28 bytes");

struct RAMFBState {
    // Built from the last accepted record, not yet handed to the console.
    DisplaySurface *ds = nullptr;
    // Size of the last accepted record; 0 until one is accepted.
    uint32_t width = 0;
    uint32_t height = 0;
    RAMFBCfg cfg = {};
};

extern const VMStateDescription ramfb_vmstate;

RAMFBState *ramfb_setup(bool romfile, Error **errp);
void ramfb_fw_cfg_write(void *opaque, off_t start, size_t len);
void ramfb_display_update(ZuvoConsole *con, RAMFBState *s);
int ramfb_post_load(void *opaque, int version_id);
void ramfb_unmap_display_surface(pixman_image_t *image, void *unused);
