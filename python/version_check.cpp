/*
 * Accepts an interpreter only when its version string starts with the build's major.minor and no
 * further digit follows that prefix, and builds the ImportError text used on refusal.
 */
#include "python/version_check.h"

namespace tavrel::python {

bool interpreterVersionMatches(std::string_view built_for, std::string_view running) noexcept {
  if (!running.starts_with(built_for)) return false;
  if (running.size() == built_for.size()) return true;
  const char next = running[built_for.size()];
  // A digit here means a longer minor number, so "3.1" must not accept "3.10".
  return next < '0' || next > '9';
}

std::string versionMismatchMessage(std::string_view built_for, std::string_view running) {
  std::string text = "Python version mismatch: module was compiled for Python ";
  text.append(built_for);
  text.append(", but the interpreter version is incompatible: ");
  text.append(running);
  text.append(".");
  return text;
}

}  // namespace tavrel::python
