// Network clients: the two ends of every link between an emulated network
// adapter (NIC) and a host back end, their operations tables, the NIC block
// with one client per queue, the send and delivery paths, queue flushing
// and purging, default MAC addresses and the capability wrappers a NIC
// model calls on its peer.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/reentrancy-guard.h"
#include "zapi/zapi-types-net.h"
#include "zapi/zapi-types-run-state.h"

#include <sys/uio.h>

typedef struct NetClientState NetClientState;
typedef struct NetFilterState NetFilterState;
typedef struct NetQueue NetQueue;
typedef struct ObjectClass ObjectClass;
typedef struct Error Error;
typedef struct NICState NICState;

#define MAX_QUEUE_NUM 1024

// The largest packet the scatter-gather send path takes, and the largest a
// receiver without a vector operation gets gathered for it.
#define NET_BUFSIZE (4096 + 65536)

// Packet flags: the sender built a complete frame without a virtio-net
// header in front (self-announce).
#define NET_PACKET_FLAG_NONE 0
#define NET_PACKET_FLAG_RAW (1U << 0)

typedef struct MACAddr {
    uint8_t a[6] = {};
} MACAddr;

typedef struct NICPeers {
    NetClientState *ncs[MAX_QUEUE_NUM] = {};
    int32_t queues = 0;
} NICPeers;

typedef struct NICConf {
    MACAddr macaddr = {};
    NICPeers peers = {};
    int32_t bootindex = 0;
} NICConf;

typedef struct NetOffloads {
    bool csum = false;
    bool tso4 = false;
    bool tso6 = false;
    bool ecn = false;
    bool ufo = false;
    bool uso4 = false;
    bool uso6 = false;
    bool tnl = false;
    bool tnl_csum = false;
} NetOffloads;

typedef void(NetPoll)(NetClientState *, bool enable);
typedef bool(NetCanReceive)(NetClientState *);
typedef int(NetStart)(NetClientState *);
typedef int(NetLoad)(NetClientState *);
typedef void(NetStop)(NetClientState *);
typedef ssize_t(NetReceive)(NetClientState *, const uint8_t *, size_t);
typedef ssize_t(NetReceiveIOV)(NetClientState *, const struct iovec *, int);
typedef void(NetCleanup)(NetClientState *);
typedef void(LinkStatusChanged)(NetClientState *);
typedef void(NetClientDestructor)(NetClientState *);
typedef RxFilterInfo *(QueryRxFilter)(NetClientState *);
typedef bool(HasUfo)(NetClientState *);
typedef bool(HasUso)(NetClientState *);
typedef bool(HasTunnel)(NetClientState *);
typedef bool(HasVnetHdr)(NetClientState *);
typedef bool(HasVnetHdrLen)(NetClientState *, int);
typedef void(SetOffload)(NetClientState *, const NetOffloads *);
typedef void(SetVnetHdrLen)(NetClientState *, int);
typedef int(SetVnetLE)(NetClientState *, bool);
typedef int(SetVnetBE)(NetClientState *, bool);
typedef bool(GetVnetHashSupportedTypes)(NetClientState *, uint32_t *);
typedef void(NetAnnounce)(NetClientState *);
typedef bool(SetSteeringEBPF)(NetClientState *, int);
typedef bool(NetCheckPeerType)(NetClientState *, ObjectClass *, Error **);
typedef bool(IsWaitIncoming)(NetClientState *);
typedef struct vhost_net *(GetVHostNet)(NetClientState *nc);
typedef int(GetMtu)(NetClientState *);

