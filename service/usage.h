// The texts qxsvc prints for the usage and the version options.
#pragma once

#include <string>

namespace qxsvc {

// The usage text, with the program name `argv0` in its examples, as it is
// printed on standard output (ending with an empty line).
std::string usageText(const char* argv0);

// The version banner.
std::string versionText();

}  // namespace qxsvc
