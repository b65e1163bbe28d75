/*
 * Reports a fatal error by writing its text and a newline to standard error.
 */
#include <cstdio>

#include "host/fatal.hpp"

namespace kestro::host {

void report_fatal(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace kestro::host
