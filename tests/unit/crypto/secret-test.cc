// Secrets: loading from data and files, the formats, the decryption path
// up to the missing cipher, the lookups, and that a secret is neither read
// back nor written to the log.
#include "util/osdep.h"

#include "authz/simple.h"
#include "crypto/secret-padding.h"
#include "crypto/secret.h"
#include "monitor/hmp.h"
#include "system/vl-internal.h"
#include "tests/unit/test-util.h"
#include "tests/unit/trace-capture.h"
#include "tests/unit/zapi/zapi-test.h"
#include "util/module.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-init-commands.h"
#include "zom/object_interfaces.h"

#include "tests/unit/crypto/crypto-test.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

namespace
{

// A kind of secret that forgot its loader.
void register_test_types()
{
    // Adds no fields, so the parent's instance size is enough, and sets no class_init, so nothing
    // supplies a load_data method. LookupFailures relies on the refusal this causes.
    static const TypeInfo info = {
        .name = "secret-without-loader",
        .parent = TYPE_ZCRYPTO_SECRET_COMMON,
        .instance_size = sizeof(ZCryptoSecretCommon),
    };
    type_register_static(&info);
}

// Gives each test its own command list and clears the shared object tree afterwards. The helpers
// work on the global objects root and mostly on the id "s", so a test has to drop one "s" before
// it adds the next.
class SecretTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The types have to be registered before any object is created. SetUp runs for every test
        // in the process, so the test's own type goes through a helper that registers it once.
        module_call_init(MODULE_INIT_ZOM);
        zom_test_register_once<register_test_types>();
        // The list head must be initialised before zmp_init_marshal adds commands to it.
        ZTAILQ_INIT(&cmds);
        zmp_init_marshal(&cmds);
    }
    void TearDown() override
    {
        // The head is fetched again on each pass, and an entry is unlinked before it is freed. The
        // other order would leave the list pointing at freed memory.
        while (ZmpCommand *cmd = ZTAILQ_FIRST(&cmds)) {
            ZTAILQ_REMOVE(&cmds, cmd, node);
            g_free(cmd);
        }
        // These are the ids the tests use. Ids that do not exist are skipped, so a test may drop
        // its own objects, but one that uses a new id has to add it here or the object stays for
        // the next test.
        for (const char *id : {"s", "k", "a", "raw"}) {
            Object *obj = object_resolve_path_component(object_get_objects_root(), id);
            if (obj) {
                object_unparent(obj);
            }
        }
    }

    // Creates secret "s" through object-add (a JSON object of members
    // after "zom-type" and "id"): "" or the error text.
    std::string add_json(const std::string &members)
    {
        // The members are pasted in as they are, so the caller supplies valid JSON with quotes and
        // escapes. For "data": "x" the arguments end in "id": "s", "data": "x", and with no
        // members the comma is left out too.
        std::string reply = zmp_test_run(&cmds, R"({"execute": "object-add", "arguments": )"
                                                R"({"zom-type": "secret", "id": "s")" +
                                                    (members.empty() ? "" : ", " + members) + "}}");
        if (reply == R"({"return": {}})") {
            return "";
        }
        ZDict *rsp = json_dict(reply.c_str());
        // The description belongs to the reply, so it is copied into a std::string before the
        // reply is released.
        std::string desc = zdict_get_str(zdict_get_zdict(rsp, "error"), "desc");
        zobject_unref(rsp);
        return desc;
    }
    // The same with key=value text.
    static std::string add_keyval(const std::string &opts)
    {
        // Stays null when the creation succeeds, which take turns into "", the same success value
        // as add_json. The key=value parser therefore needs no separate check of its result.
        Error *err = nullptr;
        std::string text = "secret,id=s" + (opts.empty() ? "" : "," + opts);
        user_creatable_add_from_str(text.c_str(), &err);
        return take(err);
    }
    // Folds both outcomes into one string, so a table row can hold either the secret or "error: "
    // and the message.
    static std::string lookup(const char *id = "s")
    {
        uint8_t *data = nullptr;
        size_t len = 0;
        Error *err = nullptr;
        if (zcrypto_secret_lookup(id, &data, &len, &err) < 0) {
            return "error: " + take(err);
        }
        // The buffer has one zero byte after the secret that len does not count, so callers may
        // treat it as a C string.
        EXPECT_EQ(data[len], '\0');
        // Built from pointer and length, because a secret may contain zero bytes. The copy has to
        // be made before the buffer is freed.
        std::string r(reinterpret_cast<char *>(data), len);
        zcrypto_secret_free(data, len);
        return r;
    }
    // Unparenting takes the object out of the tree and frees the id for reuse. A failed assertion
    // here ends this helper only, not the test that called it.
    static void drop(const char *id = "s")
    {
        Object *obj = object_resolve_path_component(object_get_objects_root(), id);
        ASSERT_NE(obj, nullptr) << id;
        object_unparent(obj);
    }
    static std::string write_file(const char *name, const std::string &bytes)
    {
        std::string path = zuvo_test_tmpdir() + "/" + name;
        // Binary mode keeps the bytes unchanged. The temporary stream is closed at the end of the
        // statement, so the file is complete when the path is returned, and writing the same name
        // again replaces the content.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    ZmpCommandList cmds;
};

