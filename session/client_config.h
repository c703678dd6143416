// DSClientConfig: the session's store of values that the user interface
// may set and ask for (messages 117 to 120). On this platform it keeps
// nothing: every value reads as absent and every store succeeds without
// effect. The replies built from it therefore carry an empty text or 0
// (the session fills its reply buffers before asking).
//
// Contract: a plain object of the session; event-loop thread only.
#pragma once

#include "foundation/list.h"
#include "foundation/str.h"

class DSClientConfig {
public:
    DSClientConfig() = default;
    DSClientConfig(const DSClientConfig&) = delete;
    DSClientConfig& operator=(const DSClientConfig&) = delete;

    // The value of section/name; 0 and nothing filled (no value is kept).
    int getValue(const char* section, const char* name, char* buffer, int size);
    int getValue(const char* section, const char* name, int* value);
    int getValue(const char* section, const char* name, unsigned int* value);
    int getValue(const char* section, const char* name, DSStr& value);
    int getValues(const char* section, const char* name, DSList& values);
    // Accepted and not kept; 0.
    int setValue(const char* section, const char* name, const char* value);
    // The integer as "%d" text, then the text form.
    int setValue(const char* section, const char* name, int value);
    // Remembers the settings-file path; 0.
    int setFile(const char* path);

    const char* getDataPath() const { return m_dataPath.c_str(); }
    const char* getInstallPath() const { return m_installPath.c_str(); }
    const char* getFile() const { return m_file.c_str(); }

private:
    DSStr m_installPath;
    DSStr m_file;
    DSStr m_dataPath;
    DSStr m_section;
    DSStr m_name;
    DSStr m_value;
};
