/*
 * Signs, verifies, encrypts and decrypts CMS messages, and performs raw signing, key agreement and
 * hashing with keys held on PKCS#11 devices, all through OpenSSL. Each public CryptoPluginCore
 * entry point takes the crypto mutex, resolves the device and key, checks how the options combine
 * and decodes the input before handing off to file-local helpers. sign goes through cmsSign, which
 * picks one of four signing paths and can then attach a time-stamp token fetched over the network.
 * verify parses the message, checks option rules and time stamps, and maps CMS_verify's last error
 * reason to a result or an exception. authenticate reuses sign, rawSign and journal reuse
 * signHash, and the string derive reuses the pointer derive.
 */
#include "Cms.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <map>
#include <memory>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "Pkcs11Device.h"
#include "SystemInfo.h"
#include "Tsp.h"
#include "Util.h"

namespace {

using Openssl::Owned;

using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using AttributePtr = Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using Asn1StringPtr = Owned<ASN1_STRING, ASN1_STRING_free>;
using TsReqPtr = Owned<TS_REQ, TS_REQ_free>;
using TsRespPtr = Owned<TS_RESP, TS_RESP_free>;

// Turns a failed OpenSSL step into an OpensslException. Callers fold a null check and a
// return-code comparison into one bool, such as `ctx && init == 1`. Short-circuiting means the
// second call never runs on a null object.
void opensslCheck(bool ok) {
  if (!ok) BOOST_THROW_EXCEPTION(OpensslException());
}

// Deleter for buffers that OpenSSL allocates, whether through OPENSSL_malloc or i2d with a null
// output pointer. These must go back through OPENSSL_free, not delete, and both SignaturePtr and
// DerPtr rely on that.
void freeBytes(unsigned char* p) {
  OPENSSL_free(p);
}
using SignaturePtr = Owned<unsigned char, freeBytes>;
using DerPtr = Owned<unsigned char, freeBytes>;

// An ASN1_STRING holding a copy of `bytes`; the caller owns it.
ASN1_STRING* makeAsn1String(const std::vector<unsigned char>& bytes) {
  Asn1StringPtr string(ASN1_STRING_new());
  // ASN1_STRING_set copies the bytes and takes an int length. If it fails, the Owned wrapper frees
  // the half-built string.
  opensslCheck(string && ASN1_STRING_set(string.get(), bytes.data(), static_cast<int>(bytes.size())) == 1);
  // Ownership passes to the caller only once the copy has succeeded.
  return string.release();
}

// The attribute `nid` whose one value is SEQUENCE { INTEGER 1, UTF8String text }.
X509_ATTRIBUTE* makeUtf8StringAttr(const std::string& text, int nid) {
  Owned<ASN1_UTF8STRING, ASN1_UTF8STRING_free> utf8(ASN1_UTF8STRING_new());
  opensslCheck(utf8 && ASN1_STRING_set(utf8.get(), text.data(), static_cast<int>(text.size())) == 1);
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> version(ASN1_INTEGER_new());
  opensslCheck(version && ASN1_INTEGER_set(version.get(), 1) == 1);
  // With a null output pointer, i2d only measures: it returns the encoded size and writes nothing.
  // Both parts are sized first so the outer header can be computed before anything is written.
  const int integerLength = i2d_ASN1_INTEGER(version.get(), nullptr);
  const int utf8Length = i2d_ASN1_UTF8STRING(utf8.get(), nullptr);
  opensslCheck(integerLength > 0 && utf8Length > 0);
  // Adds the SEQUENCE tag and length octets to the content size. For example, INTEGER 1 encodes in
  // 3 bytes and a 5-character UTF8String in 7, so the content is 10 bytes and the total is 12.
  const int total = ASN1_object_size(1, integerLength + utf8Length, V_ASN1_SEQUENCE);
  opensslCheck(total > 0);
  std::vector<unsigned char> der(static_cast<size_t>(total));
  unsigned char* out = der.data();
  // ASN1_put_object writes the header and advances `out`, and each i2d call advances it in turn.
  // The three writes therefore fill `der` exactly, and each equality check confirms that a part
  // wrote the size measured earlier.
  ASN1_put_object(&out, 1, integerLength + utf8Length, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  opensslCheck(i2d_ASN1_INTEGER(version.get(), &out) == integerLength);
  opensslCheck(i2d_ASN1_UTF8STRING(utf8.get(), &out) == utf8Length);
  // The complete DER, header included, becomes the attribute's value. With V_ASN1_SEQUENCE,
  // X509_ATTRIBUTE_create takes a string holding the whole encoded sequence.
  Asn1StringPtr value(makeAsn1String(der));
  X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(nid, V_ASN1_SEQUENCE, value.get());
  opensslCheck(attribute != nullptr);
  value.release();  // the attribute owns it now
  return attribute;
}

// Resolves a short name through OpenSSL's object table as it stands at call time. A name unknown
// to the table gives NID_undef, which throws instead of yielding an attribute with an undefined
// type.
int ownAttributeNid(const char* shortName) {
  const int nid = OBJ_txt2nid(shortName);
  opensslCheck(nid != NID_undef);
  return nid;
}

// A zero-argument factory, so that addSignedAttr can take it as a plain function pointer.
X509_ATTRIBUTE* makeSystemInfoAttr() {
  return makeUtf8StringAttr(getSystemInfo(), ownAttributeNid("systemInfo"));
}

// A factory of the same shape as makeSystemInfoAttr, for the second info attribute.
X509_ATTRIBUTE* makeSecurityProductsInfoAttr() {
  return makeUtf8StringAttr(getSecurityProductsInfo(), ownAttributeNid("securityProductsInfo"));
}

// CMS_signed_add1_attr adds its own copy of the attribute, so the local AttributePtr still frees
// the factory's one on every path. It must run before the signer info is signed, because later
// signed attributes would not be covered.
void addSignedAttr(CMS_SignerInfo* signerInfo, X509_ATTRIBUTE* (*factory)()) {
  AttributePtr attribute(factory());
  opensslCheck(attribute && CMS_signed_add1_attr(signerInfo, attribute.get()) == 1);
}

// messageDigest and contentType over a digest computed outside OpenSSL's data chain.
void addDigestAttrs(CMS_ContentInfo* ci, CMS_SignerInfo* signerInfo, const unsigned char* digest,
                    int length) {
  // messageDigest carries the given digest bytes as an OCTET STRING. contentType is taken from the
  // eContentType already set on `ci`; an object value carries its own length, hence -1.
  opensslCheck(CMS_signed_add1_attr_by_NID(signerInfo, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                           length) == 1);
  opensslCheck(CMS_signed_add1_attr_by_NID(signerInfo, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                           CMS_get0_eContentType(ci), -1) == 1);
  // CMS_SignerInfo_sign signs the DER of the signed attributes present at this moment. That
  // includes any added earlier in cmsSign, such as system info, so nothing may be added to the
  // signed set after this call.
  opensslCheck(CMS_SignerInfo_sign(signerInfo) == 1);
}

// EVP_PKEY_get_size gives the largest signature the key can produce, so the buffer always fits.
// The signing call reports the actual length, which can be shorter, for example with DER-encoded
// ECDSA.
SignaturePtr signatureBuffer(EVP_PKEY* key) {
  const int size = EVP_PKEY_get_size(key);
  opensslCheck(size > 0);
  SignaturePtr buffer(static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size))));
  // A null result from OPENSSL_malloc means allocation failure and gets its own exception type.
  if (!buffer) BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
  return buffer;
}

void setSignature(CMS_SignerInfo* signerInfo, SignaturePtr buffer, size_t length) {
  // ASN1_STRING_set0 adopts the buffer without copying, hence the release. The stored length is
  // the real signature length, not the buffer's capacity.
  ASN1_STRING_set0(CMS_SignerInfo_get0_signature(signerInfo), buffer.release(), static_cast<int>(length));
}

