// The "acpi-erst" device: error records kept in slots of a memory backend,
// copied to and from a guest-visible exchange buffer by the serialization
// actions the ERST table describes. The backend's header and map come from
// the backend itself, which can arrive with loaded state: every field of it
// is checked before it places a copy, and every record length read from
// the guest or the backend is checked against the room it must fit in.
#include "util/osdep.h"
#include "hw/acpi/erst.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/zdev-properties.h"
#include "hw/pci/pci.h"
#include "migration/vmstate-ram.h"
#include "migration/vmstate.h"
#include "system/hostmem.h"
#include "system/memory.h"
#include "trace/trace-hw_acpi.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/module.h"

#define ERST_STORE_VERSION 0x0100
#define ERST_HEADER_BYTES 24
#define ERST_MIN_RECORD_SIZE 4096
// A CPER record: its length at byte 20, its identifier at byte 96.
#define CPER_LENGTH_OFFSET 20
#define CPER_ID_OFFSET 96
// The shortest record accepted reaches past the identifier, which ends at byte 104. Once this many
// bytes are known to fit, both the length and the identifier can be read without leaving the
// buffer.
#define CPER_MIN_LENGTH 128
#define ERST_EXECUTE_TIMINGS 0x000000640000000Aull

// Every field is kept little-endian in the backend, so accesses go through the GUINT conversions.
// The layout outlives the process and travels with the backend, so a changed field would misread
// stores that already exist.
struct [[gnu::packed]] ERSTStorageHeader {
    uint64_t magic;
    uint32_t record_size;
    // Byte offset of the first slot that may hold a record, always a multiple of record_size in a
    // header that passed the check.
    uint32_t storage_offset;
    uint16_t version;
    uint16_t reserved;
    uint32_t record_count;
    uint64_t map[]; // per slot, the identifier stored there; 0 = free
};
// The fields add up to 8 + 4 + 4 + 2 + 2 + 4 = 24 bytes; the flexible map adds nothing to sizeof
// and starts right behind them.
static_assert(sizeof(ERSTStorageHeader) == ERST_HEADER_BYTES);

// Ties together three memories: the register window, the exchange buffer the guest fills or reads,
// and the backend that keeps the records. The plain fields are the guest's half-finished request,
// most of them migrated.
struct ERSTDeviceState {
    PCIDevice parent_obj = {};
    HostMemoryBackend *hostmem = nullptr;
    MemoryRegion *hostmem_mr = nullptr;
    uint32_t storage_size = 0;
    // Used only to format a blank backend. Once a header exists, its own record_size rules and
    // this property is not consulted.
    uint32_t default_record_size = 0;
    MemoryRegion iomem_mr = {};
    MemoryRegion exchange_mr = {};
    // The action remembered by the last BEGIN or END write; nothing runs until EXECUTE arrives.
    uint8_t operation = 0;
    // Nonzero only inside EXECUTE, which completes within the register write, so a later
    // CHECK_BUSY reads 0.
    uint8_t busy_status = 0;
    uint8_t command_status = 0;
    // Where in the exchange buffer the record starts. The guest's value is stored as given and
    // compared with the buffer size when a read or write runs.
    uint32_t record_offset = 0;
    uint64_t reg_action = 0;
    uint64_t reg_value = 0;
    uint64_t record_identifier = 0;
    // Points straight into the backend's memory, so a change made through it is a change to the
    // store itself.
    ERSTStorageHeader *header = nullptr;
    uint32_t first_record_index = 0;
    // One past the last slot: loops run while the index is below it.
    uint32_t last_record_index = 0;
    // Cursor of the guest's walk through the identifiers. It may equal last_record_index after the
    // final slot was returned.
    uint32_t next_record_index = 0;
};

DECLARE_INSTANCE_CHECKER(ERSTDeviceState, ACPIERST, TYPE_ACPI_ERST)

// ---- The storage header ----------------------------------------------------------------

