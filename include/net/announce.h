// Self-announce: a broadcast RARP request from every NIC, repeated with
// growing gaps, after the machine moved or when the management asks.
#pragma once

#include "net/net.h"
#include "util/timer.h"

typedef struct AnnounceTimer {
    ZUVOTimer *tm = nullptr;
    AnnounceParameters params = {};
    ZUVOClockType type = ZUVO_CLOCK_REALTIME;
    int round = 0;
} AnnounceTimer;

// The 60-byte announcement frame for MAC into BUF.
#define ANNOUNCE_FRAME_LEN 60
int announce_self_create(uint8_t *buf, const uint8_t *mac_addr);

// Starts a series on the realtime clock with the caller's timer record.
void zuvo_announce_self(AnnounceTimer *timer, AnnounceParameters *params);
// Stops the series, copies PARAMS and makes a new millisecond timer on
// TYPE calling CB (OPAQUE); `round` starts at `rounds`.
void zuvo_announce_timer_reset(AnnounceTimer *timer, AnnounceParameters *params, ZUVOClockType type,
                               ZUVOTimerCB *cb, void *opaque);
// Arms the timer for the next round.
void zuvo_announce_timer_step(AnnounceTimer *timer);
// Stops and frees the timer and the copied parameters; with FREE_NAMED a
// named timer also leaves the named list and is freed.
void zuvo_announce_timer_del(AnnounceTimer *timer, bool free_named);