// Signs a given hash with no signed attributes.
size_t evpSignHashFinal(EVP_PKEY* key, const EVP_MD* digest, Span<const unsigned char> hash,
                        unsigned char* out) {
  // Signs the supplied bytes as an already computed digest. Setting the signature digest tells the
  // key method which digest they come from; for RSA, that is what selects the DigestInfo wrapping.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  opensslCheck(ctx && EVP_PKEY_sign_init(ctx.get()) == 1);
  opensslCheck(EVP_PKEY_CTX_set_signature_md(ctx.get(), digest) > 0);
  // `length` enters as the buffer's capacity, and EVP_PKEY_sign checks it and replaces it with the
  // number of bytes written.
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(key));
  opensslCheck(EVP_PKEY_sign(ctx.get(), out, &length, hash.data(), hash.size()) == 1);
  return length;
}

// Used for caller-supplied hashes with CMS_NOATTR: there are no signed attributes, so the
// signature value is put straight into the signer info instead of going through
// CMS_SignerInfo_sign.
void cmsHashSignFinal(CMS_SignerInfo* signerInfo, EVP_PKEY* key, const EVP_MD* digest,
                      Span<const unsigned char> hash) {
  SignaturePtr buffer = signatureBuffer(key);
  const size_t length = evpSignHashFinal(key, digest, hash, buffer.get());
  setSignature(signerInfo, std::move(buffer), length);
}

// A signer added to an existing SignedData: the content digest outside the data chain.
void addSigner(CMS_ContentInfo* ci, CMS_SignerInfo* signerInfo, EVP_PKEY* key, const EVP_MD* digest,
               Span<const unsigned char> data, unsigned int flags, const HardwareHash& hardwareHash) {
  // Empty `data` means the message is attached, so the digest runs over the embedded eContent. If
  // the message holds no eContent at all, the digest runs over zero bytes.
  const unsigned char* content = data.data();
  size_t length = data.size();
  if (data.empty()) {
    // CMS_get0_content returns null when the content type has no content slot, and that is treated
    // as an error.
    ASN1_OCTET_STRING** embedded = CMS_get0_content(ci);
    opensslCheck(embedded != nullptr);
    if (*embedded) {
      content = ASN1_STRING_get0_data(*embedded);
      length = static_cast<size_t>(ASN1_STRING_length(*embedded));
    }
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  opensslCheck(ctx && EVP_DigestInit_ex(ctx.get(), digest, nullptr) == 1);
  // The device is attached before the first update, so every content byte is hashed there. Without
  // a device this call does nothing and hashing stays in software.
  hardwareHash.apply(ctx.get());
  opensslCheck(EVP_DigestUpdate(ctx.get(), content, length) == 1);
  // Without signed attributes, the signature covers the content digest itself: EVP_SignFinal
  // finishes the same context and signs it in one step.
  if (flags & CMS_NOATTR) {
    SignaturePtr buffer = signatureBuffer(key);
    unsigned int signatureLength = 0;
    opensslCheck(EVP_SignFinal(ctx.get(), buffer.get(), &signatureLength, key) == 1);
    setSignature(signerInfo, std::move(buffer), signatureLength);
    return;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  // With attributes, the content digest is finished here and placed in messageDigest, and
  // addDigestAttrs then signs the attribute set.
  opensslCheck(EVP_DigestFinal_ex(ctx.get(), md, &mdLength) == 1);
  addDigestAttrs(ci, signerInfo, md, static_cast<int>(mdLength));
}

// Where an attached content collects on its way through the data chain, with room for
// all of it: OpenSSL's own sink grows a little at a time, copying and wiping as it goes.
BIO* contentSink(size_t size) {
  Owned<BUF_MEM, BUF_MEM_free> buffer(BUF_MEM_new());
  // BUF_MEM_grow returns the new length, so a match with `size` means the allocation succeeded.
  // Setting `length` back to 0 afterwards leaves the buffer empty but keeps its capacity reserved.
  opensslCheck(buffer && BUF_MEM_grow(buffer.get(), size) == size);
  buffer->length = 0;
  BioPtr sink(BIO_new(BIO_s_mem()));
  // With BIO_CLOSE the BIO owns the buffer and frees it. The buffer is therefore released only
  // after the BIO has accepted it.
  opensslCheck(sink && BIO_set_mem_buf(sink.get(), buffer.get(), BIO_CLOSE) == 1);
  buffer.release();
  return sink.release();
}

// A new SignedData: OpenSSL's data chain digests the content and signs at its end.
void signNew(CMS_ContentInfo* ci, EVP_PKEY* key, Span<const unsigned char> data, unsigned int flags,
             const HardwareHash& hardwareHash) {
  // A sized sink is made only for attached, non-empty content. For detached or empty content the
  // sink is null, and CMS_dataInit picks the output itself.
  BioPtr sink(!(flags & CMS_DETACHED) && !data.empty() ? contentSink(data.size()) : nullptr);
  // The sink is kept owned until the chain exists, so a failing CMS_dataInit cannot leak it.
  BioPtr chain(CMS_dataInit(ci, sink.get()));
  opensslCheck(chain != nullptr);
  sink.release();  // the chain's now
  // A read-only memory BIO reads `data` in place. `data` must stay unchanged until SMIME_crlf_copy
  // has finished.
  BioPtr source(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  opensslCheck(source != nullptr);
  // With a device, the digest filter whose digest matches the key's default digest is routed to
  // the token. Any other digest filters in the chain keep hashing in software.
  if (hardwareHash.device) {
    int nid = NID_undef;
    opensslCheck(EVP_PKEY_get_default_digest_nid(key, &nid) > 0);
    EVP_MD_CTX* match = nullptr;
    for (BIO* filter = BIO_find_type(chain.get(), BIO_TYPE_MD); filter && !match;
         filter = BIO_find_type(BIO_next(filter), BIO_TYPE_MD)) {
      EVP_MD_CTX* ctx = nullptr;
      opensslCheck(BIO_get_md_ctx(filter, &ctx) > 0 && ctx);
      const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
      // The key's default-digest NID may name either the plain digest or a signature-with-digest
      // algorithm, so both forms are compared.
      if (md && (EVP_MD_get_type(md) == nid || EVP_MD_get_pkey_type(md) == nid)) match = ctx;
    }
    // Hashing silently in software would defeat the caller's request.
    if (!match) BOOST_THROW_EXCEPTION(InternalErrorException("No digest filter for the hardware hash"));
    hardwareHash.apply(match);
  }
  // Pushes the content through the chain's digest filters and into the sink. The flags decide
  // whether line endings are canonicalised; with CMS_BINARY, which sign always sets, the bytes
  // pass through unchanged.
  opensslCheck(SMIME_crlf_copy(source.get(), chain.get(), static_cast<int>(flags)) == 1);
  // Finishes the SignedData: reads the filters' digests, builds and signs each signer's
  // attributes, and stores attached content from the sink.
  opensslCheck(CMS_dataFinal(ci, chain.get()) == 1);
}

X509_ATTRIBUTE* makeTstAttr(PKCS7* token) {
  // The token's DER, a complete ContentInfo SEQUENCE, becomes the attribute value, with the same
  // ownership handoff as in makeUtf8StringAttr.
  Asn1StringPtr value(makeAsn1String(serializeOpensslObject(token, i2d_PKCS7)));
  X509_ATTRIBUTE* attribute =
      X509_ATTRIBUTE_create(NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, value.get());
  opensslCheck(attribute != nullptr);
  value.release();
  return attribute;
}

// Time-stamps a finished signature value. The request hashes the signature bytes as plain data
// with options.digestAlg, goes to options.url, and the returned token is added as an unsigned
// attribute, which leaves the existing signature valid. The call must therefore come after the
// signature is set.
void addTsToSignerInfo(CMS_SignerInfo* signerInfo, const TspOptions& options,
                       const Pkcs11DeviceBase* device) {
  const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signerInfo);
  // A null data pointer means no signature value has been produced yet, so there is nothing to
  // stamp.
  if (!signature || !ASN1_STRING_get0_data(signature)) BOOST_THROW_EXCEPTION(OpensslException());
  const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                          static_cast<size_t>(ASN1_STRING_length(signature)));
  TsReqPtr request(createTsRequestInternal(value, CryptoPluginCore::DATA_FORMAT_PLAIN,
                                           opensslHashAlgorithm(hashTypeFromInt(options.digestAlg)),
                                           options.policy, options.extensions, options.options));
  const std::vector<unsigned char> body =
      sendTsRequestInternal(serializeOpensslObject(request.get(), i2d_TS_REQ), options.url);
  TsRespPtr response(deserializeOpensslObject(body, d2i_TS_RESP));
  // The response is checked against the request only when verifyTsToken is set; otherwise any
  // parsable response is used.
  if (options.verifyTsToken && !verifyTsResponseInternal(device, response.get(), request.get(),
                                                         options.certificates, options.CA, options.CRL))
    BOOST_THROW_EXCEPTION(TstVerificationErrorException());
  PKCS7* token = TS_RESP_get_token(response.get());
  // The response can parse and still carry no token, for example when the server reports a
  // rejected status.
  if (!token) BOOST_THROW_EXCEPTION(OpensslException());
  AttributePtr attribute(makeTstAttr(token));
  opensslCheck(CMS_unsigned_add1_attr(signerInfo, attribute.get()) == 1);
}

}  // namespace

