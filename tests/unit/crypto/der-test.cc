// The DER codec and RSA keys: the decoder's refusals and cursor rules, the
// writer's length forms, and keys made by the openssl command-line tool,
// parsed and wrapped exactly as openssl itself reads and wraps them.
#include "util/osdep.h"

#include "crypto/der.h"
#include "crypto/rsakey.h"
#include "tests/unit/test-util.h"
#include "util/error.h"

#include "tests/unit/crypto/crypto-test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Replaces the Bytes behind opaque with a copy of the element's content. Returning 0 accepts the
// element; the decoder's result is still the content length.
int record(void *opaque, const uint8_t *value, size_t vlen, Error **)
{
    static_cast<Bytes *>(opaque)->assign(value, value + vlen);
    return 0;
}

// Stands for a caller that rejects a well-formed element.
int refuse(void *, const uint8_t *, size_t, Error **errp)
{
    error_setg(errp, "callback refused");
    return -1;
}

using DecodeFn = int (*)(const uint8_t **, size_t *, ZCryptoDERDecodeCb, void *, Error **);

// One decode of BYTES; the error text and the cursor after the call.
struct Decoded {
    // The content length on success, which can be 0, or -1 on failure.
    int rc;
    Bytes content;
    // Counts header and content together, so a three-byte integer element with one byte of content
    // gives 3.
    size_t consumed;
    std::string err;
};

// The content field is handed to cb as its opaque pointer, so a callback must treat that as Bytes
// or leave it alone.
Decoded decode(DecodeFn fn, const Bytes &bytes, ZCryptoDERDecodeCb cb = record)
{
    Decoded d = {};
    const uint8_t *p = bytes.data();
    size_t left = bytes.size();
    Error *err = nullptr;
    d.rc = fn(&p, &left, cb, &d.content, &err);
    d.consumed = size_t(p - bytes.data());
    // Pointer and remaining count must move by the same amount, on failure as well as on success;
    // a decoder that updated only one would fail here in every test.
    EXPECT_EQ(d.consumed + left, bytes.size());
    d.err = take(err);
    return d;
}

// Runs one writer function on a fresh context. The length has to be read before the flush, which
// fills the buffer and also frees the context.
Bytes encode_one(void (*fn)(ZCryptoEncodeContext *, const uint8_t *, size_t), const Bytes &c)
{
    ZCryptoEncodeContext *ctx = zcrypto_der_encode_ctx_new();
    fn(ctx, c.data(), c.size());
    Bytes out(zcrypto_der_encode_ctx_buffer_len(ctx));
    zcrypto_der_encode_ctx_flush_and_free(ctx, out.data());
    return out;
}

// A file that cannot be opened gives an empty result, not an error, so callers have to check for
// that.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes hex_bytes(const std::string &hex)
{
    Bytes out;
    // Takes digits in pairs, and a last unpaired digit is dropped: "abc" gives only 0xab. Callers
    // with an odd count must pad at the front first.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The numbers of `openssl rsa -text`: "name:" followed by indented hex
// lines, or "publicExponent: 65537 (0x10001)".
std::map<std::string, Bytes> openssl_rsa_numbers(const std::string &text)
{
    std::map<std::string, Bytes> nums;
    std::istringstream in(text);
    std::string line, name, hex;
    // Stores the number collected so far under its heading. Without a pending heading it stores
    // nothing, and it clears both strings so that digits cannot run into the next number.
    auto flush = [&] {
        if (!name.empty()) {
            nums[name] = hex_bytes(hex);
        }
        name.clear();
        hex.clear();
    };
    while (std::getline(in, line)) {
        // Four leading spaces mark a continuation line. Keeping only hex digits drops the colons
        // and spaces, while a leading 00 byte stays, as it does in the content of the DER integer
        // this is compared with.
        if (line.rfind("    ", 0) == 0) {
            for (char c : line) {
                if (isxdigit(uint8_t(c))) {
                    hex += c;
                }
            }
            continue;
        }
        // Any line that is not indented ends the number before it.
        flush();
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        size_t paren = line.find("(0x");
        if (paren != std::string::npos) {
            // Skips the three characters "(0x" and stops before the bracket. For 65537 this gives
            // "10001", five digits, which the padding turns into "010001" and so into the bytes 01
            // 00 01.
            std::string h = line.substr(paren + 3, line.find(')') - paren - 3);
            if (h.size() % 2) {
                h = "0" + h;
            }
            nums[key] = hex_bytes(h);
        } else if (colon + 1 == line.size()) {
            // Only a heading that ends in its colon starts a number; one with other text after the
            // colon is ignored.
            name = key;
        }
    }
    // The last number has no heading after it to trigger the store.
    flush();
    return nums;
}

// Makes a copy, so the result can be compared without regard to the key's lifetime.
Bytes mpi(const ZCryptoAkCipherMPI &m)
{
    return Bytes(m.data, m.data + m.len);
}

} // namespace

