// The hub: one front end writes to up to four back ends at once and
// receives the input of all of them.
#pragma once

#include "chardev/char-fe.h"

#define TYPE_CHARDEV_HUB "chardev-hub"

enum { MAX_HUB = 4 };

typedef struct HubChardev HubChardev;

typedef struct HubCharBackend {
    HubChardev *hub = nullptr;
    CharFrontend fe = {};
    unsigned int be_ind = 0;
} HubCharBackend;

struct HubChardev {
    Chardev parent;
    HubCharBackend backends[MAX_HUB] = {};
    // Back ends attached, and of those the ones open now.
    unsigned int be_cnt = 0;
    unsigned int be_event_opened_cnt = 0;
    // Bytes of the buffer being written that each back end has taken, and
    // that every open one has taken.
    unsigned int be_written[MAX_HUB] = {};
    unsigned int be_min_written = 0;
    // The back end that last answered "try again", -1 none.
    int be_eagain_ind = -1;
};

DECLARE_INSTANCE_CHECKER(HubChardev, HUB_CHARDEV, TYPE_CHARDEV_HUB)

#define CHARDEV_IS_HUB(chr) object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_HUB)
