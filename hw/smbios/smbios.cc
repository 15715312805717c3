// SMBIOS: "-smbios" option parsing, the structure builders (types 0-4, 8,
// 9, 11, 16, 17, 19, 32, 41, 127), the 2.x and 3.0 entry points and the
// legacy per-field blob.  Structures are written straight into one growing
// buffer; fields are patched by offset because the buffer moves.
//
// Type 11 stores the number of strings it actually wrote: empty OEM values
// are left out of the string set, and a count that included them would
// point past the strings.
#include "util/osdep.h"
#include "hw/smbios/smbios.h"
#include "hw/pci/pci.h"
#include "util/error.h"
#include "util/config-file.h"
#include "util/module.h"
#include "util/uuid.h"
#include "util/cutils.h"
#include "system/system.h"
#include "zapi/util.h"

// ---- configuration from options ----

struct smbios_type0_t {
    const char *vendor = nullptr, *version = nullptr, *date = nullptr;
    bool have_major_minor = false, uefi = false, vm = false;
    uint8_t major = 0, minor = 0;
};
struct smbios_type1_t {
    const char *manufacturer = nullptr, *product = nullptr, *version = nullptr, *serial = nullptr,
               *sku = nullptr, *family = nullptr;
};
struct smbios_type2_t {
    const char *manufacturer = nullptr, *product = nullptr, *version = nullptr, *serial = nullptr,
               *asset = nullptr, *location = nullptr;
};
struct smbios_type3_t {
    const char *manufacturer = nullptr, *version = nullptr, *serial = nullptr, *asset = nullptr,
               *sku = nullptr;
};
struct smbios_type4_t {
    uint16_t processor_family = 1;
    const char *sock_pfx = nullptr, *manufacturer = nullptr, *version = nullptr, *serial = nullptr,
               *asset = nullptr, *part = nullptr;
    uint64_t max_speed = 2000, current_speed = 2000, processor_id = 0;
};
struct type8_instance {
    const char *internal_reference = nullptr, *external_reference = nullptr;
    uint8_t connector_type = 0, port_type = 0;
};
struct type9_instance {
    const char *slot_designation = nullptr, *pcidev = nullptr;
    uint8_t slot_type = 0, slot_data_bus_width = 0, current_usage = 0, slot_length = 0,
            slot_characteristics1 = 0, slot_characteristics2 = 0;
    uint16_t slot_id = 0;
};
struct smbios_type11_t {
    size_t nvalues = 0;
    char **values = nullptr;
};
struct smbios_type17_t {
    const char *loc_pfx = nullptr, *bank = nullptr, *manufacturer = nullptr, *serial = nullptr,
               *asset = nullptr, *part = nullptr;
    uint16_t speed = 0;
};
struct type41_instance {
    const char *designation = nullptr, *pcidev = nullptr;
    uint8_t instance = 0, kind = 0;
};

namespace
{

struct SmbiosConfig {
    smbios_type0_t type0;
    smbios_type1_t type1;
    smbios_type2_t type2;
    smbios_type3_t type3;
    smbios_type4_t type4;
    GSList *type8 = nullptr; // type8_instance *, in reverse option order
    GSList *type9 = nullptr;
    smbios_type11_t type11;
    smbios_type17_t type17;
    GSList *type41 = nullptr;
    uint64_t have_fields_bitmap[2] = {};
    uint64_t have_binfile_bitmap[2] = {};
    uint8_t *usr_blobs = nullptr;
    size_t usr_blobs_len = 0;
    unsigned usr_table_cnt = 0;
    size_t usr_table_max = 0;
    GArray *usr_blobs_sizes = nullptr;
    bool have_defaults = false;
    uint32_t cpuid_version = 0, cpuid_features = 0;
};

SmbiosConfig cfg;

// Build results, kept for the life of the program.
uint8_t *smbios_tables;
size_t smbios_tables_len;
size_t smbios_table_max;
unsigned smbios_table_cnt;
unsigned smbios_type4_count;
SmbiosEntryPoint ep;

bool bit_test(const uint64_t *map, unsigned bit)
{
    return map[bit / 64] >> (bit % 64) & 1;
}

void bit_set(uint64_t *map, unsigned bit)
{
    map[bit / 64] |= UINT64_C(1) << (bit % 64);
}

} // namespace

// ---- option tables ----

static const ZuvoOptDesc smbios_file_opts[] = {
    {.name = "file", .type = ZUVO_OPT_STRING, .help = "binary file containing an SMBIOS element"},
    {},
};

static const ZuvoOptDesc smbios_type0_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "vendor", .type = ZUVO_OPT_STRING, .help = "vendor name"},
    {.name = "version", .type = ZUVO_OPT_STRING, .help = "version number"},
    {.name = "date", .type = ZUVO_OPT_STRING, .help = "release date"},
    {.name = "release", .type = ZUVO_OPT_STRING, .help = "revision number"},
    {.name = "uefi", .type = ZUVO_OPT_BOOL, .help = "uefi support"},
    {.name = "vm", .type = ZUVO_OPT_BOOL, .help = "virtual machine"},
    {},
};

static const ZuvoOptDesc smbios_type1_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "manufacturer", .type = ZUVO_OPT_STRING, .help = "manufacturer name"},
    {.name = "product", .type = ZUVO_OPT_STRING, .help = "product name"},
    {.name = "version", .type = ZUVO_OPT_STRING, .help = "version number"},
    {.name = "serial", .type = ZUVO_OPT_STRING, .help = "serial number"},
    {.name = "uuid", .type = ZUVO_OPT_STRING, .help = "UUID"},
    {.name = "sku", .type = ZUVO_OPT_STRING, .help = "SKU number"},
    {.name = "family", .type = ZUVO_OPT_STRING, .help = "family name"},
    {},
};

static const ZuvoOptDesc smbios_type2_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "manufacturer", .type = ZUVO_OPT_STRING, .help = "manufacturer name"},
    {.name = "product", .type = ZUVO_OPT_STRING, .help = "product name"},
    {.name = "version", .type = ZUVO_OPT_STRING, .help = "version number"},
    {.name = "serial", .type = ZUVO_OPT_STRING, .help = "serial number"},
    {.name = "asset", .type = ZUVO_OPT_STRING, .help = "asset tag number"},
    {.name = "location", .type = ZUVO_OPT_STRING, .help = "location in chassis"},
    {},
};

