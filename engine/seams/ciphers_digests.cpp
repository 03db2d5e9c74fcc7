// Stand-in: no ciphers or digests registered (see README.md).
#include "engine.h"

int zq_eng_cipher_create(ENGINE*) { return 1; }
int zq_eng_cipher_destroy(ENGINE*) { return 1; }
int zq_eng_digest_create(ENGINE*) { return 1; }
int zq_eng_digest_destroy(ENGINE*) { return 1; }
