// Object-model hot paths: the checked casts (cache hit, cache miss through
// the ancestor walk, interface cast) and property get/set through visitors.
#include <benchmark/benchmark.h>

#include "util/osdep.h"
#include "util/module.h"
#include "util/error.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

namespace
{

struct BenchObj {
    Object parent = {};
    uint32_t value = 0;
};

void bench_class_init(ObjectClass *klass, const void *)
{
    object_class_property_add_uint32_ptr(klass, "value", offsetof(BenchObj, value),
                                         OBJ_PROP_FLAG_READWRITE);
}

Object *bench_object()
{
    static Object *obj;
    if (!obj) {
        module_call_init(MODULE_INIT_ZOM);
        static const InterfaceInfo uc[] = {{TYPE_USER_CREATABLE}, {}};
        static const TypeInfo infos[] = {
            {.name = "bench-base",
             .parent = TYPE_OBJECT,
             .instance_size = sizeof(BenchObj),
             .class_init = bench_class_init,
             .interfaces = uc},
            {.name = "bench-mid", .parent = "bench-base"},
            {.name = "bench-leaf", .parent = "bench-mid"},
        };
        type_register_static_array(infos, ARRAY_SIZE(infos));
        obj = object_new("bench-leaf");
    }
    return obj;
}

void BM_CastCacheHit(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            object_dynamic_cast_assert(obj, "bench-base", __FILE__, __LINE__, __func__));
    }
}
BENCHMARK(BM_CastCacheHit);

void BM_CastAncestorWalk(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_dynamic_cast(obj, "bench-base"));
    }
}
BENCHMARK(BM_CastAncestorWalk);

void BM_InterfaceClassCast(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(USER_CREATABLE_GET_CLASS(obj));
    }
}
BENCHMARK(BM_InterfaceClassCast);

void BM_PropertySetUint(benchmark::State &state)
{
    Object *obj = bench_object();
    uint64_t v = 0;
    for (auto _ : state) {
        object_property_set_uint(obj, "value", v++ & 0xffff, &error_abort);
    }
}
BENCHMARK(BM_PropertySetUint);

void BM_PropertyGetUint(benchmark::State &state)
{
    Object *obj = bench_object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(object_property_get_uint(obj, "value", &error_abort));
    }
}
BENCHMARK(BM_PropertyGetUint);

} // namespace