// Each row once as JSON through object-add and once as key=value text.
TEST_F(SecretTest, LoadingAndFormats)
{
    const std::string file = write_file("pw.txt", "from a file");
    const std::string missing = zuvo_test_tmpdir() + "/none.txt";
    // The reason for the failed read is system text, so the expected message is built from the
    // error GLib reports for the same missing path instead of being spelled out.
    GError *gerr = nullptr;
    g_autofree char *unused = nullptr;
    ASSERT_FALSE(g_file_get_contents(missing.c_str(), &unused, nullptr, &gerr));
    const std::string missing_error = "Unable to read " + missing + ": " + gerr->message;
    g_error_free(gerr);

    // An empty keyval has two meanings. Beside a filled json it marks a row without a key=value
    // form; beside an empty json it is the case with no options at all, which runs both ways.
    const struct {
        std::string json, keyval;
        std::string secret; // what the lookup gives, or "error: " and the message
    } rows[] = {
        {R"("data": "")", "data=", ""},
        {R"("data": "letmein")", "data=letmein", "letmein"},
        {R"("data": "bGV0bWVpbg==", "format": "base64")", "data=bGV0bWVpbg==,format=base64",
         "letmein"},
        {R"("data": "bGV0\nbWVpbg==", "format": "base64")", "", "letmein"},
        {R"("data": "bGV0*bWVpbg==", "format": "base64")", "data=bGV0*bWVpbg==,format=base64",
         "error: Base64 data contains invalid characters"},
        {R"("data": "bGV0bWVpbg==", "format": "raw")", "data=bGV0bWVpbg==,format=raw",
         "bGV0bWVpbg=="},
        {R"("file": ")" + file + "\"", "file=" + file, "from a file"},
        {R"("file": ")" + missing + "\"", "file=" + missing, "error: " + missing_error},
        {R"("data": "x", "file": ")" + file + "\"", "data=x,file=" + file,
         "error: 'file' and 'data' are mutually exclusive"},
        {"", "", "error: Either 'file' or 'data' must be provided"},
        {R"("data": "x", "format": "hex")", "data=x,format=hex",
         "error: Parameter 'format' does not accept value 'hex'"},
    };
    for (const auto &row : rows) {
        for (bool as_json : {true, false}) {
            if (!as_json && row.keyval.empty() && !row.json.empty()) {
                continue; // a newline has no key=value spelling
            }
            std::string err = as_json ? add_json(row.json) : add_keyval(row.keyval);
            const std::string where = (as_json ? row.json : row.keyval);
            // rfind with position 0 tests for a prefix: it matches only when the text starts with
            // "error: ".
            if (row.secret.rfind("error: ", 0) == 0) {
                EXPECT_EQ("error: " + err, row.secret) << where;
                // A refused secret must leave nothing in the tree. A leftover "s" would also make
                // the next creation fail for a different reason.
                EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "s"), nullptr)
                    << where;
                continue;
            }
            EXPECT_EQ(err, "") << where;
            EXPECT_EQ(lookup(), row.secret) << where;
            drop();
        }
    }
}

