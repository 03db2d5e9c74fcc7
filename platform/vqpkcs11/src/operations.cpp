// Cryptoki operations of the software token: encryption and decryption, digests,
// signatures, key-pair generation, derivation and random numbers.
#include <cstring>

#include "gost.h"
#include "impl.h"
#include "session.h"

namespace vqp11::impl {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Mechanism and key checks shared by the operations

CK_RV copyMechanismParams(CK_MECHANISM_PTR m, RsaParams& p) {
  // PSS parameters must be exactly one CK_RSA_PKCS_PSS_PARAMS. Its hash, MGF and salt length are
  // copied into the operation's RsaParams, and later sign or verify calls read them from there.
  if (m->mechanism == CKM_RSA_PKCS_PSS) {
    if (!m->pParameter || m->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    auto* pss = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(m->pParameter);
    p.hashAlg = pss->hashAlg;
    p.mgf = pss->mgf;
    p.saltLen = pss->sLen;
    // A null from either lookup means ossl has no digest for the requested hash or MGF. The init
    // is refused now instead of failing at Sign or Verify.
    if (!ossl::mdOf(p.hashAlg) || !ossl::mdOfMgf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
  } else if (m->mechanism == CKM_RSA_PKCS_OAEP) {
    if (!m->pParameter || m->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
    auto* oaep = static_cast<CK_RSA_PKCS_OAEP_PARAMS*>(m->pParameter);
    p.hashAlg = oaep->hashAlg;
    p.mgf = oaep->mgf;
    if (!ossl::mdOf(p.hashAlg) || !ossl::mdOfMgf(p.mgf)) return CKR_MECHANISM_PARAM_INVALID;
    // A label is copied only for a data-specified source with both a pointer and a nonzero length.
    // A data-specified source with no data leaves p.label empty.
    if (oaep->source == CKZ_DATA_SPECIFIED && oaep->pSourceData && oaep->ulSourceDataLen) {
      const uint8_t* d = static_cast<const uint8_t*>(oaep->pSourceData);
      p.label.assign(d, d + oaep->ulSourceDataLen);
    } else if (oaep->source != 0 && oaep->source != CKZ_DATA_SPECIFIED) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
  } else if (m->ulParameterLen != 0 && m->pParameter) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// initKeyOperation indexes kNeed and kUsage by these enumerator values, so the order here must
// match both tables.
enum class Use { Sign, Verify, Encrypt, Decrypt };

// The raw mechanism and hash of a sign/verify mechanism for a key type; false when the
// mechanism does not fit the key.
bool signMechanism(CK_MECHANISM_TYPE m, CK_KEY_TYPE kt, CK_MECHANISM_TYPE& raw, const EVP_MD*& md) {
  // Raw mechanisms are their own raw form and carry no hash, so md stays null unless a
  // hash-and-sign case below sets it.
  md = nullptr;
  raw = m;
  switch (m) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_RSA_PKCS_PSS:
      return kt == CKK_RSA;
    // Hash-and-sign RSA: for example CKM_SHA256_RSA_PKCS becomes raw CKM_RSA_PKCS with md taken
    // from the combined mechanism. Update calls then hash the data, and the raw mechanism signs
    // that hash.
    case CKM_SHA1_RSA_PKCS: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS: case CKM_SHA512_RSA_PKCS:
      raw = CKM_RSA_PKCS;
      md = ossl::mdOf(m);
      return kt == CKK_RSA;
    case CKM_ECDSA:
      return kt == CKK_EC;
    case CKM_ECDSA_SHA1: case CKM_ECDSA_SHA256: case CKM_ECDSA_SHA384: case CKM_ECDSA_SHA512:
      raw = CKM_ECDSA;
      md = ossl::mdOf(m);
      return kt == CKK_EC;
    // GOST mechanisms never get an md here, so their operations collect the data in buffer instead
    // of hashing it.
    case CKM_GOSTR3410: case CKM_VQ_GOSTR3410_256:
      return kt == CKK_GOSTR3410;
    case CKM_VQ_GOSTR3410_512:
      return kt == CKK_VQ_GOSTR3410_512;
    default:
      return false;
  }
}

// Shared init for sign, verify, encrypt and decrypt. All checks and preparation happen on a local
// Operation, which is moved into op only after everything succeeds. On any failure the session's
// operation keeps its previous, inactive state.
CK_RV initKeyOperation(Ctx& ctx, Operation& op, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, Use use) {
  if (!m) return CKR_ARGUMENTS_BAD;
  if (op.active) return CKR_OPERATION_ACTIVE;
  // Indexed by Use: the token must list the mechanism with the flag for this use.
  static const CK_FLAGS kNeed[] = {CKF_SIGN, CKF_VERIFY, CKF_ENCRYPT, CKF_DECRYPT};
  if (!offers(*ctx.token, m->mechanism, kNeed[static_cast<int>(use)])) return CKR_MECHANISM_INVALID;
  Object* o = findObject(ctx, key);
  if (!o) return CKR_KEY_HANDLE_INVALID;
  CK_OBJECT_CLASS c = o->objectClass();
  CK_KEY_TYPE kt = o->ulong(CKA_KEY_TYPE);
  static const CK_ATTRIBUTE_TYPE kUsage[] = {CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT};
  // Sign and decrypt need a private key; verify and encrypt need a public one. Any other class,
  // including a non-key object, gives CKR_KEY_TYPE_INCONSISTENT.
  bool wantPrivate = use == Use::Sign || use == Use::Decrypt;
  if (!isKeyClass(c) || (wantPrivate ? c != CKO_PRIVATE_KEY : c != CKO_PUBLIC_KEY)) return CKR_KEY_TYPE_INCONSISTENT;
  // The key's own usage attribute for this use, e.g. CKA_SIGN for Use::Sign, must be set.
  if (!o->flag(kUsage[static_cast<int>(use)])) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  Operation fresh;
  fresh.mech = m->mechanism;
  if (use == Use::Sign || use == Use::Verify) {
    if (!signMechanism(m->mechanism, kt, fresh.rawMech, fresh.md)) return CKR_KEY_TYPE_INCONSISTENT;
  } else {
    // Encryption and decryption here exist only for RSA keys.
    if (kt != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    fresh.rawMech = m->mechanism;
  }
  // This runs for sign and verify as well, so a PSS signature gets its hash, MGF and salt length.
  // A mechanism with no parameter form that is given a non-empty parameter is refused.
  CK_RV rv = copyMechanismParams(m, fresh.rsa);
  if (rv != CKR_OK) return rv;
  // fresh.key holds the copy that usableCopy fills, and every later step of the operation reads
  // the key only from it.
  if ((rv = usableCopy(ctx, *o, fresh.key)) != CKR_OK) return rv;
  // GOST keys are used straight from their attributes by the gost module; every other key is
  // loaded into an ossl key once here.
  if (!isGostKeyType(kt)) {
    fresh.pkey = ossl::loadKey(fresh.key);
    if (!fresh.pkey) return CKR_KEY_HANDLE_INVALID;
  }
  // A hash is started only for hash-and-sign mechanisms. feed then hashes each part instead of
  // collecting it in buffer.
  if (fresh.md) {
    fresh.hash = ossl::Hash::start(m->mechanism);
    if (!fresh.hash) return CKR_HOST_MEMORY;
  }
  fresh.active = true;
  op = std::move(fresh);
  return CKR_OK;
}

// Curve size in bytes of the key's GOST parameter set, or 0 when the attribute is absent. For
// example, a 32-byte curve gives 64-byte signatures through outputLength.
size_t gostSize(const Object& key) {
  const Bytes* p = key.get(CKA_GOSTR3410_PARAMS);
  return p ? gost::curveSize(*p) : 0;
}

// Expected output length used for size queries and buffer checks: twice the curve size for GOST
// keys, otherwise what ossl reports for the loaded key and raw mechanism.
size_t outputLength(const Operation& op) {
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) return 2 * gostSize(op.key);
  return ossl::signatureLength(op.pkey, op.rawMech);
}

// The prepared input of a sign or verify operation: the hash for hash-and-sign
// mechanisms, otherwise the collected data.
CK_RV preparedInput(Operation& op, Bytes& in) {
  in = op.hash ? op.hash->finish() : op.buffer;
  return CKR_OK;
}

// GOST input must already be a hash of exactly the curve size, e.g. 32 bytes for a 32-byte curve;
// any other length gives CKR_DATA_LEN_RANGE before signing.
CK_RV computeSignature(Operation& op, Bytes& sig) {
  Bytes in;
  CK_RV rv = preparedInput(op, in);
  if (rv != CKR_OK) return rv;
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) {
    const Bytes* params = op.key.get(CKA_GOSTR3410_PARAMS);
    const Bytes* d = op.key.get(CKA_VALUE);
    if (!params || !d) return CKR_KEY_HANDLE_INVALID;
    if (in.size() != gostSize(op.key)) return CKR_DATA_LEN_RANGE;
    return gost::sign(*params, *d, in, sig);
  }
  return ossl::sign(op.pkey, op.rawMech, op.rsa, op.md, in, sig);
}

// Same input rule as computeSignature. A GOST signature must also be exactly twice the curve size
// before gost::verify is reached.
CK_RV checkSignature(Operation& op, const Bytes& sig) {
  Bytes in;
  CK_RV rv = preparedInput(op, in);
  if (rv != CKR_OK) return rv;
  if (isGostKeyType(op.key.ulong(CKA_KEY_TYPE))) {
    const Bytes* params = op.key.get(CKA_GOSTR3410_PARAMS);
    const Bytes* q = op.key.get(CKA_VALUE);
    if (!params || !q) return CKR_KEY_HANDLE_INVALID;
    if (in.size() != gostSize(op.key)) return CKR_DATA_LEN_RANGE;
    if (sig.size() != 2 * gostSize(op.key)) return CKR_SIGNATURE_LEN_RANGE;
    return gost::verify(*params, *q, in, sig);
  }
  return ossl::verify(op.pkey, op.rawMech, op.rsa, op.md, in, sig);
}

// A null pointer with length 0 is accepted as an empty part. Data goes into the running hash when
// there is one, otherwise it is appended to buffer.
CK_RV feed(Operation& op, CK_BYTE_PTR data, CK_ULONG len) {
  if (!data && len) return CKR_ARGUMENTS_BAD;
  if (op.hash) {
    op.hash->update(data, len);
  } else {
    op.buffer.insert(op.buffer.end(), data, data + len);
  }
  return CKR_OK;
}

// Output step with the standard size-query rules: a null buffer or a short one keeps
// the operation; a null length pointer or any other end finishes it.
template <class Compute>
CK_RV deliver(Operation& op, size_t expected, CK_BYTE_PTR out, CK_ULONG_PTR outLen, Compute compute) {
  // A missing length pointer cannot receive a size, so the operation ends with an argument error.
  if (!outLen) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  // Size query: only the length is written, and the operation stays active for the real call.
  if (!out) {
    *outLen = expected;
    return CKR_OK;
  }
  // A short buffer also keeps the operation so the caller can retry. For example, expected 256
  // with *outLen 128 writes 256 and returns CKR_BUFFER_TOO_SMALL.
  if (*outLen < expected) {
    *outLen = expected;
    return CKR_BUFFER_TOO_SMALL;
  }
  // compute runs only when the buffer holds at least expected bytes. *outLen then gets the
  // result's actual size, not expected.
  Bytes result;
  CK_RV rv = compute(result);
  if (rv == CKR_OK) {
    std::memcpy(out, result.data(), result.size());
    *outLen = result.size();
  }
  // Whether compute succeeded or failed, the operation ends here.
  op.reset();
  return rv;
}

// The compute step of a call that can only be a size query or an argument error.
const auto kNoCompute = [](Bytes&) -> CK_RV { return CKR_GENERAL_ERROR; };

using OperationFn = std::function<CK_RV(Operation&)>;

// Runs `fn` on one of a session's operations, which must be running. The operation
// has what it needs from the state since its init call: the state is not looked at.
CK_RV withOperation(CK_SESSION_HANDLE h, Operation Session::*which, const OperationFn& fn) {
  return ownSession(h, [&](Session& session) -> CK_RV {
    Operation& op = session.*which;
    // An operation that was never initialized, or that a reset has ended, is reported as not
    // initialized.
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    return fn(op);
  });
}

// A multi-part update: the part is hashed or collected; a failure ends the operation.
CK_RV updateOperation(CK_SESSION_HANDLE h, Operation Session::*which, CK_BYTE_PTR part, CK_ULONG len) {
  return withOperation(h, which, [&](Operation& op) {
    // Setting updated makes any later single-part call on this operation fail through
    // refuseAfterUpdate.
    CK_RV rv = feed(op, part, len);
    if (rv != CKR_OK) op.reset();
    else op.updated = true;
    return rv;
  });
}

// A single-part call on an operation that an update call made multi-part is refused,
// and like every single-part call that is no size query, it ends the operation.
CK_RV refuseAfterUpdate(Operation& op) {
  // Operations that only saw their init call pass; the caller then continues with its own checks.
  if (!op.updated) return CKR_OK;
  op.reset();
  return CKR_OPERATION_ACTIVE;
}

// A single-part call with output: a size query keeps the operation and its input comes
// again; otherwise the input is taken and the output delivered.
template <class Compute>
CK_RV singlePart(Operation& op, CK_BYTE_PTR data, CK_ULONG len, size_t expected, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLen, Compute compute) {
  if (CK_RV rv = refuseAfterUpdate(op); rv != CKR_OK) return rv;
  if (!data && len) {
    op.reset();
    return CKR_ARGUMENTS_BAD;
  }
  // Every case that cannot produce output reaches deliver before the input is fed. A size query or
  // short buffer therefore leaves the hash or buffer untouched, and the same data can be passed
  // again. A null outLen ends the operation inside deliver.
  if (!out || !outLen || *outLen < expected) return deliver(op, expected, out, outLen, kNoCompute);
  CK_RV rv = feed(op, data, len);
  if (rv != CKR_OK) {
    op.reset();
    return rv;
  }
  return deliver(op, expected, out, outLen, compute);
}

}  // namespace

// --- Encryption and decryption (RSA) ---

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  // Each exported entry point holds g_mu for its whole call, and the helpers it reaches rely on
  // that.
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->encrypt, m, key, Use::Encrypt); });
}

