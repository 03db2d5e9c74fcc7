// Standalone mode: the module the control commands load, the token random source, and
// key loading by PKCS#11 URI with the PIN from the URI, a file or OpenSSL's user interface.
#include "standalone/standalone.h"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "crypto/params.h"
#include "engine.h"
#include "p11/session.h"
#include "p11/template.h"
#include "vqengine/errors.h"
#include "vqengine/vqengine.h"

namespace {

// Configured by one thread at start-up; read-only afterwards.
struct {
  // Handle from dlopen, closed again by unload_module or destroy.
  void* module;
  CK_FUNCTION_LIST_PTR functions;
  // Set only when this module's C_Initialize returned OK, so destroy finalizes only an
  // initialization made here.
  bool finalize;
} g_standalone = {nullptr, nullptr, false};

// Byte capacity of the buffers a PIN is read into from a file or the user interface.
constexpr size_t k_pin_capacity = 4096;

struct SlotRecord {
  CK_SLOT_ID slot;
  // Snapshot taken when the slots are listed. Token matching uses this copy, not a fresh query.
  CK_TOKEN_INFO info;
};
using Devices = std::vector<SlotRecord>;

void raise_p11(CK_RV rv) {
  ZQENGerr(zq_eng_convert_p11_err(rv));
}

int get_devices(Devices* out) {
  CK_FUNCTION_LIST_PTR f = g_standalone.functions;
  CK_ULONG count = 0;
  // Only slots with a token present are listed. The first call returns just the count.
  CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) {
    raise_p11(rv);
    return 0;
  }
  std::vector<CK_SLOT_ID> slots;
  while (count > 0) {
    slots.resize(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK) break;
    if (rv != CKR_BUFFER_TOO_SMALL) {
      raise_p11(rv);
      return 0;
    }
    // A token can appear between the two calls and produce buffer-too-small. The loop then retries
    // with the new count, or with double the size when the count did not grow, e.g. 2 slots
    // becomes 4.
    if (count <= slots.size()) count = slots.size() * 2;
  }
  // Shrinks the list to the count actually returned. With no tokens the result is empty and still
  // a success.
  slots.resize(count);
  Devices devices(count);
  for (CK_ULONG i = 0; i < count; ++i) {
    devices[i].slot = slots[i];
    rv = f->C_GetTokenInfo(slots[i], &devices[i].info);
    // A single unreadable token fails the whole listing, and `out` keeps its earlier contents.
    if (rv != CKR_OK) {
      raise_p11(rv);
      return 0;
    }
  }
  out->swap(devices);
  return 1;
}

// 1 when the slot's token has the attribute's value, 0 when not, -1 for an attribute
// that names no token field.
int match_token(const SlotRecord& record, int attribute, const zq_eng_str_view* value) {
  const CK_TOKEN_INFO& info = record.info;
  zq_eng_str_view field;
  switch (attribute) {
    case ZQ_ENG_URI_MANUFACTURER:
      field = zq_eng_str_view_new_from_p11(info.manufacturerID, sizeof info.manufacturerID);
      break;
    case ZQ_ENG_URI_SERIAL:
      field = zq_eng_str_view_new_from_p11(info.serialNumber, sizeof info.serialNumber);
      break;
    case ZQ_ENG_URI_MODEL:
      field = zq_eng_str_view_new_from_p11(info.model, sizeof info.model);
      break;
    case ZQ_ENG_URI_TOKEN:
      field = zq_eng_str_view_new_from_p11(info.label, sizeof info.label);
      break;
    default:
      return -1;
  }
  return field.vtable->equals(&field, value->data, value->length);
}

bool is_token_attribute(int attribute) {
  return attribute >= ZQ_ENG_URI_MANUFACTURER && attribute <= ZQ_ENG_URI_TOKEN;
}

// Keeps only exact matches, so repeated token attributes narrow the list further. A -1 result for
// a non-token attribute also drops the slot.
void narrow(Devices* devices, int attribute, const zq_eng_str_view* value) {
  Devices kept;
  for (const SlotRecord& r : *devices)
    if (match_token(r, attribute, value) == 1) kept.push_back(r);
  devices->swap(kept);
}

zq_eng_p11_sess open_session(CK_SLOT_ID slot, bool read_write) {
  CK_FUNCTION_LIST_PTR f = g_standalone.functions;
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  // Always a serial session, and read-write only on request.
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  const CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &h);
  if (rv != CKR_OK) {
    raise_p11(rv);
    return zq_eng_p11_sess_new_null();
  }
  zq_eng_p11_sess sess = zq_eng_p11_sess_new(f, h, 1, nullptr);
  if (!sess.instance) {
    // If wrapping fails, the raw handle is closed here, since no wrapper owns it.
    f->C_CloseSession(h);
    return zq_eng_p11_sess_new_null();
  }
  return sess;
}

