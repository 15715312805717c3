// The generated whole-schema tables of the real schema: the registration
// rows, the event numbers and the introspection literal.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "util/error.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zapi-events.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zapi-introspect.h"
#include "zapi/zapi-types.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Compares the generated schema tables with expectations kept in a text file and in literal lists
// here: the command rows in order, the numbers of the events, and the introspection literal, a
// static tree of dictionaries and lists. The lit_ helpers find keys in that tree,
// literal_entries() indexes its top level by name, and list_strs() flattens one list into strings.
// Type descriptors connect to the tree through masked_name, the name of the entry describing the
// type. All entry pointers lead into the static tree and are never freed.
struct Row {
    std::string name;
    unsigned options;
    uint64_t features;
};

// registration-rows.txt: name, options and features of each row.
std::vector<Row> expected_rows()
{
    // If the file can't be opened, the loop below reads nothing and the result is empty; the
    // caller's count check then fails.
    std::ifstream in(std::string(ZUVO_SOURCE_DIR) + "/tests/unit/zapi/registration-rows.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        // The empty test has to come first, as line[0] is only meaningful for a line with text.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        // The fields are split at white space and the numbers are read as decimal. A row that
        // lacks its numbers keeps the zeros set here.
        Row r{};
        fields >> r.name >> r.options >> r.features;
        rows.push_back(r);
    }
    return rows;
}

TEST(SchemaTables, RegistrationRowsInOrderWithTheirBits)
{
    std::vector<Row> want = expected_rows();
    ASSERT_EQ(want.size(), 230u);
    // The map and got hold pointers into want, so want must not grow or be reordered from here on.
    std::map<std::string, const Row *> by_name;
    for (const Row &r : want) {
        by_name[r.name] = &r;
    }
    ZmpCommandList cmds;
    zmp_init_marshal(&cmds);
    std::vector<const Row *> got;
    ZmpCommand *cmd;
    ZTAILQ_FOREACH(cmd, &cmds, node)
    {
        auto it = by_name.find(cmd->name);
        // The test stops at an unknown name because the lines after it dereference the iterator.
        ASSERT_NE(it, by_name.end()) << "unexpected row " << cmd->name;
        EXPECT_EQ(unsigned(cmd->options), it->second->options) << cmd->name;
        EXPECT_EQ(cmd->features, it->second->features) << cmd->name;
        EXPECT_TRUE(cmd->enabled) << cmd->name;
        got.push_back(it->second);
    }
    // Every row, in the table's order.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        // Comparing addresses and not names checks the order as well: the command at position i
        // must be the one the file lists at position i. If a name stood twice in the file, the map
        // would keep the later row and the comparison would fail at the earlier one.
        EXPECT_EQ(got[i], &want[i]) << "row " << i << ": " << want[i].name;
    }
    // Each command is unlinked before it is freed, and the loop always takes the new first one, so
    // it never follows a link in freed memory.
    while (ZmpCommand *c = ZTAILQ_FIRST(&cmds)) {
        ZTAILQ_REMOVE(&cmds, c, node);
        g_free(c);
    }
}

// Exit status: bit 0 when query-status may run before the machine is ready,
// bit 1 when stop is refused then with its name in the message.
void early_commands_child()
{
    ZmpCommandList cmds;
    zmp_init_marshal(&cmds);
    int status = 0;
    if (zmp_command_available(zmp_find_command(&cmds, "query-status"), nullptr)) {
        status |= 1;
    }
    Error *err = nullptr;
    // The message is read only when the command was refused, since only then is err set. A refusal
    // with any other text leaves bit 1 clear.
    if (!zmp_command_available(zmp_find_command(&cmds, "stop"), &err) &&
        std::string(error_get_pretty(err)) ==
            "The command 'stop' is permitted only after machine initialization has completed") {
        status |= 2;
    }
    error_free(err);
    // Ends the child at once without exit handlers or destructors, so the status reaches the
    // parent as computed. The function never returns.
    _exit(status);
}

