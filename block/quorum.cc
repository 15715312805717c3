// The "quorum" driver: N children that hold the same data.  Writes go to
// every child; a read is either voted (every child read, the copies
// compared, the content backed by at least the vote threshold wins) or
// served first-come (the first child that reads without error).  Children
// that disagree or fail are reported with QUORUM_REPORT_BAD, operations
// that cannot reach the threshold with QUORUM_FAILURE; losing children can
// be rewritten with the winning data.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/graph-lock.h"
#include "block/quorum.h"
#include "block/zdict.h"
#include "crypto/hash.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zapi/zapi-events-block-core.h"
#include "zapi/zapi-types-block-core.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"

#include <climits>
#include <vector>

namespace
{

// Spreads a request over the children, one coroutine for each, and settles the result by counting
// answers against a threshold. A QuorumAIOCB carries the request: quorum_run_children starts the
// child coroutines and sleeps until the last one has answered, then a voted read goes on to
// quorum_vote, which may start rewrite coroutines that are waited for too. Only then is the
// QuorumAIOCB deleted. First-come reads, flushes, length and status queries ask the children in
// turn instead. All of it relies on 1 <= threshold <= num_children, which open checks and child
// removal keeps.
constexpr size_t HASH_LENGTH = 32;
constexpr int64_t SECTOR = 512;

const char *const QUORUM_OPT_VOTE_THRESHOLD = "vote-threshold";
const char *const QUORUM_OPT_BLKVERIFY = "blkverify";
const char *const QUORUM_OPT_REWRITE = "rewrite-corrupted";
const char *const QUORUM_OPT_READ_PATTERN = "read-pattern";

// A vote: a content digest, or a child's error number.
union QuorumVoteValue {
    uint8_t h[HASH_LENGTH];
    // Nothing in the value tells which member is in use; the compare function of the QuorumVotes
    // that holds it decides.
    int64_t l;
};

struct QuorumVoteVersion {
    QuorumVoteValue value;
    int index = 0;              // the first child that voted for it
    int vote_count = 0;
    std::vector<int> items;     // the voters, oldest first
};

struct QuorumVotes {
    // Oldest first; the winner search walks it newest first.
    std::vector<QuorumVoteVersion> vote_list;
    // Must be set before the first vote is counted, and fits only one kind of value.
    bool (*compare)(const QuorumVoteValue &a, const QuorumVoteValue &b) = nullptr;
};

struct BDRVQuorumState {
    // Holds num_children edges in use, without gaps; a child's position here is the index used in
    // votes and requests.
    BdrvChild **children = nullptr;
    int num_children = 0;
    // The number for the name of the next added child. It can be larger than num_children after
    // removals, so that no name is given twice.
    unsigned next_child_index = 0;
    // The number of children that must succeed, and for a voted read also agree, before an
    // operation counts as done.
    int threshold = 0;
    // Ends the process at the first difference between the two copies, instead of voting on it.
    bool is_blkverify = false;
    bool rewrite_corrupted = false;
    QuorumReadPattern read_pattern = QUORUM_READ_PATTERN_QUORUM;
};

struct QuorumAIOCB;

struct QuorumChildRequest {
    BlockDriverState *bs = nullptr;
    // Set up only for voted reads, where it points into the child's part of bufs. Writes share the
    // caller's vector.
    ZUVOIOVector ziov = {};
    uint8_t *buf = nullptr;
    // 0 means success; a vote treats any other value as a child to leave out.
    int ret = 0;
    QuorumAIOCB *parent = nullptr;
};

struct QuorumAIOCB {
    BlockDriverState *bs = nullptr;
    // The coroutine that issued the request; the last child or the last rewrite wakes it.
    Coroutine *co = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    BdrvRequestFlags flags = (BdrvRequestFlags)0;
    ZUVOIOVector *ziov = nullptr;
    // Sized once in quorum_aio_get and not resized later, so pointers to its elements stay valid
    // while children run.
    std::vector<QuorumChildRequest> qcrs;
    uint8_t *bufs = nullptr; // the children's private buffers of a voted read
    // Children that have answered, whether they failed or not; success_count holds those that
    // succeeded.
    int count = 0;
    int success_count = 0;
    // Rewrites still running. The request must not be deleted before this is back to 0.
    int rewrite_count = 0;
    QuorumVotes votes;
    bool is_read = false;
    int vote_ret = 0;
    int children_read = 0;
};

// The argument of a coroutine. It is allocated for each one because a coroutine may outlast the
// loop that started it; the coroutine deletes it.
struct QuorumCo {
    QuorumAIOCB *acb;
    int idx;
};

bool quorum_sha256_compare(const QuorumVoteValue &a, const QuorumVoteValue &b)
{
    return memcmp(a.h, b.h, HASH_LENGTH) == 0;
}

bool quorum_64bits_compare(const QuorumVoteValue &a, const QuorumVoteValue &b)
{
    return a.l == b.l;
}

// Must be called from the request's own coroutine, which is recorded as the one to wake. The
// caller owns the result and deletes it once no child or rewrite coroutine is left.
QuorumAIOCB *quorum_aio_get(BlockDriverState *bs, ZUVOIOVector *ziov, int64_t offset,
                            int64_t bytes, BdrvRequestFlags flags)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    QuorumAIOCB *acb = new QuorumAIOCB;
    acb->bs = bs;
    acb->co = zuvo_coroutine_self();
    acb->ziov = ziov;
    acb->offset = offset;
    acb->bytes = bytes;
    acb->flags = flags;
    acb->qcrs.resize((size_t)s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        acb->qcrs[(size_t)i].bs = bs;
        acb->qcrs[(size_t)i].parent = acb;
    }
    return acb;
}

