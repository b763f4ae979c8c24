// Byte strings written as hex in tests: "08 01 15" -> {0x08, 0x01, 0x15}; a token "xN" repeats
// the previous byte N more times ("FF x8").
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    if (token[0] == 'x') {
      out.insert(out.end(), std::stoul(token.substr(1)), out.back());
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return out;
}

}  // namespace testsupport
