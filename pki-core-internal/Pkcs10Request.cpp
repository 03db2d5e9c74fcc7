#include "Pkcs10Request.h"

#include <openssl/asn1.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/mutex.hpp>

#include <cctype>
#include <cstdint>
#include <set>

#include "Crypto.h"
#include "CryptoPluginCore.h"
#include "Exception.h"
#include "vqengine/vqengine.h"

using Openssl::ErrorMark;
using Openssl::Owned;

const std::map<int, long> Pkcs10Request::m_specialObjectLengthsMap = {
    {NID_commonName, 255},
    {NID_organizationName, 1024},
    {NID_pkcs9_emailAddress, 255},
};

namespace {

void check(int result) {
  if (result != 1) BOOST_THROW_EXCEPTION(OpensslException());
}

template <class T>
T* checked(T* object) {
  if (!object) BOOST_THROW_EXCEPTION(OpensslException());
  return object;
}

// OpenSSL's extension configuration reads a leading "critical," as criticality and
// "DER:"/"ASN1:" as raw encodings; page texts must not reach it with those.
void refuseConfigurationDirectives(const std::vector<std::string>& items) {
  static const char* const kDirectives[] = {"critical", "DER:", "ASN1:"};
  for (const std::string& item : items) {
    std::size_t start = 0;
    while (start <= item.size()) {
      std::size_t end = item.find(',', start);
      if (end == std::string::npos) end = item.size();
      std::size_t first = start;
      while (first < end && std::isspace(static_cast<unsigned char>(item[first]))) ++first;
      for (const char* directive : kDirectives)
        if (item.compare(first, std::char_traits<char>::length(directive), directive) == 0)
          BOOST_THROW_EXCEPTION(BadParamsException());
      start = end + 1;
    }
  }
}

std::string joined(const std::vector<std::string>& items, bool critical) {
  std::string text = critical ? "critical," : "";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    text += items[i];
  }
  return text;
}

// GeneralizedTime text of a date given as seconds since the epoch.
std::string checkAndFormatDate(std::int64_t seconds) {
  constexpr std::uint64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  if (static_cast<std::uint64_t>(seconds) > kLast)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueNotSupportedException());
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  std::string text = boost::posix_time::to_iso_string(epoch + boost::posix_time::seconds(seconds));
  text.erase(text.find('T'), 1);
  return text + "Z";
}

using ConfPtr = Owned<CONF, NCONF_free>;

ConfPtr pkcs10_makeConfig(const std::string& name, const std::string& value) {
  ConfPtr conf(checked(NCONF_new(nullptr)));
  const std::string text = "[req_extensions]\n" + name + "=" + value + "\n";
  const Owned<BIO, BIO_free_all> source(checked(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))));
  if (NCONF_load_bio(conf.get(), source.get(), nullptr) <= 0) BOOST_THROW_EXCEPTION(OpensslException());
  return conf;
}

// Releases the value X509V3_get_d2i decoded for `nid`.
void freeDecoded(int nid, void* value) {
  const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(nid);
  if (!method) return;
  if (method->it)
    ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
  else if (method->ext_free)
    method->ext_free(value);
}

}  // namespace

Pkcs10Request::Pkcs10Request(CryptoBase const*) : m_extensions(X509_EXTENSION_free) {
  m_subject = X509_NAME_new();
  if (!m_subject) BOOST_THROW_EXCEPTION(OpensslException());
  m_request = X509_REQ_new();
  if (!m_request) {
    X509_NAME_free(m_subject);
    BOOST_THROW_EXCEPTION(OpensslException());
  }
}

Pkcs10Request::~Pkcs10Request() {
  X509_NAME_free(m_subject);
  X509_REQ_free(m_request);
}