static uint32_t header_map_end(uint32_t slots)
{
    // The sum cannot wrap: storage is below 4 GiB and slots are at least 4096 bytes, so there are
    // at most 1048575 of them and the map ends by byte 8388624.
    return ERST_HEADER_BYTES + 8 * slots;
}

// Checks a header against the backend (and, after a load, against the
// exchange buffer of EXCHANGE_SIZE bytes, 0 at realize) and derives the
// slot range; false with ERRP set when it cannot be used.
static bool erst_check_header(ERSTDeviceState *s, uint32_t exchange_size, Error **errp)
{
    ERSTStorageHeader *h = s->header;
    uint32_t record_size = GUINT32_FROM_LE(h->record_size);
    // The size is a divisor further down, so zero has to be turned away first. After a load it
    // must also equal the exchange buffer, because that buffer's size bounds the copies while this
    // field sets the distance between slots.
    if (record_size < ERST_MIN_RECORD_SIZE || !is_power_of_2(record_size) ||
        (exchange_size && record_size != exchange_size)) {
        error_setg(errp, "ERST record_size %u is invalid", record_size);
        return false;
    }
    uint32_t storage_offset = GUINT32_FROM_LE(h->storage_offset);
    if (GUINT64_FROM_LE(h->magic) != ERST_STORE_MAGIC || storage_offset % record_size ||
        GUINT16_FROM_LE(h->version) != ERST_STORE_VERSION || h->reserved) {
        error_setg(errp, "ERST backend storage header is invalid");
        return false;
    }
    // A partial slot at the end would let a full-size copy run past the backend.
    if (!s->storage_size || s->storage_size % record_size) {
        error_setg(errp, "ACPI ERST requires storage size be multiple of record size (%uKiB)",
                   uint32_t(record_size / KiB));
        return false;
    }
    // Counts all slots, including those the header and map cover, since the map is indexed by
    // absolute slot number. With 16 MiB and 4096-byte records, last is 4096 and the map ends at 24
    // + 32768 = 32792; rounded up to 36864, that makes slot 9 the first usable one.
    uint32_t last = s->storage_size / record_size;
    uint32_t first = storage_offset / record_size;
    // The slots must lie after the whole map and inside the backend, and
    // the count and the cursor inside them.
    if (storage_offset < header_map_end(last) || storage_offset >= s->storage_size ||
        GUINT32_FROM_LE(h->record_count) > last - first ||
        (exchange_size && (s->next_record_index < first || s->next_record_index > last ||
                           s->record_offset > exchange_size))) {
        error_setg(errp, "ERST backend storage header is invalid");
        return false;
    }
    // The range is stored only after every check passed, so the loops over slots can rely on first
    // being at least 1 and last lying at the end of the backend.
    s->first_record_index = first;
    s->last_record_index = last;
    return true;
}

static uint32_t record_size(ERSTDeviceState *s)
{
    return GUINT32_FROM_LE(s->header->record_size);
}

static uint8_t *slot_ptr(ERSTDeviceState *s, uint32_t index)
{
    // The index is widened before the multiplication, so the byte offset is computed in size_t.
    return reinterpret_cast<uint8_t *>(s->header) + size_t(index) * record_size(s);
}

static uint64_t map_get(ERSTDeviceState *s, uint32_t index)
{
    return GUINT64_FROM_LE(s->header->map[index]);
}

static void map_set(ERSTDeviceState *s, uint32_t index, uint64_t id)
{
    s->header->map[index] = GUINT64_TO_LE(id);
}

static uint32_t record_count(ERSTDeviceState *s)
{
    return GUINT32_FROM_LE(s->header->record_count);
}

static void set_record_count(ERSTDeviceState *s, uint32_t n)
{
    s->header->record_count = GUINT32_TO_LE(n);
}

