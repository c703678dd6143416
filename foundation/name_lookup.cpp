/*
 * Runs one resolver call on a detached helper thread while the caller waits, bounded by a deadline
 * and the stop request. The `Lookup` record is shared by both threads. The helper writes `rc` and
 * `result`, sets `finished` with release order, then signals the eventfd. The caller reads those
 * fields only after an acquire load of `finished` returns true. Each side calls `letGo` once, and
 * whichever calls it second frees the record. If the eventfd or the thread cannot be created, the
 * resolver runs on the caller's thread instead.
 */
#include "foundation/name_lookup.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "foundation/log.h"
#include "foundation/stop_request.h"

namespace {

// One lookup, shared by the caller and the helper thread; the last of the
// two to let go frees it (and a result nobody took).
struct Lookup {
    // Two owners, the caller and the helper, so the record outlives whichever side finishes first.
    std::atomic<int> owners{2};
    std::atomic<bool> finished{false};
    DsResolver resolver = nullptr;
    bool hasNode = false, hasService = false, hasHints = false;
    std::string node, service;
    struct addrinfo hints = {};
    struct addrinfo* result = nullptr;
    int rc = EAI_SYSTEM;
    int done = -1;  // eventfd, written when the resolver returned
};

void letGo(Lookup* l) {
    // `fetch_sub` returns the count before the decrement, so only the second caller sees 1 and
    // frees. Acq_rel makes the other side's writes visible before the free.
    if (l->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // A result still here is one the caller never took, because it gave up or the lookup failed.
    if (l->result) freeaddrinfo(l->result);
    close(l->done);
    delete l;
}

void* resolveOnHelper(void* arg) {
    Lookup* l = static_cast<Lookup*>(arg);
    l->rc = l->resolver(l->hasNode ? l->node.c_str() : nullptr,
                        l->hasService ? l->service.c_str() : nullptr,
                        l->hasHints ? &l->hints : nullptr, &l->result);
    // Release order, stored after `rc` and `result` are written, so the caller's acquire load also
    // sees both fields.
    l->finished.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t ignored = write(l->done, &one, sizeof one);
    (void)ignored;
    // After this call the record may already be freed by the caller.
    letGo(l);
    return nullptr;
}

// Starts the helper with every signal blocked (it inherits the mask).
bool startHelper(Lookup* l) {
    sigset_t all, saved;
    sigfillset(&all);
    // A new thread inherits the creator's mask at creation, so every signal is blocked only around
    // `pthread_create`, and the saved mask is restored on every path.
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, resolveOnHelper, l);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (rc != 0) {
        DS_LOG("lookup", 10, "cannot start a lookup thread (error %d); looking up without a limit",
               rc);
        return false;
    }
    return true;
}

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the helper within limitMs: 0 finished, else EAI_AGAIN or
// EAI_CANCELED.
int waitForHelper(Lookup* l, int limitMs) {
    // A negative limit counts as 0, so the deadline is now and the call returns `EAI_AGAIN` unless
    // the lookup has already finished.
    const long long deadline = monotonicMs() + (limitMs > 0 ? limitMs : 0);
    for (;;) {
        if (l->finished.load(std::memory_order_acquire)) return 0;
        long long left = deadline - monotonicMs();
        if (left <= 0) return EAI_AGAIN;
        struct pollfd p = {l->done, POLLIN, 0};
        // Any other poll return, such as a readable eventfd, a timeout or another error, loops
        // back to the checks above. The eventfd is never read, so once it is written each later
        // poll returns at once.
        if (DsPollUnlessStopped(&p, 1, static_cast<int>(left)) < 0 && errno == ECANCELED)
            return l->finished.load(std::memory_order_acquire) ? 0 : EAI_CANCELED;
    }
}

}  // namespace

int DsLookUp(const char* node, const char* service, const struct addrinfo* hints,
             struct addrinfo** result, int limitMs, DsResolver resolver) {
    if (!resolver) resolver = getaddrinfo;
    // Checked first, so a pending stop allocates nothing and starts no thread.
    if (DsStopRequested()) return EAI_CANCELED;
    Lookup* l = new Lookup;
    l->resolver = resolver;
    l->hasNode = node != nullptr;
    l->hasService = service != nullptr;
    l->hasHints = hints != nullptr;
    if (node) l->node = node;
    if (service) l->service = service;
    if (hints) {
        // Only the fields a caller may set; the lists stay the caller's.
        l->hints.ai_flags = hints->ai_flags;
        l->hints.ai_family = hints->ai_family;
        l->hints.ai_socktype = hints->ai_socktype;
        l->hints.ai_protocol = hints->ai_protocol;
    }
    l->done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The helper never got the record, so the caller deletes it alone and resolves with the
    // caller's own hints, without the limit.
    if (l->done < 0 || !startHelper(l)) {
        if (l->done >= 0) close(l->done);
        delete l;
        return resolver(node, service, hints, result);
    }
    int waited = waitForHelper(l, limitMs);
    int rc = waited;
    if (waited == 0) {
        rc = l->rc;
        if (rc == 0) {
            *result = l->result;
            // Ownership passes to the caller, and clearing the field keeps `letGo` from freeing
            // it.
            l->result = nullptr;
        }
    } else {
        const char* shown = node ? node : "";  // escaped by the log
        if (waited == EAI_AGAIN)
            DS_LOG("lookup", 10, "the lookup of %.255s did not end within %d s; given up", shown,
                   (limitMs + 999) / 1000);
        else
            DS_LOG("lookup", 30, "the lookup of %.255s was given up: a stop was requested", shown);
    }
    // If the helper is still running, it frees the record when its resolver returns.
    letGo(l);
    return rc;
}
