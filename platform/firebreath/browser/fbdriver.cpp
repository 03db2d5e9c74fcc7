// fbdriver PLUGIN_PATH [--binding firewyrm|npapi] [--console missing|null]
// Plays the browser for a plug-in module: see README.md.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>

#include "browser.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fbdriver PLUGIN_PATH [--binding firewyrm|npapi] [--console missing|null]\n");
  return 2;
}

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (!out) std::fprintf(stderr, "fbdriver: %s not found\n", name);
  return out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Every call of a page allocates and frees texts of megabytes. Left to its defaults, glibc
  // hands each back to the kernel and the next call faults the same pages in again.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  fbbrowser::Options options;
  for (int i = 2; i < argc; ++i) {
    if (i + 1 < argc && !std::strcmp(argv[i], "--binding") &&
        (!std::strcmp(argv[i + 1], "firewyrm") || !std::strcmp(argv[i + 1], "npapi"))) {
      options.binding = argv[++i];
    } else if (i + 1 < argc && !std::strcmp(argv[i], "--console") &&
               (!std::strcmp(argv[i + 1], "missing") || !std::strcmp(argv[i + 1], "null"))) {
      options.console = argv[++i];
    } else {
      return usage();
    }
  }
  // The loader reports the path it was given: make it absolute, keeping symbolic links
  // (the module's folder is the one the path names).
  std::error_code ec;
  std::string path = std::filesystem::absolute(argv[1], ec).string();
  if (ec) {
    std::fprintf(stderr, "fbdriver: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "fbdriver: %s\n", dlerror());
    return 1;
  }
  fbbrowser::EntryPoints entry;
  if (!bind(handle, "fbk_initialize", entry.initialize) || !bind(handle, "fbk_shutdown", entry.shutdown) ||
      !bind(handle, "fbk_instance_new", entry.instanceNew) ||
      !bind(handle, "fbk_instance_destroy", entry.instanceDestroy) ||
      !bind(handle, "fbk_message", entry.message))
    return 1;
  fbbrowser::Browser browser(entry, options, [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!browser.start()) {
    std::fprintf(stderr, "fbdriver: the module refused to start\n");
    return 1;
  }
  // Lines of a megabyte are common: read them through a stream buffer of a megabyte, not a
  // character at a time through stdio nor 8 KiB per read as std::cin would (one system
  // call for such a line instead of 128).
  __gnu_cxx::stdio_filebuf<char> input(STDIN_FILENO, std::ios::in, 1 << 20);
  std::istream lines(&input);
  browser.run(lines);
  return 0;
}