// The slot holding ID, or 0 (never a usable slot: slot 0 holds the header).
static uint32_t lookup(ERSTDeviceState *s, uint64_t id)
{
    uint32_t count = record_count(s);
    if (!count) {
        return 0;
    }
    // Counts occupied slots that hold other identifiers, so the scan can stop early. With a count
    // of 2 and other records in slots 1 and 4, it gives up at slot 4 and leaves the rest of the
    // map unread.
    uint32_t passed = 0;
    for (uint32_t i = s->first_record_index; i < s->last_record_index; i++) {
        uint64_t here = map_get(s, i);
        if (here == id) {
            return i;
        }
        if (here != ERST_UNSPECIFIED_ID && ++passed >= count) {
            break;
        }
    }
    return 0;
}

// The identifier of the first occupied slot from the cursor, moving the
// cursor past it; all ones (and the cursor back at the start) when none.
static uint64_t next_identifier(ERSTDeviceState *s, bool from_start)
{
    if (from_start) {
        s->next_record_index = s->first_record_index;
    }
    if (record_count(s)) {
        for (uint32_t i = s->next_record_index; i < s->last_record_index; i++) {
            uint64_t id = map_get(s, i);
            if (id != ERST_UNSPECIFIED_ID) {
                // The cursor goes one past the slot returned, so the next call continues behind it
                // rather than repeating it.
                s->next_record_index = i + 1;
                return id;
            }
        }
    }
    s->next_record_index = s->first_record_index;
    return ERST_EMPTY_ID;
}

// Borrows next_identifier for the search but restores the cursor, so a read that needs a default
// record does not disturb the guest's own enumeration.
static uint64_t first_identifier(ERSTDeviceState *s)
{
    uint32_t keep = s->next_record_index;
    uint64_t id = next_identifier(s, true);
    s->next_record_index = keep;
    return id;
}

// ---- Operations ------------------------------------------------------------------------

static uint8_t *exchange(ERSTDeviceState *s)
{
    return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->exchange_mr));
}

// Equal to the slot size, since realize creates the buffer from the header's record_size and a
// load checks the two against each other.
static uint32_t exchange_size(ERSTDeviceState *s)
{
    return uint32_t(memory_region_size(&s->exchange_mr));
}

static uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    // The guest may choose any record offset, so the field can be unaligned; memcpy reads it
    // without needing alignment.
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}

static uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}

static uint32_t cper_length(const uint8_t *record)
{
    return load_le32(record + CPER_LENGTH_OFFSET);
}

// Stores the record at record_offset under the identifier it carries itself; record_identifier
// plays no part here.
static uint8_t write_erst_record(ERSTDeviceState *s)
{
    uint32_t size = exchange_size(s);
    // Comparing against the difference avoids adding to a guest value that could wrap, and the
    // buffer is at least 4096 bytes, so the subtraction cannot go below zero. With 8192 bytes the
    // highest offset accepted is 8064.
    if (s->record_offset > size - CPER_MIN_LENGTH) {
        return ERST_STATUS_FAILED;
    }
    const uint8_t *record = exchange(s) + s->record_offset;
    // The buffer is guest memory and may change at any moment. The length is read once, and the
    // same copy of it is checked and then used for the memcpy.
    uint32_t len = cper_length(record);
    uint64_t id = load_le64(record + CPER_ID_OFFSET);
    // The two reserved identifiers cannot be stored: zero in the map would mark the slot as free,
    // and all ones is the answer for no more records.
    if (len < CPER_MIN_LENGTH || len > size - s->record_offset || id == ERST_UNSPECIFIED_ID ||
        id == ERST_EMPTY_ID) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup(s, id);
    // A known identifier reuses its slot, so the record is replaced and the count stays as it is.
    // Only a new identifier needs a free slot.
    if (!index) {
        for (uint32_t i = s->first_record_index; i < s->last_record_index; i++) {
            if (map_get(s, i) == ERST_UNSPECIFIED_ID) {
                index = i;
                break;
            }
        }
        if (!index) {
            return ERST_STATUS_NOT_ENOUGH_SPACE;
        }
        // Counted only when a free slot is taken, which keeps the count equal to the occupied map
        // entries that lookup relies on.
        set_record_count(s, record_count(s) + 1);
    }
    uint8_t *slot = slot_ptr(s, index);
    memcpy(slot, record, len);
    // Overwrites the rest of the slot so nothing of a longer, older record remains. A 200-byte
    // record in an 8192-byte slot is followed by 7992 bytes of 0xff.
    memset(slot + len, 0xff, size - len);
    map_set(s, index, id);
    return ERST_STATUS_SUCCESS;
}