void quorum_report_bad(QuorumOpType type, int64_t offset, int64_t bytes, const char *node_name,
                       int ret)
{
    const char *msg = nullptr;
    // Events count whole sectors, rounded outwards: offset 1000 with 100 bytes touches bytes up to
    // 1100, so start is 1, end is 3 and two sectors are reported. A flush passes 0 and 0 and
    // reports none.
    int64_t start_sector = offset / SECTOR;
    int64_t end_sector = DIV_ROUND_UP(offset + bytes, SECTOR);
    // A child that read without error but lost the vote comes with ret 0, and its event carries no
    // message.
    if (ret < 0) {
        msg = strerror(-ret);
    }
    zapi_event_send_quorum_report_bad(type, msg, node_name, start_sector,
                                      end_sector - start_sector);
}

void quorum_report_failure(QuorumAIOCB *acb)
{
    const char *reference = bdrv_get_device_or_node_name(acb->bs);
    int64_t start_sector = acb->offset / SECTOR;
    int64_t end_sector = DIV_ROUND_UP(acb->offset + acb->bytes, SECTOR);
    zapi_event_send_quorum_failure(reference, start_sector, end_sector - start_sector);
}

// Copies SRC into DEST, two vectors of the same layout.
void quorum_copy_ziov(ZUVOIOVector *dest, const ZUVOIOVector *src)
{
    // Holds because each child's vector was cloned from the caller's.
    assert(dest->niov == src->niov && dest->size == src->size);
    for (int i = 0; i < src->niov; i++) {
        assert(dest->iov[i].iov_len == src->iov[i].iov_len);
        memcpy(dest->iov[i].iov_base, src->iov[i].iov_base, src->iov[i].iov_len);
    }
}

void quorum_count_vote(QuorumVotes *votes, const QuorumVoteValue &value, int index)
{
    // Equal values share one version, so vote_count is always the length of items. With children 0
    // and 2 agreeing and 1 differing, the list ends as {0, 2} and {1}.
    for (QuorumVoteVersion &v : votes->vote_list) {
        if (votes->compare(v.value, value)) {
            v.items.push_back(index);
            v.vote_count++;
            return;
        }
    }
    QuorumVoteVersion v;
    v.value = value;
    v.index = index;
    v.vote_count = 1;
    v.items.push_back(index);
    // Growing the vector can move its elements, so a pointer from quorum_get_vote_winner holds
    // only until the next vote is counted.
    votes->vote_list.push_back(std::move(v));
}

// The version with the most votes; among equal counts the newest version
// (the one whose first voter came last) wins.
QuorumVoteVersion *quorum_get_vote_winner(QuorumVotes *votes)
{
    QuorumVoteVersion *winner = nullptr;
    int max = 0;
    for (auto it = votes->vote_list.rbegin(); it != votes->vote_list.rend(); ++it) {
        // The strict comparison keeps the first version met on a tie. With {0, 3} and {1, 2} the
        // walk meets {1, 2} first and the later {0, 3} can't replace it. An empty list gives
        // nullptr.
        if (it->vote_count > max) {
            max = it->vote_count;
            winner = &*it;
        }
    }
    return winner;
}

// The most common error among the failing children, 0 when none failed.
int quorum_vote_error(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    // Errors are counted by the same machinery as contents, in a list of their own so that
    // acb->votes stays free for digests. For -EIO, -ENOSPC and -EIO the result is -EIO.
    QuorumVotes error_votes;
    error_votes.compare = quorum_64bits_compare;
    bool error = false;
    for (int i = 0; i < s->num_children; i++) {
        int ret = acb->qcrs[(size_t)i].ret;
        if (ret) {
            QuorumVoteValue v = {};
            v.l = ret;
            quorum_count_vote(&error_votes, v, i);
            error = true;
        }
    }
    if (!error) {
        return 0;
    }
    return (int)quorum_get_vote_winner(&error_votes)->value.l;
}