CK_OBJECT_HANDLE find_key(zq_eng_p11_sess* session, const zq_eng_p11_template* search, bool is_private) {
  // A clone is searched, so the class attribute is never added to the caller's template.
  zq_eng_p11_template t = zq_eng_p11_template_new_clone(search);
  if (!t.instance) return 0;
  // Up to two handles are asked for; a second match is enough to show the URI is ambiguous.
  CK_OBJECT_HANDLE found[2] = {0, 0};
  CK_ULONG count = 0;
  const CK_OBJECT_CLASS cls = is_private ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  bool ok = t.vtable->add_ulong_attr(&t, CKA_CLASS, cls) && session->vtable->lock(session);
  if (ok) {
    ok = session->vtable->find_objects_init(session, t.vtable->attrs(&t), t.vtable->count(&t));
    if (ok) {
      ok = session->vtable->find_objects(session, found, 2, &count);
      // Final runs after every successful init, and unlock after every successful lock, whatever
      // the earlier results were.
      ok = session->vtable->find_objects_final(session) && ok;
    }
    ok = session->vtable->unlock(session) && ok;
  }
  t.vtable->free(&t);
  // Nothing found returns 0 without a reason; the callers raise the one that fits.
  if (!ok || count == 0) return 0;
  if (count > 1) {
    ZQENGerr(ZQENG_R_AMBIGUOUS_P11_URI);
    return 0;
  }
  return found[0];
}

// Key URI state gathered by the parser.
struct KeyQuery {
  Devices devices;
  zq_eng_p11_template search;
  zq_eng_secure_string pin;
  zq_eng_string pin_file;
  bool have_pin = false;
  bool have_pin_file = false;
  CK_OBJECT_CLASS type = 0;
  bool have_type = false;
  // Points into the template's own storage, so it is valid only while `search` lives. load_key
  // releases `search` last.
  const unsigned char* id = nullptr;  // into `search`
  size_t id_length = 0;
  bool have_id = false;
};

int parse_type(const zq_eng_str_view* value, CK_OBJECT_CLASS* out) {
  static const struct {
    const char* name;
    CK_OBJECT_CLASS cls;
  } k_types[] = {{"public", CKO_PUBLIC_KEY},
                 {"private", CKO_PRIVATE_KEY},
                 {"cert", CKO_CERTIFICATE},
                 {"secret-key", CKO_SECRET_KEY},
                 {"data", CKO_DATA}};
  // Names must match exactly. An unknown type refuses the whole URI.
  for (const auto& t : k_types)
    if (value->vtable->equals(value, t.name, strlen(t.name))) {
      *out = t.cls;
      return 1;
    }
  ZQENGerr(ZQENG_R_WRONG_URI);
  return 0;
}

int parse_key_uri_callback(int attribute, const zq_eng_str_view* value, void* context) {
  auto* q = static_cast<KeyQuery*>(context);
  if (is_token_attribute(attribute)) {
    narrow(&q->devices, attribute, value);
    return 1;
  }
  switch (attribute) {
    case ZQ_ENG_URI_ID:
    case ZQ_ENG_URI_OBJECT:
      // The URI's id becomes CKA_ID and its object name becomes CKA_LABEL in the search template.
      return q->search.vtable->add_buffer_attr(&q->search, attribute == ZQ_ENG_URI_ID ? CKA_ID : CKA_LABEL,
                                               value->data, value->length);
    case ZQ_ENG_URI_TYPE:
      // The flag is set before parsing, but a bad type returns 0, which stops the parse.
      q->have_type = true;
      return parse_type(value, &q->type);
    case ZQ_ENG_URI_PIN_VALUE:
      // A repeated pin-value replaces the earlier one, which is released first.
      zq_eng_release(&q->pin);
      q->pin = zq_eng_secure_string_new_from_view(value);
      q->have_pin = true;
      return q->pin.instance ? 1 : 0;
    case ZQ_ENG_URI_PIN_SOURCE: {
      zq_eng_str_view path = *value;
      if (!path.vtable->starts_with_cstr(&path, "file:")) {
        ZQENGerr(ZQENG_R_WRONG_URI);
        return 0;
      }
      // Drops the five-character "file:" prefix, so "file:pin.txt" leaves the path "pin.txt".
      path.vtable->remove_prefix(&path, 5);
      zq_eng_release(&q->pin_file);
      q->pin_file = zq_eng_string_new_from_view(&path);
      q->have_pin_file = true;
      return q->pin_file.instance ? 1 : 0;
    }
    default:
      ZQENGerr(ZQENG_R_WRONG_URI);
      return 0;
  }
}