CK_RV cryptFinish(Operation& op, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  // Encryption and decryption use the same length query as signatures for the raw mechanism. They
  // run over the whole collected buffer only at the final step.
  size_t expected = ossl::signatureLength(op.pkey, op.rawMech);
  return deliver(op, expected, out, outLen, [&](Bytes& r) {
    return enc ? ossl::encrypt(op.pkey, op.rawMech, op.rsa, op.buffer, r)
               : ossl::decrypt(op.pkey, op.rawMech, op.rsa, op.buffer, r);
  });
}

// Maps the direction to the session member: true selects encrypt, false selects decrypt.
Operation Session::*cryptOperation(bool enc) { return enc ? &Session::encrypt : &Session::decrypt; }

// Single-part encrypt or decrypt: the input is appended temporarily and finished in one step. This
// function takes no lock; cryptOnceLocked does.
CK_RV cryptOnce(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return withOperation(h, cryptOperation(enc), [&](Operation& op) -> CK_RV {
    if (CK_RV rv = refuseAfterUpdate(op); rv != CKR_OK) return rv;
    if (!in && inLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    // The buffer is saved because a size query or short buffer keeps the operation active. Without
    // the restore, the caller's repeated call would append the same input twice.
    Bytes saved = op.buffer;
    op.buffer.insert(op.buffer.end(), in, in + inLen);
    CK_RV rv = cryptFinish(op, enc, out, outLen);
    if (op.active) op.buffer = std::move(saved);  // size query: the input comes again
    return rv;
  });
}

CK_RV cryptUpdate(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG_PTR outLen) {
  return withOperation(h, cryptOperation(enc), [&](Operation& op) -> CK_RV {
    // Without a length pointer the caller cannot learn that no output is produced, so the
    // operation ends.
    if (!outLen) {
      op.reset();
      return CKR_ARGUMENTS_BAD;
    }
    CK_RV rv = feed(op, in, inLen);
    // updated is set even when feeding failed, and the reset that follows then ends the operation.
    op.updated = true;
    if (rv != CKR_OK) op.reset();
    *outLen = 0;  // RSA produces output only at the end
    return rv;
  });
}

CK_RV cryptFinal(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  // Finishing applies deliver's rules, so a size query here keeps the collected buffer for the
  // next call.
  return withOperation(h, cryptOperation(enc), [&](Operation& op) { return cryptFinish(op, enc, out, outLen); });
}

CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->decrypt, m, key, Use::Decrypt); });
}

