// Whole files as text, for tests and their peers' files: read at once ("" when
// the file cannot be read) and written anew.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qxtest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or truncates `path` and writes `text` (the mode the process's
// umask gives a new file).
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qxtest
