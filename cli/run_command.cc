#include <iostream>

#include "commands.h"

namespace tavoxa::cli {

int run_command(const std::vector<std::string>&) {
  std::cerr << "error: tavoxa run is not available yet\n";
  return 1;
}

}  // namespace tavoxa::cli
