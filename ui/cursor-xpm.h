// The XPM reader behind the built-in cursor shapes.
#pragma once

#include "ui/surface.h"

// One-character-per-pixel XPM text (header, colour lines, pixel rows) to a
// cursor; none, with a message on standard error, for text it cannot read.
ZUVOCursor *cursor_parse_xpm(const char *const xpm[]);
