// The PIN cache file as the plug-in reads it from the user's folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "PinCache.h"

namespace {
std::string gPath;
const char kScrambleKey[] = "fuzz-scramble-key";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory: every input is written, and what loads is saved with an fsync.
  char dir[] = "/dev/shm/fuzz_pin_cache.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  gPath = std::string(dir) + "/pcache";
  std::atexit([] {
    std::remove(gPath.c_str());
    ::rmdir(gPath.substr(0, gPath.rfind('/')).c_str());
  });
  // With VQ_FUZZ_WRITE_SEEDS=DIR: cache files as the plug-in writes them, for the seed corpus.
  if (const char* dir = std::getenv("VQ_FUZZ_WRITE_SEEDS")) {
    writeCache(std::string(dir) + "/empty", {}, kScrambleKey);
    writeCache(std::string(dir) + "/two-pins", {{"0123456789", "1234"}, {"serial-2", "pin \"<&>\""}}, kScrambleKey);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(gPath.c_str(), "wb");
  if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
  PinMap pins;
  try {
    pins = readCache(gPath, kScrambleKey);
  } catch (const std::exception&) {
    return 0;
  }
  // What loads must survive being saved and loaded again.
  writeCache(gPath, pins, kScrambleKey);
  if (readCache(gPath, kScrambleKey) != pins) std::abort();
  return 0;
}
