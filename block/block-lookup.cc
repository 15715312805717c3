// Finding block nodes: by node name, by the name of the backend they are
// the medium of, iterating over the named nodes, and the dump of the
// whole graph for debugging.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-backend-lookup.h"
#include "block/block-backend-seam.h"
#include "block/job.h"
#include "system/bzl.h"
#include "util/error.h"

const char *bdrv_get_node_name(const BlockDriverState *bs)
{
    return bs->node_name;
}

// The match is exact and the pointer is handed out without taking a reference, so a caller that
// keeps the node must take its own.
BlockDriverState *bdrv_find_node(const char *node_name)
{
    assert(node_name);
    assert(zuvo_in_main_thread());
    BlockDriverState *bs;
    ZTAILQ_FOREACH(bs, &graph_bdrv_states, node_list)
    {
        if (!strcmp(node_name, bs->node_name)) {
            return bs;
        }
    }
    return nullptr;
}

BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    assert(zuvo_in_main_thread());
    // An unknown device name is not yet an error: the search falls through to node_name. Callers
    // can therefore pass the same string for both and accept either kind of name.
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockDriverState *bs = blk_bs(blk);
            // A named backend is what the user meant: its node name is
            // not tried instead.
            if (!bs) {
                error_setg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    // Either name may be null, and printing a null string with %s is undefined, hence the empty
    // strings.
    error_setg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}

// Null starts the iteration and null ends it. The link is read from bs itself, so bs must still be
// in the list when the next node is asked for.
BlockDriverState *bdrv_next_node(BlockDriverState *bs)
{
    assert(zuvo_in_main_thread());
    return bs ? ZTAILQ_NEXT(bs, node_list) : ZTAILQ_FIRST(&graph_bdrv_states);
}

// ---- The graph dump ----

namespace
{

struct XDbgBlockGraphConstructor {
    XDbgBlockGraph *graph = nullptr;
    // Object address to id, ids given in order of first sight from 1.
    GHashTable *graph_nodes = nullptr;
};

uint64_t xdbg_graph_node_num(XDbgBlockGraphConstructor *gr, void *node)
{
    // The table gives null for an unknown address, which reads as 0; ids therefore have to start
    // at 1.
    uint64_t ret = (uint64_t)GPOINTER_TO_SIZE(g_hash_table_lookup(gr->graph_nodes, node));
    if (ret != 0) {
        return ret;
    }
    // Nothing is removed from the table, so its size plus one is unused: the first object gets 1,
    // the second 2.
    ret = g_hash_table_size(gr->graph_nodes) + 1;
    g_hash_table_insert(gr->graph_nodes, node, GSIZE_TO_POINTER((gsize)ret));
    return ret;
}

// Must be called once per object, as each call adds a record. The object may already have an id
// from an edge, and then keeps it.
void xdbg_graph_add_node(XDbgBlockGraphConstructor *gr, void *node, XDbgBlockGraphNodeType type,
                         const char *name)
{
    XDbgBlockGraphNode *n = g_new0(XDbgBlockGraphNode, 1);
    n->id = xdbg_graph_node_num(gr, node);
    n->type = type;
    n->name = g_strdup(name);
    XDbgBlockGraphNodeList *entry = g_new0(XDbgBlockGraphNodeList, 1);
    entry->value = n;
    // Prepending makes the finished list run from the last object added to the first.
    entry->next = gr->graph->nodes;
    gr->graph->nodes = entry;
}

// The schema values of the bits of PERM, highest first.
BlockPermissionList *xdbg_perm_list(uint64_t perm)
{
    BlockPermissionList *list = nullptr;
    // If the bits for values 0 and 2 are set, 0 is pushed first and 2 in front of it, giving 2, 0.
    // No bits give a null list.
    for (int i = 0; i < BLOCK_PERMISSION__MAX; i++) {
        if (perm & bdrv_zapi_perm_to_blk_perm((BlockPermission)i)) {
            BlockPermissionList *entry = g_new0(BlockPermissionList, 1);
            entry->value = (BlockPermission)i;
            entry->next = list;
            list = entry;
        }
    }
    return list;
}

void xdbg_graph_add_edge(XDbgBlockGraphConstructor *gr, void *parent, BdrvChild *child)
{
    XDbgBlockGraphEdge *edge = g_new0(XDbgBlockGraphEdge, 1);
    edge->parent = xdbg_graph_node_num(gr, parent);
    // The child may not have a record yet. Numbering it here fixes the id that its record takes
    // later.
    edge->child = xdbg_graph_node_num(gr, child->bs);
    edge->name = g_strdup(child->name);
    edge->perm = xdbg_perm_list(child->perm);
    edge->shared_perm = xdbg_perm_list(child->shared_perm);
    XDbgBlockGraphEdgeList *entry = g_new0(XDbgBlockGraphEdgeList, 1);
    entry->value = edge;
    entry->next = gr->graph->edges;
    gr->graph->edges = entry;
}

} // namespace

XDbgBlockGraph *bdrv_get_xdbg_block_graph(Error **)
{
    assert(zuvo_in_main_thread());
    // Without hash and equality functions the table compares the addresses themselves.
    XDbgBlockGraphConstructor gr = {
        .graph = g_new0(XDbgBlockGraph, 1),
        .graph_nodes = g_hash_table_new(nullptr, nullptr),
    };

    // For a backend whose root is node N, the backend gets id 1 and the edge gives N id 2; the
    // node loop at the end then adds N's record under that same 2.
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        const char *name = blk_name(blk);
        // Frees the device id at the end of each round, which is fine because the record holds its
        // own copy of the name.
        g_autofree char *allocated_name = nullptr;
        if (!*name) {
            name = allocated_name = blk_get_attached_dev_id(blk);
        }
        xdbg_graph_add_node(&gr, blk, XDBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND, name);
        if (BdrvChild *root = blk_root(blk)) {
            xdbg_graph_add_edge(&gr, blk, root);
        }
    }

    // The job iteration requires this lock, and it stays held while each job's child list is read.
    job_lock();
    for (BlockJob *job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        xdbg_graph_add_node(&gr, job, XDBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_JOB, block_job_id(job));
        for (GSList *el = block_job_nodes(job); el; el = el->next) {
            xdbg_graph_add_edge(&gr, job, static_cast<BdrvChild *>(el->data));
        }
    }
    job_unlock();

    BlockDriverState *bs;
    ZTAILQ_FOREACH(bs, &graph_bdrv_states, node_list)
    {
        xdbg_graph_add_node(&gr, bs, XDBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER, bs->node_name);
        BdrvChild *child;
        ZLIST_FOREACH(child, &bs->children, next)
        {
            xdbg_graph_add_edge(&gr, bs, child);
        }
    }

    // The graph holds only the numbers, so the table can go. The graph itself now belongs to the
    // caller.
    g_hash_table_destroy(gr.graph_nodes);
    return gr.graph;
}