TEST_F(SecretTest, EmptySecretIsOneTerminatingByte)
{
    ASSERT_EQ(add_keyval("data="), "");
    uint8_t *data = nullptr;
    // A nonzero start value shows that the lookup really stores 0 in len.
    size_t len = 99;
    ASSERT_EQ(zcrypto_secret_lookup("s", &data, &len, &error_abort), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(data[0], 0);
    g_free(data);
    // The object's own length leaves the terminating byte out as well.
    EXPECT_EQ(ZCRYPTO_SECRET_COMMON(object_resolve_path("/objects/s", nullptr))->rawlen, 0u);
}

// Bytes that are not UTF-8, with the trailing newline an editor leaves:
// kept as they are, handed out raw and as base64, refused as text.
TEST_F(SecretTest, FileBytesAreKeptRaw)
{
    // The length is given because the literal contains a zero byte: three bytes, then "pass", then
    // two more make 9. Without it the string would end after the first two.
    const std::string bytes("\xff\xfe\x00pass\xc3\n", 9);
    const std::string file = write_file("bin.key", bytes);
    ASSERT_EQ(add_keyval("file=" + file), "");
    EXPECT_EQ(lookup(), bytes);
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_secret_lookup_as_utf8("s", &err), nullptr);
    EXPECT_EQ(take(err), "Data from secret s is not valid UTF-8");
    char *b64 = zcrypto_secret_lookup_as_base64("s", &error_abort);
    // The option -w0 turns off line wrapping, since the lookup returns its base64 as one line.
    EXPECT_STREQ(b64, run("base64 -w0 " + file).c_str());
    g_free(b64);

    drop();
    const std::string text = write_file("text.key", "pässwörd\n");
    ASSERT_EQ(add_keyval("file=" + text), "");
    char *utf8 = zcrypto_secret_lookup_as_utf8("s", &error_abort);
    // The final newline is still there: the text lookup validates the bytes but does not trim
    // them.
    EXPECT_STREQ(utf8, "pässwörd\n");
    g_free(utf8);
}

// Data encoded by coreutils decodes to the same bytes, and the lookup's
// base64 is coreutils' text.
TEST_F(SecretTest, Base64AgreesWithCoreutils)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4242);
    // The sizes cover the three base64 endings: 1 and 31 leave one byte over and need two '=', 2
    // and 32 need one, 3 and 33 need none. 1000 bytes become 1336 characters, which coreutils
    // wraps over 18 lines.
    for (size_t size : {1u, 2u, 3u, 31u, 32u, 33u, 1000u}) {
        std::string bytes(size, '\0');
        for (char &c : bytes) {
            c = char(rng());
        }
        const std::string file = write_file("raw.bin", bytes);
        std::string encoded = run("base64 " + file); // wrapped at 76 columns
        // A raw newline is not allowed inside a JSON string, so the line breaks are written as \n.
        // The JSON parser restores them, and the secret's decoder gets the wrapped text.
        g_autofree char *escaped = g_strescape(encoded.c_str(), nullptr);
        ASSERT_EQ(add_json(R"("format": "base64", "data": ")" + std::string(escaped) + "\""), "")
            << size;
        EXPECT_EQ(lookup(), bytes) << size;
        char *b64 = zcrypto_secret_lookup_as_base64("s", &error_abort);
        EXPECT_EQ(std::string(b64), run("base64 -w0 " + file)) << size;
        g_free(b64);
        drop();
    }
}