static const ZuvoOptDesc smbios_type3_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "manufacturer", .type = ZUVO_OPT_STRING, .help = "manufacturer name"},
    {.name = "version", .type = ZUVO_OPT_STRING, .help = "version number"},
    {.name = "serial", .type = ZUVO_OPT_STRING, .help = "serial number"},
    {.name = "asset", .type = ZUVO_OPT_STRING, .help = "asset tag number"},
    {.name = "sku", .type = ZUVO_OPT_STRING, .help = "SKU number"},
    {},
};

static const ZuvoOptDesc smbios_type4_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "sock_pfx", .type = ZUVO_OPT_STRING, .help = "socket designation string prefix"},
    {.name = "manufacturer", .type = ZUVO_OPT_STRING, .help = "manufacturer name"},
    {.name = "version", .type = ZUVO_OPT_STRING, .help = "version number"},
    {.name = "max-speed", .type = ZUVO_OPT_NUMBER, .help = "max speed in MHz"},
    {.name = "current-speed", .type = ZUVO_OPT_NUMBER, .help = "speed at system boot in MHz"},
    {.name = "serial", .type = ZUVO_OPT_STRING, .help = "serial number"},
    {.name = "asset", .type = ZUVO_OPT_STRING, .help = "asset tag number"},
    {.name = "part", .type = ZUVO_OPT_STRING, .help = "part number"},
    {.name = "processor-family", .type = ZUVO_OPT_NUMBER, .help = "processor family"},
    {.name = "processor-id", .type = ZUVO_OPT_NUMBER, .help = "processor id"},
    {},
};

static const ZuvoOptDesc smbios_type8_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "internal_reference",
     .type = ZUVO_OPT_STRING,
     .help = "internal reference designator"},
    {.name = "external_reference",
     .type = ZUVO_OPT_STRING,
     .help = "external reference designator"},
    {.name = "connector_type", .type = ZUVO_OPT_NUMBER, .help = "connector type"},
    {.name = "port_type", .type = ZUVO_OPT_NUMBER, .help = "port type"},
    {},
};

static const ZuvoOptDesc smbios_type9_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "slot_designation",
     .type = ZUVO_OPT_STRING,
     .help = "string number for reference designation"},
    {.name = "slot_type", .type = ZUVO_OPT_NUMBER, .help = "connector type"},
    {.name = "slot_data_bus_width", .type = ZUVO_OPT_NUMBER, .help = "port type"},
    {.name = "current_usage", .type = ZUVO_OPT_NUMBER, .help = "current usage"},
    {.name = "slot_length", .type = ZUVO_OPT_NUMBER, .help = "system slot length"},
    {.name = "slot_id", .type = ZUVO_OPT_NUMBER, .help = "system slot id"},
    {.name = "slot_characteristics1",
     .type = ZUVO_OPT_NUMBER,
     .help = "slot characteristics1, see the spec"},
    {.name = "slot_characteristics2",
     .type = ZUVO_OPT_NUMBER,
     .help = "slot characteristics2, see the spec"},
    {.name = "pcidev", .type = ZUVO_OPT_STRING, .help = "PCI device, if provided."},
    {},
};

static const ZuvoOptDesc smbios_type11_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "value", .type = ZUVO_OPT_STRING, .help = "OEM string data"},
    {.name = "path", .type = ZUVO_OPT_STRING, .help = "OEM string data from file"},
    {},
};

static const ZuvoOptDesc smbios_type17_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "loc_pfx", .type = ZUVO_OPT_STRING, .help = "device locator string prefix"},
    {.name = "bank", .type = ZUVO_OPT_STRING, .help = "bank locator string"},
    {.name = "manufacturer", .type = ZUVO_OPT_STRING, .help = "manufacturer string"},
    {.name = "serial", .type = ZUVO_OPT_STRING, .help = "serial number string"},
    {.name = "asset", .type = ZUVO_OPT_STRING, .help = "asset tag string"},
    {.name = "part", .type = ZUVO_OPT_STRING, .help = "part number string"},
    {.name = "speed", .type = ZUVO_OPT_NUMBER, .help = "maximum capable speed"},
    {},
};

static const ZuvoOptDesc smbios_type41_opts[] = {
    {.name = "type", .type = ZUVO_OPT_NUMBER, .help = "SMBIOS element type"},
    {.name = "designation", .type = ZUVO_OPT_STRING, .help = "reference designation string"},
    {.name = "kind", .type = ZUVO_OPT_STRING, .help = "device type"},
    {.name = "instance", .type = ZUVO_OPT_NUMBER, .help = "device type instance"},
    {.name = "pcidev", .type = ZUVO_OPT_STRING, .help = "PCI device"},
    {},
};

// The device-type byte of a type 41 "kind" is (position + 1) | 0x80.
static const char *const type41_kind_names[] = {
    "other", "unknown", "video", "scsi", "ethernet", "tokenring", "sound", "pata", "sata", "sas",
};

static ZuvoOptsList zuvo_smbios_opts = {
    .name = "smbios",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_smbios_opts.head),
    .desc = {{}}, // free-form: each type validates its own keys
};

void smbios_register_config(void)
{
    zuvo_add_opts(&zuvo_smbios_opts);
}
opts_init(smbios_register_config)

    // ---- option parsing ----

    static void save_opt(const char **dest, ZuvoOpts *opts, const char *name)
{
    const char *val = zuvo_opt_get(opts, name);
    if (val) {
        *dest = val;
    }
}

static void smbios_add_usr_blob_size(size_t size)
{
    if (!cfg.usr_blobs_sizes) {
        cfg.usr_blobs_sizes = g_array_new(false, false, sizeof(size_t));
    }
    g_array_append_val(cfg.usr_blobs_sizes, size);
}