// The refused rows cover each stage of reading a header. 0x89 announces nine length bytes, which
// is too many. In 04 82 01 the length field itself is cut off, and the error names its 2 bytes. In
// 04 82 01 00 aa the field reads as 256 with one byte left.
TEST(Der, DecoderRefusalsLeaveTheCursor)
{
    struct Row {
        DecodeFn fn;
        Bytes in;
        // The bit string row expects 2 because the leading unused-bits byte counts as content.
        int rc;
        const char *err;
        size_t used = 0; // bytes the cursor moves on success
    } rows[] = {
        {zcrypto_der_decode_int, {0x02, 0x01, 0x05}, 1, "", 3},
        {zcrypto_der_decode_seq, {0x02, 0x01, 0x05}, -1, "Unexpected tag: expected: 48, actual: 2"},
        {zcrypto_der_decode_seq, {}, -1, "Need more data"},
        {zcrypto_der_decode_seq, {0x30}, -1, "Need more data"},
        {zcrypto_der_decode_seq, {0x30, 0x80, 0, 0}, -1, "Only definite length format is allowed"},
        {zcrypto_der_decode_seq,
         {0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         -1,
         "Invalid byte count of content length: 9"},
        {zcrypto_der_decode_seq, {0x30, 0x03, 0x02, 0x01}, -1, "Invalid content length: 3"},
        {zcrypto_der_decode_octet_str, {0x04, 0x82, 0x01}, -1, "Invalid content length: 2"},
        {zcrypto_der_decode_octet_str,
         {0x04, 0x82, 0x01, 0x00, 0xaa},
         -1,
         "Invalid content length: 256"},
        {zcrypto_der_decode_octet_str, {0x04, 0x81, 0x01, 0xaa, 0xbb}, 1, "", 4},
        {zcrypto_der_decode_bit_str, {0x03, 0x02, 0x00, 0xff}, 2, "", 4},
        {zcrypto_der_decode_oid, {0x06, 0x01, 0x2a}, 1, "", 3},
        {zcrypto_der_decode_oid, {0x05, 0x00}, -1, "Unexpected tag: expected: 6, actual: 5"},
        {zcrypto_der_decode_int, {0x02, 0x00}, 0, "", 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.in));
        Decoded d = decode(r.fn, r.in);
        EXPECT_EQ(d.rc, r.rc);
        EXPECT_EQ(d.err, r.err);
        // Rows that fail leave used at 0, so this also checks that the cursor did not move.
        EXPECT_EQ(d.consumed, r.used);
        // A refused element must not reach the callback, so the content stays empty. The max turns
        // -1 into 0 before the cast, which would otherwise make it a huge size.
        EXPECT_EQ(d.content.size(), size_t(std::max(r.rc, 0)));
    }
    // The extra 0x99 belongs to whatever follows: it must be neither consumed nor treated as an
    // error.
    Decoded d = decode(zcrypto_der_decode_int, {0x02, 0x01, 0x05, 0x99});
    EXPECT_EQ(d.content, Bytes{0x05});
    EXPECT_EQ(d.consumed, 3u);

    // A refusing callback fails the element and restores the cursor too.
    d = decode(zcrypto_der_decode_int, {0x02, 0x01, 0x05}, refuse);
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.consumed, 0u);
    EXPECT_EQ(d.err, "callback refused");

    // A null callback only steps past the element.
    const Bytes two = {0xa1, 0x01, 0x07, 0xa2, 0x00};
    // The cursor is kept by hand because this decoder takes a tag number, which the helper's
    // function type has no place for, and because three calls share it.
    const uint8_t *p = two.data();
    size_t left = two.size();
    // Context tag 1 is the byte 0xa1, or 161. Asking for it again meets 0xa2, or 162, and fails
    // without moving, which is why the later request for tag 2 still finds its empty element.
    EXPECT_EQ(zcrypto_der_decode_ctx_tag(&p, &left, 1, nullptr, nullptr, &error_abort), 1);
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_der_decode_ctx_tag(&p, &left, 1, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take(err), "Unexpected tag: expected: 161, actual: 162");
    EXPECT_EQ(zcrypto_der_decode_ctx_tag(&p, &left, 2, nullptr, nullptr, &error_abort), 0);
    EXPECT_EQ(left, 0u);
}

