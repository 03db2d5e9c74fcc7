// Script calls as the browser hands them to the plug-in module (see page_driver.h), so
// that every argument goes through FB::variant and the conversions of the script
// interface. The module runs without its token context here: plugin_options reaches the
// operations behind it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "page_driver.h"

namespace {
std::string gConfig;
const page::Entry kEntry{fbk_initialize, fbk_instance_new, fbk_message};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The plug-in keeps its PIN cache key under the user's configuration folder.
  char dir[] = "/dev/shm/fuzz_script_args.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  gConfig = dir;
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  // The module stays up until the process ends, as a browser that never unloads it: its
  // shutdown would run after the statics it uses are gone.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gConfig, ignored);
  });
  if (!page::start(kEntry)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  page::run(kEntry, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