// --- Digests ---

bool isGostDigest(CK_MECHANISM_TYPE m) {
  // These three digests are computed by the gost module over the whole collected buffer; no ossl
  // hash object is started for them.
  return m == CKM_GOSTR3411 || m == CKM_VQ_GOSTR3411_12_256 || m == CKM_VQ_GOSTR3411_12_512;
}

CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!m) return CKR_ARGUMENTS_BAD;
    Operation& op = ctx.session->digest;
    if (op.active) return CKR_OPERATION_ACTIVE;
    if (!offers(*ctx.token, m->mechanism, CKF_DIGEST)) return CKR_MECHANISM_INVALID;
    Operation fresh;
    fresh.mech = m->mechanism;
    if (isGostDigest(m->mechanism)) {
      // The software form names the hash parameter set; it must be the mechanism's own.
      if (m->pParameter && m->ulParameterLen) {
        // The parameter, when given, must equal byte for byte the hash parameter set of the chosen
        // mechanism. An absent or empty parameter is accepted.
        const Bytes& want = m->mechanism == CKM_GOSTR3411          ? kOid3411_94
                            : m->mechanism == CKM_VQ_GOSTR3411_12_256 ? kOid3411_12_256
                                                                   : kOid3411_12_512;
        const uint8_t* p = static_cast<const uint8_t*>(m->pParameter);
        if (Bytes(p, p + m->ulParameterLen) != want) return CKR_MECHANISM_PARAM_INVALID;
      }
    } else {
      // Non-GOST digests take no parameter, so any nonzero length is refused even with a null
      // pointer.
      if (m->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
      fresh.md = ossl::mdOf(m->mechanism);
      fresh.hash = ossl::Hash::start(m->mechanism);
      // Either lookup failing means ossl cannot compute this digest, although the token offers it.
      if (!fresh.md || !fresh.hash) return CKR_FUNCTION_FAILED;
    }
    fresh.active = true;
    op = std::move(fresh);
    return CKR_OK;
  });
}

