// The clipboard broker: notice order between peers, the serial rule,
// notices held while paused and replayed on resume, release on
// unregistration, lazy requests and data ownership.
#include <gtest/gtest.h>

#include "main-loop-util.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "ui/clipboard.h"

#include <string>
#include <vector>

namespace
{
std::vector<std::string> notices;

struct TestPeer {
    ZuvoClipboardPeer peer;
    std::vector<std::pair<ZuvoClipboardInfo *, ZuvoClipboardType>> requests;
};

std::string describe(ZuvoClipboardNotify *n)
{
    switch (n->type) {
    case ZUVO_CLIPBOARD_UPDATE_INFO:
        return "info sel " + std::to_string(n->info->selection) + " owner " +
               (n->info->owner ? n->info->owner->name : "none");
    case ZUVO_CLIPBOARD_RESET_SERIAL:
        return "reset";
    case ZUVO_CLIPBOARD_PEER_UPDATE:
        return std::string("peer ") + n->peer_update.peer->name +
               (n->peer_update.registered ? " +" : " -");
    }
    return "?";
}

void notify(Notifier *notifier, void *data)
{
    ZuvoClipboardPeer *p = container_of(notifier, ZuvoClipboardPeer, notifier);
    notices.push_back(std::string(p->name) + ": " +
                      describe(static_cast<ZuvoClipboardNotify *>(data)));
}

TestPeer *requester;

void request(ZuvoClipboardInfo *info, ZuvoClipboardType type)
{
    requester->requests.emplace_back(info, type);
}

std::string take()
{
    std::string s;
    for (const std::string &e : notices) {
        s += s.empty() ? e : "; " + e;
    }
    notices.clear();
    return s;
}

class ClipboardTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        bzl_lock();
        runstate_init();
        runstate_set(RUN_STATE_RUNNING);
        for (auto [p, name, guest] : {std::tuple{&host, "host", false}, {&agent, "agent", true}}) {
            p->peer.name = name;
            p->peer.guest = guest;
            p->peer.notifier.notify = notify;
            p->peer.request = request;
        }
        notices.clear();
    }
    void TearDown() override
    {
        for (TestPeer *p : {&host, &agent}) {
            if (registered(p)) {
                zuvo_clipboard_peer_unregister(&p->peer);
            }
        }
        bzl_unlock();
    }
    static bool registered(TestPeer *p) { return p->peer.notifier.node.le_prev != nullptr; }

    static void set_state(RunState s)
    {
        runstate_set(s);
        vm_state_notify(s == RUN_STATE_RUNNING, s);
    }

    TestPeer host = {}, agent = {};
};

TEST_F(ClipboardTest, PeersAreToldAboutEachOtherNewestFirst)
{
    zuvo_clipboard_peer_register(&host.peer);
    EXPECT_EQ(take(), "host: peer host +");
    zuvo_clipboard_peer_register(&agent.peer);
    EXPECT_EQ(take(), "agent: peer agent +; host: peer agent +");
    EXPECT_TRUE(zuvo_clipboard_guest_peer_present());
    zuvo_clipboard_peer_unregister(&agent.peer);
    EXPECT_EQ(take(), "host: peer agent -");
    EXPECT_FALSE(zuvo_clipboard_guest_peer_present());
    zuvo_clipboard_peer_unregister(&host.peer);
    EXPECT_EQ(take(), "");
}

