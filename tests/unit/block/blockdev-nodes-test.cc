// Nodes managed from the monitor, over real host files: the node-option
// schema at visitor level, the node commands with their refusals in order,
// the dirty-bitmap commands, and the information records and text dumps
// of the block queries.
#include "file-harness.h"
#include "backends/iothread.h"
#include "zom/object_interfaces.h"
#include "block/bitmap-zmp.h"
#include "block/block-options.h"
#include "hw/core/zdev.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "block/block-backend.h"
#include "block/blockdev-nodes.h"
#include "block/blockdev.h"
#include "block/dirty-bitmap.h"
#include "block/block-query.h"
#include "block/raw-format.h"
#include "block/snapshot.h"
#include "test-open-drivers.h"
#include "zapi/compat-policy.h"
#include "zapi/util.h"
#include "zapi/zapi-introspect.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-block-core.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zobject-input-visitor.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/json-parser.h"
#include "zobject/json-writer.h"
#include "zobject/zlist.h"
#include "zobject/zlit.h"

#include <set>
#include <stdlib.h>
#include <time.h>

namespace
{

using Log = std::vector<std::string>;

// A node-option object read from JSON; null with the error's text in *WHY.
BlockdevOptions *parse(const char *json, std::string *why = nullptr)
{
    // Returns an object the caller must free with zapi_free_BlockdevOptions, or null when the
    // schema refuses the text. A refusal is an ordinary result here, so err is a local that is
    // read for its message and then freed.
    Error *err = nullptr;
    BlockdevOptions *o = nullptr;
    // JSON that does not parse aborts the program at this call. Only what the schema refuses comes
    // back through err, so a slip in a test's own text is not mistaken for an expected refusal.
    Visitor *v = zobject_input_visitor_new_str(json, nullptr, &error_abort);
    // The policy is the global compat_policy, so a test that changes it changes what parse accepts
    // from then on. The policy test below depends on this.
    visit_set_policy(v, &compat_policy);
    visit_type_BlockdevOptions(v, nullptr, &o, &err);
    visit_free(v);
    // Written on success as well, so that a text left in the string by an earlier call is not
    // taken for the result of this one.
    if (why) {
        *why = err ? error_get_pretty(err) : "";
    }
    error_free(err);
    return o;
}

// The reverse of parse: the visitor walks the options and builds an object tree, which is then
// printed as JSON. The caller keeps o.
std::string to_json(BlockdevOptions *o)
{
    ZObject *obj = nullptr;
    Visitor *v = zobject_output_visitor_new(&obj);
    visit_type_BlockdevOptions(v, nullptr, &o, &error_abort);
    // The same &obj goes to the constructor and to this call, and the tree may be read only after
    // it. The visitor can then be freed, while obj lives on until it is unreferenced below.
    visit_complete(v, &obj);
    visit_free(v);
    GString *s = zobject_to_json(obj);
    // The characters are copied out first, because g_string_free with true also frees the buffer
    // that s->str points to.
    std::string out = s->str;
    g_string_free(s, true);
    zobject_unref(obj);
    return out;
}

// The numbers pin places in the list: a driver added, dropped or moved before one of these names
// shifts its value. The maximum is one past the last driver, 40 + 1 = 41.
TEST(BlockdevSchema, DriverEnumerationIsWhole)
{
    EXPECT_EQ(BLOCKDEV_DRIVER_SNAPSHOT_ACCESS, 11);
    EXPECT_EQ(BLOCKDEV_DRIVER_ZCOW2, 28);
    EXPECT_EQ(BLOCKDEV_DRIVER_VVFAT, 40);
    EXPECT_EQ(BLOCKDEV_DRIVER__MAX, 41);
    EXPECT_STREQ(zapi_enum_lookup(&BlockdevDriver_lookup, BLOCKDEV_DRIVER_HOST_DEVICE), "host_device");
}

TEST(BlockdevSchema, EdgeCasesOfTheUnionAndReferences)
{
    std::string why;
    // "backing" belongs to the copy-on-write formats only.
    EXPECT_EQ(parse(R"({"driver": "raw", "file": "f0", "backing": null})", &why), nullptr);
    EXPECT_EQ(why, "Parameter 'backing' is unexpected");

    BlockdevOptions *o = parse(R"({"driver": "raw", "node-name": "d0", "file": "f0"})");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->driver, BLOCKDEV_DRIVER_RAW);
    EXPECT_STREQ(o->node_name, "d0");
    ASSERT_NE(o->u.raw.file, nullptr);
    // The JSON type of the value picks the branch of a reference: a string is the name of an
    // existing node, an object is a definition of a new one. The type must be looked at before u
    // is read.
    EXPECT_EQ(o->u.raw.file->type, ZTYPE_ZSTRING);
    EXPECT_STREQ(o->u.raw.file->u.reference, "f0");
    // An optional scalar has a has_ flag beside it, since its value alone cannot tell "not given"
    // from a given 0 or false. Optional strings and objects have no flag and are null when absent.
    EXPECT_FALSE(o->u.raw.has_offset);
    zapi_free_BlockdevOptions(o);

