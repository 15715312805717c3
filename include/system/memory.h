// The guest memory API: memory regions and their access dispatch, flat
// views, address spaces with transactions and listeners, and the lookups and
// RAM forwards built on them.
#pragma once

#include "util/osdep.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/reentrancy-guard.h"
#include "exec/cpu-common.h"
#include "exec/hwaddr.h"
#include "exec/int128.h"
#include "exec/memattrs.h"
#include "exec/memop.h"
#include "zom/object.h"

// Guest memory is a tree of MemoryRegions: RAM blocks, device callbacks, aliases into other
// regions, and containers. An AddressSpace points at a root region and publishes, through an RCU
// pointer, the FlatView made from that tree; the view's ranges and dispatch map answer lookups.
// Changes to the tree are bracketed by a transaction, and MemoryListeners hear of the resulting
// differences. An access goes from the current view through translation, which may pass IOMMU
// regions, to a region's RAM or its ops. Lifetimes rest on RCU for views and on the owner's
// reference count for regions.
typedef struct Error Error;
typedef struct EventNotifier EventNotifier;
typedef struct DeviceState DeviceState;
typedef struct RAMBlock RAMBlock;
typedef struct RamDiscardManager RamDiscardManager;
typedef struct RamDiscardSource RamDiscardSource;
typedef struct MemoryRegion MemoryRegion;
typedef struct MemoryRegionOps MemoryRegionOps;
typedef struct MemoryRegionSection MemoryRegionSection;
typedef struct MemoryListener MemoryListener;
typedef struct AddressSpace AddressSpace;
typedef struct AddressSpaceDispatch AddressSpaceDispatch;
typedef struct FlatView FlatView;
typedef struct FlatRange FlatRange;
typedef struct IOMMUMemoryRegion IOMMUMemoryRegion;
typedef struct IOMMUMemoryRegionClass IOMMUMemoryRegionClass;
typedef struct DirtyBitmapSnapshot DirtyBitmapSnapshot;
typedef struct MemoryRegionIoeventfd MemoryRegionIoeventfd;
typedef struct CoalescedMemoryRange CoalescedMemoryRange;

#define TYPE_MEMORY_REGION "memory-region"
DECLARE_INSTANCE_CHECKER(MemoryRegion, MEMORY_REGION, TYPE_MEMORY_REGION)

#define TYPE_IOMMU_MEMORY_REGION "iommu-memory-region"

// RAM block flags (the region layer passes the allocation kinds through).
#define RAM_PREALLOC (1 << 0)
#define RAM_SHARED (1 << 1)
#define RAM_RESIZEABLE (1 << 2)
#define RAM_UF_ZEROPAGE (1 << 3)
#define RAM_MIGRATABLE (1 << 4)
#define RAM_PMEM (1 << 5)
#define RAM_NORESERVE (1 << 7)
#define RAM_PROTECTED (1 << 8)
#define RAM_NAMED_FILE (1 << 9)
#define RAM_GUEST_MEMFD_PRIVATE (1 << 12)
#define RAM_PRIVATE (1 << 13)

// Dirty-logging clients (bit positions in a region's mask).
#define DIRTY_MEMORY_VGA 0
#define DIRTY_MEMORY_CODE 1
#define DIRTY_MEMORY_MIGRATION 2
#define DIRTY_MEMORY_NUM 3

// Reasons for global dirty tracking.
#define GLOBAL_DIRTY_MIGRATION (1U << 0)
#define GLOBAL_DIRTY_DIRTY_RATE (1U << 1)
#define GLOBAL_DIRTY_LIMIT (1U << 2)
#define GLOBAL_DIRTY_MASK (0x7)

extern unsigned int global_dirty_tracking;

// ---- Address ranges ------------------------------------------------------------

typedef struct AddrRange {
    // Both fields are 128 bits wide because a range over the whole 64-bit space has size 2^64,
    // which a uint64_t cannot hold, and because start + size must not wrap at the top.
    Int128 start = 0;
    Int128 size = 0;
    bool operator==(const AddrRange &) const = default;
} AddrRange;

static inline AddrRange addrrange_make(Int128 start, Int128 size)
{
    return (AddrRange){ .start = start, .size = size };
}
// The end is exclusive: start 0x1000 with size 0x1000 gives 0x2000, the first address outside the
// range.
static inline Int128 addrrange_end(AddrRange r) { return r.start + r.size; }
// Half-open test, so an empty range contains nothing: with size 0 the address would have to be
// both at or above start and below it.
static inline bool addrrange_contains(AddrRange range, Int128 addr)
{
    return addr >= range.start && addr < addrrange_end(range);
}
// Two non-empty ranges overlap exactly when one contains the other's start. [0x1000, 0x2000) and
// [0x2000, 0x3000) merely touch and give false. An empty range whose start lies inside the other
// range still gives true.
static inline bool addrrange_intersects(AddrRange r1, AddrRange r2)
{
    return addrrange_contains(r1, r2.start) || addrrange_contains(r2, r1.start);
}
// The ranges must intersect; with a gap between them the end falls below the start and the
// difference is no size. [0x1000, 0x3000) and [0x2000, 0x5000) give start 0x2000 and size 0x1000.
static inline AddrRange addrrange_intersection(AddrRange r1, AddrRange r2)
{
    Int128 start = int128_max(r1.start, r2.start);
    Int128 end = int128_min(addrrange_end(r1), addrrange_end(r2));
    return addrrange_make(start, end - start);
}

