// Walking schema-shaped lists through a visitor the way generated code does,
// for the visitor tests.
#pragma once

#include "util/osdep.h"
#include "util/error.h"
#include "zapi/visitor.h"

#include <string>
#include <vector>

// Drives a list through a visitor in a fixed order (start, then read and advance per element, then
// check and end) and hands back plain C++ values plus the first error text. The visitor sees the
// nodes only as GenericList pointers with a byte size, so the link has to stay the first member of
// each node type. The two typed wrappers just choose the node type and the element reader.
struct Int64Node {
    Int64Node *next;
    int64_t value;
};

struct Uint64Node {
    Uint64Node *next;
    uint64_t value;
};

template <typename Node> void free_nodes(Node *head)
{
    while (head) {
        Node *next = head->next;
        g_free(head);
        head = next;
    }
}

// The message of ERR, which is freed.
inline std::string take_error(Error *err)
{
    // The text is copied into the string before the error holding it is freed.
    std::string msg = err ? error_get_pretty(err) : "<no error>";
    error_free(err);
    return msg;
}

// Reads the list NAME element by element with VISIT; the values read go to
// OUT, the first failure's message to ERROR.
template <typename Node, typename Visit>
bool walk_list(Visitor *v, const char *name, std::vector<decltype(Node::value)> *out,
               std::string *error, Visit visit)
{
    Node *head = nullptr;
    Error *err = nullptr;
    bool ok = visit_start_list(v, name, reinterpret_cast<GenericList **>(&head), sizeof(Node),
                               &err);
    if (ok) {
        for (Node *n = head; n;
             n = reinterpret_cast<Node *>(
                 visit_next_list(v, reinterpret_cast<GenericList *>(n), sizeof(Node)))) {
            if (!visit(v, &n->value, &err)) {
                ok = false;
                break;
            }
            out->push_back(n->value);
        }
        // The check runs only after a complete walk, so err still holds the element's own error
        // after a failed read; the end call follows in both cases.
        if (ok) {
            ok = visit_check_list(v, &err);
        }
        visit_end_list(v, reinterpret_cast<void **>(&head));
    }
    // Runs on failure too: values already read stay in OUT, but the nodes are released here on
    // every path.
    free_nodes(head);
    *error = err ? take_error(err) : "";
    return ok;
}

inline bool walk_int64_list(Visitor *v, const char *name, std::vector<int64_t> *out,
                            std::string *error)
{
    return walk_list<Int64Node>(v, name, out, error, [](Visitor *v, int64_t *p, Error **errp) {
        return visit_type_int64(v, nullptr, p, errp);
    });
}

inline bool walk_uint64_list(Visitor *v, const char *name, std::vector<uint64_t> *out,
                             std::string *error)
{
    return walk_list<Uint64Node>(v, name, out, error, [](Visitor *v, uint64_t *p, Error **errp) {
        return visit_type_uint64(v, nullptr, p, errp);
    });
}

// Both ends are included: 0 to 3 gives four values, and a from above to gives none.
inline std::vector<int64_t> int_seq(int64_t from, int64_t to)
{
    std::vector<int64_t> out;
    for (int64_t i = from; i <= to; i++) {
        out.push_back(i);
    }
    return out;
}