static void smbios_entry_add_file(ZuvoOpts *opts, const char *val, Error **errp)
{
    if (!zuvo_opts_validate(opts, smbios_file_opts, errp)) {
        return;
    }
    gchar *contents = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(val, &contents, &size, nullptr) || size < 4) {
        g_free(contents);
        error_setg(errp, "Cannot read SMBIOS file %s", val);
        return;
    }
    uint8_t type = (uint8_t)contents[0];
    if (type <= SMBIOS_MAX_TYPE) {
        if (bit_test(cfg.have_fields_bitmap, type)) {
            g_free(contents);
            error_setg(errp, "can't load type %d struct, fields already specified!", type);
            return;
        }
        bit_set(cfg.have_binfile_bitmap, type);
    }
    cfg.usr_blobs = static_cast<uint8_t *>(g_realloc(cfg.usr_blobs, cfg.usr_blobs_len + size));
    memcpy(cfg.usr_blobs + cfg.usr_blobs_len, contents, size);
    g_free(contents);
    smbios_add_usr_blob_size(size);
    cfg.usr_blobs_len += size;
    cfg.usr_table_max = MAX(cfg.usr_table_max, size);
    cfg.usr_table_cnt++;
}

static bool smbios_add_oem_path(const char *path, Error **errp)
{
    gchar *contents = nullptr;
    gsize len = 0;
    GError *gerr = nullptr;
    if (!g_file_get_contents(path, &contents, &len, &gerr)) {
        error_setg(errp, "Unable to read from %s: %s", path, gerr->message);
        g_error_free(gerr);
        return false;
    }
    if (memchr(contents, '\0', len)) {
        g_free(contents);
        error_setg(errp, "NUL in OEM strings value in %s", path);
        return false;
    }
    cfg.type11.values = g_renew(char *, cfg.type11.values, cfg.type11.nvalues + 1);
    cfg.type11.values[cfg.type11.nvalues++] = contents;
    return true;
}

static int save_opt_one(void *, const char *name, const char *value, Error **errp)
{
    if (g_str_equal(name, "value")) {
        cfg.type11.values = g_renew(char *, cfg.type11.values, cfg.type11.nvalues + 1);
        cfg.type11.values[cfg.type11.nvalues++] = g_strdup(value);
        return 0;
    }
    if (g_str_equal(name, "path")) {
        return smbios_add_oem_path(value, errp) ? 0 : -1;
    }
    if (g_str_equal(name, "type")) {
        return 0;
    }
    error_setg(errp, "Unexpected option %s", name);
    return -1;
}

static bool smbios_parse_release(const char *val)
{
    // "major.minor", each an unsigned byte.
    unsigned major, minor;
    int n = 0;
    if (sscanf(val, "%3u.%3u%n", &major, &minor, &n) != 2 || val[n] != '\0' || major > 255 ||
        minor > 255 || !g_ascii_isdigit(val[0])) {
        return false;
    }
    const char *dot = strchr(val, '.');
    if (!dot || !g_ascii_isdigit(dot[1])) {
        return false;
    }
    cfg.type0.major = major;
    cfg.type0.minor = minor;
    cfg.type0.have_major_minor = true;
    return true;
}

static bool smbios_add_type41(ZuvoOpts *opts, Error **errp)
{
    const char *kind = zuvo_opt_get(opts, "kind");
    int k = 0; // "other"
    if (kind) {
        k = -1;
        for (size_t i = 0; i < ARRAY_SIZE(type41_kind_names); i++) {
            if (g_str_equal(kind, type41_kind_names[i])) {
                k = i;
            }
        }
        if (k < 0) {
            error_setg(errp, "Parameter 'kind' does not accept value '%s'", kind);
            return false;
        }
    }
    type41_instance *t = g_new0(type41_instance, 1);
    save_opt(&t->designation, opts, "designation");
    t->kind = (k + 1) | 0x80;
    t->instance = zuvo_opt_get_number(opts, "instance", 1);
    save_opt(&t->pcidev, opts, "pcidev");
    cfg.type41 = g_slist_prepend(cfg.type41, t);
    return true;
}

