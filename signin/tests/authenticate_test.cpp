// The sign-in against the test gateway: one row per road through the
// gateway's pages, each checking the result code and the exact requests
// the gateway recorded; then the roads that need more than one sign-in,
// a proxy, or a look at the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "signin/dsclient.h"
#include "signin/tests/scripted_client.h"
#include "signin/tests/signin_gateway.h"
#include "tests/support/require.h"
#include "web/tests/https_fixture.h"

namespace {

using signintest::Answer;
using signintest::Recorded;
using signintest::ScriptedClient;
using signintest::SigninGateway;

// Paths the test gateway serves. The expected request lists are built from these.
const std::string kBase = "/tovo-na/auth/url_default";
const std::string kWelcome = kBase + "/welcome.cgi";
const std::string kLogin = kBase + "/login.cgi";
const std::string kSecureLogin = "/tovo-na/auth/login.cgi";
const std::string kWipeleaf = "/tovo-na/wl/wlupdate.cgi";
const std::string kPreSentrel = "/tovo-na/sn/snupdate.cgi?policy=get&mode=preauth";
const std::string kPostSentrel =
    "/tovo-na/sn/snupdate.cgi?policy=get&mode=postauth&signinRealm=Users";
const std::string kRemediate = "/tovo-na/auth/remediate.cgi";

// Builds lines in the form compared with Recorded::line() at 1189; for example, get("/") gives
// "GET /".
std::string get(const std::string& target) { return "GET " + target; }
std::string post(const std::string& target) { return "POST " + target; }

// The road every sign-in starts on.
std::vector<std::string> startRoad(std::vector<std::string> more = {}) {
    // Every sign-in starts with these three requests. For example, startRoad({get(x)}) gives four
    // lines ending with "GET x".
    std::vector<std::string> road = {get("/"), get(kWelcome), post(kLogin)};
    road.insert(road.end(), more.begin(), more.end());
    return road;
}

using Form = std::vector<std::pair<std::string, std::string>>;

// One table row. `scenario` picks the gateway's pages and `settings` passes key=value options to
// it. `script` sets the client's hook answers before authenticate. `requests` lists the exact
// request lines expected. `check` runs only when the gateway recorded requests. `path` is where
// the client starts. An empty `realm` leaves the choice to the hook.
struct Road {
    std::string name;
    std::string scenario;
    std::vector<std::string> settings;
    std::function<void(ScriptedClient&)> script;
    int expected;
    std::vector<std::string> requests;  // empty: not checked
    std::function<void(const std::vector<Recorded>&, ScriptedClient&)> check;
    std::string path = "/";
    std::string realm = "Users";
};

// Makes gtest show a failing row by its scenario rather than by its bytes.
void PrintTo(const Road& road, std::ostream* os) { *os << road.scenario; }

void noScript(ScriptedClient&) {}

// gtest names allow only letters, digits and '_', so "not-allowed" becomes "word_not_allowed".
// Each word row checks the full start road.
Road word(const std::string& w, int code) {
    std::string name = w;
    for (char& c : name)
        if (c == '-') c = '_';
    return {"word_" + name, "plain", {"login=word:" + w}, noScript, code, startRoad(), nullptr};
}

std::vector<Road> roads() {
    std::vector<Road> r;
    // req[2] is the login POST. The checks are: the form's order; HTTP/1.0 with Host and
    // User-Agent on every request; no Content-Type; a Content-length equal to the body; one
    // persistent-hook call; and a signed-in state.
    r.push_back({"plain", "plain", {}, noScript, 0, startRoad(),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[2].form, (Form{{"username", "alice"},
                                                  {"password", "s3cret"},
                                                  {"realm", "Users"}}));
                     for (const Recorded& q : req) {
                         EXPECT_EQ(q.version, "HTTP/1.0");
                         EXPECT_EQ(q.header("Host"), "127.0.0.1");
                         EXPECT_EQ(q.header("User-Agent"), DSClient::kUserAgent);
                     }
                     EXPECT_EQ(req[2].header("Content-Type"), "");
                     EXPECT_EQ(req[2].header("Content-length"),
                               std::to_string(req[2].bodyLength));
                     EXPECT_NE(c.cookieText().find("DSID="), std::string::npos);
                     EXPECT_EQ(c.calls, std::vector<std::string>{"persistent"});
                     EXPECT_EQ(c.persistentUrl, "https://127.0.0.1/");
                     EXPECT_NE(c.persistentCookies.find("DSID="), std::string::npos);
                     EXPECT_EQ(c.state(), DSClient::kStateAuthenticated);
                 }});
    // The client starts at a sign-in URL of its own, and the welcome and login pages follow from
    // it.
    r.push_back({"custom_signin_url", "custom-url", {}, noScript, 0,
                 {get("/corp/vpn/"), get("/corp/welcome.html"), post("/corp/login.cgi")},
                 nullptr, "/corp/vpn/"});
    // A relative Location from the start page still leads to the same welcome and login pages.
    r.push_back({"relative_location", "relative", {}, noScript, 0,
                 {get("/tovo-na/auth/"), get(kWelcome), post(kLogin)}, nullptr,
                 "/tovo-na/auth/"});
    // A Location that names only the directory still leads to the default login URL.
    r.push_back({"bare_welcome_location", "bare-welcome", {}, noScript, 0,
                 {get(kBase + "/"), get(kWelcome), post(kLogin)},
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.loginUrl(), kLogin);
                 },
                 kBase + "/"});
    // A Location naming another host still sends the next request to the gateway's own host,
    // 127.0.0.1.
    r.push_back({"location_to_another_host", "full-url", {}, noScript, 0, startRoad(),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     EXPECT_EQ(req[1].header("Host"), "127.0.0.1");
                 }});
    // Without a welcome page, the sign-in ends with code 2 after a single request.
    r.push_back({"no_welcome_page", "no-welcome", {}, noScript, 2, {get("/")}, nullptr});
    r.push_back({"page_at_signin_url", "page-first", {}, noScript, 2, {get("/")}, nullptr});

    // Each word the gateway can answer with, and the code it gives. An unknown word gives 5.
    for (auto w : std::vector<std::pair<const char*, int>>{
             {"failed", 104}, {"not-allowed", 107}, {"admins-only", 107}, {"ip-denied", 108},
             {"ua-denied", 109}, {"no-auth", 110}, {"move-on", 111}, {"ip-blocked", 112},
             {"ssl-v3", 114}, {"ssl-weak", 115}, {"admin-recovery", 116},
             {"short-passwd", 117}, {"changed-password", 118}, {"account-locked-out", 119},
             {"account-expired", 120}, {"no-access", 121}, {"max-sessions", 122},
             {"denied-checkhostname", 124}, {"no-roles", 125}, {"too-many", 126},
             {"new-pin", 128}, {"next-token", 129}, {"installfail", 130},
             {"wrong-cert", 134}, {"revoked-cert", 135}, {"no-such-word", 5}})
        r.push_back(word(w.first, w.second));

    // With no realm given, the hook sees both realms in the page's order, and its choice is
    // posted.
    r.push_back({"realm_chosen_by_hook", "plain", {},
                 [](ScriptedClient& c) { c.realm = Answer::yes("Users"); }, 0, startRoad(),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(c.realmsSeen, (std::vector<std::string>{"Users", "Admins"}));
                     EXPECT_EQ(req[2].field("realm"), "Users");
                 },
                 "/", ""});
    // The default hook refuses without a code: no session, so 104.
    r.push_back({"realm_hook_refuses", "plain", {}, noScript, 104, {get("/"), get(kWelcome)},
                 nullptr, "/", ""});

    // req[4] is the starter form's POST. Its fields must come in exactly this order. Its
    // clienttime must be within 120 s of this test's clock, and the three fields checked last must
    // be empty.
    r.push_back({"starter_page", "starter", {}, noScript, 0,
                 startRoad({get(kBase + "/starter0.cgi"), post(kBase + "/starter0.cgi"),
                            get(kBase + "/starter.cgi?check=1")}),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     const Recorded& p = req[4];
                     std::vector<std::string> names;
                     for (const auto& f : p.form) names.push_back(f.first);
                     EXPECT_EQ(names, (std::vector<std::string>{
                                          "xsauth", "tz_offset", "clienttime", "url",
                                          "activex_enabled", "java_enabled", "power_user",
                                          "grab", "browserproxy", "browsertype",
                                          "browserproxysettings", "citrixinstalled",
                                          "check"}));
                     EXPECT_EQ(p.field("xsauth"), "xs+a/b=1");
                     EXPECT_EQ(p.field("tz_offset"), "0");
                     EXPECT_NEAR(atof(p.field("clienttime").c_str()),
                                 static_cast<double>(time(nullptr)), 120);
                     EXPECT_EQ(p.field("activex_enabled"), "1");
                     EXPECT_EQ(p.field("java_enabled"), "0");
                     EXPECT_EQ(p.field("power_user"), "0");
                     EXPECT_EQ(p.field("grab"), "1");
                     EXPECT_EQ(p.field("check"), "yes");
                     EXPECT_EQ(p.field("url") + p.field("browserproxy") +
                                   p.field("citrixinstalled"),
                               "");
                 }});
    // A starter page without xsauth ends with 104 after the starter GET.
    r.push_back({"starter_page_without_xsauth", "starter-no-xsauth", {}, noScript, 104,
                 startRoad({get(kBase + "/starter0.cgi")}), nullptr});

    const std::string confirm1 = get(kBase + "/confirm.cgi?p=user-confirm&id=cs1");
    // The session is continued by posting the confirm page's form back to login. Both expectations
    // hold the same form data, once decoded and once percent-encoded.
    r.push_back({"continue_single_session", "continue-single", {}, noScript, 0,
                 startRoad({confirm1, post(kLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[4].form, (Form{{"btnContinue", "Continue+the+session"},
                                                  {"FormDataStr", "sid=a1;t=2&z y"}}));
                     EXPECT_EQ(c.formDataSeen, "sid%3da1%3bt%3d2%26z%20y");
                 }});
    // Continuing with several open sessions calls no hook.
    r.push_back({"continue_open_sessions", "continue-multi", {}, noScript, 0,
                 startRoad({confirm1, post(kLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[4].form,
                               (Form{{"btnContinue", "1"}, {"FormDataStr", "sid=a1;t=2&z y"}}));
                     EXPECT_TRUE(c.calls.empty());
                 }});
    // At the maximum number of sessions, postfixSID comes first, and the "continue" hook is asked.
    r.push_back({"continue_maximum_sessions", "continue-max", {}, noScript, 0,
                 startRoad({confirm1, post(kLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[4].form, (Form{{"postfixSID", "sess 7"},
                                                  {"btnContinue", "1"},
                                                  {"FormDataStr", "sid=a1;t=2&z y"}}));
                     EXPECT_EQ(c.calls[0], "continue");
                 }});
    // A hook that declines with 9 ends the sign-in with that code, right after the confirm page.
    r.push_back({"continue_declined", "continue-single", {},
                 [](ScriptedClient& c) { c.continueSession = Answer::no(9); }, 9,
                 startRoad({confirm1}), nullptr});

    const std::string roles = get(kBase + "/roles.cgi?p=select-role");
    // Choosing "Sales" sends role=r2. The hook saw both roles in the page's order.
    r.push_back({"role_chosen", "roles", {},
                 [](ScriptedClient& c) { c.role = Answer::yes("Sales"); }, 0,
                 startRoad({roles, get(kLogin + "?loginmode=mode_selectRole&role=r2")}),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.rolesSeen, (std::vector<std::string>{"Engineering", "Sales"}));
                 }});
    // When the gateway answers the role choice with an ordinary page, the sign-in still succeeds.
    r.push_back({"role_answered_with_page", "roles", {"role_answer=200"},
                 [](ScriptedClient& c) { c.role = Answer::yes("Engineering"); }, 0,
                 startRoad({roles, get(kLogin + "?loginmode=mode_selectRole&role=r1")}),
                 nullptr});
    // A confirm page (id cs2) after the role choice is continued with a second login POST.
    r.push_back({"role_then_continue", "roles", {"role_answer=confirm"},
                 [](ScriptedClient& c) { c.role = Answer::yes("Sales"); }, 0,
                 startRoad({roles, get(kLogin + "?loginmode=mode_selectRole&role=r2"),
                            get(kBase + "/confirm.cgi?p=user-confirm&id=cs2"), post(kLogin)}),
                 nullptr});
    // The default role hook ends the sign-in with 10, after the roles page.
    r.push_back({"role_default_hook", "roles", {}, noScript, 10, startRoad({roles}), nullptr});
    // A role name that is not on the page gives 4, and the client does not request a role.
    r.push_back({"role_not_on_page", "roles", {},
                 [](ScriptedClient& c) { c.role = Answer::yes("Nobody"); }, 4,
                 startRoad({roles}), nullptr});

    // req[3] is the second login POST: a 12-character key, then the same user and password under
    // "#2" names.
    r.push_back({"more_credentials", "more-cred", {}, noScript, 0,
                 startRoad({post(kLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     ASSERT_EQ(req[3].form.size(), 3u);
                     EXPECT_EQ(req[3].form[0].first, "key");
                     EXPECT_EQ(req[3].form[0].second.size(), 12u);
                     EXPECT_EQ(req[3].form[1], std::make_pair(std::string("user#2"),
                                                              std::string("alice")));
                     EXPECT_EQ(req[3].form[2], std::make_pair(std::string("password#2"),
                                                              std::string("s3cret")));
                 }});
    // More credentials followed by a roles page leads on to the role choice.
    r.push_back({"more_credentials_then_role", "more-cred", {"morecred_then=select-role"},
                 [](ScriptedClient& c) { c.role = Answer::yes("Engineering"); }, 0,
                 startRoad({post(kLogin), roles,
                            get(kLogin + "?loginmode=mode_selectRole&role=r1")}),
                 nullptr});
    // If the gateway ends after more credentials without a session, the result is 104.
    r.push_back({"more_credentials_without_session", "more-cred", {"morecred_then=end"},
                 noScript, 104, startRoad({post(kLogin)}), nullptr});

    // The token is posted to the login path outside url_default. Its '&', '+' and '=' arrive
    // unchanged, in a form of exactly three fields.
    r.push_back({"next_token", "token", {},
                 [](ScriptedClient& c) { c.token = Answer::yes("12&34+5="); }, 0,
                 startRoad({post(kSecureLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     EXPECT_EQ(req[3].field("secidactionEnter"), "Enter");
                     EXPECT_EQ(req[3].field("password"), "12&34+5=");
                     EXPECT_EQ(req[3].form.size(), 3u);
                 }});
    // A token the gateway refuses gives 129, the same code as the "next-token" word.
    r.push_back({"next_token_rejected", "token", {},
                 [](ScriptedClient& c) { c.token = Answer::yes("999"); }, 129,
                 startRoad({post(kSecureLogin)}), nullptr});
    // With no token answer, the sign-in ends with 9 before any token is posted.
    r.push_back({"next_token_cancelled", "token", {}, noScript, 9, startRoad(), nullptr});

    // Both PIN fields carry the same PIN. This road ends with 138.
    r.push_back({"new_pin", "pin", {},
                 [](ScriptedClient& c) { c.pins = {Answer::yes("Pn+1&2")}; }, 138,
                 startRoad({post(kSecureLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     EXPECT_EQ(req[3].field("secidactionSavePin"), "Save PIN");
                     EXPECT_EQ(req[3].field("password"), "Pn+1&2");
                     EXPECT_EQ(req[3].field("password2"), "Pn+1&2");
                 }});
    // The gateway refuses the first PIN, so the hook is asked twice and two PINs are posted.
    r.push_back({"new_pin_rejected_once", "pin-retry", {},
                 [](ScriptedClient& c) { c.pins = {Answer::yes("1111")}; }, 138,
                 startRoad({post(kSecureLogin), post(kSecureLogin)}),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.calls, (std::vector<std::string>{"pin", "pin"}));
                 }});
    r.push_back({"new_pin_cancelled", "pin", {}, noScript, 9, startRoad(), nullptr});

    // The pre-auth road: the welcome page is requested twice, then the wipeleaf post.
    const std::vector<std::string> preRoad = {get("/"), get(kWelcome), get(kWelcome),
                                              post(kWipeleaf)};
    auto preauthRoad = [preRoad](std::vector<std::string> more) {
        std::vector<std::string> road = preRoad;
        road.insert(road.end(), more.begin(), more.end());
        return road;
    };
    // The hooks run as 2 then 1. req[3] reports status NOTOK, and req[6] carries the cookie that
    // hook 1 answered with. The applet text must begin and end as shown.
    r.push_back({"preauth_checks_passed", "preauth", {},
                 [](ScriptedClient& c) {
                     c.preAuth[2] = Answer::yes();
                     c.preAuth[1] = Answer::yes("DSPREAUTH=checked");
                 },
                 0, preauthRoad({get(kPreSentrel), get(kWelcome), post(kLogin)}),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[3].field("status"), "NOTOK");
                     EXPECT_EQ(req[6].cookie("DSPREAUTH"), "checked");
                     EXPECT_EQ(c.calls, (std::vector<std::string>{"preauth 2", "preauth 1",
                                                                  "persistent"}));
                     EXPECT_EQ(c.appletSeen.rfind("<APPLET id=HalvorenSetup ", 0), 0u);
                     EXPECT_EQ(c.appletSeen.substr(c.appletSeen.size() - 10), "</APPLET>\n");
                 }});
    // Default hooks end the sign-in with 10, right after the wipeleaf post.
    r.push_back({"preauth_default_hooks", "preauth", {}, noScript, 10, preRoad, nullptr});
    // Hook 1 refusing gives 51, after the pre-auth policy request.
    r.push_back({"preauth_check_refused", "preauth", {},
                 [](ScriptedClient& c) {
                     c.preAuth[2] = Answer::yes();
                     c.preAuth[1] = Answer::no(0);
                 },
                 51, preauthRoad({get(kPreSentrel)}), nullptr});
    // With loadsn=off only answer 2 is scripted, and the sign-in still reaches login and succeeds.
    r.push_back({"preauth_without_endpoint_page", "preauth", {"loadsn=off"},
                 [](ScriptedClient& c) { c.preAuth[2] = Answer::yes(); }, 0,
                 preauthRoad({get(kPreSentrel), get(kWelcome), post(kLogin)}), nullptr});

    const std::string postauth = get(kBase + "/postauth.cgi?p=preauth&id=pa1&signinRealmId=r7");
    const std::string postauthDone = get(kLogin + "?loginmode=mode_postAuth&postauth=pa1");
    // Both post-auth hooks agree; the three rows that follow reuse this script.
    auto passPostAuth = [](ScriptedClient& c) {
        c.postAuth[2] = Answer::yes();
        c.postAuth[1] = Answer::yes();
    };
    // The hooks run as 2 then 1, then the session becomes persistent.
    r.push_back({"postauth_checks_passed", "postauth", {}, passPostAuth, 0,
                 startRoad({postauth, post(kWipeleaf), get(kPostSentrel), postauthDone}),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.calls, (std::vector<std::string>{"postauth 2", "postauth 1",
                                                                  "persistent"}));
                 }});
    // A gateway that asks for post-auth checks a second time ends the sign-in with 52.
    r.push_back({"postauth_asked_twice", "postauth", {"postauth_again=on"}, passPostAuth, 52,
                 startRoad({postauth, post(kWipeleaf), get(kPostSentrel), postauthDone}),
                 nullptr});
    // Default post-auth hooks end with 10, after the wipeleaf post.
    r.push_back({"postauth_default_hooks", "postauth", {}, noScript, 10,
                 startRoad({postauth, post(kWipeleaf)}), nullptr});
    // With loadsn=off only answer 2 is scripted, and the sign-in still passes through the policy
    // request and ends with 0.
    r.push_back({"postauth_without_endpoint_page", "postauth", {"loadsn=off"},
                 [](ScriptedClient& c) { c.postAuth[2] = Answer::yes(); }, 0,
                 startRoad({postauth, post(kWipeleaf), get(kPostSentrel), postauthDone}),
                 nullptr});

    const std::string remedy = get(kRemediate + "?stateId=st9&realmId=r3");
    const std::string remedyDone =
        get(kRemediate +
            "?action=continue&signinId=&realmId=r3&executedStep=rolecheck&stateId=st9&p=&"
            "showContinue=1&showRemedOption=0&sentrelTS=&totalseconds=&executedAction=");
    // The remediate hook is asked first, then the persistent hook. The road ends at home.cgi.
    r.push_back({"remediation_confirmed", "remediate-confirm", {}, noScript, 0,
                 startRoad({remedy, remedyDone, get(kBase + "/home.cgi")}),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.calls, (std::vector<std::string>{"remediate", "persistent"}));
                 }});
    // Refusing remediation gives 12, straight after the remediation page.
    r.push_back({"remediation_refused", "remediate-confirm", {},
                 [](ScriptedClient& c) { c.remediate = Answer::no(); }, 12,
                 startRoad({remedy}), nullptr});
    // With a realm remaining, the road goes back to the welcome page.
    r.push_back({"remediation_leaves_realms", "remediate-realms", {}, noScript, 0,
                 startRoad({get(kRemediate + "?realmsremaining=1"), get(kWelcome)}), nullptr});
    // With no realm remaining, the result is 52, and remediate is the only hook called.
    r.push_back({"remediation_leaves_no_realm", "remediate-realms", {"remaining=0"},
                 noScript, 52, startRoad({get(kRemediate + "?realmsremaining=0")}),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.calls, std::vector<std::string>{"remediate"});
                 }});
    // A remediation page with no next step gives 4.
    r.push_back({"remediation_without_next_step", "remediate-none", {}, noScript, 4,
                 startRoad(), nullptr});

    const std::string expiry = get(kBase + "/pwexpiry.cgi?p=passwordExpiration");
    r.push_back({"password_expiry", "expiry", {}, noScript, 0, startRoad({expiry}), nullptr});
    // If the password-expiry page comes without a DSID, the result is 104.
    r.push_back({"password_expiry_without_session", "expiry", {"expiry_dsid=off"}, noScript,
                 104, startRoad({expiry}), nullptr});

    // A broken or hostile gateway: each ends, with a precise code.
    auto capped = [](const std::vector<Recorded>& req, ScriptedClient&) {
        // Each looping gateway must be cut off after exactly kMaxExchanges requests.
        EXPECT_EQ(req.size(), static_cast<size_t>(DSClient::kMaxExchanges));
    };
    r.push_back({"starter_redirect_loop", "loop-starter", {}, noScript, 4, {}, capped});
    r.push_back({"password_expiry_loop", "loop-expiry", {}, noScript, 4, {}, capped});
    r.push_back({"new_pin_loop", "loop-pin", {},
                 [](ScriptedClient& c) { c.pins = {Answer::yes("1")}; }, 4, {}, capped});
    // The stale DSID is sent with the login POST. The gateway clears it, which gives 104 and an
    // empty DSID in the cookie text.
    r.push_back({"session_cookie_cleared", "dsid-cleared", {}, noScript, 104, startRoad(),
                 [](const std::vector<Recorded>& req, ScriptedClient& c) {
                     EXPECT_EQ(req[2].cookie("DSID"), "stale");
                     EXPECT_NE(c.cookieText().find("DSID=; path=/"), std::string::npos);
                 }});
    // A Location header over 2000 bytes is kept whole and ends the sign-in with 120.
    r.push_back({"location_of_2000_bytes", "long-location", {}, noScript, 120, startRoad(),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_GT(c.location().size(), 2000u);
                 }});
    // Among eleven Set-Cookie lines, c9 is kept and c10 is not.
    r.push_back({"eleven_set_cookie_lines", "many-cookies", {}, noScript, 0, startRoad(),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_NE(c.cookieText().find("c9=v9"), std::string::npos);
                     EXPECT_EQ(c.cookieText().find("c10="), std::string::npos);
                 }});
    // A cookie holding control bytes is dropped, while DSID is still kept.
    r.push_back({"control_bytes_in_a_cookie", "ctl-cookie", {}, noScript, 0, startRoad(),
                 [](const std::vector<Recorded>&, ScriptedClient& c) {
                     EXPECT_EQ(c.cookieText().find("bad="), std::string::npos);
                     EXPECT_NE(c.cookieText().find("DSID="), std::string::npos);
                 }});
    // An answer delayed by 1.5 s still succeeds.
    r.push_back({"slow_answer", "plain", {"stall=1.5"}, noScript, 0, startRoad(), nullptr});
    // A gateway that never answers gives 8.
    r.push_back({"no_answer", "plain", {"drop=on"}, noScript, 8, startRoad(), nullptr});
    // A 67109888-byte page gives 7 at the welcome page, while the 1048576-byte page below passes.
    r.push_back({"huge_page", "plain", {"huge=67109888"}, noScript, 7,
                 {get("/"), get(kWelcome)}, nullptr});
    r.push_back({"big_page_under_the_cap", "plain", {"huge=1048576"}, noScript, 0, startRoad(),
                 nullptr});
    // A page cut short gives 7 at the welcome page.
    r.push_back({"page_cut_short", "plain", {"cut=on"}, noScript, 7, {get("/"), get(kWelcome)},
                 nullptr});
    r.push_back({"kept_alive_connection", "plain", {"keepalive=on"}, noScript, 0, startRoad(),
                 [](const std::vector<Recorded>& req, ScriptedClient&) {
                     // The last recorded request carries connection number 1.
                     EXPECT_EQ(req.back().conn, 1);
                 }});
    return r;
}

