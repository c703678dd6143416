/*
 * Completes the parsed ServiceOptions by reading, in a fixed order, the standard-input parameter
 * block, the certificate file's hash and the two password prompts, each step filling one field.
 * The first step that fails decides the returned ApplyOutcome and stops the rest. A default
 * ApplyOutcome (kRun, status 0) means every requested step succeeded. Each heap string from the
 * certificate and prompt functions goes through takeSecret, which zeroes and frees it once copied.
 */
#include "service/apply.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "signin/qxcommon.h"

namespace qxsvc {

namespace {

// The block's failure gets its own status, apart from the 1 of the certificate file and the
// prompts.
constexpr int kStdinBlockFailure = 255;

ApplyOutcome endWith(int status) {
    ApplyOutcome o;
    o.action = Action::kExit;
    o.exitStatus = status;
    return o;
}

// A prompt that gave no password ends the program with status 1, saying why
// on standard error (a stop has its own line, printed by the caller).
ApplyOutcome promptFailed(PromptFailure why, const char* what) {
    const std::string sentence = promptFailureSentence(why, what);
    if (!sentence.empty()) fprintf(stderr, "qxsvc> %s\n", sentence.c_str());
    return endWith(1);
}

// Takes a heap string from the front-end functions and wipes it.
std::string takeSecret(char* text) {
    std::string value(text);
    // Zeroed before free so the secret's bytes do not stay behind in freed heap memory.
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
            // A hash that normalizePin rejects is a usage error, status 2, with its own line
            // printed before the usage text rather than a plain exit.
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
        PromptFailure why;
        char* password = promptAndSetPassword(&why);
        if (!password) return promptFailed(why, "password");
        o->password = takeSecret(password);
    }
    if (o->promptForProxyPassword) {
        PromptFailure why;
        char* password = promptAndSetProxyPassword(&why);
        if (!password) return promptFailed(why, "proxy password");
        o->proxyPassword = takeSecret(password);
    }
    return ApplyOutcome();
}

}  // namespace qxsvc