// googletest runs suites whose names end in DeathTest ahead of the others, so tests from other
// suites can't have moved the machine phase before this one.
TEST(SchemaTablesDeathTest, BeforeTheMachineIsReady)
{
    // The child inherits the phase of this process, so its result means something only if the
    // machine isn't ready here.
    ASSERT_FALSE(phase_check(PHASE_MACHINE_READY));
    // Status 3 is both bits, 1 + 2. A status of 1 would mean that stop wasn't refused with the
    // expected text, and 2 that query-status wasn't available.
    EXPECT_EXIT(early_commands_child(), testing::ExitedWithCode(3), "");
}

TEST(SchemaTables, EventNumbers)
{
    // The position in this list is the expected number, so a new event belongs at its numeric
    // place and not simply at the end. The string is only the label of a failure message.
    const std::pair<ZAPIEvent, const char *> events[] = {
        {ZAPI_EVENT_SHUTDOWN, "SHUTDOWN"},
        {ZAPI_EVENT_POWERDOWN, "POWERDOWN"},
        {ZAPI_EVENT_RESET, "RESET"},
        {ZAPI_EVENT_STOP, "STOP"},
        {ZAPI_EVENT_RESUME, "RESUME"},
        {ZAPI_EVENT_SUSPEND, "SUSPEND"},
        {ZAPI_EVENT_SUSPEND_DISK, "SUSPEND_DISK"},
        {ZAPI_EVENT_WAKEUP, "WAKEUP"},
        {ZAPI_EVENT_WATCHDOG, "WATCHDOG"},
        {ZAPI_EVENT_GUEST_PANICKED, "GUEST_PANICKED"},
        {ZAPI_EVENT_GUEST_CRASHLOADED, "GUEST_CRASHLOADED"},
        {ZAPI_EVENT_GUEST_PVSHUTDOWN, "GUEST_PVSHUTDOWN"},
        {ZAPI_EVENT_MEMORY_FAILURE, "MEMORY_FAILURE"},
        {ZAPI_EVENT_JOB_STATUS_CHANGE, "JOB_STATUS_CHANGE"},
        {ZAPI_EVENT_DEVICE_TRAY_MOVED, "DEVICE_TRAY_MOVED"},
        {ZAPI_EVENT_PR_MANAGER_STATUS_CHANGED, "PR_MANAGER_STATUS_CHANGED"},
        {ZAPI_EVENT_BLOCK_IMAGE_CORRUPTED, "BLOCK_IMAGE_CORRUPTED"},
        {ZAPI_EVENT_BLOCK_IO_ERROR, "BLOCK_IO_ERROR"},
        {ZAPI_EVENT_BLOCK_JOB_COMPLETED, "BLOCK_JOB_COMPLETED"},
        {ZAPI_EVENT_BLOCK_JOB_CANCELLED, "BLOCK_JOB_CANCELLED"},
        {ZAPI_EVENT_BLOCK_JOB_ERROR, "BLOCK_JOB_ERROR"},
        {ZAPI_EVENT_BLOCK_JOB_READY, "BLOCK_JOB_READY"},
        {ZAPI_EVENT_BLOCK_JOB_PENDING, "BLOCK_JOB_PENDING"},
        {ZAPI_EVENT_BLOCK_WRITE_THRESHOLD, "BLOCK_WRITE_THRESHOLD"},
        {ZAPI_EVENT_QUORUM_FAILURE, "QUORUM_FAILURE"},
        {ZAPI_EVENT_QUORUM_REPORT_BAD, "QUORUM_REPORT_BAD"},
        {ZAPI_EVENT_BLOCK_EXPORT_DELETED, "BLOCK_EXPORT_DELETED"},
        {ZAPI_EVENT_VSERPORT_CHANGE, "VSERPORT_CHANGE"},
        {ZAPI_EVENT_DUMP_COMPLETED, "DUMP_COMPLETED"},
        {ZAPI_EVENT_NIC_RX_FILTER_CHANGED, "NIC_RX_FILTER_CHANGED"},
        {ZAPI_EVENT_FAILOVER_NEGOTIATED, "FAILOVER_NEGOTIATED"},
        {ZAPI_EVENT_NETDEV_STREAM_CONNECTED, "NETDEV_STREAM_CONNECTED"},
        {ZAPI_EVENT_NETDEV_STREAM_DISCONNECTED, "NETDEV_STREAM_DISCONNECTED"},
        {ZAPI_EVENT_NETDEV_VHOST_USER_CONNECTED, "NETDEV_VHOST_USER_CONNECTED"},
        {ZAPI_EVENT_NETDEV_VHOST_USER_DISCONNECTED, "NETDEV_VHOST_USER_DISCONNECTED"},
        {ZAPI_EVENT_SPICE_CONNECTED, "SPICE_CONNECTED"},
        {ZAPI_EVENT_SPICE_INITIALIZED, "SPICE_INITIALIZED"},
        {ZAPI_EVENT_SPICE_DISCONNECTED, "SPICE_DISCONNECTED"},
        {ZAPI_EVENT_SPICE_MIGRATE_COMPLETED, "SPICE_MIGRATE_COMPLETED"},
        {ZAPI_EVENT_VNC_CONNECTED, "VNC_CONNECTED"},
        {ZAPI_EVENT_VNC_INITIALIZED, "VNC_INITIALIZED"},
        {ZAPI_EVENT_VNC_DISCONNECTED, "VNC_DISCONNECTED"},
        {ZAPI_EVENT_MIGRATION, "MIGRATION"},
        {ZAPI_EVENT_MIGRATION_PASS, "MIGRATION_PASS"},
        {ZAPI_EVENT_COLO_EXIT, "COLO_EXIT"},
        {ZAPI_EVENT_UNPLUG_PRIMARY, "UNPLUG_PRIMARY"},
        {ZAPI_EVENT_DEVICE_DELETED, "DEVICE_DELETED"},
        {ZAPI_EVENT_DEVICE_UNPLUG_GUEST_ERROR, "DEVICE_UNPLUG_GUEST_ERROR"},
        {ZAPI_EVENT_BALLOON_CHANGE, "BALLOON_CHANGE"},
        {ZAPI_EVENT_HV_BALLOON_STATUS_REPORT, "HV_BALLOON_STATUS_REPORT"},
        {ZAPI_EVENT_MEMORY_DEVICE_SIZE_CHANGE, "MEMORY_DEVICE_SIZE_CHANGE"},
        {ZAPI_EVENT_CPU_POLARIZATION_CHANGE, "CPU_POLARIZATION_CHANGE"},
        {ZAPI_EVENT_SCLP_CPI_INFO_AVAILABLE, "SCLP_CPI_INFO_AVAILABLE"},
        {ZAPI_EVENT_RTC_CHANGE, "RTC_CHANGE"},
        {ZAPI_EVENT_VFU_CLIENT_HANGUP, "VFU_CLIENT_HANGUP"},
        {ZAPI_EVENT_ACPI_DEVICE_OST, "ACPI_DEVICE_OST"},
        {ZAPI_EVENT_VFIO_MIGRATION, "VFIO_MIGRATION"},
    };
    // Together with the loop this proves the list complete: a new enum value raises
    // ZAPI_EVENT__MAX and fails here until the list gets a row for it.
    ASSERT_EQ(std::size(events), size_t(ZAPI_EVENT__MAX));
    for (size_t i = 0; i < std::size(events); i++) {
        // For example, RESET is the third row, at index 2, so its enum value has to be 2.
        EXPECT_EQ(int(events[i].first), int(i)) << events[i].second;
    }
}

