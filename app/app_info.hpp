#pragma once

inline constexpr const char* VERSION = "BETA - v0.0.1";
inline constexpr const char* kTitle = "Nimbrel System Stats API";
inline constexpr const char* kDescription = "API for accessing system statistics on Nimbrel.";