// Covers an unknown id, an object of another type, a secret that was never loaded, and a type that
// cannot load. The one err variable serves all the calls, so each failure is taken before the next
// call.
TEST_F(SecretTest, LookupFailures)
{
    Error *err = nullptr;
    uint8_t *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(zcrypto_secret_lookup("nobody", &data, &len, &err), -1);
    EXPECT_EQ(take(err), "No secret with id 'nobody'");
    EXPECT_EQ(zcrypto_secret_lookup_as_utf8("nobody", &err), nullptr);
    EXPECT_EQ(take(err), "No secret with id 'nobody'");
    EXPECT_EQ(zcrypto_secret_lookup_as_base64("nobody", &err), nullptr);
    EXPECT_EQ(take(err), "No secret with id 'nobody'");

    // The id exists but belongs to an authorisation object, which must be reported differently
    // from an id that is not found.
    zauthz_simple_new("a", "fred", &error_abort);
    EXPECT_EQ(zcrypto_secret_lookup("a", &data, &len, &err), -1);
    EXPECT_EQ(take(err), "Object with id 'a' is not a secret");

    // Never completed, so never loaded.
    Object *raw = object_new(TYPE_ZCRYPTO_SECRET);
    object_property_add_child(object_get_objects_root(), "raw", raw);
    // The tree holds its own reference after the add, so the one from object_new is given up here.
    // TearDown removes the object.
    object_unref(raw);
    EXPECT_EQ(zcrypto_secret_lookup("raw", &data, &len, &err), -1);
    EXPECT_EQ(take(err), "Secret with id 'raw' has no data");

    // Creating an object with properties also completes it, and completion is when the data is
    // loaded. The missing load_data method therefore shows up as a failed creation and not at a
    // later lookup.
    EXPECT_EQ(object_new_with_props("secret-without-loader", object_get_objects_root(), "k", &err,
                                    nullptr),
              nullptr);
    EXPECT_EQ(take(err), "secret-without-loader provides no 'load_data' method'");
}

// The key's checks come in order; a ciphertext that is no whole number of
// AES blocks is refused by the cipher.
TEST_F(SecretTest, EncryptedSecretsAreChecked)
{
    // Two possible keys: "a" has 16 characters and is too short, "k" has the required 32.
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=a,data=0123456789abcdef", &error_abort));
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=k,data=0123456789abcdef0123456789abcdef",
                                            &error_abort));
    const std::string iv16 = "MDEyMzQ1Njc4OWFiY2RlZg=="; // 16 bytes
    const struct {
        std::string opts;
        std::string error;
    } rows[] = {
        {"keyid=nokey,iv=" + iv16, "No secret with id 'nokey'"},
        {"keyid=a,iv=" + iv16, "Key should be 32 bytes in length"},
        {"keyid=k", "IV is required to decrypt secret"},
        {"keyid=k,iv=MDEy*", "Base64 data contains invalid characters"},
        {"keyid=k,iv=MDEyMzQ1Njc4OWFi", "IV should be 16 bytes in length not 12"},
        {"keyid=k,iv=" + iv16, "Length 8 must be a multiple of block size 16"},
        {"keyid=k,iv=" + iv16 + ",format=base64", "Length 6 must be a multiple of block size 16"},
    };
    // Each row spoils one thing while the rest stays valid. The 16 characters of the short IV
    // decode to 12 bytes. The data is 8 characters long: in the default raw format those are
    // themselves the ciphertext, hence "Length 8", while base64 decodes them to 6 bytes.
    for (const auto &row : rows) {
        EXPECT_EQ(add_keyval("data=c2VjcmV0," + row.opts), row.error) << row.opts;
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "s"), nullptr);
    }
    // A key that is not a secret at all.
    zauthz_simple_new("raw", "fred", &error_abort);
    // The failed lookup of the key becomes the error of the new secret, so the message names
    // "raw", the key's id, and not "s".
    EXPECT_EQ(add_keyval("data=x,keyid=raw,iv=" + iv16), "Object with id 'raw' is not a secret");
}

// AES-256-CBC with PKCS#7 padding, encrypted by OpenSSL
// (python3-cryptography): the secret object holds the plaintext.
TEST_F(SecretTest, EncryptedSecretDecrypts)
{
    ASSERT_TRUE(user_creatable_add_from_str("secret,id=k,data=0123456789abcdef0123456789abcdef",
                                            &error_abort));
    // Here format applies to the ciphertext: its 24 base64 characters decode to 16 bytes, one AES
    // block. The key is the 32 characters of "k" taken as bytes.
    EXPECT_EQ(add_keyval("data=rrMizwF1zE5j7iY5xcxM2g==,format=base64,keyid=k,"
                         "iv=MDEyMzQ1Njc4OWFiY2RlZg=="),
              "");
    // "my-secret" has 9 bytes, so the block carries 7 bytes of padding, and the lookup must not
    // show them.
    EXPECT_EQ(lookup(), "my-secret");
}