void Pkcs10Request::addSubjectEntry(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const int nid = OBJ_txt2nid(name.c_str());
  const ASN1_STRING_TABLE* table = ASN1_STRING_TABLE_get(nid);
  const auto special = m_specialObjectLengthsMap.find(nid);
  const bool numeric = table && table->mask == B_ASN1_NUMERICSTRING;

  if (table && (special != m_specialObjectLengthsMap.end() || numeric)) {
    unsigned long mask = table->mask;
    if (!(table->flags & STABLE_NO_MASK)) mask &= ASN1_STRING_get_default_mask();
    const long maxSize = special != m_specialObjectLengthsMap.end() ? special->second : table->maxsize;
    if (numeric)
      for (const char c : value)
        if (c < '0' || c > '9') BOOST_THROW_EXCEPTION(Asn1ErrorException());
    ASN1_STRING* converted = nullptr;
    const int type =
        ASN1_mbstring_ncopy(&converted, reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size()), MBSTRING_UTF8, mask, table->minsize, maxSize);
    if (type < 0) BOOST_THROW_EXCEPTION(OpensslException());
    const Owned<ASN1_STRING, ASN1_STRING_free> owned(converted);
    check(X509_NAME_add_entry_by_NID(m_subject, nid, numeric ? V_ASN1_NUMERICSTRING : type,
                                     ASN1_STRING_get0_data(converted), ASN1_STRING_length(converted), -1, 0));
    return;
  }
  check(X509_NAME_add_entry_by_NID(m_subject, nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0));
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& usages, bool critical) {
  if (usages.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  refuseConfigurationDirectives(usages);
  m_extensions.push(
      checked(X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, joined(usages, critical).c_str())));
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& usages, bool critical) {
  if (usages.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  refuseConfigurationDirectives(usages);
  // One text per purpose, the first written; unknown texts stay for OpenSSL to judge.
  std::map<int, std::string> known;
  std::set<std::string> texts;
  {
    const ErrorMark mark;
    for (const std::string& usage : usages) {
      const int nid = OBJ_txt2nid(usage.c_str());
      if (nid == NID_undef)
        texts.insert(usage);
      else
        known.emplace(nid, usage);
    }
  }
  for (const auto& entry : known) texts.insert(entry.second);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage,
                                                  joined({texts.begin(), texts.end()}, critical).c_str());
  // The name lookup queues a reason of its own before OpenSSL's "invalid object
  // identifier", which is the one pages are told.
  if (!extension) BOOST_THROW_EXCEPTION(OpensslException(ERR_peek_last_error()));
  m_extensions.push(extension);
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies, bool critical) {
  if (policies.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  Openssl::Stack<POLICYINFO> stack(POLICYINFO_free);
  for (const std::string& policy : policies) {
    POLICYINFO* info = checked(POLICYINFO_new());
    stack.push(info);
    ASN1_OBJECT_free(info->policyid);
    info->policyid = OBJ_txt2obj(policy.c_str(), 0);
    if (!info->policyid) {
      // What the lookup left would hide the reason pages are told.
      ERR_clear_error();
      ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
      BOOST_THROW_EXCEPTION(OpensslException());
    }
  }
  m_extensions.push(checked(X509V3_EXT_i2d(NID_certificate_policies, critical ? 1 : 0, stack.m_stack)));
}

void Pkcs10Request::addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) {
  if (period.start && period.end && *period.start >= *period.end)
    BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException());
  std::string value = "ASN1:SEQUENCE:privateKeyUsagePeriod\n[privateKeyUsagePeriod]";
  if (period.start) value += "\nnotBefore=IMP:0,GENERALIZEDTIME:" + checkAndFormatDate(*period.start);
  if (period.end) value += "\nnotAfter=IMP:1,GENERALIZEDTIME:" + checkAndFormatDate(*period.end);

  X509V3_CTX context;
  X509V3_set_ctx(&context, nullptr, nullptr, m_request, nullptr, 0);
  const ConfPtr conf = pkcs10_makeConfig("privateKeyUsagePeriod", value);
  X509V3_set_nconf(&context, conf.get());
  check(X509V3_EXT_add_nconf_sk(conf.get(), &context, "req_extensions",
                                reinterpret_cast<STACK_OF(X509_EXTENSION)**>(&m_extensions.m_stack)));
}

