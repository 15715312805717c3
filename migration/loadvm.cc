// The device-state stream reader: header checks, the record loop with
// its footer checks, and the commands that need no postcopy state.
#include "util/osdep.h"
#include "migration/savevm.h"
#include "migration/options.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "util/error-report.h"

namespace
{
const char *const command_names[MIG_CMD_MAX] = {
    "INVALID",      "OPEN_RETURN_PATH",     "PING",     "POSTCOPY_ADVISE", "POSTCOPY_LISTEN",
    "POSTCOPY_RUN", "POSTCOPY_RAM_DISCARD", "PACKAGED", "ENABLE_COLO",     "POSTCOPY_RESUME",
    "RECV_BITMAP",  "SWITCHOVER_START",
};
// Payload lengths of the fixed-length commands; -1 for variable.
const int command_lengths[MIG_CMD_MAX] = {-1, 0, 4, -1, 0, 0, -1, 4, 0, 0, -1, 0};

bool check_section_footer(ZUVOFile *f, SaveStateEntry *se)
{
    if (!migrate_send_section_footer()) {
        return true;
    }
    int b = zuvo_get_byte(f);
    if (zuvo_file_get_error(f)) {
        error_report("%s: Read section footer failed: %d", "check_section_footer",
                     zuvo_file_get_error(f));
        return false;
    }
    if (b != ZUVO_VM_SECTION_FOOTER) {
        error_report("Missing section footer for %s", zuvo_savevm_entry_idstr(se));
        return false;
    }
    uint32_t id = zuvo_get_be32(f);
    if (id != (uint32_t)zuvo_savevm_entry_load_section_id(se)) {
        error_report("Mismatched section id in footer for %s - read 0x%x expected 0x%x",
                     zuvo_savevm_entry_idstr(se), id, zuvo_savevm_entry_load_section_id(se));
        return false;
    }
    return true;
}

int process_command(ZUVOFile *f, Error **errp)
{
    unsigned cmd = zuvo_get_be16(f);
    unsigned len = zuvo_get_be16(f);
    if (zuvo_file_get_error(f)) {
        error_setg(errp, "Failed to load VM process command: stream error: %d",
                   zuvo_file_get_error(f));
        return zuvo_file_get_error(f);
    }
    if (cmd == MIG_CMD_INVALID || cmd >= MIG_CMD_MAX) {
        error_setg(errp, "MIG_CMD 0x%x unknown (len 0x%x)", cmd, len);
        return -EINVAL;
    }
    if (command_lengths[cmd] >= 0 && (int)len != command_lengths[cmd]) {
        error_setg(errp, "%s received with bad length - expecting %zu, got %d", command_names[cmd],
                   (size_t)command_lengths[cmd], (int)len);
        return -ERANGE;
    }
    switch (cmd) {
    case MIG_CMD_PING: {
        uint32_t v = zuvo_get_be32(f);
        // Answers go on the return stream, which this reader does not open.
        error_setg(errp, "CMD_PING (0x%x) received with no return path", v);
        return -1;
    }
    case MIG_CMD_ENABLE_COLO:
        error_setg(errp, "MIG_CMD 0x%x unknown (len 0x%x)", cmd, len);
        return -EINVAL;
    default:
        error_setg(errp, "MIG_CMD_%s is not supported by this reader yet", command_names[cmd]);
        return -ENOTSUP;
    }
}

int load_section(ZUVOFile *f, SaveStateEntry *se, Error **errp)
{
    return zuvo_savevm_entry_load(f, se, errp);
}
} // namespace