static void smbios_entry_add_fields(ZuvoOpts *opts, const char *type_str, Error **errp)
{
    uint64_t type;
    if (!parse_option_number("type", type_str, &type, errp)) {
        return;
    }
    if (type > SMBIOS_MAX_TYPE) {
        error_setg(errp, "out of range!");
        return;
    }
    if (bit_test(cfg.have_binfile_bitmap, type)) {
        error_setg(errp, "can't add fields, binary file already loaded!");
        return;
    }
    bit_set(cfg.have_fields_bitmap, type);

    switch (type) {
    case 0: {
        if (!zuvo_opts_validate(opts, smbios_type0_opts, errp)) {
            return;
        }
        save_opt(&cfg.type0.vendor, opts, "vendor");
        save_opt(&cfg.type0.version, opts, "version");
        save_opt(&cfg.type0.date, opts, "date");
        cfg.type0.uefi = zuvo_opt_get_bool(opts, "uefi", false);
        cfg.type0.vm = zuvo_opt_get_bool(opts, "vm", true);
        const char *release = zuvo_opt_get(opts, "release");
        if (release && !smbios_parse_release(release)) {
            error_setg(errp, "Invalid release");
        }
        return;
    }
    case 1: {
        if (!zuvo_opts_validate(opts, smbios_type1_opts, errp)) {
            return;
        }
        save_opt(&cfg.type1.manufacturer, opts, "manufacturer");
        save_opt(&cfg.type1.product, opts, "product");
        save_opt(&cfg.type1.version, opts, "version");
        save_opt(&cfg.type1.serial, opts, "serial");
        save_opt(&cfg.type1.sku, opts, "sku");
        save_opt(&cfg.type1.family, opts, "family");
        const char *uuid = zuvo_opt_get(opts, "uuid");
        if (uuid) {
            if (zuvo_uuid_parse(uuid, &zuvo_uuid) != 0) {
                error_setg(errp, "Invalid UUID");
                return;
            }
            zuvo_uuid_set = true;
        }
        return;
    }
    case 2:
        if (!zuvo_opts_validate(opts, smbios_type2_opts, errp)) {
            return;
        }
        save_opt(&cfg.type2.manufacturer, opts, "manufacturer");
        save_opt(&cfg.type2.product, opts, "product");
        save_opt(&cfg.type2.version, opts, "version");
        save_opt(&cfg.type2.serial, opts, "serial");
        save_opt(&cfg.type2.asset, opts, "asset");
        save_opt(&cfg.type2.location, opts, "location");
        return;
    case 3:
        if (!zuvo_opts_validate(opts, smbios_type3_opts, errp)) {
            return;
        }
        save_opt(&cfg.type3.manufacturer, opts, "manufacturer");
        save_opt(&cfg.type3.version, opts, "version");
        save_opt(&cfg.type3.serial, opts, "serial");
        save_opt(&cfg.type3.asset, opts, "asset");
        save_opt(&cfg.type3.sku, opts, "sku");
        return;
    case 4:
        if (!zuvo_opts_validate(opts, smbios_type4_opts, errp)) {
            return;
        }
        save_opt(&cfg.type4.sock_pfx, opts, "sock_pfx");
        cfg.type4.processor_family =
            zuvo_opt_get_number(opts, "processor-family", cfg.type4.processor_family);
        save_opt(&cfg.type4.manufacturer, opts, "manufacturer");
        save_opt(&cfg.type4.version, opts, "version");
        save_opt(&cfg.type4.serial, opts, "serial");
        save_opt(&cfg.type4.asset, opts, "asset");
        save_opt(&cfg.type4.part, opts, "part");
        cfg.type4.max_speed = zuvo_opt_get_number(opts, "max-speed", 2000);
        cfg.type4.current_speed = zuvo_opt_get_number(opts, "current-speed", 2000);
        if (cfg.type4.max_speed > UINT16_MAX || cfg.type4.current_speed > UINT16_MAX) {
            error_setg(errp, "SMBIOS CPU speed is too large (> %d)", UINT16_MAX);
        }
        cfg.type4.processor_id = zuvo_opt_get_number(opts, "processor-id", 0);
        return;
    case 8: {
        if (!zuvo_opts_validate(opts, smbios_type8_opts, errp)) {
            return;
        }
        type8_instance *t = g_new0(type8_instance, 1);
        save_opt(&t->internal_reference, opts, "internal_reference");
        save_opt(&t->external_reference, opts, "external_reference");
        t->connector_type = zuvo_opt_get_number(opts, "connector_type", 0);
        t->port_type = zuvo_opt_get_number(opts, "port_type", 0);
        cfg.type8 = g_slist_prepend(cfg.type8, t);
        return;
    }
    case 9: {
        if (!zuvo_opts_validate(opts, smbios_type9_opts, errp)) {
            return;
        }
        type9_instance *t = g_new0(type9_instance, 1);
        save_opt(&t->slot_designation, opts, "slot_designation");
        t->slot_type = zuvo_opt_get_number(opts, "slot_type", 0);
        t->slot_data_bus_width = zuvo_opt_get_number(opts, "slot_data_bus_width", 0);
        t->current_usage = zuvo_opt_get_number(opts, "current_usage", 0);
        t->slot_length = zuvo_opt_get_number(opts, "slot_length", 0);
        t->slot_id = zuvo_opt_get_number(opts, "slot_id", 0);
        t->slot_characteristics1 = zuvo_opt_get_number(opts, "slot_characteristics1", 0);
        t->slot_characteristics2 = zuvo_opt_get_number(opts, "slot_characteristics2", 0);
        save_opt(&t->pcidev, opts, "pcidev");
        cfg.type9 = g_slist_prepend(cfg.type9, t);
        return;
    }
    case 11:
        if (!zuvo_opts_validate(opts, smbios_type11_opts, errp)) {
            return;
        }
        zuvo_opt_foreach(opts, save_opt_one, nullptr, errp);
        return;
    case 17:
        if (!zuvo_opts_validate(opts, smbios_type17_opts, errp)) {
            return;
        }
        save_opt(&cfg.type17.loc_pfx, opts, "loc_pfx");
        save_opt(&cfg.type17.bank, opts, "bank");
        save_opt(&cfg.type17.manufacturer, opts, "manufacturer");
        save_opt(&cfg.type17.serial, opts, "serial");
        save_opt(&cfg.type17.asset, opts, "asset");
        save_opt(&cfg.type17.part, opts, "part");
        cfg.type17.speed = zuvo_opt_get_number(opts, "speed", 0);
        return;
    case 41:
        if (!zuvo_opts_validate(opts, smbios_type41_opts, errp)) {
            return;
        }
        smbios_add_type41(opts, errp);
        return;
    default:
        error_setg(errp, "Don't know how to build fields for SMBIOS type %ld", (long)type);
        return;
    }
}

void smbios_entry_add(ZuvoOpts *opts, Error **errp)
{
    const char *val = zuvo_opt_get(opts, "file");
    if (val) {
        smbios_entry_add_file(opts, val, errp);
        return;
    }
    val = zuvo_opt_get(opts, "type");
    if (!val) {
        error_setg(errp, "Must specify type= or file=");
        return;
    }
    smbios_entry_add_fields(opts, val, errp);
}

// ---- defaults ----

static void smbios_default(const char **field, const char *value)
{
    if (!*field) {
        *field = value;
    }
}

void smbios_set_defaults(const char *manufacturer, const char *product, const char *version)
{
    cfg.have_defaults = true;
    smbios_default(&cfg.type1.manufacturer, manufacturer);
    smbios_default(&cfg.type1.product, product);
    smbios_default(&cfg.type1.version, version);
    smbios_default(&cfg.type2.manufacturer, manufacturer);
    smbios_default(&cfg.type2.product, product);
    smbios_default(&cfg.type2.version, version);
    smbios_default(&cfg.type3.manufacturer, manufacturer);
    smbios_default(&cfg.type3.version, version);
    smbios_default(&cfg.type4.sock_pfx, "CPU");
    smbios_default(&cfg.type4.manufacturer, manufacturer);
    smbios_default(&cfg.type4.version, version);
    smbios_default(&cfg.type17.loc_pfx, "DIMM");
    smbios_default(&cfg.type17.manufacturer, manufacturer);
}

void smbios_set_cpuid(uint32_t version, uint32_t features)
{
    cfg.cpuid_version = version;
    cfg.cpuid_features = features;
}

void smbios_set_default_processor_family(uint16_t processor_family)
{
    if (cfg.type4.processor_family <= 1) {
        cfg.type4.processor_family = processor_family;
    }
}

bool smbios_skip_table(uint8_t type, bool required_table)
{
    if (bit_test(cfg.have_binfile_bitmap, type)) {
        return true; // a raw structure of this type was supplied
    }
    if (bit_test(cfg.have_fields_bitmap, type)) {
        return false;
    }
    if (cfg.have_defaults && required_table) {
        return false;
    }
    return true;
}

// ---- building ----

