// The parameter block comes from whoever feeds a program's standard input.
// The input is split at its first byte's value into two feeds; the block
// must read the same whole or in pieces, and every value it keeps must be
// one whole line of the input under its key.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "signin/param_block.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct Read {
    ParamBlockStatus status;
    ParamValues values;
};

Read readInPieces(const std::string& input, size_t split) {
    Read r{ParamBlockStatus::kNeedMore, ParamValues()};
    ParamBlockParser parser(&r.values);
    size_t used = 0;
    r.status = parser.feed(input.data(), split, &used);
    check(used <= split);
    if (r.status == ParamBlockStatus::kNeedMore) {
        check(used == split);
        r.status = parser.feed(input.data() + split, input.size() - split, &used);
    }
    if (r.status == ParamBlockStatus::kNeedMore) r.status = parser.finish();
    return r;
}

void checkValue(const std::string& input, const char* key,
                const std::optional<std::string>& value) {
    if (!value) return;
    check(value->size() <= kParamLineMax);
    check(value->find('\n') == std::string::npos);
    std::string pair = std::string(key) + "\n" + *value;
    check(input.find(pair) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    Read whole = readInPieces(input, input.size());
    Read pieces = readInPieces(input, split);
    check(whole.status == pieces.status);
    check(whole.values.cookie == pieces.values.cookie);
    check(whole.values.host == pieces.values.host);
    check(whole.values.certHash == pieces.values.certHash);
    check(whole.status != ParamBlockStatus::kNeedMore);
    check((whole.status == ParamBlockStatus::kComplete) == whole.values.complete());
    checkValue(input, "cookie", whole.values.cookie);
    checkValue(input, "vrxhost", whole.values.host);
    checkValue(input, "cert_md5", whole.values.certHash);
    return 0;
}