int quorum_compute_hash(QuorumAIOCB *acb, int i, QuorumVoteValue *hash)
{
    // Points at the vote's own 32 bytes and len gives their size, so the digest lands directly in
    // the vote.
    uint8_t *data = hash->h;
    size_t len = HASH_LENGTH;
    ZUVOIOVector *ziov = &acb->qcrs[(size_t)i].ziov;
    if (zcrypto_hash_bytesv(ZCRYPTO_HASH_ALGO_SHA256, ziov->iov, (size_t)ziov->niov, &data, &len,
                            nullptr) < 0) {
        return -EINVAL;
    }
    return 0;
}

// Prints the absolute position of the first difference and ends the process: for a request at 4096
// that differs at byte 100 it names 4196.
[[noreturn]] void quorum_err(QuorumAIOCB *acb, int64_t pos)
{
    fprintf(stderr,
            "quorum: offset=%llu bytes=%llu contents mismatch at offset %llu\n",
            (unsigned long long)acb->offset, (unsigned long long)acb->bytes,
            (unsigned long long)(acb->offset + pos));
    exit(1);
}

// True when every successful child read the same bytes as the first.
bool quorum_compare(QuorumAIOCB *acb, ZUVOIOVector *a, ZUVOIOVector *b)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    // Compares just the two given vectors; -1 means no difference, any other value is the first
    // differing byte within the request.
    ssize_t offset = zuvo_iovec_compare(a, b);
    if (offset != -1) {
        if (s->is_blkverify) {
            quorum_err(acb, (int64_t)offset);
        }
        return false;
    }
    return true;
}

void coroutine_fn quorum_rewrite_entry(void *opaque)
{
    QuorumCo *co = static_cast<QuorumCo *>(opaque);
    QuorumAIOCB *acb = co->acb;
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    // The winning data is back in the caller's vector; a failed repair is
    // not reported again (the read already reported this child).
    bdrv_graph_co_rdlock();
    bdrv_co_pwritev(s->children[co->idx], acb->offset, acb->bytes, acb->ziov,
                    (BdrvRequestFlags)(acb->flags & ~BDRV_REQ_WRITE_UNCHANGED));
    bdrv_graph_co_rdunlock();
    delete co;
    // quorum_report_and_rewrite set the full count before the first rewrite started, so only the
    // last one to finish gets it to 0.
    acb->rewrite_count--;
    if (acb->rewrite_count == 0) {
        // If the rewrite ended without ever yielding, the request's coroutine is still in the
        // middle of starting it and this does nothing. Nothing may use acb after this call, as the
        // woken request can run on and delete it.
        zuvo_coroutine_enter_if_inactive(acb->co);
    }
}

// Reports every child of the versions other than WINNER and, with
// rewrite-corrupted, starts rewriting them; returns true when rewrites run.
bool quorum_report_and_rewrite(QuorumAIOCB *acb, QuorumVoteVersion *winner)
{
    // Walks the losers twice: the first pass reports and counts them, the second starts the
    // rewrites once the count is known.
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    int count = 0;
    for (auto it = acb->votes.vote_list.rbegin(); it != acb->votes.vote_list.rend(); ++it) {
        if (&*it == winner) {
            continue;
        }
        // Only children that read successfully have a vote, so failed ones are neither reported
        // again nor rewritten here.
        for (auto item = it->items.rbegin(); item != it->items.rend(); ++item) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes,
                              s->children[*item]->bs->node_name, 0);
            count++;
        }
    }
    if (!s->rewrite_corrupted || count == 0) {
        return false;
    }
    // Must be set before the first coroutine is entered: a rewrite can finish at once, and
    // counting up along the way could reach 0 while others are still to start.
    acb->rewrite_count = count;
    for (auto it = acb->votes.vote_list.rbegin(); it != acb->votes.vote_list.rend(); ++it) {
        if (&*it == winner) {
            continue;
        }
        for (auto item = it->items.rbegin(); item != it->items.rend(); ++item) {
            Coroutine *co =
                zuvo_coroutine_create(quorum_rewrite_entry, new QuorumCo{acb, *item});
            zuvo_coroutine_enter(co);
        }
    }
    return true;
}

