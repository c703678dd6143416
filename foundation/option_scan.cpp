/*
 * Reads `argv` one option per `next()` call, following getopt_long_only rules. The constructor
 * builds a getopt-style letter string once. `m_index` holds the current word, `m_next` the
 * position inside a word of short letters between calls, and `m_over` ends the scan. `next`
 * records skipped words in `m_stray`. It sends "--name" words to `takeLong`, and other dash words
 * to `takeLong` first and then `takeShort`. `fail` builds the escaped complaint and stops all
 * later calls.
 */
#include "foundation/option_scan.h"

#include <string.h>

#include "foundation/text_escape.h"

DsOptionScanner::DsOptionScanner(int argc, const char* const* argv, const DsOptionSpec* specs,
                                 size_t count)
    : m_argc(argc),
      m_argv(argv),
      m_specs(specs),
      m_count(count),
      m_program(argc > 0 && argv[0] ? argv[0] : "") {
    // Specs with `wholeNameOnly` are left out, so their letters are never short options. For
    // example, specs 'v' (no value) and 'o' (value) give "vo:".
    for (size_t i = 0; i < count; ++i) {
        if (specs[i].wholeNameOnly) continue;
        m_optstring += specs[i].letter;
        if (specs[i].takesValue) m_optstring += ':';
    }
}

bool DsOptionScanner::isShortLetter(char c) const {
    // strchr() as getopt uses it: ':' counts, the terminating NUL too.
    return strchr(m_optstring.c_str(), c) != nullptr;
}

const DsOptionSpec* DsOptionScanner::shortSpec(char c) const {
    // ':', ';' and NUL can pass `isShortLetter` but are never options, so they get "invalid
    // option".
    if (c == ':' || c == ';' || c == '\0') return nullptr;
    for (size_t i = 0; i < m_count; ++i)
        if (m_specs[i].letter == c && !m_specs[i].wholeNameOnly) return &m_specs[i];
    return nullptr;
}

bool DsOptionScanner::fail(DsOptionEvent* event, const std::string& complaint) {
    event->letter = 0;
    // The program's name and the option word are the caller's text.
    event->error = DSEscaped(m_program + ": " + complaint) + "\n";
    // Returns true so that `next` hands the error event to the caller.
    m_over = true;
    return true;
}

bool DsOptionScanner::next(DsOptionEvent* event) {
    *event = DsOptionEvent();
    if (m_over) return false;
    if (m_next && *m_next) return takeShort(event);
    m_next = nullptr;
    // The next word that is an option; others are skipped (permutation).
    for (;; ++m_index) {
        if (m_index >= m_argc || !m_argv[m_index]) {
            m_over = true;
            return false;
        }
        const char* word = m_argv[m_index];
        if (strcmp(word, "--") == 0) {
            // Every word after "--" is stray, in order, and the scan ends without an event.
            for (int i = m_index + 1; i < m_argc && m_argv[i]; ++i) m_stray.push_back(i);
            m_over = true;
            return false;
        }
        // A lone "-" or a word without a dash is skipped and recorded as stray.
        if (word[0] == '-' && word[1] != '\0') break;
        m_stray.push_back(m_index);
    }
    const char* word = m_argv[m_index];
    if (word[1] == '-') {
        m_next = word + 2;
        takeLong(event, "--", false);  // found or an error: never short letters
        return true;
    }
    // For example, "-vo" is tried as a long name first. If nothing matches and 'v' is a letter,
    // `takeLong` returns `kNotFound` and the letters v and o are read in turn.
    if (word[2] != '\0' || !isShortLetter(word[1])) {
        m_next = word + 1;
        Long r = takeLong(event, "-", true);
        if (r != Long::kNotFound) return true;
    }
    m_next = word + 1;
    return takeShort(event);
}

DsOptionScanner::Long DsOptionScanner::takeLong(DsOptionEvent* event, const char* prefix,
                                                bool singleDash) {
    const char* name = m_next;
    const char* nameEnd = name;
    while (*nameEnd && *nameEnd != '=') ++nameEnd;
    size_t nameLen = (size_t)(nameEnd - name);

    const DsOptionSpec* found = nullptr;
    // An exact name wins over any prefix, but a `wholeNameOnly` name never matches with "=value".
    for (size_t i = 0; i < m_count && !found; ++i)
        if (strlen(m_specs[i].name) == nameLen && strncmp(m_specs[i].name, name, nameLen) == 0 &&
            !(m_specs[i].wholeNameOnly && *nameEnd == '='))
            found = &m_specs[i];
    if (!found) {
        // Abbreviations: in long-only mode any second match is ambiguous.
        std::string possibilities;
        int matches = 0;
        for (size_t i = 0; i < m_count; ++i) {
            if (m_specs[i].wholeNameOnly || strncmp(m_specs[i].name, name, nameLen) != 0)
                continue;
            // A prefix that matches exactly one name is taken as that name.
            if (!found) found = &m_specs[i];
            ++matches;
            possibilities += std::string(" '") + prefix + m_specs[i].name + "'";
        }
        if (matches > 1) {
            fail(event, std::string("option '") + prefix + name +
                            "' is ambiguous; possibilities:" + possibilities);
            return Long::kError;
        }
    }
    if (!found) {
        // Only a single-dash word whose first letter is a short option falls back to short
        // letters. For example, "-xyz" with no such letter fails as "unrecognized option '-xyz'".
        if (!singleDash || !isShortLetter(*name)) {
            fail(event, std::string("unrecognized option '") + prefix + name + "'");
            return Long::kError;
        }
        return Long::kNotFound;
    }

    // The option word is passed before any value is taken, so a value in the next word comes from
    // `m_index` afterwards.
    const int wordIndex = m_index++;
    m_next = nullptr;
    if (*nameEnd == '=') {
        if (!found->takesValue) {
            fail(event, std::string("option '") + prefix + found->name +
                            "' doesn't allow an argument");
            return Long::kError;
        }
        event->value = nameEnd + 1;
        event->valueArg = wordIndex;
        // For example, "--out=f" gives offset 6.
        event->valueOffset = (size_t)(nameEnd + 1 - m_argv[wordIndex]);
    } else if (found->takesValue) {
        if (m_index >= m_argc || !m_argv[m_index]) {
            fail(event, std::string("option '") + prefix + found->name +
                            "' requires an argument");
            return Long::kError;
        }
        event->value = m_argv[m_index];
        event->valueArg = m_index++;
        event->valueOffset = 0;
    }
    event->letter = found->letter;
    return Long::kFound;
}

bool DsOptionScanner::takeShort(DsOptionEvent* event) {
    const int wordIndex = m_index;
    char c = *m_next++;
    // getopt moves on to the next word when it starts on the last letter.
    if (*m_next == '\0') ++m_index;
    const DsOptionSpec* spec = shortSpec(c);
    if (!spec) return fail(event, std::string("invalid option -- '") + c + "'");
    event->letter = c;
    if (!spec->takesValue) return true;
    // The rest of the word is the value. For example, "-ofile" gives "file" at offset 2, and the
    // index moves past the word.
    if (*m_next != '\0') {
        event->value = m_next;
        event->valueArg = wordIndex;
        event->valueOffset = (size_t)(m_next - m_argv[wordIndex]);
        ++m_index;
    } else if (m_index >= m_argc || !m_argv[m_index]) {
        return fail(event, std::string("option requires an argument -- '") + c + "'");
    } else {
        // The next word is taken as the value even if it starts with '-'.
        event->value = m_argv[m_index];
        event->valueArg = m_index++;
        event->valueOffset = 0;
    }
    m_next = nullptr;
    return true;
}