class SigninRoad : public ::testing::TestWithParam<Road> {};

// The state must go back to kStateSignin on every failure. Rows with an empty request list skip
// the line comparison.
TEST_P(SigninRoad, ResultAndRequests) {
    const Road& road = GetParam();
    SigninGateway gateway(road.scenario, road.settings);
    ASSERT_TRUE(gateway.started()) << "sign-in gateway did not start";
    ScriptedClient client(gateway.url(road.path).c_str(), 0u, false);
    client.setCertHash(gateway.sha256().c_str());
    road.script(client);

    int code = client.authenticate("alice", "s3cret", road.realm.c_str(), nullptr);
    // On a mismatch, the error text for the code actually returned is printed.
    EXPECT_EQ(code, road.expected) << DSClient::getErrorString(code);
    std::vector<Recorded> requests = gateway.requests();
    if (!road.requests.empty()) {
        std::vector<std::string> lines;
        for (const Recorded& q : requests) lines.push_back(q.line());
        EXPECT_EQ(lines, road.requests);
    }
    if (code != 0) {
        EXPECT_EQ(client.state(), DSClient::kStateSignin);
    }
    if (road.check && !requests.empty()) road.check(requests, client);
}

INSTANTIATE_TEST_SUITE_P(Gateway, SigninRoad, ::testing::ValuesIn(roads()),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             // Each row's test name comes from its `name`, so names must be
                             // unique.
                             return info.param.name;
                         });

