/*
 * The attribute catalogue is declared once in VQ_PKCS11_ATTRIBUTES and expanded into the
 * AttributeType enumerators, the holder class for each type, and the switch in Attribute::create.
 * Holders derive from a CRTP base that supplies type(), clone() and equal(), while each kind
 * supplies valuePtr() and valueLen() over its own storage. Template keeps the holders in a map
 * keyed by type. rawAttributes() turns them into CK_ATTRIBUTE entries whose pValue points into
 * that storage, so a module can fill values in place after addUninitializedAttribute has sized
 * them.
 */
#pragma once
// Typed holders for Cryptoki attribute values and the templates that hand the
// module raw CK_ATTRIBUTE arrays pointing into the holders' own storage.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "vqpkcs11/cryptoki.h"

namespace velkor {
namespace pkcs11 {

// X(enumerator, CKA_ name, holder kind, value enumeration or void)
#define VQ_PKCS11_ATTRIBUTES(X)                                          \
  X(Class, CKA_CLASS, Enum, ObjectClass)                                 \
  X(Token, CKA_TOKEN, Bool, void)                                        \
  X(Private, CKA_PRIVATE, Bool, void)                                    \
  X(Label, CKA_LABEL, String, void)                                      \
  X(Application, CKA_APPLICATION, String, void)                          \
  X(Value, CKA_VALUE, Buffer, void)                                      \
  X(ObjectId, CKA_OBJECT_ID, Buffer, void)                               \
  X(CertificateType, CKA_CERTIFICATE_TYPE, Enum, CertificateType)        \
  X(Issuer, CKA_ISSUER, Buffer, void)                                    \
  X(SerialNumber, CKA_SERIAL_NUMBER, Buffer, void)                       \
  X(Trusted, CKA_TRUSTED, Bool, void)                                    \
  X(CertificateCategory, CKA_CERTIFICATE_CATEGORY, Enum, CertificateCategory) \
  X(HashOfSubjectPublicKey, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Buffer, void) \
  X(HashOfIssuerPublicKey, CKA_HASH_OF_ISSUER_PUBLIC_KEY, Buffer, void)  \
  X(CheckValue, CKA_CHECK_VALUE, Buffer, void)                           \
  X(KeyType, CKA_KEY_TYPE, Enum, KeyType)                                \
  X(Subject, CKA_SUBJECT, Buffer, void)                                  \
  X(Id, CKA_ID, Buffer, void)                                            \
  X(Sensitive, CKA_SENSITIVE, Bool, void)                                \
  X(Encrypt, CKA_ENCRYPT, Bool, void)                                    \
  X(Decrypt, CKA_DECRYPT, Bool, void)                                    \
  X(Wrap, CKA_WRAP, Bool, void)                                          \
  X(Unwrap, CKA_UNWRAP, Bool, void)                                      \
  X(Sign, CKA_SIGN, Bool, void)                                          \
  X(SignRecover, CKA_SIGN_RECOVER, Bool, void)                           \
  X(Verify, CKA_VERIFY, Bool, void)                                      \
  X(VerifyRecover, CKA_VERIFY_RECOVER, Bool, void)                       \
  X(Derive, CKA_DERIVE, Bool, void)                                      \
  X(Modulus, CKA_MODULUS, Buffer, void)                                  \
  X(PublicExponent, CKA_PUBLIC_EXPONENT, Buffer, void)                   \
  X(PrivateExponent, CKA_PRIVATE_EXPONENT, Buffer, void)                 \
  X(Prime1, CKA_PRIME_1, Buffer, void)                                   \
  X(Prime2, CKA_PRIME_2, Buffer, void)                                   \
  X(Exponent1, CKA_EXPONENT_1, Buffer, void)                             \
  X(Exponent2, CKA_EXPONENT_2, Buffer, void)                             \
  X(Coefficient, CKA_COEFFICIENT, Buffer, void)                          \
  X(Extractable, CKA_EXTRACTABLE, Bool, void)                            \
  X(Local, CKA_LOCAL, Bool, void)                                        \
  X(NeverExtractable, CKA_NEVER_EXTRACTABLE, Bool, void)                 \
  X(AlwaysSensitive, CKA_ALWAYS_SENSITIVE, Bool, void)                   \
  X(Modifiable, CKA_MODIFIABLE, Bool, void)

// Attribute types; only those listed in VQ_PKCS11_ATTRIBUTES have a holder, any
// other CK_ATTRIBUTE_TYPE value may still be carried in this type.
enum class AttributeType : CK_ULONG {
// Each enumerator takes its CKA_ value, so a static_cast between AttributeType and
// CK_ATTRIBUTE_TYPE keeps the number unchanged in both directions.
#define VQ_PKCS11_ENUMERATOR(e, cka, kind, valueType) e = cka,
  VQ_PKCS11_ATTRIBUTES(VQ_PKCS11_ENUMERATOR)
#undef VQ_PKCS11_ENUMERATOR
};

enum class ObjectClass : CK_ULONG {
  Data = CKO_DATA,
  Certificate = CKO_CERTIFICATE,
  PublicKey = CKO_PUBLIC_KEY,
  PrivateKey = CKO_PRIVATE_KEY,
  SecretKey = CKO_SECRET_KEY,
};

enum class CertificateType : CK_ULONG {
  X509 = CKC_X_509,
  X509AttrCert = CKC_X_509_ATTR_CERT,
  Wtls = CKC_WTLS,
};

// Written as the numbers 0 to 3 rather than CK constants; a CertificateCategory holder passes them
// to the module unchanged as a CK_ULONG.
enum class CertificateCategory : CK_ULONG {
  Unspecified = 0,
  TokenUser = 1,
  Authority = 2,
  OtherEntity = 3,
};

enum class KeyType : CK_ULONG {
  Rsa = CKK_RSA,
  Dsa = CKK_DSA,
  Dh = CKK_DH,
  Ec = CKK_EC,
  GenericSecret = CKK_GENERIC_SECRET,
  Aes = CKK_AES,
  Gostr3410 = CKK_GOSTR3410,
  Gostr3411 = CKK_GOSTR3411,
  Gost28147 = CKK_GOST28147,
};

enum class UserType : CK_ULONG {
  So = CKU_SO,
  User = CKU_USER,
  ContextSpecific = CKU_CONTEXT_SPECIFIC,
};

// Type-erased attribute: Template stores holders only through this interface and reads type(),
// valuePtr() and valueLen() to build raw entries.
class Attribute {
 public:
  virtual ~Attribute() = default;
  virtual std::unique_ptr<Attribute> clone() const = 0;
  // Same type and equal value.
  virtual bool equal(const Attribute& other) const = 0;
  virtual AttributeType type() const = 0;
  virtual CK_ULONG valueLen() const = 0;
  // Non-const because the module may write the value through this pointer; the pointee lives as
  // long as the holder and its storage are neither destroyed nor reallocated.
  virtual void* valuePtr() = 0;

