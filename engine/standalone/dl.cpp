/*
 * Thin wrappers over the dynamic loader that raise engine reasons on failure. They add dlerror's
 * text or the missing symbol's name to the error detail. RTLD_NOW resolves every symbol at open,
 * so unresolved ones fail there.
 */
#include <dlfcn.h>

#include <openssl/err.h>

#include "standalone/standalone.h"
#include "vqengine/errors.h"

void* zq_eng_dl_open(const char* path) {
  void* handle = dlopen(path, RTLD_NOW);
  if (!handle) {
    ZQENGerr(ZQENG_R_COULD_NOT_LOAD_LIBRARY);
    ERR_add_error_data(2, "dlopen: ", dlerror());
  }
  return handle;
}

void* zq_eng_dl_sym(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (!symbol) {
    ZQENGerr(ZQENG_R_COULD_NOT_FIND_SYMBOL_IN_LIBRARY);
    ERR_add_error_data(2, "symbol: ", name);
  }
  return symbol;
}

int zq_eng_dl_close(void* handle) {
  if (dlclose(handle) != 0) {
    ZQENGerr(ZQENG_R_COULD_NOT_UNLOAD_LIBRARY);
    return 0;
  }
  return 1;
}