// The last byte n says how many bytes to cut. In the table, "secret" with two bytes of value 2 has
// 8 bytes and leaves 6, and sixteen bytes of value 16 leave 0. A count above 16 is refused even
// when the data is long enough, as with 17 in 32 bytes, and so is one above the length, as with 3
// in 2 bytes. The value 0xff is reported as 255, so the byte is read as unsigned.
TEST_F(SecretTest, DecryptedPaddingIsCheckedAndCut)
{
    const struct {
        std::string plain;
        ssize_t left; // -1: refused
        std::string error;
    } rows[] = {
        {"", -1, "Decrypted secret data is empty"},
        {std::string("secret\x02\x02", 8), 6, ""},
        {std::string(15, 'x') + '\x01', 15, ""},
        {std::string(16, '\x10'), 0, ""},
        {std::string(31, 'x') + '\x11', -1,
         "Incorrect number of padding bytes (17) found on decrypted data"},
        {std::string("ab\x03", 3), 0, ""},
        {std::string("a\x03", 2), -1,
         "Incorrect number of padding bytes (3) found on decrypted data"},
        {std::string(15, 'x') + '\xff', -1,
         "Incorrect number of padding bytes (255) found on decrypted data"},
    };
    for (const auto &row : rows) {
        // The extra byte lies outside the size passed below. The buffer is a copy because the
        // stripping writes into it.
        std::string buf = row.plain + '#'; // the byte after the text
        Error *err = nullptr;
        ssize_t left = zcrypto_secret_strip_padding(reinterpret_cast<uint8_t *>(buf.data()),
                                                    row.plain.size(), &err);
        EXPECT_EQ(left, row.left) << row.plain.size();
        EXPECT_EQ(take(err), row.error);
        if (left >= 0) {
            // The end of the remaining text is terminated in place. For the 8 byte row that is
            // index 6, where the first padding byte was.
            EXPECT_EQ(buf[left], '\0');
        }
    }
}

// "data" can be written but never read back; the other properties can.
TEST_F(SecretTest, DataIsWriteOnly)
{
    ASSERT_EQ(add_keyval("data=hunter2"), "");
    Error *err = nullptr;
    EXPECT_EQ(zmp_zom_get("/objects/s", "data", &err), nullptr);
    EXPECT_EQ(take(err), "Property 'secret.data' is not readable");
    // The format was never set, so this also shows that it reads as "raw" by default. The quotes
    // are part of the JSON text.
    ZObject *format = zmp_zom_get("/objects/s", "format", &error_abort);
    EXPECT_EQ(to_json(format), "\"raw\"");
    zobject_unref(format);

    // A one-element list on the stack that borrows a literal, so it must not be passed to a
    // zapi_free function.
    strList paths = {.next = nullptr, .value = const_cast<char *>("/objects/s")};
    ObjectPropertiesValuesList *list = zmp_zom_list_get(&paths, &error_abort);
    ASSERT_NE(list, nullptr);
    // The property has to appear in the list without a value. The flag makes the test fail if
    // "data" is not listed, in which case the loop would check nothing.
    bool listed = false;
    for (ObjectPropertyValueList *p = list->value->properties; p; p = p->next) {
        if (g_str_equal(p->value->name, "data")) {
            listed = true;
            EXPECT_EQ(p->value->value, nullptr);
        }
    }
    EXPECT_TRUE(listed);
    zapi_free_ObjectPropertiesValuesList(list);
    // The same query as protocol text. Searching the whole reply would also find the secret under
    // some other property.
    std::string all = zmp_test_run(
        &cmds, R"({"execute": "zom-list-get", "arguments": {"paths": ["/objects/s"]}})");
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
}

// Loaded once: later property changes do not reload it.
TEST_F(SecretTest, LoadedOnlyAtCompletion)
{
    const std::string file = write_file("once.txt", "first");
    ASSERT_EQ(add_keyval("file=" + file), "");
    // Replaces the content behind the same path, so a lookup that read the file again would return
    // "second".
    write_file("once.txt", "second");
    Object *s = object_resolve_path("/objects/s", nullptr);
    // Each of these changes would alter or break a reload: a path where this test writes no file,
    // another format and, further down, data beside a file, which loading refuses. The setters
    // accept them because none of them triggers a load.
    object_property_set_str(s, "file", (zuvo_test_tmpdir() + "/elsewhere").c_str(), &error_abort);
    object_property_set_str(s, "format", "base64", &error_abort);
    EXPECT_EQ(lookup(), "first");
    object_property_set_str(s, "data", "other", &error_abort);
    EXPECT_EQ(lookup(), "first");
}

