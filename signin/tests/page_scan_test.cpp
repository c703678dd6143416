// The page scanners and the session-timer arithmetic, on template pages.
#include "signin/page_scan.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "signin/session_timers.h"

namespace {

using namespace signin;

// Span holds offsets, not text, so the page passed here must be the same string the scanner read.
std::string text(const std::string& page, const Span& s) { return page.substr(s.pos, s.len); }

// Runs scanRealms, stores its classification through scan, and returns the realm texts in page
// order.
std::vector<std::string> realms(const std::string& page, RealmScan* scan) {
    std::vector<Span> spans;
    *scan = scanRealms(page.data(), page.size(), spans);
    std::vector<std::string> out;
    for (const Span& s : spans) out.push_back(text(page, s));
    return out;
}

TEST(PageScan, Realms) {
    struct Row {
        std::string page;
        RealmScan scan;
        std::vector<std::string> realms;
    };
    // A realm select gives each option value, blanks kept, and an option whose value has no
    // closing quote adds nothing. A hidden realm input gives exactly one realm, even an empty one.
    // An input value with no closing quote, or no realm field at all, gives kRealmsMissing.
    const Row rows[] = {
        {"<select name=\"realm\"><option value=\"Users\">U</option><option value=\"A b\">A"
         "</option></select>",
         kRealmsListed, {"Users", "A b"}},
        {"<select name=\"realm\"><option value=\"Users\">", kRealmsMissing, {}},
        {"<select name=\"other\"></select><input name=\"realm\" value=\"x\">", kRealmsListed,
         {}},
        {"<select name=\"realm\"><option value=\"Users></select>", kRealmsListed, {}},
        {"<input type=\"hidden\" name=\"realm\" value=\"Users\">", kRealmsSingle, {"Users"}},
        {"<input type=\"hidden\" name=\"realm\" value=\"\">", kRealmsSingle, {""}},
        {"<input type=\"hidden\" name=\"realm\" value=\"Users>", kRealmsMissing, {}},
        {"<form></form>", kRealmsMissing, {}},
        {"", kRealmsMissing, {}},
    };
    // The first expectation fills scan, and the second reads it.
    for (const Row& r : rows) {
        RealmScan scan;
        EXPECT_EQ(realms(r.page, &scan), r.realms) << r.page;
        EXPECT_EQ(scan, r.scan) << r.page;
    }
}

TEST(PageScan, Roles) {
    // Only the two anchors with both a closing tag and non-empty text become entries.
    const std::string page =
        "<div id=\"div_SelectRole\"><a href=\"login.cgi?role=r1\">Eng</a>"
        "<a href=\"login.cgi?role=r2\"></a><a href=\"login.cgi?role=r3\">Eng</a>"
        "<a href=\"login.cgi?role=r4\">Tail";
    std::vector<RoleEntry> entries;
    ASSERT_TRUE(scanRoles(page.data(), page.size(), entries));
    ASSERT_EQ(entries.size(), 2u);  // the empty name is skipped, the tail is incomplete
    EXPECT_EQ(text(page, entries[0].link), "login.cgi?role=r1");
    EXPECT_EQ(text(page, entries[0].name), "Eng");
    EXPECT_EQ(text(page, entries[1].link), "login.cgi?role=r3");

    // The link before the frmSelectRole form is not taken; only links after the marker are taken.
    const std::string form = "<a href=\"login.cgi?x=0\">Before</a><form name=\"frmSelectRole\">"
                             "<a href=\"login.cgi?x=1\">One</a>";
    entries.clear();
    ASSERT_TRUE(scanRoles(form.data(), form.size(), entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(text(form, entries[0].name), "One");

    const std::string none = "<a href=\"login.cgi?x=1\">One</a>";
    // Without either role marker, scanRoles returns false.
    EXPECT_FALSE(scanRoles(none.data(), none.size(), entries));
}

TEST(PageScan, TokenAndPinForms) {
    const std::string token =
        "<form name=\"frmNextToken\"><input name=\"key\" value=\"K1\">"
        "<input name=\"secidactionEnter\" value=\"Enter\"></form>";
    SecureForm form;
    ASSERT_EQ(scanSecureForm(token.data(), token.size(), "name=\"frmNextToken\"",
                             "name=\"secidactionEnter\"", &form),
              kFormOk);
    EXPECT_EQ(text(token, form.key), "K1");
    EXPECT_EQ(text(token, form.action), "Enter");

    struct Row {
        std::string page;
        SecureFormScan scan;
    };
    // In order: no key input, a key with no value inside the form (the value after </form> is not
    // used), no action input, an empty action value, a full form, and no form.
    const Row rows[] = {
        {"name=\"frmNewPin\"<input name=\"key\" value=\"K\"><input "
         "name=\"secidactionSavePin\" value=\"S\"></form>",
         kFormMissing},  // the marker must not stand at the very start
        {"<form name=\"frmNewPin\"><input name=\"secidactionSavePin\" value=\"S\"></form>",
         kFormNoKey},
        {"<form name=\"frmNewPin\"><input name=\"key\"></form><i value=\"K\">", kFormNoKey},
        {"<form name=\"frmNewPin\"><input name=\"key\" value=\"K\"></form>", kFormNoAction},
        {"<form name=\"frmNewPin\"><input name=\"key\" value=\"K\"><input "
         "name=\"secidactionSavePin\" value=\"\"></form>",
         kFormNoAction},
        {"<form name=\"frmNewPin\"><input name=\"key\" value=\"K\"><input "
         "name=\"secidactionSavePin\" value=\"Save PIN\"></form>",
         kFormOk},
        {"<p>nothing</p>", kFormMissing},
    };
    for (const Row& r : rows)
        EXPECT_EQ(scanSecureForm(r.page.data(), r.page.size(), "name=\"frmNewPin\"",
                                 "name=\"secidactionSavePin\"", &form),
                  r.scan)
            << r.page;
}

TEST(PageScan, ContinuePages) {
    const std::string fd = "<input type=\"hidden\" name=\"FormDataStr\" value=\"a=1;b\">";
    ContinuePage c;
    scanContinuePage(fd.data(), fd.size(), &c);
    EXPECT_TRUE(c.hasFormData);
    EXPECT_EQ(text(fd, c.formData), "a=1;b");
    // A page with only FormDataStr sets no other flag.
    EXPECT_FALSE(c.openSessions || c.maximumReached || c.hasPostfix);

    // c is reused. This page repeats fd and adds the open-sessions table, the maximum text and a
    // postfixSID value, so all four flags are set.
    const std::string max = fd + "<table id=\"table_confirmation_opensessions\"></table>"
                                 "the maximum number of sessions"
                                 "<input id=\"postfixSID_1\" value=\"s 7\">";
    scanContinuePage(max.data(), max.size(), &c);
    EXPECT_TRUE(c.openSessions && c.maximumReached && c.hasPostfix);
    EXPECT_EQ(text(max, c.postfix), "s 7");

    const std::string broken = "name=\"FormDataStr\" value=\"no end";
    // An unterminated value clears the hasFormData left true by the previous call.
    scanContinuePage(broken.data(), broken.size(), &c);
    EXPECT_FALSE(c.hasFormData);
}

TEST(PageScan, AppletTextStaysInsideThePage) {
    const std::string loadsn = "<PARAM NAME=\"LoadSN\" VALUE=\"1\">";
    const std::string applet = "<APPLET id=HalvorenSetup code=x>" + loadsn + "</APPLET>";
    struct Row {
        std::string page;
        std::string expected;
    };
    // The span runs from the HalvorenSetup APPLET tag through "</APPLET>", plus one following
    // newline if there is one. Without either end it is empty.
    const Row rows[] = {
        {"<p>" + applet + "\n<p>", applet + "\n"},
        {"<p>" + applet, applet},  // the page ends with the tag
        {"<APPLET id=HalvorenSetup code=x>" + loadsn, ""},
        {loadsn + "</APPLET>", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(text(r.page, appletText(r.page.data(), r.page.size())), r.expected) << r.page;
        // Every row holds the LoadSN param with VALUE "1", so hasLoadSN is true even when no
        // applet span is found.
        EXPECT_TRUE(hasLoadSN(r.page.data(), r.page.size()));
    }
    // The length 30 ends the text just before its closing '>'. A VALUE of "0" gives false.
    EXPECT_FALSE(hasLoadSN("<PARAM NAME=\"LoadSN\" VALUE=\"0\">", 30));
}

TEST(PageScan, StarterValues) {
    const std::string page = "<input name=\"xsauth\" value=\"abc\"><input name=\"tz_offset\">";
    Span v;
    // Only a named input with a value attribute gives a value; a named input without one, and an
    // absent name, both give false.
    ASSERT_TRUE(starterValue(page.data(), page.size(), "xsauth", &v));
    EXPECT_EQ(text(page, v), "abc");
    EXPECT_FALSE(starterValue(page.data(), page.size(), "tz_offset", &v));
    EXPECT_FALSE(starterValue(page.data(), page.size(), "clienttime", &v));
}

TEST(PageScan, ParametersPage) {
    std::string page =
        "<PARAM NAME=\"ServerName\" VALUE=\"gw\">\n<param name=\"Parameters\" "
        "value=\"a=1;b=2\">\n<Param Name=\"Ignored\" Value=\"x\">\n<param name=\"Tail\" value=";
    // The buffer is edited in place before the scan. Afterwards the upper- and lower-case params
    // are read, but the mixed-case Param and the unterminated tail are not.
    normalizeParameterPage(&page[0], page.size());
    std::vector<ParamEntry> entries;
    scanParameters(page.data(), page.size(), entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text(page, entries[0].name), "ServerName");
    EXPECT_EQ(text(page, entries[0].value), "gw");
    EXPECT_EQ(text(page, entries[1].name), "Parameters");
    EXPECT_EQ(text(page, entries[1].value), "a=1;b=2");
}

TEST(SessionTimers, ParsingIsStrict) {
    SessionTimers t;
    // Exactly six dot-separated ints are read, and text from ";" on is ignored.
    ASSERT_TRUE(parseSessionTimers("600.3600.60.1000.2000.-5; path=/", &t));
    EXPECT_EQ(t.idle, 600);
    EXPECT_EQ(t.maximum, 3600);
    EXPECT_EQ(t.remaining, 60);
    EXPECT_EQ(t.first, 1000);
    EXPECT_EQ(t.last, 2000);
    EXPECT_EQ(t.diff, -5);
    // Refused: five fields, a letter, a value over INT_MAX, an empty field, a trailing dot, an
    // empty string and a 20-digit number.
    for (const char* bad : {"1.2.3.4.5", "a.2.3.4.5.6", "2147483648.1.1.1.1.1", "1..2.3.4.5",
                            "", "1.2.3.4.5.", "99999999999999999999.1.1.1.1.1"})
        EXPECT_FALSE(parseSessionTimers(bad, &t)) << bad;
    EXPECT_TRUE(parseSessionTimers("-2147483648.1.1.1.1.2147483647", &t));
}

TEST(SessionTimers, Reminders) {
    SessionTimers t;
    t.idle = 600;
    t.maximum = 3600;
    t.remaining = 60;
    t.first = 1000;
    t.last = 1500;
    int kind = -1, seconds = -1;
    computeReminder(t, 1600, &kind, &seconds);  // 600 s in, 100 s idle
    EXPECT_EQ(kind, 0);
    // 500 s of idle time are left (600 − 100), and the reminder comes 60 s before that: 440.
    EXPECT_EQ(seconds, 600 - 60 - 100);
    computeReminder(t, 1500 + 520, &kind, &seconds);  // idle for 520 s
    EXPECT_EQ(kind, 1);
    // 600 − 520 leaves 80 s of idle time.
    EXPECT_EQ(seconds, 80);
    computeReminder(t, 1000 + 3520, &kind, &seconds);  // 3520 s in
    EXPECT_EQ(kind, 2);
    // 3600 − 3520 leaves 80 s of the maximum session time.
    EXPECT_EQ(seconds, 80);
    // The gateway's extremes neither overflow nor wrap.
    t.idle = INT_MAX;
    t.maximum = INT_MIN;
    t.remaining = INT_MAX;
    t.first = INT_MIN;
    t.last = INT_MIN;
    t.diff = INT_MAX;
    // The arguments are the int limits and a time beyond 32 bits, yet the result is kind 2 with
    // INT_MIN rather than a wrapped value.
    computeReminder(t, 4102444800LL, &kind, &seconds);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(seconds, INT_MIN);
}

}  // namespace