void HardwareHash::apply(EVP_MD_CTX* ctx) const {
  // An empty HardwareHash means software hashing, so every caller can call apply unconditionally.
  if (!device) return;
  // The device's existing PKCS#11 session and function list are wrapped for the engine, and the
  // wrapper is freed at the end of this call.
  vq_eng_p11_session session = vq_eng_p11_session_wrap(device->getFlist(), device->getSession(), 0, nullptr);
  if (!session) BOOST_THROW_EXCEPTION(InternalErrorException("Can't wrap the device session"));
  // The engine declines provider digests (SHA-256 of EC keys) with an error of its own,
  // which must not surface as the cause of a later failure.
  ERR_set_mark();
  vq_eng_md_add1_p11_session(ctx, session);
  ERR_pop_to_mark();
  vq_eng_p11_session_free(session);
}

// Builds or extends a SignedData and returns it, owned by the caller. Signed attributes are added
// before any signing step, and the time stamp comes last because it stamps the final signature.
CMS_ContentInfo* cmsSign(X509* signerCertificate, EVP_PKEY* key, STACK_OF(X509) * extraCertificates,
                         Span<const unsigned char> data, const std::string& cms, unsigned int flags,
                         const EVP_MD* digest, CryptoPluginCore::DataFormat dataFormat, bool addSystemInfo,
                         bool addSecurityProductsInfo, const ASN1_OBJECT* eContentType,
                         HardwareHash hardwareHash, const boost::optional<TspOptions>& tspOptions,
                         const Pkcs11DeviceBase* tspDevice) {
  const bool hashInput = dataFormat == CryptoPluginCore::DATA_FORMAT_HASH;
  // Hash input must be exactly one digest long. For example, SHA-256 needs 32 bytes and any other
  // length throws DataLenRangeException.
  if (hashInput && data.size() != static_cast<size_t>(EVP_MD_get_size(digest)))
    BOOST_THROW_EXCEPTION(DataLenRangeException());

  CmsPtr ci;
  if (!cms.empty()) {
    ci.reset(getCmsContentInfo(cms));
    const int detached = CMS_is_detached(ci.get());
    // Empty `data` means adding to an attached message, so the message must be attached and
    // CMS_DETACHED unset. Non-empty `data` requires detached on both sides. CMS_is_detached
    // returns -1 on error, which fails both comparisons and is rejected.
    const bool wanted =
        data.empty() ? detached == 0 && !(flags & CMS_DETACHED) : detached == 1 && (flags & CMS_DETACHED);
    if (!wanted)
      BOOST_THROW_EXCEPTION(BadParamsException("Can't add attached signature to detached or vice a versa"));
    // When the signer's certificate is already in the message, CMS_NOCERTS is set so
    // CMS_add1_signer does not add a second copy. A message with no certificates yields an empty
    // or null stack and the loop does not run.
    if (!(flags & CMS_NOCERTS)) {
      STACK_OF(X509)* certificates = CMS_get1_certs(ci.get());
      for (int i = 0; i < sk_X509_num(certificates); ++i)
        if (X509_cmp(sk_X509_value(certificates, i), signerCertificate) == 0) flags |= CMS_NOCERTS;
      sk_X509_pop_free(certificates, X509_free);
    }
  } else {
    ci.reset(CMS_ContentInfo_new());
    opensslCheck(ci && CMS_SignedData_init(ci.get()) == 1);
    // Clearing detached here creates the empty eContent slot that attached content is later
    // written into.
    if (!(flags & CMS_DETACHED)) opensslCheck(CMS_set_detached(ci.get(), 0) == 1);
    if (eContentType) {
      Owned<ASN1_OBJECT, ASN1_OBJECT_free> copy(OBJ_dup(eContentType));
      opensslCheck(copy && CMS_set1_eContentType(ci.get(), copy.get()) == 1);
    }
  }

  // The flags decide which default signed attributes CMS_add1_signer adds. With CMS_NOATTR it adds
  // none, so the signature later covers the bare content digest.
  CMS_SignerInfo* signerInfo = CMS_add1_signer(ci.get(), signerCertificate, key, digest, flags);
  opensslCheck(signerInfo != nullptr);
  for (int i = 0; i < sk_X509_num(extraCertificates); ++i)
    opensslCheck(CMS_add1_cert(ci.get(), sk_X509_value(extraCertificates, i)) == 1);
  // These must come before any of the four signing paths below, because each path signs whatever
  // signed attributes exist at that point.
  if (addSystemInfo) addSignedAttr(signerInfo, makeSystemInfoAttr);
  if (addSecurityProductsInfo) addSignedAttr(signerInfo, makeSecurityProductsInfoAttr);

  // There are four paths. A hash with no attributes is signed directly. A hash with attributes
  // becomes messageDigest and the attributes are signed. An existing message gets its digest
  // computed outside OpenSSL's chain. A new message goes through OpenSSL's data chain.
  if (hashInput && (flags & CMS_NOATTR))
    cmsHashSignFinal(signerInfo, key, digest, data);
  else if (hashInput)
    addDigestAttrs(ci.get(), signerInfo, data.data(), static_cast<int>(data.size()));
  else if (!cms.empty())
    addSigner(ci.get(), signerInfo, key, digest, data, flags, hardwareHash);
  else
    signNew(ci.get(), key, data, flags, hardwareHash);

  // Runs only after every path above has placed the signature value, which is what the token
  // stamps.
  if (tspOptions) addTsToSignerInfo(signerInfo, *tspOptions, tspDevice);
  return ci.release();
}

// ---- the core's signing operations ----

namespace {

using Lock = boost::mutex::scoped_lock;
using ObjectPtr = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using EcdsaSigPtr = Owned<ECDSA_SIG, ECDSA_SIG_free>;

// A bit tested against device->formats() in sign.
constexpr std::uint64_t kDeduRezezFormat = 16;

// A key missing from the map gives `fallback`. For example, an empty map asked for
// "addUserCertificate" with fallback true returns true.
bool option(const std::map<std::string, bool>& options, const char* key, bool fallback) {
  const auto found = options.find(key);
  return found == options.end() ? fallback : found->second;
}

// The one hash a GOST key signs with; none for other keys.
boost::optional<Pkcs11DeviceBase::HashAlgorithm> gostKeyHash(int nid) {
  switch (nid) {
    case NID_id_GostR3410_2001:
      return Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
    case NID_id_GostR3410_2012_256:
      return Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
    case NID_id_GostR3410_2012_512:
      return Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
    default:
      return boost::none;
  }
}

// A view of the string's bytes with no copy, valid only while `text` lives unchanged.
Span<const unsigned char> bytesIn(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// One block copy: from chars the vector would copy byte by byte.
std::vector<unsigned char> bytesOf(const std::string& text) {
  const Span<const unsigned char> bytes = bytesIn(text);
  return {bytes.begin(), bytes.end()};
}

// Hash input arrives as hex text, so "0a1b" becomes {0x0a, 0x1b}. An unknown format throws
// BadParamsException.
std::vector<unsigned char> decodeInput(const std::string& data, CryptoPluginCore::DataFormat format) {
  switch (format) {
    case CryptoPluginCore::DATA_FORMAT_PLAIN:
      return bytesOf(data);
    case CryptoPluginCore::DATA_FORMAT_BASE64:
      return Base64::decode(data);
    case CryptoPluginCore::DATA_FORMAT_HASH:
      return fromHex(data);
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }
}

// The lookup goes by short name, so digests registered under that name by loaded modules are found
// too. A NID with no such digest throws.
const EVP_MD* digestByNid(int nid) {
  const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid));
  if (!md) BOOST_THROW_EXCEPTION(OpensslException());
  return md;
}