// With every trace point on, creating secrets in each way leaves their
// text out of the log.
TEST_F(SecretTest, NoTraceShowsTheSecret)
{
    // Has to exist before the first secret is created. Every value used below starts with "Zq7k",
    // so one search at the end covers all of them, and the different endings let a lookup prove
    // which route made the secret. A new route should keep that prefix.
    TraceCapture trace("*");
    ASSERT_EQ(add_keyval("data=Zq7kValueOne"), "");
    drop();
    ASSERT_EQ(add_json(R"("data": "Zq7kValueTwo")"), "");
    drop();
    // The parsed options stay with the caller after zmp_object_add and are freed here.
    ObjectOptions *opts = user_creatable_parse_str(
        R"({"zom-type": "secret", "id": "s", "data": "Zq7kValueThree"})", &error_abort);
    zmp_object_add(opts, &error_abort);
    zapi_free_ObjectOptions(opts);
    drop();
    // Properties are passed as name and value pairs, and the null pointer ends the list.
    Object *obj = object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "s",
                                        &error_abort, "data", "Zq7kValueFour", nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(lookup(), "Zq7kValueFour");
    drop();

    // The human monitor's object_add, typed there and sent through the
    // management protocol.
    MonitorHMP *hmp = monitor_hmp_new_detached();
    handle_hmp_command(hmp, "object_add secret,id=s,data=Zq7kValueFive");
    // The collected output is handed over to the caller, so it is freed even though its text is
    // not needed.
    g_free(monitor_hmp_take_output(hmp));
    object_unref(OBJECT(hmp));
    EXPECT_EQ(lookup(), "Zq7kValueFive");
    drop();
    ZDict *args = json_dict(R"({"command-line": "object_add secret,id=s,data=Zq7kValueSix"})");
    ZObject *ret = nullptr;
    zmp_marshal_human_monitor_command(args, &ret, &error_abort);
    // The monitor command returns what would have been printed, and an empty string means that
    // object_add reported no error.
    EXPECT_EQ(zstring_get_str(zobject_to(ZString, ret)), std::string(""));
    zobject_unref(ret);
    zobject_unref(args);
    EXPECT_EQ(lookup(), "Zq7kValueSix");
    drop();

    // "-object" on the command line, queued and then created.
    zuvo_register_option_groups();
    // Writable arrays, since argv is an array of non-const char pointers. The count passed to the
    // parser is 4 and leaves out the null pointer at the end.
    char prog[] = "zuvo-system-i386", no_config[] = "-no-user-config", opt[] = "-object",
         val[] = "secret,id=s,data=Zq7kValueSeven";
    char *argv[] = {prog, no_config, opt, val, nullptr};
    zuvo_parse_command_line(4, argv);
    // Parsing only queues the option. The object is created in this call, for queued entries that
    // object_create_early accepts.
    object_option_foreach_add(object_create_early);
    EXPECT_EQ(lookup(), "Zq7kValueSeven");
    drop();

    // Read after the last route, so that the capture contains all of them.
    std::string log = trace.text();
    EXPECT_EQ(log.find("Zq7k"), std::string::npos) << log;
    // The capture did see the creations.
    EXPECT_NE(log.find("object_property_parse"), std::string::npos);
    // The trace keeps the property's name and masks its value.
    EXPECT_NE(log.find("prop=data value=***"), std::string::npos);
    EXPECT_NE(log.find("user_creatable_complete"), std::string::npos);
    EXPECT_NE(log.find("handle_hmp_command"), std::string::npos);
    // In the monitor command the secret sits in the middle of free text, so the log replaces the
    // whole command line and not just a part of it.
    EXPECT_NE(log.find("zmp_enter_human_monitor_command {\"command-line\": \"<redacted>\"}"),
              std::string::npos)
        << log;
}

} // namespace
