// The log upload against the test gateway: which files go into the
// archive, the gateway's size limit in its edge cases, the cookie that is
// sent, the answer's budget, concurrent uploads, and what is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "signin/log_archive.h"
#include "signin/qxcommon.h"
#include "signin/tests/signin_gateway.h"
#include "signin/upload_steps.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

// These program-wide globals stay null in this program; every upload below gets its host, pin and
// cookies from a client or from uploadLogsFrom's arguments instead.
char* g_cookies = nullptr;
char* g_host = nullptr;
char* g_cert_hash = nullptr;
// A stub that returns false and leaves all five arguments untouched, so any caller in the linked
// code sees no proxy information.
bool qx_get_proxy_info(DSStr&, DSStr&, DSStr&, DSStr&, int&) { return false; }

namespace {

using signintest::Json;
using signintest::Recorded;
using signintest::SigninGateway;

// The exact request targets that the gateway should record. The tests compare each recorded
// request line with "POST " or "GET " followed by one of these.
const char kUploadTarget[] = "/tovo/uploadlog/uploadlog.cgi?client_component=Quexa&filename=qx%2ezip";
const char kSizeTarget[] = "/tovo/uploadlog/uploadlog.cgi?query=maxsize";

using qxtest::writeFile;

// Bytes that deflate cannot shrink, so zip stores them as they are.
std::string noise(size_t n, uint32_t seed) {
    // A xorshift generator fills the string. Its output comes only from the seed, so the same seed
    // always gives the same bytes, and the size-fitting test can rewrite the same prefix with one
    // byte added.
    std::string s(n, '\0');
    // Setting the low bit keeps the state nonzero; a zero state would stay zero under the shifts
    // and XORs and give only zero bytes.
    uint32_t x = seed | 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each output byte is the top byte of the state after one 13/17/5 round.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// An unopenable directory gives an empty list, so expectNothingLeft then has nothing to check and
// passes.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // The names are sorted so the result does not depend on readdir's order.
    std::sort(names.begin(), names.end());
    return names;
}

// Collects the "name" of each entry in a recorded upload's "members" array. As a set, it loses the
// order, and a duplicate name shows only once.
std::set<std::string> memberNames(const Json& upload) {
    std::set<std::string> names;
    for (const Json& m : upload["members"].items) names.insert(m["name"].text);
    return names;
}

// Returns the "text" of the first member with this name; "<absent>" makes a missing member fail
// the comparison with a readable value.
std::string memberText(const Json& upload, const std::string& name) {
    for (const Json& m : upload["members"].items)
        if (m["name"].text == name) return m["text"].text;
    return "<absent>";
}

// A home with the log directory ".corvane_networks/quexa/" and its parent.
class LogUpload : public ::testing::Test {
protected:
    // Each test gets a fresh home/.corvane_networks/quexa/ with mode 0700, and mkdir must return
    // 0. logDir ends in "/", so file names are appended to it directly.
    void SetUp() override {
        // An empty path means the temporary home was not made; stopping here keeps mkdir from
        // running on a path relative to the working directory.
        ASSERT_FALSE(home.path().empty());
        parent = home / ".corvane_networks";
        logDir = parent + "/quexa/";
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    }

    // The usual contents: logs that go, and files that must not.
    void plantLogs() {
        // Expected members: the regular, visible .log and .old files in logDir.
        writeFile(logDir + "qxsvc.log", "service log line\n");
        writeFile(logDir + "qxui.old", "older controller log\n");
        // Each of these must stay out of the archive: a non-log name, a hidden name, a directory,
        // a symlink and a FIFO, all in logDir.
        writeFile(logDir + "notes.txt", "not a log\n");
        writeFile(logDir + ".hidden.log", "hidden\n");
        ASSERT_EQ(mkdir((logDir + "dir.log").c_str(), 0700), 0);
        // The link's target lies outside logDir and has a distinctive text, so following the link
        // would show up as an extra member.
        writeFile(home / "elsewhere", "SECRET-BEHIND-A-LINK\n");
        ASSERT_EQ(symlink((home / "elsewhere").c_str(), (logDir + "link.log").c_str()), 0);
        // Opening a FIFO for reading blocks until a writer appears, so an upload that opened this
        // entry would hang here.
        ASSERT_EQ(mkfifo((logDir + "pipe.log").c_str(), 0600), 0);
        // In the parent, dsSentrel1.log is expected in the archive and other.log is not.
        writeFile(parent + "/dsSentrel1.log", "endpoint check log\n");
        writeFile(parent + "/other.log", "not the endpoint check's\n");
    }

