// qxsvc -g: the command-line client uploads the user's logs to the gateway
// and ends; no tunnel, no listener. It needs no root, so it gives root up
// for good first (the set-uid program runs as the user who started it from
// then on): checking the gateway, signing in, zipping and uploading all
// happen with that user's rights only.
#pragma once

#include "service/options.h"

namespace qxsvc {

// Signs in (unless the parameter block gave a cookie) and uploads. Returns
// the exit status: 0 when the upload was done, 1 for any failure.
int runLogUploadRoad(const ServiceOptions& options);

}  // namespace qxsvc