    o = parse(R"({"driver": "raw", "file": {"driver": "file", "filename": "a.img"}})");
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->u.raw.file->type, ZTYPE_ZDICT);
    // def points into o, so it is gone with the one free of o below and must not be freed by
    // itself.
    BlockdevOptions *def = &o->u.raw.file->u.definition;
    EXPECT_EQ(def->driver, BLOCKDEV_DRIVER_FILE);
    EXPECT_STREQ(def->u.file.filename, "a.img");
    EXPECT_FALSE(def->u.file.has_locking);
    EXPECT_FALSE(def->u.file.has_x_check_cache_dropped);
    zapi_free_BlockdevOptions(o);

    // A plain reference has a string and an object branch but none for null, so the type check
    // refuses it. The backing reference of the next case does have one.
    EXPECT_EQ(parse(R"({"driver": "raw", "file": null})", &why), nullptr);
    EXPECT_EQ(why, "Invalid parameter type for 'file', expected: BlockdevRef");

    // Null is a branch of its own for a backing reference.
    o = parse(R"({"driver": "zcow2", "file": "f0", "backing": null})");
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->u.zcow2.backing, nullptr);
    EXPECT_EQ(o->u.zcow2.backing->type, ZTYPE_ZNULL);
    zapi_free_BlockdevOptions(o);
    o = parse(R"({"driver": "zcow2", "file": "f0", "overlap-check": "cached"})");
    ASSERT_NE(o, nullptr);
    // An absent backing member leaves the pointer null, while the explicit null above gave an
    // object of type ZTYPE_ZNULL. Code that reads the options must keep the two apart: "nothing
    // said" is not "no backing file".
    EXPECT_EQ(o->u.zcow2.backing, nullptr);
    EXPECT_EQ(o->u.zcow2.overlap_check->u.mode, ZCOW2_OVERLAP_CHECK_MODE_CACHED);
    zapi_free_BlockdevOptions(o);

    o = parse(R"({"driver": "host_device", "filename": "/dev/x",
                  "accept-read-only-device": true})");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->u.host_device.has_accept_read_only_device);
    zapi_free_BlockdevOptions(o);
    // The same member that host_device has just accepted is refused for file, although both
    // drivers take a filename: each driver name has its own set of members.
    EXPECT_EQ(parse(R"({"driver": "file", "filename": "/dev/x",
                        "accept-read-only-device": true})",
                    &why),
              nullptr);
    EXPECT_EQ(why, "Parameter 'accept-read-only-device' is unexpected");

    // A driver this build does not open still has its own branch: its
    // members are read, a member of another branch is refused by name.
    o = parse(R"({"driver": "ssh", "server": {"host": "h", "port": "22"}, "path": "/p",
                  "host-key-check": {"mode": "hash", "type": "sha256", "hash": "ab"}})",
              &why);
    ASSERT_NE(o, nullptr) << why;
    EXPECT_STREQ(o->u.ssh.path, "/p");
    EXPECT_EQ(o->u.ssh.host_key_check->u.hash.type, SSH_HOST_KEY_CHECK_HASH_TYPE_SHA256);
    zapi_free_BlockdevOptions(o);
    EXPECT_EQ(parse(R"({"driver": "ssh", "server": {"host": "h", "port": "22"}, "path": "/p",
                        "file": "f0"})",
                    &why),
              nullptr);
    EXPECT_EQ(why, "Parameter 'file' is unexpected");
    // Two things are wrong with this input, a missing server and a file that does not belong. The
    // missing member is the one reported, as the branch's own members are read before the
    // leftovers are looked at.
    EXPECT_EQ(parse(R"({"driver": "ssh", "file": "f0"})", &why), nullptr);
    EXPECT_EQ(why, "Parameter 'server' is missing");
    // The mode picks a branch inside the branch: "hash" has a type, "known_hosts" has none. The
    // error gives the whole dotted path from the top, not just the last name.
    EXPECT_EQ(parse(R"({"driver": "ssh", "server": {"host": "h", "port": "22"}, "path": "/p",
                        "host-key-check": {"mode": "known_hosts", "type": "md5"}})",
                    &why),
              nullptr);
    EXPECT_EQ(why, "Parameter 'host-key-check.type' is unexpected");
    // The rbd encryption options nest to any depth through "parent".
    o = parse(R"({"driver": "rbd", "pool": "p", "image": "i", "auth-client-required": [],
                  "encrypt": {"format": "luks2", "key-secret": "s2",
                              "parent": {"format": "luks", "key-secret": "s1"}}})",
              &why);
    ASSERT_NE(o, nullptr) << why;
    // An empty list is a null head pointer, the same as no list at all, so the flag is the only
    // sign that the member was given.
    EXPECT_TRUE(o->u.rbd.has_auth_client_required);
    EXPECT_EQ(o->u.rbd.auth_client_required, nullptr);
    RbdEncryptionOptions *enc = o->u.rbd.encrypt;
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS2);
    EXPECT_STREQ(enc->u.luks2.key_secret, "s2");
    ASSERT_NE(enc->parent, nullptr);
    EXPECT_EQ(enc->parent->format, RBD_IMAGE_ENCRYPTION_FORMAT_LUKS);
    EXPECT_STREQ(enc->parent->u.luks.key_secret, "s1");
    EXPECT_EQ(enc->parent->parent, nullptr);
    zapi_free_BlockdevOptions(o);
    // The inner level is checked like the outer one: "luks-any" may stand without a secret, but
    // the "luks" parent under it needs its key-secret.
    EXPECT_EQ(parse(R"({"driver": "rbd", "pool": "p", "image": "i",
                        "encrypt": {"format": "luks-any", "parent": {"format": "luks"}}})",
                    &why),
              nullptr);
    EXPECT_EQ(why, "Parameter 'encrypt.parent.key-secret' is missing");
    EXPECT_EQ(parse(R"({"driver": "nvme", "device": "0000:00:04.0"})", &why), nullptr);
    EXPECT_EQ(why, "Parameter 'namespace' is missing");
    // The string "1" is not converted to a number, since values read from JSON must already have
    // the right type. The members before it, including the boolean, are accepted.
    EXPECT_EQ(parse(R"({"driver": "https", "url": "https://h/x", "sslverify": false,
                        "cookie": "c", "timeout": "1"})",
                    &why),
              nullptr);
    EXPECT_EQ(why, "Invalid parameter type for 'timeout', expected: integer");

    // vmdk nodes take a file and a backing node.
    o = parse(R"({"driver": "vmdk", "file": "f0", "backing": null})", &why);
    ASSERT_NE(o, nullptr) << why;
    EXPECT_STREQ(o->u.vmdk.file->u.reference, "f0");
    ASSERT_NE(o->u.vmdk.backing, nullptr);
    EXPECT_EQ(o->u.vmdk.backing->type, ZTYPE_ZNULL);
    zapi_free_BlockdevOptions(o);
}

// The same text is read twice, first under the policy in force at the start and then with unstable
// input rejected, so the policy alone makes the difference.
TEST(BlockdevSchema, UnstableMemberFollowsThePolicy)
{
    const char *json = R"({"driver": "file", "filename": "a", "x-check-cache-dropped": true})";
    BlockdevOptions *o = parse(json);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->u.file.x_check_cache_dropped);
    zapi_free_BlockdevOptions(o);

    compat_policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    std::string why;
    EXPECT_EQ(parse(json, &why), nullptr);
    EXPECT_EQ(why, "Unstable parameter x-check-cache-dropped disabled by policy");
    // compat_policy is shared by the whole process, and later tests parse through it, so it goes
    // back to its defaults. The two checks above do not leave the test when they fail, so this
    // line is still reached.
    compat_policy = {};
}

TEST(BlockdevSchema, AbsentMembersAreNotEmitted)
{
    BlockdevOptions *o = parse(R"({"driver": "raw", "file": "f0"})");
    ASSERT_NE(o, nullptr);
    // The output visitor goes by has_discard, which is still false, so the value set here must not
    // show up in the text.
    o->discard = BLOCKDEV_DISCARD_OPTIONS_IGNORE;  // without its presence flag
    EXPECT_EQ(to_json(o), R"({"driver": "raw", "file": "f0"})");
    zapi_free_BlockdevOptions(o);
}

