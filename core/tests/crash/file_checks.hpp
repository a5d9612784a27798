// Reading back what a run left on disk: whole files and their SHA-256.
#pragma once

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "download/files.hpp"

namespace tessellane::crash::test {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string sha_hex(const std::string& bytes) {
  download::Sha256 sha;
  sha.update(std::span<const char>(bytes.data(), bytes.size()));
  return sha.hex_digest();
}

}  // namespace tessellane::crash::test
