// Finding nodes by name and the debugging dump of the graph.
#include "block-test.h"

namespace
{

// The tests create their nodes in a fixed order, because both the walk over named nodes and the
// dump follow it.
class BdrvLookup : public BlockTest
{
};

TEST_F(BdrvLookup, NodesAreFoundByTheirExactNameElseBothNamesAreReported)
{
    BlockDriverState *a = test_node_new(&bdrv_test_leaf, "disk-a");
    BlockDriverState *b = test_node_new(&bdrv_test_leaf, "disk-b");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_lookup_bs(nullptr, "disk-b", &err), b);
    // An unknown backend name is no error by itself: the lookup goes on to the node name and fails
    // only if that misses too.
    EXPECT_EQ(bdrv_lookup_bs("no-such-backend", "disk-a", &err), a);
    // Names are compared with case, so "Disk-a" does not match "disk-a".
    EXPECT_EQ(bdrv_find_node("Disk-a"), nullptr);

    // The rows combine a null and an unknown name on either side; a null is printed as an empty
    // name.
    struct Row {
        const char *device;
        const char *node;
        const char *msg;
    } rows[] = {
        {nullptr, nullptr, "Cannot find device='' nor node-name=''"},
        {"ide0", nullptr, "Cannot find device='ide0' nor node-name=''"},
        {nullptr, "disk-c", "Cannot find device='' nor node-name='disk-c'"},
        {"ide0", "disk-c", "Cannot find device='ide0' nor node-name='disk-c'"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(bdrv_lookup_bs(r.device, r.node, &err), nullptr);
        EXPECT_EQ(take_error(err), r.msg);
    }

    // Named nodes in naming order.
    EXPECT_EQ(bdrv_next_node(nullptr), a);
    EXPECT_EQ(bdrv_next_node(a), b);
    EXPECT_EQ(bdrv_next_node(b), nullptr);
    bdrv_unref(a);
    bdrv_unref(b);
}

TEST_F(BdrvLookup, GraphDumpNumbersInOrderOfFirstSightHighestPermissionFirst)
{
    BlockDriverState *fmt = test_node_new(&bdrv_test_recfmt, "fmt");
    BlockDriverState *file = test_node_new(&bdrv_test_leaf, "file");
    test_attach(fmt, file, "file", BDRV_CHILD_IMAGE, &error_abort);

    // The caller owns the whole graph and frees it with one call below, so the names and lists
    // read here must not be used after that.
    XDbgBlockGraph *graph = bdrv_get_xdbg_block_graph(&error_abort);
    // Prepended: the node met last comes first.
    ASSERT_NE(graph->nodes, nullptr);
    ASSERT_NE(graph->nodes->next, nullptr);
    EXPECT_EQ(graph->nodes->next->next, nullptr);
    // The list runs file, then fmt, so the node numbered 1 is the second element.
    XDbgBlockGraphNode *first = graph->nodes->next->value;
    XDbgBlockGraphNode *second = graph->nodes->value;
    EXPECT_EQ(first->id, 1u);
    EXPECT_STREQ(first->name, "fmt");
    EXPECT_EQ(first->type, XDBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER);
    EXPECT_EQ(second->id, 2u);
    EXPECT_STREQ(second->name, "file");

    // One parent and one child give exactly one edge, whose ends are the numbers of the nodes and
    // not pointers.
    ASSERT_NE(graph->edges, nullptr);
    EXPECT_EQ(graph->edges->next, nullptr);
    XDbgBlockGraphEdge *edge = graph->edges->value;
    EXPECT_EQ(edge->parent, 1u);
    EXPECT_EQ(edge->child, 2u);
    EXPECT_STREQ(edge->name, "file");
    std::vector<BlockPermission> perm, shared;
    // The lists are copied out in their own order, because that order is part of what is compared.
    for (BlockPermissionList *l = edge->perm; l; l = l->next) {
        perm.push_back(l->value);
    }
    for (BlockPermissionList *l = edge->shared_perm; l; l = l->next) {
        shared.push_back(l->value);
    }
    // The list starts with the highest permission and ends with the lowest.
    EXPECT_EQ(perm, (std::vector<BlockPermission>{BLOCK_PERMISSION_RESIZE, BLOCK_PERMISSION_WRITE,
                                                  BLOCK_PERMISSION_CONSISTENT_READ}));
    // Write and resize are missing: while the format uses the file, no other parent may do either.
    EXPECT_EQ(shared, (std::vector<BlockPermission>{BLOCK_PERMISSION_WRITE_UNCHANGED,
                                                    BLOCK_PERMISSION_CONSISTENT_READ}));
    zapi_free_XDbgBlockGraph(graph);

    bdrv_unref(fmt);
    bdrv_unref(file);
}

} // namespace
