// The globals and the proxy-credentials hook that each program defines for
// the shared front-end functions (signin/qxcommon.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "service/program.h"
#include "signin/qxcommon.h"

char* g_cookies = nullptr;
char* g_host = nullptr;
char* g_cert_hash = nullptr;

void freeStdinParams() {
    for (char** global : {&g_host, &g_cookies, &g_cert_hash}) {
        if (!*global) continue;
        explicit_bzero(*global, strlen(*global));
        free(*global);
        *global = nullptr;
    }
}

// The command line has nowhere to ask for proxy credentials: the sign-in
// gives up.
bool qx_get_proxy_info(DSStr&, DSStr&, DSStr&, DSStr&, int&) {
    fputs("Incomplete proxy information. Proxy username and password may be required\n",
          stderr);
    return false;
}
