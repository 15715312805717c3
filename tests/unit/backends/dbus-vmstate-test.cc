// The "dbus-vmstate" blob: its exact layout, the peers left out of a save,
// and crafted blobs that must fail cleanly (each one held in a buffer of
// exactly its size, so that a read past it is caught by the address
// sanitizer build).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/dbus-vmstate.h"

namespace
{
using Bytes = std::vector<uint8_t>;

// Plays the remote end of the save and load calls. The state field is what a save hands out, and
// loaded gets one element per accepted load, in call order, so a test can tell an empty state that
// arrived from no load at all.
struct FakePeer {
    Bytes state = {};
    enum { OK, SAVE_FAILS, SAVE_TEXT, LOAD_FAILS } mode = OK;
    std::vector<Bytes> loaded = {};
};

// Success paths return a reference the caller has to drop. The failure path returns null with err
// set, which is where the "boom" in the report comes from.
GVariant *fake_save(void *peer, GError **err)
{
    auto *p = static_cast<FakePeer *>(peer);
    if (p->mode == FakePeer::SAVE_FAILS) {
        g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_FAILED, "boom");
        return nullptr;
    }
    // A valid variant of the wrong type, with err left unset. This reaches the caller's own type
    // check, which has to supply the "not a byte array" text itself.
    if (p->mode == FakePeer::SAVE_TEXT) {
        return g_variant_ref_sink(g_variant_new_string("text"));
    }
    // The constructor copies the bytes and returns a floating reference. Sinking it turns that
    // into a full reference, so the result does not depend on the peer's vector staying unchanged.
    return g_variant_ref_sink(
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p->state.data(), p->state.size(), 1));
}

// A refusal returns before anything is recorded, so loaded counts accepted states only.
bool fake_load(void *peer, const uint8_t *data, size_t size, GError **err)
{
    auto *p = static_cast<FakePeer *>(peer);
    if (p->mode == FakePeer::LOAD_FAILS) {
        g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_FAILED, "refused");
        return false;
    }
    // Copies the bytes, because load() frees the blob before the tests compare what arrived.
    p->loaded.emplace_back(data, data + size);
    return true;
}

const DBusVMStatePeerOps fake_ops = {.save = fake_save, .load = fake_load};

// Appends the top byte first, with shifts of 24, 16, 8 and 0. For example 258 (0x00000102) becomes
// 0, 0, 1, 2. The shift has to be signed, since the loop ends when it reaches -8.
void be32(Bytes &b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(uint8_t(v >> shift));
    }
}

// Appends the characters alone, with neither length nor terminator, so a caller can put any length
// it likes in front.
void text(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}

// One well-formed record: id length, id, state length, state. entry("a", {1}) is 0 0 0 1 'a' 0 0 0
// 1 1, ten bytes in all.
Bytes entry(const std::string &id, const Bytes &state)
{
    Bytes b;
    be32(b, uint32_t(id.size()));
    text(b, id);
    be32(b, uint32_t(state.size()));
    b.insert(b.end(), state.begin(), state.end());
    return b;
}

