// Crypto device back ends: what the builtin back end advertises and lists
// in query-cryptodev, the "queues" and throttle properties, deletion while
// in use, accounting and throttled operations, and session and operation
// requests: those the back end or the cipher library refuses, and cipher
// sessions that open and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/cryptodev.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zapi-commands-cryptodev.h"
#include "zom/object_interfaces.h"

#include "main-loop-util.h"
#include "user-creatable-util.h"

namespace
{

// Completion callbacks in call order: the opaque tag and the status.
struct Completed {
    intptr_t tag;
    int status;
};
std::vector<Completed> completed;

void on_complete(void *opaque, int status)
{
    completed.push_back({reinterpret_cast<intptr_t>(opaque), status});
}

class CryptodevTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        completed.clear();
    }

    static CryptoDevBackend *add(const char *text, const char *id)
    {
        EXPECT_EQ(user_creatable_add_error(text), "") << text;
        return CRYPTODEV_BACKEND(object_resolve_path_component(object_get_objects_root(), id));
    }

    // query-cryptodev as text: "id:svc,svc/queue=type,...;" per back end,
    // the back ends sorted (the container does not keep creation order).
    static std::string query()
    {
        std::vector<std::string> entries;
        ZCryptodevInfoList *list = zmp_query_cryptodev(&error_abort);
        for (ZCryptodevInfoList *it = list; it; it = it->next) {
            std::string out = std::string(it->value->id) + ":";
            for (auto *s = it->value->service; s; s = s->next) {
                out += ZCryptodevBackendServiceType_lookup.array[s->value];
                out += s->next ? "," : "";
            }
            out += "/";
            for (auto *c = it->value->client; c; c = c->next) {
                out += std::to_string(c->value->queue) + "=" +
                       ZCryptodevBackendType_lookup.array[c->value->type];
                out += c->next ? "," : "";
            }
            entries.push_back(out + ";");
        }
        zapi_free_ZCryptodevInfoList(list);
        std::sort(entries.begin(), entries.end());
        std::string all;
        for (const auto &e : entries) {
            all += e;
        }
        return all;
    }
};

TEST_F(CryptodevTest, BuiltinAdvertisesAndIsListed)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=c0", "c0");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(cryptodev_backend_is_ready(b));
    const CryptoDevBackendConf &c = b->conf;
    EXPECT_EQ(c.crypto_services, 0x7u); // cipher, hash, mac; no akcipher on this host
    EXPECT_EQ(c.cipher_algo_l, 1u << 3);
    EXPECT_EQ(c.hash_algo, 1u << 2);
    EXPECT_EQ(c.akcipher_algo, 0u);
    EXPECT_EQ(c.max_size, 1048576u);
    EXPECT_EQ(c.max_cipher_key_len, 64u);
    EXPECT_EQ(c.max_auth_key_len, 512u);
    ASSERT_NE(c.peers.ccs[0], nullptr);
    EXPECT_STREQ(c.peers.ccs[0]->info_str, "cryptodev-builtin0");
    EXPECT_NE(b->sym_stat, nullptr);
    EXPECT_EQ(b->asym_stat, nullptr);
    EXPECT_EQ(object_property_get_uint(OBJECT(b), "queues", &error_abort), 1u);

    EXPECT_EQ(query(), "c0:mac,hash,cipher/0=builtin;");

    // The plain base type creates too, with no services and no clients,
    // even when "queues" claims more than the client table holds.
    add("cryptodev-backend,id=c1,queues=100", "c1");
    EXPECT_EQ(query(), "c0:mac,hash,cipher/0=builtin;c1:/;");
    EXPECT_EQ(user_creatable_del_error("c1"), "");
    EXPECT_EQ(user_creatable_del_error("c0"), "");
    EXPECT_EQ(query(), "");
}

