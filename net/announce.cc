// Self-announce: the RARP request frame, the schedule of rounds and the
// timers, both those a caller owns and those named by the management
// command (one per id, freed after their last round).
#include "util/osdep.h"
#include "net/announce.h"
#include "net/eth.h"
#include "zapi/clone-visitor.h"
#include "zapi/zapi-commands-net.h"
#include "zapi/zapi-visit-net.h"

static GData *named_timers;

int announce_self_create(uint8_t *buf, const uint8_t *mac_addr)
{
    memset(buf, 0, ANNOUNCE_FRAME_LEN);
    memset(buf, 0xFF, ETH_ALEN);          // destination: broadcast
    memcpy(buf + 6, mac_addr, ETH_ALEN);  // source
    eth_set_be16(buf + 12, ETH_P_RARP);   // ethertype
    eth_set_be16(buf + 14, 1);            // hardware type: Ethernet
    eth_set_be16(buf + 16, ETH_P_IP);     // protocol type
    buf[18] = ETH_ALEN;                   // hardware address length
    buf[19] = 4;                          // protocol address length
    eth_set_be16(buf + 20, 3);            // reverse request
    memcpy(buf + 22, mac_addr, ETH_ALEN); // sender hardware address
    memcpy(buf + 32, mac_addr, ETH_ALEN); // target hardware address
    return ANNOUNCE_FRAME_LEN;
}

static void announce_params_free_members(AnnounceParameters *params)
{
    zapi_free_strList(params->interfaces);
    g_free(params->id);
    *params = {};
}

void zuvo_announce_timer_del(AnnounceTimer *timer, bool free_named)
{
    bool free_timer = false;
    if (timer->tm) {
        timer_free(timer->tm);
        timer->tm = nullptr;
    }
    if (free_named && timer->params.id) {
        AnnounceTimer *registered =
            static_cast<AnnounceTimer *>(g_datalist_get_data(&named_timers, timer->params.id));
        assert(timer == registered);
        free_timer = true;
        g_datalist_remove_data(&named_timers, timer->params.id);
    }
    announce_params_free_members(&timer->params);
    if (free_timer) {
        g_free(timer);
    }
}

void zuvo_announce_timer_step(AnnounceTimer *timer)
{
    int64_t step =
        timer->params.initial + (timer->params.rounds - timer->round - 1) * timer->params.step;
    if (step < 0 || step > timer->params.max) {
        step = timer->params.max;
    }
    timer_mod(timer->tm, zuvo_clock_get_ms(timer->type) + step);
}

void zuvo_announce_timer_reset(AnnounceTimer *timer, AnnounceParameters *params, ZUVOClockType type,
                               ZUVOTimerCB *cb, void *opaque)
{
    // Stop the old series and free its copy; a named timer stays listed.
    zuvo_announce_timer_del(timer, false);
    AnnounceParameters *copy = ZAPI_CLONE(AnnounceParameters, params);
    timer->params = *copy;
    g_free(copy);
    timer->round = (int)params->rounds;
    timer->type = type;
    timer->tm = timer_new_ms(type, cb, opaque);
}

static bool announce_interface_listed(const strList *list, const char *name)
{
    for (; list; list = list->next) {
        if (strcmp(list->value, name) == 0) {
            return true;
        }
    }
    return false;
}

static void zuvo_announce_self_iter(NICState *nic, void *opaque)
{
    AnnounceTimer *timer = static_cast<AnnounceTimer *>(opaque);
    NetClientState *nc = zuvo_get_queue(nic);
    if (timer->params.has_interfaces &&
        !announce_interface_listed(timer->params.interfaces, nc->name)) {
        return;
    }
    uint8_t buf[ANNOUNCE_FRAME_LEN];
    int len = announce_self_create(buf, nic->conf->macaddr.a);
    zuvo_send_packet_raw(nc, buf, len);
    if (nc->info->announce) {
        nc->info->announce(nc);
    }
}

static void zuvo_announce_self_once(void *opaque)
{
    AnnounceTimer *timer = static_cast<AnnounceTimer *>(opaque);
    zuvo_foreach_nic(zuvo_announce_self_iter, timer);
    if (--timer->round == 0) {
        zuvo_announce_timer_del(timer, true);
    } else {
        zuvo_announce_timer_step(timer);
    }
}

void zuvo_announce_self(AnnounceTimer *timer, AnnounceParameters *params)
{
    zuvo_announce_timer_reset(timer, params, ZUVO_CLOCK_REALTIME, zuvo_announce_self_once, timer);
    if (params->rounds == 0) {
        zuvo_announce_timer_del(timer, true);
        return;
    }
    zuvo_announce_self_once(timer);
}

void zmp_announce_self(AnnounceParameters *params, Error **)
{
    if (!params->id) {
        params->id = g_strdup(""); // freed with the command's arguments
    }
    AnnounceTimer *named =
        static_cast<AnnounceTimer *>(g_datalist_get_data(&named_timers, params->id));
    if (!named) {
        named = g_new0(AnnounceTimer, 1);
        g_datalist_set_data(&named_timers, params->id, named);
    }
    zuvo_announce_self(named, params);
}