// Linear search in an entry array that ends at a null key. It returns a pointer into the literal,
// or null when the key is absent. The dictionary type isn't checked, so the caller has to pass a
// dictionary.
const ZLitObject *lit_get(const ZLitObject *dict, const char *key)
{
    for (const ZLitDictEntry *e = dict->value.zdict; e->key; e++) {
        if (!strcmp(e->key, key)) {
            return &e->value;
        }
    }
    return nullptr;
}

// Null stands both for an absent key and for a value that isn't a string. Callers that go on to
// strcmp or std::string therefore rely on the key being present.
const char *lit_str(const ZLitObject *dict, const char *key)
{
    const ZLitObject *v = lit_get(dict, key);
    return v && v->type == ZTYPE_ZSTRING ? v->value.str : nullptr;
}

// Checks that every dictionary below O has its keys in ascending byte order.
void expect_sorted_keys(const ZLitObject *o, const char *where)
{
    if (o->type == ZTYPE_ZDICT) {
        // Belongs to this dictionary alone: nested ones are handled by the recursive call with a
        // prev of their own, so keys are never compared across levels.
        const char *prev = nullptr;
        for (const ZLitDictEntry *e = o->value.zdict; e->key; e++) {
            if (prev) {
                // The comparison is strict, so a repeated key fails like a wrong order does.
                EXPECT_LT(strcmp(prev, e->key), 0) << where << ": " << prev << ", " << e->key;
            }
            prev = e->key;
            expect_sorted_keys(&e->value, where);
        }
    } else if (o->type == ZTYPE_ZLIST) {
        // Lists have no length; an element of type ZTYPE_NONE ends them.
        for (const ZLitObject *e = o->value.zlist; e->type != ZTYPE_NONE; e++) {
            expect_sorted_keys(e, where);
        }
    }
}

