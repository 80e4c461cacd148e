#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "facade/crsa.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/store/scoped_test_paths.h"
#include "sim/maker/maker_server.h"

namespace vendamo {
namespace {

namespace crypto = vplatform::crypto;
using vplatform::Value;

// One key pair for the whole suite: generating RSA keys is the slow part.
const crypto::RsaKey& testKey() {
    static const crypto::RsaKey key = *crypto::RsaKey::generate(1024);
    return key;
}

std::string hexSha256(std::string_view text) {
    return CRSA::dataToHexString(*crypto::sha256(crypto::asBytes(text)));
}

std::string decrypted(const std::string& base64) {
    return vplatform::stringOf(*crypto::rsaPrivateDecrypt(testKey(), *vplatform::base64Decode(base64)));
}

class SigningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths.addBundleResource("public.pem", *testKey().publicPem());
        paths.addBundleResource("private_key.pem", *testKey().privatePem());
    }
    vplatform::ScopedTestPaths paths;
};

TEST_F(SigningTest, SignatureDecryptsToTheHexDigestAndIsRandomised) {
    const std::string json = R"({"Reference":"R1","Name":"John Smith"})";
    const auto first = Global::genSignature(json);
    const auto second = Global::genSignature(json);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypted(*first), hexSha256(json));
    EXPECT_EQ(decrypted(*second), hexSha256(json));
    EXPECT_EQ(vplatform::base64Decode(*first)->size(), testKey().size());
}

TEST_F(SigningTest, FormBodySurvivesFormDecodingAndVerifies) {
    const Value record = {{"Name", "John Smith"}, {"Note", "a&b=c+d%20e"}, {"Reference", "R/1?x"}};
    const auto json = Global::genJSONFrom(record);
    ASSERT_TRUE(json);
    // Many signings, so that Base64 "+", "/" and "=" all show up in some signature.
    for (int i = 0; i < 16; ++i) {
        const auto body = HTTPSControl::genRSASignrequestForGateWay(*json, "Draviton & Co");
        ASSERT_TRUE(body);
        EXPECT_EQ(body->find(' '), std::string::npos);
        const auto fields = sim::MakerServer::decodeForm(*body);
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields.at("data"), *json);
        EXPECT_EQ(fields.at("gateway"), "Draviton & Co");
        EXPECT_EQ(decrypted(fields.at("signature")), hexSha256(*json));
        EXPECT_EQ(Value::parse(fields.at("data")), record);
    }
}

TEST_F(SigningTest, SigningsOnTwoThreadsEachVerify) {
    auto sign = [](std::string json, std::vector<std::string>* out) {
        for (int i = 0; i < 10; ++i) out->push_back(Global::genSignature(json).value_or(""));
    };
    std::vector<std::string> a, b;
    std::thread ta(sign, "{\"a\":1}", &a), tb(sign, "{\"b\":2}", &b);
    ta.join();
    tb.join();
    for (const auto& s : a) EXPECT_EQ(decrypted(s), hexSha256("{\"a\":1}"));
    for (const auto& s : b) EXPECT_EQ(decrypted(s), hexSha256("{\"b\":2}"));
}

// The key is loaded on one thread while another asks its block size: the reader sees no key or the
// whole key. The reader takes no lock but the key's, so ThreadSanitizer sees a load left unguarded.
TEST_F(SigningTest, KeyLoadedOnOneThreadWhileAnotherAsksItsSize) {
    CRSA& rsa = CRSA::shareInstance();
    ASSERT_TRUE(rsa.importRSAKeyWithType(KeyTypePublic));
    const std::size_t size = rsa.getBlockSizeWithRSA_PADDING_TYPE(0);
    ASSERT_GT(size, 0u);
    std::atomic<int> wrong{0};
    std::thread loader([&] {
        for (int i = 0; i < 20; ++i)
            if (!rsa.importRSAKeyWithType(KeyTypePublic)) ++wrong;
    });
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i)
            if (rsa.getBlockSizeWithRSA_PADDING_TYPE(1) != size - 11) ++wrong;
    });
    loader.join();
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SigningWithoutKeyTest, NoPublicKeyGivesNoSignatureAndNoBody) {
    vplatform::ScopedTestPaths paths;
    vplatform::LogCapture log;
    EXPECT_FALSE(Global::genSignature("{}"));
    EXPECT_FALSE(HTTPSControl::genRSASignrequestForGateWay("{}", "pavora"));
    EXPECT_TRUE(log.contains("get pem error"));
    EXPECT_FALSE(CRSA::shareInstance().importRSAKeyWithType(KeyTypePublic));
}