// Tries the cheap way first: if the successful copies are all equal, no digest is computed. Only a
// difference leads to a vote by SHA-256. The outcome is left in the caller's vector and in
// vote_ret, which stays 0 on success.
void quorum_vote(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    int i = 0;
    for (; i < s->num_children; i++) {
        if (!acb->qcrs[(size_t)i].ret) {
            break;
        }
    }
    // The caller comes here only with success_count at or above the threshold, and the threshold
    // is at least 1.
    assert(i < s->num_children);
    bool quorum = true;
    for (int j = i + 1; j < s->num_children; j++) {
        if (acb->qcrs[(size_t)j].ret) {
            continue;
        }
        // Comparing with the first good copy is enough, since equality carries over to the rest;
        // one difference settles that a vote is needed.
        quorum = quorum_compare(acb, &acb->qcrs[(size_t)i].ziov, &acb->qcrs[(size_t)j].ziov);
        if (!quorum) {
            break;
        }
    }
    if (quorum) {
        // All successful copies agree and the caller checked their number against the threshold,
        // so any of them will do.
        quorum_copy_ziov(acb->ziov, &acb->qcrs[(size_t)i].ziov);
        return;
    }

    acb->votes.compare = quorum_sha256_compare;
    for (i = 0; i < s->num_children; i++) {
        if (acb->qcrs[(size_t)i].ret) {
            continue;
        }
        QuorumVoteValue hash = {};
        int ret = quorum_compute_hash(acb, i, &hash);
        // A failed digest ends the read with that error, even if other children could still have
        // reached the threshold.
        if (ret < 0) {
            acb->vote_ret = ret;
            return;
        }
        quorum_count_vote(&acb->votes, hash, i);
    }
    QuorumVoteVersion *winner = quorum_get_vote_winner(&acb->votes);
    // Enough successful reads don't mean enough agreement: three children with three different
    // contents and a threshold of 2 give a winner with one vote, and the read fails with -EIO.
    if (winner->vote_count < s->threshold) {
        quorum_report_failure(acb);
        acb->vote_ret = -EIO;
        return;
    }
    // Must come before the rewrites start, because they write from the caller's vector.
    quorum_copy_ziov(acb->ziov, &acb->qcrs[(size_t)winner->index].ziov);
    quorum_report_and_rewrite(acb, winner);
}

// One child's part of a voted read or of a write: runs the request,
// reports a failure, and wakes the request when the last child answered.
void coroutine_fn quorum_child_entry(void *opaque)
{
    QuorumCo *co = static_cast<QuorumCo *>(opaque);
    QuorumAIOCB *acb = co->acb;
    int i = co->idx;
    delete co;
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    QuorumChildRequest *sacb = &acb->qcrs[(size_t)i];
    bdrv_graph_co_rdlock();
    BdrvChild *child = s->children[i];
    if (acb->is_read) {
        sacb->ret =
            bdrv_co_preadv(child, acb->offset, acb->bytes, &sacb->ziov, (BdrvRequestFlags)0);
    } else if (acb->flags & BDRV_REQ_ZERO_WRITE) {
        // Zero writes carry no vector, so the flag has to be tested before the data write below.
        sacb->ret = bdrv_co_pwrite_zeroes(child, acb->offset, acb->bytes, acb->flags);
    } else {
        sacb->ret = bdrv_co_pwritev(child, acb->offset, acb->bytes, acb->ziov, acb->flags);
    }
    // Anything but 0 counts as a failure, which matches the way the votes test ret.
    if (sacb->ret == 0) {
        acb->success_count++;
    } else {
        quorum_report_bad(acb->is_read ? QUORUM_OP_TYPE_READ : QUORUM_OP_TYPE_WRITE, acb->offset,
                          acb->bytes, child->bs->node_name, sacb->ret);
    }
    bdrv_graph_co_rdunlock();
    // Counted after the result is stored and reported, so the request finds every ret filled in
    // when it wakes.
    acb->count++;
    if (acb->count == s->num_children) {
        // As with the rewrites, acb must not be used after this, since the request may delete it
        // once it runs.
        zuvo_coroutine_enter_if_inactive(acb->co);
    }
}

// Runs quorum_child_entry on every child and waits for all answers.
void coroutine_fn quorum_run_children(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    for (int i = 0; i < s->num_children; i++) {
        // A child that never yields finishes inside this call, so count may already be complete
        // when the loop ends.
        zuvo_coroutine_enter(zuvo_coroutine_create(quorum_child_entry, new QuorumCo{acb, i}));
    }
    // The count is checked again after each wake-up, so a wake-up for another reason does no harm.
    // The number of children must not change while a request waits here.
    while (acb->count < s->num_children) {
        zuvo_coroutine_yield();
    }
}

