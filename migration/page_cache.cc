// The XBZRLE page cache. Slots are chosen by page number modulo the slot
// count (a power of two); an entry lives at least two dirty-sync
// generations before a colliding page may take its slot.
#include "util/osdep.h"
#include "migration/page_cache.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "trace/trace-migration.h"

#include <new>

namespace
{

// Generations an entry survives before a colliding page may evict it.
constexpr uint64_t kCacheLifetime = 2;

CacheItem *cache_get_by_addr(const PageCache *cache, uint64_t addr)
{
    assert(cache);
    size_t pos = size_t((addr / cache->page_size) & (cache->max_num_items - 1));
    return &cache->page_cache[pos];
}

} // namespace

PageCache *cache_init(uint64_t new_size, size_t page_size, Error **errp)
{
    if (new_size < page_size) {
        error_setg(errp, "cache size is smaller than target page size");
        return nullptr;
    }
    uint64_t num_pages = new_size / page_size;
    if (!is_power_of_2(num_pages)) {
        error_setg(errp, "number of pages is not a power of two");
        return nullptr;
    }
    auto *cache = static_cast<PageCache *>(g_try_malloc(sizeof(PageCache)));
    if (!cache) {
        error_setg(errp, "Failed to allocate cache");
        return nullptr;
    }
    cache->page_size = page_size;
    cache->num_items = 0;
    cache->max_num_items = size_t(num_pages);
    trace_migration_pagecache_init((long long)cache->max_num_items);
    cache->page_cache =
        static_cast<CacheItem *>(g_try_malloc(cache->max_num_items * sizeof(CacheItem)));
    if (!cache->page_cache) {
        error_setg(errp, "Failed to allocate page cache");
        g_free(cache);
        return nullptr;
    }
    for (size_t i = 0; i < cache->max_num_items; i++) {
        cache->page_cache[i] = CacheItem{~uint64_t(0), 0, nullptr};
    }
    return cache;
}

void cache_fini(PageCache *cache)
{
    assert(cache && cache->page_cache);
    for (size_t i = 0; i < cache->max_num_items; i++) {
        g_free(cache->page_cache[i].it_data);
    }
    g_free(cache->page_cache);
    g_free(cache);
}

bool cache_is_cached(PageCache *cache, uint64_t addr, uint64_t current_age)
{
    CacheItem *it = cache_get_by_addr(cache, addr);
    if (it->it_addr == addr) {
        it->it_age = current_age;
        return true;
    }
    return false;
}

uint8_t *get_cached_data(PageCache *cache, uint64_t addr)
{
    return cache_get_by_addr(cache, addr)->it_data;
}

int cache_insert(PageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age)
{
    CacheItem *it = cache_get_by_addr(cache, addr);
    if (!it->it_data) {
        it->it_data = static_cast<uint8_t *>(g_try_malloc(cache->page_size));
        if (!it->it_data) {
            trace_migration_pagecache_insert();
            return -1;
        }
        cache->num_items++;
    } else if (it->it_addr != addr && it->it_age + kCacheLifetime > current_age) {
        // The entry was used in this or the previous generation.
        return -1;
    }
    memcpy(it->it_data, pdata, cache->page_size);
    it->it_age = current_age;
    it->it_addr = addr;
    return 0;
}