// ---- Regions -------------------------------------------------------------------

enum device_endian {
    // Zero, so an ops table that names no byte order gets this one.
    DEVICE_NATIVE_ENDIAN = 0,
    DEVICE_BIG_ENDIAN = 1,
    DEVICE_LITTLE_ENDIAN = 2,
};


// A region holds a pointer to its table, not a copy, so the table must outlive the regions that
// use it. The callbacks receive the region's opaque pointer and an offset inside the region, not a
// guest physical address.
struct MemoryRegionOps {
    uint64_t (*read)(void *opaque, hwaddr addr, unsigned size) = nullptr;
    void (*write)(void *opaque, hwaddr addr, uint64_t data, unsigned size) = nullptr;
    // Unlike the plain read, this form sees the transaction attributes and can report failure: the
    // result is the return value and the data goes out through the pointer.
    MemTxResult (*read_with_attrs)(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                   MemTxAttrs attrs) = nullptr;
    MemTxResult (*write_with_attrs)(void *opaque, hwaddr addr, uint64_t data, unsigned size,
                                    MemTxAttrs attrs) = nullptr;
    enum device_endian endianness = DEVICE_NATIVE_ENDIAN;
    // What the guest may do, as opposed to impl below, which is what the callbacks can handle. The
    // two differ when a region takes accesses wider or narrower than its callbacks do.
    struct {
        unsigned min_access_size = 0;
        unsigned max_access_size = 0;
        bool unaligned = false;
        // Decides per access what sizes and alignment cannot express, for example by offset,
        // direction or attributes.
        bool (*accepts)(void *opaque, hwaddr addr, unsigned size, bool is_write,
                        MemTxAttrs attrs) = nullptr;
    } valid = {};
    struct {
        unsigned min_access_size = 0;
        unsigned max_access_size = 0;
        bool unaligned = false;
    } impl = {};
};

// A size an ops structure leaves at 0 takes its default: the narrowest
// access a region implements is a byte, the widest it implements or takes
// is four bytes.
static inline unsigned memory_region_ops_impl_min(const MemoryRegionOps *ops)
{
    return ops->impl.min_access_size ? ops->impl.min_access_size : 1;
}

static inline unsigned memory_region_ops_impl_max(const MemoryRegionOps *ops)
{
    return ops->impl.max_access_size ? ops->impl.max_access_size : 4;
}

// The defaults are separate: a table with impl.max_access_size 8 and valid.max_access_size 0 still
// gives 4 here, so a device that takes 8-byte accesses has to set both.
static inline unsigned memory_region_ops_valid_max(const MemoryRegionOps *ops)
{
    return ops->valid.max_access_size ? ops->valid.max_access_size : 4;
}

// Refuses every access: regions created without ops reserve address space.
extern const MemoryRegionOps unassigned_mem_ops;

struct CoalescedMemoryRange {
    AddrRange addr = {};
    ZTAILQ_ENTRY(CoalescedMemoryRange) link = {};
};

// Ties a guest address range to an EventNotifier, so that a write there signals it. The data field
// counts when match_data is set, which narrows the match to writes of that value.
struct MemoryRegionIoeventfd {
    AddrRange addr = {};
    bool match_data = false;
    uint64_t data = 0;
    EventNotifier *e = nullptr;
};

typedef struct MemoryRegionClass {
    ObjectClass parent_class = {};
} MemoryRegionClass;

