// Writes the signing machine's description, for tests that run it in a prepared
// namespace.
#include <cstdio>

#include "SystemInfo.h"

int main() {
  std::printf("%s\n", getSystemInfo().c_str());
  return 0;
}