// The length comes from the hash object when there is one, otherwise from the gost module for the
// mechanism.
size_t digestLength(const Operation& op) {
  return op.hash ? op.hash->size() : gost::digestLength(op.mech);
}

// GOST digests hash the collected buffer in one pass here; the others finish the running hash.
CK_RV computeDigest(Operation& op, Bytes& r) {
  if (!op.hash) return gost::digest(op.mech, op.buffer, r);
  r = op.hash->finish();
  return CKR_OK;
}

CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::digest, [&](Operation& op) {
    // The digest length is known before any data arrives, so size queries need no input.
    return singlePart(op, pData, ulDataLen, digestLength(op), pDigest, pulLen,
                      [&](Bytes& r) { return computeDigest(op, r); });
  });
}

CK_RV DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return updateOperation(h, &Session::digest, pPart, ulPartLen);
}

CK_RV DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::digest, [&](Operation& op) {
    // Finishing follows deliver's rules: a size query keeps the running hash for the next call.
    return deliver(op, digestLength(op), pDigest, pulLen, [&](Bytes& r) { return computeDigest(op, r); });
  });
}

// --- Signatures ---

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->sign, m, key, Use::Sign); });
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::sign, [&](Operation& op) {
    // A GOST signature of a GOST mechanism needs data already hashed to the curve size; see
    // computeSignature.
    return singlePart(op, pData, ulDataLen, outputLength(op), pSig, pulSigLen,
                      [&](Bytes& r) { return computeSignature(op, r); });
  });
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return updateOperation(h, &Session::sign, pPart, ulPartLen);
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG_PTR pulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::sign, [&](Operation& op) {
    // The multi-part form: the hashed or collected parts become the input to computeSignature.
    return deliver(op, outputLength(op), pSig, pulSigLen, [&](Bytes& r) { return computeSignature(op, r); });
  });
}

