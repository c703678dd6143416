// Bounded string copies (BSD semantics), a list put in words, and
// closesocket. They live in namespace ds so they never clash with a C
// library that declares the same names, and never leave the shared library.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ds {

size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t size);
size_t wcslcat(wchar_t* dst, const wchar_t* src, size_t size);

// The items as a sentence lists them: "a", "a and b", "a, b and c"; "" for
// none.
std::string listInWords(const std::vector<std::string>& items);

}  // namespace ds

int closesocket(int fd);
