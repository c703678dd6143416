// ScriptedClient: a DSClient whose hooks answer from a script and record
// every call, for driving the sign-in through every page of the test
// gateway. A hook without a scripted answer gives the default answer.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "signin/dsclient.h"

namespace signintest {

// One scripted reply for a hook. When given is false the hook defers to DSClient's own answer.
// Otherwise it returns result, writes text into the hook's output string only when text is not
// empty, and sets err only when err >= 0, so -1 leaves err as the caller had it. For example,
// Answer::no(104) makes the hook return false with err 104.
struct Answer {
    bool given = false;
    bool result = true;
    std::string text;  // what the hook writes (realm, role, token, cookies, ...)
    int err = -1;      // >= 0: what the hook puts in err

    static Answer yes(const std::string& text = "") { return Answer{true, true, text, -1}; }
    static Answer no(int err = -1) { return Answer{true, false, "", err}; }
};

// Every override first appends its name to calls, so a test can check which pages were reached and
// in what order. It then either defers to DSClient or answers through apply.
class ScriptedClient : public DSClient {
public:
    using DSClient::DSClient;

    // Each of these answers its hook every time that hook is asked, not just once.
    Answer realm, role, continueSession, remediate, token, proxy;
    // These are keyed by the kind the hook receives. A kind with no entry falls back to DSClient's
    // default.
    std::map<int, Answer> preAuth, postAuth;  // by kind
    // The front answer is used, but it is popped only while more than one remains. With pins {A,
    // B}, the first question gets A and every later one gets B. An empty deque defers to the
    // default.
    std::deque<Answer> pins;                 // one per question; the last repeats
    // These are copied into the hook's user and password only when proxy.given is set.
    std::string proxyUser, proxyPassword;

    // What the hooks were told.
    std::vector<std::string> calls;
    // These are replaced, not appended, on each call, so they hold the list from the most recent
    // call.
    std::vector<std::string> realmsSeen, rolesSeen;
    // appletSeen comes from the page of pre-auth kind 1 or from the second string of post-auth
    // kind 1, whichever ran last.
    std::string formDataSeen, appletSeen, persistentUrl, persistentCookies;

    // Read access to the sign-in's state for assertions.
    std::string location() const { return m_location.c_str(); }
    std::string loginUrl() const { return m_loginUrl.getUrl(); }
    std::string cookieText() const { return m_cookies.c_str(); }

    bool onSelectRealm(DSList& realms, DSStr& user, DSStr& password, DSStr& out,
                       int& err) override {
        calls.push_back("realm");
        realmsSeen = texts(realms);
        if (!realm.given) return DSClient::onSelectRealm(realms, user, password, out, err);
        return apply(realm, &out, err);
    }
    bool onPreAuth(int kind, DSStr& cookies, DSStr& page, int& err) override {
        calls.push_back("preauth " + std::to_string(kind));
        // The page is recorded before the answer is chosen, so it is kept even when the hook
        // defers.
        if (kind == 1) appletSeen = page.c_str();
        auto it = preAuth.find(kind);
        if (it == preAuth.end()) return DSClient::onPreAuth(kind, cookies, page, err);
        // A pre-auth answer's text goes into the cookies string.
        return apply(it->second, &cookies, err);
    }
    bool onSelectRole(DSList& roles, DSStr& out, int& err) override {
        calls.push_back("role");
        rolesSeen = texts(roles);
        if (!role.given) return DSClient::onSelectRole(roles, out, err);
        return apply(role, &out, err);
    }
    bool onContinue(DSStr& formData, int& err) override {
        calls.push_back("continue");
        formDataSeen = formData.c_str();
        if (!continueSession.given) return DSClient::onContinue(formData, err);
        return apply(continueSession, nullptr, err);
    }
    bool onPostAuth(int kind, DSStr& first, DSStr& second, int& err) override {
        calls.push_back("postauth " + std::to_string(kind));
        if (kind == 1) appletSeen = second.c_str();
        auto it = postAuth.find(kind);
        if (it == postAuth.end()) return DSClient::onPostAuth(kind, first, second, err);
        // A post-auth answer's text goes into the first string, not the second.
        return apply(it->second, &first, err);
    }
    bool onRemediate(DSStr& page, int& err) override {
        calls.push_back("remediate");
        if (!remediate.given) return DSClient::onRemediate(page, err);
        return apply(remediate, nullptr, err);
    }
    bool onProxyAuth(DSStr& host, DSStr& port, DSStr& user, DSStr& password,
                     int& err) override {
        calls.push_back("proxy");
        if (!proxy.given) return DSClient::onProxyAuth(host, port, user, password, err);
        // The credentials are written before apply, so they change even when the scripted result
        // is false.
        user = proxyUser.c_str();
        password = proxyPassword.c_str();
        return apply(proxy, nullptr, err);
    }
    bool onGetNextToken(DSStr& out, int& err) override {
        calls.push_back("token");
        if (!token.given) return DSClient::onGetNextToken(out, err);
        return apply(token, &out, err);
    }
    bool onGetNewPin(DSStr& out, int& err) override {
        calls.push_back("pin");
        if (pins.empty()) return DSClient::onGetNewPin(out, err);
        Answer a = pins.front();
        if (pins.size() > 1) pins.pop_front();
        return apply(a, &out, err);
    }
    // This has no base call: the test only records the URL and cookies that would be stored.
    void httpSetpersistantCookie(const char* url, const char* cookies) override {
        calls.push_back("persistent");
        persistentUrl = url;
        persistentCookies = cookies;
    }

private:
    // Walks the list from getHead through getNext and reads each value as a C string.
    static std::vector<std::string> texts(DSList& list) {
        std::vector<std::string> out;
        for (DSListItem* i = list.getHead(); i; i = list.getNext(i))
            out.push_back(static_cast<const char*>(list.getValue(i)));
        return out;
    }
    static bool apply(const Answer& a, DSStr* out, int& err) {
        // Because an empty text leaves out untouched, Answer::yes() with no text keeps whatever
        // the caller already put there.
        if (out && !a.text.empty()) *out = a.text.c_str();
        if (a.err >= 0) err = a.err;
        return a.result;
    }
};

}  // namespace signintest
