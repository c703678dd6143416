#!/usr/bin/python3
"""Sign-in test gateway: the gateway's side of the web sign-in and of the
session services, over HTTPS on loopback, for the sign-in client's tests.

As a program:

    gateway.py [--scenario NAME] [--set KEY=VALUE]... [--host ADDRESS] [--port N]

It makes a self-signed certificate in a directory of its own, listens on
ADDRESS (127.0.0.1 by default, or ::1) at port N (default: a free one) and
prints
"PORT <n>", "SHA256 <pin>", "MD5 <pin>" (digests of the certificate's DER
bytes), "DIR <directory>" (cert.pem, cert.der, key.pem), "RECORD <file>"
and then "READY". It runs until standard input closes or SIGTERM/SIGINT
arrives and then removes its directory.

Every request is appended to the RECORD file as one JSON line before it is
answered:
    {"conn": <TLS connection number, from 1>, "method": "POST",
     "target": "/a/login.cgi?x=1", "path": "/a/login.cgi", "query": "x=1",
     "version": "HTTP/1.0", "headers": [["Host", "127.0.0.1"], ...],
     "cookies": {"DSID": "..."}, "form": [["username", "alice"], ...],
     "body_length": 42}
"cookies" leaves out the "path" and bare "secure" pieces the client adds
to DSID; "form" is the body decoded as a form whatever the content type.

As a module (so that another test gateway can serve sign-in and the
tunnel at one address):

    site = SigninSite("plain", {"user": "bob"}, Recorder(path))
    await serve_connection(site, reader, writer)       # one TLS connection
    head = await read_head(reader)                     # or: read the head,
    request = await read_request(head, reader, conn)   # decide it is ours,
    keep = await answer_request(site, request, writer) # and answer it
    site.session_valid(dsid)                           # a DSID issued here
    make_certificate(directory) -> Certificate(pem, der, key, sha256, md5)

Scenarios (see SCENARIOS) are named sets of the settings in DEFAULTS;
--set overrides single settings. Settings that matter most:
  user, password, realm      credentials a login must carry
  realms, realm_page         the sign-in page: select | single | empty | none
  signin_path, welcome       the first request and the Location it gets
  first                      redirect | page (200) | nowelcome
  login                      what a correct login gets: session, word:<w>,
                             starter, starter-noxsauth, continue, roles,
                             morecred, token, pin, postauth, remediate,
                             remediate-realms, remediate-none, expiry,
                             loop-starter, loop-expiry, dsid-cleared,
                             long-location, many-cookies, ctl-cookie
  preauth, loadsn            pre-authentication cookie and endpoint pages
  stall, drop, huge, cut     misbehaviour (see SigninSite.respond)
  upload_max                 the body of the upload size query (MiB, any text)
  upload_status              the HTTP status an upload gets
  upload_answer              normal | silent (the upload is never answered)

Log upload (needs a session cookie): GET UPLOAD?query=maxsize answers
upload_max; a POST to UPLOAD is streamed to a file whatever its size, its
multipart part is taken apart and, when it is a zip archive, listed. Its
record carries "upload": {"declared_length", "received", "content_type",
"preamble", "part_header", "size", "sha256", "trailer_ok", "zip_ok",
"members": [{"name", "size", "text"}]} ("text": the member's first 64 KiB
as latin-1).
"""
import argparse
import asyncio
import hashlib
import json
import os
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
from collections import namedtuple

AUTH = "/tovo-na/auth"
WELCOME = AUTH + "/url_default/welcome.cgi"
SECURE_LOGIN = AUTH + "/login.cgi"
REMEDIATE = AUTH + "/remediate.cgi"
LOGOUT = AUTH + "/logout.cgi"
WIPELEAF = "/tovo-na/wl/wlupdate.cgi"
SENTREL = "/tovo-na/sn/snupdate.cgi"
CHECKREALMS = "/tovo-na/ep/checkrealms.cgi"
SPACE = "/tovo/home/space.gif"
NOREFR = "/tovo/home/norefr.cgi"
AM_PARAMS = "/tovo/home/am_params.cgi"
UPLOAD = "/tovo/uploadlog/uploadlog.cgi"

