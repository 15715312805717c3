// The PC's ACPI tables.  They are not built yet: without them the firmware
// finds no "etc/acpi/tables" file and boots without ACPI.
#include "util/osdep.h"
#include "hw/i386/acpi-build.h"

void acpi_setup(void)
{
    // Nothing is published, so the firmware sees no ACPI tables at all.
}