// Lengths up to 127 fit in one byte. Longer ones use 0x80 plus the number of length bytes, then
// the length with its high byte first: 300 is 0x012c, so 82 01 2c. The rows sit on both sides of
// each step, at 127 and 128, 255 and 256, 65535 and 65536.
TEST(Der, WriterLengthFormsRoundTrip)
{
    struct Row {
        size_t len;
        Bytes header;
    } rows[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7f}},
        {128, {0x04, 0x81, 0x80}},
        {200, {0x04, 0x81, 0xc8}},
        {255, {0x04, 0x81, 0xff}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {300, {0x04, 0x82, 0x01, 0x2c}},
        {65535, {0x04, 0x82, 0xff, 0xff}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        Bytes content(r.len);
        for (size_t i = 0; i < r.len; i++) {
            // The pattern repeats only after 256 bytes, so content shifted by a few bytes does not
            // compare equal.
            content[i] = uint8_t(i * 7 + 1);
        }
        Bytes out = encode_one(zcrypto_der_encode_octet_str, content);
        // Has to stop the test on a mismatch, since the comparisons below would read past the end
        // of a shorter buffer.
        ASSERT_EQ(out.size(), r.header.size() + r.len);
        EXPECT_TRUE(std::equal(r.header.begin(), r.header.end(), out.begin()));
        EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin() + r.header.size()));
        Decoded d = decode(zcrypto_der_decode_octet_str, out);
        EXPECT_EQ(d.rc, int(r.len));
        EXPECT_EQ(d.content, content);
        EXPECT_EQ(d.consumed, out.size());

        // The same content inside two nested sequences: each header sized
        // by what it holds.
        ZCryptoEncodeContext *ctx = zcrypto_der_encode_ctx_new();
        // Begin and end calls must pair up. The null is written between the two ends, so it
        // belongs to the outer sequence. With empty content the result is 30 06 30 02 02 00 05 00.
        zcrypto_der_encode_seq_begin(ctx);
        zcrypto_der_encode_seq_begin(ctx);
        zcrypto_der_encode_int(ctx, content.data(), content.size());
        zcrypto_der_encode_seq_end(ctx);
        zcrypto_der_encode_null(ctx);
        zcrypto_der_encode_seq_end(ctx);
        Bytes nested(zcrypto_der_encode_ctx_buffer_len(ctx));
        zcrypto_der_encode_ctx_flush_and_free(ctx, nested.data());
        Decoded outer = decode(zcrypto_der_decode_seq, nested);
        // The outer header must cover the whole buffer; a length that is too small would leave
        // bytes over.
        ASSERT_EQ(outer.consumed, nested.size());
        Decoded inner = decode(zcrypto_der_decode_seq, outer.content);
        Decoded integer = decode(zcrypto_der_decode_int, inner.content);
        EXPECT_EQ(integer.content, content);
        // What follows the inner sequence inside the outer one must be just the null, 05 00. An
        // inner length that was wrong in either direction would show here.
        Bytes rest(outer.content.begin() + inner.consumed, outer.content.end());
        EXPECT_EQ(rest, (Bytes{0x05, 0x00}));
    }
}