// Indexes the top level of the literal by entry name. The map sorts by name, so a test that
// depends on the literal's own order has to walk zlist directly.
std::map<std::string, const ZLitObject *> literal_entries()
{
    std::map<std::string, const ZLitObject *> out;
    for (const ZLitObject *e = zmp_schema_zlit.value.zlist; e->type != ZTYPE_NONE; e++) {
        const char *name = lit_str(e, "name");
        EXPECT_NE(name, nullptr);
        // emplace keeps the first entry of a name and reports the second, so a duplicate fails
        // here instead of silently replacing an entry.
        EXPECT_TRUE(out.emplace(name, e).second) << "two entries named " << name;
    }
    return out;
}

// With a key, each element is taken as a dictionary and its string under that key is collected;
// with null, the elements themselves are the strings. So "case" on a variants list gives the
// branch names, and null on a features list gives the features. The order of the literal is kept,
// and an empty list gives an empty vector.
std::vector<std::string> list_strs(const ZLitObject *list, const char *key)
{
    std::vector<std::string> out;
    for (const ZLitObject *e = list->value.zlist; e->type != ZTYPE_NONE; e++) {
        out.push_back(key ? lit_str(e, key) : e->value.str);
    }
    return out;
}

TEST(SchemaTables, LiteralShape)
{
    // An assertion, because everything below reads the value as a list.
    ASSERT_EQ(zmp_schema_zlit.type, ZTYPE_ZLIST);
    // Looked at directly, since the sorted map no longer tells which entry comes first.
    const ZLitObject *first = zmp_schema_zlit.value.zlist;
    EXPECT_STREQ(lit_str(first, "name"), "str");
    EXPECT_STREQ(lit_str(first, "json-type"), "string");
    auto entries = literal_entries();
    std::map<std::string, int> kinds;
    for (auto &[name, e] : entries) {
        expect_sorted_keys(e, name.c_str());
        // The first use of a kind creates its counter at 0, so a kind nobody expected shows up as
        // an extra key in the comparison below.
        kinds[lit_str(e, "meta-type")]++;
        // allow-oob appears only where it is true.
        if (const ZLitObject *oob = lit_get(e, "allow-oob")) {
            EXPECT_EQ(oob->type, ZTYPE_ZBOOL) << name;
            EXPECT_TRUE(oob->value.zbool) << name;
        }
        // Among the checks here, only object entries are read for a members list, so the kind is
        // tested before the list is dereferenced.
        if (!strcmp(lit_str(e, "meta-type"), "object")) {
            // default: null exactly on the optional members is checked by
            // the visitors' tests; here, only that it is null when present.
            for (const ZLitObject *m = lit_get(e, "members")->value.zlist; m->type != ZTYPE_NONE;
                 m++) {
                if (const ZLitObject *d = lit_get(m, "default")) {
                    EXPECT_EQ(d->type, ZTYPE_ZNULL) << name;
                }
            }
        }
    }
    // The total equals the sum of the kinds below: 6 + 116 + 183 + 702 + 7 + 231 + 50 = 1295. A
    // schema change that adds an entry alters both this number and one of the counters. The 231
    // commands are one more than the 230 registration rows checked above, so the two numbers can't
    // be derived from each other.
    EXPECT_EQ(entries.size(), 1295u);
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"builtin", 6},
                                                 {"array", 116},
                                                 {"enum", 183},
                                                 {"object", 702},
                                                 {"alternate", 7},
                                                 {"command", 231},
                                                 {"event", 50}}));
    // The remote-display events keep their numbers but have no entry.
    EXPECT_EQ(entries.count("SPICE_CONNECTED"), 0u);
    // The event numbers cover 57 events. Without the four SPICE and three VNC ones, 50 are left,
    // which is the event count above.
    EXPECT_EQ(entries.count("VNC_DISCONNECTED"), 0u);
    EXPECT_EQ(entries.count("VFIO_MIGRATION"), 1u);
    // The four out-of-band commands.
    std::set<std::string> oob;
    for (auto &[name, e] : entries) {
        if (lit_get(e, "allow-oob")) {
            oob.insert(name);
        }
    }
    EXPECT_EQ(oob,
              (std::set<std::string>{"migrate-recover", "migrate-pause", "yank", "query-yank"}));
    // Features are plain strings in the literal, hence the null key.
    EXPECT_EQ(list_strs(lit_get(entries.at("query-kvm"), "features"), nullptr),
              std::vector<std::string>{"deprecated"});
    // Entry 30 is the empty object that the union tests below look for, so this command takes no
    // arguments.
    EXPECT_STREQ(lit_str(entries.at("query-status"), "arg-type"), "30");
}

