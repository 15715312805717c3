// Expands the helper list: each entry becomes HELPER_DEF(name, flags,
// result, count, argument types...), which the including file defines;
// HELPER_MAP_n and HELPER_MAPI_n apply a macro to each argument type
// (the second with the argument's position).  Included once per expansion.
#define HELPER_MAP_1(F, a) F(a)
#define HELPER_MAP_2(F, a, ...) F(a), HELPER_MAP_1(F, __VA_ARGS__)
#define HELPER_MAP_3(F, a, ...) F(a), HELPER_MAP_2(F, __VA_ARGS__)
#define HELPER_MAP_4(F, a, ...) F(a), HELPER_MAP_3(F, __VA_ARGS__)
#define HELPER_MAP_5(F, a, ...) F(a), HELPER_MAP_4(F, __VA_ARGS__)
#define HELPER_MAP_6(F, a, ...) F(a), HELPER_MAP_5(F, __VA_ARGS__)
#define HELPER_MAP_7(F, a, ...) F(a), HELPER_MAP_6(F, __VA_ARGS__)
#define HELPER_MAPI_1(F, a) F(a, 1)
#define HELPER_MAPI_2(F, a, b) F(a, 1), F(b, 2)
#define HELPER_MAPI_3(F, a, b, c) HELPER_MAPI_2(F, a, b), F(c, 3)
#define HELPER_MAPI_4(F, a, b, c, d) HELPER_MAPI_3(F, a, b, c), F(d, 4)
#define HELPER_MAPI_5(F, a, b, c, d, e) HELPER_MAPI_4(F, a, b, c, d), F(e, 5)
#define HELPER_MAPI_6(F, a, b, c, d, e, f) HELPER_MAPI_5(F, a, b, c, d, e), F(f, 6)
#define HELPER_MAPI_7(F, a, b, c, d, e, f, g) HELPER_MAPI_6(F, a, b, c, d, e, f), F(g, 7)

#define DEF_HELPER_FLAGS_1(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 1, __VA_ARGS__)
#define DEF_HELPER_FLAGS_2(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 2, __VA_ARGS__)
#define DEF_HELPER_FLAGS_3(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 3, __VA_ARGS__)
#define DEF_HELPER_FLAGS_4(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 4, __VA_ARGS__)
#define DEF_HELPER_FLAGS_5(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 5, __VA_ARGS__)
#define DEF_HELPER_FLAGS_6(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 6, __VA_ARGS__)
#define DEF_HELPER_FLAGS_7(name, flags, ret, ...)                                                  \
    HELPER_DEF_ATTR(HELPER_NORETURN_##flags, name, flags, ret, 7, __VA_ARGS__)

// A helper that never returns carries the attribute in its prototype (the
// flags are pasted as written in the list, before expansion).
#define HELPER_NORETURN_0
#define HELPER_NORETURN_TCG_CALL_NO_RWG
#define HELPER_NORETURN_TCG_CALL_NO_RWG_SE
#define HELPER_NORETURN_TCG_CALL_NO_WG
#define HELPER_NORETURN_TCG_CALL_NO_WG_NORETURN [[noreturn]]
#ifndef HELPER_DEF_ATTR
#define HELPER_DEF_ATTR(attr, ...) HELPER_DEF(__VA_ARGS__)
#endif

#include "target/i386/tcg/helper.h"

#undef HELPER_DEF_ATTR
#undef HELPER_NORETURN_0
#undef HELPER_NORETURN_TCG_CALL_NO_RWG
#undef HELPER_NORETURN_TCG_CALL_NO_RWG_SE
#undef HELPER_NORETURN_TCG_CALL_NO_WG
#undef HELPER_NORETURN_TCG_CALL_NO_WG_NORETURN

#undef DEF_HELPER_FLAGS_1
#undef DEF_HELPER_FLAGS_2
#undef DEF_HELPER_FLAGS_3
#undef DEF_HELPER_FLAGS_4
#undef DEF_HELPER_FLAGS_5
#undef DEF_HELPER_FLAGS_6
#undef DEF_HELPER_FLAGS_7
#undef HELPER_DEF
