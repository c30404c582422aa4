// A yyjson allocator for the out-of-memory paths: it grants `left` allocations (negative: any
// number) and counts them, so a test can fail each allocation of a parse or a build in turn.
#ifndef VELOMET_TESTS_SUPPORT_BUDGET_ALC_H_
#define VELOMET_TESTS_SUPPORT_BUDGET_ALC_H_

#include <yyjson.h>

#include <cstdlib>

namespace vltest {

struct Budget {
  int left = -1;
  int used = 0;
  bool take() {
    if (left == 0) return false;
    if (left > 0) left--;
    used++;
    return true;
  }
  // The allocator that draws on this budget; valid while the budget lives.
  yyjson_alc alc() {
    return {[](void *ctx, size_t size) {
              return static_cast<Budget *>(ctx)->take() ? malloc(size) : nullptr;
            },
            [](void *ctx, void *ptr, size_t, size_t size) {
              return static_cast<Budget *>(ctx)->take() ? realloc(ptr, size) : nullptr;
            },
            [](void *, void *ptr) { free(ptr); }, this};
  }
};

}  // namespace vltest

#endif  // VELOMET_TESTS_SUPPORT_BUDGET_ALC_H_