TEST_F(CryptodevTest, PropertyAndCompletionErrors)
{
    const struct {
        const char *text;
        const char *error;
    } rows[] = {
        {"cryptodev-backend-builtin,id=e0,queues=0",
         "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'"},
        {"cryptodev-backend-builtin,id=e1,queues=2",
         "Only support one queue in cryptdov-builtin backend"},
        {"cryptodev-backend-builtin,id=e2,throttle-ops=1000000000000001",
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {"cryptodev-backend-builtin,id=e3,queues=4294967296",
         "Parameter 'queues' expects uint32_t"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(user_creatable_add_error(r.text), r.error) << r.text;
    }
    EXPECT_EQ(query(), "");
}

TEST_F(CryptodevTest, InvalidThrottleValueIsNotKept)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=t0,throttle-bps=4096", "t0");
    Error *err = nullptr;
    object_property_set_uint(OBJECT(b), "throttle-ops", 1000000000000001ULL, &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_EQ(object_property_get_uint(OBJECT(b), "throttle-ops", &error_abort), 0u);
    EXPECT_EQ(object_property_get_uint(OBJECT(b), "throttle-bps", &error_abort), 4096u);
    EXPECT_TRUE(throttle_timers_are_initialized(&b->tt));
    EXPECT_EQ(user_creatable_del_error("t0"), "");
}

TEST_F(CryptodevTest, DeletionRefusedWhileUsed)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=u0", "u0");
    cryptodev_backend_set_used(b, true);
    EXPECT_EQ(user_creatable_del_error("u0"),
              "Cannot delete cryptodev backend 'u0' that is in use");
    EXPECT_EQ(query(), "u0:mac,hash,cipher/0=builtin;");
    cryptodev_backend_set_used(b, false);
    EXPECT_EQ(user_creatable_del_error("u0"), "");
    EXPECT_EQ(query(), "");
}

// An operation request as a front end would build it.
struct Op {
    CryptoDevBackendAsymOpInfo asym = {};
    CryptoDevBackendOpInfo info = {};
    CryptoDevBackendSymOpInfo sym = {}; // last: it ends in its data bytes

    Op(ZCryptodevBackendAlgoType algtype, uint32_t op_code, uint64_t session, uint32_t len,
       intptr_t tag)
    {
        sym.src_len = len;
        asym.src_len = len;
        info.algtype = algtype;
        info.op_code = op_code;
        info.session_id = session;
        info.cb = on_complete;
        info.opaque = reinterpret_cast<void *>(tag);
        if (algtype == ZCRYPTODEV_BACKEND_ALGO_TYPE_ASYM) {
            info.u.asym_op_info = &asym;
        } else {
            info.u.sym_op_info = &sym;
        }
    }
};

TEST_F(CryptodevTest, OperationsAreAccountedAndRefused)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=o0", "o0");
    const auto SYM = ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM;
    const auto ASYM = ZCRYPTODEV_BACKEND_ALGO_TYPE_ASYM;
    const struct {
        ZCryptodevBackendAlgoType algtype;
        uint32_t op_code;
        uint64_t session;
        int ret;
        const char *printed;
    } rows[] = {
        {SYM, 0x00, 300, -4, "Cannot find a valid session id: 300"},
        {SYM, 0x01, 0, -4, "Cannot find a valid session id: 0"},
        {SYM, 0x05, 0, -3, ""},
        {ASYM, 0x400, 0, -3, "cryptodev: Unexpected asym operation"},
        {ZCRYPTODEV_BACKEND_ALGO_TYPE__MAX, 0x00, 0, -3, "Unsupported cryptodev alg type: 2"},
    };
    for (const auto &r : rows) {
        Op op(r.algtype, r.op_code, r.session, 16, 1);
        testing::internal::CaptureStderr();
        int ret = cryptodev_backend_crypto_operation(b, &op.info);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, r.ret) << r.printed;
        if (*r.printed) {
            EXPECT_NE(err.find(r.printed), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // Refused operations never complete: the caller has the status.
    EXPECT_TRUE(completed.empty());
    // Only the known symmetric codes were counted, with their lengths.
    EXPECT_EQ(b->sym_stat->encrypt_ops, 1);
    EXPECT_EQ(b->sym_stat->encrypt_bytes, 16);
    EXPECT_EQ(b->sym_stat->decrypt_ops, 1);
    EXPECT_EQ(b->sym_stat->decrypt_bytes, 16);
    EXPECT_EQ(user_creatable_del_error("o0"), "");
}

TEST_F(CryptodevTest, ThrottledOperationsQueueAndAreReleased)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=q0,throttle-ops=1", "q0");
    ASSERT_TRUE(throttle_timers_are_initialized(&b->tt));

    // One operation per second: within a handful the limit holds one back,
    // however slowly the machine runs; the test never runs the main loop,
    // so the timer cannot release it behind our back.
    std::vector<Op *> ops;
    int passed = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000 && ZTAILQ_EMPTY(&b->opinfos); i++) {
        ops.push_back(new Op(ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM, 0x00, 999, 8, 100 + i));
        if (cryptodev_backend_crypto_operation(b, &ops.back()->info) != 0) {
            passed++;
        }
    }
    ASSERT_FALSE(ZTAILQ_EMPTY(&b->opinfos));
    // Once one waits, later ones queue behind it.
    for (int i = 0; i < 2; i++) {
        ops.push_back(new Op(ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM, 0x00, 999, 8, 200 + i));
        EXPECT_EQ(cryptodev_backend_crypto_operation(b, &ops.back()->info), 0);
    }
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(b->sym_stat->encrypt_ops, passed);

    // Turning throttling off drops the timers and hands on every queued
    // operation in order; each is refused (no such session) through its
    // callback, since its submitter was told it was queued.
    object_property_set_uint(OBJECT(b), "throttle-ops", 0, &error_abort);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(throttle_timers_are_initialized(&b->tt));
    EXPECT_TRUE(ZTAILQ_EMPTY(&b->opinfos));
    std::vector<intptr_t> expect_tags;
    for (size_t i = size_t(passed); i < ops.size(); i++) {
        expect_tags.push_back(reinterpret_cast<intptr_t>(ops[i]->info.opaque));
    }
    ASSERT_EQ(completed.size(), expect_tags.size());
    for (size_t i = 0; i < completed.size(); i++) {
        EXPECT_EQ(completed[i].tag, expect_tags[i]);
        EXPECT_EQ(completed[i].status, -4);
    }
    EXPECT_EQ(b->sym_stat->encrypt_ops, int64_t(ops.size()));
    EXPECT_EQ(b->sym_stat->encrypt_bytes, int64_t(ops.size()) * 8);
    for (Op *op : ops) {
        delete op;
    }
    EXPECT_EQ(user_creatable_del_error("q0"), "");
}

