# Writes the bridge scripts into a header as string literals.
# Usage: cmake -DOUT=<header> -DDIR=<bridge folder> -DNAMES=a,b -P embed_scripts.cmake
# gives `a_js` from DIR/a.js, and so on.
set(text "// Generated from src/host/bridge by embed_scripts.cmake. Do not edit.\n#pragma once\n\n")
string(APPEND text "#include <string_view>\n\nnamespace kestro::host::bridge {\n\n")
string(REPLACE "," ";" names "${NAMES}")
foreach(name IN LISTS names)
  file(READ "${DIR}/${name}.js" body)
  string(APPEND text "inline constexpr std::string_view ${name}_js = R\"kestro_js(${body})kestro_js\";\n\n")
endforeach()
string(APPEND text "}  // namespace kestro::host::bridge\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
