// What the controller's thread shares with the Java threads besides the
// status records (guistate.h): the session's strings, the doorbell through
// which other threads ask the running controller to disconnect, the
// sign-out request, and the service's process id.
//
// Contract:
// - One mutex guards the session strings and the doorbell's descriptors.
//   Readers get copies (qxsessionLoad and the single getters); nothing
//   hands out a pointer into the guarded values, so a copy stays valid
//   whatever the controller thread does next.
// - The controller thread replaces the values when a session starts and
//   keeps them after it ends, so that a late sign-out or log upload still
//   names the last session.
// - The doorbell is a non-blocking Unix socket pair: the controller thread
//   opens it, watches the read end and closes it (for the session, and
//   before that for the password prompt, whose wait a sign-out ends); any
//   thread may ring it.
//   Its descriptors are -1 while it is closed, and ringing a closed doorbell
//   writes nothing (it never reaches a descriptor that has been reused).
// - The sign-out request is a flag that outlives the doorbell: a sign-out
//   made before the controller reached its loop is still seen when it
//   gets there. The controller's entry clears it when a new start begins.
#pragma once

#include <stddef.h>

#include <atomic>
#include <optional>
#include <string>

// The doorbell bytes: the numbers of the control channel's messages.
constexpr unsigned char kDoorbellDisconnect = 103;  // send disconnect
constexpr unsigned char kDoorbellClose = 101;       // written by sign-out, no effect

struct QxSessionValues {
    std::optional<std::string> cookies;    // session cookie text
    std::optional<std::string> certHash;   // the gateway's certificate pin
    std::optional<std::string> hostIp;     // the gateway's address, dotted
    std::optional<std::string> proxy;      // proxy host
    int proxyPort = -1;                    // -1: none
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    std::optional<std::string> proxyDomain;
};

// A copy of the values.
QxSessionValues qxsessionLoad();
// Replaces every value.
void qxsessionStore(QxSessionValues const& values);
// Copies of single values (nullopt when not set).
std::optional<std::string> qxsessionCookies();
std::optional<std::string> qxsessionCertHash();

// Opens the doorbell; *readFd is its read end. False (logged, errno kept)
// when the socket pair cannot be made or a doorbell is open already.
bool qxuiDoorbellOpen(int* readFd);
// Closes both ends; the descriptors become -1.
void qxuiDoorbellClose();
// Writes the bytes to the write end in one send (never blocks, never
// raises SIGPIPE). Returns the bytes written, or -1: closed, or a full
// socket buffer (then the request is lost, as with any doorbell).
int qxuiDoorbellRing(unsigned char const* bytes, size_t n);

// Sign-out: sets the request flag, then rings kDoorbellDisconnect and
// kDoorbellClose.
void qxuiRequestStop();
bool qxuiStopRequested();
void qxuiClearStopRequest();

// The service's process id: set by the controller's entry when it finds or
// starts the service, 0 when none is known. A child of this process is
// reaped by the controller when it ends.
extern std::atomic<int> svc_pid;