    // Points the client at the gateway, pins its SHA-256 certificate hash and gives it a DSID
    // cookie; every upload() call goes through this.
    void prepare(QX_DSClient& client, SigninGateway& gw) {
        client.setUrl(gw.url().c_str());
        client.setCertHash(gw.sha256().c_str());
        client.setCookies("DSID=abc; path=/; secure");
    }

    // Each call makes its own client, so the two-thread test shares only the gateway and logDir
    // between uploads.
    int upload(SigninGateway& gw) {
        QX_DSClient client;
        prepare(client, gw);
        return signin::uploadLogDirectory(client, logDir);
    }

    // The upload request the gateway received (kNull when none came).
    static Json uploaded(SigninGateway& gw) {
        for (const Recorded& r : gw.requests())
            if (r.method == "POST") return r.upload;
        return Json();
    }

    // Nothing but what the test made: no archive or work directory left.
    void expectNothingLeft() {
        std::vector<std::string> left = entries(logDir);
        for (const std::string& n : left) {
            EXPECT_EQ(n.find(".qxzip-"), std::string::npos) << n;
            EXPECT_NE(n, "qx.zip");
        }
    }

    qxtest::TempDir home{"qxupload"};
    std::string parent, logDir;
};

TEST_F(LogUpload, SendsTheUsersOwnRegularLogFilesAsOneMultipartArchive) {
    ASSERT_NO_FATAL_FAILURE(plantLogs());
    SigninGateway gw("plain", {"dsid=abc"});
    ASSERT_TRUE(gw.started());
    EXPECT_EQ(upload(gw), kQxUploadDone);

    std::vector<Recorded> reqs = gw.requests();
    // Exactly two requests, the size query first and then the POST; any retry or extra request
    // fails here.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].line(), std::string("GET ") + kSizeTarget);
    EXPECT_EQ(reqs[1].line(), std::string("POST ") + kUploadTarget);
    // conn identifies the connection on which the gateway saw each request.
    EXPECT_NE(reqs[0].conn, reqs[1].conn) << "the size query has a connection of its own";
    for (const Recorded& r : reqs) EXPECT_EQ(r.cookie("DSID"), "abc");
    EXPECT_EQ(reqs[1].header("Content-type"), "multipart/form-data, boundary=0xKhTmLbOuNdArY");

    const Json& up = reqs[1].upload;
    // The declared Content-Length must equal the bytes the gateway actually received.
    EXPECT_EQ(up["declared_length"].number, up["received"].number);
    EXPECT_EQ(up["preamble"].text, "\r\n\r\n\r\n");
    EXPECT_NE(up["part_header"].text.find("name=\"uploaded_file\"; filename=\"qx.zip\""),
              std::string::npos);
    EXPECT_NE(up["part_header"].text.find("Content-Type: application/octet-stream"),
              std::string::npos);
    EXPECT_TRUE(up["trailer_ok"].boolean);
    ASSERT_TRUE(up["zip_ok"].boolean);
    // Only qxsvc.log, qxui.old and the parent's dsSentrel1.log: the hidden, non-log, directory,
    // link, pipe and other.log entries are all absent.
    EXPECT_EQ(memberNames(up),
              (std::set<std::string>{"dsSentrel1.log", "qxsvc.log", "qxui.old"}));
    EXPECT_EQ(memberText(up, "qxsvc.log"), "service log line\n");
    EXPECT_EQ(memberText(up, "qxui.old"), "older controller log\n");
    EXPECT_EQ(memberText(up, "dsSentrel1.log"), "endpoint check log\n");
    expectNothingLeft();
}

TEST_F(LogUpload, AnswersToTheSizeQueryThatAreNotAPlainPositiveNumberPermitNoUpload) {
    writeFile(logDir + "qxsvc.log", "x\n");
    // Signs, a hex prefix, trailing letters, zero and an empty answer are all refused. Each answer
    // gets a new gateway, and only the GET is recorded, so the refusal comes before any archive is
    // sent.
    for (const char* answer : {"0", "abc", "-5", "+3", "0x10", "12abc", ""}) {
        SigninGateway gw("plain", {"dsid=abc", std::string("upload_max=") + answer});
        ASSERT_TRUE(gw.started());
        EXPECT_EQ(upload(gw), kQxUploadNotPermitted) << "'" << answer << "'";
        EXPECT_EQ(gw.lines(), std::vector<std::string>{std::string("GET ") + kSizeTarget});
    }
    expectNothingLeft();
}

TEST_F(LogUpload, SizeQueryReadsPlainDecimals) {
    struct Row {
        const char* body;
        unsigned int mib;
    } const rows[] = {
        {"7", 7},          {" 12 \r\n", 12},     {"4294967295", 4294967295u},
        {"99999999999", 4294967295u},            {"-1", 0},
        {"1.5", 0},        {"", 0},              {nullptr, 0},
        {"1 2", 0},        {"007", 7},
    };
    // Blanks and CRLF around the digits are allowed, and "007" reads as decimal 7. A value above
    // 4294967295 is clamped to that value; any other text, and null, gives 0.
    for (const Row& r : rows)
        EXPECT_EQ(DSClient::parseUploadMegabytes(r.body), r.mib) << (r.body ? r.body : "null");
}

TEST_F(LogUpload, AnArchiveOfExactlyTheMaximumGoesAndOneByteMoreIsRefused) {
    // A log whose archive is exactly 1 MiB: zip's overhead depends a little
    // on the size, so the log's size is adjusted until it fits.
    const std::string name = logDir + "a.log";
    const long long kMiB = 1048576;
    // Start 400 bytes under 1 MiB to leave room for the zip headers. Each later round adds the
    // shortfall: an archive of 1048500 bytes grows the log by 76. Noise is stored uncompressed, so
    // the archive grows about byte for byte.
    long long logSize = kMiB - 400, archiveSize = 0;
    {
        SigninGateway gw("plain", {"dsid=abc"});
        ASSERT_TRUE(gw.started());
        for (int round = 0; round < 5 && archiveSize != kMiB; ++round) {
            // archiveSize is zero only before the first round, which keeps the initial guess.
            if (archiveSize) logSize += kMiB - archiveSize;
            writeFile(name, noise(static_cast<size_t>(logSize), 7));
            ASSERT_EQ(upload(gw), kQxUploadDone);
            Json last;
            // The same gateway records every round, so the last POST is this round's upload.
            for (const Recorded& r : gw.requests())
                if (r.method == "POST") last = r.upload;
            archiveSize = static_cast<long long>(last["size"].number);
        }
        ASSERT_EQ(archiveSize, kMiB);
    }
    {
        // upload_max sets the gateway's answer to the size query. At 1 MiB the archive exactly
        // equals the limit and is still sent.
        SigninGateway gw("plain", {"dsid=abc", "upload_max=1"});
        ASSERT_TRUE(gw.started());
        EXPECT_EQ(upload(gw), kQxUploadDone);
        EXPECT_EQ(uploaded(gw)["size"].number, kMiB);
    }
    // The same seed gives the same bytes plus one, so the archive is one byte over the limit and
    // is refused before any POST.
    writeFile(name, noise(static_cast<size_t>(logSize), 7) + "x");
    {
        SigninGateway gw("plain", {"dsid=abc", "upload_max=1"});
        ASSERT_TRUE(gw.started());
        EXPECT_EQ(upload(gw), kQxUploadTooLarge);
        EXPECT_EQ(gw.lines(), std::vector<std::string>{std::string("GET ") + kSizeTarget});
    }
    expectNothingLeft();
}

TEST_F(LogUpload, AnyAnswerStatusCountsAsDoneAndASilentGatewayFailsAfterTheBudget) {
    writeFile(logDir + "qxsvc.log", "x\n");
    {
        // A 500 answer still counts as done; only a missing answer counts as failed.
        SigninGateway gw("plain", {"dsid=abc", "upload_status=500"});
        ASSERT_TRUE(gw.started());
        EXPECT_EQ(upload(gw), kQxUploadDone);
    }
    SigninGateway gw("plain", {"dsid=abc", "upload_answer=silent"});
    ASSERT_TRUE(gw.started());
    // Shortens the wait for the upload's answer to 2 s. It is set to 0 again right after the call,
    // before any check can stop the test.
    signin::setUploadAnswerSecondsForTesting(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(upload(gw), kQxUploadFailed);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signin::setUploadAnswerSecondsForTesting(0);
    // At least 1.5 s shows the upload waited for roughly the budget, with slack for timer
    // granularity; under 20 s shows the wait ended on the budget.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 20) << "the wait for the answer has a budget";
    EXPECT_TRUE(uploaded(gw)["zip_ok"].boolean) << "the archive went out whole";
    expectNothingLeft();
}

TEST_F(LogUpload, OnlyTheSessionCookieIsSentAndWithoutOneNothingIs) {
    writeFile(logDir + "qxsvc.log", "x\n");
    SigninGateway gw("plain", {"dsid=abc"});
    ASSERT_TRUE(gw.started());
    // uploadLogsFrom takes host:port and the gateway's MD5 pin instead of a prepared client.
    std::string host = "127.0.0.1:" + std::to_string(gw.port());
    std::string pin = gw.md5();
    // Only DSID is sent from a cookie string that has other cookies around it.
    EXPECT_EQ(signin::uploadLogsFrom(logDir, host.c_str(), pin.c_str(),
                                     "a=1; DSID=abc; b=2", nullptr, -1, nullptr, nullptr, nullptr),
              kQxUploadDone);
    std::vector<Recorded> reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const Recorded& r : reqs) {
        EXPECT_EQ(r.cookies, (std::map<std::string, std::string>{{"DSID", "abc"}}));
        EXPECT_EQ(r.header("Cookie").find("a=1"), std::string::npos);
    }

    struct Row {
        const char* cookies;
        int result;
    } const rows[] = {
        {"a=1; b=2", kQxUploadNoSession},
        {"XDSID=abc", kQxUploadNoSession},
        {"DSID=; a=1", kQxUploadNoSession},
        {nullptr, kQxUploadNoMaximum},  // nothing to open the session with
    };
    for (const Row& r : rows)
        EXPECT_EQ(signin::uploadLogsFrom(logDir, host.c_str(), pin.c_str(), r.cookies, nullptr,
                                         -1, nullptr, nullptr, nullptr),
                  r.result)
            << (r.cookies ? r.cookies : "null");
    // A null host or a null pin is refused before any request is made.
    EXPECT_EQ(signin::uploadLogsFrom(logDir, nullptr, pin.c_str(), "DSID=abc", nullptr, -1,
                                     nullptr, nullptr, nullptr),
              kQxUploadNoHostOrPin);
    EXPECT_EQ(signin::uploadLogsFrom(logDir, host.c_str(), nullptr, "DSID=abc", nullptr, -1,
                                     nullptr, nullptr, nullptr),
              kQxUploadNoHostOrPin);
    // The count is still the two requests from the first call.
    EXPECT_EQ(gw.requests().size(), 2u) << "none of these reached the gateway";
}

TEST_F(LogUpload, CookieTextKeepsOnlyTheDsidValue) {
    struct Row {
        const char* cookies;
        const char* text;  // null: refused
    } const rows[] = {
        {"DSID=abc", "DSID=abc; path=/; secure"},
        {"x=1; DSID=abc; y=2", "DSID=abc; path=/; secure"},
        {"DSID=abc def", "DSID=abc; path=/; secure"},
        {"XDSID=1; DSID=2", "DSID=2; path=/; secure"},
        {"XDSID=1", nullptr},
        {"DSID=", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Row& r : rows) {
        std::string text;
        // The text is built from the first cookie whose name is exactly DSID. Its value stops at a
        // blank, so "abc def" becomes "abc", and XDSID is ignored.
        bool ok = signin::uploadCookieText(r.cookies, &text);
        EXPECT_EQ(ok, r.text != nullptr) << (r.cookies ? r.cookies : "null");
        if (ok && r.text) {
            EXPECT_EQ(text, r.text);
        }
    }
    // A value one byte longer than kMaxDsidBytes is refused.
    std::string huge = "DSID=" + std::string(signin::kMaxDsidBytes + 1, 'a'), text;
    EXPECT_FALSE(signin::uploadCookieText(huge.c_str(), &text));
}

TEST_F(LogUpload, TwoUploadsAtOnceEachSendAWholeArchiveOfTheirOwn) {
    ASSERT_NO_FATAL_FAILURE(plantLogs());
    // 3 << 20 is 3145728 bytes of noise, which makes each archive large and makes it more likely
    // the two uploads overlap in time.
    writeFile(logDir + "big.log", noise(3 << 20, 5));
    SigninGateway gw("plain", {"dsid=abc"});
    ASSERT_TRUE(gw.started());
    // -1 marks a result that was never written.
    int results[2] = {-1, -1};
    // This thread and the main thread upload the same logDir at once, each through its own client.
    std::thread other([&] { results[1] = upload(gw); });
    results[0] = upload(gw);
    other.join();
    EXPECT_EQ(results[0], kQxUploadDone);
    EXPECT_EQ(results[1], kQxUploadDone);
    int posts = 0;
    for (const Recorded& r : gw.requests()) {
        if (r.method != "POST") continue;
        ++posts;
        EXPECT_TRUE(r.upload["zip_ok"].boolean);
        EXPECT_EQ(memberNames(r.upload), (std::set<std::string>{"big.log", "dsSentrel1.log",
                                                                "qxsvc.log", "qxui.old"}));
    }
    // Each of the two POSTs carried a whole, valid archive with the full member set.
    EXPECT_EQ(posts, 2);
    expectNothingLeft();
}

TEST_F(LogUpload, NoLogFilesOrNoDirectoryMeansNoArchive) {
    SigninGateway gw("plain", {"dsid=abc"});
    ASSERT_TRUE(gw.started());
    // The only file has a non-log name, so there is nothing to archive.
    writeFile(logDir + "notes.txt", "x\n");
    EXPECT_EQ(upload(gw), kQxUploadNoArchive);
    QX_DSClient client;
    prepare(client, gw);
    // A directory that does not exist gives the same result.
    EXPECT_EQ(signin::uploadLogDirectory(client, home / "missing/"), kQxUploadNoArchive);
    // Neither call sent a POST; whether a size query went out is not checked.
    for (const Recorded& r : gw.requests()) EXPECT_NE(r.method, "POST");
    expectNothingLeft();
}

TEST_F(LogUpload, UploadStepsRefuseWhatTheyCannotSend) {
    SigninGateway gw("plain", {"dsid=abc"});
    ASSERT_TRUE(gw.started());
    QX_DSClient client;
    prepare(client, gw);
    // A file name with a path separator, a zero size and a null component name are each refused,
    // and none of them reaches the gateway.
    EXPECT_FALSE(client.startLogUpload(10, "Quexa", nullptr, "logs/qx.zip", true, nullptr));
    EXPECT_FALSE(client.startLogUpload(0, "Quexa", nullptr, "qx.zip", true, nullptr));
    EXPECT_FALSE(client.startLogUpload(10, nullptr, nullptr, "qx.zip", true, nullptr));
    EXPECT_TRUE(gw.requests().empty());
    unsigned int sent = 0;
    // Continuing without a started upload returns 22 and sends nothing.
    EXPECT_EQ(client.continueLogUpload(nullptr, 0, &sent), 22);
    int status = 0;
    // A null status is refused. With a status, the call is still refused because no upload was
    // started.
    EXPECT_FALSE(client.finishLogUpload(nullptr, nullptr, 1));
    EXPECT_FALSE(client.finishLogUpload(&status, nullptr, 1)) << "nothing was started";
    // A null output for the maximum is refused.
    EXPECT_FALSE(client.getMaxLogUploadSize(nullptr));
}

TEST(LogNames, TheShellPatternsOfTheUpload) {
    struct Row {
        const char* name;
        bool inParent;
        bool taken;
    } const rows[] = {
        {"qxsvc.log", false, true},      {"qxsvc.old", false, true},
        {"x.log", false, true},          {".log", false, false},
        {".x.log", false, false},        {"log", false, false},
        {"qx.zip", false, false},        {"a.log.gz", false, false},
        {"dsSentrel1.log", true, true},  {"dsSentrellog", true, true},
        {"dsSentrelog", true, false},    {"xdsSentrel.log", true, false},
        {"qxsvc.log", true, false},
    };
    // In logDir, a name is taken only if it is not hidden and has something before ".log" or
    // ".old". In the parent, it must start with "dsSentrel" and end in "log", with possibly
    // nothing between, so "dsSentrellog" is taken but "dsSentrelog" is not.
    for (const Row& r : rows)
        EXPECT_EQ(signin::isUploadableLogName(r.name, r.inParent), r.taken)
            << r.name << (r.inParent ? " (parent)" : "");
}

}  // namespace