// Sets the gateway's certificate pin, signs in as alice, and returns the cookies kept.
std::string signIn(ScriptedClient& client, const SigninGateway& gateway, int* code) {
    client.setCertHash(gateway.sha256().c_str());
    *code = client.authenticate("alice", "s3cret", "Users", nullptr);
    return client.cookieText();
}

TEST(Signin, SecondRunAfterSuccessSendsNothing) {
    SigninGateway gateway;
    ASSERT_TRUE(gateway.started());
    ScriptedClient client(gateway.url().c_str(), 0u, false);
    int code = -1;
    signIn(client, gateway, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(client.authenticate("alice", "s3cret", "Users", nullptr), 0);
    // The second authenticate sends no request, so only the first three are recorded.
    EXPECT_EQ(gateway.requests().size(), 3u);
    EXPECT_EQ(client.state(), DSClient::kStateAuthenticated);
}

TEST(Signin, SecondRunAfterFailureStartsAgain) {
    SigninGateway gateway("plain", {"login=word:failed"});
    ASSERT_TRUE(gateway.started());
    ScriptedClient client(gateway.url().c_str(), 0u, false);
    int code = -1;
    signIn(client, gateway, &code);
    EXPECT_EQ(code, 104);
    EXPECT_EQ(client.authenticate("alice", "s3cret", "Users", nullptr), 104);
    std::vector<std::string> once = startRoad();
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    // Each failed run walks the full start road again, so six lines are recorded.
    EXPECT_EQ(gateway.lines(), twice);
}

TEST(Signin, WrongPinOrNoListenerIsConnectionFailure) {
    SigninGateway gateway;
    ASSERT_TRUE(gateway.started());
    ScriptedClient client(gateway.url().c_str(), 0u, false);
    // A pin of 64 'a' characters does not match the certificate, so it gives 2 before any request
    // is recorded.
    client.setCertHash(std::string(64, 'a').c_str());
    EXPECT_EQ(client.authenticate("alice", "s3cret", "Users", nullptr), 2);
    EXPECT_TRUE(gateway.requests().empty());

    // A port nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Binding to port 0 picks a free port. Closing the socket then leaves that port with no
    // listener.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    ScriptedClient nobody(url.c_str(), 0u, false);
    nobody.setCertHash(gateway.sha256().c_str());
    EXPECT_EQ(nobody.authenticate("alice", "s3cret", "Users", nullptr), 2);
}

TEST(Signin, OverIPv6Loopback) {
    SigninGateway gateway("plain", {}, "::1");
    // The test is skipped where the gateway cannot listen on ::1.
    QX_SKIP_UNLESS(gateway.started(), "no IPv6 loopback for the sign-in gateway");
    ScriptedClient client(gateway.url().c_str(), 0u, false);
    int code = -1;
    signIn(client, gateway, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(gateway.lines(), startRoad());
}

TEST(Signin, ThroughSquidWithBasicCredentials) {
    testpeer::BasicProxy proxy("squiduser", "Px-Pass-77");
    QX_SKIP_UNLESS(proxy.port() != 0, "squid did not start");
    SigninGateway gateway;
    ASSERT_TRUE(gateway.started());

    ScriptedClient client(gateway.url().c_str(), 0u, false);
    client.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    // The proxy hook answers yes with the user and password the proxy expects.
    client.proxy = Answer::yes();
    client.proxyUser = "squiduser";
    client.proxyPassword = "Px-Pass-77";
    int code = -1;
    signIn(client, gateway, &code);
    EXPECT_EQ(code, 0);
    // The proxy hook is asked once, and the gateway sees the usual road.
    EXPECT_EQ(client.calls, (std::vector<std::string>{"proxy", "persistent"}));
    EXPECT_EQ(gateway.lines(), startRoad());

    // The default hook declines: the open fails with 11, the sign-in with 2.
    ScriptedClient declining(gateway.url().c_str(), 0u, false);
    declining.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr);
    declining.setCertHash(gateway.sha256().c_str());
    // Without proxy credentials the open fails with DSCLIENT_E_PROXY_AUTH, and authenticate with
    // 2. The gateway's count stays at the first client's 3 requests.
    EXPECT_EQ(declining.prepareInetAndOpen(false), DSCLIENT_E_PROXY_AUTH);
    EXPECT_EQ(declining.authenticate("alice", "s3cret", "Users", nullptr), 2);
    EXPECT_EQ(gateway.requests().size(), 3u);
}

// Every line the log would write, at the most verbose level.
std::vector<std::string> g_lines;
// Stores every line the log hands over. The lines are kept in the global g_lines.
int captureLine(DSLog*, int, int, const char* line, void*) {
    g_lines.emplace_back(line);
    return 0;
}

TEST(Signin, NoSecretReachesTheLog) {
    const char* kProxyPassword = "Px-Pass-77";
    testpeer::BasicProxy proxy("squiduser", kProxyPassword);
    QX_SKIP_UNLESS(proxy.port() != 0, "squid did not start");
    DSLog* log = DSLogCreate("test", "test", "signin_secrets_test");
    DSLogSetCallBack(log, captureLine);
    // Level 1000 makes every line of the sign-ins reach captureLine.
    DSLogSetLevel(log, 1000);
    DSLogSetDefault(log);
    g_lines.clear();

    const char* kPassword = "Pw-S3cr3t-Zq";
    const char* kToken = "Tk-9X7-token";
    const char* kPin = "Pn-4321-pin";
    const char* kDsid = "Ds-Sess-55x";
    {
        SigninGateway gateway("token", {std::string("password=") + kPassword,
                                        std::string("token=") + kToken,
                                        std::string("dsid=") + kDsid});
        ASSERT_TRUE(gateway.started());
        ScriptedClient client(gateway.url().c_str(), 0u, false);
        client.setCertHash(gateway.sha256().c_str());
        client.setProxy("127.0.0.1", proxy.port(), nullptr, nullptr);
        client.proxy = Answer::yes();
        client.proxyUser = "squiduser";
        client.proxyPassword = kProxyPassword;
        client.token = Answer::yes(kToken);
        EXPECT_EQ(client.authenticate("alice", kPassword, "Users", nullptr), 0);
        EXPECT_TRUE(client.logoutVRXSession(nullptr, 0));
    }
    {
        SigninGateway gateway("pin-retry", {std::string("password=") + kPassword});
        ASSERT_TRUE(gateway.started());
        ScriptedClient client(gateway.url().c_str(), 0u, false);
        client.setCertHash(gateway.sha256().c_str());
        client.pins = {Answer::yes(kPin)};
        EXPECT_EQ(client.authenticate("alice", kPassword, "Users", nullptr), 138);
    }
    // The default log is detached before checking, so nothing written later lands in g_lines.
    DSLogSetDefault(nullptr);

    // More than 20 lines must have been captured, so an empty or near-empty log cannot pass.
    ASSERT_GT(g_lines.size(), 20u);
    bool sawState = false;
    for (const std::string& line : g_lines) {
        for (const char* secret : {kPassword, kToken, kPin, kProxyPassword, kDsid})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The state line shows verbose logging really reached the capture during the token
        // sign-in.
        sawState = sawState || line.find("state: kStateNextToken") != std::string::npos;
    }
    EXPECT_TRUE(sawState);
}

}  // namespace
