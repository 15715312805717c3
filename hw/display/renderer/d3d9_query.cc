// Occlusion and event queries of the real renderer on the Direct3D 9
// device: one query per legacy context, reused whatever type it is begun
// with, and the guest-backed queries, open per context and type until they
// end and then known by a token that is never 0. A fetch that waits asks
// the device again and again, yielding in between, but only for the
// renderer's wait limit: a device that never answers (a lost fence, a
// wedged driver) turns the fetch into a failure with one TIMEOUT line
// instead of stalling the thread that runs the adapter.
#include "util/osdep.h"

#ifdef ZUVO_HAVE_D3D
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error-report.h"

#include <glib.h>

#include <new>

namespace
{

typedef HRESULT (*CreateQueryFn)(void *self, D3DQUERYTYPE type, IDirect3DQuery9 **query);
typedef HRESULT (*IssueFn)(void *self, DWORD flags);
typedef HRESULT (*GetDataFn)(void *self, void *data, DWORD size, DWORD flags);

using LegacyQuery = vmsvga3d_dxvk_d3d9_query_s;
using GBQuery = vmsvga3d_dxvk_d3d9_gb_query_s;

// A new query of TYPE: only an answer of exactly S_OK with an object counts.
void *create_query(VMSVGA3DDxvk *dxvk, uint32_t type)
{
    CreateQueryFn create = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(create, dxvk->d3d9_device, IDirect3DDevice9, CreateQuery)) {
        return nullptr;
    }
    IDirect3DQuery9 *query = nullptr;
    HRESULT hr = create(dxvk->d3d9_device, D3DQUERYTYPE(type), &query);
    if (hr != S_OK || !query) {
        void *object = query;
        vmsvga3d_dxvk_release(&object);
        return nullptr;
    }
    return query;
}

bool issue(void *query, uint32_t flags)
{
    IssueFn call = nullptr;
    return query && VMSVGA3D_DXVK_METHOD(call, query, IDirect3DQuery9, Issue) &&
           call(query, flags) == S_OK;
}

// Unlinks the record at *LINK, releases its query and frees it.
template <typename Record> void drop(Record **link)
{
    Record *r = *link;
    *link = r->next;
    vmsvga3d_dxvk_release(&r->query);
    delete r;
}

template <typename Record, typename Match> Record **find(Record **link, Match match)
{
    while (*link && !match(**link)) {
        link = &(*link)->next;
    }
    return link;
}

// Issue on the record at *LINK; a failure drops the record.
template <typename Record> bool issue_or_drop(Record **link, uint32_t flags)
{
    if (issue((*link)->query, flags)) {
        return true;
    }
    drop(link);
    return false;
}

LegacyQuery **legacy_query(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    return find(&dxvk->d3d9_queries, [&](const LegacyQuery &q) { return q.cid == cid; });
}

// GetData of 4 bytes into *VALUE. Without WAIT it asks once; with WAIT it
// asks until the device stops answering S_FALSE, yielding in between, for
// at most the renderer's wait limit, after which one TIMEOUT line is
// printed and E_FAIL given. WHAT names the fetch in that line.
HRESULT get_data(const VMSVGA3DDxvk *dxvk, void *query, uint32_t flags, bool wait, uint32_t *value,
                 const char *what, uint64_t id)
{
    GetDataFn call = nullptr;
    if (!VMSVGA3D_DXVK_METHOD(call, query, IDirect3DQuery9, GetData)) {
        return E_FAIL;
    }
    DWORD result = 0;
    HRESULT hr = call(query, &result, sizeof(result), flags);
    if (hr == S_FALSE && wait) {
        int64_t limit = int64_t(dxvk->d3d9_query_wait_limit_ms) * 1000;
        int64_t start = g_get_monotonic_time();
        while ((hr = call(query, &result, sizeof(result), flags)) == S_FALSE) {
            if (g_get_monotonic_time() - start >= limit) {
                warn_report("VMVGA-D3D9-DXVK result=TIMEOUT operation=%s id=%llu limit_ms=%u", what,
                            (unsigned long long)id, dxvk->d3d9_query_wait_limit_ms);
                return E_FAIL;
            }
            g_thread_yield();
        }
    }
    if (hr == S_OK) {
        *value = result;
    }
    return hr;
}

// A new record with a new query of TYPE at the head of *LIST; null when
// the device gives no query or there is no memory.
template <typename Record> Record *push_record(VMSVGA3DDxvk *dxvk, Record **list, uint32_t type)
{
    void *query = create_query(dxvk, type);
    if (!query) {
        return nullptr;
    }
    auto *r = new (std::nothrow) Record;
    if (!r) {
        vmsvga3d_dxvk_release(&query);
        return nullptr;
    }
    r->query = query;
    r->next = *list;
    *list = r;
    return r;
}

// The open (not ended) guest-backed record of CID and TYPE, made when
// there is none; null when the device gives no query.
GBQuery **open_gb_query(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type)
{
    GBQuery **link = find(&dxvk->d3d9_gb_queries, [&](const GBQuery &q) {
        return !q.ended && q.cid == cid && q.query_type == type;
    });
    if (*link) {
        return link;
    }
    GBQuery *r = push_record(dxvk, &dxvk->d3d9_gb_queries, type);
    if (!r) {
        return nullptr;
    }
    r->cid = cid;
    r->query_type = type;
    return &dxvk->d3d9_gb_queries;
}

