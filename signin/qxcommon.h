// The front-end functions that the controller (inside libqxui, in the Java
// process) and the service program qxsvc share: the sign-in client they
// both use, log levels, the password prompts, the certificate pin of a file,
// the parameter block on standard input, the user's connect and disconnect
// scripts, sign-out, proxy settings and the log upload.
//
// Contract:
// - Plain functions on the calling thread. Heap strings are returned from
//   malloc (strdup/calloc) and freed by the caller.
// - None of them ends the process: a failure is a null or false result
//   after the message the function prints or logs (the Java process must
//   survive them; qxsvc decides its own exit status).
// - Files are opened, created and removed with the rights of the user who
//   started the process (foundation/real_user.h), also in a set-uid program
//   that has taken root.
// - Secrets (passwords, cookies, pins) never reach a log line.
// - Log tag "qxcommon" unless a function names another.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "signin/dsclient.h"

// The parameter block's values (cookie, gateway host, certificate pin):
// heap strings or null. Each program defines them; readParamsFromStdin
// fills them.
extern char* g_cookies;
extern char* g_host;
extern char* g_cert_hash;

// The hook that the sign-in client calls when a proxy asks for
// credentials; each program defines it. True asks the client to retry.
bool qx_get_proxy_info(DSStr& host, DSStr& port, DSStr& user, DSStr& password, int& error);

// The sign-in client both programs use: DSClient whose proxy-credentials
// hook asks qx_get_proxy_info. Same contract as DSClient.
class QX_DSClient : public DSClient {
public:
    using DSClient::DSClient;
    ~QX_DSClient() override;
    bool onProxyAuth(DSStr& host, DSStr& port, DSStr& user, DSStr& password, int& err) override;
};

// Signs the session of `cookies` (the whole cookie text) out at the gateway
// https://host/ (pin: its certificate pin), through the proxy when
// proxyHost is given ("domain\user" when a domain is given, also an empty
// one). 0 when the sign-out request went out, -1 when it could not (or host
// or pin is null). Builds and destroys a client of its own: any thread.
int qx_signout(const char* host, const char* pin, const char* cookies, const char* proxyHost,
               int proxyPort, const char* proxyUser, const char* proxyPassword,
               const char* proxyDomain);

// Gives `client` its proxy: "domain\user" when the domain is not empty,
// else the bare user. False for a null client or host.
bool qx_set_proxy(QX_DSClient* client, const char* host, int port, const char* domain,
                  const char* user, const char* password);

// Results of the log upload.
enum QxUploadResult : int {
    kQxUploadDone = 0,            // uploaded (whatever status the gateway answered)
    kQxUploadNoHostOrPin = -801,  // no gateway host or no certificate pin
    kQxUploadNotPermitted = -802, // the gateway takes no upload (maximum 0)
    kQxUploadNoMaximum = -803,    // the maximum size could not be had (also: no cookie)
    kQxUploadNoArchive = -804,    // no archive could be made or opened
    kQxUploadTooLarge = -805,     // the archive is larger than the maximum
    kQxUploadNotStarted = -806,   // the upload request did not start
    kQxUploadFailed = -807,       // reading, sending or the gateway's answer failed
    kQxUploadNoSession = -808,    // the cookie text holds no DSID
};

// Uploads the real user's logs with a prepared client: the regular files
// "*.log" and "*.old" of the log directory that belong to that user, and
// "dsSentrel*log" of its parent, zipped by /usr/bin/zip into a private
// archive (run with the real user's ids, without a shell) and streamed to
// the gateway as "qx.zip". The archive never outlives the call and two
// calls never share one. The gateway's answer is waited for 60 seconds at
// most. Blocks the calling thread.
int do_upload(QX_DSClient& client);

// The whole upload for the session of `cookies` (only its DSID is sent) at
// https://host/ with certificate pin `pin`, through the proxy when one is
// given (as qx_signout). A QxUploadResult.
int qx_uploadLogs(const char* host, const char* pin, const char* cookies, const char* proxyHost,
                  int proxyPort, const char* proxyUser, const char* proxyPassword,
                  const char* proxyDomain);

// User levels 0 to 5 become the log's levels 0, 10, 20, 30, 40, 50 in *out.
// Any other level gives false and leaves *out alone.
bool mapLogLevel(int level, int* out);

// Maps `level` into *out and sets it on the default log; logs
// "New <module> log level set to <level>" with the module as tag.
bool setLogLevel(int level, const char* module, int* out);

