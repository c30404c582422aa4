// The one check for "the last error starts with": prefix and code together, with the whole
// message in the failure output.
#ifndef VELOMET_TESTS_SUPPORT_LAST_ERROR_H_
#define VELOMET_TESTS_SUPPORT_LAST_ERROR_H_

#include <gtest/gtest.h>

#include <string>

#include "velomet.h"

namespace vltest {

// Passes when velomet_last_error() begins with `prefix` and, unless `code` is negative,
// velomet_last_error_code() is `code`. An empty prefix matches any message.
inline ::testing::AssertionResult LastErrorStartsWith(const std::string &prefix, int code = -1) {
  const std::string msg = velomet_last_error();
  const int got = velomet_last_error_code();
  if (msg.compare(0, prefix.size(), prefix) != 0) {
    return ::testing::AssertionFailure()
           << "last error \"" << msg << "\" does not start with \"" << prefix << "\"";
  }
  if (code >= 0 && got != code) {
    return ::testing::AssertionFailure()
           << "last error \"" << msg << "\" has code " << got << ", not " << code;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vltest

#endif  // VELOMET_TESTS_SUPPORT_LAST_ERROR_H_
