// Boot order strings: one letter per drive, "a" to "p", each at most once.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "util/error.h"

void validate_bootdevices(const char *devices, Error **errp)
{
    uint16_t seen = 0;
    for (const char *p = devices; *p; p++) {
        // Sixteen drives at most: "a" to "p".
        if (*p < 'a' || *p > 'p') {
            error_setg(errp, "Invalid boot device '%c'", *p);
            return;
        }
        uint16_t bit = 1u << (*p - 'a');
        if (seen & bit) {
            error_setg(errp, "Boot device '%c' was given twice", *p);
            return;
        }
        seen |= bit;
    }
}
