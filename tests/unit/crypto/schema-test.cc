// The crypto schema module: name tables, the secret and TLS credential
// options, and the asymmetric-cipher options union.
#include "tests/unit/zapi/zapi-test.h"

#include "zapi/util.h"
#include "zapi/zapi-visit-crypto.h"
#include "zapi/zapi-visit-zom.h"

// Checks the crypto schema from two sides: enum name tables against literal lists, and option
// structs against JSON. Option text goes through input_json and a type's visitor into a struct,
// whose fields are inspected, and mostly back through output into an object compared with the
// expected JSON. Bad text must give a null struct and an exact message. Structs read from JSON are
// released with their type's zapi_free function, and output objects with zobject_unref.
TEST(CryptoSchema, NameTables)
{
    // The position of a name is the enum value it must belong to, so order matters as much as
    // spelling: "sha256" is at index 3 of the hash list and has to be what the table returns for
    // 3.
    struct Row {
        const ZEnumLookup *lookup;
        std::vector<const char *> names;
    } rows[] = {
        {&ZCryptoTLSCredsEndpoint_lookup, {"client", "server"}},
        {&ZCryptoSecretFormat_lookup, {"raw", "base64"}},
        {&ZCryptoHashAlgo_lookup,
         {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "ripemd160", "sm3"}},
        {&ZCryptoCipherAlgo_lookup,
         {"aes-128", "aes-192", "aes-256", "des", "3des", "cast5-128", "serpent-128", "serpent-192",
          "serpent-256", "twofish-128", "twofish-192", "twofish-256", "sm4"}},
        {&ZCryptoCipherMode_lookup, {"ecb", "cbc", "xts", "ctr", "gcm"}},
        {&ZCryptoAkCipherAlgo_lookup, {"rsa", "ecdsa"}},
        {&ZCryptoCurveID_lookup, {"prime256v1", "secp384r1"}},
        {&ZCryptoAkCipherKeyType_lookup, {"public", "private"}},
        {&ZCryptoRSAPaddingAlgo_lookup, {"raw", "pkcs1"}},
    };
    for (const Row &r : rows) {
        // The sizes are compared first, and fatally, because the loop below counts over the
        // expected names. A shorter table would be indexed past its end, and an extra entry in a
        // longer one would go unnoticed.
        ASSERT_EQ(size_t(r.lookup->size), r.names.size());
        EXPECT_EQ(r.lookup->features, nullptr);
        for (size_t i = 0; i < r.names.size(); i++) {
            EXPECT_STREQ(zapi_enum_lookup(r.lookup, int(i)), r.names[i]);
        }
    }
    // Ties the constants to the positions checked above: eight hash names take 0 to 7, so the end
    // marker is 8, and "3des" is the fifth cipher name, hence 4.
    EXPECT_EQ(ZCRYPTO_HASH_ALGO__MAX, 8);
    EXPECT_EQ(ZCRYPTO_CIPHER_ALGO_3DES, 4);
}

// The value of "alg" selects the union branch: "rsa" brings hash-alg and padding-alg, "ecdsa"
// brings curve-id. After a read, just the branch that o->alg names may be looked at.
TEST(CryptoSchema, AkCipherOptions)
{
    auto *o = input_json<ZCryptoAkCipherOptions>(
        R"({"alg": "rsa", "hash-alg": "sha256", "padding-alg": "pkcs1"})",
        visit_type_ZCryptoAkCipherOptions);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->alg, ZCRYPTO_AK_CIPHER_ALGO_RSA);
    EXPECT_EQ(o->u.rsa.hash_alg, ZCRYPTO_HASH_ALGO_SHA256);
    EXPECT_EQ(o->u.rsa.padding_alg, ZCRYPTO_RSA_PADDING_ALGO_PKCS1);
    ZObject *out = output(o, visit_type_ZCryptoAkCipherOptions);
    EXPECT_TRUE(json_equal(out, R"({"alg": "rsa", "hash-alg": "sha256", "padding-alg": "pkcs1"})"));
    zobject_unref(out);
    zapi_free_ZCryptoAkCipherOptions(o);

    o = input_json<ZCryptoAkCipherOptions>(R"({"alg": "ecdsa", "curve-id": "secp384r1"})",
                                           visit_type_ZCryptoAkCipherOptions);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->u.ecdsa.curve_id, ZCRYPTO_CURVE_ID_SECP384R1);
    zapi_free_ZCryptoAkCipherOptions(o);

    // Each row breaks one rule: a member of the other branch, a missing branch member, a missing
    // selector, an unknown selector, and an unknown enum value inside a valid branch.
    struct Bad {
        const char *json, *msg;
    } bad[] = {
        {R"({"alg": "ecdsa", "curve-id": "secp384r1", "hash-alg": "sha1"})",
         "Parameter 'hash-alg' is unexpected"},
        {R"({"alg": "rsa", "hash-alg": "sha256"})", "Parameter 'padding-alg' is missing"},
        {R"({"hash-alg": "sha256", "padding-alg": "raw"})", "Parameter 'alg' is missing"},
        {R"({"alg": "dsa"})", "Parameter 'alg' does not accept value 'dsa'"},
        {R"({"alg": "ecdsa", "curve-id": "p521"})",
         "Parameter 'curve-id' does not accept value 'p521'"},
    };
    for (const Bad &b : bad) {
        // Declared inside the loop so that a message from the previous row cannot satisfy this
        // one.
        std::string msg;
        EXPECT_EQ(
            input_json<ZCryptoAkCipherOptions>(b.json, visit_type_ZCryptoAkCipherOptions, &msg),
            nullptr);
        EXPECT_EQ(msg, b.msg) << b.json;
    }
}

