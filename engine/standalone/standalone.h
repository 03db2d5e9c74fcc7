// Standalone mode: OpenSSL control commands load a PKCS#11 module and pick a random
// token, and ENGINE_load_private_key / ENGINE_load_public_key find keys by PKCS#11 URI.
#pragma once

#include <openssl/engine.h>
#include <openssl/ui.h>

#include "standalone/string.h"
#include "vqengine/vqengine.h"

// Attribute numbers of the PKCS#11 URI parser.
enum zq_eng_p11_uri_attr {
  ZQ_ENG_URI_MANUFACTURER = 1,
  ZQ_ENG_URI_SERIAL = 2,
  ZQ_ENG_URI_MODEL = 3,
  ZQ_ENG_URI_TOKEN = 4,
  ZQ_ENG_URI_ID = 5,
  ZQ_ENG_URI_OBJECT = 6,
  ZQ_ENG_URI_TYPE = 7,
  ZQ_ENG_URI_PIN_VALUE = 8,
  ZQ_ENG_URI_PIN_SOURCE = 9,
};

// Called once per attribute with its decoded value (valid during the call only); a
// result below 1 ends the parse with that result.
using zq_eng_p11_uri_callback = int (*)(int attribute, const zq_eng_str_view* value, void* context);

// 1 when the whole URI was read and every callback returned at least 1.
int zq_eng_p11_uri_parse(zq_eng_p11_uri_callback callback, void* context, zq_eng_str_view uri);

void* zq_eng_dl_open(const char* path);
void* zq_eng_dl_sym(void* handle, const char* name);
int zq_eng_dl_close(void* handle);

int zq_eng_ctrl_create(ENGINE* e);
int zq_eng_ctrl_destroy(ENGINE* e);

int zq_eng_standalone_set_pkcs11_path(ENGINE* e, const char* path);
int zq_eng_standalone_set_rand_token(ENGINE* e, const char* uri);

// The PIN typed at OpenSSL's user interface; the null handle when the prompt fails.
zq_eng_secure_string zq_eng_ui_request_pin(UI_METHOD* ui_method, void* callback_data);
