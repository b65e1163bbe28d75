#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/app_config.hpp"

namespace kestro::host {

struct Size {
  int width = 0;
  int height = 0;
};

// Raw RGBA pixels, four bytes per pixel, rows top to bottom.
struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  const unsigned char* rgba = nullptr;
};

struct WindowConfig {
  std::string label;
  std::string title;
  Size inner_size;  // logical pixels
  bool centred = true;
  bool resizable = true;
  bool decorated = true;
  bool zoom_keys = false;
  bool fullscreen = false;  // covers the screen, without decorations
};

// Everything the host is built from; read-only once built.
struct Context {
  config::Identity identity;
  std::vector<WindowConfig> windows;
  std::string frontend_url;      // the window's page: the POS origin's root
  std::string frontend_origin;   // decides what is the application's own content
  std::string frontend_host;     // the host a test certificate is accepted for
  std::string policy;            // attached only to pages the host serves itself: none
  std::string trusted_cert_pem;  // empty outside test and demo builds
  std::optional<Icon> icon;
  std::optional<std::filesystem::path> profile_dir;  // cookies and stored data of the pages
};

// Builds the context from the compiled-in configuration. Fails when the
// front-end location is not an absolute https URL.
Result<Context> build_context();

// The same from a given POS origin; exposed for tests.
Result<Context> build_context_for(std::string_view pos_origin);

}  // namespace kestro::host