DEFAULTS = {
    "user": "alice",
    "password": "s3cret",
    "realm": "Users",
    "realms": "Users,Admins",
    "realm_page": "select",
    "signin_path": "/",
    "welcome": WELCOME,
    "first": "redirect",
    "login": "session",
    "dsid": "",                 # a session id that is valid from the start
    "preauth": "off",           # on: the welcome page sets DSPREAUTH
    "preauth_cookie": "checked",  # what the endpoint check must leave in DSPREAUTH
    "wipe_clears": "off",       # on: wlupdate.cgi clears DSPREAUTH
    "loadsn": "on",             # snupdate.cgi pages carry the LoadSN applet
    "xsauth": "xs+a/b=1",
    "token": "12&34+5=",
    "pin_reject": "0",          # new PINs refused before one is taken
    "roles": "Engineering,Sales",
    "role_answer": "302",       # 302 | 200 | confirm
    "morecred_then": "session",  # session | select-role | user-confirm | end
    "continue": "single",       # single | multi | max
    "formdata": "sid=a1;t=2&z y",
    "postfix": "sess 7",
    "postauth_again": "off",    # on: the post-auth page asks for preauth again
    "remaining": "1",
    "expiry_dsid": "on",
    "timers": "600.3600.60.now-100.now-10.0",
    "params": "ServerName=gw.test;Parameters=a=1,b=2",
    "checkrealm": "2",
    "keepalive": "off",         # on: HTTP/1.1 answers on kept-alive connections
    "stall": "0",               # seconds before the login's answer
    "drop": "off",              # on: the login gets no answer (closed)
    "huge": "0",                # bytes of the welcome page
    "cut": "off",               # on: the welcome page ends early (closed)
    "upload_max": "10",         # the answer to the upload size query
    "upload_status": "200",     # the status an upload gets
    "upload_answer": "normal",  # normal | silent: the upload is never answered
}

SCENARIOS = {
    "plain": {},
    "custom-url": {"signin_path": "/corp/vpn/", "welcome": "/corp/welcome.html"},
    "relative": {"signin_path": "/tovo-na/auth/", "welcome": "url_default/welcome.cgi"},
    "bare-welcome": {"signin_path": "/tovo-na/auth/url_default/", "welcome": "welcome.cgi"},
    "full-url": {"welcome": "https://elsewhere.test:1" + WELCOME},
    "no-welcome": {"first": "nowelcome"},
    "page-first": {"first": "page"},
    "starter": {"login": "starter"},
    "starter-no-xsauth": {"login": "starter-noxsauth"},
    "continue-single": {"login": "continue", "continue": "single"},
    "continue-multi": {"login": "continue", "continue": "multi"},
    "continue-max": {"login": "continue", "continue": "max"},
    "roles": {"login": "roles"},
    "more-cred": {"login": "morecred"},
    "token": {"login": "token"},
    "pin": {"login": "pin"},
    "pin-retry": {"login": "pin", "pin_reject": "1"},
    "preauth": {"preauth": "on"},
    "postauth": {"login": "postauth"},
    "remediate-confirm": {"login": "remediate"},
    "remediate-realms": {"login": "remediate-realms"},
    "remediate-none": {"login": "remediate-none"},
    "expiry": {"login": "expiry"},
    "loop-starter": {"login": "loop-starter"},
    "loop-expiry": {"login": "loop-expiry"},
    "loop-pin": {"login": "pin", "pin_reject": "1000"},
    "dsid-cleared": {"login": "dsid-cleared"},
    "long-location": {"login": "long-location"},
    "many-cookies": {"login": "many-cookies"},
    "ctl-cookie": {"login": "ctl-cookie"},
    "services": {"dsid": "svc1"},
}

REASONS = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}


class Request:
    """One request as the gateway received it."""

    def __init__(self, method, target, version, headers, body, conn, upload=None):
        self.method, self.target, self.version = method, target, version
        self.headers, self.body, self.conn = headers, body, conn
        self.upload = upload  # what an upload carried (see receive_upload)
        self.path, _, self.query = target.partition("?")
        self.params = dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True,
                                                  encoding="latin-1"))
        self.cookies = parse_cookie_line(self.header("Cookie") or "")
        self.form = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                           encoding="latin-1")
        self.fields = dict(self.form)

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def record(self):
        r = {"conn": self.conn, "method": self.method, "target": self.target,
             "path": self.path, "query": self.query, "version": self.version,
             "headers": [[n, v] for n, v in self.headers], "cookies": self.cookies,
             "form": [[k, v] for k, v in self.form], "body_length": len(self.body)}
        if self.upload is not None:
            r["upload"] = self.upload
        return r