// The count is written as given and never compared with the number of parts. Tests use this to
// announce more or fewer entries than really follow.
Bytes blob(uint32_t count, std::initializer_list<Bytes> parts)
{
    Bytes b;
    be32(b, count);
    for (const Bytes &p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

struct Saved {
    bool ok;
    Bytes data;
    std::string err;
};

// Runs a save with stderr captured, so the reports of skipped peers can be checked along with the
// bytes.
Saved save(const DBusVMStatePeers &peers)
{
    uint8_t *data = nullptr;
    uint32_t size = 0;
    testing::internal::CaptureStderr();
    bool ok = dbus_vmstate_save_peers(peers, &fake_ops, &data, &size);
    // On failure the length is taken as 0, so the size output is not relied on and the vector
    // comes out empty. The bytes are copied here because the buffer is freed on the next line.
    Saved s{ok, Bytes(data, data + (ok ? size : 0)), testing::internal::GetCapturedStderr()};
    g_free(data);
    return s;
}

// Loads B from a heap copy of exactly its size; the stderr text.
std::string load(const Bytes &b, const DBusVMStatePeers &peers, int *ret)
{
    // g_malloc(0) returns null, so an empty blob gets a one-byte allocation. The loader then sees
    // a real pointer with size 0, and the "empty" case tests the size handling alone.
    auto *copy = static_cast<uint8_t *>(g_malloc(b.size() ? b.size() : 1));
    if (!b.empty()) {
        memcpy(copy, b.data(), b.size());
    }
    testing::internal::CaptureStderr();
    *ret = dbus_vmstate_load_peers(copy, uint32_t(b.size()), peers, &fake_ops);
    g_free(copy);
    return testing::internal::GetCapturedStderr();
}

// Checks the bytes against a literal rather than against entry() and blob(), so a mistake in those
// helpers cannot hide one in the format. The same bytes are then loaded back into the same peers.
TEST(DBusVMStateBlob, LayoutIsBigEndianCountThenEntries)
{
    FakePeer a{.state = {'x', 'y', 'z'}}, bb{};
    DBusVMStatePeers peers = {{"a", &a}, {"bb", &bb}};
    Saved s = save(peers);
    ASSERT_TRUE(s.ok) << s.err;
    EXPECT_EQ(s.err, "");
    // 26 bytes: 4 for the count, 12 for "a" (4 + 1 + 4 + 3) and 10 for "bb" (4 + 2 + 4 + 0). A
    // peer with an empty state still gets its entry.
    const Bytes want = {0,   0,   0,   2, 0, 0, 0, 1,   'a', 0, 0, 0, 3,
                        'x', 'y', 'z', 0, 0, 0, 2, 'b', 'b', 0, 0, 0, 0};
    EXPECT_EQ(s.data, want);
    int ret;
    EXPECT_EQ(load(s.data, peers, &ret), "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(a.loaded, std::vector<Bytes>{a.state});
    // One load of zero bytes, which differs from the peer being passed over.
    EXPECT_EQ(bb.loaded, std::vector<Bytes>{Bytes{}});
}

// Three peers fail in three ways between two good ones. The save as a whole still succeeds, and
// the peer after the failures is still written.
TEST(DBusVMStateBlob, PeersWhoseStateCannotBeHadAreLeftOut)
{
    // Exactly at the limit, so it must be saved. The next peer is one byte larger and must be left
    // out, which pins the comparison to "greater than".
    FakePeer whole{.state = Bytes(DBUS_VMSTATE_SIZE_LIMIT, 0x5a)};
    FakePeer big{.state = Bytes(DBUS_VMSTATE_SIZE_LIMIT + 1, 0xa5)};
    FakePeer fails{.mode = FakePeer::SAVE_FAILS}, mistyped{.mode = FakePeer::SAVE_TEXT};
    FakePeer last{.state = {7}};
    DBusVMStatePeers peers = {
        {"whole", &whole}, {"big", &big}, {"fails", &fails}, {"typed", &mistyped}, {"z", &last}};
    Saved s = save(peers);
    ASSERT_TRUE(s.ok);
    for (const char *want : {"dbus_save_state_proxy: Too large vmstate data to save: 1048577",
                             "dbus_save_state_proxy: Failed to Save: boom",
                             "dbus_save_state_proxy: Failed to Save: not a byte array"}) {
        EXPECT_NE(s.err.find(want), std::string::npos) << s.err;
    }
    // The count says every peer; only the two that answered are there.
    EXPECT_EQ(s.data, blob(5, {entry("whole", whole.state), entry("z", last.state)}));

    // Loading it restores both and then runs out of entries.
    int ret;
    // Five entries are announced and two are present, so the third read finds no data. The two
    // states already handed over stay with their peers: a failed load does not undo earlier
    // entries.
    std::string err = load(s.data, peers, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find("dbus_vmstate_post_load: Failed to read from stream: "), std::string::npos)
        << err;
    EXPECT_EQ(whole.loaded, std::vector<Bytes>{whole.state});
    EXPECT_EQ(last.loaded, std::vector<Bytes>{last.state});
    EXPECT_TRUE(big.loaded.empty());
}

// Each row damages one step of the parse: count, id length, id, lookup, state length, state.
// Together they fix the report for each step and whether peer "a" was given anything before the
// failure.
TEST(DBusVMStateBlob, CraftedBlobsFailCleanly)
{
    const Bytes st = {1, 2, 3, 4};
    // The id is two bytes, 'a' and NUL, while a peer "a" exists. The lookup must use the whole
    // length and fail, although the report, printed as a C string, shows just 'a'.
    Bytes nul_id;
    be32(nul_id, 2);
    nul_id.push_back('a');
    nul_id.push_back(0);
    be32(nul_id, 0);
    // Ends after two of the four bytes of the state length.
    Bytes short_len = blob(1, {});
    be32(short_len, 1);
    text(short_len, "a");
    short_len.push_back(0);
    short_len.push_back(0);
    // The length is independent of the text. id_only(5, "ab") promises five bytes and supplies
    // two.
    auto id_only = [](uint32_t id_len, const std::string &id) {
        Bytes b;
        be32(b, id_len);
        text(b, id);
        return b;
    };
    auto header = [&](uint32_t id_len, const std::string &id) {
        return blob(1, {id_only(id_len, id)});
    };
    // Valid up to the state length, which need not agree with the tail. A length of 10 with a
    // four-byte tail gives the "data size: 4, Actual vmstate size: 10" report.
    auto with_state_len = [&](uint32_t len, const Bytes &tail) {
        Bytes b = header(1, "a");
        be32(b, len);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes max_state(DBUS_VMSTATE_SIZE_LIMIT, 0x11);
    struct Case {
        const char *what;
        Bytes data;
        int ret;
        std::string err; // a part of the report; "" for none at all
        size_t a_loads;  // what peer "a" received
    } cases[] = {
        {"empty", {}, -1, "dbus_vmstate_post_load: Failed to read from stream: ", 0},
        {"short count", {0, 0, 1}, -1, "Failed to read from stream: ", 0},
        {"no entries", blob(0, {}), 0, "", 0},
        {"count 0, bytes after it", blob(0, {entry("a", st)}), 0, "", 0},
        {"count without entry", blob(1, {}), -1, "Failed to read from stream: ", 0},
        {"short id length", {0, 0, 0, 1, 0, 0}, -1, "Failed to read from stream: ", 0},
        {"id length 256", header(256, ""), -1,
         "dbus_vmstate_post_load: Invalid DBus vmstate proxy name 256", 0},
        {"id length 2^32-1", header(0xffffffff, "a"), -1,
         "Invalid DBus vmstate proxy name 4294967295", 0},
        {"id cut short", header(5, "ab"), -1, "dbus_vmstate_post_load: Short read", 0},
        {"id past the end by 255", header(255, "a"), -1, "Short read", 0},
        {"unknown id", blob(1, {entry("zz", st)}), -1,
         "dbus_vmstate_post_load: Failed to find proxy Id 'zz'", 0},
        {"id with a NUL", blob(1, {nul_id}), -1, "Failed to find proxy Id 'a'", 0},
        {"state length cut", short_len, -1, "Failed to read from stream: ", 0},
        {"state over 1 MiB", with_state_len(DBUS_VMSTATE_SIZE_LIMIT + 1, {}), -1,
         "dbus_vmstate_post_load: Invalid vmstate size: 1048577", 0},
        {"state length 2^32-1", with_state_len(0xffffffff, st), -1,
         "Invalid vmstate size: 4294967295", 0},
        {"state cut short", with_state_len(10, st), -1,
         "dbus_vmstate_post_load: Not enough data available to load for Id: 'a'. Available "
         "data size: 4, Actual vmstate size: 10",
         0},
        {"1 MiB state one byte short",
         with_state_len(DBUS_VMSTATE_SIZE_LIMIT, Bytes(DBUS_VMSTATE_SIZE_LIMIT - 1, 0)), -1,
         "Available data size: 1048575, Actual vmstate size: 1048576", 0},
        {"1 MiB state whole", blob(1, {entry("a", max_state)}), 0, "", 1},
        {"count 2, one entry", blob(2, {entry("a", st)}), -1, "Failed to read from stream: ", 1},
        {"second entry cut", blob(2, {entry("a", st), id_only(2, "b")}), -1, "Short read", 1},
        {"entry for each peer", blob(2, {entry("b", st), entry("a", st)}), 0, "", 1},
    };
    for (const Case &c : cases) {
        // New peers for each row, so a_loads counts the loads of that row alone.
        FakePeer a, b;
        DBusVMStatePeers peers = {{"a", &a}, {"b", &b}};
        int ret;
        std::string err = load(c.data, peers, &ret);
        EXPECT_EQ(ret, c.ret) << c.what << ": " << err;
        // Searching for an empty string would succeed in any text, so rows that expect silence
        // need an exact comparison.
        if (c.err.empty()) {
            EXPECT_EQ(err, "") << c.what;
        } else {
            EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": " << err;
        }
        EXPECT_EQ(a.loaded.size(), c.a_loads) << c.what;
    }
}

// The blob is well formed and both ids are known, so the peer's refusal is the sole cause of
// failure. Two reports are expected, the peer's reason and the id concerned, and "b" must not be
// reached after "a" refused.
TEST(DBusVMStateBlob, PeerThatRefusesItsStateFailsTheLoad)
{
    FakePeer a{.mode = FakePeer::LOAD_FAILS}, b;
    DBusVMStatePeers peers = {{"a", &a}, {"b", &b}};
    int ret;
    std::string err = load(blob(2, {entry("a", {1}), entry("b", {2})}), peers, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_NE(err.find("dbus_load_state_proxy: Failed to Load: refused\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("dbus_vmstate_post_load: Failed to restore Id 'a'"), std::string::npos)
        << err;
    EXPECT_TRUE(b.loaded.empty());
}
} // namespace