int coroutine_fn quorum_co_read_quorum(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    acb->children_read = s->num_children;
    // One allocation holds every child's private buffer, each starting on
    // the strictest alignment any child asks for.
    size_t align = 1;
    for (int i = 0; i < s->num_children; i++) {
        align = MAX(align, bdrv_opt_mem_align(s->children[i]->bs));
    }
    // Each child's part is rounded up so that the next one starts aligned: with 6000 bytes and an
    // alignment of 4096 the stride is 8192 and child 2 starts at 16384. The minimum of 1 keeps the
    // allocation from being empty for a read of no bytes.
    size_t stride = ROUND_UP(MAX(acb->ziov->size, (size_t)1), align);
    acb->bufs = static_cast<uint8_t *>(zuvo_memalign(align, stride * (size_t)s->num_children));
    for (int i = 0; i < s->num_children; i++) {
        QuorumChildRequest *q = &acb->qcrs[(size_t)i];
        q->buf = acb->bufs + stride * (size_t)i;
        zuvo_iovec_init(&q->ziov, acb->ziov->niov);
        // Copies the caller's segment layout onto the private buffer, which quorum_copy_ziov later
        // relies on.
        zuvo_iovec_clone(&q->ziov, acb->ziov, q->buf);
    }
    quorum_run_children(acb);

    // Too few children answered for any content to win, so no vote is held and the most common
    // error becomes the result.
    if (acb->success_count < s->threshold) {
        acb->vote_ret = quorum_vote_error(acb);
        quorum_report_failure(acb);
    } else {
        quorum_vote(acb);
    }

    // The private buffers can go while rewrites still run, as these use only the caller's vector.
    for (int i = 0; i < s->num_children; i++) {
        acb->qcrs[(size_t)i].buf = nullptr;
        zuvo_iovec_destroy(&acb->qcrs[(size_t)i].ziov);
    }
    zuvo_vfree(acb->bufs);
    acb->bufs = nullptr;
    // Without this wait the caller would delete acb, and could reuse its vector, under running
    // rewrites.
    while (acb->rewrite_count) {
        zuvo_coroutine_yield();
    }
    return acb->vote_ret;
}

// Tries the children in array order and stops at the first success; threshold and contents play no
// part. The data goes straight into the caller's vector, so a later child overwrites whatever a
// failed one left there. If all fail, the last child's error is returned.
int coroutine_fn quorum_co_read_fifo(QuorumAIOCB *acb)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(acb->bs->opaque);
    int ret = 0;
    while (acb->children_read < s->num_children) {
        int n = acb->children_read++;
        BdrvChild *child = s->children[n];
        ret = bdrv_co_preadv(child, acb->offset, acb->bytes, acb->ziov, (BdrvRequestFlags)0);
        if (ret == 0) {
            break;
        }
        quorum_report_bad(QUORUM_OP_TYPE_READ, acb->offset, acb->bytes, child->bs->node_name,
                          ret);
    }
    return ret;
}

int coroutine_fn quorum_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    QuorumAIOCB *acb = quorum_aio_get(bs, ziov, offset, bytes, flags);
    acb->is_read = true;
    acb->children_read = 0;
    int ret;
    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        ret = quorum_co_read_quorum(acb);
    } else {
        ret = quorum_co_read_fifo(acb);
    }
    delete acb;
    return ret;
}

int coroutine_fn quorum_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    QuorumAIOCB *acb = quorum_aio_get(bs, ziov, offset, bytes, flags);
    quorum_run_children(acb);
    int ret = 0;
    // A write can succeed although some children failed: with three children and a threshold of 2,
    // one failure is only reported as a bad child and the caller gets 0.
    if (acb->success_count < s->threshold) {
        ret = quorum_vote_error(acb);
        quorum_report_failure(acb);
    }
    delete acb;
    return ret;
}

int coroutine_fn quorum_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         BdrvRequestFlags flags)
{
    // The null vector is never read, since the added flag sends each child down the zero-write
    // branch.
    return quorum_co_pwritev(bs, offset, bytes, nullptr,
                             (BdrvRequestFlags)(flags | BDRV_REQ_ZERO_WRITE));
}

int64_t coroutine_fn quorum_co_getlength(BlockDriverState *bs)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    int64_t result = bdrv_co_getlength(s->children[0]->bs);
    if (result < 0) {
        return result;
    }
    for (int i = 1; i < s->num_children; i++) {
        int64_t value = bdrv_co_getlength(s->children[i]->bs);
        if (value < 0) {
            return value;
        }
        // Children of different lengths can't hold the same data, so no length is chosen from
        // among them.
        if (value != result) {
            return -EIO;
        }
    }
    return result;
}

// Flushes one child after another and goes on after a failure, so that each child is flushed. The
// result follows the write rule: 0 if the threshold is reached, else the most common error.
int coroutine_fn quorum_co_flush(BlockDriverState *bs)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    QuorumVotes error_votes;
    error_votes.compare = quorum_64bits_compare;
    int success_count = 0;
    for (int i = 0; i < s->num_children; i++) {
        int ret = bdrv_co_flush(s->children[i]->bs);
        if (ret) {
            quorum_report_bad(QUORUM_OP_TYPE_FLUSH, 0, 0, s->children[i]->bs->node_name, ret);
            QuorumVoteValue v = {};
            v.l = ret;
            quorum_count_vote(&error_votes, v, i);
        } else {
            success_count++;
        }
    }
    if (success_count >= s->threshold) {
        return 0;
    }
    // There is a winner here: fewer successes than the threshold, which is at most num_children,
    // means that at least one child failed.
    return (int)quorum_get_vote_winner(&error_votes)->value.l;
}