// One struct serves the different kinds of region, told apart by its fields: ram with ram_block,
// ops with opaque, alias with alias_offset, or a plain container of subregions. Flags can combine,
// as ram with readonly does for a ROM.
struct MemoryRegion {
    Object parent_obj = {};
    // Has meaning together with rom_device; memory_region_is_romd requires both.
    bool romd_mode = false;
    bool ram = false;
    bool subpage = false;
    bool readonly = false;
    bool nonvolatile = false;
    bool rom_device = false;
    bool flush_coalesced_mmio = false;
    bool lockless_io = false;
    bool unmergeable = false;
    // The stored clients, one bit per DIRTY_MEMORY_* position. memory_region_get_dirty_log_mask
    // adds the migration and code bits when asked, so reading this field directly can miss them.
    uint8_t dirty_log_mask = 0;
    bool is_iommu = false;
    RAMBlock *ram_block = nullptr;
    // References to the region are counted on this object. It must not change between a
    // memory_region_ref and the matching unref, or the two would reach different counts.
    Object *owner = nullptr;
    DeviceState *dev = nullptr;
    const MemoryRegionOps *ops = nullptr;
    void *opaque = nullptr;
    MemoryRegion *container = nullptr;
    // A count rather than a flag, since several aliases can show the same region at once.
    int mapped_via_alias = 0;
    // Int128 so that a region can span the full 2^64 bytes.
    Int128 size = 0;
    // Offset inside the container, not an absolute guest address; moving a container therefore
    // moves its children with it.
    hwaddr addr = 0;
    void (*destructor)(MemoryRegion *mr) = nullptr;
    uint64_t align = 0;
    bool terminates = false;
    bool ram_device = false;
    bool enabled = false;
    uint8_t vga_logging_count = 0;
    // The region this one shows a window of, beginning at alias_offset: with alias_offset 0x1000,
    // offset 0x10 of the alias is offset 0x1010 of the target. Aliases may chain, but never in a
    // ring, because memory_region_get_iommu walks the chain until it meets null.
    MemoryRegion *alias = nullptr;
    hwaddr alias_offset = 0;
    // Signed, so that a region can be placed below the default of 0 as well as above it.
    int32_t priority = 0;
    // The children are linked through their own subregions_link. There is one such link per
    // region, so a region can sit in one container at a time; showing it in a second place takes
    // an alias.
    ZTAILQ_HEAD(, MemoryRegion) subregions = {};
    ZTAILQ_ENTRY(MemoryRegion) subregions_link = {};
    ZTAILQ_HEAD(, CoalescedMemoryRange) coalesced = {};
    const char *name = nullptr;
    unsigned ioeventfd_nb = 0;
    MemoryRegionIoeventfd *ioeventfds = nullptr;
    RamDiscardManager *rdm = nullptr;
    bool disable_reentrancy_guard = false;
    bool ram_device_skip_iommu_map = false;
};

// ---- IOMMU regions (their type and notifiers are the IOMMU layer's) -----------

typedef enum {
    // Read and write are separate bits, so IOMMU_RW is their union, 1 | 2 = 3, and a permission
    // check is a mask test.
    IOMMU_NONE = 0,
    IOMMU_RO = 1,
    IOMMU_WO = 2,
    IOMMU_RW = 3,
    IOMMU_EXEC = 4,
    IOMMU_PRIV = 8,
    IOMMU_GLOBAL = 16,
    IOMMU_UNTRANSLATED_ONLY = 32,
} IOMMUAccessFlags;

// Reading without writing gives 1, both give 3 and neither gives 0, which is IOMMU_NONE. The
// result is an int and needs a cast where IOMMUAccessFlags is expected.
#define IOMMU_ACCESS_FLAG(r, w) (((r) ? IOMMU_RO : 0) | ((w) ? IOMMU_WO : 0))

// One translation, from iova to translated_addr in target_as. addr_mask holds the address bits
// that pass through unchanged, 0xfff for a 4 KiB page: with that mask and translated_addr 0x80000,
// address 0x1234 keeps its low bits 0x234 and becomes 0x80234. The permissions are part of the
// entry, so a refusal is a returned entry whose perm lacks the wanted bit.
typedef struct IOMMUTLBEntry {
    AddressSpace *target_as = nullptr;
    hwaddr iova = 0;
    hwaddr translated_addr = 0;
    hwaddr addr_mask = 0;
    IOMMUAccessFlags perm = IOMMU_NONE;
    uint32_t pasid = 0;
} IOMMUTLBEntry;

// Distinct bits, so a notifier can ask for several kinds of event in one value.
typedef enum {
    IOMMU_NOTIFIER_NONE = 0,
    IOMMU_NOTIFIER_UNMAP = 0x1,
    IOMMU_NOTIFIER_MAP = 0x2,
    IOMMU_NOTIFIER_DEVIOTLB_UNMAP = 0x4,
} IOMMUNotifierFlag;

typedef struct IOMMUNotifier IOMMUNotifier;
// The callback gets the notifier itself, so it can reach its own state through opaque or through
// the structure the notifier is embedded in.
typedef void (*IOMMUNotify)(IOMMUNotifier *notifier, IOMMUTLBEntry *data);

// The list node is part of the struct, so a registered notifier must stay at its address and can
// be on one region's list at a time.
struct IOMMUNotifier {
    IOMMUNotify notify = nullptr;
    IOMMUNotifierFlag notifier_flags = IOMMU_NOTIFIER_NONE;
    hwaddr start = 0;
    hwaddr end = 0;
    int iommu_idx = 0;
    void *opaque = nullptr;
    ZLIST_ENTRY(IOMMUNotifier) node = {};
};

typedef enum IOMMUMemoryRegionAttr {
    IOMMU_ATTR_SPAPR_TCE_FD = 0,
} IOMMUMemoryRegionAttr;

// The MemoryRegion must stay the first member: memory_region_get_iommu casts a plain region
// pointer straight to this type.
struct IOMMUMemoryRegion {
    MemoryRegion parent_obj = {};
    ZuvoSpin iommu_notify_lock = {};
    ZLIST_HEAD(, IOMMUNotifier) iommu_notify = {};
    IOMMUNotifierFlag iommu_notify_flags = IOMMU_NOTIFIER_NONE;
};

