// Stand-in: the standalone mode is refused (see README.md).
#include <openssl/err.h>

#include "engine.h"
#include "vqengine/errors.h"

int zq_eng_standalone_create(ENGINE*) {
  ZQENGerr(ERR_R_UNSUPPORTED);
  return 0;
}
int zq_eng_standalone_destroy(ENGINE*) { return 1; }
