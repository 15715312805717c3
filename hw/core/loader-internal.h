// Shared by the ROM list and the image readers.
#pragma once

#include "util/osdep.h"

// Reads up to LEN bytes, retrying interrupted reads, until end of file;
// the number read, or -1 on a read error.
ssize_t loader_read_full(int fd, void *buf, size_t len);