// Hooks of an IOMMU type. They start out null, so a subtype sets those it supports. attrs_to_index
// turns transaction attributes into the index that translate takes as iommu_idx and that a
// notifier stores, which lets one region keep several sets of translations.
struct IOMMUMemoryRegionClass {
    MemoryRegionClass parent_class = {};
    IOMMUTLBEntry (*translate)(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag,
                               int iommu_idx) = nullptr;
    uint64_t (*get_min_page_size)(IOMMUMemoryRegion *iommu) = nullptr;
    // Returns a status and takes errp, so the IOMMU can refuse a kind of notification it cannot
    // deliver.
    int (*notify_flag_changed)(IOMMUMemoryRegion *iommu, IOMMUNotifierFlag old_flags,
                               IOMMUNotifierFlag new_flags, Error **errp) = nullptr;
    void (*replay)(IOMMUMemoryRegion *iommu, IOMMUNotifier *notifier) = nullptr;
    int (*get_attr)(IOMMUMemoryRegion *iommu, enum IOMMUMemoryRegionAttr attr,
                    void *data) = nullptr;
    int (*attrs_to_index)(IOMMUMemoryRegion *iommu, MemTxAttrs attrs) = nullptr;
    int (*num_indexes)(IOMMUMemoryRegion *iommu) = nullptr;
};

// The IOMMU region at the end of MR's alias chain, or null.
static inline IOMMUMemoryRegion *memory_region_get_iommu(MemoryRegion *mr)
{
    // The region must not be null. An alias's own is_iommu is not looked at; what counts is the
    // region at the end.
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->is_iommu ? (IOMMUMemoryRegion *)mr : nullptr;
}

// Makes no type check, so the caller must already know that this is an IOMMU region, for instance
// from a non-null memory_region_get_iommu.
static inline IOMMUMemoryRegionClass *memory_region_get_iommu_class_nocheck(
    IOMMUMemoryRegion *iommu_mr)
{
    return (IOMMUMemoryRegionClass *)object_get_class(OBJECT(iommu_mr));
}

// ---- Sections, flat ranges and views ---------------------------------------------

struct MemoryRegionSection {
    // A section is a stretch of one region as seen in an address space: for n below size, byte
    // offset_within_region + n of the region appears at offset_within_address_space + n. Copying
    // the struct takes no reference on mr or fv, so code that keeps a copy beyond its RCU read
    // section must hold the region by other means.
    Int128 size = 0;
    MemoryRegion *mr = nullptr;
    FlatView *fv = nullptr;
    hwaddr offset_within_region = 0;
    hwaddr offset_within_address_space = 0;
    bool readonly = false;
    bool nonvolatile = false;
    bool unmergeable = false;
    // Field by field, every field.
    bool operator==(const MemoryRegionSection &) const = default;
};

// Looks at the region and not at the size: a default-built section is empty, while a section of
// io_mem_unassigned is not, though nothing is mapped there.
static inline bool memory_region_section_is_empty(const MemoryRegionSection *s)
{
    return s->mr == nullptr;
}

// One piece of a region in a view. The attributes are stored here as well as in the region, so
// ranges of an old and a new view can be compared even after the region has changed, and a
// difference in one attribute alone makes them unequal.
struct FlatRange {
    MemoryRegion *mr = nullptr;
    hwaddr offset_in_region = 0;
    AddrRange addr = {};
    uint8_t dirty_log_mask = 0;
    bool romd_mode = false;
    bool readonly = false;
    bool nonvolatile = false;
    bool unmergeable = false;
    // Field by field, every field.
    bool operator==(const FlatRange &) const = default;
};

struct FlatView {
    // Lets the freeing of the view wait until readers that found it without taking a reference
    // have left their RCU read sections.
    struct rcu_head rcu = {};
    unsigned ref = 0;
    FlatRange *ranges = nullptr;
    // Ranges in use; nr_allocated is the room in the array, so nr must not exceed it.
    unsigned nr = 0;
    unsigned nr_allocated = 0;
    // The lookup map for the same ranges, owned by the view and valid for as long as it is.
    AddressSpaceDispatch *dispatch = nullptr;
    MemoryRegion *root = nullptr;
};

typedef bool (*flatview_cb)(Int128 start, Int128 len, const MemoryRegion *mr,
                            hwaddr offset_in_region, void *opaque);

// ---- Listeners and address spaces -----------------------------------------------

