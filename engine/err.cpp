// The engine's two OpenSSL error libraries.
//
// ERR_load_strings ORs the library number into every row it loads, so the reason
// tables are writable arrays. Library numbers are never given back: they stay the same
// across unload and reload, which the plug-in's map of engine reasons relies on.
// Function-name tables are not kept: OpenSSL 3 loads none of them.

#include <openssl/err.h>

#include "vqengine/errors.h"

namespace {

// Reason texts of the ZQENG library, keyed by the reason codes from vqengine/errors.h. The {0,
// nullptr} row ends the table for both ERR_load_strings and ERR_unload_strings. A reason missing
// from the table still raises, but it prints with no text of its own.
ERR_STRING_DATA ZQENG_str_reasons[] = {
    {ZQENG_R_AMBIGUOUS_P11_URI, "ambiguous_p11_uri"},
    {ZQENG_R_BUFFER_TOO_SMALL, "buffer_too_small"},
    {ZQENG_R_COULD_NOT_FIND_PRIVATE_KEY, "could_not_find_private_key"},
    {ZQENG_R_COULD_NOT_FIND_PUBLIC_KEY, "could_not_find_public_key"},
    {ZQENG_R_COULD_NOT_FIND_SYMBOL_IN_LIBRARY, "could_not_find_symbol_in_library"},
    {ZQENG_R_COULD_NOT_FIND_TOKEN, "could_not_find_token"},
    {ZQENG_R_COULD_NOT_LOAD_LIBRARY, "could_not_load_library"},
    {ZQENG_R_COULD_NOT_UNLOAD_LIBRARY, "could_not_unload_library"},
    {ZQENG_R_CRYPT_BAD_ALG, "crypt_bad_alg"},
    {ZQENG_R_CRYPT_HAS_BEEN_ALREADY_INITIALIZED, "crypt_has_been_already_initialized"},
    {ZQENG_R_CRYPT_INTERNAL, "crypt_internal"},
    {ZQENG_R_CRYPT_INVALID_KEY, "crypt_invalid_key"},
    {ZQENG_R_CRYPT_INVALID_LENGTH, "crypt_invalid_length"},
    {ZQENG_R_CRYPT_INVALID_PARAMSET, "crypt_invalid_paramset"},
    {ZQENG_R_CRYPT_INVALID_SIGNATURE, "crypt_invalid_signature"},
    {ZQENG_R_CRYPT_NOT_INITIALIZED, "crypt_not_initialized"},
    {ZQENG_R_CRYPT_NOT_PADDED, "crypt_not_padded"},
    {ZQENG_R_CRYPT_OVERLAPPED_DATA, "crypt_overlapped_data"},
    {ZQENG_R_CRYPT_RNG_NOT_INITIALIZED, "crypt_rng_not_initialized"},
    {ZQENG_R_CRYPT_UNKNOWN_ERROR, "crypt_unknown_error"},
    {ZQENG_R_CRYPT_UNSUPPORTED_ALG, "crypt_unsupported_alg"},
    {ZQENG_R_CRYPT_UNSUPPORTED_MODE, "crypt_unsupported_mode"},
    {ZQENG_R_ENGINE_HAS_BEEN_ALREADY_CREATED, "engine_has_been_already_created"},
    {ZQENG_R_ENGINE_HAS_NOT_BEEN_INITIALIZED, "engine_has_not_been_initialized"},
    {ZQENG_R_ENGINE_NOT_DEFAULT, "engine_not_default"},
    {ZQENG_R_ERROR_PARSING_KEY_TRANSPORT_INFO, "error_parsing_key_transport_info"},
    {ZQENG_R_FUNCTION_NOT_PERMITTED, "function_not_permitted"},
    {ZQENG_R_INVALID_CIPHER_PARAM_OID, "invalid_cipher_param_oid"},
    {ZQENG_R_INVALID_IV_LENGTH, "invalid_iv_length"},
    {ZQENG_R_INVALID_MAC_KEY_SIZE, "invalid_mac_key_size"},
    {ZQENG_R_MAC_KEY_NOT_SET, "mac_key_not_set"},
    {ZQENG_R_MUTEX_LOCK_FAILED, "mutex_lock_failed"},
    {ZQENG_R_MUTEX_UNLOCK_FAILED, "mutex_unlock_failed"},
    {ZQENG_R_NO_EC_GROUP, "no_ec_group"},
    {ZQENG_R_NO_PEER_KEY, "no_peer_key"},
    {ZQENG_R_NO_PKCS11_LIBRARY_LOADED, "no_pkcs11_library_loaded"},
    {ZQENG_R_NO_PUBLIC_KEY, "no_public_key"},
    {ZQENG_R_PKCS11_ARGUMENTS_BAD, "pkcs11_arguments_bad"},
    {ZQENG_R_PKCS11_ATTRIBUTE_READ_ONLY, "pkcs11_attribute_read_only"},
    {ZQENG_R_PKCS11_ATTRIBUTE_SENSITIVE, "pkcs11_attribute_sensitive"},
    {ZQENG_R_PKCS11_ATTRIBUTE_TYPE_INVALID, "pkcs11_attribute_type_invalid"},
    {ZQENG_R_PKCS11_ATTRIBUTE_VALUE_INVALID, "pkcs11_attribute_value_invalid"},
    {ZQENG_R_PKCS11_BUFFER_TOO_SMALL, "pkcs11_buffer_too_small"},
    {ZQENG_R_PKCS11_CANCEL, "pkcs11_cancel"},
    {ZQENG_R_PKCS11_CANT_LOCK, "pkcs11_cant_lock"},
    {ZQENG_R_PKCS11_CRYPTOKI_ALREADY_INITIALIZED, "pkcs11_cryptoki_already_initialized"},
    {ZQENG_R_PKCS11_CRYPTOKI_NOT_INITIALIZED, "pkcs11_cryptoki_not_initialized"},
    {ZQENG_R_PKCS11_DATA_INVALID, "pkcs11_data_invalid"},
    {ZQENG_R_PKCS11_DATA_LEN_RANGE, "pkcs11_data_len_range"},
    {ZQENG_R_PKCS11_DEVICE_ERROR, "pkcs11_device_error"},
    {ZQENG_R_PKCS11_DEVICE_MEMORY, "pkcs11_device_memory"},
    {ZQENG_R_PKCS11_DEVICE_REMOVED, "pkcs11_device_removed"},
    {ZQENG_R_PKCS11_DOMAIN_PARAMS_INVALID, "pkcs11_domain_params_invalid"},
    {ZQENG_R_PKCS11_ENCRYPTED_DATA_INVALID, "pkcs11_encrypted_data_invalid"},
    {ZQENG_R_PKCS11_ENCRYPTED_DATA_LEN_RANGE, "pkcs11_encrypted_data_len_range"},
    {ZQENG_R_PKCS11_FUNCTION_CANCELED, "pkcs11_function_canceled"},
    {ZQENG_R_PKCS11_FUNCTION_FAILED, "pkcs11_function_failed"},
    {ZQENG_R_PKCS11_FUNCTION_NOT_PARALLEL, "pkcs11_function_not_parallel"},
    {ZQENG_R_PKCS11_FUNCTION_NOT_SUPPORTED, "pkcs11_function_not_supported"},
    {ZQENG_R_PKCS11_FUNCTION_REJECTED, "pkcs11_function_rejected"},
    {ZQENG_R_PKCS11_GENERAL_ERROR, "pkcs11_general_error"},
    {ZQENG_R_PKCS11_HOST_MEMORY, "pkcs11_host_memory"},
    {ZQENG_R_PKCS11_INFORMATION_SENSITIVE, "pkcs11_information_sensitive"},
    {ZQENG_R_PKCS11_KEY_CHANGED, "pkcs11_key_changed"},
    {ZQENG_R_PKCS11_KEY_FUNCTION_NOT_PERMITTED, "pkcs11_key_function_not_permitted"},
    {ZQENG_R_PKCS11_KEY_HANDLE_INVALID, "pkcs11_key_handle_invalid"},
    {ZQENG_R_PKCS11_KEY_INDIGESTIBLE, "pkcs11_key_indigestible"},
    {ZQENG_R_PKCS11_KEY_NEEDED, "pkcs11_key_needed"},
    {ZQENG_R_PKCS11_KEY_NOT_NEEDED, "pkcs11_key_not_needed"},
    {ZQENG_R_PKCS11_KEY_NOT_WRAPPABLE, "pkcs11_key_not_wrappable"},
    {ZQENG_R_PKCS11_KEY_SIZE_RANGE, "pkcs11_key_size_range"},
    {ZQENG_R_PKCS11_KEY_TYPE_INCONSISTENT, "pkcs11_key_type_inconsistent"},
    {ZQENG_R_PKCS11_KEY_UNEXTRACTABLE, "pkcs11_key_unextractable"},
    {ZQENG_R_PKCS11_MECHANISM_INVALID, "pkcs11_mechanism_invalid"},
    {ZQENG_R_PKCS11_MECHANISM_PARAM_INVALID, "pkcs11_mechanism_param_invalid"},
    {ZQENG_R_PKCS11_MUTEX_BAD, "pkcs11_mutex_bad"},
    {ZQENG_R_PKCS11_MUTEX_NOT_LOCKED, "pkcs11_mutex_not_locked"},
    {ZQENG_R_PKCS11_NEED_TO_CREATE_THREADS, "pkcs11_need_to_create_threads"},
    {ZQENG_R_PKCS11_NEW_PIN_MODE, "pkcs11_new_pin_mode"},
    {ZQENG_R_PKCS11_NEXT_OTP, "pkcs11_next_otp"},
    {ZQENG_R_PKCS11_NO_EVENT, "pkcs11_no_event"},
    {ZQENG_R_PKCS11_OBJECT_HANDLE_INVALID, "pkcs11_object_handle_invalid"},
    {ZQENG_R_PKCS11_OK, "pkcs11_ok"},
    {ZQENG_R_PKCS11_OPERATION_ACTIVE, "pkcs11_operation_active"},
    {ZQENG_R_PKCS11_OPERATION_NOT_INITIALIZED, "pkcs11_operation_not_initialized"},
    {ZQENG_R_PKCS11_PIN_EXPIRED, "pkcs11_pin_expired"},
    {ZQENG_R_PKCS11_PIN_INCORRECT, "pkcs11_pin_incorrect"},
    {ZQENG_R_PKCS11_PIN_INVALID, "pkcs11_pin_invalid"},
    {ZQENG_R_PKCS11_PIN_LEN_RANGE, "pkcs11_pin_len_range"},
    {ZQENG_R_PKCS11_PIN_LOCKED, "pkcs11_pin_locked"},
    {ZQENG_R_PKCS11_RANDOM_NO_RNG, "pkcs11_random_no_rng"},
    {ZQENG_R_PKCS11_RANDOM_SEED_NOT_SUPPORTED, "pkcs11_random_seed_not_supported"},
    {ZQENG_R_PKCS11_SAVED_STATE_INVALID, "pkcs11_saved_state_invalid"},
    {ZQENG_R_PKCS11_SESSION_CLOSED, "pkcs11_session_closed"},
    {ZQENG_R_PKCS11_SESSION_COUNT, "pkcs11_session_count"},
    {ZQENG_R_PKCS11_SESSION_EXISTS, "pkcs11_session_exists"},
    {ZQENG_R_PKCS11_SESSION_HANDLE_INVALID, "pkcs11_session_handle_invalid"},
    {ZQENG_R_PKCS11_SESSION_PARALLEL_NOT_SUPPORTED, "pkcs11_session_parallel_not_supported"},
    {ZQENG_R_PKCS11_SESSION_READ_ONLY, "pkcs11_session_read_only"},
    {ZQENG_R_PKCS11_SESSION_READ_ONLY_EXISTS, "pkcs11_session_read_only_exists"},
    {ZQENG_R_PKCS11_SESSION_READ_WRITE_SO_EXISTS, "pkcs11_session_read_write_so_exists"},
    {ZQENG_R_PKCS11_SIGNATURE_INVALID, "pkcs11_signature_invalid"},
    {ZQENG_R_PKCS11_SIGNATURE_LEN_RANGE, "pkcs11_signature_len_range"},
    {ZQENG_R_PKCS11_SLOT_ID_INVALID, "pkcs11_slot_id_invalid"},
    {ZQENG_R_PKCS11_STATE_UNSAVEABLE, "pkcs11_state_unsaveable"},
    {ZQENG_R_PKCS11_TEMPLATE_INCOMPLETE, "pkcs11_template_incomplete"},
    {ZQENG_R_PKCS11_TEMPLATE_INCONSISTENT, "pkcs11_template_inconsistent"},
    {ZQENG_R_PKCS11_TOKEN_NOT_PRESENT, "pkcs11_token_not_present"},
    {ZQENG_R_PKCS11_TOKEN_NOT_RECOGNIZED, "pkcs11_token_not_recognized"},
    {ZQENG_R_PKCS11_TOKEN_WRITE_PROTECTED, "pkcs11_token_write_protected"},
    {ZQENG_R_PKCS11_UNKNOWN_ERROR, "pkcs11_unknown_error"},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_HANDLE_INVALID, "pkcs11_unwrapping_key_handle_invalid"},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_SIZE_RANGE, "pkcs11_unwrapping_key_size_range"},
    {ZQENG_R_PKCS11_UNWRAPPING_KEY_TYPE_INCONSISTENT, "pkcs11_unwrapping_key_type_inconsistent"},
    {ZQENG_R_PKCS11_USER_ALREADY_LOGGED_IN, "pkcs11_user_already_logged_in"},
    {ZQENG_R_PKCS11_USER_ANOTHER_ALREADY_LOGGED_IN, "pkcs11_user_another_already_logged_in"},
    {ZQENG_R_PKCS11_USER_NOT_LOGGED_IN, "pkcs11_user_not_logged_in"},
    {ZQENG_R_PKCS11_USER_PIN_NOT_INITIALIZED, "pkcs11_user_pin_not_initialized"},
    {ZQENG_R_PKCS11_USER_TOO_MANY_TYPES, "pkcs11_user_too_many_types"},
    {ZQENG_R_PKCS11_USER_TYPE_INVALID, "pkcs11_user_type_invalid"},
    {ZQENG_R_PKCS11_WRAPPED_KEY_INVALID, "pkcs11_wrapped_key_invalid"},
    {ZQENG_R_PKCS11_WRAPPED_KEY_LEN_RANGE, "pkcs11_wrapped_key_len_range"},
    {ZQENG_R_PKCS11_WRAPPING_KEY_HANDLE_INVALID, "pkcs11_wrapping_key_handle_invalid"},
    {ZQENG_R_PKCS11_WRAPPING_KEY_SIZE_RANGE, "pkcs11_wrapping_key_size_range"},
    {ZQENG_R_PKCS11_WRAPPING_KEY_TYPE_INCONSISTENT, "pkcs11_wrapping_key_type_inconsistent"},
    {ZQENG_R_REFERENCES_REMAINED, "references_remained"},
    {ZQENG_R_RNG_ERROR, "rng_error"},
    {ZQENG_R_SESSION_NOT_SET, "session_not_set"},
    {ZQENG_R_UNKNOWN_KEY_TYPE, "unknown_key_type"},
    {ZQENG_R_UNKNOWN_OID, "unknown_oid"},
    {ZQENG_R_UNSUPPORTED_ATTR_TYPE, "unsupported_attr_type"},
    {ZQENG_R_VALUE_HAS_BEEN_ALREADY_SET, "value_has_been_already_set"},
    {ZQENG_R_WRONG_CONTEXT, "wrong_context"},
    {ZQENG_R_WRONG_CTRL, "wrong_ctrl"},
    {ZQENG_R_WRONG_DATA_FROM_TOKEN, "wrong_data_from_token"},
    {ZQENG_R_WRONG_DIGEST_LEN, "wrong_digest_len"},
    {ZQENG_R_WRONG_ENGINE_ID, "wrong_engine_id"},
    {ZQENG_R_WRONG_KEK_LEN, "wrong_kek_len"},
    {ZQENG_R_WRONG_KEY, "wrong_key"},
    {ZQENG_R_WRONG_KEY_LEN, "wrong_key_len"},
    {ZQENG_R_WRONG_MAC_LEN, "wrong_mac_len"},
    {ZQENG_R_WRONG_UKM_LEN, "wrong_ukm_len"},
    {ZQENG_R_WRONG_URI, "wrong_uri"},    {0, nullptr},
};

