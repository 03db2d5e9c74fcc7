#include "Util.h"

#include <cstring>

std::string getInfoString(const unsigned char* text) {
  return std::string(reinterpret_cast<const char*>(text));
}
