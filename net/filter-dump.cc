// "filter-dump": writes every packet it sees to a pcap capture file and
// lets it pass.  The file is private to the user running the emulator: it
// holds the guest's traffic, passwords and cookies included.
#include "util/osdep.h"
#include "net/filter.h"
#include "system/rtc.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi/visitor.h"
#include "util/module.h"
#include "zom/object.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

// Appends received packets to a pcap file without taking them off their path. Setup opens the file
// named by the 'file' property, writes the global header and fills a DumpState; after that a
// packet becomes one record, written in a single call. The descriptor in that state doubles as the
// switch: -1 means nothing is open, as before setup, after a failed write and after cleanup. Both
// properties are read at setup, so later changes leave an open capture as it is.
#define TYPE_FILTER_DUMP "filter-dump"
OBJECT_DECLARE_SIMPLE_TYPE(NetFilterDumpState, FILTER_DUMP)

typedef struct DumpState {
    int64_t start_ts = 0;
    int fd = -1;
    // Holds maxlen as an int. dump_receive_iov casts it back to uint32_t, so a limit above INT_MAX
    // still compares as the large value that was set.
    int pcap_caplen = 0;
} DumpState;

struct NetFilterDumpState {
    NetFilterState nfs;
    DumpState ds;
    char *filename = nullptr;
    uint32_t maxlen = 0;
};

// Written in host byte order like the other header fields; a reader of the file tells from the
// order of these bytes whether it must swap.
#define PCAP_MAGIC 0xa1b2c3d4

struct pcap_file_hdr {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};

struct pcap_sf_pkthdr {
    struct {
        int32_t tv_sec;
        int32_t tv_usec;
    } ts;
    uint32_t caplen;
    uint32_t len;
};
// Both structs go to the file as raw memory, so padding would corrupt it: 4+2+2+4+4+4+4 is 24, and
// four 4-byte fields make 16.
static_assert(sizeof(pcap_file_hdr) == 24 && sizeof(pcap_sf_pkthdr) == 16);

static void dump_cleanup(DumpState *s)
{
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
}

static void dump_receive_iov(DumpState *s, const struct iovec *iov, int cnt, int offset)
{
    if (s->fd < 0) {
        return; // stopped after a failed write
    }
    size_t total = iov_size(iov, cnt);
    if (total < (size_t)offset) {
        return; // shorter than the header it should carry: nothing to record
    }
    uint32_t len = total - offset;
    // With the default limit of 65536, a 70000-byte frame is stored with caplen 65536 and len
    // 70000, which tells a reader that it was cut.
    uint32_t caplen = MIN(len, (uint32_t)s->pcap_caplen);
    int64_t ts = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);

    pcap_sf_pkthdr hdr;
    // A virtual clock of 2500000123 ns adds 2 to the seconds and gives 500000 microseconds; the
    // rest below a microsecond is dropped.
    hdr.ts.tv_sec = s->start_ts + ts / 1000000000LL;
    hdr.ts.tv_usec = (ts / 1000) % 1000000;
    hdr.caplen = caplen;
    hdr.len = len;

    // One element more than the packet has, for the record header in front of the data.
    g_autofree struct iovec *dumpiov = g_new(struct iovec, cnt + 1);
    dumpiov[0].iov_base = &hdr;
    dumpiov[0].iov_len = sizeof(hdr);
    unsigned n = iov_copy(&dumpiov[1], cnt, iov, cnt, offset, caplen);
    ssize_t written = writev(s->fd, dumpiov, n + 1);
    // After a partial record a reader could no longer find the start of the next, so a short write
    // ends the capture just as an error does. The -1 also keeps dump_cleanup from closing the
    // descriptor a second time.
    if (written != (ssize_t)(caplen + sizeof(hdr))) {
        error_report("network dump write error - stopping dump");
        close(s->fd);
        s->fd = -1;
    }
}