// The same layout for the GOST library. Because its reasons are raised under a separate library
// number, a GOST reason and a ZQENG reason with the same value stay apart in the error queue.
ERR_STRING_DATA GOST_str_reasons[] = {
    {GOST_R_BAD_KEY_PARAMETERS_FORMAT, "bad key parameters format"},
    {GOST_R_BAD_PKEY_PARAMETERS_FORMAT, "bad pkey parameters format"},
    {GOST_R_CANNOT_PACK_EPHEMERAL_KEY, "cannot pack ephemeral key"},
    {GOST_R_CTRL_CALL_FAILED, "ctrl call failed"},
    {GOST_R_ERROR_COMPUTING_SHARED_KEY, "error computing shared key"},
    {GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO, "error parsing key transport info"},
    {GOST_R_ERROR_POINT_MUL, "error point mul"},
    {GOST_R_INCOMPATIBLE_ALGORITHMS, "incompatible algorithms"},
    {GOST_R_INCOMPATIBLE_PEER_KEY, "incompatible peer key"},
    {GOST_R_INVALID_CIPHER_PARAMS, "invalid cipher params"},
    {GOST_R_INVALID_CIPHER_PARAM_OID, "invalid cipher param oid"},
    {GOST_R_INVALID_DIGEST_TYPE, "invalid digest type"},
    {GOST_R_INVALID_IV_LENGTH, "invalid iv length"},
    {GOST_R_INVALID_MAC_KEY_LENGTH, "invalid mac key length"},
    {GOST_R_INVALID_MAC_KEY_SIZE, "invalid mac key size"},
    {GOST_R_INVALID_MAC_PARAMS, "invalid mac params"},
    {GOST_R_INVALID_MAC_SIZE, "invalid mac size"},
    {GOST_R_INVALID_PARAMSET, "invalid paramset"},
    {GOST_R_KEY_IS_NOT_INITIALIZED, "key is not initialized"},
    {GOST_R_KEY_PARAMETERS_MISSING, "key parameters missing"},
    {GOST_R_MAC_KEY_NOT_SET, "mac key not set"},
    {GOST_R_NO_PARAMETERS_SET, "no parameters set"},
    {GOST_R_NO_PEER_KEY, "no peer key"},
    {GOST_R_NO_PRIVATE_PART_OF_NON_EPHEMERAL_KEYPAIR, "no private part of non ephemeral keypair"},
    {GOST_R_PUBLIC_KEY_UNDEFINED, "public key undefined"},
    {GOST_R_RNG_ERROR, "rng error"},
    {GOST_R_SIGNATURE_MISMATCH, "signature mismatch"},
    {GOST_R_SIGNATURE_PARTS_GREATER_THAN_Q, "signature parts greater than q"},
    {GOST_R_UKM_NOT_SET, "ukm not set"},
    {GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND, "unsupported cipher ctl command"},
    {GOST_R_UNSUPPORTED_PARAMETER_SET, "unsupported parameter set"},    {0, nullptr},
};