// Copies the memory BIO's current contents into a string; the BIO keeps ownership of its buffer.
std::string bioText(BIO* bio) {
  BUF_MEM* memory = nullptr;
  opensslCheck(BIO_get_mem_ptr(bio, &memory) > 0 && memory);
  return std::string(memory->data, memory->length);
}

}  // namespace

std::string CryptoPluginCore::sign(unsigned long deviceId, const std::string& handle,
                                   const std::vector<std::string>& certificates, const std::string& data,
                                   const std::string& cms,
                                   const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash,
                                   DataFormat inputFormat, DataFormat outputFormat,
                                   const boost::optional<std::string>& eContentType,
                                   const std::map<std::string, bool>& options,
                                   const boost::optional<TspOptions>& tspOptions) {
  // Empty `data` is allowed only when adding a signer to an attached `cms`, and hash input always
  // needs data.
  if (handle.empty() || (data.empty() && cms.empty()) || (inputFormat == DATA_FORMAT_HASH && data.empty()))
    BOOST_THROW_EXCEPTION(BadParamsException());
  // The lock is held for the whole call, including the network round trip to the time-stamp server
  // when tspOptions is set.
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<Certificate> certificate = device->certificate(handle);
  const boost::shared_ptr<PrivateKeyBase> key = device->key(certificate);
  EVP_PKEY* pkey = key->getEvpPkey();
  const int keyType = EVP_PKEY_get_id(pkey);
  const bool rsa = keyType == NID_rsaEncryption;

  // The reader's name costs a token call; only RSA and EC keys need it.
  if ((rsa || keyType == NID_X9_62_id_ecPublicKey) && (device->formats() & kDeduRezezFormat))
    BOOST_THROW_EXCEPTION(WrongKeyTypeException());
  // RSA needs an explicit hash. Every other key type, EC included, signs with its default digest,
  // so a supplied hash is rejected.
  if (rsa && !hash) BOOST_THROW_EXCEPTION(BadParamsException("RSA key requires hash algorithm"));
  if (!rsa && hash)
    BOOST_THROW_EXCEPTION(BadParamsException("Do not specify hash algorithm when using GOST keys"));

  const bool detached = option(options, "detached", false);
  // A precomputed hash has no content to embed, so only a detached signature can carry it.
  if (!detached && inputFormat == DATA_FORMAT_HASH)
    BOOST_THROW_EXCEPTION(BadParamsException("Signature must be detached if hash is provided"));
  const bool addUserCertificate = option(options, "addUserCertificate", true);
  const bool addSignTime = option(options, "addSignTime", false);
  const bool addSystemInfo = option(options, "addSystemInfo", false);
  const bool addSecurityProductsInfo = option(options, "addSecurityProductsInfo", false);
  const bool addEssCert = option(options, "addEssCert", false);
  // These three options all add signed attributes, which exist only when addSignTime turns off
  // CMS_NOATTR.
  if (!addSignTime) {
    if (addSystemInfo)
      BOOST_THROW_EXCEPTION(BadParamsException("addSystemInfo == true requires addSignTime == true"));
    if (addSecurityProductsInfo)
      BOOST_THROW_EXCEPTION(
          BadParamsException("addSecurityProductsInfo == true require addSignTime == true"));
    if (addEssCert)
      BOOST_THROW_EXCEPTION(BadParamsException("addEssCert == true require addSignTime == true"));
  }
  // With addSignTime, CMS_NOSMIMECAP drops only the capabilities attribute and keeps the other
  // default signed attributes; without it, CMS_NOATTR drops all of them. For example, detached
  // with addSignTime and addEssCert gives CMS_BINARY|CMS_NOSMIMECAP|CMS_DETACHED|CMS_CADES.
  unsigned int flags = CMS_BINARY | (addSignTime ? CMS_NOSMIMECAP : CMS_NOATTR);
  if (detached) flags |= CMS_DETACHED;
  if (!addUserCertificate) flags |= CMS_NOCERTS;
  // CMS_CADES makes OpenSSL add the ESS signing-certificate attribute.
  if (addEssCert) flags |= CMS_CADES;

  const bool useHardwareHash = option(options, "useHardwareHash", false);
  if (useHardwareHash && rsa)
    BOOST_THROW_EXCEPTION(BadParamsException("Hardware hash is not supported for RSA keys"));

  ObjectPtr contentType;
  if (eContentType) {
    if (!cms.empty()) BOOST_THROW_EXCEPTION(BadParamsException("Can't change content type of existing CMS"));
    // Without signed attributes there is nowhere to record a content type, so only id-data is
    // allowed. Text that OBJ_txt2nid does not know gives NID_undef and is rejected as well.
    if (!addSignTime && OBJ_txt2nid(eContentType->c_str()) != NID_pkcs7_data)
      BOOST_THROW_EXCEPTION(BadParamsException("Non-default eContentType requires signed timestamp"));
    // With no_name set to 1, only dotted numeric text is accepted. A short name that passed the
    // check above still fails here.
    contentType.reset(OBJ_txt2obj(eContentType->c_str(), 1));
    opensslCheck(contentType != nullptr);
  }

  Openssl::Stack<X509> extra(X509_free);
  for (const std::string& text : certificates) {
    Certificate parsed(text, 3);
    extra.push(parsed.x509_dup());
  }
  // Plain data is signed where it lies: no copy of megabytes.
  const std::vector<unsigned char> decoded =
      inputFormat == DATA_FORMAT_PLAIN ? std::vector<unsigned char>() : decodeInput(data, inputFormat);
  const Span<const unsigned char> input = inputFormat == DATA_FORMAT_PLAIN ? bytesIn(data) : decoded;

  int digestNid = NID_undef;
  // An RSA key maps the requested hash to a NID; other keys take their own default digest.
  if (rsa)
    digestNid = opensslHashAlgorithmByKeyType(keyType, *hash);
  else
    opensslCheck(EVP_PKEY_get_default_digest_nid(pkey, &digestNid) > 0);
  const EVP_MD* digest = digestByNid(digestNid);

  HardwareHash hardwareHash;
  if (useHardwareHash) {
    // Routing the hash to the token needs the concrete Pkcs11Device; any other device kind throws.
    hardwareHash.device = dynamic_cast<const Pkcs11Device*>(device);
    if (!hardwareHash.device) BOOST_THROW_EXCEPTION(InternalErrorException());
  }
  // The device is passed for time-stamp verification only when time stamps are requested.
  CmsPtr signedData(cmsSign(certificate->x509(), pkey, reinterpret_cast<STACK_OF(X509)*>(extra.m_stack),
                            input, cms, flags, digest, inputFormat, addSystemInfo, addSecurityProductsInfo,
                            contentType.get(), hardwareHash, tspOptions, tspOptions ? device : nullptr));

  // The output is base64 DER or PEM. Any other format throws, but only after the signature has
  // been made.
  if (outputFormat == DATA_FORMAT_BASE64) {
    // OpenSSL's own buffer: a vector would be zero-filled first, megabytes for large data.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(signedData.get(), &der);
    opensslCheck(length > 0);
    // Frees the buffer from i2d after encoding, and also if encoding throws.
    const DerPtr owned(der);
    return Base64::encode(der, static_cast<size_t>(length));
  }
  if (outputFormat == DATA_FORMAT_PEM) {
    BioPtr out(BIO_new(BIO_s_mem()));
    opensslCheck(out && PEM_write_bio_CMS(out.get(), signedData.get()) == 1);
    return bioText(out.get());
  }
  BOOST_THROW_EXCEPTION(OpensslException());
}