static ssize_t filter_dump_receive_iov(NetFilterState *nf, NetClientState *, unsigned flags,
                                       const struct iovec *iov, int iovcnt, NetPacketSent *)
{
    NetFilterDumpState *nfds = FILTER_DUMP(nf);
    // Without the RAW flag the packet begins with the device's vnet header, which is skipped so
    // that the record starts at the frame.
    int offset = (flags & NET_PACKET_FLAG_RAW) ? 0 : nf->netdev->vnet_hdr_len;
    dump_receive_iov(&nfds->ds, iov, iovcnt, offset);
    return 0;
}

static void filter_dump_cleanup(NetFilterState *nf)
{
    dump_cleanup(&FILTER_DUMP(nf)->ds);
}

static bool net_dump_state_init(DumpState *s, const char *filename, int len, Error **errp)
{
    int fd = open(filename, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return false;
    }
    pcap_file_hdr hdr;
    hdr.magic = PCAP_MAGIC;
    hdr.version_major = 2;
    hdr.version_minor = 4;
    hdr.thiszone = 0;
    hdr.sigfigs = 0;
    hdr.snaplen = len;
    hdr.linktype = 1;
    ssize_t written = write(fd, &hdr, sizeof(hdr));
    if (written != (ssize_t)sizeof(hdr)) {
        // A short write sets no errno of its own.
        error_setg_errno(errp, written < 0 ? errno : ENOSPC, "net dump write error");
        close(fd);
        return false;
    }
    // The state is filled only once the header is in the file; after either failure above, fd is
    // still -1 and packets are ignored.
    s->fd = fd;
    s->pcap_caplen = len;

    struct tm tm;
    zuvo_get_timedate(&tm, 0);
    s->start_ts = mktime(&tm);
    return true;
}

static void filter_dump_setup(NetFilterState *nf, Error **errp)
{
    NetFilterDumpState *nfds = FILTER_DUMP(nf);
    if (!nfds->filename) {
        error_setg(errp, "dump filter needs 'file' property set!");
        return;
    }
    net_dump_state_init(&nfds->ds, nfds->filename, nfds->maxlen, errp);
}

static void filter_dump_get_maxlen(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = FILTER_DUMP(obj)->maxlen;
    visit_type_uint32(v, name, &value, errp);
}

static void filter_dump_set_maxlen(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // A limit of zero would record headers without packet data. The refusal leaves the previous
    // limit in force.
    if (value == 0) {
        error_setg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(obj), name,
                   value);
        return;
    }
    FILTER_DUMP(obj)->maxlen = value;
}

static char *file_dump_get_filename(Object *obj, Error **)
{
    // The caller owns the copy; an unset name gives null, as g_strdup passes null through.
    return g_strdup(FILTER_DUMP(obj)->filename);
}

static void file_dump_set_filename(Object *obj, const char *value, Error **)
{
    NetFilterDumpState *nfds = FILTER_DUMP(obj);
    g_free(nfds->filename);
    nfds->filename = g_strdup(value);
}

static void filter_dump_instance_init(Object *obj)
{
    NetFilterDumpState *nfds = FILTER_DUMP(obj);
    nfds->maxlen = 65536;
    // Zero is a valid descriptor, so an object that never completes setup must hold -1, or
    // dump_cleanup would close a descriptor it does not own.
    nfds->ds.fd = -1;
}

static void filter_dump_instance_finalize(Object *obj)
{
    NetFilterDumpState *nfds = FILTER_DUMP(obj);
    g_free(nfds->filename);
    nfds->filename = nullptr;
}

static void filter_dump_class_init(ObjectClass *oc, const void *)
{
    NetFilterClass *nfc = NETFILTER_CLASS(oc);
    object_class_property_add(oc, "maxlen", "uint32", nullptr, filter_dump_get_maxlen,
                              filter_dump_set_maxlen, nullptr, nullptr);
    object_class_property_add_str(oc, "file", file_dump_get_filename, file_dump_set_filename);
    nfc->setup = filter_dump_setup;
    nfc->cleanup = filter_dump_cleanup;
    nfc->receive_iov = filter_dump_receive_iov;
}

static void filter_dump_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_FILTER_DUMP,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(NetFilterDumpState),
        .instance_init = filter_dump_instance_init,
        .instance_finalize = filter_dump_instance_finalize,
        .class_init = filter_dump_class_init,
    };
    type_register_static(&info);
}
type_init(filter_dump_register_types)