// Optional members are the subject here: how absence is recorded on reading, and that absent
// members are not written out.
TEST(CryptoSchema, TlsCredsAndSecretProperties)
{
    auto *x = input_json<TlsCredsX509Properties>(R"({"sanity-check": false})",
                                                 visit_type_TlsCredsX509Properties);
    ASSERT_TRUE(x);
    // A boolean or enum needs its has_ flag to tell "given as false" from "not given". The strings
    // have no flag, and null means absent.
    EXPECT_TRUE(x->has_sanity_check);
    EXPECT_FALSE(x->sanity_check);
    EXPECT_FALSE(x->has_verify_peer);
    EXPECT_FALSE(x->has_endpoint);
    EXPECT_EQ(x->dir, nullptr);
    EXPECT_EQ(x->priority, nullptr);
    EXPECT_EQ(x->passwordid, nullptr);
    ZObject *out = output(x, visit_type_TlsCredsX509Properties);
    // A single member went in, so a single member comes out. Defaults are not filled in for the
    // others.
    EXPECT_EQ(to_json(out), R"({"sanity-check": false})");
    zobject_unref(out);
    zapi_free_TlsCredsX509Properties(x);

    std::string msg;
    EXPECT_EQ(input_json<TlsCredsProperties>(R"({"endpoint": "both"})",
                                             visit_type_TlsCredsProperties, &msg),
              nullptr);
    EXPECT_EQ(msg, "Parameter 'endpoint' does not accept value 'both'");

    auto *p = input_json<TlsCredsPskProperties>(
        R"({"dir": "/d", "endpoint": "server", "verify-peer": true, "priority": "P",
            "username": "u"})",
        visit_type_TlsCredsPskProperties);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->endpoint, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER);
    EXPECT_STREQ(p->username, "u");
    out = output(p, visit_type_TlsCredsPskProperties);
    EXPECT_TRUE(json_equal(out, R"({"verify-peer": true, "dir": "/d", "endpoint": "server",
                                    "priority": "P", "username": "u"})"));
    zobject_unref(out);
    zapi_free_TlsCredsPskProperties(p);

    // A zeroed struct has no has_ flag set and only null strings, so the output is an empty
    // object. It lives on the stack and must not go to zapi_free_SecretProperties.
    SecretProperties empty = {};
    out = output(&empty, visit_type_SecretProperties);
    EXPECT_EQ(to_json(out), "{}");
    zobject_unref(out);

    // Reading the options resolves nothing: "k" is accepted as keyid although this test creates no
    // such secret.
    auto *s = input_json<SecretProperties>(
        R"({"format": "base64", "keyid": "k", "iv": "aXY=", "data": "ZA==", "file": "f"})",
        visit_type_SecretProperties);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->has_format);
    EXPECT_EQ(s->format, ZCRYPTO_SECRET_FORMAT_BASE64);
    EXPECT_STREQ(s->keyid, "k");
    EXPECT_STREQ(s->file, "f");
    zapi_free_SecretProperties(s);

    // The anonymous kind and the base read and write identical objects.
    const char *both = R"({"verify-peer": false, "dir": "x", "endpoint": "client"})";
    auto *a = input_json<TlsCredsAnonProperties>(both, visit_type_TlsCredsAnonProperties);
    auto *b = input_json<TlsCredsProperties>(both, visit_type_TlsCredsProperties);
    ZObject *oa = output(a, visit_type_TlsCredsAnonProperties);
    ZObject *ob = output(b, visit_type_TlsCredsProperties);
    EXPECT_EQ(to_json(oa), to_json(ob));
    zobject_unref(oa);
    zobject_unref(ob);
    zapi_free_TlsCredsAnonProperties(a);
    zapi_free_TlsCredsProperties(b);
}

// "zom-type" selects the branch of ObjectOptions. "id" sits beside it in every row, and the
// remaining members belong to the selected type.
TEST(CryptoSchema, ObjectOptionsBranches)
{
    struct Row {
        const char *json;
        ObjectType type;
    } rows[] = {
        {R"({"zom-type": "tls-creds-anon", "id": "a", "endpoint": "server"})",
         OBJECT_TYPE_TLS_CREDS_ANON},
        {R"({"zom-type": "tls-creds-psk", "id": "a", "endpoint": "server", "username": "u"})",
         OBJECT_TYPE_TLS_CREDS_PSK},
        {R"({"zom-type": "tls-creds-x509", "id": "a", "endpoint": "server", "sanity-check": true})",
         OBJECT_TYPE_TLS_CREDS_X509},
        {R"({"zom-type": "tls-cipher-suites", "id": "a", "endpoint": "server"})",
         OBJECT_TYPE_TLS_CIPHER_SUITES},
    };
    for (const Row &r : rows) {
        auto *o = input_json<ObjectOptions>(r.json, visit_type_ObjectOptions);
        ASSERT_TRUE(o) << r.json;
        EXPECT_EQ(o->zom_type, r.type);
        ZObject *out = output(o, visit_type_ObjectOptions);
        // The row's own text is the expected output, so a member lost or added on the way through
        // the struct shows up here.
        EXPECT_TRUE(json_equal(out, r.json)) << to_json(out);
        zobject_unref(out);
        zapi_free_ObjectOptions(o);
    }
    std::string msg;
    // "username" was accepted for tls-creds-psk above. Under tls-creds-anon the same member is
    // refused, so each type has its own set of members.
    EXPECT_EQ(
        input_json<ObjectOptions>(R"({"zom-type": "tls-creds-anon", "id": "a", "username": "u"})",
                                  visit_type_ObjectOptions, &msg),
        nullptr);
    EXPECT_EQ(msg, "Parameter 'username' is unexpected");
}
