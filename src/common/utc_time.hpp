#pragma once

#include <chrono>
#include <string>

namespace kestro {

// UTC as 2025-05-01T20:14:03.123Z.
std::string utc_iso_time(std::chrono::system_clock::time_point when);

// UTC for a file name (no colons, which Windows refuses): 20250501T201403Z.
std::string utc_file_stamp(std::chrono::system_clock::time_point when);

}  // namespace kestro