// The operations of one client kind; any of them may be null.
typedef struct NetClientInfo {
    NetClientDriver type = NET_CLIENT_DRIVER_NONE;
    size_t size = 0;
    NetReceive *receive = nullptr;
    NetReceiveIOV *receive_iov = nullptr;
    NetCanReceive *can_receive = nullptr;
    NetStart *start = nullptr;
    NetLoad *load = nullptr;
    NetStop *stop = nullptr;
    NetCleanup *cleanup = nullptr;
    LinkStatusChanged *link_status_changed = nullptr;
    QueryRxFilter *query_rx_filter = nullptr;
    NetPoll *poll = nullptr;
    HasUfo *has_ufo = nullptr;
    HasUso *has_uso = nullptr;
    HasTunnel *has_tunnel = nullptr;
    HasVnetHdr *has_vnet_hdr = nullptr;
    HasVnetHdrLen *has_vnet_hdr_len = nullptr;
    SetOffload *set_offload = nullptr;
    SetVnetHdrLen *set_vnet_hdr_len = nullptr;
    SetVnetLE *set_vnet_le = nullptr;
    SetVnetBE *set_vnet_be = nullptr;
    GetVnetHashSupportedTypes *get_vnet_hash_supported_types = nullptr;
    NetAnnounce *announce = nullptr;
    SetSteeringEBPF *set_steering_ebpf = nullptr;
    NetCheckPeerType *check_peer_type = nullptr;
    IsWaitIncoming *is_wait_incoming = nullptr;
    GetVHostNet *get_vhost_net = nullptr;
    GetMtu *get_mtu = nullptr;
} NetClientInfo;

// One end of a link.  A back end's own state embeds it as its first member;
// the kind's `size` is the size of that whole structure.
struct NetClientState {
    const NetClientInfo *info = nullptr;
    int link_down = 0;
    ZTAILQ_ENTRY(NetClientState) next = {};
    NetClientState *peer = nullptr;
    NetQueue *incoming_queue = nullptr;
    char *model = nullptr;
    char *name = nullptr;
    char info_str[256] = {};
    unsigned receive_disabled : 1 = 0;
    NetClientDestructor *destructor = nullptr;
    unsigned int queue_index = 0;
    unsigned rxfilter_notify_enabled : 1 = 0;
    int vring_enable = 0;
    int vnet_hdr_len = 0;
    bool is_netdev = false;
    bool do_not_pad = false;
    bool is_datapath = false;
    ZTAILQ_HEAD(, NetFilterState) filters = {};
};

// Head of a NIC: one allocation of the kind's `size` bytes for this record,
// followed by one client per queue.
struct NICState {
    NetClientState *ncs = nullptr;
    NICConf *conf = nullptr;
    MemReentrancyGuard *reentrancy_guard = nullptr;
    void *opaque = nullptr;
    bool peer_deleted = false;
};

// One adapter the command line asks the machine to create.
typedef struct NICInfo {
    MACAddr macaddr = {};
    char *model = nullptr;
    char *name = nullptr;
    char *devaddr = nullptr;
    NetClientState *netdev = nullptr;
    int used = 0;
    bool instantiated = false;
    int nvectors = -1;
} NICInfo;

#define MAX_NICS 8
// Filled from index 0 by "-nic" and "-net nic"; never released.
extern NICInfo nd_table[MAX_NICS];
extern int nb_nics;

typedef ZTAILQ_HEAD(NetClientStateList, NetClientState) NetClientStateList;
// Every client, in creation order; a NIC's queues are consecutive.
extern NetClientStateList net_clients;

typedef void(NetPacketSent)(NetClientState *sender, ssize_t ret);
typedef void(zuvo_nic_foreach)(NICState *nic, void *opaque);

// Creation.
NetClientState *zuvo_new_net_client(const NetClientInfo *info, NetClientState *peer,
                                    const char *model, const char *name);
NetClientState *zuvo_new_net_control_client(const NetClientInfo *info, NetClientState *peer,
                                            const char *model, const char *name);
NICState *zuvo_new_nic(const NetClientInfo *info, NICConf *conf, const char *model,
                       const char *name, MemReentrancyGuard *reentrancy_guard, void *opaque);

// Lookup.
NetClientState *zuvo_get_queue(NICState *nic);
NetClientState *zuvo_get_subqueue(NICState *nic, int queue_index);
NICState *zuvo_get_nic(NetClientState *nc);
void *zuvo_get_nic_opaque(NetClientState *nc);
NetClientState *zuvo_get_peer(NetClientState *nc, int queue_index);
NetClientState *zuvo_find_netdev(const char *id);
// Stores at most MAX of the clients named ID (any name when null) whose kind
// is not TYPE in NCS; returns how many there are, which may exceed MAX.
int zuvo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type,
                                 int max);
