// DSErrorText: the words for an error number in a message a person reads,
// put beside the number: "ECONNREFUSED, Connection refused" for a system
// error number, the caller's own words for a number of its own, "unknown
// error N" otherwise. The text lives in the object (no allocation, any
// thread), so a temporary serves one log call:
//   DS_LOG(tag, 10, "connect failed, error %d (%s)", e, DSErrorText(e).c_str());
#pragma once

#include <stdio.h>
#include <string.h>

class DSErrorText {
public:
    // `words`, when not null, is the text for a number the caller defines.
    explicit DSErrorText(int error, const char* words = nullptr) {
        const char* name = error > 0 ? strerrorname_np(error) : nullptr;
        const char* text = error > 0 ? strerrordesc_np(error) : nullptr;
        if (words)
            snprintf(m_text, sizeof(m_text), "%s", words);
        else if (name && text)
            snprintf(m_text, sizeof(m_text), "%s, %s", name, text);
        else
            snprintf(m_text, sizeof(m_text), "unknown error %d", error);
    }
    const char* c_str() const { return m_text; }

private:
    char m_text[96];
};