// The first line of the file, its line end included.
zq_eng_secure_string read_pin_file(const char* path) {
  zq_eng_secure_string pin = zq_eng_secure_string_new(k_pin_capacity);
  if (!pin.instance) return zq_eng_secure_string_new_null();
  BIO* bio = BIO_new(BIO_s_file());
  const bool ok = bio && BIO_read_filename(bio, path) > 0 &&
                  BIO_gets(bio, reinterpret_cast<char*>(pin.vtable->data(&pin)), k_pin_capacity) > 0;
  BIO_free(bio);
  // The length becomes the text up to that NUL.
  if (!ok || !pin.vtable->resize(&pin, strlen(reinterpret_cast<char*>(pin.vtable->data(&pin))))) {
    pin.vtable->free(&pin);
    return zq_eng_secure_string_new_null();
  }
  return pin;
}

int login(zq_eng_p11_sess* session, KeyQuery* q, UI_METHOD* ui_method, void* callback_data) {
  CK_SESSION_INFO info{};
  if (!session->vtable->get_session_info(session, &info)) return 0;
  // A session already in the read-write user state needs no second login.
  if (info.state == CKS_RW_USER_FUNCTIONS) return 1;
  // Giving both a PIN and a PIN file is refused as ambiguous rather than picking one.
  if (q->have_pin && q->have_pin_file) {
    ZQENGerr(ZQENG_R_AMBIGUOUS_P11_URI);
    return 0;
  }
  zq_eng_secure_string pin;
  if (q->have_pin) {
    // The URI's PIN is moved out of the query, so it is freed once here and load_key's later
    // release finds only the null string.
    pin = q->pin;
    q->pin = zq_eng_secure_string_new_null();
  } else if (q->have_pin_file) {
    pin = read_pin_file(reinterpret_cast<const char*>(q->pin_file.vtable->data(&q->pin_file)));
  } else {
    // The user is prompted only when the URI names neither a PIN nor a PIN file.
    pin = zq_eng_ui_request_pin(ui_method, callback_data);
  }
  if (!pin.instance) return 0;
  int ok = session->vtable->lock(session);
  if (ok) {
    ok = session->vtable->login(session, CKU_USER, pin.vtable->data(&pin), pin.vtable->length(&pin));
    ok = session->vtable->unlock(session) && ok;
  }
  pin.vtable->free(&pin);
  return ok;
}

// The private object's own CKA_ID, into `out`.
int read_id(zq_eng_p11_sess* session, CK_OBJECT_HANDLE key, std::vector<unsigned char>* out) {
  CK_ATTRIBUTE attr = {CKA_ID, nullptr, 0};
  int ok = session->vtable->lock(session);
  if (!ok) return 0;
  // The first call asks only for the length. An unavailable or sensitive ID is refused before any
  // buffer is sized.
  ok = session->vtable->get_attribute_value(session, key, &attr, 1) &&
       attr.ulValueLen != CK_UNAVAILABLE_INFORMATION;
  if (ok) {
    out->assign(attr.ulValueLen, 0);
    attr.pValue = out->data();
    ok = session->vtable->get_attribute_value(session, key, &attr, 1);
  }
  ok = session->vtable->unlock(session) && ok;
  if (!ok) ZQENGerr(ZQENG_R_PKCS11_ATTRIBUTE_VALUE_INVALID);
  return ok;
}

EVP_PKEY* load_key_in_session(zq_eng_p11_sess* session, KeyQuery* q, bool is_private, UI_METHOD* ui_method,
                              void* callback_data) {
  // A public key needs no login and is found by the URI's own attributes, and no private handle is
  // passed on.
  if (!is_private) {
    const CK_OBJECT_HANDLE pub = find_key(session, &q->search, false);
    if (!pub) {
      ZQENGerr(ZQENG_R_COULD_NOT_FIND_PUBLIC_KEY);
      return nullptr;
    }
    return vq_eng_p11_key_pair_wrap(zq_eng_p11_session_from_sess(*session), 0, pub);
  }
  if (!login(session, q, ui_method, callback_data)) return nullptr;
  const CK_OBJECT_HANDLE priv = find_key(session, &q->search, true);
  if (!priv) {
    ZQENGerr(ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY);
    return nullptr;
  }
  std::vector<unsigned char> id;
  // The public half is found by the URI's id when it has one, and otherwise by the private
  // object's CKA_ID.
  if (q->have_id) {
    id.assign(q->id, q->id + q->id_length);
  } else if (!read_id(session, priv, &id)) {
    return nullptr;
  }
  zq_eng_p11_template by_id = zq_eng_p11_template_new();
  CK_OBJECT_HANDLE pub = 0;
  if (by_id.instance && by_id.vtable->add_buffer_attr(&by_id, CKA_ID, id.data(), id.size()))
    pub = find_key(session, &by_id, false);
  zq_eng_release(&by_id);
  if (!pub) {
    ZQENGerr(ZQENG_R_COULD_NOT_FIND_PUBLIC_KEY);
    return nullptr;
  }
  return vq_eng_p11_key_pair_wrap(zq_eng_p11_session_from_sess(*session), priv, pub);
}