int coroutine_fn quorum_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                        int64_t count, int64_t *pnum, int64_t *, BlockDriverState **)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    // Zero is reported only as far as every child is zero, data as far as the longest data run.
    // Zero runs of 64K and 32K give zero for 32K; a zero run of 64K and a data run of 16K give
    // data for 16K.
    int64_t pnum_zero = count;
    int64_t pnum_data = 0;
    for (int i = 0; i < s->num_children; i++) {
        int64_t bytes;
        int ret = bdrv_co_common_block_status_above(s->children[i]->bs, nullptr, false, mode,
                                                    offset, count, &bytes, nullptr, nullptr,
                                                    nullptr);
        if (ret < 0) {
            quorum_report_bad(QUORUM_OP_TYPE_READ, offset, count, s->children[i]->bs->node_name,
                              ret);
            // A child whose status is unknown turns the whole range into data, so a reader reads
            // and votes instead of assuming zeroes.
            pnum_data = count;
            break;
        }
        // Data beats zero: once any child has data, only data runs count.
        if (ret & BDRV_STATUS_ZERO) {
            pnum_zero = MIN(pnum_zero, bytes);
        } else {
            pnum_data = MAX(pnum_data, bytes);
        }
    }
    if (pnum_data) {
        *pnum = pnum_data;
        return BDRV_STATUS_DATA;
    }
    *pnum = pnum_zero;
    return BDRV_STATUS_ZERO;
}

void quorum_refresh_flags(BlockDriverState *bs)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    // Starts with every flag of interest and keeps those that all children support, since a zero
    // write passes its flags to each of them. Has to run again whenever a child is added or
    // removed.
    unsigned flags = BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK;
    for (int i = 0; i < s->num_children; i++) {
        flags &= s->children[i]->bs->supported_zero_flags;
    }
    bs->supported_zero_flags = (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_UNCHANGED);
}

bool quorum_valid_threshold(int64_t threshold, int num_children, Error **errp)
{
    // The option defaults to 0 in quorum_open, so leaving it out is refused here as well.
    if (threshold < 1) {
        error_setg(errp, "Parameter '%s' expects %s", "vote-threshold", "a value >= 1");
        return false;
    }
    if (threshold > num_children) {
        error_setg(errp, "threshold may not exceed children count");
        return false;
    }
    return true;
}

ZuvoOptsList quorum_runtime_opts = {
    .name = "quorum",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(quorum_runtime_opts.head),
    .desc =
        {
            {.name = QUORUM_OPT_VOTE_THRESHOLD,
             .type = ZUVO_OPT_NUMBER,
             .help = "The number of vote needed for reaching quorum"},
            {.name = QUORUM_OPT_BLKVERIFY,
             .type = ZUVO_OPT_BOOL,
             .help = "Trigger block verify mode if set"},
            {.name = QUORUM_OPT_REWRITE,
             .type = ZUVO_OPT_BOOL,
             .help = "Rewrite corrupted block on read quorum"},
            {.name = QUORUM_OPT_READ_PATTERN,
             .type = ZUVO_OPT_STRING,
             .help = "Allowed pattern: quorum, fifo. Quorum is default"},
            {},
        },
};

const char *const quorum_strong_runtime_opts[] = {
    QUORUM_OPT_VOTE_THRESHOLD, QUORUM_OPT_BLKVERIFY, QUORUM_OPT_REWRITE,
    QUORUM_OPT_READ_PATTERN,   nullptr,
};

void quorum_drop_children(BlockDriverState *bs, int count)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    // Takes the graph write lock itself, so the caller must not hold it.
    bdrv_graph_wrlock_drained();
    // Only the first count entries are used: when an open fails at child 2, that slot is null and
    // just children 1 and 0 are detached.
    for (int i = count - 1; i >= 0; i--) {
        bdrv_unref_child(bs, s->children[i]);
    }
    bdrv_graph_wrunlock();
    g_free(s->children);
    s->children = nullptr;
    s->num_children = 0;
}