void Pkcs10Request::setSubjectSignTool(const std::string& tool, bool critical) {
  // Encoded here, so that the text cannot choose criticality or raw DER.
  const Owned<ASN1_UTF8STRING, ASN1_UTF8STRING_free> string(checked(ASN1_UTF8STRING_new()));
  check(ASN1_STRING_set(string.get(), tool.data(), static_cast<int>(tool.size())));
  const std::vector<unsigned char> der = serializeOpensslObject(string.get(), i2d_ASN1_UTF8STRING);
  m_extensions.push(createX509Extension("subjectSignTool", critical, der));
}

void Pkcs10Request::addCustomExtension(const std::string& oid, bool critical,
                                       const std::vector<unsigned char>& value) {
  const int nid = OBJ_txt2nid(oid.c_str());
  {
    const ErrorMark mark;
    if (void* earlier = X509V3_get_d2i(
            reinterpret_cast<const STACK_OF(X509_EXTENSION)*>(m_extensions.m_stack), nid, nullptr, nullptr)) {
      freeDecoded(nid, earlier);
      BOOST_THROW_EXCEPTION(DuplicateExtensionException());
    }
  }
  m_extensions.push(createX509Extension(oid, critical, value));
}

void Pkcs10Request::addCustomAttribute(const std::string& oid,
                                       const std::vector<std::vector<unsigned char>>& values) {
  int nid = OBJ_txt2nid(oid.c_str());
  if (nid == NID_undef) {
    nid = OBJ_create(oid.c_str(), oid.c_str(), oid.c_str());
    if (nid == NID_undef) BOOST_THROW_EXCEPTION(OpensslException());
  }
  std::unique_ptr<X509_ATTRIBUTE, AttributeFree> attribute(
      checked(X509_ATTRIBUTE_create_by_NID(nullptr, nid, 0, nullptr, 0)));
  for (const std::vector<unsigned char>& der : values) {
    const Owned<ASN1_TYPE, ASN1_TYPE_free> value(deserializeOpensslObject(der, d2i_ASN1_TYPE));
    const int type = ASN1_TYPE_get(value.get());
    // A value outside the universal class has a negative type, which the setter below
    // would read as a text flag.
    if (type < 0) BOOST_THROW_EXCEPTION(BadParamsException());
    // A BOOLEAN's value is the flag itself, not a pointer.
    const void* data = value->value.ptr;
    if (type == V_ASN1_BOOLEAN) data = value->value.boolean ? value.get() : nullptr;
    check(X509_ATTRIBUTE_set1_data(attribute.get(), type, data, -1));
  }
  m_attributes.push_back(std::move(attribute));
}

void Pkcs10Request::sign(const boost::shared_ptr<PrivateKey>& key, int digestNid) {
  check(X509_REQ_set_version(m_request, 0));
  if (X509_NAME_entry_count(m_subject) == 0) BOOST_THROW_EXCEPTION(BadParamsException());
  check(X509_REQ_set_subject_name(m_request, m_subject));
  EVP_PKEY* pkey = key->getEvpPkey();
  check(X509_REQ_set_pubkey(m_request, pkey));
  if (OPENSSL_sk_num(m_extensions.m_stack) > 0)
    check(X509_REQ_add_extensions(m_request,
                                  reinterpret_cast<STACK_OF(X509_EXTENSION)*>(m_extensions.m_stack)));
  for (const auto& attribute : m_attributes) check(X509_REQ_add1_attr(m_request, attribute.get()));

  const EVP_MD* md = checked(EVP_get_digestbyname(OBJ_nid2sn(digestNid)));
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(checked(EVP_MD_CTX_new()));
  check(EVP_DigestSignInit(context.get(), nullptr, md, nullptr, pkey));
  const Owned<vq_eng_p11_session_st, vq_eng_p11_session_free> session(key->getWrappedP11Session());
  const int keyType = EVP_PKEY_get_id(pkey);
  if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) {
    // GOST digests are computed by the token.
    const ErrorMark mark;
    vq_eng_md_add1_p11_session(context.get(), session.get());
  }
  if (X509_REQ_sign_ctx(m_request, context.get()) <= 0) BOOST_THROW_EXCEPTION(OpensslException());
}

