// The version of the service, as the service reports it about itself.
#pragma once

#include <string_view>

namespace qv::version {

inline constexpr std::string_view kVersion = "6.25.0";

}  // namespace qv::version
