/*
 * Turns certificate text or a token object's X509 into a Certificate. Text loses all whitespace
 * and its PEM markers, is Base64-decoded and then parsed as DER. adopt() then takes ownership,
 * decodes the extensions once and computes the handle, a hexadecimal SHA-1 of the DER. The readers
 * print through memory BIOs, give name entries as pairs of long name and UTF-8 value, read
 * validity times with their own strict parser into boost ptime, and decode extensions that must
 * appear at most once. Failures are raised with BOOST_THROW_EXCEPTION.
 */
#include "Certificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/date_time/posix_time/conversion.hpp>

#include <algorithm>
#include <ctime>
#include <memory>

#include "Exception.h"
#include "Hex.h"
#include "Util.h"

namespace {

// ---- text clean-up ----

bool isClassicSpace(unsigned char c) {
  // Matches the C locale's whitespace: space and the control characters from tab through carriage
  // return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of a PEM marker's tail after "-----BEGIN" or "-----END": a label of runs of
// non-dashes joined by single dashes, closed by five dashes; 0 when there is none.
size_t markerTail(const std::string& text, size_t from) {
  // Traced on the tail of "-----BEGIN X-Y-----": the scan stops at the single dash, steps over it,
  // then finds five dashes and covers the whole tail. "-----BEGIN-----" gives 5, and a trailing
  // "--" gives 0.
  size_t pos = from;
  for (;;) {
    while (pos < text.size() && text[pos] != '-') ++pos;
    size_t dashes = 0;
    while (pos + dashes < text.size() && text[pos + dashes] == '-') ++dashes;
    if (dashes >= 5) return pos + 5 - from;
    // A single dash joins two label runs; anything else ends the label unclosed.
    if (dashes != 1 || pos + 1 >= text.size()) return 0;
    pos += 1;
  }
}

// Removes everything through the last complete "-----BEGIN...-----" marker and
// everything from the first complete "-----END...-----" marker on.
void stripPemMarkers(std::string& text) {
  static const std::string kBegin = "-----BEGIN", kEnd = "-----END";
  // Walks backwards through the BEGIN occurrences until one is complete, which makes the last PEM
  // block the one decoded. An occurrence at position 0 ends the walk.
  for (size_t at = text.rfind(kBegin); at != std::string::npos;
       at = at ? text.rfind(kBegin, at - 1) : std::string::npos) {
    if (const size_t tail = markerTail(text, at + kBegin.size())) {
      text.erase(0, at + kBegin.size() + tail);
      break;
    }
  }
  // Runs after the BEGIN cut, so the first complete END found follows the kept block. Text without
  // markers, bare Base64, passes unchanged.
  for (size_t at = text.find(kEnd); at != std::string::npos; at = text.find(kEnd, at + 1)) {
    if (markerTail(text, at + kEnd.size())) {
      text.erase(at);
      break;
    }
  }
}

// ---- validity times ----

int twoDigits(const unsigned char* p) {
  // Does not check for digits; every caller checks the characters first.
  return (p[0] - '0') * 10 + (p[1] - '0');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Floor division by a positive divisor; the remainder goes to `rest`.
int floorDiv(int value, int divisor, int& rest) {
  // For example, value -30 with divisor 60: truncation gives 0, which is lowered to -1 with rest
  // 30.
  int quotient = value / divisor;
  if (value % divisor < 0) --quotient;
  rest = value - quotient * divisor;
  return quotient;
}

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Requires month in 1..12; the parser checks that before the first call.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The unit's own reading of a certificate time into UTC; OpenSSL's function of this
// name accepts other forms and is not used.
namespace own {
// Accepts only YYMMDDHHMM (UTCTime) or YYYYMMDDHHMM (GeneralizedTime), optional seconds, then Z or
// a sign with four digits. Fractional seconds fail: the Z no longer follows directly.
bool ASN1_TIME_to_tm(const ASN1_TIME* time, std::tm* out) {
  const unsigned char* s = time->data;
  // A negative length counts as 0 and fails the minimum.
  const size_t length = time->length > 0 ? static_cast<size_t>(time->length) : 0;
  if (length < 10) return false;
  for (size_t i = 0; i < 10; ++i)
    if (!isDigit(s[i])) return false;
  int year = 0;
  size_t pos = 0;
  if (time->type == V_ASN1_UTCTIME) {
    year = twoDigits(s);
    // Two-digit years 00–49 mean 2000–2049 and 50–99 mean 1950–1999: "49…" gives 2049 and "50…"
    // gives 1950.
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else if (time->type == V_ASN1_GENERALIZEDTIME) {
    if (length < 12 || !isDigit(s[10]) || !isDigit(s[11])) return false;
    year = twoDigits(s) * 100 + twoDigits(s + 2);
    pos = 4;
  } else {
    return false;
  }
  int month = twoDigits(s + pos);
  if (month < 1 || month > 12) return false;
  int day = twoDigits(s + pos + 2), hour = twoDigits(s + pos + 4), minute = twoDigits(s + pos + 6);
  pos += 8;
  int second = 0;
  if (pos + 1 < length && isDigit(s[pos]) && isDigit(s[pos + 1])) {
    second = twoDigits(s + pos);
    pos += 2;
  }
  if (s[length - 1] == 'Z') {
    // Z must follow the minutes or seconds directly: "2401011200Z" passes, but any extra character
    // fails.
    if (pos != length - 1) return false;
  } else {
    if (pos + 5 != length || (s[pos] != '+' && s[pos] != '-')) return false;
    for (size_t i = pos + 1; i < length; ++i)
      if (!isDigit(s[i])) return false;
    const int offset = twoDigits(s + pos + 1) * 60 + twoDigits(s + pos + 3);
    // The differential is local time minus UTC. A date that does not exist is left as
    // written, for the calendar check to reject.
    if (day >= 1 && day <= daysInMonth(year, month)) {
      // Worked case "2401010030+0100": the offset is 60, minute 30−60 becomes 30 with carry −1,
      // and hour 0−1 becomes 23 with carry −1. Day 0 then borrows back to 31 December 2023, giving
      // 23:30 UTC.
      int carry = floorDiv(minute - (s[pos] == '+' ? offset : -offset), 60, minute);
      carry = floorDiv(hour + carry, 24, hour);
      day += carry;
      while (day < 1) {
        if (--month < 1) month = 12, --year;
        day += daysInMonth(year, month);
      }
      while (day > daysInMonth(year, month)) {
        day -= daysInMonth(year, month);
        if (++month > 12) month = 1, ++year;
      }
    }
  }
  // The other tm fields stay as zeroed by the caller.
  out->tm_year = year - 1900;
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_hour = hour;
  out->tm_min = minute;
  out->tm_sec = second;
  return true;
}
}  // namespace own

boost::posix_time::ptime toPtime(const ASN1_TIME* time) {
  std::tm broken{};
  // A null time or a form the parser rejects throws. Boost's conversion then checks the date
  // fields of what was accepted.
  if (!time || !own::ASN1_TIME_to_tm(time, &broken)) BOOST_THROW_EXCEPTION(OpensslException());
  return boost::posix_time::ptime_from_tm(broken);
}

// ---- OpenSSL helpers ----

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

BioPtr memoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free_all);
  if (!bio) BOOST_THROW_EXCEPTION(OpensslException());
  return bio;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The BIO keeps the bytes, so they are copied out before it is freed; an empty BIO gives "".
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

CertificateBase::NameEntries nameEntries(const X509_NAME* name) {
  CertificateBase::NameEntries entries;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (!entry) continue;
    // An identifier outside the object table is NID_undef, whose long name is "undefined".
    const char* longName = OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    if (!longName || !*longName) BOOST_THROW_EXCEPTION(OpensslException());
    BioPtr bio = memoryBio();
    // ASN1_STRFLGS_UTF8_CONVERT alone prints the value as UTF-8 without escaping; a negative
    // return means failure.
    if (ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), ASN1_STRFLGS_UTF8_CONVERT) < 0)
      BOOST_THROW_EXCEPTION(OpensslException());
    entries.emplace_back(longName, bioText(bio.get()));
  }
  return entries;
}

