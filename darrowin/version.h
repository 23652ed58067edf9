#pragma once
// The application's name and version, shown in titles and messages and written into diagnostics.

namespace darrowin {

inline constexpr const char* APP_NAME = "Tavrix";
inline constexpr const char* APP_VERSION = "0.1.0-rc.1";

}  // namespace darrowin
