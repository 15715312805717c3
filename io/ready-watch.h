// The watch of the memory-backed kinds (buffer and null), which never wait:
// ready at once for CONDITION & READY, never for the rest.
#pragma once

#include "io/channel.h"

GSource *zio_channel_create_ready_watch(ZIOChannel *ioc, GIOCondition condition,
                                        GIOCondition ready);