static uint8_t read_erst_record(ERSTDeviceState *s)
{
    if (!record_count(s)) {
        return ERST_STATUS_STORE_EMPTY;
    }
    // An unspecified identifier means the first stored record. The choice is written back, so a
    // following read or clear refers to that same record.
    if (s->record_identifier == ERST_UNSPECIFIED_ID) {
        s->record_identifier = first_identifier(s);
    }
    uint32_t size = exchange_size(s);
    if (s->record_identifier == ERST_EMPTY_ID || s->record_offset > size - CPER_MIN_LENGTH) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup(s, s->record_identifier);
    // The failed identifier is replaced by the first stored one, so a repeated read without a new
    // identifier returns a record that exists.
    if (!index) {
        s->record_identifier = first_identifier(s);
        return ERST_STATUS_NOT_FOUND;
    }
    const uint8_t *slot = slot_ptr(s, index);
    uint32_t len = cper_length(slot);
    // The length comes from the backend, which may have been loaded, so it is checked again here.
    // It must also fit behind the current offset, which can differ from the one used for writing.
    if (len < CPER_MIN_LENGTH || len > size - s->record_offset) {
        return ERST_STATUS_FAILED;
    }
    memcpy(exchange(s) + s->record_offset, slot, len);
    return ERST_STATUS_SUCCESS;
}

static uint8_t clear_erst_record(ERSTDeviceState *s)
{
    if (s->record_identifier == ERST_UNSPECIFIED_ID || s->record_identifier == ERST_EMPTY_ID) {
        return ERST_STATUS_FAILED;
    }
    uint32_t index = lookup(s, s->record_identifier);
    if (!index) {
        return ERST_STATUS_NOT_FOUND;
    }
    // Only the map entry is freed. The record's bytes stay in the slot until another record is
    // written there.
    map_set(s, index, ERST_UNSPECIFIED_ID);
    set_record_count(s, record_count(s) - 1);
    return ERST_STATUS_SUCCESS;
}

static uint8_t run_operation(ERSTDeviceState *s)
{
    switch (s->operation) {
    case ERST_ACTION_BEGIN_WRITE:
        return write_erst_record(s);
    case ERST_ACTION_BEGIN_READ:
        return read_erst_record(s);
    case ERST_ACTION_BEGIN_CLEAR:
        return clear_erst_record(s);
    // Both succeed without touching the store or the buffer.
    case ERST_ACTION_BEGIN_DUMMY_WRITE:
    case ERST_ACTION_END:
        return ERST_STATUS_SUCCESS;
    default:
        return ERST_STATUS_FAILED;
    }
}

