// Concurrent hash table: lookups from several reader threads at once, with
// and without a writer churning other keys under them.
#include "util/osdep.h"
#include "util/zht.h"
#include "util/rcu.h"
#include "util/thread.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

struct Obj {
    uint32_t key;
};

bool obj_cmp(const void *a, const void *b)
{
    return static_cast<const Obj *>(a)->key == static_cast<const Obj *>(b)->key;
}

uint32_t hash_key(uint32_t key)
{
    return key * 0x9e3779b1u;
}

constexpr uint32_t kKeys = 1 << 16;

struct Table {
    struct zht ht = {};
    std::vector<Obj> objs;
    Table()
    {
        zht_init(&ht, obj_cmp, kKeys, ZHT_MODE_AUTO_GROW);
        objs.resize(kKeys);
        for (uint32_t i = 0; i < kKeys; i++) {
            objs[i].key = i;
            zht_insert(&ht, &objs[i], hash_key(i), nullptr);
        }
    }
};

Table &table()
{
    static Table *t = new Table();
    return *t;
}

// The main thread is registered from start-up; the benchmark's own reader
// threads register once and leave the registry when they end.
GThread *const main_thread = g_thread_self();

struct ReaderRegistration {
    bool registered = false;
    ~ReaderRegistration()
    {
        if (registered) {
            rcu_unregister_thread();
        }
    }
};

void register_reader()
{
    static thread_local ReaderRegistration reg;
    if (!reg.registered && g_thread_self() != main_thread) {
        rcu_register_thread();
        reg.registered = true;
    }
}

// Each thread looks up the table's keys from its own starting point.
void lookup_loop(benchmark::State &state, Table &t)
{
    uint32_t i = state.thread_index() * 7919;
    for (auto _ : state) {
        Obj key = {i++ & (kKeys - 1)};
        rcu_read_lock();
        benchmark::DoNotOptimize(zht_lookup(&t.ht, &key, hash_key(key.key)));
        rcu_read_unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ZhtLookup(benchmark::State &state)
{
    Table &t = table();
    register_reader();
    lookup_loop(state, t);
}
BENCHMARK(BM_ZhtLookup)->ThreadRange(1, 8)->UseRealTime();

// The same lookups while a writer inserts and removes keys of its own.
struct Churn {
    ZuvoThread thread;
    bool stop = false;
    std::vector<Obj> objs;
};

void *churn_fn(void *opaque)
{
    Churn *c = static_cast<Churn *>(opaque);
    Table &t = table();
    rcu_register_thread();
    while (!zatomic_read(&c->stop)) {
        for (Obj &o : c->objs) {
            zht_insert(&t.ht, &o, hash_key(o.key), nullptr);
        }
        for (Obj &o : c->objs) {
            zht_remove(&t.ht, &o, hash_key(o.key));
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

void BM_ZhtLookupWithWriter(benchmark::State &state)
{
    static Churn *churn;
    Table &t = table();
    register_reader();
    if (state.thread_index() == 0) {
        churn = new Churn();
        churn->objs.resize(4096);
        for (uint32_t i = 0; i < churn->objs.size(); i++) {
            churn->objs[i].key = kKeys + i;
        }
        zuvo_thread_create(&churn->thread, "zht-churn", churn_fn, churn, ZUVO_THREAD_JOINABLE);
    }
    lookup_loop(state, t);
    if (state.thread_index() == 0) {
        zatomic_set(&churn->stop, true);
        zuvo_thread_join(&churn->thread);
        delete churn;
        churn = nullptr;
    }
}
BENCHMARK(BM_ZhtLookupWithWriter)->ThreadRange(1, 4)->UseRealTime();

} // namespace