int quorum_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    ZuvoOpts *opts = nullptr;
    const char *pattern;
    char indexstr[32];
    int ret = 0;
    int64_t threshold;

    // Turns nested options into dotted keys such as "children.0", which the count below and
    // bdrv_open_child look up.
    zdict_flatten(options);
    s->num_children = zdict_array_entries(options, "children.");
    if (s->num_children < 0) {
        error_setg(errp, "Option children is not a valid array");
        ret = -EINVAL;
        goto exit;
    }
    if (s->num_children < 1) {
        error_setg(errp, "Number of provided children must be 1 or more");
        ret = -EINVAL;
        goto exit;
    }

    opts = zuvo_opts_create(&quorum_runtime_opts, nullptr, false, &error_abort);
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        ret = -EINVAL;
        goto exit;
    }

    // Compared in 64 bits: a huge value must not wrap into a valid one.
    threshold = (int64_t)zuvo_opt_get_number(opts, QUORUM_OPT_VOTE_THRESHOLD, 0);
    if (!quorum_valid_threshold(threshold, s->num_children, errp)) {
        ret = -ERANGE;
        goto exit;
    }
    s->threshold = (int)threshold;
    pattern = zuvo_opt_get(opts, QUORUM_OPT_READ_PATTERN);
    if (!pattern) {
        s->read_pattern = QUORUM_READ_PATTERN_QUORUM;
    } else if (!strcmp(pattern, "quorum")) {
        s->read_pattern = QUORUM_READ_PATTERN_QUORUM;
    } else if (!strcmp(pattern, "fifo")) {
        s->read_pattern = QUORUM_READ_PATTERN_FIFO;
    } else {
        error_setg(errp, "Please set read-pattern as fifo or quorum");
        ret = -EINVAL;
        goto exit;
    }

    if (s->read_pattern == QUORUM_READ_PATTERN_QUORUM) {
        // In fifo mode both switches are skipped, even if given: without comparing copies there is
        // nothing to verify and no loser to rewrite.
        s->is_blkverify = zuvo_opt_get_bool(opts, QUORUM_OPT_BLKVERIFY, false);
        // With a threshold of 2 out of 2, a failed child fails the read before any comparison, so
        // a mismatch always means two successful reads that differ.
        if (s->is_blkverify && (s->num_children != 2 || s->threshold != 2)) {
            error_setg(errp, "blkverify=on can only be set if there are exactly two files and "
                             "vote-threshold is 2");
            ret = -EINVAL;
            goto exit;
        }
        s->rewrite_corrupted = zuvo_opt_get_bool(opts, QUORUM_OPT_REWRITE, false);
        if (s->rewrite_corrupted && s->is_blkverify) {
            error_setg(errp, "rewrite-corrupted=on cannot be used with blkverify=on");
            ret = -EINVAL;
            goto exit;
        }
    }

    s->children = g_new0(BdrvChild *, s->num_children);
    for (int i = 0; i < s->num_children; i++) {
        snprintf(indexstr, sizeof(indexstr), "children.%d", i);
        s->children[i] = bdrv_open_child(nullptr, options, indexstr, bs, &child_of_bds,
                                         BDRV_CHILD_DATA, false, errp);
        if (!s->children[i]) {
            // Detaches the children opened so far and frees the array, as the exit path below only
            // resets the count.
            quorum_drop_children(bs, i);
            ret = -EINVAL;
            goto exit;
        }
    }
    // Open used the names children.0 to children.(n-1), so the first child added later gets the
    // next number.
    s->next_child_index = (unsigned)s->num_children;
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    quorum_refresh_flags(bs);

exit:
    // Also clears the negative value that a malformed children array leaves in num_children.
    if (ret < 0) {
        s->num_children = 0;
    }
    zuvo_opts_del(opts);
    return ret;
}

void quorum_close(BlockDriverState *bs)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    quorum_drop_children(bs, s->num_children);
}

void quorum_add_child(BlockDriverState *bs, BlockDriverState *child_bs, Error **errp)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    // This mode is tied to exactly two children.
    if (s->is_blkverify) {
        error_setg(errp, "Cannot add a child to a quorum in blkverify mode");
        return;
    }
    // The pointer array must stay within INT_MAX bytes.
    if (s->num_children >= (int)(INT_MAX / sizeof(BdrvChild *)) ||
        s->next_child_index == UINT_MAX) {
        error_setg(errp, "Too many children");
        return;
    }
    char indexstr[32];
    snprintf(indexstr, sizeof(indexstr), "children.%u", s->next_child_index);
    s->next_child_index++;

    // Takes a reference of its own for the new edge, so the caller's reference is not the one used
    // up.
    bdrv_ref(child_bs);
    BdrvChild *child =
        bdrv_attach_child(bs, child_bs, indexstr, &child_of_bds, BDRV_CHILD_DATA, errp);
    if (!child) {
        // Gives the number back, so a failed attempt leaves no gap in the names.
        s->next_child_index--;
        return;
    }
    // The array grows only after the child is attached, so a failure leaves it untouched.
    s->children = g_renew(BdrvChild *, s->children, s->num_children + 1);
    s->children[s->num_children++] = child;
    quorum_refresh_flags(bs);
}