namespace
{

// The structure being written: its start in the buffer and its string count.
struct StructureWriter {
    size_t start = 0;
    unsigned strings = 0;
};

StructureWriter cur;

void table_grow(size_t n)
{
    smbios_tables = static_cast<uint8_t *>(g_realloc(smbios_tables, smbios_tables_len + n));
    memset(smbios_tables + smbios_tables_len, 0, n);
    smbios_tables_len += n;
}

void put_le(size_t field, uint64_t value, int size)
{
    for (int i = 0; i < size; i++) {
        smbios_tables[cur.start + field + i] = value >> (8 * i);
    }
}

// Starts a structure of LENGTH formatted bytes unless its type is skipped.
bool build_table_pre(uint8_t type, uint16_t handle, uint8_t length, bool required)
{
    if (smbios_skip_table(type, required)) {
        return false;
    }
    cur.start = smbios_tables_len;
    cur.strings = 0;
    table_grow(length);
    put_le(0, type, 1);
    put_le(1, length, 1);
    put_le(2, handle, 2);
    return true;
}

// A string field: the string's number, or 0 for an absent or empty value.
void add_string(size_t field, const char *value)
{
    if (!value || !*value) {
        put_le(field, 0, 1);
        return;
    }
    size_t len = strlen(value) + 1;
    size_t at = smbios_tables_len;
    table_grow(len);
    memcpy(smbios_tables + at, value, len);
    put_le(field, ++cur.strings, 1);
}

void build_table_post(void)
{
    // The string set ends with one more NUL; without strings, two.
    table_grow(cur.strings ? 1 : 2);
    size_t size = smbios_tables_len - cur.start;
    smbios_table_max = MAX(smbios_table_max, size);
    smbios_table_cnt++;
}

void build_type_0(void)
{
    if (!build_table_pre(0, 0x000, 24, false)) {
        return;
    }
    add_string(4, cfg.type0.vendor);
    add_string(5, cfg.type0.version);
    put_le(6, 0xE800, 2); // BIOS starting address segment
    add_string(8, cfg.type0.date);
    put_le(9, 0, 1);     // ROM size
    put_le(10, 0x08, 8); // characteristics: not supported
    put_le(18, 0x00, 1);
    uint8_t ext2 = 0x04; // targeted content distribution
    if (cfg.type0.uefi) {
        ext2 |= 0x08;
    }
    if (cfg.type0.vm) {
        ext2 |= 0x10;
    }
    put_le(19, ext2, 1);
    put_le(20, cfg.type0.have_major_minor ? cfg.type0.major : 0, 1);
    put_le(21, cfg.type0.have_major_minor ? cfg.type0.minor : 0, 1);
    put_le(22, 0xFF, 1);
    put_le(23, 0xFF, 1);
    build_table_post();
}

void build_type_1(void)
{
    if (!build_table_pre(1, 0x100, 27, true)) {
        return;
    }
    add_string(4, cfg.type1.manufacturer);
    add_string(5, cfg.type1.product);
    add_string(6, cfg.type1.version);
    add_string(7, cfg.type1.serial);
    if (zuvo_uuid_set) {
        // The first three fields little-endian, as the structure wants them.
        ZuvoUUID wire = zuvo_uuid_bswap(zuvo_uuid);
        memcpy(smbios_tables + cur.start + 8, wire.data, 16);
    }
    put_le(24, 0x06, 1); // wake-up type: power switch
    add_string(25, cfg.type1.sku);
    add_string(26, cfg.type1.family);
    build_table_post();
}

void build_type_2(void)
{
    if (!build_table_pre(2, 0x200, 15, false)) {
        return;
    }
    add_string(4, cfg.type2.manufacturer);
    add_string(5, cfg.type2.product);
    add_string(6, cfg.type2.version);
    add_string(7, cfg.type2.serial);
    add_string(8, cfg.type2.asset);
    put_le(9, 0x01, 1); // board is a hosting board
    add_string(10, cfg.type2.location);
    put_le(11, 0x300, 2); // chassis handle
    put_le(13, 0x0A, 1);  // motherboard
    put_le(14, 0, 1);
    build_table_post();
}

void build_type_3(void)
{
    if (!build_table_pre(3, 0x300, 22, true)) {
        return;
    }
    add_string(4, cfg.type3.manufacturer);
    put_le(5, 0x01, 1); // other
    add_string(6, cfg.type3.version);
    add_string(7, cfg.type3.serial);
    add_string(8, cfg.type3.asset);
    put_le(9, 0x03, 1);  // boot-up state: safe
    put_le(10, 0x03, 1); // power supply state: safe
    put_le(11, 0x03, 1); // thermal state: safe
    put_le(12, 0x02, 1); // security status: unknown
    add_string(21, cfg.type3.sku);
    build_table_post();
}

bool build_type_4(const SmbiosMachine *ms, unsigned instance, SmbiosEntryPointType ep_type,
                  Error **errp)
{
    unsigned length = ep_type == SMBIOS_ENTRY_POINT_TYPE_64 ? 48 : 42;
    if (!build_table_pre(4, 0x400 + instance, length, true)) {
        return true;
    }
    char sock_str[128];
    snprintf(sock_str, sizeof(sock_str), "%s%2x", cfg.type4.sock_pfx, instance);
    add_string(4, sock_str);
    put_le(5, 0x03, 1); // central processor
    put_le(6, 0xFE, 1); // see processor family 2
    add_string(7, cfg.type4.manufacturer);
    if (cfg.type4.processor_id == 0) {
        put_le(8, cfg.cpuid_version, 4);
        put_le(12, cfg.cpuid_features, 4);
    } else {
        put_le(8, cfg.type4.processor_id, 8);
    }
    add_string(16, cfg.type4.version);
    put_le(20, cfg.type4.max_speed, 2);
    put_le(22, cfg.type4.current_speed, 2);
    put_le(24, 0x41, 1);   // socket populated, CPU enabled
    put_le(25, 0x01, 1);   // other
    put_le(26, 0xFFFF, 2); // L1 cache handle
    put_le(28, 0xFFFF, 2); // L2 cache handle
    put_le(30, 0xFFFF, 2); // L3 cache handle
    add_string(32, cfg.type4.serial);
    add_string(33, cfg.type4.asset);
    add_string(34, cfg.type4.part);

    unsigned cores = ms->cores_per_socket, threads = ms->threads_per_socket;
    put_le(35, MIN(cores, 255u), 1);
    put_le(36, MIN(cores, 255u), 1);
    put_le(37, MIN(threads, 255u), 1);
    put_le(38, 0x02, 2); // unknown
    put_le(40, cfg.type4.processor_family, 2);
    if (ep_type == SMBIOS_ENTRY_POINT_TYPE_64) {
        put_le(42, cores, 2);
        put_le(44, cores, 2);
        put_le(46, threads, 2);
    } else if (cores >= 255 || threads >= 255) {
        error_setg(errp, "SMBIOS 2.0 doesn't support number of processor cores/threads more "
                         "than 255, use -machine smbios-entry-point-type=64 option to enable "
                         "SMBIOS 3.0 support");
        return false;
    }
    build_table_post();
    smbios_type4_count++;
    return true;
}

void build_type_8(void)
{
    // Options were prepended; build in option order.
    GSList *list = g_slist_reverse(g_slist_copy(cfg.type8));
    unsigned instance = 0;
    for (GSList *l = list; l; l = l->next) {
        const type8_instance *t = static_cast<type8_instance *>(l->data);
        if (!build_table_pre(8, 0x000 + instance++, 9, true)) {
            break;
        }
        add_string(4, t->internal_reference);
        put_le(5, 0, 1);
        add_string(6, t->external_reference);
        put_le(7, t->connector_type, 1);
        put_le(8, t->port_type, 1);
        build_table_post();
    }
    g_slist_free(list);
}

// The PCI function whose device id is ID, on BUS or below its bridges.
PCIDevice *smbios_find_pci_device(PCIBus *bus, const char *id)
{
    for (PCIDevice *d : bus->devices) {
        if (d && d->zdev.id && !strcmp(d->zdev.id, id)) {
            return d;
        }
    }
    PCIBus *sec;
    ZLIST_FOREACH(sec, &bus->child, sibling)
    {
        if (PCIDevice *d = smbios_find_pci_device(sec, id)) {
            return d;
        }
    }
    return nullptr;
}

// Writes segment 0, the bus number and the device/function byte of the
// named function at OFFSET; it must exist and sit on a root bus.
bool pci_device_lookup(const char *pcidev, const char *designation, int type, size_t offset,
                       Error **errp)
{
    PCIDevice *pdev = nullptr;
    for (PCIHostState *host = pci_host_bridges_first(); host && !pdev;
         host = pci_host_bridges_next(host)) {
        if (host->bus) {
            pdev = smbios_find_pci_device(host->bus, pcidev);
        }
    }
    if (!pdev) {
        error_setg(errp, "No PCI device %s for SMBIOS type %d entry %s", pcidev, type,
                   designation ? designation : "");
        return false;
    }
    PCIBus *bus = pci_get_bus(pdev);
    if (!pci_bus_is_root(bus)) {
        error_setg(errp,
                   "Cannot create type %d entry for PCI device %s: not attached to the root bus",
                   type, pcidev);
        return false;
    }
    put_le(offset, 0, 2);
    put_le(offset + 2, pci_bus_num(bus), 1);
    put_le(offset + 3, pdev->devfn, 1);
    return true;
}

bool build_type_9(Error **errp)
{
    GSList *list = g_slist_reverse(g_slist_copy(cfg.type9));
    unsigned instance = 0;
    bool ok = true;
    for (GSList *l = list; l && ok; l = l->next) {
        const type9_instance *t = static_cast<type9_instance *>(l->data);
        if (!build_table_pre(9, 0x900 + instance++, 17, true)) {
            break;
        }
        add_string(4, t->slot_designation);
        put_le(5, t->slot_type, 1);
        put_le(6, t->slot_data_bus_width, 1);
        put_le(7, t->current_usage, 1);
        put_le(8, t->slot_length, 1);
        put_le(9, t->slot_id, 2);
        put_le(11, t->slot_characteristics1, 1);
        put_le(12, t->slot_characteristics2, 1);
        if (t->pcidev) {
            ok = pci_device_lookup(t->pcidev, t->slot_designation, 9, 13, errp);
        } else {
            put_le(13, 0x00FF, 2); // segment group
            put_le(15, 0xFF, 1);   // bus
            put_le(16, 0xFF, 1);   // device/function
        }
        if (ok) {
            build_table_post();
        }
    }
    g_slist_free(list);
    return ok;
}

void build_type_11(void)
{
    if (cfg.type11.nvalues == 0 || !build_table_pre(11, 0xE00, 5, true)) {
        return;
    }
    for (size_t i = 0; i < cfg.type11.nvalues; i++) {
        const char *v = cfg.type11.values[i];
        if (v && *v) {
            size_t len = strlen(v) + 1;
            size_t at = smbios_tables_len;
            table_grow(len);
            memcpy(smbios_tables + at, v, len);
            cur.strings++;
        }
    }
    // Count what was written, not what was given.
    put_le(4, cur.strings, 1);
    build_table_post();
}

void build_type_16(uint64_t ram_size, unsigned dimm_cnt)
{
    if (!build_table_pre(16, 0x1000, 23, true)) {
        return;
    }
    put_le(4, 0x01, 1); // other
    put_le(5, 0x03, 1); // system memory
    put_le(6, 0x06, 1); // multi-bit ECC
    uint64_t size_kb = DIV_ROUND_UP(ram_size, KiB);
    if (size_kb < 0x80000000) {
        put_le(7, size_kb, 4);
        put_le(15, 0, 8);
    } else {
        put_le(7, 0x80000000, 4);
        put_le(15, ram_size, 8);
    }
    put_le(11, 0xFFFE, 2); // no error information
    put_le(13, dimm_cnt, 2);
    build_table_post();
}

void build_type_17(unsigned instance, uint64_t size)
{
    if (!build_table_pre(17, 0x1100 + instance, 40, true)) {
        return;
    }
    put_le(4, 0x1000, 2);  // physical memory array handle
    put_le(6, 0xFFFE, 2);  // no error information
    put_le(8, 0xFFFF, 2);  // total width unknown
    put_le(10, 0xFFFF, 2); // data width unknown
    uint64_t size_mb = DIV_ROUND_UP(size, MiB);
    if (size_mb < 0x7FFF) {
        put_le(12, size_mb, 2);
        put_le(28, 0, 4);
    } else {
        put_le(12, 0x7FFF, 2);
        put_le(28, size_mb, 4);
    }
    put_le(14, 0x09, 1); // DIMM
    put_le(15, 0, 1);
    char loc_str[128];
    snprintf(loc_str, sizeof(loc_str), "%s %d", cfg.type17.loc_pfx, instance);
    add_string(16, loc_str);
    add_string(17, cfg.type17.bank);
    put_le(18, 0x07, 1);   // RAM
    put_le(19, 0x0002, 2); // other
    put_le(21, cfg.type17.speed, 2);
    add_string(23, cfg.type17.manufacturer);
    add_string(24, cfg.type17.serial);
    add_string(25, cfg.type17.asset);
    add_string(26, cfg.type17.part);
    put_le(27, 0, 1);
    put_le(32, cfg.type17.speed, 2);
    build_table_post();
}

void build_type_19(unsigned instance, unsigned offset, uint64_t start, uint64_t size)
{
    assert(size > 0);
    if (!build_table_pre(19, 0x1300 + offset + instance, 31, true)) {
        return;
    }
    uint64_t end = start + size - 1;
    uint64_t start_kb = start / KiB, end_kb = end / KiB;
    if (start_kb < UINT32_MAX && end_kb < UINT32_MAX) {
        put_le(4, start_kb, 4);
        put_le(8, end_kb, 4);
        put_le(15, 0, 8);
        put_le(23, 0, 8);
    } else {
        put_le(4, UINT32_MAX, 4);
        put_le(8, UINT32_MAX, 4);
        put_le(15, start, 8);
        put_le(23, end, 8);
    }
    put_le(12, 0x1000, 2); // memory array handle
    put_le(14, 1, 1);      // partition width
    build_table_post();
}

void build_type_32(void)
{
    if (!build_table_pre(32, 0x2000, 11, true)) {
        return;
    }
    put_le(10, 0, 1); // no errors detected
    build_table_post();
}

bool build_type_41(Error **errp)
{
    GSList *list = g_slist_reverse(g_slist_copy(cfg.type41));
    unsigned instance = 0;
    bool ok = true;
    for (GSList *l = list; l && ok; l = l->next) {
        const type41_instance *t = static_cast<type41_instance *>(l->data);
        if (!build_table_pre(41, 0x2900 + instance++, 11, true)) {
            break;
        }
        add_string(4, t->designation);
        put_le(5, t->kind, 1);
        put_le(6, t->instance, 1);
        if (t->pcidev) {
            ok = pci_device_lookup(t->pcidev, t->designation, 41, 7, errp);
        }
        if (ok) {
            build_table_post();
        }
    }
    g_slist_free(list);
    return ok;
}

void build_type_127(void)
{
    if (!build_table_pre(127, 0x7F00, 4, true)) {
        return;
    }
    build_table_post();
}

void entry_point_fill(SmbiosEntryPointType ep_type)
{
    memset(&ep, 0, sizeof(ep));
    if (ep_type == SMBIOS_ENTRY_POINT_TYPE_32) {
        memcpy(ep.ep21.anchor_string, "_SM_", 4);
        memcpy(ep.ep21.intermediate_anchor_string, "_DMI_", 5);
        ep.ep21.length = sizeof(struct smbios_21_entry_point);
        ep.ep21.entry_point_revision = 0;
        memset(ep.ep21.formatted_area, 0, 5);
        ep.ep21.smbios_major_version = 2;
        ep.ep21.smbios_minor_version = 8;
        ep.ep21.smbios_bcd_revision = 0x28;
        ep.ep21.number_of_structures = GUINT16_TO_LE(smbios_table_cnt);
        ep.ep21.max_structure_size = GUINT16_TO_LE(smbios_table_max);
        ep.ep21.structure_table_length = GUINT16_TO_LE(smbios_tables_len);
    } else {
        memcpy(ep.ep30.anchor_string, "_SM3_", 5);
        ep.ep30.length = sizeof(struct smbios_30_entry_point);
        ep.ep30.entry_point_revision = 1;
        ep.ep30.smbios_major_version = 3;
        ep.ep30.smbios_minor_version = 0;
        ep.ep30.smbios_doc_rev = 0;
        ep.ep30.structure_table_max_size = GUINT32_TO_LE(smbios_tables_len);
    }
}

void tables_free(void)
{
    g_free(smbios_tables);
    smbios_tables = nullptr;
    smbios_tables_len = 0;
}

bool build_tables_once(const SmbiosMachine *ms, SmbiosEntryPointType ep_type,
                       const struct smbios_phys_mem_area *mem_array, unsigned mem_array_size,
                       Error **errp)
{
    tables_free();
    smbios_tables = static_cast<uint8_t *>(g_memdup2(cfg.usr_blobs, cfg.usr_blobs_len));
    smbios_tables_len = cfg.usr_blobs_len;
    smbios_table_max = cfg.usr_table_max;
    smbios_table_cnt = cfg.usr_table_cnt;
    smbios_type4_count = 0;

    build_type_0();
    build_type_1();
    build_type_2();
    build_type_3();

    assert(ms->sockets >= 1);
    for (unsigned i = 0; i < ms->sockets; i++) {
        if (!build_type_4(ms, i, ep_type, errp)) {
            return false;
        }
    }
    build_type_8();
    if (!build_type_9(errp)) {
        return false;
    }
    build_type_11();

    uint64_t dimm_size = ms->memory_device_size;
    unsigned dimm_cnt = DIV_ROUND_UP(ms->ram_size, dimm_size);
    build_type_16(ms->ram_size, dimm_cnt);
    for (unsigned i = 0; i < dimm_cnt; i++) {
        uint64_t size = i < dimm_cnt - 1 ? dimm_size : ((ms->ram_size - 1) % dimm_size) + 1;
        build_type_17(i, size);
    }
    unsigned offset = dimm_cnt > 512 ? dimm_cnt - 512 : 0;
    if (mem_array_size + offset >= 0xD00) {
        error_setg(errp, "SMBIOS: too many memory ranges for type 19 structures");
        return false;
    }
    for (unsigned i = 0; i < mem_array_size; i++) {
        build_type_19(i, offset, mem_array[i].address, mem_array[i].length);
    }
    build_type_32();
    if (!build_type_41(errp)) {
        return false;
    }
    build_type_127();

    if (smbios_type4_count && smbios_type4_count != ms->sockets) {
        error_setg(errp, "Expected %d SMBIOS Type 4 tables, got %d instead", ms->sockets,
                   smbios_type4_count);
        return false;
    }
    if (!smbios_validate_table(ep_type, errp)) {
        return false;
    }
    entry_point_fill(ep_type);
    return true;
}

} // namespace

