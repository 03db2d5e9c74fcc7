// Stand-in: no random-source state (see README.md).
#include "engine.h"

int zq_eng_rand_create() { return 1; }
int zq_eng_rand_destroy(ENGINE*) { return 1; }