struct MemoryListener {
    void (*begin)(MemoryListener *listener) = nullptr;
    void (*commit)(MemoryListener *listener) = nullptr;
    void (*region_add)(MemoryListener *listener, MemoryRegionSection *section) = nullptr;
    void (*region_del)(MemoryListener *listener, MemoryRegionSection *section) = nullptr;
    void (*region_nop)(MemoryListener *listener, MemoryRegionSection *section) = nullptr;
    // Both values are masks of dirty-logging clients, so a listener can tell what was added: old 1
    // and new 5 mean that bit 2, DIRTY_MEMORY_MIGRATION, has just come on.
    void (*log_start)(MemoryListener *listener, MemoryRegionSection *section, int old_val,
                      int new_val) = nullptr;
    void (*log_stop)(MemoryListener *listener, MemoryRegionSection *section, int old_val,
                     int new_val) = nullptr;
    void (*log_sync)(MemoryListener *listener, MemoryRegionSection *section) = nullptr;
    void (*log_sync_global)(MemoryListener *listener, bool last_stage) = nullptr;
    void (*log_clear)(MemoryListener *listener, MemoryRegionSection *section) = nullptr;
    // The one listener hook with a result: false with errp set reports that tracking could not be
    // started.
    bool (*log_global_start)(MemoryListener *listener, Error **errp) = nullptr;
    void (*log_global_stop)(MemoryListener *listener) = nullptr;
    void (*log_global_after_sync)(MemoryListener *listener) = nullptr;
    void (*eventfd_add)(MemoryListener *listener, MemoryRegionSection *section,
                        bool match_data, uint64_t data, EventNotifier *e) = nullptr;
    void (*eventfd_del)(MemoryListener *listener, MemoryRegionSection *section,
                        bool match_data, uint64_t data, EventNotifier *e) = nullptr;
    void (*coalesced_io_add)(MemoryListener *listener, MemoryRegionSection *section,
                             hwaddr addr, hwaddr len) = nullptr;
    void (*coalesced_io_del)(MemoryListener *listener, MemoryRegionSection *section,
                             hwaddr addr, hwaddr len) = nullptr;
    unsigned priority = 0;
    const char *name = nullptr;
    AddressSpace *address_space = nullptr;
    // Two links let the listener sit on two lists at once; link_as is for the listeners of its
    // address space. A listener therefore serves one address space at a time.
    ZTAILQ_ENTRY(MemoryListener) link = {};
    ZTAILQ_ENTRY(MemoryListener) link_as = {};
};

typedef struct AddressSpaceMapClient AddressSpaceMapClient;

struct AddressSpace {
    struct rcu_head rcu = {};
    char *name = nullptr;
    MemoryRegion *root = nullptr;
    // Replaced as a whole when the map changes, not edited in place, so a reader that loaded the
    // old pointer keeps a consistent map until its read section ends. Load it with
    // address_space_to_flatview.
    FlatView *current_map = nullptr;
    int ioeventfd_nb = 0;
    MemoryRegionIoeventfd *ioeventfds = nullptr;
    int ioeventfd_notifiers = 0;
    ZTAILQ_HEAD(, MemoryListener) listeners = {};
    ZTAILQ_ENTRY(AddressSpace) address_spaces_link = {};
    // The limit on memory lent out as bounce buffers by address_space_map; bounce_buffer_size is
    // the amount in use now. A caller that could not map can register a map client and try again
    // when notified.
    size_t max_bounce_buffer_size = 0;
    size_t bounce_buffer_size = 0;
    ZuvoMutex map_client_list_lock = {};
    ZLIST_HEAD(, AddressSpaceMapClient) map_client_list = {};
};

// ---- Initialisation ------------------------------------------------------------

void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size);
// The opaque pointer is handed back to the callbacks as given, so what it points to must live as
// long as the region can be accessed.
void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                           void *opaque, const char *name, uint64_t size);
bool memory_region_init_ram_flags_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                            uint64_t size, uint32_t ram_flags, Error **errp);
bool memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
bool memory_region_init_ram_guest_memfd_private(MemoryRegion *mr, Object *owner,
                                                const char *name, uint64_t size, Error **errp);
// size is the length in use at first and max_size the most it may grow to, so size must not be
// above max_size. The resized callback receives the new length and the host address.
bool memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size,
                                       void (*resized)(const char *, uint64_t length,
                                                       void *host),
                                       Error **errp);
// The caller supplies the host memory, which must be at least size bytes long and stay valid while
// the region is in use. There is no allocation to fail, hence no result or errp.
void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                uint64_t size, void *ptr);
void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr);
bool memory_region_init_ram_from_fd(MemoryRegion *mr, Object *owner, const char *name,
                                    uint64_t size, uint32_t ram_flags, int fd,
                                    uint64_t offset, Error **errp);
bool memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
// Takes ops as well as allocating memory, because in romd mode reads come straight from the memory
// while writes go to the callbacks. memory_region_rom_device_set_romd switches the mode.
bool memory_region_init_rom_device(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                                   void *opaque, const char *name, uint64_t size,
                                   Error **errp);
void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name,
                              MemoryRegion *orig, hwaddr offset, uint64_t size);
// The initialisation every kind shares, after the object exists.
void memory_region_do_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size);

// ---- Tree and attributes ---------------------------------------------------------

void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion);
// Siblings may cover the same addresses here, and the one with the higher priority is seen: a
// window at priority 1 hides RAM at priority 0 beneath it.
void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset,
                                         MemoryRegion *subregion, int priority);