bool smbios_validate_table(SmbiosEntryPointType ep_type, Error **errp)
{
    if (ep_type == SMBIOS_ENTRY_POINT_TYPE_32 && smbios_tables_len > UINT16_MAX) {
        error_setg(errp, "SMBIOS 2.1 table length %zu exceeds %d", smbios_tables_len, UINT16_MAX);
        return false;
    }
    return true;
}

bool smbios_get_tables(const SmbiosMachine *ms, SmbiosEntryPointType ep_type,
                       const struct smbios_phys_mem_area *mem_array,
                       const unsigned int mem_array_size, uint8_t **tables, size_t *tables_len,
                       uint8_t **anchor, size_t *anchor_len, Error **errp)
{
    SmbiosEntryPointType kind = ep_type;
    bool built = false;
    if (ep_type == SMBIOS_ENTRY_POINT_TYPE_AUTO) {
        // 2.x when it fits; otherwise only the 3.0 attempt's error is reported.
        Error *first = nullptr;
        kind = SMBIOS_ENTRY_POINT_TYPE_32;
        built = build_tables_once(ms, kind, mem_array, mem_array_size, &first);
        if (!built) {
            error_free(first);
            kind = SMBIOS_ENTRY_POINT_TYPE_64;
        }
    }
    if (!built && !build_tables_once(ms, kind, mem_array, mem_array_size, errp)) {
        tables_free();
        return false;
    }
    *tables = smbios_tables;
    *tables_len = smbios_tables_len;
    *anchor = reinterpret_cast<uint8_t *>(&ep);
    *anchor_len = kind == SMBIOS_ENTRY_POINT_TYPE_32 ? sizeof(struct smbios_21_entry_point)
                                                     : sizeof(struct smbios_30_entry_point);
    return true;
}