CK_RV VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx& ctx) { return initKeyOperation(ctx, ctx.session->verify, m, key, Use::Verify); });
}

CK_RV Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSig, CK_ULONG ulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::verify, [&](Operation& op) -> CK_RV {
    if (CK_RV rv = refuseAfterUpdate(op); rv != CKR_OK) return rv;
    // Verify has no output and so no size query; every outcome, including a bad signature pointer,
    // ends the operation below.
    CK_RV rv = (!pSig && ulSigLen) ? CKR_ARGUMENTS_BAD : feed(op, pData, ulDataLen);
    // The signature is copied into a Bytes; a null pointer with length 0 gives an empty signature.
    if (rv == CKR_OK) rv = checkSignature(op, Bytes(pSig, pSig + ulSigLen));
    op.reset();
    return rv;
  });
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return updateOperation(h, &Session::verify, pPart, ulPartLen);
}

CK_RV VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR pSig, CK_ULONG ulSigLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return withOperation(h, &Session::verify, [&](Operation& op) {
    // Like Verify, every outcome ends the operation; only parts already given to VerifyUpdate are
    // checked.
    CK_RV rv = (!pSig && ulSigLen) ? CKR_ARGUMENTS_BAD : checkSignature(op, Bytes(pSig, pSig + ulSigLen));
    op.reset();
    return rv;
  });
}

// --- Key pairs ---

// The GOST parameter sets of a new pair, from either template, checked against the
// mechanism; the chosen hash parameter set is written into both objects.
CK_RV gostParams(CK_MECHANISM_TYPE mech, Object& pub, Object& priv) {
  // The public template is read first, and the private one only when the public template lacks the
  // parameter set.
  const Bytes* params = pub.get(CKA_GOSTR3410_PARAMS);
  if (!params) params = priv.get(CKA_GOSTR3410_PARAMS);
  if (!params) return CKR_TEMPLATE_INCOMPLETE;
  Bytes paramSet = *params;
  // A curve size of 0 means the parameter set is unknown to the gost module.
  size_t size = gost::curveSize(paramSet);
  bool is512 = mech == CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN;
  if (size == 0) return CKR_CURVE_NOT_SUPPORTED;
  // The 512 mechanism needs a 64-byte curve and the other GOST mechanism a 32-byte one. For
  // example, a 64-byte set with CKM_GOSTR3410_KEY_PAIR_GEN is refused.
  if (size != (is512 ? 64u : 32u)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const Bytes* hp = pub.get(CKA_GOSTR3411_PARAMS);
  if (!hp) hp = priv.get(CKA_GOSTR3411_PARAMS);
  // Without a hash set in either template, the 512 mechanism defaults to the 2012-512 set and the
  // other to the 94 set.
  Bytes hash = hp ? *hp : (is512 ? kOid3411_12_512 : kOid3411_94);
  // The 512 mechanism accepts only its own hash set; the other accepts the 94 or 2012-256 set.
  if (is512 ? hash != kOid3411_12_512 : (hash != kOid3411_94 && hash != kOid3411_12_256))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  // Both halves get the same sets, so signing, verifying and derivation read identical parameters
  // from either half.
  for (Object* o : {&pub, &priv}) {
    o->setBytes(CKA_GOSTR3410_PARAMS, paramSet);
    o->setBytes(CKA_GOSTR3411_PARAMS, hash);
  }
  return CKR_OK;
}

// An unknown mechanism yields CK_UNAVAILABLE_INFORMATION, which planKeyPair refuses.
CK_KEY_TYPE keyTypeOf(CK_MECHANISM_TYPE generation) {
  switch (generation) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      return CKK_RSA;
    case CKM_EC_KEY_PAIR_GEN:
      return CKK_EC;
    case CKM_GOSTR3410_KEY_PAIR_GEN:
      return CKK_GOSTR3410;
    case CKM_VQ_GOSTR3410_512_KEY_PAIR_GEN:
      return CKK_VQ_GOSTR3410_512;
    default:
      return CK_UNAVAILABLE_INFORMATION;
  }
}

