// The controller's entry: options, sign-in, the gateway's address, the
// service found or started, and one QXUI session; plus the commands that
// other Java threads run against what the entry set up (stop the service,
// sign out of the gateway, upload the logs).
//
// Inside the Java process nothing here ends the process: every failure to
// start becomes state 8 with its QxuiError and the entry's result.
#include "controller/qxapp.h"

#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "controller/guistate.h"
#include "controller/qxapp_options.h"
#include "controller/qxui.h"
#include "controller/service_busy.h"
#include "controller/service_end.h"
#include "controller/service_process.h"
#include "controller/service_reaper.h"
#include "controller/session_values.h"
#include "foundation/log.h"
#include "foundation/name_lookup.h"
#include "foundation/stop_request.h"
#include "foundation/text_escape.h"
#include "signin/failure_text.h"
#include "signin/log_archive.h"
#include "signin/option_values.h"
#include "signin/qxcommon.h"

// The parameter block's values (signin/qxcommon.h); the entry takes them
// over at once.
char* g_cookies = nullptr;
char* g_host = nullptr;
char* g_cert_hash = nullptr;

int g_qxsvc_log_level = 0;
int g_qxui_log_level = 0;

namespace {

const char kTag[] = "qxapp";
constexpr int kServiceEndWaitMs = 5000;

// Set by the proxy-credentials hook on the thread whose sign-in asked.
thread_local bool g_proxy_auth_needed = false;

// One entry at a time in the process.
std::atomic<bool> g_main_running{false};

// Sign-out while the entry signs in: the session that sign-in creates is
// signed out by the entry once it exists (guarded by g_signin_lock).
std::mutex g_signin_lock;
bool g_signing_in = false;
bool g_signout_pending = false;

struct RunningGuard {
    bool acquired;
    RunningGuard() : acquired(!g_main_running.exchange(true)) {}
    ~RunningGuard() {
        if (acquired) g_main_running.store(false);
    }
};

void openLogOnce() {
    // Created once per process: Java threads may be logging through it
    // while a later entry runs, so it is never replaced.
    static std::once_flag once;
    std::call_once(once, [] {
        DSLogSetDefault(DSLogCreate("Corvane Networks", "Quexa", "qxui"));
        assert(DSLogGetDefault() != nullptr && "DSLogGetDefault() != __null");
        DSLog* log = DSLogGetDefault();
        DSLogSetLevel(log, g_qxui_log_level);
        DSLogSetEnabled(log, 1);
        DSLogSetLogDir(log, ".corvane_networks/quexa/");
        DSLogOpen(log);
    });
}

int failStart(int code) {
    qxgui_report_end(kGuiStateError, code);
    return code;
}

int usageFailure() {
    fputs(qxapp::usageText().c_str(), stdout);
    fflush(stdout);
    DS_LOG(kTag, 10, "%s", qxapp::shortUsageText().c_str());
    return failStart(kQxuiErrUsage);
}

// Takes a parameter-block global over: its value, and the global freed.
std::optional<std::string> takeGlobal(char** global) {
    if (!*global) return std::nullopt;
    std::string value(*global);
    explicit_bzero(*global, strlen(*global));
    free(*global);
    *global = nullptr;
    return value;
}

std::optional<std::string> takeHeapText(char* text) {
    if (!text) return std::nullopt;
    std::string value(text);
    explicit_bzero(text, strlen(text));
    free(text);
    return value;
}

const char* textOf(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// What one start works with.
struct Start {
    qxapp::Options o;
    std::string hostIp;
};

// completeOptions' result when the user signed out while the password
// prompt waited: state 7 is reported, and the entry returns 0 as after a
// sign-out during the sign-in.
constexpr int kSignedOutAtPrompt = 1;

// From here to the sign-in's end a sign-out is one during the sign-in: it
// returns 0 and signs out only what this start signs in, never the values
// of the session before. (A sign-out kept already stays kept.)
void beginSignInPhase() {
    std::lock_guard<std::mutex> lock(g_signin_lock);
    g_signing_in = true;
}

// For its lifetime a sign-out ends every wait of the entry's thread at
// once, as a stop signal ends the command-line client's: the name lookup,
// and the sign-in's connect, proxy exchange, TLS handshake, requests and
// answers (each then fails with ECANCELED). The doorbell, open meanwhile,
// is what the sign-out rings; its flag (qxuiStopRequested) ends a wait
// that has not begun. Only this thread's waits see it: nothing is raised
// for the process, so other Java threads (a log upload) go on, and
// nothing is left behind for the next start.
class SignInStop {
public:
    SignInStop() : m_open(qxuiDoorbellOpen(&m_doorbell)) {
        if (!m_open)
            DS_LOG(kTag, 10, "a sign-out ends the sign-in's waits only between them");
        m_stop.emplace(&qxuiStopRequested, m_open ? m_doorbell : -1);
    }
    ~SignInStop() {
        m_stop.reset();
        if (m_open) qxuiDoorbellClose();
    }
    SignInStop(SignInStop const&) = delete;
    SignInStop& operator=(SignInStop const&) = delete;

private:
    int m_doorbell = -1;
    bool m_open;
    std::optional<DsThreadStop> m_stop;
};

// Ends the sign-in phase on every way out of the entry.
struct SignInPhaseEnd {
    ~SignInPhaseEnd() {
        std::lock_guard<std::mutex> lock(g_signin_lock);
        g_signing_in = false;
        g_signout_pending = false;
    }
};

// Asks for the password on standard input (a person, or the Java side,
// answers there). The wait ends with a line, the end of the input, a
// sign-out (the doorbell, session_values.h, open for the prompt's time, is
// what the sign-out rings) or, on a terminal, a stop signal, which the
// prompt has passed on to the JVM's own handling once echo was back. False
// for a sign-out or a stop: the user asked for the end, no failure.
bool askForPassword(std::optional<std::string>* password) {
    beginSignInPhase();
    int doorbell = -1;
    bool open = qxuiDoorbellOpen(&doorbell);
    if (!open) DS_LOG(kTag, 10, "the password prompt cannot be ended by a sign-out");
    // A sign-out before the doorbell was open rang nothing: its flag tells.
    bool cancelled = qxuiStopRequested();
    if (!cancelled) {
        PromptFailure why;
        char* answer = promptForPasswordUnlessCancelled(open ? doorbell : -1, &cancelled, &why);
        if (why == PromptFailure::kStopped) cancelled = true;
        *password = takeHeapText(answer);
        // No password: the start fails with the usage; this says why.
        const std::string sentence = promptFailureSentence(why, "password");
        if (!sentence.empty()) fprintf(stderr, "qxapp> %s\n", sentence.c_str());
    }
    if (open) qxuiDoorbellClose();
    return !cancelled;
}

// The parameter block, the certificate file and the password prompt, then
// whether the start has all it needs. 0, a QxuiError (state reported) or
// kSignedOutAtPrompt.
int completeOptions(qxapp::Options& o) {
    if (o.readStdinBlock) {
        fputs("reading form stdin .. \n", stdout);
        fflush(stdout);
        readParamsFromStdin();  // an incomplete block leaves what it gave
        std::optional<std::string> host = takeGlobal(&g_host);
        std::optional<std::string> cookies = takeGlobal(&g_cookies);
        std::optional<std::string> pin = takeGlobal(&g_cert_hash);
        if (o.hostSource == qxapp::Source::kStdinBlock) o.host = host;
        if (o.cookiesSource == qxapp::Source::kStdinBlock) o.cookies = cookies;
        if (o.pinSource == qxapp::Source::kStdinBlock && pin) {
            std::string normal;
            if (!signin::normalizePin(*pin, &normal)) {
                fputs("qxapp> Invalid certificate hash: 32 or 64 hexadecimal digits\n", stderr);
                return usageFailure();
            }
            o.pin = normal;
        }
    }
    if (o.pinSource == qxapp::Source::kFile) {
        o.pin = takeHeapText(computeCertHash(o.certificateFile.c_str()));
        if (!o.pin) {
            DS_LOG(kTag, 10, "the certificate file cannot be used");
            return failStart(kQxuiErrUsage);
        }
    }
    if (!o.password && !o.cookies && o.user) {
        // A person (or the Java side) answers on standard input. A start
        // with a cookie signs nothing in and asks for nothing, nor does one
        // without a user (a parameter block without its cookie), which
        // cannot sign in: its standard input may stay open for ever.
        if (!askForPassword(&o.password)) {
            DS_LOG(kTag, 30, "signed out or stopped during the password prompt");
            qxgui_report_end(kGuiStateDisconnected, -1);
            return kSignedOutAtPrompt;
        }
    }
    if (!o.host || !(o.cookies || (o.user && o.password))) return usageFailure();
    if (!o.pin) {
        // No pin, no connection: the gateway could not be told from another.
        fputs("qxapp> No certificate: give the gateway's certificate file or its hash\n", stderr);
        DS_LOG(kTag, 10, "no certificate pin: no sign-in");
        return usageFailure();
    }
    if (o.cookies && o.cookies->size() > kQxuiMaxCookieBytes) {
        DS_LOG(kTag, 10, "cookie of %zu bytes refused", o.cookies->size());
        return failStart(kQxuiErrUsage);
    }
    return 0;
}

// The gateway's first IPv4 address, dotted. The lookup is given up after
// kDsLookupSeconds, and at once on a sign-out.
bool resolveHost(const std::string& host, std::string* ip) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int rc;
    {
        SignInStop stop;
        rc = DsLookUp(host.c_str(), nullptr, &hints, &found);
    }
    if (rc != 0 || !found) {
        if (found) freeaddrinfo(found);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    bool ok = inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (ok) *ip = text;
    return ok;
}

QxSessionValues sessionValues(const Start& s) {
    QxSessionValues v;
    v.cookies = s.o.cookies;
    v.certHash = s.o.pin;
    v.hostIp = s.hostIp;
    v.proxy = s.o.proxy;
    v.proxyPort = s.o.proxyPort;
    v.proxyUser = s.o.proxyUser;
    v.proxyPassword = s.o.proxyPassword;
    v.proxyDomain = s.o.proxyDomain;
    return v;
}

int signOutValues(QxSessionValues const& v) {
    if (!v.hostIp || !v.certHash || !v.cookies) return -2;
    return qx_signout(v.hostIp->c_str(), v.certHash->c_str(), v.cookies->c_str(),
                      textOf(v.proxy), v.proxyPort, textOf(v.proxyUser), textOf(v.proxyPassword),
                      textOf(v.proxyDomain));
}

// Where the pin of a start that signs in came from, as the cause line of
// a certificate that does not match it says.
const char kPinOfTheCertificateFile[] = "of the certificate file";

// Signs in (g_signing_in is set); 0 with the cookie text in s.o.cookies,
// or a QxuiError (state reported). A sign-out ends the sign-in at once
// (SignInStop): then 0 without a cookie, nothing printed, and the caller
// reports the stop. A sign-out that came after the sign-in had succeeded
// signs the new session out.
int signIn(Start& s) {
    const qxapp::Options& o = s.o;
    std::string url = o.signInUrl ? *o.signInUrl : "https://" + *o.host + "/";
    QX_DSClient client(url.c_str(), 0, false);
    DSUrl& where = client.setUrl(nullptr);
    const std::string target = where.getHost() ? where.getHost() : "";
    const int targetPort = where.getPort();
    client.setCertHash(o.pin->c_str());
    qx_set_proxy(&client, textOf(o.proxy), o.proxyPort, textOf(o.proxyDomain),
                 textOf(o.proxyUser), textOf(o.proxyPassword));
    client.inet().setUserAgent("DSClient; Linux");
    g_proxy_auth_needed = false;
    int e;
    {
        SignInStop stop;
        e = client.authenticate(textOf(o.user), textOf(o.password), textOf(o.realm), nullptr);
    }
    bool signOutNow;
    {
        std::lock_guard<std::mutex> lock(g_signin_lock);
        g_signing_in = false;
        signOutNow = g_signout_pending;
        g_signout_pending = false;
        if (e == 0) {
            DSStr cookies = client.cookies();
            s.o.cookies = std::string(cookies.c_str(), cookies.length());
            qxsessionStore(sessionValues(s));
        }
    }
    if (e != 0 && qxuiStopRequested()) {
        // What the sign-out ended is no failure of the gateway's.
        DS_LOG(kTag, 30, "signed out during the sign-in (it ended with code %d)", e);
        return 0;
    }
    if (e != 0) {
        DS_LOG(kTag, 10, "Failed to connect/authenticate with VRX. Error %d", e);
        fprintf(stderr, "qxapp> Failed to connect/authenticate with VRX. Error %d\n", e);
        int code = kQxuiErrGateway;
        if (e == DSCLIENT_E_CONNECTION && g_proxy_auth_needed) {
            g_proxy_auth_needed = false;
            fputs("qxapp> Please check the proxy information.\n", stderr);
            code = kQxuiErrProxy;
        } else if (e == DSCLIENT_E_CONNECTION) {
            fputs("qxapp> Please check the vrx hostname/ip and the vrx certificate.\n", stderr);
        } else if (e == DSAUTH_E_CREDENTIALS) {
            fputs("qxapp> Incorrect credentials. Please check the username/password/realm.\n",
                  stderr);
            code = kQxuiErrCredentials;
        }
        if (code == kQxuiErrGateway) {
            // The cause in words: a gateway that is not there, a
            // certificate that does not match, a request not answered, ...
            const DSConnectFailure& f = client.inet().lastOpenFailure();
            bool viaProxy = f.atProxy && o.proxy;
            std::string cause = signin::signInFailureSentence(
                e, f, viaProxy ? *o.proxy : target, viaProxy ? o.proxyPort : targetPort,
                client.inet().lastRequestFailure(), kPinOfTheCertificateFile);
            fprintf(stderr, "qxapp> %s\n", DSEscaped(cause + signin::logHint()).c_str());
            DS_LOG(kTag, 10, "%s", cause.c_str());
        }
        return failStart(code);
    }
    if (signOutNow) {
        // The sign-in had ended when the sign-out came: its session exists.
        DS_LOG(kTag, 30, "signed out during the sign-in: signing the new session out");
        signOutValues(sessionValues(s));
    }
    if (s.o.cookies->size() > kQxuiMaxCookieBytes) {
        DS_LOG(kTag, 10, "the gateway's cookie of %zu bytes is refused", s.o.cookies->size());
        return failStart(kQxuiErrGateway);
    }
    return 0;
}

// A stop asked for before the session began: nothing more is started.
bool stoppedBeforeStart() {
    if (!qxuiStopRequested()) return false;
    DS_LOG(kTag, 30, "signed out before the session began");
    qxgui_report_end(kGuiStateDisconnected, -1);
    return true;
}

// A start that finds the user's own service serving another session of
// the user's (another user interface, in this process or another) ends
// here, before anything goes to the gateway: the service would close this
// start's connection at once, and a sign-in made now would be left behind
// at the gateway. 0 to go on (no service runs, it is free, or it could not
// be asked: the session's own connection then tells as before; or a
// sign-out ended the question, which the caller sees), or a QxuiError
// (state reported).
int refuseWhileServiceBusy() {
    if (qxapp::findOwnService() <= 0)
        return 0;
    qxui::ServiceAvailability answer;
    {
        SignInStop stop;  // a sign-out ends the question at once
        answer = qxui::askServiceAvailability(kIpcDefaultPort, qxui::kServiceBusyAskMs);
    }
    if (answer == qxui::ServiceAvailability::kStopped)
        return 0;
    if (answer == qxui::ServiceAvailability::kUnknown)
        DS_LOG(kTag, 20, "the service did not say whether it is free; going on");
    if (answer != qxui::ServiceAvailability::kBusy)
        return 0;
    DS_LOG(kTag, 10, "the service serves another session of this user's; nothing signed in");
    fputs("qxapp> Another session of yours is running: your qxsvc serves it, so this one "
          "cannot start. Nothing was signed in.\n",
          stderr);
    return failStart(kQxuiErrServiceBusy);
}

// The end of the service that svc_pid names (the entry's thread only).
qxapp::ServiceEnd g_service_end;

// Waits at most `waitMs` for the service's end, whether this process
// started it or found it running. True when it has ended: a child of this
// process is reaped and svc_pid cleared.
bool reapService(int waitMs) {
    int pid = svc_pid.load();
    if (pid <= 0) {
        g_service_end.forget();  // reaped on SIGCHLD, or none
        return false;
    }
    // Not pinned by this entry (set from elsewhere): watched unpinned.
    if (g_service_end.pid() != pid) g_service_end.watch(pid, -1);
    if (!g_service_end.waitForEnd(waitMs)) return false;
    DS_LOG(kTag, 30, "qxsvc (pid %d) has ended", pid);
    svc_pid.compare_exchange_strong(pid, 0);
    return true;
}

// Finds this user's service or starts one. 0 or a QxuiError.
int findOrStartService(const char* argv0) {
    int pidfd = -1;
    pid_t found = qxapp::findOwnService(&pidfd);
    DS_LOG(kTag, 30, "pid of %s = %d", "qxsvc", (int)found);
    if (found > 0) {
        g_service_end.watch(found, pidfd);
        svc_pid = (int)found;
        return 0;
    }
    std::string program = qxapp::serviceProgramFor(argv0);
    if (program.empty()) {
        DS_LOG(kTag, 10, "Failed to start qxsvc. Error %d", ENOENT);
        fprintf(stderr, "qxapp> Failed to start %s. Error %d:%s\n", "qxsvc", ENOENT,
                "no directory named for the service program");
        return failStart(kQxuiErrFork);
    }
    qxapp::StartFailure failure;
    int err = 0;
    pid_t pid = qxapp::startService(program, &failure, &err);
    if (pid > 0) {
        g_service_end.watch(pid, qxapp::pinProcess(pid));
        svc_pid = (int)pid;
        DS_LOG(kTag, 30, "started %s, pid %d", program.c_str(), (int)pid);
        return 0;
    }
    if (failure == qxapp::StartFailure::kFork) {
        DS_LOG(kTag, 10, "Fork failed. Error %d", err);
        fprintf(stderr, "qxapp> Fork failed. Error %d:%s\n", err, strerror(err));
    } else {
        const char* why = failure == qxapp::StartFailure::kUntrusted
                              ? "not a root-owned set-uid program writable by root only"
                              : strerror(err);
        DS_LOG(kTag, 10, "Failed to start qxsvc. Error %d", err);
        fprintf(stderr, "qxapp> Failed to start %s. Error %d:%s\n", DSEscaped(program).c_str(), err,
                why);
    }
    return failStart(kQxuiErrFork);
}

// One QXUI session with the service. Its result: 0 or a QxuiError.
int handleUI(const Start& s) {
    std::string dir = signin::defaultLogDirectory();
    std::optional<std::string> start, end;
    if (s.o.connectScript && !dir.empty())
        start = takeHeapText(copy_script(s.o.connectScript->c_str(), dir.c_str(), "start"));
    if (s.o.disconnectScript && !dir.empty())
        end = takeHeapText(copy_script(s.o.disconnectScript->c_str(), dir.c_str(), "end"));

    int result;
    {
        QXUI ui;
        if (ui.init(s.o.host->c_str(), s.o.pin->c_str(), s.o.cookies->c_str(), textOf(s.o.proxy),
                    s.o.proxyPort, textOf(s.o.proxyUser), textOf(s.o.proxyPassword),
                    textOf(s.o.proxyDomain), textOf(start), textOf(end))) {
            result = ui.run();
        } else {
            // init reported the state; the copies are still ours.
            for (const std::optional<std::string>* copy : {&start, &end})
                if (*copy) unlink((*copy)->c_str());
            result = qxguiSnapshotInfo().disconnectReason;
            if (result >= 0) result = kQxuiErrFork;
        }
    }
    DS_LOG(kTag, 30, "waiting for QX service to stop!");
    // After a sign-out the service ends on its own (SIGQUIT): wait for
    // that (a child is reaped so no zombie stays, a service found running
    // is watched through its pidfd); a service that keeps running is left
    // alone.
    reapService(qxuiStopRequested() ? kServiceEndWaitMs : 0);
    DS_LOG(kTag, 30, "done...");
    return result;
}

}  // namespace

// The controller's answer when a proxy wants credentials during sign-in:
// none (the Java side has to give them), and main says so.
bool qx_get_proxy_info(DSStr&, DSStr&, DSStr&, DSStr&, int&) {
    g_proxy_auth_needed = true;
    return false;
}

namespace qxapp {

int main(int argc, char** argv) {
    RunningGuard running;
    if (!running.acquired) return -1;  // the running one is left alone
    SignInPhaseEnd signInPhaseEnd;
    openLogOnce();
    qxuiClearStopRequest();
    qxgui_reset_reported_state();
    QxuiSetScriptStarter(&qx_start_script);
    reapService(0);

    Parsed parsed = parseOptions(argc, const_cast<const char* const*>(argv));
    Start s;
    s.o = parsed.options;
    setLogLevel(s.o.logLevel, "qxapp", &g_qxui_log_level);
    mapLogLevel(s.o.svcLogLevel, &g_qxsvc_log_level);
    if (parsed.action == Action::kVersion) {
        fputs(versionText().c_str(), stdout);
        fflush(stdout);
        return 0;
    }
    if (parsed.action == Action::kUsage) {
        fputs(parsed.complaint.c_str(), stderr);
        return usageFailure();
    }
    if (int rc = completeOptions(s.o)) return rc == kSignedOutAtPrompt ? 0 : rc;
    DS_LOG(kTag, 30, "%s", versionLogText().c_str());

    // A start that signs in is in its sign-in from the gateway's lookup on
    // (from the prompt on, when it asked for the password).
    if (!s.o.cookies) beginSignInPhase();
    int busy = refuseWhileServiceBusy();
    if (stoppedBeforeStart()) return 0;  // so is the question to the service
    if (busy) return busy;
    bool resolved = resolveHost(*s.o.host, &s.hostIp);
    if (stoppedBeforeStart()) return 0;  // the lookup too is given up at once
    if (!resolved) {
        printf("Error unable to resolve host %s\n", DSEscaped(*s.o.host).c_str());
        fflush(stdout);
        return failStart(kQxuiErrResolve);
    }
    {
        // From here a sign-out reaches the session that sign-in creates.
        std::lock_guard<std::mutex> lock(g_signin_lock);
        qxsessionStore(sessionValues(s));
        g_signing_in = !s.o.cookies;
    }
    if (stoppedBeforeStart()) return 0;
    if (!s.o.cookies) {
        if (int rc = signIn(s)) return rc;
        if (stoppedBeforeStart()) return 0;
    }
    if (int rc = findOrStartService(argv[0])) return rc;
    return handleUI(s);
}

}  // namespace qxapp

int qxui_kill_qxsvc() {
    DS_LOG("qxui", 30, "Sending kill signal (SIGQUIT) to qxsvc... ");
    int pid = svc_pid.load();
    if (pid <= 0) return pid;
    // Only this user's service, pinned and checked again before the signal.
    int pidfd = -1;
    int result = ds::signalIfStillMatches(pid, qxapp::ownServiceFilter(), SIGQUIT, &pidfd);
    // A running entry waits for the service's end itself; after the call
    // has returned nobody would, and a child of ours would stay a zombie.
    if (result == 0 && !g_main_running.load()) {
        qxapp::reapWhenItEnds(pid, pidfd);
    } else if (pidfd >= 0) {
        close(pidfd);
    }
    return result;
}

bool qxui_begin_signout(bool gatewayToo) {
    bool signingIn;
    {
        std::lock_guard<std::mutex> lock(g_signin_lock);
        signingIn = g_signing_in;
        if (signingIn && gatewayToo) g_signout_pending = true;
    }
    qxuiRequestStop();
    return signingIn;
}

int qxui_signout_gateway() {
    QxSessionValues values;
    {
        std::lock_guard<std::mutex> lock(g_signin_lock);
        if (g_signing_in) {
            g_signout_pending = true;
            return 0;
        }
        values = qxsessionLoad();
    }
    return signOutValues(values);
}

int qxui_upload_logs(QxSessionValues const& session) {
    return qx_uploadLogs(textOf(session.hostIp), textOf(session.certHash),
                         textOf(session.cookies), nullptr, -1, nullptr, nullptr, nullptr);
}