// Proves possession of a GOST key. The device appends 32 random bytes as 64 hex characters, so
// each signed text differs, and the result is signed attached with hardware hashing and returned
// as base64.
std::string CryptoPluginCore::authenticate(unsigned long deviceId, const std::string& handle,
                                           const std::string& challenge) {
  if (challenge.empty() || handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  std::string extended = challenge;
  {
    Lock lock(m_crypto->m_mutex);
    Pkcs11DeviceBase* device = deviceById(deviceId);
    const int keyType = EVP_PKEY_get_id(device->key(device->certificate(handle))->getEvpPkey());
    // Only GOST keys are accepted; gostKeyHash has a value for exactly those key types.
    if (!gostKeyHash(keyType)) BOOST_THROW_EXCEPTION(WrongKeyTypeException());
    const std::vector<unsigned char> random = device->getRandom(32);
    extended += toHex(random.begin(), random.end());
  }
  return sign(deviceId, handle, {}, extended, "", boost::none, DATA_FORMAT_PLAIN, DATA_FORMAT_BASE64,
              boost::none, {{"useHardwareHash", true}}, boost::none);
}

// Signs a hash, or data hashed on the device, with no CMS wrapping, and returns the signature as
// hex.
std::string CryptoPluginCore::rawSign(unsigned long deviceId, const std::string& keyId,
                                      const std::string& data,
                                      const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hash,
                                      const std::map<std::string, bool>& options) {
  if (data.empty() || keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const bool computeHash = option(options, "computeHash", false);
  const int keyType = EVP_PKEY_get_id(key->getEvpPkey());
  Pkcs11DeviceBase::HashAlgorithm resolved;
  // RSA and EC keys need the caller's hash and cannot have the device compute it. GOST keys fix
  // their own hash.
  if (keyType == NID_rsaEncryption || keyType == NID_X9_62_id_ecPublicKey) {
    if (computeHash) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    if (!hash) BOOST_THROW_EXCEPTION(BadParamsException("Hash type must be specified"));
    resolved = *hash;
  } else if (const auto gost = gostKeyHash(keyType)) {
    resolved = *gost;
  } else {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
  // For RSA and EC, `resolved` equals `*hash`, so this can only catch a GOST key given a hash
  // other than its own.
  if (hash && *hash != resolved) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash type"));
  // With computeHash the device digests the raw text; otherwise `data` is the hash in hex.
  const std::vector<unsigned char> bytes =
      computeHash
          ? device->digest(data.data(), data.size(), resolved, option(options, "useHardwareHash", false))
          : fromHex(data);
  const std::vector<unsigned char> signature = signHash(key.get(), bytes, resolved);
  return toHex(signature.begin(), signature.end());
}

// Signs a finished hash with the key through the engine. RSA uses PKCS#1 v1.5, and ECDSA output is
// turned into fixed-width r||s. Other key types return what the engine produces.
std::vector<unsigned char> CryptoPluginCore::signHash(
    PrivateKeyBase* key, const std::vector<unsigned char>& hash,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashCode) {
  EVP_PKEY* pkey = key->getEvpPkey();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, vq_eng_get0_engine()));
  opensslCheck(ctx && EVP_PKEY_sign_init(ctx.get()) == 1);
  const int keyType = EVP_PKEY_get_id(pkey);
  if (keyType == NID_rsaEncryption) {
    if (!hashCode) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
    // Only these five digests are accepted for RSA, and the hash must have exactly that digest's
    // size.
    switch (*hashCode) {
      case Pkcs11DeviceBase::HASH_TYPE_MD5:
      case Pkcs11DeviceBase::HASH_TYPE_SHA1:
      case Pkcs11DeviceBase::HASH_TYPE_SHA256:
      case Pkcs11DeviceBase::HASH_TYPE_SHA384:
      case Pkcs11DeviceBase::HASH_TYPE_SHA512:
        break;
      default:
        BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));
    }
    const EVP_MD* md = digestByNid(opensslHashAlgorithm(*hashCode));
    if (hash.size() != static_cast<size_t>(EVP_MD_get_size(md)))
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash size"));
    opensslCheck(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0);
    opensslCheck(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0);
  }
  size_t length = 0;
  // The first call with a null buffer only reports the maximum length. The second writes the
  // signature and shrinks `length` to the real size, which resize applies.
  opensslCheck(EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) == 1);
  std::vector<unsigned char> signature(length);
  opensslCheck(EVP_PKEY_sign(ctx.get(), signature.data(), &length, hash.data(), hash.size()) == 1);
  signature.resize(length);
  // Only ECDSA output is reworked; RSA and GOST signatures return as produced.
  if (keyType != NID_X9_62_id_ecPublicKey) return signature;

  const unsigned char* in = signature.data();
  EcdsaSigPtr decoded(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(signature.size())));
  opensslCheck(decoded != nullptr);
  const EC_KEY* ecKey = EVP_PKEY_get0_EC_KEY(pkey);
  const EC_GROUP* group = ecKey ? EC_KEY_get0_group(ecKey) : nullptr;
  opensslCheck(group != nullptr);
  // Each of r and s is padded to the byte length of the group order. For example, P-256 gives n =
  // 32 and a 64-byte result, and P-521 gives (521 + 7) / 8 = 66 and 132 bytes.
  const int n = (EC_GROUP_order_bits(group) + 7) / 8;
  std::vector<unsigned char> rs(2 * static_cast<size_t>(n));
  opensslCheck(BN_bn2binpad(ECDSA_SIG_get0_r(decoded.get()), rs.data(), n) == n);
  opensslCheck(BN_bn2binpad(ECDSA_SIG_get0_s(decoded.get()), rs.data() + n, n) == n);
  return rs;
}

// Reads the device journal and signs its digest with a non-RSA key. An empty journal returns with
// no signature.
CryptoPluginCore::JournalData CryptoPluginCore::journal(unsigned long deviceId, const std::string& keyId) {
  if (keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const int keyType = EVP_PKEY_get_id(key->getEvpPkey());
  if (keyType == NID_rsaEncryption) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  JournalData result;
  result.journal = device->journal();
  if (result.journal.empty()) return result;
  const boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash =
      keyType == NID_X9_62_id_ecPublicKey ? Pkcs11DeviceBase::HASH_TYPE_SHA256 : gostKeyHash(keyType);
  if (!hash) BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  const std::vector<unsigned char> digest =
      device->digest(result.journal.data(), result.journal.size(), *hash, false);
  result.signature = signHash(key.get(), digest, *hash);
  return result;
}

// ---- verification ----

namespace {

// A signer's certificate as the verification attached it; none yet: null.
X509* signerCertificateOf(CMS_SignerInfo* signerInfo) {
  // Returns a borrowed pointer; the signer info keeps ownership.
  X509* certificate = nullptr;
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, &certificate, nullptr, nullptr);
  return certificate;
}

// Finds the X.509 error of the first signer whose chain fails, and raises it.
[[noreturn]] void raiseChainError(CMS_ContentInfo* ci, STACK_OF(X509) * candidates, X509_STORE* store,
                                  unsigned int flags) {
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(ci);
  bool missing = false;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i)
    missing = missing || !signerCertificateOf(sk_CMS_SignerInfo_value(signerInfos, i));
  // Candidate certificates are attached only when some signer still lacks one.
  if (missing) CMS_set1_signers_certs(ci, candidates, flags);
  // The message's own certificates serve as intermediates, and the stack is freed with its
  // references on every path.
  const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      CMS_get1_certs(ci), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (int i = 0; i < sk_CMS_SignerInfo_num(signerInfos); ++i) {
    X509* signer = signerCertificateOf(sk_CMS_SignerInfo_value(signerInfos, i));
    Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, intermediates.get()) != 1)
      BOOST_THROW_EXCEPTION(InternalErrorException());
    // Uses the same "smime_sign" purpose defaults that CMS verification applies.
    X509_STORE_CTX_set_default(ctx.get(), "smime_sign");
    const std::unique_ptr<STACK_OF(X509_CRL), void (*)(STACK_OF(X509_CRL)*)> crls(
        CMS_get1_crls(ci), [](STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); });
    // set0 lends the CRL stack without transferring it, so the context must be gone before `crls`
    // is freed.
    if (crls) X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    const int verified = X509_verify_cert(ctx.get());
    const int error = X509_STORE_CTX_get_error(ctx.get());
    // Freeing the context explicitly puts it ahead of the CRL stack, which would otherwise be
    // destroyed first as the later declaration.
    ctx.reset();
    // Drops this re-run's errors so they are not reported as the cause of a later failure.
    ERR_clear_error();
    if (verified <= 0) processX509Error(error);
  }
  // Reached only when no signer's chain fails on its own.
  BOOST_THROW_EXCEPTION(CertificateVerificationException());
}