  // A zero-filled holder sized for `entry.ulValueLen`; the entry's value is not read.
  static std::unique_ptr<Attribute> create(const CK_ATTRIBUTE& entry);
};

namespace detail {

// CRTP base: Holder names the concrete derived class, so clone copies the whole derived object and
// equal matches only that same concrete class.
template <AttributeType T, class V, class Holder>
class AttributeValueHolder : public Attribute {
 public:
  explicit AttributeValueHolder(V value) : m_value(std::move(value)) {}

  const V& rawValue() const { return m_value; }

  AttributeType type() const override { return T; }
  std::unique_ptr<Attribute> clone() const override {
    return std::make_unique<Holder>(static_cast<const Holder&>(*this));
  }
  bool equal(const Attribute& other) const override {
    const auto* same = dynamic_cast<const Holder*>(&other);
    // Compares the stored raw values: CK_ULONG and CK_BBOOL by number, string and vector by length
    // and content.
    return same && other.type() == T && same->m_value == m_value;
  }

 protected:
  V m_value;
};

// Stores the enumeration as a CK_ULONG so the module reads and writes a full CK_ULONG; value()
// casts back, so a number the enumeration doesn't name comes back as an unnamed E value.
template <AttributeType T, class E>
class EnumAttribute : public AttributeValueHolder<T, CK_ULONG, EnumAttribute<T, E>> {
  using Base = AttributeValueHolder<T, CK_ULONG, EnumAttribute<T, E>>;

 public:
  explicit EnumAttribute(E value) : Base(static_cast<CK_ULONG>(value)) {}
  E value() const { return static_cast<E>(this->m_value); }
  CK_ULONG valueLen() const override { return sizeof(CK_ULONG); }
  // Points at the CK_ULONG member, not at an E, so the module's write has exactly the size
  // valueLen reports.
  void* valuePtr() override { return &this->m_value; }
};

template <AttributeType T>
class BoolAttribute : public AttributeValueHolder<T, CK_BBOOL, BoolAttribute<T>> {
  using Base = AttributeValueHolder<T, CK_BBOOL, BoolAttribute<T>>;