int zuvo_loadvm_state_main(ZUVOFile *f, Error **errp)
{
    for (;;) {
        int type = zuvo_get_byte(f);
        int ret = zuvo_file_get_error(f);
        if (ret) {
            Error *local = nullptr;
            zuvo_file_get_error_obj(f, &local);
            error_setg(errp, "Failed to load section ID: stream error: %d%s%s", ret,
                       local ? ": " : "", local ? error_get_pretty(local) : "");
            error_free(local);
            return ret;
        }
        SaveStateEntry *se = nullptr;
        switch (type) {
        case ZUVO_VM_EOF:
            return 0;
        case ZUVO_VM_SECTION_START:
        case ZUVO_VM_SECTION_FULL: {
            uint32_t section_id = zuvo_get_be32(f);
            char idstr[256];
            if (!zuvo_get_counted_string(f, idstr)) {
                error_setg(errp, "Unable to read ID string for section %u", section_id);
                ret = -EINVAL;
                break;
            }
            uint32_t instance_id = zuvo_get_be32(f);
            uint32_t version_id = zuvo_get_be32(f);
            if ((ret = zuvo_file_get_error(f))) {
                error_setg(errp, "Failed to read instance/version ID: %d", ret);
                break;
            }
            se = zuvo_savevm_find_section(idstr, instance_id);
            if (!se) {
                error_setg(errp,
                           "Unknown section or instance '%s' %u. Make sure that your current VM "
                           "setup matches your saved VM setup, including any hotplugged devices",
                           idstr, instance_id);
                ret = -EINVAL;
                break;
            }
            if ((int64_t)version_id > zuvo_savevm_entry_version_id(se)) {
                error_setg(errp, "unsupported version %d for '%s' v%d", (int)version_id, idstr,
                           zuvo_savevm_entry_version_id(se));
                ret = -EINVAL;
                break;
            }
            zuvo_savevm_entry_set_load_ids(se, (int)version_id, (int)section_id);
            ret = load_section(f, se, errp);
            if (ret < 0) {
                error_prepend(errp, "error while loading state for instance 0x%x of device '%s': ",
                              instance_id, idstr);
                break;
            }
            if (!check_section_footer(f, se)) {
                error_setg(errp, "Section footer error, section_id: %d", (int)section_id);
                ret = -EINVAL;
            }
            break;
        }
        case ZUVO_VM_SECTION_PART:
        case ZUVO_VM_SECTION_END: {
            uint32_t section_id = zuvo_get_be32(f);
            if ((ret = zuvo_file_get_error(f))) {
                error_setg(errp, "Failed to read section ID: %d", ret);
                break;
            }
            se = zuvo_savevm_find_loaded_section((int)section_id);
            if (!se) {
                error_setg(errp, "Unknown section %d", (int)section_id);
                ret = -EINVAL;
                break;
            }
            ret = load_section(f, se, errp);
            if (ret < 0) {
                break;
            }
            if (!check_section_footer(f, se)) {
                error_setg(errp, "Section footer error, section_id: %d", (int)section_id);
                ret = -EINVAL;
            }
            break;
        }
        case ZUVO_VM_COMMAND:
            ret = process_command(f, errp);
            if (ret == 1) {
                return 1;
            }
            break;
        default:
            error_setg(errp, "Unknown section type %d", type);
            ret = -EINVAL;
            break;
        }
        if (ret < 0) {
            zuvo_file_set_error(f, ret);
            return ret;
        }
    }
}

int zuvo_loadvm_state(ZUVOFile *f, Error **errp)
{
    if (zuvo_savevm_state_blocked(errp)) {
        return -EINVAL;
    }
    uint32_t magic = zuvo_get_be32(f);
    if (magic != ZUVO_VM_FILE_MAGIC) {
        error_setg(errp, "Not a migration stream, magic: %x != %x", magic, ZUVO_VM_FILE_MAGIC);
        return -EINVAL;
    }
    uint32_t version = zuvo_get_be32(f);
    if (version == 2) {
        error_setg(errp, "SaveVM v2 format is obsolete and no longer supported");
        return -ENOTSUP;
    }
    if (version != ZUVO_VM_FILE_VERSION) {
        error_setg(errp, "Unsupported migration stream version, file version %x != %x", version,
                   ZUVO_VM_FILE_VERSION);
        return -ENOTSUP;
    }
    int ret = zuvo_loadvm_state_main(f, errp);
    if (ret) {
        return ret;
    }
    if ((ret = zuvo_file_get_error(f))) {
        error_setg(errp, "Error while loading vmstate: stream error: %d", ret);
        return ret;
    }
    int b = zuvo_get_byte(f);
    if (b != ZUVO_VM_VMDESCRIPTION) {
        error_report("Expected vmdescription section, but got %d", b);
        return 0;
    }
    uint32_t len = zuvo_get_be32(f);
    uint8_t buf[4096];
    while (len && !zuvo_file_get_error(f)) {
        uint32_t n = MIN(len, (uint32_t)sizeof(buf));
        if (zuvo_get_buffer(f, buf, n) != n) {
            break;
        }
        len -= n;
    }
    return 0;
}
