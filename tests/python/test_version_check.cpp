/*
 * Tests the check that the running interpreter's version string starts with the built-for version
 * followed by a non-digit or the end, and the exact wording of the mismatch message.
 */
#include "python/version_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrel::python::interpreterVersionMatches;
using tavrel::python::versionMismatchMessage;

TEST(InterpreterVersion, PrefixThenNonDigit) {
  struct Case {
    const char* built_for;
    const char* running;
    bool matches;
  };
  // "3.140" fails because a digit follows the prefix, and " 3.11.7" fails because matching starts
  // at the first character.
  const Case cases[] = {
      {"3.14", "3.14.0 (main, Oct  7 2025, 10:00:00) [GCC 12.2.0]", true},
      {"3.14", "3.14", true},
      {"3.14", "3.14rc1", true},
      {"3.14", "3.14+", true},
      {"3.14", "3.140", false},
      {"3.14", "3.13.2 (main)", false},
      {"3.14", "3.1", false},
      {"3.14", "", false},
      {"3.11", "3.11.7 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]", true},
      {"3.11", "3.110.1", false},
      {"3.11", "3.12.1", false},
      {"3.11", " 3.11.7", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interpreterVersionMatches(c.built_for, c.running), c.matches)
        << c.built_for << " against '" << c.running << "'";
  }
}

TEST(InterpreterVersion, MismatchTextNamesBothVersions) {
  EXPECT_EQ(versionMismatchMessage("3.14", "3.13.2 (main) [GCC]"),
            "Python version mismatch: module was compiled for Python 3.14, but the interpreter "
            "version is incompatible: 3.13.2 (main) [GCC].");
}

}  // namespace