std::string objectName(const ASN1_OBJECT* object) {
  const int nid = OBJ_obj2nid(object);
  // A known identifier gives its short name, for example serverAuth; an unknown one gives dotted
  // numbers.
  if (nid != NID_undef) return OBJ_nid2sn(nid);
  char text[256];
  const int length = OBJ_obj2txt(text, sizeof text, object, 1);
  // OBJ_obj2txt returns the full length even when the text was cut, so the copy is clamped to what
  // the buffer holds.
  return length > 0 ? std::string(text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1)) : "";
}

// An extension that occurs once, decoded; null when absent or repeated.
template <class T>
std::unique_ptr<T, void (*)(T*)> uniqueExtension(X509* x509, int nid, void (*freeValue)(T*),
                                                 const char* comment) {
  int critical = 0;
  T* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &critical, nullptr));
  // -1: absent, -2: more than once; otherwise a null value failed to decode.
  if (!value && critical >= 0) {
    OpensslException failure;
    failure << CommentInfo(comment);
    BOOST_THROW_EXCEPTION(failure);
  }
  // A null pointer covers both absent and repeated, so callers treat a repeated extension as
  // missing.
  return std::unique_ptr<T, void (*)(T*)>(value, freeValue);
}

void freeEku(EXTENDED_KEY_USAGE* value) {
  EXTENDED_KEY_USAGE_free(value);
}
void freePolicies(CERTIFICATEPOLICIES* value) {
  CERTIFICATEPOLICIES_free(value);
}
void freeUtf8(ASN1_UTF8STRING* value) {
  ASN1_UTF8STRING_free(value);
}

}  // namespace

