// Log levels, the certificate pin of a file and the script copy.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "foundation/log.h"
#include "signin/qxcommon.h"
#include "signin/tests/signin_test_util.h"
#include "tests/support/child_end.h"
#include "tests/support/load_margin.h"
#include "tests/support/openssl_pin.h"
#include "tests/support/self_signed.h"

namespace {

TEST(MapLogLevel, UserLevelsZeroToFiveOnly) {
    for (int level = 0; level <= 5; ++level) {
        int out = -7;
        EXPECT_TRUE(mapLogLevel(level, &out));
        EXPECT_EQ(out, 10 * level);
    }
    for (int level : {-1, 6, 30}) {
        int out = -7;
        EXPECT_FALSE(mapLogLevel(level, &out)) << level;
        EXPECT_EQ(out, -7) << level;
    }
    EXPECT_FALSE(mapLogLevel(3, nullptr));
}

TEST(SetLogLevel, SetsTheDefaultLogAndTheCallersCopy) {
    DSLogSetDefault(DSLogCreate("Corvane Networks", "Quexa", "signin_test"));
    DSLogSetLevel(DSLogGetDefault(), 0);
    int out = -1;
    EXPECT_TRUE(setLogLevel(4, "qxsvc", &out));
    EXPECT_EQ(out, 40);
    EXPECT_EQ(DSLogGetLevel(DSLogGetDefault()), 40);
    EXPECT_FALSE(setLogLevel(9, "qxsvc", &out));
    EXPECT_EQ(DSLogGetLevel(DSLogGetDefault()), 40);
    EXPECT_FALSE(setLogLevel(2, nullptr, &out));
    EXPECT_FALSE(setLogLevel(2, "qxsvc", nullptr));
    EXPECT_EQ(DSLogGetLevel(DSLogGetDefault()), 40);
    DSLogSetDefault(nullptr);
}

class CertHash : public ::testing::Test {
protected:
    std::string hashOf(const std::string& path, std::string* err = nullptr) {
        char* pin = nullptr;
        std::string printed = stderrOf([&] { pin = computeCertHash(path.c_str()); });
        if (err) *err = printed;
        if (!pin) return "(null)";
        std::string text(pin);
        // The pin sits in a zeroed 65-byte buffer.
        for (size_t i = text.size(); i < 65; ++i) EXPECT_EQ(pin[i], '\0') << i;
        free(pin);
        return text;
    }
    TempDir dir;
};

TEST_F(CertHash, IsTheSha256OfTheCertificatesDerFormFromDerOrPem) {
    qxtest::SelfSignedCert cert("gw.test");
    unsigned char* derBytes = nullptr;
    int derLen = i2d_X509(cert.cert, &derBytes);
    ASSERT_GT(derLen, 0);
    const std::string der(reinterpret_cast<char*>(derBytes), static_cast<size_t>(derLen));
    OPENSSL_free(derBytes);
    BIO* mem = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_X509(mem, cert.cert), 1);
    char* pemData = nullptr;
    long pemLen = BIO_get_mem_data(mem, &pemData);
    const std::string pem(pemData, static_cast<size_t>(pemLen));
    BIO_free(mem);
    writeFile(dir / "cert.pem", pem);
    const std::string expected = qxtest::opensslPin(dir / "cert.pem", "sha256");
    ASSERT_EQ(expected.size(), 64u);
    ASSERT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos) << expected;

    const std::string neither = ": not a certificate in PEM or DER form\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool isCertificate;
    } cases[] = {
        {"cert.der", der, true},
        {"cert.pem", pem, true},
        {"chatty.pem", "Subject: gw.test\r\nissued by the admin\n" + pem + "-- end --\n", true},
        // Exactly the size cap, read in many pieces.
        {"padded.pem", pem + std::string(kCertFileMaxBytes - pem.size(), '#'), true},
        {"empty", "", false},
        {"hello", "hello", false},
        {"der-with-tail", der + "x", false},
        {"cut.der", der.substr(0, der.size() - 1), false},
        {"cut.pem", pem.substr(0, pem.size() / 2), false},
        {"key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.bytes);
        std::string err;
        std::string pin = hashOf(dir / c.name, &err);
        if (c.isCertificate) {
            EXPECT_EQ(pin, expected);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(pin, "(null)");
            EXPECT_EQ(err, dir / c.name + neither);
        }
    }
    // A link is followed (with the caller's own rights).
    ASSERT_EQ(symlink((dir / "cert.pem").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(hashOf(dir / "link"), expected);
}

TEST_F(CertHash, RefusesWhatIsNoSmallRegularFileWithoutEndingTheProcess) {
    std::string err;
    EXPECT_EQ(hashOf(dir / "missing", &err), "(null)");
    EXPECT_EQ(err, "Error opening certificate file : No such file or directory\n");

    writeFile(dir / "huge", std::string(kCertFileMaxBytes + 1, 'a'));
    EXPECT_EQ(hashOf(dir / "huge", &err), "(null)");
    EXPECT_EQ(err, dir / "huge" + ": larger than 1048576 bytes\n");

    EXPECT_EQ(hashOf(dir.path(), &err), "(null)");
    EXPECT_EQ(err, dir.path() + ": not a regular file\n");

    // A FIFO without a writer: refused at once, never waited on.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(hashOf(dir / "fifo", &err), "(null)");
    EXPECT_EQ(err, dir / "fifo" + ": not a regular file\n");

    EXPECT_EQ(hashOf("/dev/zero", &err), "(null)");
    EXPECT_EQ(computeCertHash(nullptr), nullptr);

    char* pin = nullptr;
    err = stderrOf([&] { pin = computeCertHashWithStatText((dir / "gone").c_str(), "gone"); });
    EXPECT_EQ(pin, nullptr);
    EXPECT_EQ(err, "gone: No such file or directory\n");
}

class CopyScript : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir / "source.sh";
        writeFile(source, "#!/bin/sh\necho hi\n", 0755);
        ASSERT_EQ(mkdir((dir / "logs").c_str(), 0700), 0);
    }
    std::string copy(const char* d, const char* name) {
        char* path = copy_script(source.c_str(), d, name);
        if (!path) return "(null)";
        std::string text(path);
        free(path);
        return text;
    }
    TempDir dir;
    std::string source;
};