// Runs one serialization action. Actions that take an argument find it in reg_value, so the guest
// must write the value register first; actions that return something leave it there to be read
// afterwards.
static void erst_action(ERSTDeviceState *s, uint64_t action)
{
    switch (action) {
    case ERST_ACTION_BEGIN_WRITE:
    case ERST_ACTION_BEGIN_READ:
    case ERST_ACTION_BEGIN_CLEAR:
    case ERST_ACTION_BEGIN_DUMMY_WRITE:
    case ERST_ACTION_END:
        s->operation = uint8_t(action);
        break;
    case ERST_ACTION_SET_RECORD_OFFSET:
        s->record_offset = uint32_t(s->reg_value);
        break;
    case ERST_ACTION_EXECUTE:
        // Only the low byte is compared. Any other value leaves both the store and the previous
        // command status alone.
        if (uint8_t(s->reg_value) == ERST_EXECUTE_MAGIC) {
            s->busy_status = 1;
            s->command_status = run_operation(s);
            s->busy_status = 0;
        }
        break;
    case ERST_ACTION_CHECK_BUSY:
        s->reg_value = s->busy_status;
        break;
    case ERST_ACTION_GET_COMMAND_STATUS:
        s->reg_value = s->command_status;
        break;
    case ERST_ACTION_GET_RECORD_IDENTIFIER:
        // Each query advances the cursor. The end is reported once as all ones, and the query
        // after that starts over from the first record.
        s->reg_value = next_identifier(s, false);
        s->command_status = ERST_STATUS_SUCCESS;
        break;
    case ERST_ACTION_SET_RECORD_IDENTIFIER:
        s->record_identifier = s->reg_value;
        break;
    case ERST_ACTION_GET_RECORD_COUNT:
        s->reg_value = record_count(s);
        break;
    case ERST_ACTION_GET_ERROR_LOG_RANGE:
        // BAR 1 is the exchange buffer, so the guest learns where to place and find records.
        s->reg_value = pci_get_bar_addr(PCI_DEVICE(s), 1);
        break;
    case ERST_ACTION_GET_ERROR_LOG_LENGTH:
        s->reg_value = record_size(s);
        break;
    case ERST_ACTION_GET_ERROR_LOG_ATTRIBUTES:
        s->reg_value = 0;
        break;
    case ERST_ACTION_GET_EXECUTE_TIMINGS:
        s->reg_value = ERST_EXECUTE_TIMINGS;
        break;
    default:
        break;
    }
}

// ---- Registers -------------------------------------------------------------------------

static uint64_t erst_reg_read(void *opaque, hwaddr addr, unsigned size)
{
    ERSTDeviceState *s = static_cast<ERSTDeviceState *>(opaque);
    uint64_t val = 0;
    switch (addr) {
    case ERST_REG_ACTION:
    case ERST_REG_ACTION + 4:
        // Offset 0 gives the register as it is and offset 4 shifts it by 32 bits, which yields the
        // high half.
        val = s->reg_action >> (8 * (addr - ERST_REG_ACTION));
        break;
    case ERST_REG_VALUE:
        val = size == 4 ? uint32_t(s->reg_value) : s->reg_value;
        break;
    case ERST_REG_VALUE + 4:
        val = s->reg_value >> 32;
        break;
    default:
        break;
    }
    if (size == 4) {
        val = uint32_t(val);
    }
    trace_acpi_erst_reg_read(addr, val, size);
    return val;
}

static void erst_reg_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    ERSTDeviceState *s = static_cast<ERSTDeviceState *>(opaque);
    trace_acpi_erst_reg_write(addr, val, size);
    switch (addr) {
    case ERST_REG_VALUE:
        if (size == 4) {
            // A 32-bit write replaces one half and keeps the other, so a 64-bit value can arrive
            // in two steps. Writing 0x55667788 here and 0x11223344 at offset 4 gives
            // 0x1122334455667788.
            s->reg_value = (s->reg_value & 0xffffffff00000000ull) | uint32_t(val);
        } else {
            s->reg_value = val;
        }
        break;
    case ERST_REG_VALUE + 4:
        s->reg_value = (s->reg_value & 0xffffffffull) | (uint64_t(uint32_t(val)) << 32);
        break;
    case ERST_REG_ACTION:
        // Only a 32-bit write starts an action, matching the 32-bit entries that build_erst emits
        // for this register.
        if (size == 4) {
            erst_action(s, uint32_t(val));
        }
        break;
    default:
        break;
    }
}

