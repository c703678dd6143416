// DSClientConfig: the session's store of values that the user interface
// may set and ask for (messages 117 to 120). On this platform it keeps
// nothing: every value reads as absent and every store succeeds without
// effect. The replies built from it therefore carry an empty text or 0
// (the session fills its reply buffers before asking).
//
// Contract: a plain object of the session; event-loop thread only.
#pragma once

class DSClientConfig {
public:
    DSClientConfig() = default;
    DSClientConfig(const DSClientConfig&) = delete;
    DSClientConfig& operator=(const DSClientConfig&) = delete;

    // The value of section/name; 0 and nothing filled (no value is kept).
    int getValue(const char* section, const char* name, char* buffer, int size);
    int getValue(const char* section, const char* name, unsigned int* value);
    // Accepted and not kept; 0.
    int setValue(const char* section, const char* name, const char* value);
    // The integer as "%d" text, then the text form.
    int setValue(const char* section, const char* name, int value);
};
