#include "service/apply.h"

#include <stdlib.h>
#include <string.h>

#include "signin/qxcommon.h"

namespace qxsvc {

namespace {

constexpr int kStdinBlockFailure = 255;

ApplyOutcome endWith(int status) {
    ApplyOutcome o;
    o.action = Action::kExit;
    o.exitStatus = status;
    return o;
}

// Takes a heap string from the front-end functions and wipes it.
std::string takeSecret(char* text) {
    std::string value(text);
    explicit_bzero(text, strlen(text));
    free(text);
    return value;
}

}  // namespace

ApplyOutcome applyOptions(ServiceOptions* o) {
    if (o->readStdinBlock) {
        if (!readParamsFromStdin()) return endWith(kStdinBlockFailure);
        if (o->hostFromBlock) o->host = g_host;
        if (o->pinSource == PinSource::kStdinBlock) {
            std::string pin;
            if (!normalizePin(g_cert_hash, &pin)) {
                ApplyOutcome usage;
                usage.action = Action::kUsage;
                usage.exitStatus = 2;
                usage.out = "Invalid certificate hash: 32 or 64 hexadecimal digits\n";
                return usage;
            }
            o->pin = pin;
        }
    }
    if (o->pinSource == PinSource::kFile) {
        char* pin = computeCertHashWithStatText(o->certificateFile.c_str(),
                                                o->certificateFile.c_str());
        if (!pin) return endWith(1);
        o->pin = takeSecret(pin);
    }
    if (o->promptForPassword) {
        char* password = promptAndSetPassword();
        if (!password) return endWith(1);
        o->password = takeSecret(password);
    }
    if (o->promptForProxyPassword) {
        char* password = promptAndSetProxyPassword();
        if (!password) return endWith(1);
        o->proxyPassword = takeSecret(password);
    }
    return ApplyOutcome();
}

}  // namespace qxsvc