TEST_F(ClipboardTest, SerialsFavourTheHostClient)
{
    zuvo_clipboard_peer_register(&host.peer);
    ZuvoClipboardInfo *cur =
        zuvo_clipboard_info_new(&host.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    ZuvoClipboardInfo *offer =
        zuvo_clipboard_info_new(&agent.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    // Nothing current, or no serial on either side: accepted.
    offer->has_serial = true;
    offer->serial = 1;
    EXPECT_TRUE(zuvo_clipboard_check_serial(offer, false));
    zuvo_clipboard_update(cur);
    EXPECT_TRUE(zuvo_clipboard_check_serial(offer, false));
    cur->has_serial = true;
    struct Row {
        uint32_t cur, recv;
        bool client, ok;
    } rows[] = {
        {5, 5, false, false},
        {5, 5, true, true},
        {5, 6, false, true},
        {5, 4, true, false},
        {0xfffffff0u, 3, false, false}, // unsigned: no wrap-around
        {3, 0xfffffff0u, false, true},
        {0x80000000u, 0x7fffffffu, true, false},
    };
    for (const Row &r : rows) {
        cur->serial = r.cur;
        offer->serial = r.recv;
        EXPECT_EQ(zuvo_clipboard_check_serial(offer, r.client), r.ok)
            << r.cur << " " << r.recv << " " << r.client;
    }
    offer->has_serial = false;
    EXPECT_TRUE(zuvo_clipboard_check_serial(offer, false));
    zuvo_clipboard_info_unref(offer);
    zuvo_clipboard_info_unref(cur);
}

TEST_F(ClipboardTest, PausedPublishingIsReplayedOnResume)
{
    zuvo_clipboard_peer_register(&host.peer);
    zuvo_clipboard_peer_register(&agent.peer);
    take();
    set_state(RUN_STATE_PAUSED);
    ZuvoClipboardInfo *primary =
        zuvo_clipboard_info_new(&agent.peer, ZUVO_CLIPBOARD_SELECTION_PRIMARY);
    ZuvoClipboardInfo *clip =
        zuvo_clipboard_info_new(&host.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    zuvo_clipboard_update(primary);
    zuvo_clipboard_update(clip);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_PRIMARY), primary);
    EXPECT_EQ(primary->refcount, 2u);
    clip->has_serial = true;
    clip->serial = 9;
    zuvo_clipboard_reset_serial();
    EXPECT_EQ(clip->serial, 0u);
    EXPECT_EQ(take(), "");
    set_state(RUN_STATE_RUNNING);
    // The reset first, then each selection's offer in selection order.
    EXPECT_EQ(take(), "agent: reset; host: reset; agent: info sel 0 owner host; "
                      "host: info sel 0 owner host; agent: info sel 1 owner agent; "
                      "host: info sel 1 owner agent");
    // The flag is spent: the next resume re-publishes without a reset.
    set_state(RUN_STATE_PAUSED);
    set_state(RUN_STATE_RUNNING);
    EXPECT_EQ(take(), "agent: info sel 0 owner host; host: info sel 0 owner host; "
                      "agent: info sel 1 owner agent; host: info sel 1 owner agent");
    // While running a reset is told at once.
    zuvo_clipboard_reset_serial();
    EXPECT_EQ(take(), "agent: reset; host: reset");
    zuvo_clipboard_info_unref(primary);
    zuvo_clipboard_info_unref(clip);
}

TEST_F(ClipboardTest, UnregisteringTheOwnerPublishesAnEmptyOffer)
{
    zuvo_clipboard_peer_register(&host.peer);
    zuvo_clipboard_peer_register(&agent.peer);
    ZuvoClipboardInfo *info =
        zuvo_clipboard_info_new(&agent.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    zuvo_clipboard_set_data(&agent.peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, 3, "abc", true);
    EXPECT_TRUE(zuvo_clipboard_peer_owns(&agent.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD));
    EXPECT_FALSE(zuvo_clipboard_peer_owns(&host.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD));
    zuvo_clipboard_info_unref(info);
    take();
    // A peer that owns nothing releases nothing.
    zuvo_clipboard_peer_release(&host.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    EXPECT_EQ(take(), "");
    zuvo_clipboard_peer_unregister(&agent.peer);
    EXPECT_EQ(take(),
              "agent: info sel 0 owner none; host: info sel 0 owner none; host: peer agent -");
    ZuvoClipboardInfo *empty = zuvo_clipboard_info(ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->owner, nullptr);
    EXPECT_FALSE(empty->has_serial);
    EXPECT_FALSE(empty->types[ZUVO_CLIPBOARD_TYPE_TEXT].available);
    EXPECT_EQ(empty->refcount, 1u);
}

TEST_F(ClipboardTest, DataIsRequestedOnceAndOnlyTheOwnerSetsIt)
{
    zuvo_clipboard_peer_register(&host.peer);
    requester = &host;
    ZuvoClipboardInfo *info =
        zuvo_clipboard_info_new(&host.peer, ZUVO_CLIPBOARD_SELECTION_CLIPBOARD);
    info->types[ZUVO_CLIPBOARD_TYPE_TEXT].available = true;
    zuvo_clipboard_update(info);
    zuvo_clipboard_request(info, ZUVO_CLIPBOARD_TYPE_TEXT);
    zuvo_clipboard_request(info, ZUVO_CLIPBOARD_TYPE_TEXT);
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].first, info);
    EXPECT_TRUE(info->types[ZUVO_CLIPBOARD_TYPE_TEXT].requested);

    // Someone else's data is ignored; the owner's is copied.
    zuvo_clipboard_set_data(&agent.peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, 2, "no", false);
    EXPECT_EQ(info->types[ZUVO_CLIPBOARD_TYPE_TEXT].data, nullptr);
    char text[] = "hello";
    take();
    zuvo_clipboard_set_data(&host.peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, 5, text, true);
    text[0] = 'J';
    ZuvoClipboardContent &c = info->types[ZUVO_CLIPBOARD_TYPE_TEXT];
    ASSERT_NE(c.data, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(c.data), c.size), "hello");
    EXPECT_EQ(take(), "host: info sel 0 owner host");
    // Present data is not asked for again.
    zuvo_clipboard_request(info, ZUVO_CLIPBOARD_TYPE_TEXT);
    EXPECT_EQ(host.requests.size(), 1u);
    // Size 0: no data, and the type is no longer available.
    zuvo_clipboard_set_data(&host.peer, info, ZUVO_CLIPBOARD_TYPE_TEXT, 0, nullptr, false);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_FALSE(c.available);
    EXPECT_EQ(c.size, 0u);
    zuvo_clipboard_set_data(&host.peer, nullptr, ZUVO_CLIPBOARD_TYPE_TEXT, 1, "x", true);

    // An offer without owner gives nothing.
    ZuvoClipboardInfo *orphan =
        zuvo_clipboard_info_new(nullptr, ZUVO_CLIPBOARD_SELECTION_SECONDARY);
    orphan->types[ZUVO_CLIPBOARD_TYPE_TEXT].available = true;
    zuvo_clipboard_request(orphan, ZUVO_CLIPBOARD_TYPE_TEXT);
    EXPECT_FALSE(orphan->types[ZUVO_CLIPBOARD_TYPE_TEXT].requested);
    zuvo_clipboard_info_unref(orphan);
    zuvo_clipboard_info_unref(info);
}

TEST_F(ClipboardTest, TheRunStateHandlerLivesWhilePeersAre)
{
    // Without peers a resume re-publishes nothing (no handler).
    ZuvoClipboardInfo *info = zuvo_clipboard_info_new(nullptr, ZUVO_CLIPBOARD_SELECTION_SECONDARY);
    zuvo_clipboard_update(info);
    zuvo_clipboard_info_unref(info);
    zuvo_clipboard_peer_register(&host.peer);
    zuvo_clipboard_peer_unregister(&host.peer);
    set_state(RUN_STATE_PAUSED);
    zuvo_clipboard_reset_serial();
    zuvo_clipboard_peer_register(&host.peer);
    take();
    set_state(RUN_STATE_RUNNING);
    EXPECT_EQ(take().substr(0, 11), "host: reset");
}

TEST(ClipboardDeathTest, SelectionBeyondTheThreeAborts)
{
    EXPECT_DEATH(zuvo_clipboard_info(ZuvoClipboardSelection(3)), "");
}
} // namespace