// Fixture for tests that work through the monitor's commands. It adds the raw and testfmt drivers
// to those of the base class, offers short forms of blockdev-add and blockdev-del that return the
// error as a string, and at the end lets go of the backends and monitor-owned nodes a test has
// made. A node the test opened by itself is the test's to unreference.
class BlockdevNodes : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
    }
    void SetUp() override
    {
        FileNodeTest::SetUp();
        // Snapshot dates are printed in local time, and one test expects date 0 to read 1970-01-01
        // 00:00:00. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        // Backends go first because they hold references to nodes, which would otherwise outlive
        // the closing of the monitor's nodes below. A backend with an empty name was never added
        // to the monitor, so there is nothing to remove it from.
        for (BlockBackend *blk : blks_) {
            if (*blk_name(blk)) {
                monitor_remove_blk(blk);
            }
            blk_unref(blk);
        }
        blockdev_close_all_bdrv_states();
        testfmt_snapshots_clear();
        FileNodeTest::TearDown();
    }

    // blockdev-add of the JSON node options; the error's text or "".
    static std::string add(const char *json)
    {
        BlockdevOptions *o = parse(json);
        // ASSERT_NE returns without a value and so cannot be used in a function that returns a
        // string. The failure is recorded here, and "bad options" then matches neither success nor
        // an expected error.
        EXPECT_NE(o, nullptr) << json;
        if (!o) {
            return "bad options";
        }
        Error *err = nullptr;
        zmp_blockdev_add(o, &err);
        // The command does not take the options over, so they are freed here whether it succeeded
        // or not.
        zapi_free_BlockdevOptions(o);
        return take_error(err);
    }

    std::string file_json(const std::string &name, const std::string &path)
    {
        // The text is joined without escaping, so name and path must not contain a quote or a
        // backslash.
        return "{\"driver\": \"file\", \"node-name\": \"" + name + "\", \"filename\": \"" + path +
               "\"}";
    }

    // A new file of SIZE bytes, added as node NAME.
    std::string add_file(const std::string &name, size_t size = 65536)
    {
        // The file is named after the node, so each node name used in a test gets a file of its
        // own. The path is returned for tests that look at the host file or name it again in a
        // reopen.
        std::string path = tmp(name + ".img");
        make_file(path, size);
        EXPECT_EQ(add(file_json(name, path).c_str()), "");
        return path;
    }

    static std::string write_image(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        std::string path = tmp(name);
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing flushes the buffered bytes, so the image is complete on the host before a test
        // opens it.
        fclose(f);
        return path;
    }

    static std::string del(const char *name)
    {
        Error *err = nullptr;
        zmp_blockdev_del(name, &err);
        return take_error(err);
    }

    // Makes a backend over bs, or an empty one without permissions when bs is null. It shares all
    // permissions in both cases, so it does not get in the way of other users of the node. With a
    // null name it stays unknown to the monitor.
    BlockBackend *named_backend(const char *name, BlockDriverState *bs)
    {
        BlockBackend *blk;
        if (bs) {
            blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
        } else {
            blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        }
        if (name) {
            EXPECT_TRUE(monitor_add_blk(blk, name, &error_abort));
        }
        // The reference from creation is kept here for TearDown to drop, so a test must not
        // unreference the backend itself. It may take the node out earlier with blk_remove_bs.
        blks_.push_back(blk);
        return blk;
    }

    std::vector<BlockBackend *> blks_;
};

TEST_F(BlockdevNodes, AddRefusesAMissingNodeNameBeforeOpening)
{
    std::string path = tmp("a.img");
    // The file really exists, so an attempt to open it would succeed and leave a node behind. The
    // empty node list below therefore shows that the name is checked first.
    make_file(path, 4096);
    take_log();
    EXPECT_EQ(add(("{\"driver\": \"file\", \"filename\": \"" + path + "\"}").c_str()),
              "'node-name' must be specified for the root node");
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr) << "nothing was opened";
    EXPECT_EQ(bdrv_next_monitor_owned(nullptr), nullptr);
}

// A child of a driver that is listed but not built, inside a built one at
// any depth: refused naming the child's driver, with nothing left open or
// owned (the sanitizer run also finds nothing leaked).
TEST_F(BlockdevNodes, AddRefusesANestedChildOfADriverNotBuilt)
{
    const char *iscsi = R"({"driver": "iscsi", "transport": "tcp", "portal": "127.0.0.1:3260",
                           "target": "iqn.2001-04.com.example:t"})";
    const char *ssh = R"({"driver": "ssh", "server": {"host": "127.0.0.1", "port": "22"},
                         "path": "/img"})";
    // The schema has branches for iscsi and ssh, so these options pass parse and the refusal comes
    // only while the nodes are being opened. By then an outer raw node may have been started,
    // which has to be undone at one and at two levels of nesting.
    const struct {
        std::string json;
        const char *error;
    } cases[] = {
        {std::string(R"({"driver": "raw", "node-name": "r0", "file": )") + iscsi + "}",
         "Unknown driver 'iscsi'"},
        {std::string(R"({"driver": "raw", "node-name": "r1", "file": {"driver": "raw", "file": )") +
             ssh + "}}",
         "Unknown driver 'ssh'"},
        {std::string(R"({"driver": "raw", "node-name": "r2", "offset": 512, "file": )") + iscsi +
             "}",
         "Unknown driver 'iscsi'"},
    };
    take_log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(add(c.json.c_str()), c.error);
        EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr) << "nothing was left open";
        EXPECT_EQ(bdrv_next_monitor_owned(nullptr), nullptr);
    }
    // The same shape over a built child opens.
    add_file("f0");
    // The inner raw node has no node-name and is still accepted: the rule that a name must be
    // given holds for the root only.
    EXPECT_EQ(
        add(R"({"driver": "raw", "node-name": "r3", "file": {"driver": "raw", "file": "f0"}})"),
        "");
    EXPECT_NE(bdrv_find_node("r3"), nullptr);
}

