/*
 * Converts raw CK_ATTRIBUTE entries into attribute holders, and a Template's holders back into raw
 * entries. Attribute::create maps an entry's type to its holder class through the
 * VQ_PKCS11_ATTRIBUTES switch. It then picks a makeHolder overload by passing a null pointer of
 * that class as a tag.
 */
#include "Attributes.h"

namespace velkor {
namespace pkcs11 {

namespace {

// Scalar kinds must arrive with exactly their value size; e.g. an Enum entry with ulValueLen 4
// where CK_ULONG is 8 bytes throws WrongAttributeLengthException.
template <AttributeType T, class E>
std::unique_ptr<Attribute> makeHolder(const CK_ATTRIBUTE& entry, detail::EnumAttribute<T, E>*) {
  if (entry.ulValueLen != sizeof(CK_ULONG)) throw WrongAttributeLengthException();
  return std::make_unique<detail::EnumAttribute<T, E>>(E{});
}

template <AttributeType T>
std::unique_ptr<Attribute> makeHolder(const CK_ATTRIBUTE& entry, detail::BoolAttribute<T>*) {
  if (entry.ulValueLen != sizeof(CK_BBOOL)) throw WrongAttributeLengthException();
  return std::make_unique<detail::BoolAttribute<T>>(false);
}

// Variable-length kinds accept any ulValueLen, including 0, and are sized to it.
template <AttributeType T>
std::unique_ptr<Attribute> makeHolder(const CK_ATTRIBUTE& entry, detail::StringAttribute<T>*) {
  return std::make_unique<detail::StringAttribute<T>>(std::string(entry.ulValueLen, '\0'));
}

template <AttributeType T>
std::unique_ptr<Attribute> makeHolder(const CK_ATTRIBUTE& entry, detail::BufferAttribute<T>*) {
  return std::make_unique<detail::BufferAttribute<T>>(
      std::vector<unsigned char>(entry.ulValueLen, 0));
}

}  // namespace

std::unique_ptr<Attribute> Attribute::create(const CK_ATTRIBUTE& entry) {
  switch (static_cast<AttributeType>(entry.type)) {
#define VQ_PKCS11_CREATE_CASE(e, cka, kind, valueType) \
  case AttributeType::e:                               \
    return makeHolder(entry, static_cast<Attr<AttributeType::e>*>(nullptr));
    VQ_PKCS11_ATTRIBUTES(VQ_PKCS11_CREATE_CASE)
#undef VQ_PKCS11_CREATE_CASE
  }
  // Reached only for a type outside the list, since every case returns.
  throw WrongAttributeTypeException(static_cast<AttributeType>(entry.type));
}

std::vector<CK_ATTRIBUTE> Template::rawAttributes() {
  std::vector<CK_ATTRIBUTE> raw;
  raw.reserve(m_attributes.size());
  // Each pValue points into its holder, so the module's writes land in the template itself.
  for (auto& [type, attribute] : m_attributes)
    raw.push_back({static_cast<CK_ATTRIBUTE_TYPE>(type), attribute->valuePtr(), attribute->valueLen()});
  return raw;
}

Attribute* Template::attribute(AttributeType type) const {
  auto it = m_attributes.find(type);
  return it == m_attributes.end() ? nullptr : it->second.get();
}

void Template::addUninitializedAttribute(const CK_ATTRIBUTE& entry) {
  insert(Attribute::create(entry));
}

void Template::insert(std::unique_ptr<Attribute> attribute) {
  const AttributeType type = attribute->type();
  // emplace keeps an existing entry of the same type; in that case the new holder is destroyed on
  // return.
  m_attributes.emplace(type, std::move(attribute));
}

}  // namespace pkcs11
}  // namespace velkor