// The longest password line the prompts take, in bytes without the newline.
constexpr size_t kMaxPromptedPasswordBytes = 1024;

// Why a prompt gave no password.
enum class PromptFailure {
    kNone,
    kEndOfInput,  // the input ended before a line (or a byte of one) came
    kTooLong,     // the line was longer than kMaxPromptedPasswordBytes
    kReadError,   // reading failed (its errno is in the log line)
    kStopped,     // the stop request, or a prompt signal on a terminal
    kCancelled,   // the cancel descriptor became readable
};

// What a prompt's failure means, for the screen after the program's prefix
// ("qxsvc> ", "qxapp> "); `what` names the secret ("password", "proxy
// password"). Empty for kNone, kStopped and kCancelled, which the caller
// words itself (a stop has its own line).
std::string promptFailureSentence(PromptFailure why, const char* what);

// Prints "Password: " on standard output and reads one line (the newline
// cut off; an empty line is an empty password) from standard input, with
// echo off when standard input is a terminal. Nothing after the line is
// taken from standard input. Echo is restored on every path, also when
// INT, TERM or HUP arrives meanwhile, on whichever thread (the wait ends at
// once, null with kStopped, and the signal is sent to the process again to
// take its earlier effect once echo is back). QUIT is treated so only where
// it has no catcher; with one (a JVM's thread dump) it keeps it and the
// prompt waits on. An ignored signal stays ignored. Null, with *why (when
// given) set, at end of input, for a line longer than
// kMaxPromptedPasswordBytes (read to its end and refused whole: a password
// cut short is never handed out), on a read error or once the process's
// stop request
// (foundation/stop_request.h) is raised. Logged, tag "qxapp": "Failed to
// read password from prompt" (level 0) at end of input or on a read error,
// the refusal of a long line (10), a stop as information (30).
char* promptAndSetPassword(PromptFailure* why = nullptr);

// The same prompt, which also gives up the wait as soon as `cancelFd`
// becomes readable (the caller's way to end it from another thread; -1 for
// none): null then, with *cancelled set and nothing logged. Bytes of a line
// begun before are consumed; nothing else is.
char* promptForPasswordUnlessCancelled(int cancelFd, bool* cancelled,
                                       PromptFailure* why = nullptr);

// The same for the proxy's password: prints "Proxy password: "; logs
// "Failed to read proxy password from prompt".
char* promptAndSetProxyPassword(PromptFailure* why = nullptr);

// The certificate pin of a file: the SHA-256 digest of the certificate's
// DER encoding, 64 lower-case hexadecimal digits in a zeroed 65-byte
// buffer (the TLS layer checks a 64-digit pin with SHA-256).
// The file holds one certificate, DER-encoded (nothing else in the file)
// or PEM-encoded (text around the PEM block is allowed). It is read with
// the real user's rights, must be a regular file and at most 1 MiB. Null
// after a message on standard error ("Error opening certificate file :
// <reason>" when it cannot be examined, "<path>: not a certificate in PEM
// or DER form" for other contents).
char* computeCertHash(const char* path);

// The same, with the text before ": <reason>" when the file cannot be
// examined chosen by the caller (qxsvc's -f names the path there).
char* computeCertHashWithStatText(const char* path, const char* statFailureText);

// Largest certificate file accepted.
constexpr long kCertFileMaxBytes = 1024 * 1024;

// Reads the parameter block from standard input into g_cookies, g_host and
// g_cert_hash (see signin/param_block.h for its rules); true when all three
// are set. A failure is told on standard error, except one that the
// process's stop request caused (the program reports the stop).
bool readParamsFromStdin();

// Copies the script `source` to dir immediately followed by name (no
// separator is added) and returns that path. The copy is created with the
// real user's rights, mode 0600, never through a symbolic link; every
// write is checked, and a copy that could not be completed is removed.
char* copy_script(const char* source, const char* dir, const char* name);

// Starts the user's script at `path`: made executable (0700) by this
// process, then executed in a child that leads a process group of its own
// (by the shell only when it has no "#!" line), with an empty signal mask,
// default signal dispositions and no descriptors but 0, 1 and 2. Returns
// the child's pid, or -1 when it could not be started. The caller watches
// the child, ends its group when it must, reaps it and removes the file
// (controller/script_run.h).
pid_t qx_start_script(const char* path);