TEST(SchemaTables, UnionVariantsDeclaredThenTheRestEmpty)
{
    auto entries = literal_entries();
    // Most type entries go by a number and not by the schema name, so the descriptor's masked_name
    // gives the key. at() throws for an unknown key, which googletest reports as a failure of the
    // test.
    const ZLitObject *opts = entries.at(ObjectOptions_type_info.masked_name);
    // cases and types are read from the same variants list, so position i in both describes the
    // same branch.
    std::vector<std::string> cases = list_strs(lit_get(opts, "variants"), "case");
    std::vector<std::string> types = list_strs(lit_get(opts, "variants"), "type");
    // Every value of the discriminator once: declared branches, then the
    // values without one, in value order, as the empty object.
    ASSERT_EQ(cases.size(), size_t(ObjectType_lookup.size));
    std::set<std::string> declared;
    size_t i = 0;
    // The first branch of type 30 is taken as the end of the declared ones. The loop leaves i
    // there, and the two checks below go on from that position.
    for (; i < cases.size() && types[i] != "30"; i++) {
        declared.insert(cases[i]);
    }
    std::vector<std::string> rest;
    // Collects the values that have no declared branch, in the order of the lookup table; the tail
    // of cases has to match this order exactly.
    for (int v = 0; v < ObjectType_lookup.size; v++) {
        if (!declared.count(ObjectType_lookup.array[v])) {
            rest.push_back(ObjectType_lookup.array[v]);
        }
    }
    EXPECT_EQ(std::vector<std::string>(cases.begin() + i, cases.end()), rest);
    // From the boundary on no branch may have a type of its own, so a declared branch that had
    // slipped in behind an empty one would fail here.
    for (; i < types.size(); i++) {
        EXPECT_EQ(types[i], "30") << cases[i];
    }
    const ZLitObject *si = entries.at(SchemaInfo_type_info.masked_name);
    EXPECT_STREQ(lit_str(si, "tag"), "meta-type");
    // All seven kinds have a declared branch here, so the list follows the order of the
    // declaration and nothing is filled in after it.
    EXPECT_EQ(list_strs(lit_get(si, "variants"), "case"),
              (std::vector<std::string>{"builtin", "enum", "array", "object", "alternate",
                                        "command", "event"}));
}

