/*
 * Passes argument and path bytes on unconverted.
 */
#include "paths.h"

std::vector<std::string> program_arguments(int argc, char** argv) {
  // An argc of 0 gives an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::filesystem::path file_path(const std::string& path) { return path; }
