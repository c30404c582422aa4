// Shared by the fuzz targets: a failed check aborts, which libFuzzer reports as a crash.
#ifndef VELOMET_FUZZ_CHECK_H
#define VELOMET_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // VELOMET_FUZZ_CHECK_H