// The driver unions list their branches in declared order, then every other
// driver with the empty object.
TEST(SchemaTables, BlockUnionsVariantsDeclaredThenTheRestEmpty)
{
    auto entries = literal_entries();
    std::vector<std::string> drivers(BlockdevDriver_lookup.array,
                                     BlockdevDriver_lookup.array + BlockdevDriver_lookup.size);
    // The second union lists 13 of these drivers and the third lists 2, so 28 and 39 values are
    // left to be filled with the empty object. The first names all 41.
    ASSERT_EQ(drivers.size(), 41u);
    const struct {
        const ZAPITypeInfo *info;
        std::vector<std::string> declared;
    } unions[] = {
        {&BlockdevOptions_type_info,
         {"blkdebug", "blklogwrites", "blkverify", "blkreplay", "bochs", "cloop", "compress",
          "copy-before-write", "copy-on-read", "dmg", "file", "ftp", "ftps", "host_cdrom",
          "host_device", "http", "https", "iscsi", "luks", "nbd", "nfs", "null-aio", "null-co",
          "nvme", "parallels", "preallocate", "zcow2", "zcow", "zed", "quorum", "raw", "rbd",
          "replication", "snapshot-access", "ssh", "throttle", "vdi", "vhdx", "vmdk", "vpc",
          "vvfat"}},
        {&BlockdevCreateOptions_type_info,
         {"file", "luks", "nfs", "parallels", "zcow", "zcow2", "zed", "rbd", "ssh", "vdi", "vhdx",
          "vmdk", "vpc"}},
        {&BlockdevAmendOptions_type_info, {"luks", "zcow2"}},
    };
    for (const auto &u : unions) {
        // Adds the union's name to any failure in this round, since the same checks run for all
        // three.
        SCOPED_TRACE(u.info->name);
        const ZLitObject *e = entries.at(u.info->masked_name);
        EXPECT_STREQ(lit_str(e, "tag"), "driver");
        std::vector<std::string> cases = list_strs(lit_get(e, "variants"), "case");
        std::vector<std::string> types = list_strs(lit_get(e, "variants"), "type");
        std::vector<std::string> want = u.declared;
        for (const std::string &d : drivers) {
            // Drivers without a declared branch are appended in lookup order, which is the order
            // the literal is expected to use for them.
            if (std::find(u.declared.begin(), u.declared.end(), d) == u.declared.end()) {
                want.push_back(d);
            }
        }
        EXPECT_EQ(cases, want);
        for (size_t i = 0; i < types.size(); i++) {
            // An equivalence, so it fails in both directions. For the amend options, branches 0
            // and 1 must have a type other than 30, and branches 2 to 40 must all have 30.
            EXPECT_EQ(types[i] == "30", i >= u.declared.size()) << cases[i];
        }
    }
    // Every driver has a branch with members; several share one type.
    const ZLitObject *opts = entries.at(BlockdevOptions_type_info.masked_name);
    // The indexes used below are positions in the declared list of BlockdevOptions above: 1 is
    // blklogwrites, 10 is file, 13 is host_cdrom and 24 is parallels. Adding a branch in front of
    // one of them shifts its index.
    std::vector<std::string> types = list_strs(lit_get(opts, "variants"), "type");
    EXPECT_EQ(types[1], BlockdevOptionsBlklogwrites_type_info.masked_name);
    EXPECT_EQ(types[2], BlockdevOptionsBlkverify_type_info.masked_name);
    EXPECT_EQ(types[3], BlockdevOptionsBlkreplay_type_info.masked_name);
    EXPECT_EQ(types[10], types[13]) << "file and host_cdrom";
    EXPECT_EQ(types[20], BlockdevOptionsNfs_type_info.masked_name);
    EXPECT_EQ(types[24], BlockdevOptionsGenericFormat_type_info.masked_name) << "parallels";
    // The host file's only feature is left out of this build: an empty list.
    const ZLitObject *file = entries.at(BlockdevOptionsFile_type_info.masked_name);
    const ZLitObject *feats = lit_get(file, "features");
    // The key has to be there even though its list is empty; list_strs dereferences the pointer
    // next.
    ASSERT_NE(feats, nullptr);
    EXPECT_EQ(list_strs(feats, nullptr), std::vector<std::string>{});
    const ZLitObject *raw = entries.at(BlockdevOptionsRaw_type_info.masked_name);
    // Unlike the file entry, this one has no features key at all. The literal thus tells a type
    // without features from one whose features were all left out.
    EXPECT_EQ(lit_get(raw, "features"), nullptr);
}

