#pragma once

#include <cstdio>
#include <cstdlib>

// A property that a fuzz target asserts: a broken one is a finding like a crash, so libFuzzer keeps
// the input as its reproducer.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