static const MemoryRegionOps erst_reg_ops = {
    .read = erst_reg_read,
    .write = erst_reg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---- Life ------------------------------------------------------------------------------

static void erst_realizefn(PCIDevice *pci_dev, Error **errp)
{
    ERSTDeviceState *s = ACPIERST(pci_dev);
    trace_acpi_erst_realizefn_in();
    if (!s->hostmem) {
        error_setg(errp, "'memdev' property is not set");
        return;
    }
    // A backend already in use would have a second owner writing over the header and slots.
    if (host_memory_backend_is_mapped(s->hostmem)) {
        g_autofree char *name = host_memory_backend_get_name(s->hostmem);
        error_setg(errp, "can't use already busy memdev: %s", name);
        return;
    }
    s->hostmem_mr = host_memory_backend_get_memory(s->hostmem);
    uint64_t size = memory_region_size(s->hostmem_mr);
    // Sizes are kept in 32 bits, so anything of 4 GiB or more is refused before the narrowing
    // below.
    if (size > UINT32_MAX) {
        error_setg(errp, "ACPI ERST requires storage size be multiple of record size (%uKiB)",
                   uint32_t(s->default_record_size / KiB));
        return;
    }
    s->storage_size = uint32_t(size);
    s->header = static_cast<ERSTStorageHeader *>(memory_region_get_ram_ptr(s->hostmem_mr));
    // A zero magic marks a blank backend, which is formatted here. The count and the map are not
    // written: zeros there already mean no records and free slots.
    if (size >= ERST_HEADER_BYTES && !s->header->magic) {
        uint32_t rs = s->default_record_size;
        // A record size of 0 must not be divided by. It still goes into the header, and
        // erst_check_header then refuses it.
        uint32_t slots = rs ? s->storage_size / rs : 0;
        s->header->magic = GUINT64_TO_LE(ERST_STORE_MAGIC);
        s->header->record_size = GUINT32_TO_LE(rs);
        s->header->version = GUINT16_TO_LE(ERST_STORE_VERSION);
        // The first slot starts at the next record boundary after the map. For 64 KiB and
        // 8192-byte records there are 8 slots, the map ends at byte 88 and the offset becomes
        // 8192, leaving 7 slots for records.
        s->header->storage_offset =
            GUINT32_TO_LE(rs ? uint32_t(ROUND_UP(uint64_t(header_map_end(slots)), rs)) : 0);
    }
    if (size < ERST_HEADER_BYTES) {
        error_setg(errp, "ERST backend storage header is invalid");
        return;
    }
    // There is no exchange buffer or guest state yet, so 0 skips the comparisons with them.
    if (!erst_check_header(s, 0, errp)) {
        return;
    }
    memory_region_init_io(&s->iomem_mr, OBJECT(pci_dev), &erst_reg_ops, s, TYPE_ACPI_ERST,
                          ERST_REG_VALUE + 8);
    pci_register_bar(pci_dev, 0, 0, &s->iomem_mr);
    Error *err = nullptr;
    memory_region_init_ram(&s->exchange_mr, OBJECT(pci_dev), "erst.exchange", record_size(s),
                           &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    pci_register_bar(pci_dev, 1, 0, &s->exchange_mr);
    vmstate_register_ram_global(s->hostmem_mr);
    // Done last, so that a realize that failed earlier has not marked the backend as taken.
    host_memory_backend_set_mapped(s->hostmem, true);
    trace_acpi_erst_realizefn_out(s->storage_size);
}

// Returns the request state and the cursor to their start. The records stay, since keeping them
// across resets is the purpose of the store.
static void erst_reset(DeviceState *dev)
{
    ERSTDeviceState *s = ACPIERST(dev);
    trace_acpi_erst_reset_in(record_count(s));
    s->operation = 0;
    s->busy_status = 0;
    s->command_status = ERST_STATUS_SUCCESS;
    s->record_identifier = ERST_UNSPECIFIED_ID;
    s->record_offset = 0;
    s->next_record_index = s->first_record_index;
    trace_acpi_erst_reset_out(record_count(s));
}

static bool erst_post_load(void *opaque, int, Error **errp)
{
    ERSTDeviceState *s = static_cast<ERSTDeviceState *>(opaque);
    s->header = static_cast<ERSTStorageHeader *>(memory_region_get_ram_ptr(s->hostmem_mr));
    trace_acpi_erst_post_load(s->header, GUINT32_FROM_LE(s->header->record_size));
    // The backend's content now comes from the source, so the check made at realize no longer
    // covers it. This call also derives first_record_index and last_record_index again, as they
    // are not in the migrated fields.
    return erst_check_header(s, exchange_size(s), errp);
}

// The function's configuration space comes first: without it the BARs
// would be unprogrammed on the destination and the guest's driver would
// reach nothing.
static const VMStateField erst_vmstate_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, ERSTDeviceState),
    VMSTATE_UINT8(operation, ERSTDeviceState),
    VMSTATE_UINT8(busy_status, ERSTDeviceState),
    VMSTATE_UINT8(command_status, ERSTDeviceState),
    VMSTATE_UINT32(record_offset, ERSTDeviceState),
    VMSTATE_UINT64(reg_action, ERSTDeviceState),
    VMSTATE_UINT64(reg_value, ERSTDeviceState),
    VMSTATE_UINT64(record_identifier, ERSTDeviceState),
    VMSTATE_UINT32(next_record_index, ERSTDeviceState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription erst_vmstate = {
    .name = "acpi-erst",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = erst_post_load,
    .fields = erst_vmstate_fields,
};

static const Property erst_properties[] = {
    DEFINE_PROP_LINK("memdev", ERSTDeviceState, hostmem, TYPE_MEMORY_BACKEND,
                     HostMemoryBackend *),
    DEFINE_PROP_UINT32("record_size", ERSTDeviceState, default_record_size, 8192),
};

static void erst_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    trace_acpi_erst_class_init_in();
    k->realize = erst_realizefn;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0012;
    k->revision = 0;
    k->class_id = 0x00ff;
    // The handler reads the count through the header pointer, so it depends on a successful
    // realize.
    device_class_set_legacy_reset(dc, erst_reset);
    dc->vmsd = &erst_vmstate;
    dc->user_creatable = true;
    dc->hotpluggable = false;
    device_class_set_props(dc, erst_properties);
    dc->desc = "ACPI Error Record Serialization Table (ERST) device";
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
    trace_acpi_erst_class_init_out();
}

static void erst_register_types(void)
{
    static const InterfaceInfo interfaces[] = {
        {INTERFACE_CONVENTIONAL_PCI_DEVICE},
        {},
    };
    static const TypeInfo erst_type_info = {
        .name = TYPE_ACPI_ERST,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(ERSTDeviceState),
        .class_init = erst_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&erst_type_info);
}

type_init(erst_register_types)

// ---- The table -------------------------------------------------------------------------

// Instructions of a serialization entry.
enum {
    INST_READ_REGISTER = 0,
    INST_READ_REGISTER_VALUE = 1,
    INST_WRITE_REGISTER = 2,
    INST_WRITE_REGISTER_VALUE = 3,
};

// Appends one 32-byte entry: 4 bytes of codes, a 12-byte register address, an 8-byte value and an
// 8-byte mask. build_erst derives the entry count from this size.
static void build_serialization_entry(GArray *t, uint8_t action, uint8_t instruction,
                                      uint64_t address, uint8_t width, uint64_t value)
{
    build_append_int_noprefix(t, action, 1);
    build_append_int_noprefix(t, instruction, 1);
    build_append_int_noprefix(t, 0, 1); // flags
    build_append_int_noprefix(t, 0, 1); // reserved
    // The access size code follows the width: 3 for 32-bit and 4 for 64-bit accesses.
    build_append_gas(t, AML_AS_SYSTEM_MEMORY, width, 0, width == 32 ? 3 : 4, address);
    build_append_int_noprefix(t, value, 8);
    build_append_int_noprefix(t, width == 32 ? 0xffffffffull : UINT64_MAX, 8);
}

// Describes to the guest how to drive the registers above. The addresses are taken from BAR 0 at
// the time of the call, so the table fits only that placement of the BAR.
void build_erst(GArray *table_data, BIOSLinker *linker, Object *erst_dev, const char *oem_id,
                const char *oem_table_id)
{
    pcibus_t bar0 = pci_get_bar_addr(PCI_DEVICE(erst_dev), 0);
    trace_acpi_erst_pci_bar_0(bar0);
    uint64_t a = bar0 + ERST_REG_ACTION, v = bar0 + ERST_REG_VALUE;

    AcpiTable table = {.sig = "ERST", .rev = 1, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, table_data);
    // The 36-byte ACPI header plus the three 4-byte fields that start here.
    build_append_int_noprefix(table_data, 48, 4); // serialization header size
    build_append_int_noprefix(table_data, 0, 4);
    // Kept as an index rather than a pointer, because appending can move the array's data.
    unsigned count_at = table_data->len;
    build_append_int_noprefix(table_data, 0, 4); // entry count, below
    unsigned entries_at = table_data->len;

    // The action code is both the entry's label and the value written to the action register.
    auto action_only = [&](uint8_t act) {
        build_serialization_entry(table_data, act, INST_WRITE_REGISTER_VALUE, a, 32, act);
    };
    // The action has to come first, as it is what puts the result into the value register.
    auto then_read = [&](uint8_t act, uint8_t width, uint8_t inst, uint64_t value) {
        action_only(act);
        build_serialization_entry(table_data, act, inst, v, width, value);
    };
    // The reverse order: the argument must be in the value register before the action consumes it.
    auto write_first = [&](uint8_t act, uint8_t width) {
        build_serialization_entry(table_data, act, INST_WRITE_REGISTER, v, width, 0);
        action_only(act);
    };
    action_only(ERST_ACTION_BEGIN_WRITE);
    action_only(ERST_ACTION_BEGIN_READ);
    action_only(ERST_ACTION_BEGIN_CLEAR);
    action_only(ERST_ACTION_END);
    write_first(ERST_ACTION_SET_RECORD_OFFSET, 32);
    // The magic goes into the value register ahead of the action, or erst_action would ignore the
    // EXECUTE.
    build_serialization_entry(table_data, ERST_ACTION_EXECUTE, INST_WRITE_REGISTER_VALUE, v, 32,
                              ERST_EXECUTE_MAGIC);
    action_only(ERST_ACTION_EXECUTE);
    // Here the register is compared with 1 instead of being returned, so the result says whether
    // the device is busy.
    then_read(ERST_ACTION_CHECK_BUSY, 32, INST_READ_REGISTER_VALUE, 1);
    then_read(ERST_ACTION_GET_COMMAND_STATUS, 32, INST_READ_REGISTER, 0);
    then_read(ERST_ACTION_GET_RECORD_IDENTIFIER, 64, INST_READ_REGISTER, 0);
    write_first(ERST_ACTION_SET_RECORD_IDENTIFIER, 64);
    then_read(ERST_ACTION_GET_RECORD_COUNT, 32, INST_READ_REGISTER, 0);
    action_only(ERST_ACTION_BEGIN_DUMMY_WRITE);
    then_read(ERST_ACTION_GET_ERROR_LOG_RANGE, 64, INST_READ_REGISTER, 0);
    then_read(ERST_ACTION_GET_ERROR_LOG_LENGTH, 64, INST_READ_REGISTER, 0);
    then_read(ERST_ACTION_GET_ERROR_LOG_ATTRIBUTES, 32, INST_READ_REGISTER, 0);
    then_read(ERST_ACTION_GET_EXECUTE_TIMINGS, 64, INST_READ_REGISTER, 0);

    unsigned bytes = table_data->len - entries_at;
    assert(bytes % 32 == 0 && "whole serialization entries");
    // The calls above append 27 entries, or 864 bytes, so the count patched in is 864 / 32 = 27.
    uint32_t n = GUINT32_TO_LE(bytes / 32);
    memcpy(table_data->data + count_at, &n, 4);
    acpi_table_end(linker, &table);
}
