// The sign-in client's own cost, in the same run as its baselines:
// - a whole plain sign-in against the sign-in test gateway next to the
//   same three HTTPS requests sent bare through DSInet to the same gateway
//   (the state machine's cost is small next to TLS): at most 1.2 times;
// - the scanners of the realm list, the role list and the parameters page
//   over a 1 MiB page next to one memmem pass counting the entry marker
//   over the same bytes: at most 3 times each. They must allocate nothing
//   once their output vector has grown.
//
// Usage: signin_bench [--smoke] [benchmark flags]. --smoke runs every case
// briefly, still checks the allocations and the gateway's connection
// count, and prints the ratios without holding them to their targets.
// Each ratio is printed as "RATIO signin_bench <case> <value> <=<target>".
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "signin/dsclient.h"
#include "signin/page_scan.h"
#include "signin/tests/signin_gateway.h"
#include "web/dsinet.h"

#include "alloc_counter.h"
#include "bench_run.h"

namespace {

constexpr size_t kPageBytes = 1 << 20;
constexpr int kSigninRequests = 3;  // sign-in URL, welcome page, login

signintest::SigninGateway* g_gateway = nullptr;
bool g_allocFailed = false;

// --- sign-in against the gateway ------------------------------------------

void BM_SignIn(benchmark::State& state) {
    for (auto _ : state) {
        DSClient client(g_gateway->url().c_str(), 0u, false);
        client.setCertHash(g_gateway->sha256().c_str());
        if (client.authenticate("alice", "s3cret", "Users", nullptr) != 0) {
            state.SkipWithError("sign-in failed");
            break;
        }
    }
    // One "byte" per request: the rate is requests per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSigninRequests);
}

// The same requests, the same calls per answer, one connection opened.
void BM_BareRequests(benchmark::State& state) {
    const std::string welcome = "/tovo-na/auth/url_default/welcome.cgi";
    const std::string login = "/tovo-na/auth/url_default/login.cgi";
    const char body[] = "username=alice&password=s3cret&realm=Users";
    DSUrl url(g_gateway->url().c_str());
    for (auto _ : state) {
        DSInet inet(DSClient::kUserAgent, false);
        inet.setCertHash(g_gateway->sha256().c_str());
        if (inet.open(url, nullptr, 0, 0, 30) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (const std::string* path : {static_cast<const std::string*>(nullptr), &welcome,
                                        &login}) {
            const bool post = path == &login;
            int status = 0;
            char* location[1];
            int count = 1;
            DSStr page, jar;
            if (inet.httpSendRequest(post ? "POST" : "GET", path ? path->c_str() : "/", "1.0",
                                     nullptr, 0, nullptr, nullptr, post ? body : nullptr,
                                     post ? static_cast<int>(sizeof(body) - 1) : 0) != 0 ||
                inet.httpGetResponseCode(&status) != 0 ||
                inet.httpGetResponseHeaders("location", location, count) != 0 ||
                inet.httpRecvResponse(page) != 0 || inet.httpGetCookie(nullptr, nullptr, jar)) {
                state.SkipWithError("request failed");
                break;
            }
        }
        inet.close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSigninRequests);
}

// --- page scanning ---------------------------------------------------------

// A page of about kPageBytes: head, entries numbered from 0, tail.
std::string buildPage(const char* head, const char* entry, const char* tail) {
    std::string page = head;
    char line[256];
    for (int i = 0; page.size() < kPageBytes; ++i) {
        snprintf(line, sizeof(line), entry, i, i);
        page += line;
    }
    return page + tail;
}

const std::string& rolesPage() {
    static const std::string page = buildPage(
        "<div id=\"div_SelectRole\"><table>\n",
        "<tr><td><a href=\"login.cgi?loginmode=mode_selectRole&role=r%d\">Role %d</a></td></tr>\n",
        "</table></div>");
    return page;
}

const std::string& realmsPage() {
    static const std::string page =
        buildPage("<form name=\"frmLogin\"><select name=\"realm\" size=\"1\">\n",
                  "<option value=\"Realm%d\">Realm %d</option>\n", "</select></form>");
    return page;
}

const std::string& paramsPage() {
    static const std::string page =
        buildPage("<APPLET id=Params>\n", "<PARAM NAME=\"Name%d\" VALUE=\"Value%d\">\n",
                  "</APPLET>");
    return page;
}

size_t countMarker(const std::string& page, const char* marker) {
    const size_t n = strlen(marker);
    size_t count = 0;
    const char* p = page.data();
    const char* end = p + page.size();
    while (const void* hit = memmem(p, static_cast<size_t>(end - p), marker, n)) {
        ++count;
        p = static_cast<const char*>(hit) + n;
    }
    return count;
}

void memmemPass(benchmark::State& state, const std::string& page, const char* marker) {
    for (auto _ : state) benchmark::DoNotOptimize(countMarker(page, marker));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
}

// Runs `scan` over the page; every pass after the first must allocate
// nothing.
template <typename Scan>
void scanPass(benchmark::State& state, const char* name, const std::string& page, Scan scan) {
    scan();
    unsigned long before = g_allocs.load();
    for (auto _ : state) scan();
    if (g_allocs.load() != before) {
        fprintf(stderr, "%s allocated %lu times while scanning\n", name,
                g_allocs.load() - before);
        g_allocFailed = true;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.size()));
}

void BM_RolesMemmem(benchmark::State& s) { memmemPass(s, rolesPage(), "login.cgi?"); }
void BM_RolesScan(benchmark::State& s) {
    std::vector<signin::RoleEntry> out;
    scanPass(s, "roles", rolesPage(), [&] {
        out.clear();
        signin::scanRoles(rolesPage().data(), rolesPage().size(), out);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_RealmsMemmem(benchmark::State& s) { memmemPass(s, realmsPage(), "value=\""); }
void BM_RealmsScan(benchmark::State& s) {
    std::vector<signin::Span> out;
    scanPass(s, "realms", realmsPage(), [&] {
        out.clear();
        signin::scanRealms(realmsPage().data(), realmsPage().size(), out);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_ParamsMemmem(benchmark::State& s) { memmemPass(s, paramsPage(), "<PARAM NAME=\""); }
void BM_ParamsScan(benchmark::State& s) {
    std::string page = paramsPage();
    std::vector<signin::ParamEntry> out;
    scanPass(s, "parameters", page, [&] {
        // The page as it arrives each time: normalising rewrites it.
        memcpy(&page[0], paramsPage().data(), page.size());
        signin::normalizeParameterPage(&page[0], page.size());
        out.clear();
        signin::scanParameters(page.data(), page.size(), out);
        benchmark::DoNotOptimize(out.data());
    });
}

struct Case {
    const char* name;   // as printed in the RATIO line
    const char* rival;  // benchmark measured
    const char* base;   // its baseline
    double target;      // at most this many times the baseline's time
};

const Case kCases[] = {
    {"signin_vs_bare_https", "BM_SignIn", "BM_BareRequests", 1.2},
    {"roles_scan_vs_memmem", "BM_RolesScan", "BM_RolesMemmem", 3.0},
    {"realms_scan_vs_memmem", "BM_RealmsScan", "BM_RealmsMemmem", 3.0},
    {"params_scan_vs_memmem", "BM_ParamsScan", "BM_ParamsMemmem", 3.0},
};

void registerAll(bool smoke) {
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
        double seconds;
    };
    const Entry entries[] = {
        {"BM_SignIn", BM_SignIn, 0.5},           {"BM_BareRequests", BM_BareRequests, 0.5},
        {"BM_RolesScan", BM_RolesScan, 0.2},     {"BM_RolesMemmem", BM_RolesMemmem, 0.2},
        {"BM_RealmsScan", BM_RealmsScan, 0.2},   {"BM_RealmsMemmem", BM_RealmsMemmem, 0.2},
        {"BM_ParamsScan", BM_ParamsScan, 0.2},   {"BM_ParamsMemmem", BM_ParamsMemmem, 0.2},
    };
    for (const Entry& e : entries)
        benchmark::RegisterBenchmark(e.name, e.fn)
            ->MinTime(smoke ? 0.02 : e.seconds)
            ->UseRealTime();
}

int runWithGateway(qxbench::BenchRun& run) {
    signintest::SigninGateway gateway;
    if (!gateway.started()) {
        fprintf(stderr, "the sign-in test gateway did not start\n");
        return 1;
    }
    g_gateway = &gateway;

    // One sign-in takes exactly one TLS connection per request: no extra
    // reconnects hide in the state machine.
    {
        DSClient client(gateway.url().c_str(), 0u, false);
        client.setCertHash(gateway.sha256().c_str());
        int code = client.authenticate("alice", "s3cret", "Users", nullptr);
        if (code != 0 || gateway.connections() != kSigninRequests) {
            fprintf(stderr, "sign-in gave %d over %d connections (want 0 over %d)\n", code,
                    gateway.connections(), kSigninRequests);
            return 1;
        }
    }

    registerAll(run.smoke());
    if (!run.execute())
        return 1;
    // Time of the rival over time of the baseline.
    for (const Case& c : kCases)
        run.speedRatio(c.name, c.base, c.rival, "<=", c.target);
    const int status = run.finish();
    return g_allocFailed ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    qxbench::BenchRun run("signin_bench", argc, argv, {0.2, 7, true});
    const int status = runWithGateway(run);
    // A wait for the gateway that ran out (its start, its end) is a
    // GoogleTest failure outside any test, printed where it happened.
    return ::testing::UnitTest::GetInstance()->Failed() ? 1 : status;
}