std::string Pkcs10Request::encode(Encoding encoding) {
  if (encoding != PEM) BOOST_THROW_EXCEPTION(BadParamsException());
  const Owned<BIO, BIO_free_all> sink(checked(BIO_new(BIO_s_mem())));
  check(PEM_write_bio_X509_REQ(sink.get(), m_request));
  char* data = nullptr;
  const long length = BIO_get_mem_data(sink.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string CryptoPluginCore::createPkcs10(
    unsigned long deviceId, const std::string& keyId,
    const std::vector<std::map<std::string, std::string>>& subject, const Pkcs10Extensions& extensions,
    const boost::optional<std::pair<bool, std::string>>& subjectSignTool,
    Pkcs11DeviceBase::HashAlgorithm hashAlgorithm, const PrivateKeyBase::KeyUsagePeriod& period,
    const Pkcs10CustomExtensions& customExtensions, const Pkcs10CustomAttributes& customAttributes) {
  boost::mutex::scoped_lock lock(m_crypto->m_mutex);
  Pkcs11DeviceBase* device = loggedInDeviceById(deviceId);
  const boost::shared_ptr<PrivateKey> key = boost::dynamic_pointer_cast<PrivateKey>(device->key(keyId));
  if (!key) BOOST_THROW_EXCEPTION(InternalErrorException());
  if (subject.empty()) BOOST_THROW_EXCEPTION(BadParamsException("empty subject array"));

  const std::unique_ptr<Pkcs10RequestBase> request(m_crypto->pkcs10());
  for (const auto& element : subject) {
    const auto rdn = element.find("rdn");
    const auto value = element.find("value");
    if (rdn != element.end() && value != element.end()) request->addSubjectEntry(rdn->second, value->second);
  }
  using Adder = void (Pkcs10RequestBase::*)(const std::vector<std::string>&, bool);
  const std::pair<const char*, Adder> kinds[] = {
      {"keyUsage", &Pkcs10RequestBase::addKeyUsage},
      {"extKeyUsage", &Pkcs10RequestBase::addExtKeyUsage},
      {"certificatePolicies", &Pkcs10RequestBase::addCertificatePolicies},
  };
  for (const auto& kind : kinds) {
    const auto entry = extensions.find(kind.first);
    if (entry != extensions.end()) (request.get()->*kind.second)(entry->second.second, entry->second.first);
  }

  const PrivateKeyBase::KeyUsagePeriod own = key->getUsagePeriod();
  if (own.start || own.end) {
    if (period.start || period.end) BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodNotOverridableException());
    if (customExtensions.count("2.5.29.16") || customExtensions.count("privateKeyUsagePeriod"))
      BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodNotOverridableException());
    request->addUsagePeriod(own);
  } else if (period.start || period.end) {
    request->addUsagePeriod(period);
  }
  if (subjectSignTool) request->setSubjectSignTool(subjectSignTool->second, subjectSignTool->first);
  for (const auto& extension : customExtensions)
    request->addCustomExtension(extension.first, extension.second.first, extension.second.second);
  for (const auto& attribute : customAttributes)
    request->addCustomAttribute(attribute.first, attribute.second);

  const int keyType = EVP_PKEY_get_id(key->getEvpPkey());
  const int digest = opensslHashAlgorithmByKeyType(keyType, hashAlgorithm);
  if (keyType == EVP_PKEY_EC && digest != NID_sha256 && digest != NID_sha384 && digest != NID_sha512)
    BOOST_THROW_EXCEPTION(BadParamsException("Only SHA256, SHA384, SHA512 for ECDSA"));
  request->sign(key, digest);
  return request->encode(Pkcs10RequestBase::PEM);
}
