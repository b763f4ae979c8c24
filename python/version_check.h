// The interpreter version rule of the module entry, kept free of Python so that it can be
// tested as a plain function.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::python {

// True when `running` (the interpreter's version string, for example "3.11.7 (main, ...)")
// begins with `built_for` ("3.11") and the character after it is not a decimal digit, so
// "3.11" and "3.11.0" pass while "3.110" and "3.12.1" do not.
bool interpreterVersionMatches(std::string_view built_for, std::string_view running) noexcept;

// The ImportError text for a refused interpreter.
std::string versionMismatchMessage(std::string_view built_for, std::string_view running);

}  // namespace tavrel::python