// The two objects of a new pair from the caller's templates with the token's defaults,
// and every check that needs no generated value: nothing is generated for a call that
// would be refused.
CK_RV planKeyPair(Ctx& ctx, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pPubT, CK_ULONG ulPubN,
                  CK_ATTRIBUTE_PTR pPrivT, CK_ULONG ulPrivN, Object& pub, Object& priv) {
  if (!offers(*ctx.token, m->mechanism, CKF_GENERATE_KEY_PAIR)) return CKR_MECHANISM_INVALID;
  // No key-pair mechanism here takes a parameter, so any nonzero length is refused.
  if (m->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  Template pt, vt;
  CK_RV rv = parseTemplate(pPubT, ulPubN, pt);
  if (rv == CKR_OK) rv = parseTemplate(pPrivT, ulPrivN, vt);
  if (rv != CKR_OK) return rv;
  if ((rv = applyTemplate(pub, pt)) != CKR_OK || (rv = applyTemplate(priv, vt)) != CKR_OK) return rv;
  // A class given in a template must be its half's class; a class left out passes through the
  // default argument.
  if (pub.ulong(CKA_CLASS, CKO_PUBLIC_KEY) != CKO_PUBLIC_KEY ||
      priv.ulong(CKA_CLASS, CKO_PRIVATE_KEY) != CKO_PRIVATE_KEY)
    return CKR_TEMPLATE_INCONSISTENT;
  const CK_KEY_TYPE kt = keyTypeOf(m->mechanism);
  if (kt == CK_UNAVAILABLE_INFORMATION) return CKR_MECHANISM_INVALID;
  // A key type given in either template must equal the type of the generation mechanism.
  for (Object* o : {&pub, &priv})
    if (o->ulong(CKA_KEY_TYPE, kt) != kt) return CKR_TEMPLATE_INCONSISTENT;
  pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  pub.setUlong(CKA_KEY_TYPE, kt);
  priv.setUlong(CKA_KEY_TYPE, kt);
  applyDefaults(pub, true);
  applyDefaults(priv, true);
  // The private half is stored with the private values it is about to get.
  if ((rv = mayStore(ctx, pub, false)) != CKR_OK || (rv = mayStore(ctx, priv, true)) != CKR_OK) return rv;
  // RSA needs CKA_MODULUS_BITS in the public template, and EC needs CKA_EC_PARAMS in either
  // template. GOST is checked and completed by gostParams.
  if (kt == CKK_RSA)
    return pub.ulong(CKA_MODULUS_BITS) == CK_UNAVAILABLE_INFORMATION ? CKR_TEMPLATE_INCOMPLETE : CKR_OK;
  if (kt == CKK_EC)
    return pub.has(CKA_EC_PARAMS) || priv.has(CKA_EC_PARAMS) ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
  return gostParams(m->mechanism, pub, priv);
}

// Fills the generated values into both objects after planKeyPair accepted them; the key type was
// set there.
CK_RV generateValues(CK_MECHANISM_TYPE mech, Object& pub, Object& priv) {
  CK_RV rv;
  switch (pub.ulong(CKA_KEY_TYPE)) {
    case CKK_RSA: {
      const Bytes* e = pub.get(CKA_PUBLIC_EXPONENT);
      rv = ossl::generateRsa(pub.ulong(CKA_MODULUS_BITS), e ? *e : Bytes(), pub, priv);
      break;
    }
    case CKK_EC: {
      const Bytes* p = pub.get(CKA_EC_PARAMS);
      // planKeyPair has already refused a pair where neither object holds CKA_EC_PARAMS, so the
      // private one is read when the public one lacks it.
      rv = ossl::generateEc(Bytes(p ? *p : *priv.get(CKA_EC_PARAMS)), pub, priv);
      break;
    }
    default: {
      Bytes d, q;
      // gostParams wrote the parameter set into both objects during planning, so the public one is
      // present here.
      rv = gost::generate(*pub.get(CKA_GOSTR3410_PARAMS), d, q);
      if (rv == CKR_OK) {
        pub.setBytes(CKA_VALUE, q);
        priv.setBytes(CKA_VALUE, d);
      }
      // The local copy of the private value is wiped on success and failure alike; only priv keeps
      // it.
      wipe(d);
    }
  }
  // The generation mechanism is recorded even on failure. GenerateKeyPair then returns without
  // storing either object.
  pub.setUlong(CKA_KEY_GEN_MECHANISM, mech);
  priv.setUlong(CKA_KEY_GEN_MECHANISM, mech);
  return rv;
}

// Leaves no private value of a pair that was not stored in memory.
struct WipeOnExit {
  // Holds the private half of the pair being built in GenerateKeyPair.
  Object& o;
  // Runs on every return of GenerateKeyPair, after planning failure, generation failure, storage
  // failure or success.
  ~WipeOnExit() { wipeSecrets(o); }
};

// Runs in three phases: planning inside readSession, generation outside any session access, and
// storage inside withSession. pub and priv carry the state from one phase to the next.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pPubT, CK_ULONG ulPubN,
                      CK_ATTRIBUTE_PTR pPrivT, CK_ULONG ulPrivN, CK_OBJECT_HANDLE_PTR phPub, CK_OBJECT_HANDLE_PTR phPriv) {
  std::lock_guard<std::mutex> g(g_mu);
  Object pub, priv;
  // Declared after priv, so it is destroyed before priv and wipes it while it still exists.
  WipeOnExit wipePriv{priv};
  CK_RV rv = readSession(h, [&](Ctx& ctx) -> CK_RV {
    if (!m || !phPub || !phPriv) return CKR_ARGUMENTS_BAD;
    return planKeyPair(ctx, m, pPubT, ulPubN, pPrivT, ulPrivN, pub, priv);
  });
  if (rv != CKR_OK) return rv;
  // Generating holds no state lock: other processes use their tokens meanwhile.
  if ((rv = generateValues(m->mechanism, pub, priv)) != CKR_OK) return rv;
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    // Read before the objects are moved into pair; either half on the token makes the pair a token
    // event.
    const bool token = pub.flag(CKA_TOKEN) || priv.flag(CKA_TOKEN);
    std::vector<Object> pair;
    pair.push_back(std::move(pub));
    pair.push_back(std::move(priv));
    std::vector<CK_OBJECT_HANDLE> handles;
    // Checked again: another process may have changed the token meanwhile.
    CK_RV stored = storeObjects(ctx, std::move(pair), handles);
    // On failure no handle is written, and the wipe guard clears priv's secrets.
    if (stored != CKR_OK) return stored;
    *phPub = handles[0];
    *phPriv = handles[1];
    // Only pairs with a token object are journaled and mark the state dirty; a session-only pair
    // changes nothing persistent.
    if (token) {
      ctx.token->appendJournal(kJournalKeyPairGenerated);
      dirty = true;
    }
    return CKR_OK;
  });
}

