// A small JSON reader for the test peers' record files (one JSON text per
// line). Strings come back as bytes: \u escapes below 256 become that byte,
// as the peers write Latin-1 text; others become UTF-8.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace signintest {

// Parsed value: only the field matching kind is filled, and the other fields keep their defaults.
struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;                        // array
    std::vector<std::pair<std::string, Json>> members;  // object, in order

    // Scans members in text order, so with duplicate keys the first one wins. A missing key or a
    // non-object returns a shared static null value, so lookups like j["a"]["b"] can chain without
    // checks.
    const Json& operator[](const std::string& key) const {
        static const Json kMissing;
        for (const auto& m : members)
            if (m.first == key) return m.second;
        return kMissing;
    }
    // An out-of-range index, or a non-array, returns a shared null value instead of throwing.
    const Json& operator[](size_t i) const {
        static const Json kMissing;
        return i < items.size() ? items[i] : kMissing;
    }
};

// Recursive-descent parser over one text, where m_at is the cursor that every helper advances.
class JsonReader {
public:
    // Only a reference to text is kept, so the string must outlive the reader.
    explicit JsonReader(const std::string& text) : m_s(text) {}

    // False when the text is not one JSON value.
    bool read(Json* out) {
        // Resetting the cursor lets read run again on the same text.
        m_at = 0;
        if (!value(out)) return false;
        // Trailing whitespace is allowed, but any other leftover character makes read fail.
        blanks();
        return m_at == m_s.size();
    }

private:
    void blanks() {
        while (m_at < m_s.size() && strchr(" \t\r\n", m_s[m_at])) ++m_at;
    }
    // Skips whitespace first, then consumes c only if it is the next character.
    bool take(char c) {
        blanks();
        if (m_at < m_s.size() && m_s[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // Matches at the cursor without skipping whitespace, since value has already done so.
    bool word(const char* w) {
        size_t n = strlen(w);
        if (m_s.compare(m_at, n, w) != 0) return false;
        m_at += n;
        return true;
    }
    bool value(Json* out) {
        blanks();
        if (m_at >= m_s.size()) return false;
        char c = m_s[m_at];
        if (c == '{') return object(out);
        if (c == '[') return array(out);
        if (c == '"') {
            out->kind = Json::kString;
            return string(&out->text);
        }
        if (word("true")) {
            out->kind = Json::kBool;
            out->boolean = true;
            return true;
        }
        if (word("false")) {
            out->kind = Json::kBool;
            return true;
        }
        // A null leaves out with its default kind, kNull.
        if (word("null")) return true;
        char* end = nullptr;
        // strtod parses the number; if it consumed nothing, the text at the cursor is not a value.
        out->number = strtod(m_s.c_str() + m_at, &end);
        if (end == m_s.c_str() + m_at) return false;
        // Moves the cursor to where strtod stopped.
        m_at = static_cast<size_t>(end - m_s.c_str());
        out->kind = Json::kNumber;
        return true;
    }
    bool object(Json* out) {
        out->kind = Json::kObject;
        // Skips the '{' that value already checked.
        ++m_at;
        if (take('}')) return true;
        do {
            // string does not skip whitespace itself, so it is done here before each key.
            blanks();
            std::string key;
            if (!string(&key) || !take(':')) return false;
            Json v;
            if (!value(&v)) return false;
            // Members are appended in text order, and duplicates are kept.
            out->members.emplace_back(key, v);
        } while (take(','));
        return take('}');
    }
    bool array(Json* out) {
        out->kind = Json::kArray;
        ++m_at;
        if (take(']')) return true;
        do {
            Json v;
            if (!value(&v)) return false;
            out->items.push_back(v);
        } while (take(','));
        return take(']');
    }
    // Appends decoded bytes to out and fails on an unterminated string or a truncated escape.
    bool string(std::string* out) {
        if (m_at >= m_s.size() || m_s[m_at] != '"') return false;
        ++m_at;
        while (m_at < m_s.size()) {
            char c = m_s[m_at++];
            if (c == '"') return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (m_at >= m_s.size()) return false;
            char e = m_s[m_at++];
            switch (e) {
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                if (m_at + 4 > m_s.size()) return false;
                unsigned long cp = strtoul(m_s.substr(m_at, 4).c_str(), nullptr, 16);
                m_at += 4;
                if (cp < 256) {
                    *out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    *out += static_cast<char>(0xc0 | (cp >> 6));
                    *out += static_cast<char>(0x80 | (cp & 0x3f));
                } else {
                    *out += static_cast<char>(0xe0 | (cp >> 12));
                    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    *out += static_cast<char>(0x80 | (cp & 0x3f));
                }
                break;
            }
            default: *out += e; break;
            }
        }
        // The text ran out before the closing quote.
        return false;
    }

    const std::string& m_s;
    // Index of the next unread character.
    size_t m_at = 0;
};

}  // namespace signintest
