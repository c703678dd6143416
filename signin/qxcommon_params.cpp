// The parameter block on standard input (signin/param_block.h) into the
// program's globals g_cookies, g_host and g_cert_hash.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "foundation/log.h"
#include "signin/param_block.h"
#include "signin/qxcommon.h"

namespace {

constexpr int kBudgetSeconds = 30;

std::optional<std::string> valueOf(const char* global) {
    if (!global) return std::nullopt;
    return std::string(global);
}

// Replaces a global with a heap copy of `value` (when set), freeing the
// earlier one.
void store(char** global, const std::optional<std::string>& value) {
    if (!value || (*global && value->compare(*global) == 0)) return;
    char* copy = strdup(value->c_str());
    if (!copy) return;
    free(*global);
    *global = copy;
}

}  // namespace

bool readParamsFromStdin() {
    DS_LOG("qxui", 30, "read from params... ");
    ParamValues values;
    values.cookie = valueOf(g_cookies);
    values.host = valueOf(g_host);
    values.certHash = valueOf(g_cert_hash);
    std::string missing;
    ParamBlockStatus status = readParamBlock(0, kBudgetSeconds * 1000, &values, &missing);
    store(&g_cookies, values.cookie);
    store(&g_host, values.host);
    store(&g_cert_hash, values.certHash);
    switch (status) {
        case ParamBlockStatus::kComplete:
            return true;
        case ParamBlockStatus::kTimedOut:
            fprintf(stderr, "No data within %d seconds.\n", kBudgetSeconds);
            return false;
        case ParamBlockStatus::kStopped:
            return false;  // the program says that it was stopped
        case ParamBlockStatus::kEndedEarly:
            fprintf(stderr, "The parameter block ended early: %s\n", missing.c_str());
            return false;
        case ParamBlockStatus::kLineTooLong:
            fprintf(stderr, "Parameter line longer than %zu bytes\n", kParamLineMax);
            return false;
        default:
            fprintf(stderr, "Max lines to read exceeded\n");
            return false;
    }
}