Certificate::Certificate(std::string text, unsigned long category)
    : Pkcs11Obj(nullptr, 0, 0), m_category(category) {
  // Only categories 0 to 3 are accepted.
  if (category > 3) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
  // Joins the Base64 lines. It also turns "BEGIN CERTIFICATE" into "BEGINCERTIFICATE", which
  // markerTail still accepts as a label.
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return isClassicSpace(static_cast<unsigned char>(c)); }),
             text.end());
  stripPemMarkers(text);
  const std::vector<unsigned char> der = Base64::decode(text);
  const unsigned char* in = der.data();
  // d2i_X509 parses one DER object, and bytes after it are ignored.
  X509* x509 = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (!x509) BOOST_THROW_EXCEPTION(OpensslException());
  adopt(x509);
}

Certificate::Certificate(const X509& x509, unsigned long category, Pkcs11Obj object)
    : Pkcs11Obj(object), m_category(category) {
  if (category > 3) BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
  // The const_cast fits X509_dup's non-const parameter; the certificate owns the copy.
  X509* copy = X509_dup(const_cast<X509*>(&x509));
  if (!copy) BOOST_THROW_EXCEPTION(OpensslException());
  adopt(copy);
  // Only an object whose function list, session and object are all set gets its id from getId();
  // otherwise m_id stays empty.
  if (m_functions && m_session && m_object) setId(getId());
}

Certificate::Certificate(X509* x509, unsigned long category, Pkcs11Obj object, std::vector<unsigned char> id)
    : Pkcs11Obj(object), m_category(category), m_id(std::move(id)) {
  if (category > 3) {
    // Ownership was passed in but adopt() is never reached, so the certificate is freed here.
    X509_free(x509);
    BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
  }
  adopt(x509);
}

void Certificate::adopt(X509* x509) {
  // The boost shared pointer frees the certificate with X509_free once its last holder is gone.
  m_x509.reset(x509, X509_free);
  // Decodes and caches the extensions now; the answer itself is not needed, and what a
  // malformed extension leaves on the error queue must not decide a later code.
  ERR_set_mark();
  X509_check_ca(x509);
  ERR_pop_to_mark();
  m_handle = makeHandle(*x509);
}

std::string Certificate::makeHandle(const X509& x509) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes, the size parseHandle insists on.
  if (X509_digest(&x509, EVP_sha1(), digest, &length) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  return toHex(digest, digest + length);
}