// A public key is a sequence of exactly two integers, so a third one is refused, and so is a byte
// after the sequence. The private rows stop at the version, which must be a single byte: 00 00 is
// refused although its value is zero.
TEST(RsaKey, ParseRefusals)
{
    struct Row {
        ZCryptoAkCipherKeyType type;
        Bytes in;
        const char *err; // null: fails without a message
    } rows[] = {
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, {0x30, 0x00}, "Empty sequence"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC,
         {0x30, 0x04, 0x02, 0x00, 0x02, 0x00},
         "Empty mpi field"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC,
         {0x30, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01},
         "Invalid RSA public key"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC,
         {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x00},
         nullptr},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC,
         {0x02, 0x01, 0x05},
         "Unexpected tag: expected: 48, actual: 2"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, {0x30, 0x03, 0x02, 0x01, 0x05}, "Need more data"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE,
         {0x30, 0x03, 0x02, 0x01, 0x02},
         "Invalid rsakey version"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE,
         {0x30, 0x04, 0x02, 0x02, 0x00, 0x00},
         "Invalid rsakey version"},
        {ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE,
         {0x30, 0x03, 0x04, 0x01, 0x00},
         "Unexpected tag: expected: 2, actual: 4"},
        {ZCryptoAkCipherKeyType(3), {0x30, 0x00}, "Unknown key type: 3"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.in));
        Error *err = nullptr;
        EXPECT_EQ(zcrypto_akcipher_rsakey_parse(r.type, r.in.data(), r.in.size(), &err), nullptr);
        // A null err in the row becomes the empty text that take gives when no error was set.
        EXPECT_EQ(take(err), r.err ? r.err : "");
    }

    // Nine small integers: version, n, e, d, p, q, dp, dq, u; then a tail.
    Bytes priv = {0x30, 27};
    // Nine elements of three bytes make the 27 in the header. The version is 0 and the others
    // count up from 0x11, so each field has its own value and a swapped pair could be told apart.
    for (uint8_t v = 0; v < 9; v++) {
        priv.insert(priv.end(), {0x02, 0x01, uint8_t(v ? v + 0x10 : 0)});
    }
    ZCryptoAkCipherRSAKey *key = zcrypto_akcipher_rsakey_parse(
        ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, priv.data(), priv.size(), &error_abort);
    ASSERT_TRUE(key);
    // n is the second integer and u the ninth, so these two checks pin both ends of the order.
    EXPECT_EQ(mpi(key->n), Bytes{0x11});
    EXPECT_EQ(mpi(key->u), Bytes{0x18});
    zcrypto_akcipher_rsakey_free(key);

    // Bytes placed after the nine integers but inside the outer sequence. Version 0 allows none.
    // Version 1 takes one sequence whose content is not examined, as 30 01 05 passes; a second
    // sequence fails without a message.
    struct Tail {
        uint8_t version;
        Bytes tail;
        bool ok;
        const char *err;
    } tails[] = {
        {0, {0x30, 0x00}, false, "Invalid RSA private key"},
        {1, {0x30, 0x00}, true, ""},
        {1, {0x30, 0x01, 0x05}, true, ""},
        {1, {0x02, 0x01, 0x05}, false, "Unexpected tag: expected: 48, actual: 2"},
        {1, {0x30, 0x00, 0x30, 0x00}, false, ""},
    };
    for (const Tail &t : tails) {
        Bytes in = priv;
        // The version's value follows the two-byte outer header and the integer's own tag and
        // length.
        in[4] = t.version;
        in.insert(in.end(), t.tail.begin(), t.tail.end());
        // The outer length must grow with the tail, or the tail would count as bytes after the
        // key. The longest tail makes it 31, well within the one-byte form.
        in[1] = uint8_t(in.size() - 2);
        Error *err = nullptr;
        key = zcrypto_akcipher_rsakey_parse(ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, in.data(),
                                            in.size(), &err);
        EXPECT_EQ(key != nullptr, t.ok) << testing::PrintToString(in);
        EXPECT_EQ(take(err), t.err);
        // Refused tails pass null here.
        zcrypto_akcipher_rsakey_free(key);
    }
    zcrypto_akcipher_rsakey_free(nullptr);
}