TEST_F(CopyScript, DirectoryAndNameAreJoinedAsGiven) {
    const std::string logs = dir / "logs";
    EXPECT_EQ(copy((logs + "/").c_str(), "start"), logs + "/start");
    EXPECT_EQ(readFile(logs + "/start"), "#!/bin/sh\necho hi\n");
    struct stat st;
    ASSERT_EQ(stat((logs + "/start").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No separator is added: the name is glued to the last component.
    EXPECT_EQ(copy(logs.c_str(), "start"), logs + "start");
    EXPECT_EQ(readFile(logs + "start"), "#!/bin/sh\necho hi\n");
    // An existing copy is replaced whole, its mode made private.
    writeFile(logs + "/start", std::string(10000, 'z'), 0644);
    EXPECT_EQ(copy((logs + "/").c_str(), "start"), logs + "/start");
    EXPECT_EQ(readFile(logs + "/start"), "#!/bin/sh\necho hi\n");
    ASSERT_EQ(stat((logs + "/start").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CopyScript, RefusesBadArgumentsAndWhatIsNoRegularFile) {
    const std::string logs = dir / "logs/";
    EXPECT_EQ(copy_script(nullptr, logs.c_str(), "s"), nullptr);
    EXPECT_EQ(copy_script(source.c_str(), nullptr, "s"), nullptr);
    EXPECT_EQ(copy_script(source.c_str(), logs.c_str(), nullptr), nullptr);
    EXPECT_EQ(copy_script("", logs.c_str(), "s"), nullptr);
    EXPECT_EQ(copy_script(source.c_str(), "", "s"), nullptr);
    EXPECT_EQ(copy_script((dir / "missing").c_str(), logs.c_str(), "s"), nullptr);
    EXPECT_EQ(copy_script(dir.path().c_str(), logs.c_str(), "s"), nullptr);
    EXPECT_NE(access((logs + "s").c_str(), F_OK), 0);

    // A link in the destination's place is neither followed nor removed.
    writeFile(dir / "victim", "victim\n");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (logs + "link").c_str()), 0);
    EXPECT_EQ(copy_script(source.c_str(), logs.c_str(), "link"), nullptr);
    EXPECT_EQ(readFile(dir / "victim"), "victim\n");
    struct stat st;
    EXPECT_EQ(lstat((logs + "link").c_str(), &st), 0);
    // Nor is a device written to or removed.
    EXPECT_EQ(copy_script(source.c_str(), "/dev/", "null"), nullptr);
    EXPECT_EQ(stat("/dev/null", &st), 0);
}

TEST_F(CopyScript, APartialCopyIsRemoved) {
    // A file-size limit makes the second write fail (EFBIG) half-way.
    writeFile(source, std::string(10000, '#'), 0755);
    const std::string logs = dir / "logs/";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        char* path = copy_script(source.c_str(), logs.c_str(), "start");
        _exit(path == nullptr ? 0 : 1);
    }
    // The copy ends at once; the margin is for a busy machine.
    const int status = qxtest::awaitChild(pid, "the child that copied the script",
                                          qxtest::kLoadMarginSeconds);
    ASSERT_TRUE(status != -1 && WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a cut copy was reported as made";
    EXPECT_NE(access((logs + "start").c_str(), F_OK), 0) << "the partial copy is still there";
}

}  // namespace
