// The hand-over of a client descriptor to a character device, for the
// management command that passes clients to devices.
#pragma once

#include "util/osdep.h"

typedef struct Error Error;

// Gives FD to the device labelled PROTOCOL.  False with ERRP set when there
// is no such device, it takes no clients, refuses this one, or TLS was asked
// for (no character device carries TLS here); FD then stays the caller's.
[[nodiscard]] bool zmp_add_client_char(int fd, bool has_skipauth, bool skipauth, bool has_tls,
                                       bool tls, const char *protocol, Error **errp);
