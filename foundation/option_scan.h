// A command-line scanner that reads options exactly as GNU
// getopt_long_only does with its default argument permutation, but as a
// pure function of the argument vector: no global state, the vector is
// neither reordered nor written, nothing is printed, and the environment
// (POSIXLY_CORRECT) changes nothing.
//
// Rules (those of getopt_long_only): long names take one or two dashes and
// may be shortened to a unique prefix ("=value" or the next argument gives a
// value); "-x" where x is a short letter is that letter, and any other
// single-dash word is tried as a long name first and as short letters after;
// a short letter with a value takes the rest of its word or the next
// argument; words that are not options are skipped (strayWords() names
// them), and "--" ends the options.
//
// Contract: a scanner reads the vector it was given, which must outlive it;
// values point into that vector. One thread uses a scanner.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

struct DsOptionSpec {
    const char* name;  // the long name
    char letter;       // the short letter, reported for either form
    bool takesValue;
    // A long name only, taken only when it is the whole word ("--help",
    // "-help", never with "=value"): it shortens no other name's prefixes
    // and its letter is no short option.
    bool wholeNameOnly = false;
};

struct DsOptionEvent {
    // The option found, or 0 for an error.
    char letter = 0;
    // The option's value (into the vector) and where it lies: the index of
    // the argument and the offset in it (to wipe a secret in place).
    const char* value = nullptr;
    int valueArg = -1;
    size_t valueOffset = 0;
    // For an error: the complaint getopt_long_only prints, newline included,
    // for example "qxsvc: unrecognized option '-q'\n"; the program's name
    // and the option's word in it are escaped for the screen
    // (foundation/text_escape.h).
    std::string error;
};

class DsOptionScanner {
public:
    DsOptionScanner(int argc, const char* const* argv, const DsOptionSpec* specs, size_t count);

    // The next option in *event. False when the options are over. An error
    // is returned as an event with letter 0, after which the scan is over
    // (the programs stop at the first error).
    bool next(DsOptionEvent* event);

    // The indexes of the words passed over so far that are neither an
    // option nor an option's value (the words after "--" among them), in
    // order; complete once next() has returned false without an error.
    const std::vector<int>& strayWords() const { return m_stray; }

private:
    enum class Long { kFound, kError, kNotFound };
    Long takeLong(DsOptionEvent* event, const char* prefix, bool singleDash);
    bool takeShort(DsOptionEvent* event);
    bool fail(DsOptionEvent* event, const std::string& complaint);
    bool isShortLetter(char c) const;
    const DsOptionSpec* shortSpec(char c) const;

    int m_argc;
    const char* const* m_argv;
    const DsOptionSpec* m_specs;
    size_t m_count;
    std::string m_program;
    // The letters as getopt's option string would hold them (':' after a
    // letter with a value): getopt decides some cases by searching it.
    std::string m_optstring;
    int m_index = 1;
    const char* m_next = nullptr;  // inside a word of short letters
    bool m_over = false;
    std::vector<int> m_stray;
};
