#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace kestro::platform {

// The user's application-data folder: APPDATA when it is set (everywhere, so
// tests can point it at a temporary folder); on Linux otherwise
// $XDG_CONFIG_HOME or ~/.config. None when nothing usable is set.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace kestro::platform

namespace kestro::platform {

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old content or the new: a temporary file in the same folder, flushed to disk,
// then renamed over `path`. The error says why the new content did not reach the file.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the regular file `path`, creating it when it is not there.
// Never waits for anything but the disk: anything else at that path (a FIFO
// with no reader, a device) is refused without being written to.
Status append_to_regular_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestro::platform