// --- Derivation ---

bool isGost2012Key(const Object& k) {
  // A 2012 key is either the 512 type, or the 256 type whose hash set is the 2012-256 one. A 256
  // key with the 94 set is not.
  CK_KEY_TYPE kt = k.ulong(CKA_KEY_TYPE);
  if (kt == CKK_VQ_GOSTR3410_512) return true;
  const Bytes* hp = k.get(CKA_GOSTR3411_PARAMS);
  return kt == CKK_GOSTR3410 && hp && *hp == kOid3411_12_256;
}

// Little-endian: the bytes 01 00 00 00 read as 1.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// {1, P, peer key (P bytes), U, UKM (U bytes)}, 32-bit little-endian counts.
CK_RV parseVkoBlock(CK_MECHANISM_PTR m, Bytes& peer, Bytes& ukm) {
  // Example: a 64-byte peer key and an 8-byte UKM give n = 4+4+64+4+8 = 84, with P = 64 at offset
  // 4 and U = 8 at offset 72.
  const uint8_t* p = static_cast<const uint8_t*>(m->pParameter);
  size_t n = m->ulParameterLen;
  // At least the three 4-byte counts must be present, and the first must be the version 1.
  if (!p || n < 12 || le32(p) != 1) return CKR_MECHANISM_PARAM_INVALID;
  size_t pl = le32(p + 4);
  // This check ensures the U count at offset 8 + P lies inside the block, since n - 12 >= P.
  if (pl > n - 12) return CKR_MECHANISM_PARAM_INVALID;
  size_t ul = le32(p + 8 + pl);
  // U must fill exactly the rest of the block, so trailing bytes or a short UKM are refused.
  if (ul != n - 12 - pl) return CKR_MECHANISM_PARAM_INVALID;
  peer.assign(p + 8, p + 8 + pl);
  ukm.assign(p + 12 + pl, p + n);
  return CKR_OK;
}

