/*
 * Writes the first configured window's title to standard output, with no newline.
 */
#include <iostream>

#include "config/app_config.hpp"

int main() { std::cout << kestro::config::windows[0].title; }