class Response:
    """An answer, with the misbehaviours the transport carries out."""

    def __init__(self, status=200, body=b"", headers=None):
        self.status = status
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.headers = list(headers or [])  # (name, value as str or bytes)
        self.stall = 0.0      # seconds before anything is sent
        self.drop = False     # close without answering
        self.cut = None       # bytes of the body sent before closing

    def cookie(self, text):
        self.headers.append(("Set-Cookie", text))
        return self

    @staticmethod
    def redirect(location):
        return Response(302, "", [("Location", location)])


def parse_cookie_line(line):
    cookies = {}
    for piece in line.split(";"):
        piece = piece.strip()
        name, eq, value = piece.partition("=")
        if not eq or name in ("path", "secure"):
            continue
        cookies[name] = value
    return cookies


class Recorder:
    """Appends one JSON line per request to a file (None records nothing)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def __call__(self, record):
        if not self.path:
            return
        with self.lock, open(self.path, "a") as f:
            f.write(json.dumps(record) + "\n")


def html(body):
    return "<html><head><title>Sign In</title></head><body>\n%s\n</body></html>\n" % body


class SigninSite:
    """The gateway's sign-in pages and session services for one scenario.

    respond() is transport-free: it takes a Request and gives a Response.
    State (sessions issued, attempts) lives in the object; one event loop
    thread uses it.
    """

    def __init__(self, scenario="plain", overrides=None, recorder=None, upload_dir=None):
        if scenario not in SCENARIOS:
            raise ValueError("unknown scenario %r" % scenario)
        self.s = dict(DEFAULTS)
        self.s.update(SCENARIOS[scenario])
        for key, value in (overrides or {}).items():
            if key not in DEFAULTS:
                raise ValueError("unknown setting %r" % key)
            self.s[key] = value
        self.record = recorder or Recorder(None)
        self.sessions = set([self.s["dsid"]]) if self.s["dsid"] else set()
        self.connections = 0
        self.pin_attempts = 0
        self.after_remediation = False
        self.keys = {}  # form name -> key handed out with it
        self.upload_dir = upload_dir  # where an upload's work files go (None: TMPDIR)

    # ---- helpers -------------------------------------------------------
    def on(self, key):
        return self.s[key] == "on"

    def session_valid(self, dsid):
        return bool(dsid) and dsid in self.sessions

    def new_session(self, response):
        dsid = self.s["dsid"] or secrets.token_hex(16)
        self.sessions.add(dsid)
        return response.cookie("DSID=%s; path=/; secure" % dsid)

    def next_connection(self):
        self.connections += 1
        return self.connections

    @staticmethod
    def base(path):
        return path.rsplit("/", 1)[0]

    def key_for(self, form):
        self.keys[form] = secrets.token_hex(6)
        return self.keys[form]

    # ---- pages ---------------------------------------------------------
    def signin_page(self):
        kind = self.s["realm_page"]
        realms = [r for r in self.s["realms"].split(",") if r]
        if kind == "select":
            options = "".join('<option value="%s">%s</option>' % (r, r) for r in realms)
            realm = '<select name="realm" size="1">%s</select>' % options
        elif kind == "single":
            realm = '<input type="hidden" name="realm" value="%s">' % (realms[0] if realms else "")
        elif kind == "empty":
            realm = '<input type="hidden" name="realm" value="">'
        else:
            realm = ""
        return html('<form name="frmLogin" method="POST" action="login.cgi">\n'
                    '<input type="text" name="username">\n'
                    '<input type="password" name="password">\n%s\n</form>' % realm)

    def loadsn_page(self):
        if not self.on("loadsn"):
            return html("<p>No endpoint check.</p>")
        return html('<APPLET id=HalvorenSetup code="Setup.class" archive="setup.jar" '
                    'width=1 height=1>\n<PARAM NAME="LoadSN" VALUE="1">\n'
                    '<PARAM NAME="Policy" VALUE="basic">\n</APPLET>')

    def token_page(self):
        return html('<form name="frmNextToken" method="POST" action="%s">\n'
                    '<input type="hidden" name="key" value="%s">\n'
                    '<input type="password" name="password">\n'
                    '<input type="submit" name="secidactionEnter" value="Enter">\n</form>'
                    % (SECURE_LOGIN, self.key_for("token")))

    def pin_page(self):
        return html('<form name="frmNewPin" method="POST" action="%s">\n'
                    '<input type="hidden" name="key" value="%s">\n'
                    '<input type="password" name="password">\n'
                    '<input type="password" name="password2">\n'
                    '<input type="submit" name="secidactionSavePin" value="Save PIN">\n</form>'
                    % (SECURE_LOGIN, self.key_for("pin")))

    def continue_page(self):
        kind = self.s["continue"]
        extra = ""
        if kind in ("multi", "max"):
            extra += ('<table id="table_confirmation_opensessions"><tr><td>10.0.0.1</td>'
                      '</tr></table>\n')
        if kind == "max":
            extra += ('<p>You have reached the maximum number of open sessions.</p>\n'
                      '<input type="checkbox" id="postfixSID_1" name="postfixSID" value="%s">\n'
                      % self.s["postfix"])
        return html('<form name="frmConfirmation" method="POST" action="login.cgi">\n%s'
                    '<input type="hidden" name="FormDataStr" value="%s">\n'
                    '<input type="submit" name="btnContinue" value="Continue the session">\n'
                    '</form>' % (extra, self.s["formdata"]))

    def roles_page(self):
        rows = "".join('<tr><td><a href="login.cgi?loginmode=mode_selectRole&role=r%d">%s</a>'
                       '</td></tr>\n' % (i + 1, r)
                       for i, r in enumerate(self.s["roles"].split(",")))
        return html('<div id="div_SelectRole"><table>\n%s</table></div>' % rows)

    def starter_page(self, with_xsauth):
        fields = ('<input type="hidden" name="tz_offset" value="">\n'
                  '<input type="hidden" name="clienttime" value="">\n')
        if with_xsauth:
            fields = '<input type="hidden" name="xsauth" value="%s">\n' % self.s["xsauth"] + fields
        return html('<form name="frmStarter" method="POST">\n%s</form>' % fields)

    def params_page(self):
        rows = []
        for i, item in enumerate(self.s["params"].split(";")):
            name, _, value = item.partition("=")
            value = value.replace(",", ";")
            # Both spellings the client accepts.
            if i % 2:
                rows.append('<param name="%s" value="%s">' % (name, value))
            else:
                rows.append('<PARAM NAME="%s" VALUE="%s">' % (name, value))
        return html('<APPLET id=Params>\n%s\n</APPLET>' % "\n".join(rows))

    def timers(self):
        now = int(time.time())
        out = []
        for field in self.s["timers"].split("."):
            if field.startswith("now"):
                out.append(str(now + int(field[3:] or "0")))
            else:
                out.append(field)
        return ".".join(out)

    # ---- the answers ---------------------------------------------------
    def respond(self, req):
        self.record(req.record())
        path = req.path
        if path == self.s["signin_path"] and req.method == "GET":
            return self.first(req)
        if path.endswith("/welcome.cgi") or path.endswith("/welcome.html"):
            return self.welcome(req)
        if path.endswith("/login.cgi"):
            return self.login_cgi(req)
        if path.endswith("/starter0.cgi"):
            return self.starter0(req)
        if path.endswith("/starter.cgi"):
            if self.s["login"] == "loop-starter":
                return Response.redirect(path + "?loop=1")
            return self.new_session(Response(200, html("<p>Started.</p>")))
        if path.endswith("/roles.cgi"):
            return Response(200, self.roles_page())
        if path.endswith("/confirm.cgi"):
            return Response(200, self.continue_page())
        if path.endswith("/pwexpiry.cgi"):
            if self.s["login"] == "loop-expiry":
                return Response.redirect(req.target)
            page = Response(200, html("<p>Your password expires soon.</p>"))
            return self.new_session(page) if self.on("expiry_dsid") else page
        if path.endswith("/postauth.cgi"):
            return Response(200, html("<p>Checking your computer.</p>")).cookie(
                "DSPREAUTH=post1; path=/")
        if path.endswith("/home.cgi"):
            return self.new_session(Response(200, html("<p>Welcome home.</p>")))
        if path == REMEDIATE:
            return self.remediate(req)
        if path == WIPELEAF and req.method == "POST":
            answer = Response(200, "ok")
            if self.on("wipe_clears"):
                answer.cookie("DSPREAUTH=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/")
            return answer
        if path == SENTREL:
            return Response(200, self.loadsn_page())
        return self.service(req)

    def first(self, req):
        kind = self.s["first"]
        if kind == "page":
            return Response(200, self.signin_page())
        if kind == "nowelcome":
            return Response.redirect(AUTH + "/url_default/index.cgi")
        return Response.redirect(self.s["welcome"])

    def welcome(self, req):
        if self.s["huge"] != "0":
            return Response(200, b"<html>" + b"x" * int(self.s["huge"]))
        answer = Response(200, self.signin_page())
        if self.on("cut"):
            answer.body = b"<html>" + b"y" * 4000
            answer.cut = 100
        if self.on("preauth") and "DSPREAUTH" not in req.cookies:
            answer.cookie("DSPREAUTH=initial; path=/")
        if self.s["login"] == "dsid-cleared":
            answer.cookie("DSID=stale; path=/")
        if self.after_remediation:
            self.new_session(answer)
        return answer

    def credentials_ok(self, req):
        f = req.fields
        realm_needed = self.s["realm_page"] not in ("none",)
        return (f.get("username") == self.s["user"] and f.get("password") == self.s["password"]
                and (not realm_needed or f.get("realm") == self.s["realm"]))

    def login_cgi(self, req):
        f = req.fields
        if req.method == "GET":
            mode = req.params.get("loginmode")
            if mode == "mode_selectRole":
                return self.role_chosen(req)
            if mode == "mode_postAuth":
                if self.on("postauth_again"):
                    return self.preauth_redirect(req)
                return self.new_session(Response(200, html("<p>Signed in.</p>")))
            return Response(200, self.signin_page())
        if "secidactionEnter" in f:
            return self.token_answer(req)
        if "secidactionSavePin" in f:
            return self.pin_answer(req)
        if "btnContinue" in f:
            return self.continue_answer(req)
        if "user#2" in f:
            return self.morecred_answer(req)
        if not self.credentials_ok(req):
            return Response.redirect(self.base(req.path) + "/welcome.cgi?p=failed")
        if (self.on("preauth") and self.on("loadsn")
                and req.cookies.get("DSPREAUTH") != self.s["preauth_cookie"]):
            return Response.redirect(self.base(req.path) + "/welcome.cgi?p=installfail")
        answer = self.login_answer(req)
        answer.stall = float(self.s["stall"])
        answer.drop = self.on("drop")
        return answer

    def preauth_redirect(self, req):
        return Response.redirect(self.base(req.path) +
                                 "/postauth.cgi?p=preauth&id=pa1&signinRealmId=r7")

    def login_answer(self, req):
        kind = self.s["login"]
        base = self.base(req.path)
        if kind == "session":
            return self.new_session(Response(200, html("<p>Signed in.</p>")))
        if kind.startswith("word:"):
            return Response.redirect(base + "/welcome.cgi?p=" + kind[5:])
        if kind in ("starter", "starter-noxsauth"):
            return Response.redirect(base + "/starter0.cgi")
        if kind == "continue":
            return Response.redirect(base + "/confirm.cgi?p=user-confirm&id=cs1")
        if kind == "roles":
            return Response.redirect(base + "/roles.cgi?p=select-role")
        if kind == "morecred":
            return Response.redirect(base + "/login.cgi?p=more-cred&id=" + self.key_for("more"))
        if kind == "token":
            return Response(200, self.token_page())
        if kind == "pin":
            return Response(200, self.pin_page())
        if kind == "postauth":
            return self.preauth_redirect(req)
        if kind == "remediate":
            return Response.redirect(REMEDIATE + "?stateId=st9&realmId=r3")
        if kind == "remediate-realms":
            return Response.redirect(REMEDIATE + "?realmsremaining=" + self.s["remaining"])
        if kind == "remediate-none":
            return Response.redirect(REMEDIATE + "?step=1")
        if kind in ("expiry", "loop-expiry"):
            return Response.redirect(base + "/pwexpiry.cgi?p=passwordExpiration")
        if kind == "loop-starter":
            return Response.redirect(base + "/starter.cgi?loop=1")
        if kind == "dsid-cleared":
            return Response(200, html("<p>Signed out.</p>")).cookie(
                "DSID=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/")
        if kind == "long-location":
            return Response.redirect(base + "/welcome.cgi?pad=" + "x" * 2000 +
                                     "&p=account-expired")
        if kind == "many-cookies":
            answer = self.new_session(Response(200, html("<p>Signed in.</p>")))
            for i in range(1, 11):
                answer.cookie("c%d=v%d; path=/" % (i, i))
            return answer
        if kind == "ctl-cookie":
            answer = Response(200, html("<p>Signed in.</p>"))
            answer.headers.append(("Set-Cookie", b"bad=a\x01b; path=/"))
            return self.new_session(answer)
        raise ValueError("unknown login answer %r" % kind)

    def starter0(self, req):
        if req.method == "POST":
            if req.fields.get("xsauth") != self.s["xsauth"]:
                return Response.redirect(self.base(req.path) + "/welcome.cgi?p=failed")
            return Response.redirect(self.base(req.path) + "/starter.cgi?check=1")
        return Response(200, self.starter_page(self.s["login"] == "starter"))

    def continue_answer(self, req):
        f = req.fields
        kind = self.s["continue"]
        ok = f.get("FormDataStr") == self.s["formdata"]
        if kind == "single":
            ok = ok and f.get("btnContinue") == "Continue+the+session"
        else:
            ok = ok and f.get("btnContinue") == "1"
        if kind == "max":
            ok = ok and f.get("postfixSID") == self.s["postfix"]
        if not ok:
            return Response.redirect(self.base(req.path) + "/welcome.cgi?p=failed")
        return self.new_session(Response(200, html("<p>Session continued.</p>")))

    def role_chosen(self, req):
        answer = self.s["role_answer"]
        if answer == "confirm":
            return Response.redirect(self.base(req.path) + "/confirm.cgi?p=user-confirm&id=cs2")
        if answer == "200":
            return self.new_session(Response(200, html("<p>Role taken.</p>")))
        return self.new_session(Response.redirect(self.base(req.path) + "/home.cgi"))

    def morecred_answer(self, req):
        f = req.fields
        base = self.base(req.path)
        if (f.get("key") != self.keys.get("more") or f.get("user#2") != self.s["user"]
                or f.get("password#2") != self.s["password"]):
            return Response.redirect(base + "/welcome.cgi?p=failed")
        then = self.s["morecred_then"]
        if then == "select-role":
            return Response.redirect(base + "/roles.cgi?p=select-role")
        if then == "user-confirm":
            return Response.redirect(base + "/confirm.cgi?p=user-confirm&id=cs3")
        if then == "end":
            return Response.redirect(base + "/home.cgi")
        return self.new_session(Response(200, html("<p>Signed in.</p>")))

    def token_answer(self, req):
        f = req.fields
        if (f.get("key") != self.keys.get("token") or f.get("secidactionEnter") != "Enter"
                or f.get("password") != self.s["token"]):
            return Response.redirect(AUTH + "/url_default/welcome.cgi?p=failed")
        return self.new_session(Response(200, html("<p>Token accepted.</p>")))

    def pin_answer(self, req):
        f = req.fields
        self.pin_attempts += 1
        ok = (f.get("key") == self.keys.get("pin") and f.get("secidactionSavePin") == "Save PIN"
              and f.get("password") and f.get("password") == f.get("password2"))
        if not ok or self.pin_attempts <= int(self.s["pin_reject"]):
            return Response(200, self.pin_page())
        return Response.redirect(WELCOME + "?p=new-pin-set")

    def remediate(self, req):
        p = req.params
        if p.get("action") == "continue":
            if p.get("realmId") != "r3" or p.get("stateId") != "st9":
                return Response.redirect(WELCOME + "?p=failed")
            return Response.redirect(AUTH + "/url_default/home.cgi")
        if "realmsremaining" in p:
            if int(p["realmsremaining"] or "0") > 0:
                self.after_remediation = True
                return Response.redirect(WELCOME)
            return Response(200, html("<p>No realm is left for this computer.</p>"))
        return Response(200, html("<p>Your computer needs attention.</p>"))

    def service(self, req):
        path = req.path
        signed_in = self.session_valid(req.cookies.get("DSID"))
        if path == CHECKREALMS:
            return Response(200, self.s["checkrealm"])
        if path in (LOGOUT, SPACE, NOREFR, AM_PARAMS, UPLOAD) and not signed_in:
            return Response.redirect(WELCOME + "?p=not-signed-in")
        if path == UPLOAD:
            return self.upload(req)
        if path == LOGOUT:
            self.sessions.discard(req.cookies.get("DSID"))
            return Response.redirect(WELCOME + "?p=signed-out")
        if path == SPACE:
            return Response(200, b"GIF89a")
        if path == NOREFR:
            if req.query:
                return Response(200, "ok")
            return Response(200, "ok").cookie("DSSessionTimers=%s; path=/" % self.timers())
        if path == AM_PARAMS:
            return Response(200, self.params_page())
        return Response(404, html("<p>Not found.</p>"))

    def upload(self, req):
        if req.method == "GET":
            if req.params.get("query") == "maxsize":
                return Response(200, self.s["upload_max"])
            return Response(404, html("<p>Not found.</p>"))
        answer = Response(int(self.s["upload_status"]), "ok")
        if self.s["upload_answer"] == "silent":
            answer.stall = 3600.0
        return answer


# ---- transport ----------------------------------------------------------

MAX_HEAD = 64 * 1024
MAX_BODY = 16 * 1024 * 1024


async def read_head(reader):
    """The bytes of one request head up to the blank line; None at the end."""
    try:
        return await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
            ssl.SSLError):
        return None


async def read_request(head, reader, conn, upload_dir=None):
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value) if value.isdigit() else 0
    if method == "POST" and target.partition("?")[0] == UPLOAD:
        content_type = next((v for n, v in headers if n.lower() == "content-type"), "")
        upload = await receive_upload(reader, length, content_type, upload_dir)
        return Request(method, target, version, headers, b"", conn, upload)
    body = await reader.readexactly(min(length, MAX_BODY)) if length else b""
    return Request(method, target, version, headers, body, conn)


UPLOAD_TEXT = 64 * 1024


async def receive_upload(reader, length, content_type, upload_dir):
    """Streams an upload's body to a file and takes its part apart."""
    with tempfile.TemporaryDirectory(dir=upload_dir) as work:
        body_path = os.path.join(work, "body")
        received = 0
        with open(body_path, "wb") as f:
            while received < length:
                chunk = await reader.read(min(length - received, 1 << 20))
                if not chunk:
                    break
                f.write(chunk)
                received += len(chunk)
        info = {"declared_length": length, "received": received,
                "content_type": content_type}
        info.update(parse_upload(body_path, received, content_type, work))
        return info