// Computes the shared secret for the mechanism and sets kt to the key type of the derived key. The
// base key's type must match the mechanism.
CK_RV deriveSecret(CK_MECHANISM_PTR m, const Object& base, Bytes& secret, CK_KEY_TYPE& kt) {
  CK_KEY_TYPE bt = base.ulong(CKA_KEY_TYPE);
  switch (m->mechanism) {
    case CKM_ECDH1_DERIVE: {
      if (bt != CKK_EC) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_ECDH1_DERIVE_PARAMS*>(m->pParameter);
      // Only the raw shared secret is produced: no KDF, no shared data, and the peer's public data
      // is required.
      if (p->kdf != CKD_NULL || p->ulSharedDataLen || !p->pPublicData) return CKR_MECHANISM_PARAM_INVALID;
      ossl::Key k = ossl::loadKey(base);
      if (!k) return CKR_KEY_HANDLE_INVALID;
      kt = CKK_GENERIC_SECRET;
      return ossl::ecdh(k, Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen), secret);
    }
    case CKM_GOSTR3410_DERIVE: {
      if (bt != CKK_GOSTR3410) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_GOSTR3410_DERIVE_PARAMS*>(m->pParameter);
      // A UKM length without a pointer is refused; a null UKM with length 0 passes as empty.
      if (p->kdf != CKD_NULL || !p->pPublicData || (!p->pUKM && p->ulUKMLen)) return CKR_MECHANISM_PARAM_INVALID;
      kt = CKK_GOST28147;
      // The flag passed to gost::vko is 1 for 2012 keys and 0 for others, chosen by isGost2012Key.
      return gost::vko(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE), isGost2012Key(base) ? 1 : 0,
                       Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen),
                       Bytes(p->pUKM, p->pUKM + p->ulUKMLen), secret);
    }
    case CKM_VQ_GOSTR3410_12_DERIVE:
    case CKM_VQ_GOSTR3410_12_512_DERIVE: {
      // Both mechanisms need a 2012 key, and the 512 form also needs the 512 key type.
      if (!isGost2012Key(base) || (m->mechanism == CKM_VQ_GOSTR3410_12_512_DERIVE && bt != CKK_VQ_GOSTR3410_512))
        return CKR_KEY_TYPE_INCONSISTENT;
      Bytes peer, ukm;
      if (CK_RV rv = parseVkoBlock(m, peer, ukm); rv != CKR_OK) return rv;
      kt = CKK_GOST28147;
      return gost::vko(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE), 1, peer, ukm, secret);
    }
    case CKM_VQ_KEG: {
      if (!isGost2012Key(base)) return CKR_KEY_TYPE_INCONSISTENT;
      if (!m->pParameter || m->ulParameterLen != sizeof(CK_VQ_KEG_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      auto* p = static_cast<CK_VQ_KEG_PARAMS*>(m->pParameter);
      // Only version 1 is accepted, and both the public data and the UKM pointers are required.
      if (p->ulVersion != 1 || !p->pPublicData || !p->pUKM) return CKR_MECHANISM_PARAM_INVALID;
      kt = CKK_VQ_KEG_SECRET;
      return gost::keg(*base.get(CKA_GOSTR3410_PARAMS), *base.get(CKA_VALUE),
                       Bytes(p->pPublicData, p->pPublicData + p->ulPublicDataLen),
                       Bytes(p->pUKM, p->pUKM + p->ulUKMLen), secret);
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// Runs entirely inside withSession: it checks the base key, derives from a usable copy, trims the
// secret, and stores a new secret key.
CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hBase, CK_ATTRIBUTE_PTR pTemplate,
                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  std::lock_guard<std::mutex> g(g_mu);
  return withSession(h, [&](Ctx& ctx, bool& dirty) -> CK_RV {
    if (!m || !phKey) return CKR_ARGUMENTS_BAD;
    if (!offers(*ctx.token, m->mechanism, CKF_DERIVE)) return CKR_MECHANISM_INVALID;
    Object* base = findObject(ctx, hBase);
    if (!base) return CKR_KEY_HANDLE_INVALID;
    // Only private keys serve as derivation bases, and their CKA_DERIVE attribute must be set.
    if (base->objectClass() != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    if (!base->flag(CKA_DERIVE)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Object key;
    CK_RV rv = usableCopy(ctx, *base, key);
    if (rv != CKR_OK) return rv;
    // The gost derivations dereference both attributes without checking, so GOST bases lacking
    // either are refused here.
    if (isGostKeyType(key.ulong(CKA_KEY_TYPE)) && (!key.get(CKA_GOSTR3410_PARAMS) || !key.get(CKA_VALUE)))
      return CKR_KEY_HANDLE_INVALID;
    Template t;
    rv = parseTemplate(pTemplate, ulCount, t);
    if (rv != CKR_OK) return rv;
    Object out;
    if ((rv = applyTemplate(out, t)) != CKR_OK) return rv;
    // The template may name only the secret-key class; an absent class defaults to it.
    if (out.ulong(CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    Bytes secret;
    CK_KEY_TYPE kt = CKK_GENERIC_SECRET;
    rv = deriveSecret(m, key, secret, kt);
    // The copy's private value is wiped right after derivation, whether or not derivation
    // succeeded.
    wipe(key.attrs[CKA_VALUE]);
    if (rv != CKR_OK) return rv;
    // CKA_VALUE_LEN trims the secret: a 32-byte secret with length 16 keeps its first 16 bytes. A
    // length above the secret's size is refused.
    CK_ULONG want = out.ulong(CKA_VALUE_LEN);
    if (want != CK_UNAVAILABLE_INFORMATION) {
      if (want > secret.size()) return CKR_TEMPLATE_INCONSISTENT;
      secret.resize(want);
    }
    out.setUlong(CKA_CLASS, CKO_SECRET_KEY);
    // A key type given in the template wins over the one deriveSecret chose.
    if (!out.has(CKA_KEY_TYPE)) out.setUlong(CKA_KEY_TYPE, kt);
    out.setBytes(CKA_VALUE, secret);
    // The stored length always matches the stored value, after any trimming.
    out.setUlong(CKA_VALUE_LEN, secret.size());
    return storeNewObject(ctx, std::move(out), phKey, dirty);
  });
}

CK_RV GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pData, CK_ULONG ulLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx&) -> CK_RV {
    // A null buffer is accepted only for a zero-length request.
    if (!pData && ulLen) return CKR_ARGUMENTS_BAD;
    return ossl::random(pData, ulLen);
  });
}

CK_RV SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
  std::lock_guard<std::mutex> g(g_mu);
  // Seeding is never supported; the session lookup still runs, so a bad handle reports its own
  // error first.
  return readSession(h, [&](Ctx&) { return CKR_RANDOM_SEED_NOT_SUPPORTED; });
}

// Answers a fixed code only after the session handle has been checked.
CK_RV sessionOnly(CK_SESSION_HANDLE h, CK_RV answer) {
  std::lock_guard<std::mutex> g(g_mu);
  return readSession(h, [&](Ctx&) { return answer; });
}

// cryptOnce, cryptUpdate and cryptFinal take no lock themselves; these wrappers hold g_mu around
// them.
CK_RV cryptOnceLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptOnce(h, enc, in, inLen, out, outLen);
}
CK_RV cryptUpdateLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR in, CK_ULONG inLen, CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptUpdate(h, enc, in, inLen, outLen);
}
CK_RV cryptFinalLocked(CK_SESSION_HANDLE h, bool enc, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  std::lock_guard<std::mutex> g(g_mu);
  return cryptFinal(h, enc, out, outLen);
}

}  // namespace vqp11::impl