// Every time-stamp token carried must verify over its signer's signature; one at least.
void verifyTimeStamps(const Pkcs11DeviceBase* device, STACK_OF(CMS_SignerInfo) * signerInfos, int count,
                      const TspOptions& options) {
  if (count <= 0) BOOST_THROW_EXCEPTION(TsTokenMissedException());
  // The dotted OID of the timeStampToken attribute, the same one makeTstAttr writes by NID.
  ObjectPtr tokenOid(OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1));
  opensslCheck(tokenOid != nullptr);
  bool found = false;
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, i);
    if (!signerInfo) BOOST_THROW_EXCEPTION(Asn1ErrorException());
    const int index = CMS_unsigned_get_attr_by_OBJ(signerInfo, tokenOid.get(), -1);
    if (index < 0) continue;
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signerInfo, index);
    if (!attribute) BOOST_THROW_EXCEPTION(Asn1ErrorException());
    const int values = X509_ATTRIBUTE_count(attribute);
    if (values < 0) BOOST_THROW_EXCEPTION(Asn1ErrorException());
    if (values == 0) BOOST_THROW_EXCEPTION(TsTokenMissedException());
    // Only the attribute's first value is examined.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (!value) BOOST_THROW_EXCEPTION(Asn1ErrorException());
    if (value->type != V_ASN1_SEQUENCE) BOOST_THROW_EXCEPTION(TsWrongContentTypeException());
    const ASN1_STRING* sequence = value->value.sequence;
    if (!sequence || ASN1_STRING_length(sequence) <= 0) BOOST_THROW_EXCEPTION(TsTokenMissedException());
    const unsigned char* in = ASN1_STRING_get0_data(sequence);
    Owned<PKCS7, PKCS7_free> token(d2i_PKCS7(nullptr, &in, ASN1_STRING_length(sequence)));
    if (!token) {
      // Clears the parse errors so they cannot surface later as the cause of another failure.
      ERR_clear_error();
      BOOST_THROW_EXCEPTION(TsWrongContentTypeException());
    }
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signerInfo);
    const unsigned char* signatureBytes = ASN1_STRING_get0_data(signature);
    // The token is checked against the signer's signature value, the bytes that addTsToSignerInfo
    // stamped.
    const std::vector<unsigned char> stamped(signatureBytes, signatureBytes + ASN1_STRING_length(signature));
    if (!verifyTsTokenInternal(device, token.get(), stamped, options.certificates, options.CA, options.CRL))
      BOOST_THROW_EXCEPTION(TstVerificationErrorException());
    found = true;
  }
  if (!found) BOOST_THROW_EXCEPTION(TsTokenMissedException());
}

}  // namespace

// Returns false when a signature or content digest does not match. Other failures become specific
// exceptions: a certificate problem, a missing ESS attribute, a missing signer certificate, or a
// bad parameter.
bool CryptoPluginCore::verify(unsigned long deviceId, const std::string& cms, const std::string& data,
                              const std::vector<std::string>& certificates,
                              const std::vector<std::string>& ca, const std::vector<std::string>& crls,
                              const std::map<std::string, bool>& options,
                              const boost::optional<TspOptions>& tspOptions) {
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = deviceById(deviceId);
  const bool useHardwareHash = option(options, "useHardwareHash", false);
  if (cms.empty()) BOOST_THROW_EXCEPTION(BadParamsException("CMS is empty"));
  CmsPtr ci(getCmsContentInfo(cms));
  const int detached = CMS_is_detached(ci.get());
  if (detached < 0) BOOST_THROW_EXCEPTION(OpensslException());
  // Detached messages need `data`, and attached ones must not get it as well.
  if (detached == 1 && data.empty())
    BOOST_THROW_EXCEPTION(BadParamsException("No signed was passed data in CMS or options"));
  if (detached == 0 && !data.empty())
    BOOST_THROW_EXCEPTION(BadParamsException("Signed data is passed in both CMS and options"));
  std::vector<unsigned char> content;
  BioPtr source;
  if (!data.empty()) {
    // `content` must outlive `source`, because the memory BIO reads it in place.
    content = option(options, "base64", false) ? Base64::decode(data) : bytesOf(data);
    source.reset(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    opensslCheck(source != nullptr);
    // CMS_verify copies a memory source into a temporary one that it leaks when the
    // message's digests cannot be set up; with a filter on top it reads the source as is.
    BIO* filter = BIO_new(BIO_f_buffer());
    opensslCheck(filter != nullptr);
    // BIO_push returns the buffering filter as the chain's top, and `source` now owns the whole
    // chain.
    source.reset(BIO_push(filter, source.release()));
  }
  Openssl::Stack<X509> candidates(X509_free);
  for (const std::string& text : certificates) {
    Certificate parsed(text, 3);
    candidates.push(parsed.x509_dup());
  }
  auto* candidateStack = reinterpret_cast<STACK_OF(X509)*>(candidates.m_stack);
  const bool verifyCertificate = option(options, "verifyCertificate", true);
  const X509StorePtr store = fillX509Store(device, ca, crls, verifyCertificate);
  const bool requireCades = option(options, "requireCades", false);
  unsigned int flags = CMS_BINARY;
  // When the caller supplies certificates, CMS_NOINTERN limits the search for signer certificates
  // to those.
  if (!certificates.empty()) flags |= CMS_NOINTERN;
  if (requireCades) flags |= CMS_CADES;
  // Certificate checking is skipped only when both verifyCertificate and requireCades are off;
  // CAdES always checks.
  if (!verifyCertificate && !requireCades) flags |= CMS_NO_SIGNER_CERT_VERIFY;

  // Errors raised from here on are removed when the result is returned, so the queue is left as it
  // was found.
  ERR_set_mark();
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(ci.get());
  // A message without signer infos gives -1. The CAdES loop then does not run and throws, and
  // verifyTimeStamps throws TsTokenMissedException.
  const int count = signerInfos ? sk_CMS_SignerInfo_num(signerInfos) : -1;
  if (useHardwareHash && count >= 2)
    BOOST_THROW_EXCEPTION(
        CantHardwareVerifyCMSException("Hardware CMS verification with multiple signers is not supported"));
  if (requireCades) {
    bool attributes = false;
    // A single signer with signed attributes is enough to pass this check.
    for (int i = 0; i < count && !attributes; ++i) {
      CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, i);
      if (!signerInfo) BOOST_THROW_EXCEPTION(Asn1ErrorException());
      attributes = CMS_signed_get_attr_count(signerInfo) > 0;
    }
    if (!attributes)
      BOOST_THROW_EXCEPTION(
          BadParamsException("CAdES validation requested, but signature has no signed attributes"));
  }
  if (tspOptions && tspOptions->verifyTsToken) {
    if (!requireCades)
      BOOST_THROW_EXCEPTION(BadParamsException("Timestamp verification requires CAdES validation"));
    // Time stamps are checked before the signatures themselves.
    verifyTimeStamps(device, signerInfos, count, *tspOptions);
  }

  if (CMS_verify(ci.get(), candidateStack, store.get(), source.get(), nullptr, flags) == 1) {
    ERR_pop_to_mark();
    return true;
  }
  // The last error's reason decides the outcome. The first error is kept to describe the unmatched
  // cases.
  const unsigned long last = ERR_peek_last_error();
  const unsigned long first = ERR_peek_error();
  ERR_pop_to_mark();
  switch (ERR_GET_REASON(last)) {
    case CMS_R_CONTENT_VERIFY_ERROR:
    case CMS_R_VERIFICATION_FAILURE:
      return false;
    case CMS_R_CERTIFICATE_VERIFY_ERROR:
      // raiseChainError never returns, so there is no fall-through into the next case.
      raiseChainError(ci.get(), candidateStack, store.get(), flags);
    case ESS_R_MISSING_SIGNING_CERTIFICATE_ATTRIBUTE:
      BOOST_THROW_EXCEPTION(EssMissingSigningCertificateAttributeException());
    case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
      BOOST_THROW_EXCEPTION(BadParamsException("Signer's certificate not found"));
    default:
      BOOST_THROW_EXCEPTION(OpensslException(first));
  }
}

