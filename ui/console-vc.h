// The records of a text console and of its "vc" character device, for the
// console code and the tests that look inside them.
#pragma once

#include "ui/console-priv.h"
#include "ui/vt100.h"
#include "chardev/char.h"

#define TYPE_CHARDEV_VC "chardev-vc"
// What a "vc" is made of under the D-Bus display (ui/dbus-chardev.cc).
#define TYPE_CHARDEV_DBUS_VC "chardev-dbus-vc"

struct ZuvoTextConsole {
    ZuvoConsole parent_obj = {};
    ZuvoVT100 vt = {};
    Chardev *chr = nullptr;
};
static_assert(std::is_standard_layout_v<ZuvoTextConsole>);

typedef struct VCChardev {
    Chardev parent = {};
    ChardevVCEncoding encoding = CHARDEV_VC_ENCODING_UTF8;
    ZuvoTextConsole *console = nullptr;
} VCChardev;
static_assert(std::is_standard_layout_v<VCChardev>);

DECLARE_INSTANCE_CHECKER(ZuvoTextConsole, ZUVO_TEXT_CONSOLE, TYPE_ZUVO_TEXT_CONSOLE)
DECLARE_INSTANCE_CHECKER(VCChardev, VC_CHARDEV, TYPE_CHARDEV_VC)

void text_console_invalidate(void *opaque);
void text_console_update(void *opaque, uint32_t *chardata);

// The largest console, in pixels each way, a "vc" may ask for.
#define VC_MAX_PIXELS 16384