// State of one error library. `code` stays 0 until first asked for and then stays fixed for the
// process. `loaded` says whether `reasons` is in OpenSSL's string table, so load and unload each
// act once. `function_text` is the function name recorded with every error raised.
struct ErrorLibrary {
  int code;
  bool loaded;
  ERR_STRING_DATA* reasons;
  const char* function_text;
};

// The first use happens in engine creation, on the start-up thread.
ErrorLibrary ZQENG_lib = {0, false, ZQENG_str_reasons, "ERR_ZQENG_error"};
// Takes its number on first use like ZQENG_lib. engine_create loads the GOST strings first, so
// GOST gets the earlier number unless a raise or ERR_VQENG_library_code came before.
ErrorLibrary GOST_lib = {0, false, GOST_str_reasons, "ERR_GOST_error"};

// ERR_get_next_error_library hands out a new number on every call. Caching it is what keeps one
// number per library across unload and reload. No lock is taken, so the first call must not race
// with another.
int library_code(ErrorLibrary& lib) {
  if (lib.code == 0) lib.code = ERR_get_next_error_library();
  return lib.code;
}

// The number is taken even when the strings are already loaded. A repeated load while loaded adds
// nothing to OpenSSL's table.
void load(ErrorLibrary& lib) {
  const int code = library_code(lib);
  if (!lib.loaded) {
    lib.loaded = true;
    ERR_load_strings(code, lib.reasons);
  }
}