// ---- encryption, decryption, key agreement and hashing ----

Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value) {
  switch (value) {
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM_OMAC:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM:
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC:
      return static_cast<Pkcs11DeviceBase::CipherAlgorithm>(value);
    default:
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong cipher algorithm"));
  }
}

namespace {

// Looks up the cipher by short name, so it is found only if something has registered that name
// with OpenSSL; otherwise it throws.
const EVP_CIPHER* gostCipher(int nid) {
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(OBJ_nid2sn(nid));
  opensslCheck(cipher != nullptr);
  return cipher;
}

// The AES choices use CBC mode.
const EVP_CIPHER* opensslCipher(Pkcs11DeviceBase::CipherAlgorithm algorithm) {
  switch (algorithm) {
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128:
      return EVP_aes_128_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192:
      return EVP_aes_192_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256:
      return EVP_aes_256_cbc();
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147:
      return gostCipher(NID_id_Gost28147_89);
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM:
      return gostCipher(NID_magma_ctr_acpkm);
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_MAGMA_CTR_ACPKM_OMAC:
      return gostCipher(NID_magma_ctr_acpkm_omac);
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM:
      return gostCipher(NID_kuznyechik_ctr_acpkm);
    case Pkcs11DeviceBase::CIPHER_ALGORITHM_KUZNECHIK_CTR_ACPKM_OMAC:
      return gostCipher(NID_kuznyechik_ctr_acpkm_omac);
  }
  // Reached only for a value outside the listed cases.
  BOOST_THROW_EXCEPTION(BadParamsException());
}

bool isAesCipher(Pkcs11DeviceBase::CipherAlgorithm algorithm) {
  return algorithm == Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128 ||
         algorithm == Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192 ||
         algorithm == Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256;
}

// CMS_PARTIAL lets recipients be added after CMS_encrypt. CMS_KEY_PARAM leaves each recipient's
// key context open for extra settings. CMS_STREAM delays encryption until the output is written.
constexpr unsigned int kEncryptFlags = CMS_BINARY | CMS_STREAM | CMS_PARTIAL | CMS_KEY_PARAM;
// The control code that derive passes with the UKM bytes.
constexpr int kSetIvControl = 8;
// The control code that cmsEncrypt passes with the cipher's NID to each recipient of a GOST list.
constexpr int kCipherControl = 12;

// Whether a recipient info can be opened by a key of type `keyNid`.
bool recipientMatches(CMS_RecipientInfo* recipient, int keyNid) {
  // Key-agreement recipients expose their algorithm through the kari getter and all others through
  // the ktri one. A kind that supports neither makes the read fail and throws.
  const int kind = CMS_RecipientInfo_type(recipient);
  X509_ALGOR* algorithm = nullptr;
  const int read = kind == CMS_RECIPINFO_AGREE
                       ? CMS_RecipientInfo_kari_get0_alg(recipient, &algorithm, nullptr)
                       : CMS_RecipientInfo_ktri_get0_algs(recipient, nullptr, nullptr, &algorithm);
  if (read != 1 || !algorithm) BOOST_THROW_EXCEPTION(OpensslException());
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(object);
  switch (keyNid) {
    case NID_rsaEncryption:
    case NID_id_GostR3410_2001:
      return kind == CMS_RECIPINFO_TRANS && nid == keyNid;
    case NID_X9_62_id_ecPublicKey:
      // EC keys match agreement recipients whose scheme NID lies between the stdDH-SHA1 and
      // cofactorDH-SHA512 single-pass schemes, inclusive.
      return kind == CMS_RECIPINFO_AGREE && nid >= NID_dhSinglePass_stdDH_sha1kdf_scheme &&
             nid <= NID_dhSinglePass_cofactorDH_sha512kdf_scheme;
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      return (kind == CMS_RECIPINFO_TRANS || kind == CMS_RECIPINFO_AGREE) &&
             (nid == keyNid || nid == NID_magma_kexp15 || nid == NID_kuznyechik_kexp15);
    default:
      return false;
  }
}

}  // namespace

