// Creating a human monitor on a character device.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;

// Starts a human monitor with id ID (null: none) on the character device
// labelled CHARDEV; false with ERRP set when it cannot.
[[nodiscard]] bool monitor_new_hmp(const char *id, const char *chardev, bool use_readline,
                                   Error **errp);
