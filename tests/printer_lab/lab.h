// What the printer lab (run-in-lab.sh) tells the tests that run inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace tolvaske::testing_support {

// The lab's TOLVASKE_LAB_<name>, or empty text outside the lab.
inline std::string lab(const char* name) {
  const char* value = std::getenv(fmt::format("TOLVASKE_LAB_{}", name).c_str());
  return value ? value : "";
}

}  // namespace tolvaske::testing_support

#define REQUIRE_LAB()                                                                      \
  if (::tolvaske::testing_support::lab("PDF_URI").empty())                                 \
  GTEST_SKIP() << "needs the printer lab: run tests/printer_lab/run-in-lab.sh as root (ctest " \
                  "does this in the test printer_lab)"