// Encrypts `data` to every recipient certificate and returns the enveloped message as base64 DER
// or PEM.
std::string CryptoPluginCore::cmsEncrypt(unsigned long deviceId, const std::string& handle,
                                         const std::vector<std::string>& recipients, const std::string& data,
                                         const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipherCode,
                                         DataFormat outputFormat,
                                         const std::map<std::string, bool>& options) {
  if (data.empty() || !handle.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  // Checks only that the device is logged in; the device itself is not used afterwards.
  loggedInDeviceById(deviceId);

  Openssl::Stack<X509> certificates(X509_free);
  int listType = NID_undef;
  for (const std::string& text : recipients) {
    if (text.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
    Certificate parsed(text, 0);
    const int keyType = EVP_PKEY_get_id(parsed.publicKey());
    // The first recipient sets the list type. Later ones are checked only for being RSA or not.
    if (listType == NID_undef) listType = keyType;
    if ((listType == NID_rsaEncryption) != (keyType == NID_rsaEncryption))
      BOOST_THROW_EXCEPTION(BadParamsException("Mix of recipients with RSA and GOST keys"));
    certificates.push(parsed.x509_dup());
  }
  const EVP_CIPHER* cipher = nullptr;
  // RSA and EC lists need an AES cipher. Other lists take a given non-AES cipher or default to
  // GOST 28147-89. An empty recipient list takes the default path.
  if (listType == NID_rsaEncryption || listType == NID_X9_62_id_ecPublicKey) {
    if (!cipherCode || !isAesCipher(*cipherCode))
      BOOST_THROW_EXCEPTION(BadParamsException("Specify cipher algorithm for keys"));
    cipher = opensslCipher(*cipherCode);
  } else if (cipherCode) {
    if (isAesCipher(*cipherCode))
      BOOST_THROW_EXCEPTION(BadParamsException("Specify cipher algorithm for keys"));
    cipher = opensslCipher(*cipherCode);
  } else {
    cipher = gostCipher(NID_id_Gost28147_89);
  }

  // `input` must outlive both writes below, since streaming encryption reads `source` only at
  // output time.
  const std::vector<unsigned char> input =
      option(options, "base64", false) ? Base64::decode(data) : bytesOf(data);
  BioPtr source(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
  opensslCheck(source != nullptr);
  // The format is checked before any encryption work is done.
  if (outputFormat != DATA_FORMAT_BASE64 && outputFormat != DATA_FORMAT_PEM)
    BOOST_THROW_EXCEPTION(OpensslException());

  // With no certificates and CMS_PARTIAL, this creates an envelope without recipients, which the
  // loop then adds.
  CmsPtr enveloped(CMS_encrypt(nullptr, source.get(), cipher, kEncryptFlags));
  opensslCheck(enveloped != nullptr);
  const bool gostList = gostKeyHash(listType).has_value();
  const auto* stack = reinterpret_cast<STACK_OF(X509)*>(certificates.m_stack);
  for (int i = 0; i < sk_X509_num(stack); ++i) {
    CMS_RecipientInfo* recipient =
        CMS_add1_recipient(enveloped.get(), sk_X509_value(stack, i), nullptr, nullptr, kEncryptFlags);
    EVP_PKEY_CTX* ctx = recipient ? CMS_RecipientInfo_get0_pkey_ctx(recipient) : nullptr;
    opensslCheck(ctx != nullptr);
    // For GOST lists, each recipient's key context is told which content cipher is in use.
    if (gostList)
      opensslCheck(EVP_PKEY_CTX_ctrl(ctx, -1, -1, kCipherControl, EVP_CIPHER_get_nid(cipher), nullptr) >= 0);
  }

  BioPtr out(BIO_new(BIO_s_mem()));
  opensslCheck(out != nullptr);
  if (outputFormat == DATA_FORMAT_PEM) {
    // Writes the PEM and encrypts `source` as it streams.
    opensslCheck(PEM_write_bio_CMS_stream(out.get(), enveloped.get(), source.get(), kEncryptFlags) == 1);
    return bioText(out.get());
  }
  BIO* base64 = BIO_new(BIO_f_base64());
  opensslCheck(base64 != nullptr);
  // The base64 filter sits on top of `out`, so the streamed DER is encoded as it is written.
  BIO* chain = BIO_push(base64, out.get());
  const int written = i2d_ASN1_bio_stream(chain, reinterpret_cast<ASN1_VALUE*>(enveloped.get()), source.get(),
                                          kEncryptFlags, ASN1_ITEM_rptr(CMS_ContentInfo));
  // Flushing writes base64's last partial block; it is skipped when the write already failed.
  const int flushed = written ? BIO_flush(chain) : 0;
  // Detaching before freeing leaves `out` intact and still owned by its BioPtr.
  BIO_pop(base64);
  BIO_free(base64);
  opensslCheck(written != 0 && flushed == 1);
  return bioText(out.get());
}

// Decrypts with the first recipient info that the key's type can open. A message with no such
// recipient throws CekNotAuthenticException.
std::vector<unsigned char> CryptoPluginCore::cmsDecrypt(unsigned long deviceId, const std::string& keyId,
                                                        const std::string& cms) {
  if (cms.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  const unsigned algorithm = getPublicKeyAlgorithmFromKey(key, m_crypto);
  // GOST keys need CKA_DERIVE and ECDSA keys need no flag. Every other algorithm needs
  // CKA_DECRYPT.
  switch (algorithm) {
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
      if (!key->getAttributeBool(PrivateKeyBase::Derive))
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException("CKA_DERIVE must be set to CK_TRUE"));
      break;
    case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_ECDSA:
      break;
    default:
      if (!key->getAttributeBool(PrivateKeyBase::Decrypt))
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException("CKA_DECRYPT must be set to CK_TRUE"));
  }
  CmsPtr enveloped(getCmsContentInfo(cms));
  BioPtr out(BIO_new(BIO_s_mem()));
  opensslCheck(out != nullptr);
  EVP_PKEY* pkey = key->getEvpPkey();
  const int keyNid = EVP_PKEY_get_id(pkey);
  STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(enveloped.get());
  for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients); ++i) {
    if (!recipientMatches(sk_CMS_RecipientInfo_value(recipients, i), keyNid)) continue;
    // CMS_decrypt gets no certificate, so OpenSSL itself picks among the recipients of the key's
    // type. It is attempted once, at the first matching recipient.
    const int decrypted = CMS_decrypt(enveloped.get(), pkey, nullptr, nullptr, out.get(), 0);
    // Whatever reached the output BIO is read even on failure, so that it can be wiped.
    std::vector<unsigned char> plain(static_cast<size_t>(BIO_pending(out.get())));
    if (!plain.empty()) BIO_read(out.get(), plain.data(), static_cast<int>(plain.size()));
    if (decrypted != 1) {
      // On failure the partial plaintext in the vector is wiped before the exception is thrown.
      OPENSSL_cleanse(plain.data(), plain.size());
      BOOST_THROW_EXCEPTION(OpensslException());
    }
    return plain;
  }
  BOOST_THROW_EXCEPTION(CekNotAuthenticException("Wrong key algorithm"));
}

// Derives a shared secret with a peer public key given in hex and returns it as hex.
std::string CryptoPluginCore::derive(unsigned long deviceId, const std::string& keyId,
                                     const std::string& publicKey, std::string ukm) {
  if (publicKey.empty() || keyId.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
  EVP_PKEY* pkey = key->getEvpPkey();
  const int keyNid = EVP_PKEY_get_id(pkey);
  if (keyNid == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
  // EC keys take no UKM. GOST keys use a default UKM when none is given, and any other key type is
  // refused.
  if (keyNid == NID_X9_62_id_ecPublicKey) {
    if (!ukm.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  } else if (gostKeyHash(keyNid)) {
    if (ukm.empty()) ukm = "00:00:00:00:00:00:00:01";
  } else {
    BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
  }
  // The curve is read from the key's EC structure; a key without one gives NID_undef and throws.
  const EC_KEY* ecKey = static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey));
  const EC_GROUP* group = ecKey ? EC_KEY_get0_group(ecKey) : nullptr;
  const int curve = group ? EC_GROUP_get_curve_name(group) : NID_undef;
  if (curve == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
  const std::unique_ptr<PubKey> peer = device->importPubKey(keyNid, curve, fromHex(publicKey));
  // The peer key is a session object: it goes as soon as the secret is made or fails.
  struct PeerRemoval {
    const Pkcs11Obj& object;
    ~PeerRemoval() { object.m_functions->C_DestroyObject(object.m_session, object.m_object); }
  } removal{peer->pkcs11Obj()};
  const std::vector<unsigned char> secret = derive(key.get(), peer.get(), fromHex(ukm));
  return toHex(secret.begin(), secret.end());
}

std::vector<unsigned char> CryptoPluginCore::derive(PrivateKeyBase* key, PubKey* peer,
                                                    const std::vector<unsigned char>& ukm) {
  // Derives through the engine with `pkey` against the peer key. The output length is queried
  // first, then written, then trimmed.
  EVP_PKEY* peerKey = peer->getEvpPkey();
  EVP_PKEY* pkey = key->getEvpPkey();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, vq_eng_get0_engine()));
  opensslCheck(ctx != nullptr);
  opensslCheck(EVP_PKEY_derive_init(ctx.get()) == 1);
  const int keyNid = EVP_PKEY_get_id(pkey);
  // Non-EC keys get the UKM through kSetIvControl before the peer is set.
  if (keyNid != NID_X9_62_id_ecPublicKey) {
    if (keyNid == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
    opensslCheck(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, kSetIvControl, static_cast<int>(ukm.size()),
                                   const_cast<unsigned char*>(ukm.data())) > 0);
  }
  opensslCheck(EVP_PKEY_derive_set_peer(ctx.get(), peerKey) == 1);
  size_t length = 0;
  opensslCheck(EVP_PKEY_derive(ctx.get(), nullptr, &length) == 1);
  std::vector<unsigned char> secret(length, 0);
  opensslCheck(EVP_PKEY_derive(ctx.get(), secret.data(), &length) == 1);
  secret.resize(length);
  return secret;
}

// Hashes text, or decoded base64, with the requested algorithm on the device and returns hex.
std::string CryptoPluginCore::digest(unsigned long deviceId, unsigned long hashType, const std::string& data,
                                     const std::map<std::string, bool>& options) {
  // The algorithm is validated first, before the empty-data check, so an invalid type throws even
  // with empty data.
  const Pkcs11DeviceBase::HashAlgorithm algorithm = hashTypeFromInt(static_cast<int>(hashType));
  if (data.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const bool hardware = option(options, "useHardwareHash", false);
  // Hardware hashing is accepted only for algorithms that come before HASH_TYPE_MD5 in the enum's
  // order.
  if (hardware && algorithm >= Pkcs11DeviceBase::HASH_TYPE_MD5) BOOST_THROW_EXCEPTION(BadParamsException());
  Lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = deviceById(deviceId);
  const std::vector<unsigned char> input =
      option(options, "base64", false) ? Base64::decode(data) : bytesOf(data);
  const std::vector<unsigned char> hash = device->digest(input.data(), input.size(), algorithm, hardware);
  return toHex(hash.begin(), hash.end());
}
