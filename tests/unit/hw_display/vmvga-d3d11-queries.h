// Query entries for the DX query benchmark, straight over the renderer's
// Direct3D 11 device and context, that note when each GetData call of a
// resolve starts and ends (the renderer's own entries, in
// hw/display/vmware_vga_dxvk_d3d11_query.cc, keep no timings): End makes a
// query that is not a predicate pending, GetData keeps the last
// completion. Never linked into the product.
#pragma once

#include "compat/win32/d3d11.h"
#include "hw/display/vmware_vga_renderer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vmvga_d3d11_queries
{
using Clock = std::chrono::steady_clock;

// Holds one COM reference in object. Copying the struct adds none, so only the map's entry may
// release it. A failed completion still counts as valid: completion_valid says that GetData
// finished, completion_failed how.
struct Query {
    ID3D11Asynchronous *object = nullptr;
    uint32_t misc = 0;
    bool pending = false;
    bool completion_valid = false, completion_failed = false;
    std::vector<uint8_t> completion;
};
// Keyed by (cid, qid) alone; the renderer passed to the functions plays no part, so two renderers
// would share entries.
inline std::map<std::pair<uint32_t, uint32_t>, Query> queries;
// The GetData calls of a resolve: when each started and ended.
inline std::vector<std::pair<Clock::time_point, Clock::time_point>> getdata_calls;
// Off until a test turns it on; getdata_calls then grows with each GetData call, and clear() does
// not empty it.
inline bool record_calls = false;

inline ID3D11Device *device_of(VMSVGA3DDxvk *r)
{
    return static_cast<ID3D11Device *>(r->d3d11_device);
}
inline ID3D11DeviceContext *context_of(VMSVGA3DDxvk *r)
{
    return static_cast<ID3D11DeviceContext *>(r->d3d11_context);
}
// An entry without an object counts as missing. The result points into the map and lasts until
// that entry is erased.
inline Query *find(uint32_t cid, uint32_t qid)
{
    auto it = queries.find({cid, qid});
    return it == queries.end() || !it->second.object ? nullptr : &it->second;
}
inline bool destroy(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    auto it = queries.find({cid, qid});
    if (it != queries.end()) {
        if (it->second.object) {
            it->second.object->Release();
        }
        queries.erase(it);
    }
    return true;
}
inline bool define(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, uint32_t d3d, uint32_t misc)
{
    // The old query goes before the new one is made, so a failed define leaves the id undefined.
    destroy(r, cid, qid);
    const D3D11_QUERY_DESC desc = {D3D11_QUERY(d3d), misc};
    Query q;
    q.misc = misc;
    // Bit 0 of misc asks for a predicate, the kind of object SetPredication takes.
    HRESULT hr =
        misc & 1
            ? device_of(r)->CreatePredicate(&desc, reinterpret_cast<ID3D11Predicate **>(&q.object))
            : device_of(r)->CreateQuery(&desc, reinterpret_cast<ID3D11Query **>(&q.object));
    if (hr < 0 || !q.object) {
        return false;
    }
    queries[{cid, qid}] = q;
    return true;
}
inline bool exists(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    return find(cid, qid);
}
// The return value says whether the query exists. With issue false nothing reaches the context and
// the last completion stays.
inline bool begin(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, bool issue)
{
    Query *q = find(cid, qid);
    if (q && issue) {
        q->completion_valid = q->completion_failed = false;
        context_of(r)->Begin(q->object);
    }
    return q;
}
inline bool end(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, bool issue)
{
    Query *q = find(cid, qid);
    if (q && issue) {
        q->completion_valid = q->completion_failed = false;
        context_of(r)->End(q->object);
        q->pending = !(q->misc & 1);
    }
    return q;
}
// Still running gives true with ready false, done gives true with ready true, and an unknown query
// or a failure gives false.
inline bool get_data(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, void *data, uint32_t size,
                     uint32_t flags, bool *ready)
{
    *ready = false;
    Query *q = find(cid, qid);
    if (!q) {
        return false;
    }
    Clock::time_point t0 = Clock::now();
    HRESULT hr = context_of(r)->GetData(q->object, data, size, flags);
    if (record_calls) {
        getdata_calls.emplace_back(t0, Clock::now());
    }
    // S_FALSE means not ready yet and is no error, so it is handled before everything but S_OK
    // counts as failure; the query stays pending.
    if (hr == S_FALSE) {
        return true;
    }
    q->pending = false;
    q->completion_valid = true;
    q->completion_failed = hr != S_OK;
    if (hr != S_OK) {
        return false;
    }
    const auto *b = static_cast<const uint8_t *>(data);
    q->completion.assign(b, b + size);
    *ready = true;
    return true;
}
// Lends a pointer into the stored completion, good until the query completes again or is
// destroyed. A failed completion also returns true, with failed set.
inline bool cached(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid, const void **data, uint32_t *size,
                   bool *failed)
{
    Query *q = find(cid, qid);
    if (!q || !q->completion_valid) {
        return false;
    }
    *failed = q->completion_failed;
    *data = q->completion.data();
    *size = (uint32_t)q->completion.size();
    return true;
}
inline bool pending(VMSVGA3DDxvk *, uint32_t cid, uint32_t qid)
{
    Query *q = find(cid, qid);
    return q && q->pending;
}
inline bool predication(VMSVGA3DDxvk *r, uint32_t cid, uint32_t qid, bool enabled, bool value)
{
    Query *q = enabled ? find(cid, qid) : nullptr;
    if (enabled && !q) {
        return false;
    }
    // A null predicate turns predication off. An enabled query must have been defined with bit 0
    // of misc set, as the cast takes it for a predicate.
    context_of(r)->SetPredication(q ? static_cast<ID3D11Predicate *>(q->object) : nullptr, value);
    return true;
}

// OPS with the entries above.
inline void install(VMSVGA3DRendererOps *ops)
{
    // Replaces only the query and predication entries; the rest of the table stays as it was.
    ops->d3d11_query_define = define;
    ops->d3d11_query_destroy = destroy;
    ops->d3d11_query_exists = exists;
    ops->d3d11_query_begin = begin;
    ops->d3d11_query_end = end;
    ops->d3d11_query_get_data = get_data;
    ops->d3d11_query_cached_result = cached;
    ops->d3d11_query_pending = pending;
    ops->d3d11_set_predication = predication;
}

// Releases every query (before the renderer goes).
inline void clear()
{
    for (auto &q : queries) {
        if (q.second.object) {
            q.second.object->Release();
        }
    }
    queries.clear();
}
} // namespace vmvga_d3d11_queries