void zuvo_foreach_nic(zuvo_nic_foreach func, void *opaque);

// Information strings and addresses.
void zuvo_set_info_str(NetClientState *nc, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void zuvo_format_nic_info_str(NetClientState *nc, uint8_t macaddr[6]);
char *zuvo_mac_strdup_printf(const uint8_t *macaddr);
void zuvo_macaddr_default_if_unset(MACAddr *macaddr);

// Sending: >0 delivered, 0 queued (or dropped by a full queue), <0 error.
ssize_t zuvo_send_packet(NetClientState *nc, const uint8_t *buf, int size);
ssize_t zuvo_send_packet_async(NetClientState *sender, const uint8_t *buf, int size,
                               NetPacketSent *sent_cb);
ssize_t zuvo_send_packet_raw(NetClientState *nc, const uint8_t *buf, int size);
ssize_t zuvo_sendv_packet(NetClientState *nc, const struct iovec *iov, int iovcnt);
ssize_t zuvo_sendv_packet_async(NetClientState *sender, const struct iovec *iov, int iovcnt,
                                NetPacketSent *sent_cb);
ssize_t zuvo_receive_packet(NetClientState *nc, const uint8_t *buf, int size);
bool zuvo_can_send_packet(NetClientState *sender);
bool zuvo_can_receive_packet(NetClientState *nc);
ssize_t zuvo_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                int iovcnt, void *opaque);
void zuvo_purge_queued_packets(NetClientState *nc);
void zuvo_flush_queued_packets(NetClientState *nc);
void zuvo_flush_or_purge_queued_packets(NetClientState *nc, bool purge);

// Deletion: back ends (never a NIC queue) and whole NICs.
void zuvo_del_net_client(NetClientState *nc);
void zuvo_del_nic(NICState *nic);

// The run-state handler: flushes on start, flushes and purges on stop.
void net_vm_change_state_handler(void *opaque, bool running, RunState state);

// Capability wrappers a NIC model calls on its peer (which may be null).
bool zuvo_has_ufo(NetClientState *nc);
bool zuvo_has_uso(NetClientState *nc);
bool zuvo_has_tunnel(NetClientState *nc);
bool zuvo_has_vnet_hdr(NetClientState *nc);
bool zuvo_has_vnet_hdr_len(NetClientState *nc, int len);
void zuvo_set_offload(NetClientState *nc, const NetOffloads *ol);
bool zuvo_get_vnet_hash_supported_types(NetClientState *nc, uint32_t *types);
int zuvo_get_vnet_hdr_len(NetClientState *nc);
void zuvo_set_vnet_hdr_len(NetClientState *nc, int len);
int zuvo_set_vnet_le(NetClientState *nc, bool is_le);
int zuvo_set_vnet_be(NetClientState *nc, bool is_be);
int zuvo_get_mtu(NetClientState *nc);

// The query record of a client, without and with (one level of) its peer.
NetworkClientInfo *net_client_info_no_peer(NetClientState *nc);
NetworkClientInfo *net_client_info(NetClientState *nc);

// Offers EVENT to every filter of every client; stops at the first error.
void colo_notify_filters_event(int event, Error **errp);

typedef struct BusState BusState;
// The first unused adapter request whose model is TYPENAME or ALIAS (or
// that names none, when MATCH_DEFAULT), or null.
NICInfo *zuvo_find_nic_info(const char *typename_, bool match_default, const char *alias);
// Creates on BUS an adapter for every unused request of a model of PARENT_TYPE.
void zuvo_create_nic_bus_devices(BusState *bus, const char *parent_type, const char *default_model,
                                 const char *alias, const char *alias_target);
typedef struct DeviceState DeviceState;
// Gives DEV the properties of a request for its type; false when none is left.
bool zuvo_configure_nic_device(DeviceState *dev, bool match_default, const char *alias);
// An unrealized adapter of TYPENAME_ for a request, or null.
DeviceState *zuvo_create_nic_device(const char *typename_, bool match_default, const char *alias);
// The sorted, null-terminated names of the user-creatable network devices
// of DEVICE_TYPE that take a back end (free with g_strfreev).
char **zuvo_get_nic_models(const char *device_type);
