#pragma once

#include <cstdio>
#include <cstdlib>

// A property that fails is a finding: say which, and abort so the fuzzer
// keeps the input (and a replay fails).
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