// mr has to be the container the subregion is in now.
void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion);
// Hides or shows the region but keeps its place in the tree, so it can come back without being
// added again.
void memory_region_set_enabled(MemoryRegion *mr, bool enabled);
void memory_region_set_size(MemoryRegion *mr, uint64_t size);
void memory_region_set_address(MemoryRegion *mr, hwaddr addr);
void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset);
void memory_region_set_readonly(MemoryRegion *mr, bool readonly);
void memory_region_set_nonvolatile(MemoryRegion *mr, bool nonvolatile);
void memory_region_set_unmergeable(MemoryRegion *mr, bool unmergeable);
void memory_region_rom_device_set_romd(MemoryRegion *mr, bool romd_mode);
void memory_region_enable_lockless_io(MemoryRegion *mr);
void memory_region_set_skip_iommu_map(MemoryRegion *mr, bool skip);
bool memory_region_skip_iommu_map(MemoryRegion *mr);

// ---- Queries -----------------------------------------------------------------------

uint64_t memory_region_size(MemoryRegion *mr);
const char *memory_region_name(const MemoryRegion *mr);
Object *memory_region_owner(MemoryRegion *mr);
bool memory_region_is_mapped(MemoryRegion *mr);
uint64_t memory_region_get_alignment(const MemoryRegion *mr);
bool memory_region_is_ram_device(MemoryRegion *mr);
// A property of the region's RAM block, set when the block is created through RAM_PROTECTED.
bool memory_region_is_protected(MemoryRegion *mr);
bool memory_region_has_guest_memfd_private(MemoryRegion *mr);
RamDiscardManager *memory_region_get_ram_discard_manager(MemoryRegion *mr);
// Also true for a ROM, which is ram with readonly set, so code that is about to write has to look
// at readonly too.
static inline bool memory_region_is_ram(MemoryRegion *mr) { return mr->ram; }
// False for a ROM device that has been switched out of romd mode: its reads then have to go
// through the callbacks.
static inline bool memory_region_is_romd(MemoryRegion *mr)
{
    return mr->rom_device && mr->romd_mode;
}
// Follows aliases, unlike memory_region_is_ram and memory_region_is_rom, which look at the given
// region alone.
static inline bool memory_region_is_iommu(MemoryRegion *mr)
{
    return memory_region_get_iommu(mr) != nullptr;
}
static inline bool memory_region_is_rom(MemoryRegion *mr) { return mr->ram && mr->readonly; }
static inline bool memory_region_is_nonvolatile(MemoryRegion *mr) { return mr->nonvolatile; }
// The listing's word for the region's kind ("ram", "rom", "romd", "ramd",
// "i/o", "container").
const char *memory_region_type(MemoryRegion *mr);

// A reference on the region's owner; a region without one (most RAM) takes
// none.  The test is inline: buffer maps take and drop one per piece.
void memory_region_ref_owner(MemoryRegion *mr);
void memory_region_unref_owner(MemoryRegion *mr);
// Null is accepted, so callers need no test of their own. Without an owner nothing keeps the
// region alive on the caller's behalf.
static inline void memory_region_ref(MemoryRegion *mr)
{
    if (mr && mr->owner) {
        memory_region_ref_owner(mr);
    }
}
// If this drops the owner's last reference the region can go with it, so do not use mr afterwards.
static inline void memory_region_unref(MemoryRegion *mr)
{
    if (mr && mr->owner) {
        memory_region_unref_owner(mr);
    }
}
// N references at once, for N pieces of one region (N may be 0): one
// atomic operation on the owner instead of N.
void memory_region_ref_owner_n(MemoryRegion *mr, unsigned int n);
void memory_region_unref_owner_n(MemoryRegion *mr, unsigned int n);
// The references are ordinary ones: three taken here with n = 3 may be dropped by three single
// unrefs or by one memory_region_unref_n with 3.
static inline void memory_region_ref_n(MemoryRegion *mr, unsigned int n)
{
    if (mr && mr->owner && n) {
        memory_region_ref_owner_n(mr, n);
    }
}
static inline void memory_region_unref_n(MemoryRegion *mr, unsigned int n)
{
    if (mr && mr->owner && n) {
        memory_region_unref_owner_n(mr, n);
    }
}

// ---- RAM forwards ------------------------------------------------------------------

void *memory_region_get_ram_ptr(MemoryRegion *mr);
// A position in the RAM address space shared by the RAM blocks, not a guest physical address.
ram_addr_t memory_region_get_ram_addr(MemoryRegion *mr);
// The reverse of memory_region_get_ram_ptr: a host pointer goes in, the region and the offset
// inside it come out.
MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset);
// Meant for a region made by memory_region_init_resizeable_ram, up to its max_size. A failure
// shows in errp alone, as nothing is returned.
void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp);
void memory_region_msync(MemoryRegion *mr, hwaddr addr, hwaddr size);
void memory_region_writeback(MemoryRegion *mr, hwaddr addr, hwaddr size);
int memory_region_get_fd(MemoryRegion *mr);

// ---- Access --------------------------------------------------------------------------

MemTxResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                        MemOp op, MemTxAttrs attrs);
// The address is an offset in mr, and op carries both the width and the byte order of data.
// Callers outside the BZL use prepare_mmio_access first, which takes the lock when the region
// needs it.
MemTxResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                         MemOp op, MemTxAttrs attrs);
bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write,
                                MemTxAttrs attrs);

// ---- Lookup --------------------------------------------------------------------------

MemoryRegionSection memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size);
bool memory_region_present(MemoryRegion *container, hwaddr addr);
// Gives a heap copy that can outlive the original section; release it with
// memory_region_section_free_copy.
MemoryRegionSection *memory_region_section_new_copy(MemoryRegionSection *s);
void memory_region_section_free_copy(MemoryRegionSection *s);

// ---- Flat views ------------------------------------------------------------------------

FlatView *generate_memory_topology(MemoryRegion *mr);
FlatView *flatview_new(MemoryRegion *mr_root);
// Can fail: a reader may find a view whose count has already reached zero. On false no reference
// was taken, and the caller has to load the current view again.
bool flatview_ref(FlatView *view);
void flatview_unref(FlatView *view);
void flatview_destroy(FlatView *view);
// Returns the view with a reference that the caller drops with flatview_unref, so it can be used
// outside an RCU read section.
FlatView *address_space_get_flatview(AddressSpace *as);
void flatview_for_each_range(FlatView *fv, flatview_cb cb, void *opaque);
// The root that views are shared by: address spaces whose roots reduce to the same region can use
// one view instead of building equal ones.
MemoryRegion *memory_region_get_flatview_root(MemoryRegion *mr);
void flatviews_init(void);
// The view of the root MR held in the table of the last rebuild, or null.
FlatView *flatviews_lookup(MemoryRegion *mr);
// Releases the table of views; the next flatviews_init starts a new one.
void flatviews_reset(void);

static inline FlatView *address_space_to_flatview(AddressSpace *as)
{
    // No reference is taken, so the caller stays in an RCU read section while using the view. Two
    // calls may return different views; load it once for work that needs one consistent map.
    return zatomic_rcu_read(&as->current_map);
}

// ---- Transactions, address spaces and listeners ---------------------------------------

void memory_region_transaction_begin(void);
// Pairs nest. With depth 2 the first commit merely brings it to 1; the outermost one rebuilds the
// views and informs the listeners, so several changes between begin and commit appear as one.
void memory_region_transaction_commit(void);
extern unsigned memory_region_transaction_depth;

void address_space_init(AddressSpace *as, MemoryRegion *root, const char *name);
// Readers may still be using the address space, so its final teardown can wait for an RCU grace
// period; the struct must stay in place until then.
void address_space_destroy(AddressSpace *as);
// For an address space allocated on the heap, whose struct is to be freed as well.
void address_space_destroy_free(AddressSpace *as);
void address_space_remove_listeners(AddressSpace *as);

void memory_listener_register(MemoryListener *listener, AddressSpace *as);
// Call this before the listener's memory goes away, because the lists run through the struct
// itself.
void memory_listener_unregister(MemoryListener *listener);

// ---- ioeventfds and coalesced MMIO ---------------------------------------------------------

void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
// Adding returns no handle, so the event is found again by its values: pass the same address,
// size, match_data, data and notifier as were given when it was added.
void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
void memory_region_set_coalescing(MemoryRegion *mr);
// Marks one span of the region, where memory_region_set_coalescing covers the whole of it.
void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size);
void memory_region_clear_coalescing(MemoryRegion *mr);
void memory_region_set_flush_coalesced(MemoryRegion *mr);
void memory_region_clear_flush_coalesced(MemoryRegion *mr);

// ---- Dirty logging -------------------------------------------------------------------------

bool zuvo_ram_is_migratable(RAMBlock *rb);
// The clients that log writes to MR: its own (VGA), migration while global
// tracking runs, and the code generator for every RAM region.  Inline:
// every DMA write and every cached-ring store asks.
static inline uint8_t memory_region_get_dirty_log_mask(MemoryRegion *mr)
{
    uint8_t mask = mr->dirty_log_mask;
    RAMBlock *rb = mr->ram_block;
    // With tracking on, migratable RAM and IOMMU regions gain the migration bit. An IOMMU region
    // has no block of its own but leads to RAM, whereas a device region without a block has
    // nothing to log. Any tracking reason sets this bit, not migration alone.
    if (global_dirty_tracking &&
        ((rb && zuvo_ram_is_migratable(rb)) || (!rb && memory_region_is_iommu(mr)))) {
        mask |= (1 << DIRTY_MEMORY_MIGRATION);
    }
    // Code translated from guest RAM becomes stale when its bytes are overwritten, so writes have
    // to be noticed while the translator is in use. For migratable RAM with its VGA bit set and
    // tracking on, the result is 1 | 4 | 2 = 7.
    if (tcg_allowed && rb) {
        mask |= (1 << DIRTY_MEMORY_CODE);
    }
    return mask;
}
bool memory_region_is_logging(MemoryRegion *mr, uint8_t client);
// client is a bit position such as DIRTY_MEMORY_VGA, not a mask.
void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client);
void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size);
void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client);
// Taking the copy and clearing the bits go together, so a write that comes later marks the page
// for the next snapshot and is not lost. Query the result with memory_region_snapshot_get_dirty.
DirtyBitmapSnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                            hwaddr size, unsigned client);
bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtyBitmapSnapshot *snap, hwaddr addr,
                                      hwaddr size);
