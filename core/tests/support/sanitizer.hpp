#pragma once
// Whether this test program runs on the AddressSanitizer runtime.
//
// Asked at run time rather than from the compiler's macros: in the sanitizer
// build the test programs' own units are compiled without instrumentation
// (and so exactly as in the plain build, which lets a compiler cache share
// them between the two), while the code under test is instrumented and the
// runtime is linked in. The runtime defines __asan_init; a plain program
// leaves this weak reference null.

extern "C" void __asan_init() __attribute__((weak));

namespace tessellane::test {

inline bool on_address_sanitizer() { return &__asan_init != nullptr; }

}  // namespace tessellane::test
