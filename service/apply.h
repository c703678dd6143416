// The thin step after parsing: what the options ask the program to read or
// ask for, in this order: the parameter block on standard input (-x), the
// certificate file (-f, read with the invoking user's rights), the
// password prompt and the proxy password's prompt, each prompt reading the
// line of standard input after what the step before it read. Each failure
// ends the program with the status the service gives it: 255 for the
// block, 1 for the certificate file and the prompts (a prompt's failure
// other than a stop is said on standard error: no line came, or one too
// long), 2 (usage) for a pin from the block that is not 32 or 64
// hexadecimal digits.
#pragma once

#include <string>

#include "service/options.h"

namespace qxsvc {

struct ApplyOutcome {
    Action action = Action::kRun;  // kRun, kUsage or kExit
    int exitStatus = 0;
    std::string out;  // for kUsage: printed before the usage text
};

// Fills the host, pin, password and proxy password of `options` from those
// sources.
ApplyOutcome applyOptions(ServiceOptions* options);

}  // namespace qxsvc
