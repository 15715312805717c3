// TLS credential objects: defaults, properties, priority texts, the
// endpoint check, reloading, and completion refused for every kind.
#include "util/osdep.h"

#include "crypto/tlscredsanon.h"
#include "crypto/tlscredspsk.h"
#include "crypto/tlscredsx509.h"
#include "tests/unit/crypto/crypto-test.h"
#include "util/module.h"
#include "zom/object_interfaces.h"

#include <gtest/gtest.h>

namespace
{

class TlsCredsTest : public testing::Test
{
  protected:
    void SetUp() override { module_call_init(MODULE_INIT_ZOM); }
};

const char *const kinds[] = {"tls-creds-anon", "tls-creds-psk", "tls-creds-x509"};

} // namespace

TEST_F(TlsCredsTest, CompletionRefusedForEveryKind)
{
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        Error *err = nullptr;
        Object *obj = object_new_with_props(kind, object_get_objects_root(), "creds0", &err, "dir",
                                            "/nonexistent", "endpoint", "server", "verify-peer",
                                            "no", nullptr);
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(take(err), "TLS credentials support requires GNUTLS");
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "creds0"), nullptr);

        std::string text = std::string(kind) + ",id=creds1,endpoint=client";
        EXPECT_FALSE(user_creatable_add_from_str(text.c_str(), &err));
        EXPECT_EQ(take(err), "TLS credentials support requires GNUTLS");
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "creds1"), nullptr);
    }
    // The base is abstract.
    ObjectClass *base = object_class_by_name("tls-creds");
    ASSERT_TRUE(base);
    EXPECT_TRUE(object_class_is_abstract(base));
}

TEST_F(TlsCredsTest, DefaultsAndProperties)
{
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        Object *obj = object_new(kind);
        EXPECT_TRUE(object_property_get_bool(obj, "verify-peer", &error_abort));
        char *endpoint = object_property_get_str(obj, "endpoint", &error_abort);
        EXPECT_STREQ(endpoint, "client");
        g_free(endpoint);
        // Unset text reads as empty.
        char *dir = object_property_get_str(obj, "dir", &error_abort);
        EXPECT_STREQ(dir, "");
        g_free(dir);
        EXPECT_EQ(ZCRYPTO_TLS_CREDS(obj)->dir, nullptr);

        EXPECT_TRUE(object_property_set_str(obj, "dir", "/etc/pki/zuvo", &error_abort));
        EXPECT_TRUE(object_property_parse(obj, "endpoint", "server", &error_abort));
        EXPECT_TRUE(object_property_parse(obj, "verify-peer", "off", &error_abort));
        ZCryptoTLSCreds *creds = ZCRYPTO_TLS_CREDS(obj);
        EXPECT_STREQ(creds->dir, "/etc/pki/zuvo");
        EXPECT_EQ(creds->endpoint, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
        EXPECT_FALSE(creds->verifyPeer);
        // Reads hand back copies.
        dir = object_property_get_str(obj, "dir", &error_abort);
        EXPECT_STREQ(dir, "/etc/pki/zuvo");
        EXPECT_NE(dir, creds->dir);
        g_free(dir);

        Error *err = nullptr;
        EXPECT_FALSE(object_property_parse(obj, "endpoint", "both", &err));
        EXPECT_NE(take(err), "");
        EXPECT_EQ(creds->endpoint, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
        object_unref(obj);
    }

    Object *x509 = object_new("tls-creds-x509");
    EXPECT_TRUE(object_property_get_bool(x509, "sanity-check", &error_abort));
    EXPECT_TRUE(object_property_set_str(x509, "passwordid", "sec0", &error_abort));
    EXPECT_STREQ(ZCRYPTO_TLS_CREDS_X509(x509)->passwordid, "sec0");
    object_unref(x509);

    Object *psk = object_new("tls-creds-psk");
    EXPECT_TRUE(object_property_set_str(psk, "username", "alice", &error_abort));
    char *user = object_property_get_str(psk, "username", &error_abort);
    EXPECT_STREQ(user, "alice");
    g_free(user);
    object_unref(psk);
}

TEST_F(TlsCredsTest, PriorityEndpointAndReload)
{
    struct Row {
        const char *kind, *priority, *want;
    } rows[] = {
        {"tls-creds-anon", nullptr, "NORMAL:+ANON-DH"},
        {"tls-creds-anon", "SECURE256", "SECURE256:+ANON-DH"},
        {"tls-creds-psk", "P", "P:+ECDHE-PSK:+DHE-PSK:+PSK"},
        {"tls-creds-psk", nullptr, "NORMAL:+ECDHE-PSK:+DHE-PSK:+PSK"},
        {"tls-creds-x509", nullptr, "NORMAL"},
        {"tls-creds-x509", "NONE:+VERS-TLS1.3", "NONE:+VERS-TLS1.3"},
    };
    for (const Row &r : rows) {
        Object *obj = object_new(r.kind);
        if (r.priority) {
            object_property_set_str(obj, "priority", r.priority, &error_abort);
        }
        char *p = zcrypto_tls_creds_get_priority(ZCRYPTO_TLS_CREDS(obj));
        EXPECT_STREQ(p, r.want) << r.kind;
        g_free(p);
        object_unref(obj);
    }

    Object *obj = object_new("tls-creds-anon");
    ZCryptoTLSCreds *creds = ZCRYPTO_TLS_CREDS(obj);
    Error *err = nullptr;
    EXPECT_TRUE(zcrypto_tls_creds_check_endpoint(creds, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &err));
    EXPECT_FALSE(zcrypto_tls_creds_check_endpoint(creds, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, &err));
    EXPECT_EQ(take(err), "Expected TLS credentials for a server endpoint");
    object_property_parse(obj, "endpoint", "server", &error_abort);
    EXPECT_FALSE(zcrypto_tls_creds_check_endpoint(creds, ZCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &err));
    EXPECT_EQ(take(err), "Expected TLS credentials for a client endpoint");

    EXPECT_FALSE(zcrypto_tls_creds_reload(creds, &err));
    EXPECT_EQ(take(err), "tls-creds-anon does not support reloading credentials");
    object_unref(obj);

    obj = object_new("tls-creds-psk");
    EXPECT_FALSE(zcrypto_tls_creds_reload(ZCRYPTO_TLS_CREDS(obj), &err));
    EXPECT_EQ(take(err), "tls-creds-psk does not support reloading credentials");
    object_unref(obj);

    // The certificate kind has a reload, which fails without a message.
    obj = object_new("tls-creds-x509");
    EXPECT_FALSE(zcrypto_tls_creds_reload(ZCRYPTO_TLS_CREDS(obj), &err));
    EXPECT_EQ(err, nullptr);
    object_unref(obj);
}
