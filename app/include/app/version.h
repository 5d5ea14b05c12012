#pragma once

namespace app {
// The application's version and the name the maker's service knows it by.
inline constexpr const char* kAppVersion = "0.8.0";
inline constexpr const char* kAppName = "lirra";
}  // namespace app