 public:
  // CK_BBOOL holder; value() treats any nonzero byte written by the module as true, so 0x02 gives
  // true.
  explicit BoolAttribute(bool value) : Base(value ? CK_TRUE : CK_FALSE) {}
  bool value() const { return this->m_value != CK_FALSE; }
  CK_ULONG valueLen() const override { return sizeof(CK_BBOOL); }
  void* valuePtr() override { return &this->m_value; }
};

template <AttributeType T>
class StringAttribute : public AttributeValueHolder<T, std::string, StringAttribute<T>> {
  using Base = AttributeValueHolder<T, std::string, StringAttribute<T>>;

 public:
  explicit StringAttribute(std::string value) : Base(std::move(value)) {}
  const std::string& value() const { return this->m_value; }
  // Byte count without the terminator; e.g. create with ulValueLen 5 gives five NUL characters and
  // valueLen 5.
  CK_ULONG valueLen() const override { return this->m_value.size(); }
  void* valuePtr() override { return this->m_value.data(); }
};

template <AttributeType T>
class BufferAttribute
    : public AttributeValueHolder<T, std::vector<unsigned char>, BufferAttribute<T>> {
  using Base = AttributeValueHolder<T, std::vector<unsigned char>, BufferAttribute<T>>;

 public:
  explicit BufferAttribute(std::vector<unsigned char> value) : Base(std::move(value)) {}
  const std::vector<unsigned char>& value() const { return this->m_value; }
  // An empty buffer gives length 0, and its data() may be null.
  CK_ULONG valueLen() const override { return this->m_value.size(); }
  void* valuePtr() override { return this->m_value.data(); }
};

// Left undefined, so Attr of a type not in VQ_PKCS11_ATTRIBUTES fails to compile.
template <AttributeType T>
struct HolderOf;

#define VQ_PKCS11_HOLDER_Enum(e, valueType) EnumAttribute<AttributeType::e, valueType>
#define VQ_PKCS11_HOLDER_Bool(e, valueType) BoolAttribute<AttributeType::e>
#define VQ_PKCS11_HOLDER_String(e, valueType) StringAttribute<AttributeType::e>
#define VQ_PKCS11_HOLDER_Buffer(e, valueType) BufferAttribute<AttributeType::e>
// Token-pastes the kind column onto VQ_PKCS11_HOLDER_; e.g. X(Token, CKA_TOKEN, Bool, void) maps
// HolderOf<AttributeType::Token> to BoolAttribute<AttributeType::Token>. The Bool, String and
// Buffer forms ignore valueType.
#define VQ_PKCS11_HOLDER_OF(e, cka, kind, valueType) \
  template <>                                        \
  struct HolderOf<AttributeType::e> {                \
    using type = VQ_PKCS11_HOLDER_##kind(e, valueType); \
  };
VQ_PKCS11_ATTRIBUTES(VQ_PKCS11_HOLDER_OF)
#undef VQ_PKCS11_HOLDER_OF
#undef VQ_PKCS11_HOLDER_Enum
#undef VQ_PKCS11_HOLDER_Bool
#undef VQ_PKCS11_HOLDER_String
#undef VQ_PKCS11_HOLDER_Buffer

}  // namespace detail

// The holder class of an attribute type, e.g. Attr<AttributeType::Id> for CKA_ID bytes.
template <AttributeType T>
using Attr = typename detail::HolderOf<T>::type;

// At most one attribute per type, iterated in ascending type order.
class Template {
 public:
  // Move-only: holders are owned through unique_ptr, and declaring the move operations suppresses
  // the copy operations.
  Template() = default;
  Template(Template&&) = default;
  Template& operator=(Template&&) = default;

  // {type, valuePtr(), valueLen()} per attribute in ascending type order; valid
  // while the template is neither changed nor destroyed.
  std::vector<CK_ATTRIBUTE> rawAttributes();

  // The held attribute of `type`, or null.
  Attribute* attribute(AttributeType type) const;

  // Adds a zero-filled holder for the entry unless its type is already held.
  void addUninitializedAttribute(const CK_ATTRIBUTE& entry);

  // Adds each holder in order unless its type is already held.
  template <class... Holders>
  void emplaceAttributes(Holders&&... holders) {
    (insert(std::make_unique<std::decay_t<Holders>>(std::forward<Holders>(holders))), ...);
  }

 private:
  void insert(std::unique_ptr<Attribute> attribute);

  // Ordered by AttributeType. This gives rawAttributes its ascending order and makes a second
  // insert of the same type a no-op.
  std::map<AttributeType, std::unique_ptr<Attribute>> m_attributes;
};

}  // namespace pkcs11
}  // namespace velkor
