// The shell's identity, its one window and its content policy, fixed at build time.
#pragma once

#include <array>
#include <string_view>

#include "kestro/build_config.hpp"

namespace kestro::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view author;       // metadata only: nothing shows it
  std::string_view description;  // metadata only: nothing shows it
};

inline constexpr Identity identity{
    build::product_name, build::version, build::app_id,
    "kestro-pos",        "KesTro",       "Kestro POS - Sistema de Punto de Venta",
};

// Properties not listed keep the host's defaults.
struct WindowSpec {
  std::string_view label;
  std::string_view title;
  int width;   // inner size, logical pixels
  int height;  // inner size, logical pixels
  bool centred;
  bool resizable;
  bool decorated;
  bool zoom_keys;
};

inline constexpr std::array<WindowSpec, 1> windows{{
    {"main", build::window_title, 1280, 800, true, true, true, false},
}};

// The window's page: the root of the POS origin. Nothing is packaged.
inline constexpr std::string_view frontend_path = "/";

// Stand-ins in the policy table for the two build-time origins, which the
// policy writes as scheme and host only.
inline constexpr std::string_view pos_origin_token = "$POS";
inline constexpr std::string_view cdn_origin_token = "$CDN";

struct PolicyDirective {
  std::string_view name;
  std::string_view sources;  // in order, separated by single blanks
};

inline constexpr std::array<PolicyDirective, 6> content_policy{{
    {"default-src", "'self' $POS $CDN"},
    {"script-src", "'self' 'unsafe-inline' 'unsafe-eval'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' data: blob: https:"},
    {"connect-src", "'self' $POS $CDN http://localhost:* http://127.0.0.1:*"},
    {"font-src", "'self' data:"},
}};

}  // namespace kestro::config
