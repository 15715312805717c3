// The XBZRLE page cache: a direct-mapped cache of the pages last sent, so
// that a page dirty again can go as a delta against what the destination
// already holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Error;

struct CacheItem {
    uint64_t it_addr;
    uint64_t it_age;
    uint8_t *it_data;
};

struct PageCache {
    CacheItem *page_cache;
    size_t page_size;
    size_t max_num_items;
    size_t num_items;
};

// A cache of NEW_SIZE bytes of PAGE_SIZE pages, or none with ERRP set.
PageCache *cache_init(uint64_t new_size, size_t page_size, Error **errp);
void cache_fini(PageCache *cache);
// True when the cache holds ADDR; a hit refreshes the entry to CURRENT_AGE.
bool cache_is_cached(PageCache *cache, uint64_t addr, uint64_t current_age);
// The buffer of ADDR's slot (check cache_is_cached first).
uint8_t *get_cached_data(PageCache *cache, uint64_t addr);
// 0 when PDATA now is ADDR's entry, -1 when refused or out of memory.
int cache_insert(PageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age);