// Uses the stored number. An unload with nothing loaded, or a second unload, does nothing. The
// number is kept for the next load.
void unload(ErrorLibrary& lib) {
  if (lib.loaded) {
    ERR_unload_strings(lib.code, lib.reasons);
    lib.loaded = false;
  }
}

// Builds the queued error with ERR_new, ERR_set_debug and ERR_set_error. It records the caller's
// file and line, but the library's fixed function text rather than the caller's name. A raise
// before any load still gets a library number; its text appears only once the strings are loaded.
void raise(ErrorLibrary& lib, int reason, const char* file, int line) {
  const int code = library_code(lib);
  ERR_new();
  ERR_set_debug(file, line, lib.function_text);
  ERR_set_error(code, reason, nullptr);
}

}  // namespace

// Gives other code the ZQENG library number, assigning it on first call, so a caller gets the same
// number before and after an unload.
int ERR_VQENG_library_code(void) { return library_code(ZQENG_lib); }

// Always returns 1. Calling it again while loaded changes nothing.
int ERR_load_ZQENG_strings(void) {
  load(ZQENG_lib);
  return 1;
}

// Leaves the library number assigned, so a later load reuses it.
void ERR_unload_ZQENG_strings(void) { unload(ZQENG_lib); }

// The function-code argument is ignored: only the reason, file and line reach the queued error.
void ERR_ZQENG_error(int, int reason, const char* file, int line) { raise(ZQENG_lib, reason, file, line); }

// The GOST counterpart of ERR_load_ZQENG_strings, with the same once-only load and constant result
// of 1.
int ERR_load_GOST_strings(void) {
  load(GOST_lib);
  return 1;
}

// Leaves the GOST number assigned, just as the ZQENG unload does.
void ERR_unload_GOST_strings(void) { unload(GOST_lib); }

// Ignores the function code as well, and queues the reason under the GOST library number.
void ERR_GOST_error(int, int reason, const char* file, int line) { raise(GOST_lib, reason, file, line); }