TEST_F(BlockdevNodes, AddOwnsTheRootWithDefaultsAndDelReleasesIt)
{
    add_file("f0");
    EXPECT_EQ(add(R"({"driver": "raw", "node-name": "d0", "file": "f0"})"), "");
    BlockDriverState *f0 = bdrv_find_node("f0");
    BlockDriverState *d0 = bdrv_find_node("d0");
    ASSERT_NE(d0, nullptr);
    // The monitor's list runs in the order of adding, f0 and then d0, and ends with null.
    EXPECT_EQ(bdrv_next_monitor_owned(nullptr), f0);
    EXPECT_EQ(bdrv_next_monitor_owned(f0), d0);
    EXPECT_EQ(bdrv_next_monitor_owned(d0), nullptr);
    // The monitor holds the one reference to d0. The node f0 has a second holder, the edge from
    // d0, which matters for the deletions below.
    EXPECT_EQ(d0->refcnt, 1);
    EXPECT_EQ(d0->file->bs, f0);
    EXPECT_FALSE(bdrv_is_read_only(d0));
    // The option was not in the JSON: blockdev-add has filled in the default before opening.
    EXPECT_STREQ(zdict_get_try_str(d0->options, "cache.direct"), "off");

    // The checks in order: unknown, in use by a backend, blocked, not
    // owned by the monitor, referenced elsewhere.
    EXPECT_EQ(del("nx"), "Failed to find node with node-name='nx'");
    // f0 has no backend, no blocker and belongs to the monitor, so it gets as far as the last
    // check, where the reference held by its parent d0 stops it.
    EXPECT_EQ(del("f0"), "Block device f0 is in use");
    Error *reason = nullptr;
    error_setg(&reason, "held for a test");
    bdrv_op_block(d0, BLOCK_OP_TYPE_DRIVE_DEL, reason);
    EXPECT_EQ(del("d0"), "Node 'd0' is busy: held for a test");
    // The blocker is found again by the same reason pointer, so the error must stay alive until
    // after this call and is freed by the test, not by the unblock.
    bdrv_op_unblock(d0, BLOCK_OP_TYPE_DRIVE_DEL, reason);
    error_free(reason);

    BlockBackend *blk = named_backend("disk0", nullptr);
    blk_insert_bs(blk, d0, &error_abort);
    EXPECT_EQ(del("d0"), "Node d0 is in use");
    blk_remove_bs(blk);

    std::string path = tmp("other.img");
    make_file(path, 4096);
    // Opened directly and not through blockdev-add, so the test holds the reference and the
    // monitor does not know the node as its own. The test must therefore release it itself.
    BlockDriverState *other = open_node("file", path, 0, {{"node-name", "other"}});
    EXPECT_EQ(del("other"), "Node other is not owned by the monitor");
    bdrv_unref(other);

    // The parent goes first. With it goes the edge that held f0, so the deletion of f0 that was
    // refused above now succeeds.
    EXPECT_EQ(del("d0"), "");
    EXPECT_EQ(bdrv_find_node("d0"), nullptr);
    EXPECT_EQ(del("f0"), "");
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
}

TEST_F(BlockdevNodes, ReopenPreparesNothingAfterAnEarlyFailure)
{
    std::string p0 = add_file("f0");
    add_file("f1");
    struct Case {
        const char *second;
        const char *error;
    } cases[] = {
        {R"({"driver": "file", "filename": "x"})", "node-name not specified"},
        {R"({"driver": "file", "node-name": "nx", "filename": "x"})",
         "Failed to find node with node-name='nx'"},
    };
    for (const Case &c : cases) {
        std::string first = "{\"driver\": \"file\", \"node-name\": \"f0\", \"filename\": \"" +
                            p0 + "\", \"read-only\": true}";
        BlockdevOptionsList *list = nullptr;
        // Each element is put in front of the list, so the last one read ends up first: the valid
        // entry for f0 precedes the faulty one. The command thus meets the error only after an
        // entry it could have acted on.
        for (const char *json : {c.second, first.c_str()}) {
            BlockdevOptionsList *el = g_new0(BlockdevOptionsList, 1);
            el->value = parse(json);
            ASSERT_NE(el->value, nullptr) << json;
            el->next = list;
            list = el;
        }
        take_log();
        Error *err = nullptr;
        zmp_blockdev_reopen(list, &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_FALSE(bdrv_is_read_only(bdrv_find_node("f0"))) << "f0 was not reopened";
        // A refusal must also end whatever drained section the command began, or the nodes would
        // stay quiesced for the rest of the test.
        EXPECT_EQ(bdrv_drain_all_sections(), 0u);
        zapi_free_BlockdevOptionsList(list);
    }
}

TEST_F(BlockdevNodes, ResizeChangeAndCloseAll)
{
    std::string path = add_file("f0", 65536);
    struct Case {
        const char *device, *node;
        int64_t size;
        const char *error;
    } cases[] = {
        {nullptr, "nx", 0, "Cannot find device='' nor node-name='nx'"},
        {nullptr, "f0", -1, "Parameter 'size' expects a >0 size"},
        {nullptr, "f0", 0, ""},
        {nullptr, "f0", 131072, ""},
    };
    // An empty error text means the resize should succeed. The sizes build on each other: -1 is
    // refused and leaves the 65536 bytes, 0 truncates the file, and 131072 then grows it from
    // nothing.
    for (const Case &c : cases) {
        // The command runs as a coroutine, as the dispatcher runs it.
        struct Call {
            // The record lives on this stack frame and the coroutine reaches it by pointer, so the
            // frame must not be left before done is set.
            const Case *c;
            Error *err = nullptr;
            bool done = false;
        } call{&c};
        Coroutine *co = zuvo_coroutine_create(
            [](void *opaque) {
                Call *call = static_cast<Call *>(opaque);
                zmp_block_resize(call->c->device, call->c->node, call->c->size, &call->err);
                call->done = true;
            },
            &call);
        zuvo_coroutine_enter(co);
        // The coroutine may yield while it waits for I/O, in which case enter returns early and
        // the loop runs events until it is finished. If it ran straight through, the loop body is
        // not entered.
        while (!call.done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        EXPECT_EQ(take_error(call.err), c.error) << c.size;
        if (!*c.error) {
            // The new length is read from the host file rather than asked of the node, so it shows
            // that the resize reached the file.
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, c.size);
        }
    }

    Error *err = nullptr;
    // Child and node exclude each other, and one of them is needed. The last two calls pass that
    // check and fail in a lookup, the first among the children of f0, the second among all nodes
    // by name.
    zmp_x_blockdev_change("f0", "file", "f0", &err);
    EXPECT_EQ(take_error(err), "The parameters child and node are in conflict");
    zmp_x_blockdev_change("f0", nullptr, nullptr, &err);
    EXPECT_EQ(take_error(err), "Either child or node must be specified");
    zmp_x_blockdev_change("f0", "nochild", nullptr, &err);
    EXPECT_EQ(take_error(err), "Node 'f0' does not have child 'nochild'");
    zmp_x_blockdev_change("f0", nullptr, "nx", &err);
    EXPECT_EQ(take_error(err), "Node 'nx' not found");

    zmp_blockdev_set_active("nx", false, &err);
    EXPECT_EQ(take_error(err), "Failed to find node with node-name='nx'");
    zmp_blockdev_set_active("f0", false, &error_abort);
    EXPECT_TRUE(bdrv_is_inactive(bdrv_find_node("f0")));
    // A null name stands for every node, so this call brings f0 back without naming it.
    zmp_blockdev_set_active(nullptr, true, &error_abort);
    EXPECT_FALSE(bdrv_is_inactive(bdrv_find_node("f0")));

    add_file("f1");
    // Only the monitor holds f0 and f1, and this call drops its references too. Both lists end up
    // empty, and the closing step in TearDown then has nothing left to do.
    bdrv_close_all();
    EXPECT_EQ(bdrv_next_monitor_owned(nullptr), nullptr);
    EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr);
}

