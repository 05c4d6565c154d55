// kelvara-queue [--json] [DIR]: see queue_tool.hpp and kelvara-queue(8).
#include <iostream>
#include <string>
#include <vector>

#include "queue_tool.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return queueToolMain(args, std::cout, std::cerr);
}
