// The session's store of user-interface values: it keeps nothing.
#include "session/client_config.h"

#include <cstdio>

// Each reader returns 0 and leaves the buffer or value untouched.
int DSClientConfig::getValue(const char*, const char*, char*, int) { return 0; }
int DSClientConfig::getValue(const char*, const char*, unsigned int*) { return 0; }
int DSClientConfig::setValue(const char*, const char*, const char*) { return 0; }

// Sixty-four bytes hold any int as text; the result is whatever the text overload returns.
int DSClientConfig::setValue(const char* section, const char* name, int value) {
    char text[64];
    snprintf(text, sizeof text, "%d", value);
    return setValue(section, name, text);
}
