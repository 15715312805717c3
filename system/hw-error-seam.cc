// hw_error as start-up will own it; no CPU exists to dump yet.
#include "util/osdep.h"
#include "system/hw-error.h"

void hw_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "zuvo: hardware error: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    abort();
}