std::array<unsigned char, 20> Certificate::parseHandle(const std::string& handle) {
  const std::vector<unsigned char> bytes = fromHex(handle);
  std::array<unsigned char, 20> digest{};
  // Any decoded length but 20 throws BadParamsException.
  if (bytes.size() != digest.size()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong certificate handle"));
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

X509* Certificate::x509_dup() {
  X509* copy = X509_dup(m_x509.get());
  if (!copy) BOOST_THROW_EXCEPTION(OpensslException());
  return copy;
}

EVP_PKEY* Certificate::publicKey() const {
  // A get0 pointer: it lives and dies with the certificate.
  EVP_PKEY* key = X509_get0_pubkey(m_x509.get());
  if (!key) BOOST_THROW_EXCEPTION(OpensslException());
  return key;
}

std::string Certificate::text() const {
  BioPtr bio = memoryBio();
  // Prints names with comma separators and UTF-8 conversion, and dumps fields it cannot name.
  if (X509_print_ex(bio.get(), m_x509.get(),
                    XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_UTF8_CONVERT, 0) != 1)
    BOOST_THROW_EXCEPTION(OpensslException());
  return bioText(bio.get());
}

std::string Certificate::toPem() const {
  BioPtr bio = memoryBio();
  if (PEM_write_bio_X509(bio.get(), m_x509.get()) != 1) BOOST_THROW_EXCEPTION(OpensslException());
  return bioText(bio.get());
}

CertificateBase::NameEntries Certificate::subject() const {
  return nameEntries(X509_get_subject_name(m_x509.get()));
}

CertificateBase::NameEntries Certificate::issuer() const {
  return nameEntries(X509_get_issuer_name(m_x509.get()));
}

std::string Certificate::serialNumber(bool hex, const std::string& separator) const {
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_x509.get()), nullptr), BN_free);
  if (!number) BOOST_THROW_EXCEPTION(OpensslException());
  const std::unique_ptr<char, void (*)(char*)> digits(hex ? BN_bn2hex(number.get()) : BN_bn2dec(number.get()),
                                                      [](char* p) { OPENSSL_free(p); });
  if (!digits) BOOST_THROW_EXCEPTION(OpensslException());
  const std::string text = digits.get();
  if (!hex) return text;
  // The separators stand between the digit pairs; a sign stays in front of them.
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  std::string out = text.substr(0, sign);
  for (size_t i = sign; i < text.size(); ++i) {
    out += text[i];
    if ((i - sign) % 2 == 1 && i + 1 < text.size()) out += separator;
  }
  return out;
}

boost::posix_time::ptime Certificate::validNotBefore() const {
  return toPtime(X509_get0_notBefore(m_x509.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const {
  return toPtime(X509_get0_notAfter(m_x509.get()));
}

std::uint32_t Certificate::keyUsage() const {
  // OpenSSL returns all bits set when the certificate has no key-usage extension.
  return X509_get_key_usage(m_x509.get());
}

std::vector<std::string> Certificate::extKeyUsage() const {
  std::vector<std::string> names;
  const auto usage =
      uniqueExtension<EXTENDED_KEY_USAGE>(m_x509.get(), NID_ext_key_usage, freeEku, "can't parse extension");
  // An absent or repeated extension gives an empty list; one that fails to decode has already
  // thrown.
  for (int i = 0; usage && i < sk_ASN1_OBJECT_num(usage.get()); ++i)
    names.push_back(objectName(sk_ASN1_OBJECT_value(usage.get(), i)));
  return names;
}

std::vector<std::string> Certificate::policies() const {
  std::vector<std::string> names;
  const auto policies = uniqueExtension<CERTIFICATEPOLICIES>(m_x509.get(), NID_certificate_policies,
                                                             freePolicies, "can't parse extension");
  for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i)
    names.push_back(objectName(sk_POLICYINFO_value(policies.get(), i)->policyid));
  return names;
}

std::string Certificate::subjectSignTool() const {
  // The identifier is looked up by short name in OpenSSL's object table.
  const auto tool = uniqueExtension<ASN1_UTF8STRING>(m_x509.get(), OBJ_sn2nid("subjectSignTool"), freeUtf8,
                                                     "can't parse extension subjectSignTool");
  if (!tool) return {};
  // The raw UTF-8 bytes are returned without conversion; an absent or repeated extension returns
  // an empty string.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(tool.get())),
                     static_cast<size_t>(ASN1_STRING_length(tool.get())));
}