GBQuery **ended_gb_query(VMSVGA3DDxvk *dxvk, uint64_t token)
{
    return find(&dxvk->d3d9_gb_queries,
                [&](const GBQuery &q) { return q.ended && q.token == token; });
}

} // namespace

bool vmsvga3d_dxvk_renderer_d3d9_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                             uint32_t flags)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    LegacyQuery **link = legacy_query(dxvk, cid);
    if (!*link) {
        LegacyQuery *r = push_record(dxvk, &dxvk->d3d9_queries, type);
        if (!r) {
            return false;
        }
        r->cid = cid;
        link = &dxvk->d3d9_queries;
    }
    return issue_or_drop(link, flags);
}

bool vmsvga3d_dxvk_renderer_d3d9_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t flags)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    LegacyQuery **link = legacy_query(dxvk, cid);
    if (!*link) {
        return false;
    }
    return issue_or_drop(link, flags);
}

bool vmsvga3d_dxvk_renderer_d3d9_query_get_data(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t size,
                                                uint32_t flags, uint32_t *value)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || size != 4 || !value) {
        return false;
    }
    LegacyQuery **link = legacy_query(dxvk, cid);
    if (!*link) {
        return false;
    }
    if (get_data(dxvk, (*link)->query, flags, true, value, "QueryGetData", cid) != S_OK) {
        drop(link);
        return false;
    }
    return true;
}

bool vmsvga3d_dxvk_renderer_d3d9_gb_query_begin(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                                uint32_t flags)
{
    if (!vmsvga3d_dxvk_renderer_ready(dxvk)) {
        return false;
    }
    GBQuery **link = open_gb_query(dxvk, cid, type);
    if (!link) {
        return false;
    }
    return issue_or_drop(link, flags);
}

bool vmsvga3d_dxvk_renderer_d3d9_gb_query_end(VMSVGA3DDxvk *dxvk, uint32_t cid, uint32_t type,
                                              uint32_t flags, uint64_t *token)
{
    if (token) {
        *token = 0;
    }
    if (!vmsvga3d_dxvk_renderer_ready(dxvk) || !token) {
        return false;
    }
    GBQuery **link = open_gb_query(dxvk, cid, type);
    if (!link) {
        return false;
    }
    if (!issue_or_drop(link, flags)) {
        return false;
    }
    // Tokens start again at 1 rather than wrap to 0, which means none.
    dxvk->d3d9_gb_query_next_token =
        dxvk->d3d9_gb_query_next_token == UINT64_MAX ? 1 : dxvk->d3d9_gb_query_next_token + 1;
    (*link)->ended = true;
    (*link)->token = dxvk->d3d9_gb_query_next_token;
    *token = (*link)->token;
    return true;
}

VMSVGA3DD3D9GBQueryPollResult
vmsvga3d_dxvk_renderer_d3d9_gb_query_poll(VMSVGA3DDxvk *dxvk, uint64_t token, uint32_t size,
                                          uint32_t flags, bool wait, uint32_t *value)
{
    if (!dxvk || !value || size != 4 || token == 0) {
        return VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED;
    }
    GBQuery **link = ended_gb_query(dxvk, token);
    if (!*link) {
        return VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED;
    }
    HRESULT hr = get_data(dxvk, (*link)->query, flags, wait, value, "GBQueryPoll", token);
    if (hr == S_FALSE) {
        return VMSVGA3D_D3D9_GB_QUERY_POLL_PENDING;
    }
    drop(link);
    return hr == S_OK ? VMSVGA3D_D3D9_GB_QUERY_POLL_READY : VMSVGA3D_D3D9_GB_QUERY_POLL_FAILED;
}

void vmsvga3d_dxvk_renderer_d3d9_gb_query_cancel(VMSVGA3DDxvk *dxvk, uint64_t token)
{
    if (!dxvk || token == 0) {
        return;
    }
    GBQuery **link = ended_gb_query(dxvk, token);
    if (*link) {
        drop(link);
    }
}

void vmsvga3d_dxvk_renderer_d3d9_query_context_destroy(VMSVGA3DDxvk *dxvk, uint32_t cid)
{
    if (!dxvk) {
        return;
    }
    LegacyQuery **legacy = legacy_query(dxvk, cid);
    if (*legacy) {
        drop(legacy);
    }
    GBQuery **link = &dxvk->d3d9_gb_queries;
    while (*(link = find(link, [&](const GBQuery &q) { return q.cid == cid; }))) {
        drop(link);
    }
}

void vmsvga3d_dxvk_d3d9_queries_purge(VMSVGA3DDxvk *dxvk)
{
    while (dxvk->d3d9_queries) {
        drop(&dxvk->d3d9_queries);
    }
    while (dxvk->d3d9_gb_queries) {
        drop(&dxvk->d3d9_gb_queries);
    }
}

#endif