EVP_PKEY* load_key(bool is_private, UI_METHOD* ui_method, void* callback_data, zq_eng_str_view uri) {
  if (!g_standalone.functions) {
    ZQENGerr(ZQENG_R_NO_PKCS11_LIBRARY_LOADED);
    return nullptr;
  }
  KeyQuery q;
  q.search = zq_eng_p11_template_new();
  q.pin = zq_eng_secure_string_new_null();
  q.pin_file = zq_eng_string_new_null();
  EVP_PKEY* key = nullptr;
  // A parse result below 1 counts as failure, as does a failed template or device listing.
  if (!q.search.instance || !get_devices(&q.devices) ||
      zq_eng_p11_uri_parse(parse_key_uri_callback, &q, uri) < 1)
    goto done;
  // The URI's id is the template's CKA_ID value, if any.
  for (size_t i = 0; i < q.search.vtable->count(&q.search); ++i) {
    const CK_ATTRIBUTE& a = q.search.vtable->attrs(&q.search)[i];
    if (a.type == CKA_ID) {
      q.id = static_cast<const unsigned char*>(a.pValue);
      q.id_length = a.ulValueLen;
      q.have_id = true;
    }
  }
  // A private load accepts only type=private. A public load accepts either key type. The type is
  // never added to the search template; find_key sets the class searched.
  if (q.have_type && !(q.type == CKO_PRIVATE_KEY || (!is_private && q.type == CKO_PUBLIC_KEY))) {
    ZQENGerr(ZQENG_R_WRONG_URI);
    goto done;
  }
  // Exactly one token must remain after narrowing. None gives not-found, and more than one gives
  // ambiguous.
  if (q.devices.size() != 1) {
    ZQENGerr(q.devices.empty() ? ZQENG_R_COULD_NOT_FIND_TOKEN : ZQENG_R_AMBIGUOUS_P11_URI);
    goto done;
  }
  {
    zq_eng_p11_sess session = open_session(q.devices[0].slot, true);
    if (session.instance) {
      key = load_key_in_session(&session, &q, is_private, ui_method, callback_data);
      zq_eng_release(&session);
    }
  }
// The three fields were set to their null forms before any jump here, so releasing them is valid
// on every path.
done:
  zq_eng_release(&q.search);
  zq_eng_release(&q.pin);
  zq_eng_release(&q.pin_file);
  return key;
}

EVP_PKEY* load_privkey(ENGINE*, const char* uri, UI_METHOD* ui_method, void* callback_data) {
  return load_key(true, ui_method, callback_data, zq_eng_str_view_new_from_cstr(uri));
}

EVP_PKEY* load_pubkey(ENGINE*, const char* uri, UI_METHOD* ui_method, void* callback_data) {
  return load_key(false, ui_method, callback_data, zq_eng_str_view_new_from_cstr(uri));
}

int find_rand_token_callback(int attribute, const zq_eng_str_view* value, void* context) {
  // A random-token URI may name only token attributes.
  if (!is_token_attribute(attribute)) {
    ZQENGerr(ZQENG_R_UNSUPPORTED_ATTR_TYPE);
    return 0;
  }
  narrow(static_cast<Devices*>(context), attribute, value);
  return 1;
}

void unload_module() {
  if (g_standalone.module) zq_eng_dl_close(g_standalone.module);
  // All three fields are reset, so a later path command can load a module again.
  g_standalone.module = nullptr;
  g_standalone.functions = nullptr;
  g_standalone.finalize = false;
}

}  // namespace