// Each type descriptor names the literal entry that describes its type.
TEST(SchemaTables, DescriptorsNameTheirLiteralEntries)
{
    auto entries = literal_entries();
    // A row with a number pins the entry name exactly, so it changes when the schema's numbering
    // shifts. A row with null only requires that the descriptor leads to an entry of the right
    // kind, whatever its number.
    const struct {
        const ZAPITypeInfo *info;
        const char *meta;
        const char *masked; // as the schema fixes it, or null
    } types[] = {
        {&ZType_type_info, "enum", "31"},
        {&IoOperationType_type_info, "enum", "33"},
        {&OnOffAuto_type_info, "enum", "34"},
        {&StrOrNull_type_info, "alternate", "36"},
        {&HumanReadableText_type_info, "object", "43"},
        {&StructTm_type_info, "object", "45"},
        {&UfsFaultInjectMode_type_info, "enum", "46"},
        {&RunState_type_info, "enum", "63"},
        {&StatusInfo_type_info, "object", "65"},
        {&WatchdogAction_type_info, "enum", "79"},
        {&NotifyVmexitOption_type_info, "enum", "106"},
        {&ZCryptoTLSCredsEndpoint_type_info, "enum", "107"},
        {&ZCryptoIVGenAlgo_type_info, "enum", "112"},
        {&ZCryptoBlockOpenOptions_type_info, "object", "118"},
        {&ZCryptoBlockInfoLUKS_type_info, "object", "123"},
        {&ZCryptoBlockAmendOptions_type_info, "object", "127"},
        {&SecretProperties_type_info, "object", "129"},
        {&TlsCredsProperties_type_info, "object", "131"},
        {&ZCryptoAkCipherOptions_type_info, "object", "142"},
        {&DisplayType_type_info, "enum", "785"},
        {&CompatPolicyInput_type_info, "enum", "917"},
        {&CompatPolicyOutput_type_info, "enum", "918"},
        {&CompatPolicy_type_info, "object", "919"},
        {&ZMPCapability_type_info, "enum", "923"},
        {&VersionTriple_type_info, "object", "924"},
        {&VersionInfo_type_info, "object", "925"},
        {&CommandInfo_type_info, "object", "927"},
        {&MonitorMode_type_info, "enum", "931"},
        {&MonitorOptions_type_info, "object", "932"},
        {&SchemaMetaType_type_info, "enum", "935"},
        {&SchemaInfo_type_info, "object", "937"},
        {&SchemaInfoBuiltin_type_info, "object", "938"},
        {&JSONType_type_info, "enum", "939"},
        {&SchemaInfoEnum_type_info, "object", "941"},
        {&SchemaInfoEnumMember_type_info, "object", "942"},
        {&SchemaInfoArray_type_info, "object", "943"},
        {&SchemaInfoObject_type_info, "object", "946"},
        {&SchemaInfoObjectMember_type_info, "object", "947"},
        {&SchemaInfoObjectVariant_type_info, "object", "948"},
        {&SchemaInfoAlternate_type_info, "object", "950"},
        {&SchemaInfoAlternateMember_type_info, "object", "951"},
        {&SchemaInfoCommand_type_info, "object", "952"},
        {&SchemaInfoEvent_type_info, "object", "953"},
        {&BlockdevOptions_type_info, "object", nullptr},
        {&BlockdevOptionsSsh_type_info, "object", nullptr},
        {&SshHostKeyCheck_type_info, "object", nullptr},
        {&RbdEncryptionOptions_type_info, "object", nullptr},
        {&RbdEncryptionCreateOptions_type_info, "object", nullptr},
        {&IscsiHeaderDigest_type_info, "enum", nullptr},
        {&BlkdebugEvent_type_info, "enum", nullptr},
        {&ImageCheck_type_info, "object", nullptr},
        {&MapEntry_type_info, "object", nullptr},
        {&BlockExportOptions_type_info, "object", nullptr},
        {&BlockExportIothreads_type_info, "alternate", nullptr},
        {&DumpGuestMemoryFormat_type_info, "enum", nullptr},
        {&DumpQueryResult_type_info, "object", nullptr},
        {&ReplayInfo_type_info, "object", nullptr},
        {&COLOStatus_type_info, "object", nullptr},
        {&DirtyRateInfo_type_info, "object", nullptr},
        {&NumaOptions_type_info, "object", nullptr},
        {&SgxInfo_type_info, "object", nullptr},
        {&FirmwareLog_type_info, "object", nullptr},
        {&IOThreadInfo_type_info, "object", nullptr},
        {&AcceleratorInfo_type_info, "object", nullptr},
        {&ACPIOSTInfo_type_info, "object", nullptr},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(t.info->name);
        auto it = entries.find(t.info->masked_name);
        // Stops the test, since the next lines read through the iterator.
        ASSERT_NE(it, entries.end());
        EXPECT_STREQ(lit_str(it->second, "meta-type"), t.meta);
        // A descriptor has a name lookup exactly when its type is an enum: RunState must have one,
        // StatusInfo must not.
        EXPECT_EQ(t.info->lookup != nullptr, !strcmp(t.meta, "enum"));
        if (t.masked) {
            EXPECT_STREQ(t.info->masked_name, t.masked);
        }
    }
    // A list's descriptor names the array entry of its element.
    EXPECT_STREQ(ZCryptoBlockInfoLUKSSlotList_type_info.masked_name, "[121]");
    // An array is named after its element in brackets: SchemaInfo is entry 937 in the table above,
    // so its list is [937].
    EXPECT_STREQ(SchemaInfoList_type_info.masked_name, "[937]");
    // The entries of the module that has no code here.
    const ZLitObject *vfio_state = entries.at("1357");
    EXPECT_STREQ(lit_str(vfio_state, "meta-type"), "enum");
    // The order counts here, as the values are compared as a sequence.
    EXPECT_EQ(list_strs(lit_get(vfio_state, "values"), nullptr),
              (std::vector<std::string>{"stop", "running", "stop-copy", "resuming", "running-p2p",
                                        "pre-copy", "pre-copy-p2p", "pre-copy-p2p-prepare"}));
    EXPECT_STREQ(lit_str(entries.at("1358"), "meta-type"), "object");
    // Closes the chain by name: the event refers to object 1358, whose kind was checked just
    // above.
    EXPECT_STREQ(lit_str(entries.at("VFIO_MIGRATION"), "arg-type"), "1358");
    auto it = entries.find(SgxEpcSectionList_type_info.masked_name);
    ASSERT_NE(it, entries.end());
    // The array entry refers to its element by the same masked name that the element's own
    // descriptor carries, so both descriptors are checked against each other without fixing a
    // number.
    EXPECT_STREQ(lit_str(it->second, "element-type"), SgxEpcSection_type_info.masked_name);
}

} // namespace