// Needs the openssl program on the path. The keys are new on every run, so nothing can be compared
// with fixed values: the expected numbers come from openssl's own printout of the same key.
TEST(RsaKey, KeysMadeByOpenssl)
{
    const std::string dir = zuvo_test_tmpdir();
    struct Row {
        const char *genrsa; // extra arguments of openssl genrsa
        // Three primes make openssl write version 1 with an extra sequence at the end, the real
        // form of the tails accepted above.
        int bits;
    } rows[] = {{"", 1024}, {"", 2048}, {"-primes 3", 1024}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.genrsa) + " " + std::to_string(r.bits));
        // Every round writes the same four names, so the files of one key replace those of the key
        // before.
        const std::string pem = dir + "/key.pem", der = dir + "/key.der", pub = dir + "/pub.der",
                          p8 = dir + "/key.p8";
        run("openssl genrsa " + std::string(r.genrsa) + " -out " + pem + " " +
            std::to_string(r.bits) + " 2>/dev/null");
        // The traditional form is the bare sequence of integers that the parser reads, without the
        // PKCS#8 wrapper around it.
        run("openssl rsa -in " + pem + " -traditional -outform DER -out " + der + " 2>/dev/null");
        // Likewise only the sequence of n and e, without an algorithm identifier.
        run("openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER -out " + pub +
            " 2>/dev/null");
        // Made from the DER file and not from the PEM, so the wrapped key holds the very bytes
        // that are exported below.
        run("openssl pkcs8 -topk8 -nocrypt -in " + der + " -inform DER -outform DER -out " + p8 +
            " 2>/dev/null");
        auto nums = openssl_rsa_numbers(run("openssl rsa -in " + pem + " -text -noout"));
        // Looking up a missing name in the map would quietly add an empty entry, so a printout
        // that could not be read is stopped here.
        ASSERT_EQ(nums.count("modulus"), 1u);

        Bytes priv = read_file(der), pubkey = read_file(pub), want_p8 = read_file(p8);
        ASSERT_FALSE(priv.empty());
        ZCryptoAkCipherRSAKey *key = zcrypto_akcipher_rsakey_parse(
            ZCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, priv.data(), priv.size(), &error_abort);
        ASSERT_TRUE(key);
        EXPECT_EQ(mpi(key->n), nums["modulus"]);
        EXPECT_EQ(mpi(key->e), nums["publicExponent"]);
        EXPECT_EQ(mpi(key->d), nums["privateExponent"]);
        EXPECT_EQ(mpi(key->p), nums["prime1"]);
        EXPECT_EQ(mpi(key->q), nums["prime2"]);
        EXPECT_EQ(mpi(key->dp), nums["exponent1"]);
        EXPECT_EQ(mpi(key->dq), nums["exponent2"]);
        // What openssl calls the coefficient is u, the last of the key's integers.
        EXPECT_EQ(mpi(key->u), nums["coefficient"]);
        zcrypto_akcipher_rsakey_free(key);

        key = zcrypto_akcipher_rsakey_parse(ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, pubkey.data(),
                                            pubkey.size(), &error_abort);
        ASSERT_TRUE(key);
        EXPECT_EQ(mpi(key->n), nums["modulus"]);
        EXPECT_EQ(mpi(key->e), nums["publicExponent"]);
        // A public key has no private exponent, and its field must stay null.
        EXPECT_EQ(key->d.data, nullptr);
        zcrypto_akcipher_rsakey_free(key);

        // The private key is not a public key, nor the other way round.
        Error *err = nullptr;
        EXPECT_EQ(zcrypto_akcipher_rsakey_parse(ZCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, priv.data(),
                                                priv.size(), &err),
                  nullptr);
        // Only the presence of a message is required, not its wording.
        EXPECT_NE(take(err), "");

        uint8_t *wrapped = nullptr;
        size_t wrapped_len = 0;
        // The export allocates the buffer and hands it to the caller, who releases it with g_free.
        zcrypto_akcipher_rsakey_export_p8info(priv.data(), priv.size(), &wrapped, &wrapped_len);
        // The wrapping must match byte for byte, so the version, algorithm identifier and length
        // forms all have to agree with openssl's.
        EXPECT_EQ(Bytes(wrapped, wrapped + wrapped_len), want_p8);
        g_free(wrapped);
    }
}