def parse_upload(body_path, size, content_type, work):
    """The one part of a multipart body: its header, its bytes, and the
    zip archive they hold."""
    boundary = content_type.partition("boundary=")[2].strip().encode("latin-1")
    out = {"preamble": "", "part_header": "", "size": 0, "sha256": "", "trailer_ok": False,
           "zip_ok": False, "members": []}
    if not boundary:
        return out
    opening = b"--" + boundary
    trailer = b"\r\n--" + boundary + b"--\r\n"
    with open(body_path, "rb") as f:
        head = f.read(64 * 1024)
        at = head.find(opening)
        end = head.find(b"\r\n\r\n", at) if at >= 0 else -1
        if end < 0:
            return out
        out["preamble"] = head[:at].decode("latin-1")
        out["part_header"] = head[at + len(opening):end].decode("latin-1")
        start = end + 4
        f.seek(max(size - len(trailer), 0))
        out["trailer_ok"] = size - len(trailer) >= start and f.read() == trailer
        data_end = size - len(trailer) if out["trailer_ok"] else size
        data_path = os.path.join(work, "data")
        digest = hashlib.sha256()
        f.seek(start)
        with open(data_path, "wb") as d:
            left = data_end - start
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                digest.update(chunk)
                d.write(chunk)
                left -= len(chunk)
        out["size"] = data_end - start
        out["sha256"] = digest.hexdigest()
    try:
        with zipfile.ZipFile(data_path) as z:
            for m in z.infolist():
                with z.open(m) as member:
                    text = member.read(UPLOAD_TEXT).decode("latin-1")
                out["members"].append({"name": m.filename, "size": m.file_size, "text": text})
        out["zip_ok"] = True
    except (zipfile.BadZipFile, OSError, EOFError):
        pass
    return out