TEST_F(CryptodevTest, SessionRequestsOpenOrAreRefused)
{
    CryptoDevBackend *b = add("cryptodev-backend-builtin,id=s0", "s0");
    uint8_t key[64] = {};
    const struct {
        uint32_t op_code;
        uint32_t alg;     // cipher code, or akcipher algorithm
        uint32_t key_len; // cipher key length, or RSA padding
        uint32_t extra;   // cipher op type, or RSA hash
        uint32_t keytype; // akcipher only
        const char *printed;
    } rows[] = {
        {0x02, 3, 20, 1, 0, "Unsupported key length :20"},
        {0x02, 13, 24 + 1, 1, 0, "Unsupported key length :25"},
        {0x02, 5, 16, 1, 0, "Unsupported cipher alg :5"},
        {0x02, 3, 16, 2, 0, "Unsupported optype :2"},
        {0x02, 3, 16, 1, 0, nullptr}, // sessions the cipher library opens
        {0x02, 4, 32, 1, 0, nullptr},
        {0x02, 13, 32, 1, 0, nullptr},
        {0x02, 13, 64, 1, 0, nullptr},
        {0x02, 2, 24, 1, 0, nullptr},
        {0x02, 8, 24, 1, 0, "Cannot set key: Weak encryption key"}, // the all-zero 3DES key
        {0x404, 2, 0, 0, 1, "Unsupported akcipher alg 2"},
        {0x404, 1, 1, 7, 1, "Unsupported rsa hash algo: 7"},
        {0x404, 1, 3, 0, 1, "Unsupported rsa padding algo: 3"},
        {0x404, 1, 0, 0, 3, "Unsupported akcipher keytype 3"},
        {0x404, 1, 1, 6, 2, ""}, // refused by the cipher layer without a word
        {0x404, 1, 0, 0, 1, ""},
    };
    for (const auto &r : rows) {
        CryptoDevBackendSessionInfo info = {};
        info.op_code = r.op_code;
        if (r.op_code == 0x02) {
            auto &s = info.u.sym_sess_info;
            s.cipher_alg = r.alg;
            s.key_len = r.key_len;
            s.op_type = uint8_t(r.extra);
            s.direction = 1;
            s.cipher_key = key;
        } else {
            auto &a = info.u.asym_sess_info;
            a.algo = r.alg;
            a.u.rsa.padding_algo = r.key_len;
            a.u.rsa.hash_algo = r.extra;
            a.keytype = r.keytype;
            a.key = key;
            a.keylen = sizeof(key);
        }
        completed.clear();
        testing::internal::CaptureStderr();
        int ret =
            cryptodev_backend_create_session(b, &info, 0, on_complete, reinterpret_cast<void *>(7));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, 0) << r.printed;
        ASSERT_EQ(completed.size(), 1u) << r.printed;
        EXPECT_EQ(completed[0].tag, 7);
        if (!r.printed) {
            // Opened: a session id, closed again at once.
            int64_t id = completed[0].status;
            EXPECT_GE(id, 0);
            EXPECT_EQ(err, "");
            completed.clear();
            EXPECT_EQ(cryptodev_backend_close_session(b, id, 0, on_complete, nullptr), 0);
            continue;
        }
        EXPECT_EQ(completed[0].status, -1) << r.printed;
        if (*r.printed) {
            EXPECT_NE(err.find(r.printed), std::string::npos) << r.printed << " / " << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }

    // An unknown request is refused to the caller and never completes.
    CryptoDevBackendSessionInfo info = {};
    info.op_code = 0x99;
    completed.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, on_complete, nullptr), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported opcode :153"),
              std::string::npos);
    // Closing what was never opened, in range or not.
    EXPECT_EQ(cryptodev_backend_close_session(b, 3, 0, on_complete, nullptr), -4);
    EXPECT_EQ(cryptodev_backend_close_session(b, 256, 0, on_complete, nullptr), -4);
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(user_creatable_del_error("s0"), "");
}

// The base type has no session or operation hooks of its own.
TEST_F(CryptodevTest, BaseTypeRefusesSessionsAndOperations)
{
    CryptoDevBackend *b = add("cryptodev-backend,id=b0", "b0");
    CryptoDevBackendSessionInfo info = {};
    info.op_code = 0x02;
    EXPECT_EQ(cryptodev_backend_create_session(b, &info, 0, on_complete, nullptr), -3);
    EXPECT_EQ(cryptodev_backend_close_session(b, 0, 0, on_complete, nullptr), -3);
    // No services, so no counters: the operation is refused while accounting.
    Op op(ZCRYPTODEV_BACKEND_ALGO_TYPE_SYM, 0x00, 0, 4, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &op.info), -3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cryptodev: Unexpected sym operation"),
              std::string::npos);
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(user_creatable_del_error("b0"), "");
}

} // namespace