TEST_F(BlockdevNodes, ChangeBackingFileChecks)
{
    std::string base = write_image("base.img", testfmt_image(""));
    write_image("top.img", testfmt_image(base, "testfmt"));
    BlockDriverState *top = open_options({{"driver", "testfmt"},
                                          {"node-name", "top"},
                                          {"file.driver", "file"},
                                          {"file.filename", tmp("top.img")}},
                                         BDRV_OPEN_READ_WRITE);
    ASSERT_NE(top, nullptr);
    named_backend("disk0", top);
    // The backend has its own reference, so top stays valid after the test gives up the one it got
    // from opening.
    bdrv_unref(top);
    Error *err = nullptr;
    zmp_change_backing_file("nx", "top", "b", &err);
    EXPECT_EQ(take_error(err), "Cannot find device='nx' nor node-name='nx'");
    // The backing node was given no name in the options, so the test reads the one it got from the
    // node itself.
    zmp_change_backing_file(top->backing->bs->node_name, "top", "b", &err);
    EXPECT_EQ(take_error(err), "Need a root block node") << "a node under another node";
    // The device is found this time. The image is looked up by node name alone, which is why the
    // message shows an empty device.
    zmp_change_backing_file("disk0", "nx", "b", &err);
    EXPECT_EQ(take_error(err), "Cannot find device='' nor node-name='nx'");
    BlockDriverState *backing = top->backing->bs;
    // The image to change is now the last one in the chain. It is found under disk0 but has no
    // backing file whose name could be replaced.
    zmp_change_backing_file("disk0", backing->node_name, "b", &err);
    EXPECT_EQ(take_error(err),
              "not allowing backing file change on an image without a backing file");
}

// ---- Dirty bitmaps ----