// ---- legacy blob ----

namespace
{

struct LegacyBlob {
    GByteArray *bytes = g_byte_array_new();
    uint16_t entries = 0;
};

void legacy_put(LegacyBlob *b, uint64_t v, int size)
{
    for (int i = 0; i < size; i++) {
        uint8_t byte = v >> (8 * i);
        g_byte_array_append(b->bytes, &byte, 1);
    }
}

void legacy_field(LegacyBlob *b, uint8_t type, uint16_t offset, const void *data, size_t len)
{
    legacy_put(b, len + 6, 2);
    legacy_put(b, 0, 1); // field entry
    legacy_put(b, type, 1);
    legacy_put(b, offset, 2);
    g_byte_array_append(b->bytes, static_cast<const uint8_t *>(data), len);
    b->entries++;
}

void legacy_string(LegacyBlob *b, uint8_t type, uint16_t offset, const char *s)
{
    if (s) {
        legacy_field(b, type, offset, s, strlen(s) + 1);
    }
}

} // namespace

uint8_t *smbios_get_table_legacy(size_t *length, Error **errp)
{
    for (unsigned type = 2; type <= SMBIOS_MAX_TYPE; type++) {
        if (bit_test(cfg.have_fields_bitmap, type)) {
            error_setg(errp, "can't process fields for smbios types > 1 on machine versions "
                             "< 2.1!");
            return nullptr;
        }
    }
    if (bit_test(cfg.have_binfile_bitmap, 4)) {
        error_setg(errp, "can't process table for smbios type 4 on machine versions < 2.1!");
        return nullptr;
    }

    LegacyBlob b;
    legacy_put(&b, 0, 2); // entry count, patched below
    size_t at = 0;
    for (unsigned i = 0; cfg.usr_blobs_sizes && i < cfg.usr_blobs_sizes->len; i++) {
        size_t size = g_array_index(cfg.usr_blobs_sizes, size_t, i);
        legacy_put(&b, size + 3, 2);
        legacy_put(&b, 1, 1); // table entry
        g_byte_array_append(b.bytes, cfg.usr_blobs + at, size);
        at += size;
        b.entries++;
    }
    legacy_string(&b, 0, 4, cfg.type0.vendor);
    legacy_string(&b, 0, 5, cfg.type0.version);
    legacy_string(&b, 0, 8, cfg.type0.date);
    if (cfg.type0.have_major_minor) {
        legacy_field(&b, 0, 20, &cfg.type0.major, 1);
        legacy_field(&b, 0, 21, &cfg.type0.minor, 1);
    }
    legacy_string(&b, 1, 4, cfg.type1.manufacturer);
    legacy_string(&b, 1, 5, cfg.type1.product);
    legacy_string(&b, 1, 6, cfg.type1.version);
    legacy_string(&b, 1, 7, cfg.type1.serial);
    legacy_string(&b, 1, 25, cfg.type1.sku);
    legacy_string(&b, 1, 26, cfg.type1.family);
    if (zuvo_uuid_set) {
        legacy_field(&b, 1, 8, zuvo_uuid.data, 16);
    }
    b.bytes->data[0] = b.entries & 0xFF;
    b.bytes->data[1] = b.entries >> 8;

    tables_free();
    smbios_tables_len = b.bytes->len;
    smbios_tables = g_byte_array_free(b.bytes, false);
    if (!smbios_validate_table(SMBIOS_ENTRY_POINT_TYPE_32, errp)) {
        tables_free();
        return nullptr;
    }
    *length = smbios_tables_len;
    return smbios_tables;
}

void smbios_reset_for_test(void)
{
    g_slist_free_full(cfg.type8, g_free);
    g_slist_free_full(cfg.type9, g_free);
    g_slist_free_full(cfg.type41, g_free);
    for (size_t i = 0; i < cfg.type11.nvalues; i++) {
        g_free(cfg.type11.values[i]);
    }
    g_free(cfg.type11.values);
    g_free(cfg.usr_blobs);
    if (cfg.usr_blobs_sizes) {
        g_array_free(cfg.usr_blobs_sizes, true);
    }
    cfg = SmbiosConfig();
    tables_free();
    smbios_table_max = 0;
    smbios_table_cnt = 0;
    smbios_type4_count = 0;
    zuvo_uuid_set = false;
}
