// The version qxsvc reports.
#pragma once

namespace qxsvc {

constexpr const char kQxsvcVersion[] = "1.0.0";
constexpr const char kQxsvcRelease[] = "1.0.0-1";

}  // namespace qxsvc