TEST_F(BlockdevNodes, BitmapCommands)
{
    add_file("f0", 1 << 20);
    add_file("f1", 1 << 20);
    BlockDriverState *f0 = bdrv_find_node("f0");
    Error *err = nullptr;
    // Each optional argument follows its presence flag, so "false, 0" asks for the node's default
    // granularity, and "true, 512" further down gives one outright.
    zmp_block_dirty_bitmap_add("f0", "def", false, 0, false, false, false, false, &error_abort);
    BdrvDirtyBitmap *def = bdrv_find_dirty_bitmap(f0, "def");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(bdrv_dirty_bitmap_granularity(def), bdrv_get_default_bitmap_granularity(f0));
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistence(def));
    zmp_block_dirty_bitmap_add("f0", "def", true, 512, false, false, false, false, &err);
    EXPECT_NE(take_error(err), "") << "a duplicate name is refused";

    // A busy bitmap stays.
    bdrv_dirty_bitmap_set_busy(def, true);
    zmp_block_dirty_bitmap_remove("f0", "def", &err);
    EXPECT_EQ(take_error(err),
              "Bitmap 'def' is currently in use by another operation and cannot be used");
    bdrv_dirty_bitmap_set_busy(def, false);

    // Lookup refusals.
    EXPECT_EQ(block_dirty_bitmap_lookup(nullptr, "a", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Node cannot be NULL");
    EXPECT_EQ(block_dirty_bitmap_lookup("f0", nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Bitmap name cannot be NULL");
    EXPECT_EQ(block_dirty_bitmap_lookup("nx", "a", nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Node 'nx' not found");

    // A merge whose second source fails leaves the target as it was; a
    // plain name is looked for on the target's node only.
    zmp_block_dirty_bitmap_add("f0", "t", true, 65536, false, false, false, false, &error_abort);
    zmp_block_dirty_bitmap_add("f0", "a", true, 65536, false, false, false, false, &error_abort);
    zmp_block_dirty_bitmap_add("f1", "only1", true, 65536, false, false, false, false,
                               &error_abort);
    BdrvDirtyBitmap *t = bdrv_find_dirty_bitmap(f0, "t");
    bdrv_set_dirty_bitmap(t, 0, 65536);
    // The dirty ranges do not overlap: t has bytes 0 to 65535, a has 262144 to 327679, one granule
    // each. Merging a must therefore change t, which makes an unwanted partial merge visible in
    // the hash.
    bdrv_set_dirty_bitmap(bdrv_find_dirty_bitmap(f0, "a"), 65536 * 4, 65536);
    g_autofree char *before = bdrv_dirty_bitmap_sha256(t, &error_abort);
    BlockDirtyBitmapOrStrList second = {nullptr, nullptr};
    BlockDirtyBitmapOrStr local_only1 = {};
    local_only1.type = ZTYPE_ZSTRING;
    // The records and list elements are on the stack and their strings are literals, so they must
    // never be given to a zapi_free function. The cast is only there because the members are plain
    // char pointers.
    local_only1.u.local = const_cast<char *>("only1");
    second.value = &local_only1;
    BlockDirtyBitmapOrStr a = {};
    a.type = ZTYPE_ZSTRING;
    a.u.local = const_cast<char *>("a");
    // The list is a and then only1. The source that works comes first, so a merge done directly in
    // t would already have changed it when the second lookup fails.
    BlockDirtyBitmapOrStrList first = {&second, &a};
    zmp_block_dirty_bitmap_merge("f0", "t", &first, &err);
    EXPECT_EQ(take_error(err), "Dirty bitmap 'only1' not found");
    g_autofree char *after = bdrv_dirty_bitmap_sha256(t, &error_abort);
    EXPECT_STREQ(after, before);

    // By node and name it is found.
    local_only1.type = ZTYPE_ZDICT;
    // The list points to local_only1, so changing its tag and names here changes the second source
    // of the same list. The type has to be set along with the members, as it decides which of them
    // are read.
    local_only1.u.external.node = const_cast<char *>("f1");
    local_only1.u.external.name = const_cast<char *>("only1");
    zmp_block_dirty_bitmap_merge("f0", "t", &first, &error_abort);
    // One granule of its own and one from a: 65536 + 65536 = 131072 bytes. The bitmap only1 was
    // never written to and adds nothing.
    EXPECT_EQ(bdrv_get_dirty_count(t), 2 * 65536);

    BlockDirtyBitmapSha256 *sha = zmp_x_debug_block_dirty_bitmap_sha256("f0", "t", &error_abort);
    ASSERT_NE(sha, nullptr);
    // A SHA-256 sum is 32 bytes, hence 64 hexadecimal digits. The loop also requires the letters
    // to be lower case.
    EXPECT_EQ(strlen(sha->sha256), 64u);
    for (const char *p = sha->sha256; *p; p++) {
        EXPECT_TRUE(isdigit((unsigned char)*p) || (*p >= 'a' && *p <= 'f')) << sha->sha256;
    }
    zapi_free_BlockDirtyBitmapSha256(sha);

    // Removal without release hands the bitmap back still attached.
    BlockDriverState *owner = nullptr;
    // With release false the function only does the checks and the lookup. The bitmap still
    // belongs to f0 and goes away with it, so the test does not free it.
    BdrvDirtyBitmap *kept = block_dirty_bitmap_remove("f0", "a", false, &owner, &error_abort);
    EXPECT_EQ(owner, f0);
    EXPECT_EQ(kept, bdrv_find_dirty_bitmap(f0, "a"));
}

// ---- Information records ----

TEST_F(BlockdevNodes, ChainDepthAndNestedImages)
{
    std::string base = write_image("base.img", testfmt_image(""));
    std::string mid = write_image("mid.img", testfmt_image(base, "testfmt"));
    write_image("top.img", testfmt_image(mid, "testfmt"));
    BlockDriverState *top = open_options({{"driver", "testfmt"},
                                          {"node-name", "top"},
                                          {"file.driver", "file"},
                                          {"file.filename", tmp("top.img")}},
                                         0);
    ASSERT_NE(top, nullptr);
    // The queries walk the graph, so the read lock is held over all of them. It is given back
    // before top is unreferenced at the end, since closing the chain changes the graph.
    bdrv_graph_rdlock_main_loop();
    BlockDeviceInfo *info = bdrv_block_device_info(nullptr, top, false, &error_abort);
    // The depth counts the steps down the chain: top to mid to base is 2. The image records nest
    // in the same way, and the innermost has no further backing image.
    EXPECT_EQ(info->backing_file_depth, 2);
    EXPECT_STREQ(info->backing_file, mid.c_str());
    ASSERT_NE(info->image->backing_image, nullptr);
    ASSERT_NE(info->image->backing_image->backing_image, nullptr);
    EXPECT_EQ(info->image->backing_image->backing_image->backing_image, nullptr);
    EXPECT_STREQ(info->image->backing_filename, mid.c_str());
    EXPECT_STREQ(info->image->backing_filename_format, "testfmt");
    EXPECT_FALSE(info->image->has_snapshots);
    zapi_free_BlockDeviceInfo(info);
    // The flat form describes the node alone: for the same top node the depth is 0 and the chain
    // of image records is cut off.
    info = bdrv_block_device_info(nullptr, top, true, &error_abort);
    EXPECT_EQ(info->backing_file_depth, 0);
    EXPECT_EQ(info->image->backing_image, nullptr);
    zapi_free_BlockDeviceInfo(info);

    // Every named node, the last named first.
    BlockDeviceInfoList *list = bdrv_named_nodes_list(false, &error_abort);
    std::vector<std::string> names, order;
    for (BlockDeviceInfoList *el = list; el; el = el->next) {
        // Putting each name in front turns the list round. A list of c, b, a becomes a, b, c,
        // which is the order bdrv_next_node gives, so the two vectors can be compared directly.
        names.insert(names.begin(), el->value->node_name);
    }
    zapi_free_BlockDeviceInfoList(list);
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        order.push_back(bs->node_name);
    }
    bdrv_graph_rdunlock_main_loop();
    EXPECT_EQ(names.size(), 6u) << "three images and their files";
    EXPECT_EQ(names, order);
    bdrv_unref(top);
}

// A drive with removable media whose tray always reads as open. Neither callback looks at its
// opaque argument, so the test registers them with a null one.
const BlockDevOps cd_ops = {
    .change_media_cb = [](void *, bool, Error **) {},
    .is_tray_open = [](void *) { return true; },
};

TEST_F(BlockdevNodes, QueryBlockAndStatsPresenceRules)
{
    // The device is a bare record on the stack, with nothing but an id. The backend outlives it
    // until TearDown, so it must be detached before this test returns.
    DeviceState dev = {};
    dev.id = const_cast<char *>("cd-dev");
    BlockBackend *cd = named_backend("cd0", nullptr);
    ASSERT_EQ(blk_attach_dev(cd, &dev), 0);
    blk_set_dev_ops(cd, &cd_ops, nullptr);
    named_backend(nullptr, nullptr);  // a private backend: in no list
    BlockAcctStats *stats = blk_get_stats(cd);
    block_acct_add_interval(stats, 60);
    block_acct_add_interval(stats, 3600);

    BlockInfoList *blocks = zmp_query_block(false, false, &error_abort);
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(blocks->next, nullptr) << "the anonymous device-less backend is not listed";
    BlockInfo *b = blocks->value;
    EXPECT_STREQ(b->device, "cd0");
    EXPECT_STREQ(b->zdev, "cd-dev");
    EXPECT_TRUE(b->removable);
    EXPECT_TRUE(b->has_tray_open);
    EXPECT_TRUE(b->tray_open);
    // The backend has no node, so there is no medium to describe, although the device and its tray
    // are still reported.
    EXPECT_EQ(b->inserted, nullptr);
    EXPECT_FALSE(b->has_io_status);
    zapi_free_BlockInfoList(blocks);

    BlockStatsList *sl = zmp_query_blockstats(false, false, &error_abort);
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->next, nullptr);
    BlockDeviceStats *ds = sl->value->stats;
    EXPECT_FALSE(ds->has_idle_time_ns) << "never accessed";
    ASSERT_NE(ds->timed_stats, nullptr);
    // The intervals come back with the last added first: 3600 and then 60, the reverse of the
    // calls above.
    EXPECT_EQ(ds->timed_stats->value->interval_length, 3600);
    ASSERT_NE(ds->timed_stats->next, nullptr);
    EXPECT_EQ(ds->timed_stats->next->value->interval_length, 60);
    EXPECT_EQ(ds->rd_latency_histogram, nullptr);
    zapi_free_BlockStatsList(sl);
    blk_detach_dev(cd, &dev);
}

TEST_F(BlockdevNodes, SnapshotRecordsAndDumps)
{
    std::string img = write_image("snap.img", testfmt_image(""));
    BlockDriverState *bs = open_options({{"driver", "testfmt"},
                                         {"node-name", "fmt"},
                                         {"file.driver", "file"},
                                         {"file.filename", img}},
                                        BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    ZUVOSnapshotInfo sn;
    // The name holds the escape sequence that clears a terminal screen. It is stored unchanged and
    // found again by the same bytes; only the dump at the end of the test replaces the control
    // character.
    pstrcpy(sn.name, sizeof(sn.name), "evil\x1b[2Jname");
    // 3723004 milliseconds in nanoseconds, that is 1 h 2 min 3 s and 4 ms. The record splits it
    // into 3723 seconds and 4000000 nanoseconds, and the dump prints it as 0001:02:03.004.
    sn.vm_clock_nsec = 3723004ULL * 1000000;
    sn.icount = UINT64_MAX;
    sn.vm_state_size = 2048;
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    ZUVOSnapshotInfo sn2;
    pstrcpy(sn2.name, sizeof(sn2.name), "counted");
    sn2.icount = 42;
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn2), 0);

    SnapshotInfoList *list = nullptr;
    ASSERT_EQ(bdrv_query_snapshot_info_list(bs, &list, &error_abort), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->value->has_icount) << "all ones means no count";
    EXPECT_EQ(list->value->vm_clock_sec, 3723);
    EXPECT_EQ(list->value->vm_clock_nsec, 4000000);
    ASSERT_NE(list->next, nullptr);
    EXPECT_TRUE(list->next->value->has_icount);
    EXPECT_EQ(list->next->value->icount, 42);
    zapi_free_SnapshotInfoList(list);

    ZUVOSnapshotInfo found;
    ASSERT_EQ(bdrv_snapshot_find(bs, &found, "counted"), 0);
    // These fields are overwritten in the local copy to make the printed row predictable. The id
    // is left as it was assigned, so the expected text below takes it from the record.
    found.date_sec = 0;
    found.vm_clock_nsec = 3723004ULL * 1000000;
    found.icount = UINT64_MAX;
    found.vm_state_size = 0;
    testing::internal::CaptureStdout();
    // A null record prints the column headings. Neither call ends its line, so the test prints the
    // newline between them and expects none at the end.
    bdrv_snapshot_dump(nullptr);
    zuvo_printf("\n");
    bdrv_snapshot_dump(&found);
    std::string out = testing::internal::GetCapturedStdout();
    char want[512];
    snprintf(want, sizeof(want), "%-7s %-16s %8s %19s %15s %10s\n%-7s %-16s %8s %19s %15s %10s",
             "ID", "TAG", "VM_SIZE", "DATE", "VM_CLOCK", "ICOUNT", found.id_str, "counted", "0 B",
             "1970-01-01 00:00:00", "0001:02:03.004", "--");
    EXPECT_EQ(out, want);

    ZUVOSnapshotInfo evil;
    ASSERT_EQ(bdrv_snapshot_find(bs, &evil, "evil\x1b[2Jname"), 0);
    testing::internal::CaptureStdout();
    bdrv_snapshot_dump(&evil);
    out = testing::internal::GetCapturedStdout();
    // Only the escape byte becomes a question mark. The printable rest of the sequence stays and
    // has no effect without it.
    EXPECT_NE(out.find("evil?[2Jname"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    bdrv_unref(bs);
}

TEST_F(BlockdevNodes, NodeInfoDumpPrintsImageNamesSafely)
{
    // The record is filled by hand with literals and must not be freed as a zapi object. What is
    // not set stays zero, so no full path of the backing file is known and the dump says so.
    BlockNodeInfo info = {};
    info.filename = const_cast<char *>("top.img");
    info.format = const_cast<char *>("testfmt");
    info.virtual_size = 1048576;
    info.has_actual_size = false;
    info.backing_filename = const_cast<char *>("back\x1b]0;pwned\x07.img");
    info.has_cluster_size = true;
    info.cluster_size = 65536;
    testing::internal::CaptureStdout();
    bdrv_node_info_dump(&info, 0, false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "image: top.img\n"
              "file format: testfmt\n"
              "virtual size: 1 MiB (1048576 bytes)\n"
              "disk size: unavailable\n"
              "cluster_size: 65536\n"
              "backing file: back?]0;pwned?.img (cannot determine actual path)\n");

    info.filename = const_cast<char *>("f.img");
    info.format = const_cast<char *>("file");
    info.backing_filename = nullptr;
    info.has_cluster_size = false;
    info.has_actual_size = true;
    info.actual_size = 4096;
    testing::internal::CaptureStdout();
    // The indentation is counted in levels of four spaces, so 1 shifts every line by four. The
    // last argument marks a protocol node, which changes the labels: "image" becomes "filename",
    // "file format" becomes "protocol type" and "virtual size" becomes "file length".
    bdrv_node_info_dump(&info, 1, true);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "    filename: f.img\n"
              "    protocol type: file\n"
              "    file length: 1 MiB (1048576 bytes)\n"
              "    disk size: 4 KiB\n");

    // The literal is split because a hexadecimal escape takes in every hex digit after it, and b
    // and c are such digits. The bytes c2 85 are one character, U+0085, and give a single question
    // mark; 7f gives another; c3 a9 is a printable letter and is kept.
    g_autofree char *c1 = block_dump_printable("a\xc2\x85" "b\x7f" "c\xc3\xa9");
    EXPECT_STREQ(c1, "a?b?c\xc3\xa9") << "C1 controls go, other UTF-8 stays";
}

TEST_F(BlockdevNodes, DumpZobjectFormat)
{
    // The key "a-b" is printed with a space for its dash. A scalar stays on the line of its key or
    // index, while a dict or list starts a new line one level deeper, as the entry [2] does inside
    // the list.
    ZObject *obj = zobject_from_json(R"({"a-b": {"l": [true, "s", {"x": 2}, 7]}})",
                                     &error_abort);
    testing::internal::CaptureStdout();
    dump_zobject(1, obj);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "    a b:\n"
              "        l:\n"
              "            [0]: true\n"
              "            [1]: s\n"
              "            [2]:\n"
              "                x: 2\n"
              "            [3]: 7\n");
    EXPECT_FALSE(zobject_is_empty_dump(obj));
    zobject_unref(obj);
    // A list without elements counts as nothing to print, so a caller can leave out a heading that
    // would have no lines under it.
    obj = zobject_from_json("[]", &error_abort);
    EXPECT_TRUE(zobject_is_empty_dump(obj));
    zobject_unref(obj);
}

}  // namespace

namespace
{

TEST_F(BlockdevNodes, SetIothreadMovesAMonitorOwnedNodeAndBack)
{
    add_file("f0");
    EXPECT_EQ(add(R"({"driver": "raw", "node-name": "d0", "file": "f0"})"), "");
    BlockDriverState *d0 = bdrv_find_node("d0");
    // A user's I/O thread object, found by its id as the command finds it.
    ASSERT_TRUE(user_creatable_add_from_str("iothread,id=nodes-io", &error_abort));
    Object *obj = object_resolve_path_component(object_get_objects_root(), "nodes-io");
    AioContext *ioctx = iothread_get_aio_context(IOTHREAD(obj));
    // The target is a string or null by its tag: a string names an I/O thread object, and null
    // sends the node back to the main loop's context.
    StrOrNull to_io = {};
    to_io.type = ZTYPE_ZSTRING;
    to_io.u.s = const_cast<char *>("nodes-io");
    StrOrNull to_main = {};
    to_main.type = ZTYPE_ZNULL;
    StrOrNull nowhere = {};
    nowhere.type = ZTYPE_ZSTRING;
    nowhere.u.s = const_cast<char *>("nx");

    Error *err = nullptr;
    zmp_x_blockdev_set_iothread("nx", &to_io, false, false, &err);
    EXPECT_EQ(take_error(err), "Failed to find node with node-name='nx'");
    zmp_x_blockdev_set_iothread("d0", &nowhere, false, false, &err);
    EXPECT_EQ(take_error(err), "Cannot find iothread nx");
    // A backend alone is enough for a refusal, even without a name or a device, as long as force
    // is not given. It is emptied again below so that the moves in the loop need no force.
    BlockBackend *blk = named_backend(nullptr, nullptr);
    blk_insert_bs(blk, d0, &error_abort);
    zmp_x_blockdev_set_iothread("d0", &to_io, false, false, &err);
    EXPECT_EQ(take_error(err), "Node d0 is associated with a BlockBackend and could be in use "
                               "(use force=true to override this check)");
    blk_remove_bs(blk);

    // Each round moves the node out and back, so each begins in the main context. The child f0 is
    // never named in a command: it has to follow its parent, or the two ends of one edge would be
    // in different contexts.
    for (int i = 0; i < 100; i++) {
        zmp_x_blockdev_set_iothread("d0", &to_io, false, false, &error_abort);
        ASSERT_EQ(bdrv_get_aio_context(d0), ioctx);
        ASSERT_EQ(bdrv_get_aio_context(d0->file->bs), ioctx) << "the child follows";
        zmp_x_blockdev_set_iothread("d0", &to_main, false, false, &error_abort);
        ASSERT_EQ(bdrv_get_aio_context(d0), zuvo_get_aio_context());
    }
    // The last round has left both nodes in the main context, so nothing uses the thread's context
    // any more when its object is removed.
    object_unparent(obj);
}

}  // namespace

namespace
{

// Every driver the program registers can be named on "-blockdev", by
// blockdev-add and by x-blockdev-amend: the node-option and the amend
// unions have a branch for its name.  The
// registry is filled as at start-up, in a child process, so that the
// other tests keep their own registries.
TEST(BlockdevSchema, EveryRegisteredDriverHasABranch)
{
    // The body runs in the child process of the exit test, so it reports through its exit status
    // and standard error; a failed EXPECT in it would not reach the parent.
    auto check = [] {
        ZObject *tree = zobject_from_zlit(&zmp_schema_zlit);
        ZList *schema = zobject_to(ZList, tree);
        // Schema entries refer to each other by name, so following a reference is a search through
        // the whole list. The result is null for an unknown name, and the callers below use it
        // without a check, so they need names that exist.
        auto entry = [&](const char *name) -> ZDict * {
            for (const ZListEntry *e = zlist_first(schema); e; e = zlist_next(e)) {
                ZDict *d = zobject_to(ZDict, zlist_entry_obj(e));
                if (!strcmp(zdict_get_str(d, "name"), name)) {
                    return d;
                }
            }
            return nullptr;
        };
        // Collects the driver names of a union: each variant of the entry carries the
        // discriminator's value under "case".
        auto cases_of = [](ZDict *u) {
            std::set<std::string> cases;
            for (const ZListEntry *e = zlist_first(zdict_get_zlist(u, "variants")); e;
                 e = zlist_next(e)) {
                cases.insert(zdict_get_str(zobject_to(ZDict, zlist_entry_obj(e)), "case"));
            }
            return cases;
        };
        std::set<std::string> cases = cases_of(entry(zdict_get_str(entry("blockdev-add"),
                                                                   "arg-type")));
        // x-blockdev-amend names its driver in the same way.
        std::set<std::string> amend_cases;
        // Here the union is one step further away. The arguments of blockdev-add are the union
        // itself, while those of x-blockdev-amend are a plain record whose member "options" has
        // the union as its type.
        ZDict *amend_args = entry(zdict_get_str(entry("x-blockdev-amend"), "arg-type"));
        for (const ZListEntry *e = zlist_first(zdict_get_zlist(amend_args, "members")); e;
             e = zlist_next(e)) {
            ZDict *m = zobject_to(ZDict, zlist_entry_obj(e));
            if (!strcmp(zdict_get_str(m, "name"), "options")) {
                amend_cases = cases_of(entry(zdict_get_str(m, "type")));
            }
        }
        // Fills the registry with the program's own drivers. The schema does not depend on it, so
        // the order relative to the lookups above does not matter.
        bdrv_init();
        int seen = 0, missing = 0;
        BlockDriver *drv;
        ZLIST_FOREACH(drv, &bdrv_drivers, list)
        {
            seen++;
            // The comparison goes one way: a registered driver without a branch is an error, but a
            // branch without a registered driver is not, as iscsi and ssh show in the test of
            // nested children. Each gap is printed and the loop goes on, so one run lists them
            // all.
            if (!cases.count(drv->format_name)) {
                fprintf(stderr, "no branch: %s\n", drv->format_name);
                missing++;
            }
            if (!amend_cases.count(drv->format_name)) {
                fprintf(stderr, "no amend branch: %s\n", drv->format_name);
                missing++;
            }
        }
        fprintf(stderr, "drivers: %d\n", seen);
        // The condition takes both parts before the question mark. Fewer than 10 drivers also
        // counts as a failure, because an empty registry would otherwise pass with nothing
        // missing.
        exit(missing || seen < 10 ? 1 : 0);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "drivers: [0-9]+\n$");
}

} // namespace

namespace
{

// The amend record: "luks" is flat and needs "state", "zcow2" nests the
// same members under an optional "encrypt", every other driver takes no
// member at all.
TEST(BlockdevSchema, AmendOptionShapes)
{
    // Each row is an option text and whether the schema takes it. Under zcow2 the encrypt format
    // decides again: "luks" needs a state, "zcow" needs nothing more. The key slot of -3 passes
    // because the schema only asks for an integer and leaves the range to later code.
    struct Row {
        const char *json;
        bool ok;
    } rows[] = {
        {R"({"driver": "luks", "state": "inactive"})", true},
        {R"({"driver": "luks", "state": "active", "new-secret": "s1", "keyslot": -3})", true},
        {R"({"driver": "luks"})", false},
        {R"({"driver": "zcow2"})", true},
        {R"({"driver": "zcow2", "encrypt": {"format": "luks", "state": "active",
             "old-secret": "s0", "iter-time": 10}})",
         true},
        {R"({"driver": "zcow2", "encrypt": {"format": "luks"}})", false},
        {R"({"driver": "zcow2", "encrypt": {"format": "zcow"}})", true},
        {R"({"driver": "zcow2", "state": "active"})", false},
        {R"({"driver": "vmdk"})", true},
        {R"({"driver": "vmdk", "state": "active"})", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        Error *err = nullptr;
        BlockdevAmendOptions *o = nullptr;
        Visitor *v = zobject_input_visitor_new_str(r.json, nullptr, &error_abort);
        bool ok = visit_type_BlockdevAmendOptions(v, nullptr, &o, &err);
        visit_free(v);
        EXPECT_EQ(ok, r.ok) << (err ? error_get_pretty(err) : "");
        error_free(err);
        // A refused row leaves o null, so the pointer is tested first. Of the accepted rows only
        // the zcow2 one with luks encryption gets through all the conditions, which is why a fixed
        // "s0" can be expected. The format must be checked before u.luks is read.
        if (o && o->driver == BLOCKDEV_DRIVER_ZCOW2 && o->u.zcow2.encrypt &&
            o->u.zcow2.encrypt->format == ZCRYPTO_BLOCK_FORMAT_LUKS) {
            EXPECT_STREQ(o->u.zcow2.encrypt->u.luks.old_secret, "s0");
        }
        // Also reached with a null o after a refusal, which the free function accepts.
        zapi_free_BlockdevAmendOptions(o);
    }
}

} // namespace