async def answer_request(site, request, writer):
    """Answers one request; True when the connection stays open."""
    response = site.respond(request)
    if response.stall:
        await asyncio.sleep(response.stall)
    if response.drop:
        return False
    keep = site.on("keepalive")
    status = response.status
    head = ["HTTP/1.%d %d %s" % (1 if keep else 0, status, REASONS.get(status, "Status"))]
    raw = []
    for name, value in response.headers:
        if isinstance(value, bytes):
            raw.append(name.encode("latin-1") + b": " + value)
        else:
            head.append("%s: %s" % (name, value))
    head.append("Content-Length: %d" % len(response.body))
    if not keep:
        head.append("Connection: close")
    data = "\r\n".join(head).encode("latin-1")
    for line in raw:
        data += b"\r\n" + line
    writer.write(data + b"\r\n\r\n")
    body = response.body if response.cut is None else response.body[:response.cut]
    for at in range(0, len(body), 1 << 20):
        writer.write(body[at:at + (1 << 20)])
        await writer.drain()
    await writer.drain()
    return keep and response.cut is None


async def serve_connection(site, reader, writer):
    conn = site.next_connection()
    try:
        while True:
            head = await read_head(reader)
            if head is None:
                break
            request = await read_request(head, reader, conn, site.upload_dir)
            if not await answer_request(site, request, writer):
                break
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
        pass
    finally:
        writer.close()