void memory_region_sync_dirty_bitmap(MemoryRegion *mr, bool last_stage);
void memory_region_clear_dirty_bitmap(MemoryRegion *mr, hwaddr start, hwaddr len);

// Global dirty tracking for the reasons in FLAGS.  A stop while the
// machine is stopped takes effect when it next runs, unless a start of the
// same reasons comes first.
bool memory_global_dirty_log_start(unsigned int flags, Error **errp);
// The reasons are independent bits: with migration and dirty rate both active (1 | 2 = 3),
// stopping migration leaves 2, and tracking goes on.
void memory_global_dirty_log_stop(unsigned int flags);
void memory_global_dirty_log_sync(bool last_stage);
void memory_global_after_dirty_log_sync(void);

// ---- Listing ---------------------------------------------------------------------------------

void mtree_info(bool flatview, bool dispatch_tree, bool owner, bool disabled);

// ---- Physical-address dispatch map ------------------------------------------------------------

// The region every unmapped address resolves to; memory start-up initialises it.
extern MemoryRegion io_mem_unassigned;

// A map is built in order: create it, add the view's sections with flatview_add_to_dispatch, then
// compact it, and only then look addresses up.
AddressSpaceDispatch *address_space_dispatch_new(FlatView *fv);
void flatview_add_to_dispatch(FlatView *fv, MemoryRegionSection *section);
void address_space_dispatch_compact(AddressSpaceDispatch *d);
void address_space_dispatch_free(AddressSpaceDispatch *d);
void mtree_print_dispatch(AddressSpaceDispatch *d, MemoryRegion *root);

// The section belongs to the map, so the pointer is good for as long as the view that owns the
// map. An unmapped address yields the section of io_mem_unassigned.
MemoryRegionSection *phys_page_find(AddressSpaceDispatch *d, hwaddr addr);
// *plen goes in as the wanted length and may come back shorter: with 0x800 bytes of RAM left in
// the section, a request for 0x1000 becomes 0x800, and the caller loops for the rest. *xlat
// receives the offset inside the region.
MemoryRegionSection *address_space_translate_internal(AddressSpaceDispatch *d, hwaddr addr,
                                                      hwaddr *xlat, hwaddr *plen,
                                                      bool resolve_subpage);
// Returns the section by value, because following an IOMMU can end in another address space,
// reported through target_as, and narrow the result to part of a section.
MemoryRegionSection flatview_do_translate(FlatView *fv, hwaddr addr, hwaddr *xlat,
                                          hwaddr *plen_out, hwaddr *page_mask_out,
                                          bool is_write, bool is_mmio,
                                          AddressSpace **target_as, MemTxAttrs attrs);
// Takes no reference on the region it returns, so the caller uses it inside its RCU read section
// or calls memory_region_ref.
MemoryRegion *flatview_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *plen,
                                 bool is_write, MemTxAttrs attrs);
// Follows IOMMU regions from IOMMU_MR, starting at *XLAT, to the final
// section; a denied permission gives a section of io_mem_unassigned.
MemoryRegionSection address_space_translate_iommu(IOMMUMemoryRegion *iommu_mr, hwaddr *xlat,
                                                  hwaddr *plen_out, hwaddr *page_mask_out,
                                                  bool is_write, bool is_mmio,
                                                  AddressSpace **target_as, MemTxAttrs attrs);
// The section for a software TLB fill of the vCPU's address space ASIDX;
// *PROT loses the bits an IOMMU on the way denies.
MemoryRegionSection *address_space_translate_for_iotlb(CPUState *cpu, int asidx, hwaddr addr,
                                                       hwaddr *xlat, hwaddr *plen,
                                                       MemTxAttrs attrs, int *prot);
IOMMUTLBEntry address_space_get_iotlb_entry(AddressSpace *as, hwaddr addr, bool is_write,
                                            MemTxAttrs attrs);

static inline AddressSpaceDispatch *flatview_to_dispatch(FlatView *fv) { return fv->dispatch; }

// ---- Reads and writes of a view (guest memory access; the subpage containers forward
// through them) ---------------------------------------------------------------------------------

MemTxResult flatview_read(FlatView *fv, hwaddr addr, MemTxAttrs attrs, void *buf, hwaddr len);
// Works on the view it is given, so a transfer that spans several regions sees one memory map from
// start to end, even if a commit publishes a new view meanwhile.
MemTxResult flatview_write(FlatView *fv, hwaddr addr, MemTxAttrs attrs, const void *buf,
                           hwaddr len);
// Asks about the whole range without touching the memory or the devices behind it.
bool flatview_access_valid(FlatView *fv, hwaddr addr, hwaddr len, bool is_write,
                           MemTxAttrs attrs);