void quorum_del_child(BlockDriverState *bs, BdrvChild *child, Error **errp)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    int i = 0;
    for (; i < s->num_children; i++) {
        if (s->children[i] == child) {
            break;
        }
    }
    // The block layer checked that CHILD is one of BS's edges.
    assert(i < s->num_children);

    // Keeps the threshold reachable: with three children and a threshold of 2, one can be removed
    // and the next removal is refused. It also means the array never becomes empty here.
    if (s->num_children <= s->threshold) {
        error_setg(errp, "The number of children cannot be lower than the vote threshold %d",
                   s->threshold);
        return;
    }
    char indexstr[32];
    snprintf(indexstr, sizeof(indexstr), "children.%u", s->next_child_index - 1);
    // Only the highest number can be handed out again. With children.0 to children.2, removing
    // children.2 frees its name for the next child, while removing children.1 leaves the counter
    // at 3 and the next child becomes children.3.
    if (!strncmp(child->name, indexstr, sizeof(indexstr))) {
        s->next_child_index--;
    }
    // Closes the gap, so the children behind it move down one index while keeping their names.
    memmove(&s->children[i], &s->children[i + 1],
            (size_t)(s->num_children - i - 1) * sizeof(BdrvChild *));
    s->num_children--;
    s->children = g_renew(BdrvChild *, s->children, s->num_children);
    // Comes last, since the name is read above and the edge must be out of the array before it
    // goes away.
    bdrv_unref_child(bs, child);
    quorum_refresh_flags(bs);
}

bool quorum_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    for (int i = 0; i < s->num_children; i++) {
        BdrvChild *c = s->children[i];
        // Replacing a child of more than one parent would change the other
        // parents' data too; the children's own chains are never searched.
        if (c->bs == to_replace) {
            BdrvChild *p;
            int parents = 0;
            ZLIST_FOREACH(p, &to_replace->parents, next_parent)
            {
                parents++;
            }
            // Exactly one parent means this quorum is the only user, so the swap is seen by nobody
            // else.
            return parents == 1;
        }
    }
    return false;
}

void quorum_gather_child_options(BlockDriverState *bs, ZDict *target, bool)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    ZList *children_list = zlist_new();
    for (int i = 0; i < s->num_children; i++) {
        // The list becomes a second holder of each child's options, next to the child itself, and
        // so needs its own reference.
        zobject_ref(s->children[i]->bs->full_open_options);
        zlist_append_obj(children_list, ZOBJECT(s->children[i]->bs->full_open_options));
    }
    zdict_put_obj(target, "children", ZOBJECT(children_list));
}

char *quorum_dirname(BlockDriverState *, Error **errp)
{
    // The children can live in different directories, so there is no single one to resolve
    // relative names against.
    error_setg(errp, "Cannot generate a base directory for quorum nodes");
    return nullptr;
}

void quorum_child_perm(BlockDriverState *bs, BdrvChild *, BdrvChildRole, BlockReopenQueue *,
                       uint64_t perm, uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    BDRVQuorumState *s = static_cast<BDRVQuorumState *>(bs->opaque);
    *nperm = perm & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED |
                     BLK_PERM_RESIZE);
    // Repairs are issued from reads, so write permission is needed on the children even when the
    // parents only read.
    if (s->rewrite_corrupted) {
        *nperm |= BLK_PERM_WRITE;
    }
    // Sharing write or resize would let the children diverge.
    *nshared = (shared & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED));
}

void bdrv_quorum_init(void)
{
    // Without SHA-256 a vote can't be held, so the driver is not registered at all and "quorum"
    // can't be opened.
    if (!zcrypto_hash_supports(ZCRYPTO_HASH_ALGO_SHA256)) {
        return;
    }
    bdrv_register(&bdrv_quorum);
}

} // namespace

BlockDriver bdrv_quorum = [] {
    BlockDriver d;
    d.format_name = "quorum";
    d.instance_size = sizeof(BDRVQuorumState);
    d.bdrv_open = quorum_open;
    d.bdrv_close = quorum_close;
    d.bdrv_gather_child_options = quorum_gather_child_options;
    d.bdrv_dirname = quorum_dirname;
    d.bdrv_co_block_status = quorum_co_block_status;
    d.bdrv_co_flush = quorum_co_flush;
    d.bdrv_co_getlength = quorum_co_getlength;
    d.bdrv_co_preadv = quorum_co_preadv;
    d.bdrv_co_pwritev = quorum_co_pwritev;
    d.bdrv_co_pwrite_zeroes = quorum_co_pwrite_zeroes;
    d.bdrv_add_child = quorum_add_child;
    d.bdrv_del_child = quorum_del_child;
    d.bdrv_child_perm = quorum_child_perm;
    d.bdrv_recurse_can_replace = quorum_recurse_can_replace;
    d.strong_runtime_opts = quorum_strong_runtime_opts;
    return d;
}();

block_init(bdrv_quorum_init);