Certificate = namedtuple("Certificate", "pem der key sha256 md5")


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    pem = os.path.join(directory, "cert.pem")
    der = os.path.join(directory, "cert.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", pem,
                    "-days", "2", "-subj", "/CN=gateway.test"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pem) as f:
        der_bytes = ssl.PEM_cert_to_DER_cert(f.read())
    with open(der, "wb") as f:
        f.write(der_bytes)
    return Certificate(pem, der, key, hashlib.sha256(der_bytes).hexdigest(),
                       hashlib.md5(der_bytes).hexdigest())


def tls_context(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert.pem, cert.key)
    return ctx


def parse_settings(items):
    out = {}
    for item in items or []:
        key, eq, value = item.partition("=")
        if not eq:
            raise SystemExit("--set needs KEY=VALUE, got %r" % item)
        out[key] = value
    return out


def run(args, directory):
    cert = make_certificate(directory)
    record = os.path.join(directory, "requests.jsonl")
    open(record, "w").close()
    site = SigninSite(args.scenario, parse_settings(args.set), Recorder(record), directory)
    loop = asyncio.new_event_loop()
    # Clients that refuse our certificate or vanish are part of the tests.
    loop.set_exception_handler(lambda loop, context: None)
    server = loop.run_until_complete(asyncio.start_server(
        lambda r, w: serve_connection(site, r, w), args.host, args.port, ssl=tls_context(cert),
        limit=MAX_HEAD))
    port = server.sockets[0].getsockname()[1]
    for line in ("PORT %d" % port, "SHA256 %s" % cert.sha256, "MD5 %s" % cert.md5,
                 "DIR %s" % directory, "RECORD %s" % record, "READY"):
        print(line)
    sys.stdout.flush()

    def wait_stdin():
        sys.stdin.buffer.read()
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=wait_stdin, daemon=True).start()
    try:
        loop.run_forever()
    finally:
        server.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scenario", default="plain", choices=sorted(SCENARIOS))
    parser.add_argument("--set", action="append", metavar="KEY=VALUE")
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    parser.add_argument("--port", type=int, default=0,
                        help="port to listen on (0: a free one; 443 inside a test's namespace)")
    args = parser.parse_args(argv)

    def terminate(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGINT, terminate)
    directory = None
    try:
        directory = tempfile.mkdtemp(prefix="signin_gateway_")
        run(args, directory)
    finally:
        # A second signal must not interrupt the clean-up.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if directory:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