int zq_eng_standalone_set_pkcs11_path(ENGINE*, const char* path) {
  // Only one module can be set. A second path is refused while one is loaded.
  if (g_standalone.module) {
    ZQENGerr(ZQENG_R_VALUE_HAS_BEEN_ALREADY_SET);
    return 0;
  }
  g_standalone.module = zq_eng_dl_open(path);
  if (!g_standalone.module) return 0;
  auto get_list =
      reinterpret_cast<CK_C_GetFunctionList>(zq_eng_dl_sym(g_standalone.module, "C_GetFunctionList"));
  if (!get_list) {
    unload_module();
    return 0;
  }
  CK_RV rv = get_list(&g_standalone.functions);
  if (rv != CKR_OK || !g_standalone.functions) {
    // A list pointer that is null despite CKR_OK is reported as a general error.
    raise_p11(rv == CKR_OK ? CKR_GENERAL_ERROR : rv);
    unload_module();
    return 0;
  }
  CK_C_INITIALIZE_ARGS args{};
  // OS locking is allowed because sessions may be used from several threads.
  args.flags = CKF_OS_LOCKING_OK;
  rv = g_standalone.functions->C_Initialize(&args);
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // A module already initialized elsewhere is accepted, but it is not finalized by this engine.
    g_standalone.finalize = rv == CKR_OK;
    return 1;
  }
  raise_p11(rv);
  unload_module();
  return 0;
}

int zq_eng_standalone_set_rand_token(ENGINE*, const char* uri) {
  if (!g_standalone.functions) {
    ZQENGerr(ZQENG_R_NO_PKCS11_LIBRARY_LOADED);
    return 0;
  }
  Devices devices;
  if (!get_devices(&devices) ||
      zq_eng_p11_uri_parse(find_rand_token_callback, &devices, zq_eng_str_view_new_from_cstr(uri)) < 1)
    return 0;
  if (devices.empty()) {
    ZQENGerr(ZQENG_R_COULD_NOT_FIND_TOKEN);
    return 0;
  }
  // Unlike key loading, the first matching token is used even when several match. Its session is
  // read-only.
  zq_eng_p11_sess session = open_session(devices[0].slot, false);
  if (!session.instance) return 0;
  // On success the random source keeps the session, which is released here only on failure.
  if (!vq_eng_rand_set0_p11_session(zq_eng_p11_session_from_sess(session))) {
    zq_eng_release(&session);
    return 0;
  }
  return 1;
}

zq_eng_secure_string zq_eng_ui_request_pin(UI_METHOD* ui_method, void* callback_data) {
  UI* ui = UI_new_method(ui_method);
  if (!ui) return zq_eng_secure_string_new_null();
  zq_eng_secure_string pin = zq_eng_secure_string_new(k_pin_capacity);
  // The caller's data is passed to the UI only when given.
  if (callback_data) UI_add_user_data(ui, callback_data);
  bool ok = pin.instance != nullptr;
  if (ok) {
    char* buffer = reinterpret_cast<char*>(pin.vtable->data(&pin));
    // Requires at least one character. UI_process returns 0 on success, and the PIN length becomes
    // the entered text's length.
    ok = UI_add_input_string(ui, "Enter PKCS#11 token PIN: ", UI_INPUT_FLAG_DEFAULT_PWD, buffer, 1,
                             static_cast<int>(k_pin_capacity)) > 0 &&
         UI_process(ui) == 0 && pin.vtable->resize(&pin, strlen(buffer));
  }
  UI_free(ui);
  if (!ok) {
    // On any failure the buffer is released, so no partial PIN is returned.
    zq_eng_release(&pin);
    return zq_eng_secure_string_new_null();
  }
  return pin;
}

int zq_eng_standalone_create(ENGINE* e) {
  // The steps short-circuit, so control commands are added only after both loaders are set.
  return ENGINE_set_load_privkey_function(e, load_privkey) &&
         ENGINE_set_load_pubkey_function(e, load_pubkey) && zq_eng_ctrl_create(e);
}

int zq_eng_standalone_destroy(ENGINE* e) {
  // C_Finalize is called only for an initialization made here. A not-initialized result is
  // tolerated.
  if (g_standalone.functions && g_standalone.finalize) {
    const CK_RV rv = g_standalone.functions->C_Finalize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
      raise_p11(rv);
      // A failed finalize returns before the module is closed, leaving it loaded.
      return 0;
    }
  }
  g_standalone.functions = nullptr;
  g_standalone.finalize = false;
  if (g_standalone.module) {
    // The module is closed after finalizing, and the control commands are removed last.
    if (!zq_eng_dl_close(g_standalone.module)) return 0;
    g_standalone.module = nullptr;
  }
  return zq_eng_ctrl_destroy(e);
}
