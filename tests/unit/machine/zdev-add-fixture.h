// A small device tree for the device-creation tests: an empty machine with
// its containers, and on its system bus three bridges with no, one and two
// child buses ("br0", "br1" with "solo.0" that takes one device, "br2" with
// "left.0" and "right.0").  "right.0" has a hot-plug handler whose unplug is
// a request with a five-second deadline; "solo.0" one that unplugs at once.
// Device models named like the product's ("AC97", "virtio-rng-pci", ...)
// sit on those buses.
#pragma once

#include "hw/core/zdev.h"

#include <string>

#define TYPE_TZBUS "tzbus"
#define TYPE_TZBUS_ONE "tzbus-one"

// Builds the tree once per process; the BZL is held afterwards.
void zdev_add_fixture_init(void);
BusState *fixture_bus(const char *name);
// Number of children of the machine's container NAME.
int container_children(const char *name);
// The error's message and hint, freeing it.
std::string take_error(Error *err);
std::string take_error_hint(Error *err, std::string *hint);
// Unplug requests seen by the handler of "right.0".
int fixture_unplug_requests(void);
// In a child: ends it with CODE, printing GOT, unless OK holds.
void exit_unless(bool ok, int code, const std::string &got = "");