const crypto::RsaKey& otherKey() {
    static const crypto::RsaKey key = *crypto::RsaKey::generate(1024);
    return key;
}

// The key file is read again only when it changed; every way of changing it is noticed, and a file
// that holds no key still gives no key.
TEST_F(SigningTest, ChangedPublicKeyFileIsNoticed) {
    const auto path = paths.root() / "Bundle" / "public.pem";
    const std::string pemA = *testKey().publicPem(), pemB = *otherKey().publicPem();
    ASSERT_EQ(pemA.size(), pemB.size());  // so that a rewrite keeps the size
    const auto writeInPlace = [&](const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    };
    const auto setModified = [&](const std::filesystem::path& file, std::time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    // Which key the public key file held when the signature was made; nothing without a signature.
    const auto signedWith = [&]() -> std::string {
        const auto signature = Global::genSignature("{}");
        if (!signature) return "none";
        const auto bytes = vplatform::base64Decode(*signature);
        for (const auto& [name, key] : {std::pair{"A", &testKey()}, std::pair{"B", &otherKey()}}) {
            const auto plain = crypto::rsaPrivateDecrypt(*key, *bytes);
            if (plain.ok() && vplatform::stringOf(*plain) == hexSha256("{}")) return name;
        }
        return "unknown";
    };
    const struct Step {
        const char* what;
        std::function<void()> change;
        const char* signer;
    } steps[] = {
        {"an old file", [&] { setModified(path, hourAgo); }, "A"},
        {"read again unchanged", [] {}, "A"},
        {"rewritten in place", [&] { writeInPlace(pemB); }, "B"},
        {"settled", [&] { setModified(path, hourAgo); }, "B"},
        {"rewritten with its times put back", [&] { writeInPlace(pemA), setModified(path, hourAgo); }, "A"},
        {"replaced by another file with the same times",
         [&] {
             const auto other = paths.root() / "Bundle" / "other.pem";
             std::ofstream(other, std::ios::binary) << pemB;
             setModified(other, hourAgo);
             std::filesystem::rename(other, path);
         },
         "B"},
        {"spoiled", [&] { writeInPlace(std::string(pemB.size(), 'x')), setModified(path, hourAgo); }, "none"},
        {"removed", [&] { std::filesystem::remove(path); }, "none"},
        {"written again", [&] { writeInPlace(pemA); }, "A"},
        // At once, within the same tick of the file clock: same size, inode and perhaps times.
        {"rewritten at once", [&] { writeInPlace(pemB); }, "B"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(signedWith(), step.signer);
        EXPECT_EQ(CRSA::shareInstance().importRSAKeyWithType(KeyTypePublic),
                  std::string(step.signer) != "none");
    }
}

TEST_F(SigningTest, ToolkitRoundTripsAndBlockRules) {
    CRSA& rsa = CRSA::shareInstance();
    ASSERT_TRUE(rsa.importRSAKeyWithType(KeyTypePrivate));
    EXPECT_EQ(rsa.getBlockSizeWithRSA_PADDING_TYPE(1), 128u - 11);
    EXPECT_EQ(rsa.getBlockSizeWithRSA_PADDING_TYPE(2), 128u - 11);
    EXPECT_EQ(rsa.getBlockSizeWithRSA_PADDING_TYPE(3), 128u);

    EXPECT_EQ(rsa.getHash256Bytes(vplatform::bytesOf("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(rsa.getHashBytes(vplatform::bytesOf("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Public encryption, private decryption, across several blocks.
    const std::string text(300, 'x');
    const auto cut = rsa.encryptByRsaWithCutDataKeyType(text, KeyTypePublic);
    ASSERT_TRUE(cut);
    EXPECT_EQ(vplatform::base64Decode(*cut)->size(), 3u * 128);
    EXPECT_EQ(rsa.decryptByRsaWithCutDataKeyType(*cut, KeyTypePrivate), text);

    // A trailing part shorter than a block is ignored.
    auto bytes = *vplatform::base64Decode(*rsa.encryptByRsaWithKeyTypeWhole("one block", KeyTypePublic));
    bytes.resize(200, 0x41);
    EXPECT_EQ(rsa.decryptByRsaWithCutDataKeyType(vplatform::base64Encode(bytes), KeyTypePrivate),
              "one block");

    // The private-key direction recovers with the public key.
    const auto signedText = rsa.encryptByRsaWithKeyTypeWhole("hello", KeyTypePrivate);
    ASSERT_TRUE(signedText);
    EXPECT_EQ(rsa.decryptByRsaWithKeyType(*signedText, KeyTypePublic), "hello");
    EXPECT_FALSE(rsa.decryptByRsaWithKeyType("AAAA", KeyTypePrivate));

    // Only the first block of a long text is encrypted.
    const std::string longText(200, 'y');
    const auto first = rsa.encryptByRsaWithKeyType(longText, KeyTypePublic);
    ASSERT_TRUE(first);
    EXPECT_EQ(decrypted(*first), longText.substr(0, 117));
}

TEST(KeyTextTest, KeyTextBreaksAfterEverySixtyFourCharacters) {
    const std::string a(128, 'a'), b(100, 'b');
    EXPECT_EQ(CRSA::formattKeyStr(a), std::string(64, 'a') + "\n" + std::string(64, 'a') + "\n");
    EXPECT_EQ(CRSA::formattKeyStr(b), std::string(64, 'b') + "\n" + std::string(36, 'b'));
    EXPECT_EQ(CRSA::formattKeyStr(""), "");
}

// What an earlier run, or someone else, may have left at the name a key file was once written
// through: none of it may widen the key's mode or carry the key elsewhere.
TEST_F(SigningTest, PrivateKeyIsOwnerOnlyWhateverLiesAroundIt) {
    const auto documents = vplatform::Paths::documentsDirectory();
    const auto path = documents / "private_key.pem";
    const auto fixedTemporary = documents / "private_key.pem.tmp";
    const auto elsewhere = documents.parent_path() / "collected.pem";
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"a readable leftover temporary file",
         [&] {
             std::ofstream(fixedTemporary) << "stale";
             std::filesystem::permissions(fixedTemporary, std::filesystem::perms(0644));
         }},
        {"a link at the temporary name", [&] { std::filesystem::create_symlink(elsewhere, fixedTemporary); }},
        {"a readable key file",
         [&] {
             std::ofstream(path) << "old";
             std::filesystem::permissions(path, std::filesystem::perms(0644));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : {path, fixedTemporary, elsewhere}) std::filesystem::remove(p);
        c.prepare();
        EXPECT_TRUE(CRSA::shareInstance().writePrkWithKey(std::string(70, 'K')));
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the key went through the link";
        std::ifstream in(path);
        EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find(std::string(64, 'K')),
                  std::string::npos);
    }

    // A failed write is reported, and nothing of it stays.
    for (const auto& p : {path, fixedTemporary}) std::filesystem::remove(p);
    std::filesystem::create_directories(documents / "public_key.pem" / "in-the-way");
    vplatform::LogCapture log;
    EXPECT_FALSE(CRSA::shareInstance().writePukWithKey(std::string(70, 'P')));
    EXPECT_TRUE(log.contains("public_key.pem"));
    for (const auto& entry : std::filesystem::directory_iterator(documents)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST_F(SigningTest, WrittenPrivateKeyIsOwnerOnly) {
    const std::string body(70, 'K');
    CRSA::shareInstance().writePrkWithKey(body);
    const auto path = vplatform::Paths::documentsDirectory() / "private_key.pem";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(64, 'K') + "\n" + std::string(6, 'K') +
                        "\n-----END RSA PRIVATE KEY-----\n");
}

}  // namespace
}  // namespace vendamo
