#include "Util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

std::string getInfoString(const unsigned char* text) {
  return std::string(reinterpret_cast<const char*>(text));
}

namespace {

// The alphabet's members; '=' is checked apart, only at the end.
struct Base64Alphabet {
  bool member[256] = {};
  Base64Alphabet() {
    for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
      member[static_cast<unsigned char>(c)] = true;
  }
};
const Base64Alphabet kBase64Alphabet;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

}  // namespace

bool Base64::isBase64Encoded(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t end = text.size();
  // Whole text of "^[A-Za-z0-9+/]*={0,2}$", checked by hand: a matcher's stack grows
  // with the text, and the texts reach tens of megabytes.
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  for (size_t i = 0; i < end; ++i)
    if (!kBase64Alphabet.member[static_cast<unsigned char>(text[i])]) return false;
  return true;
}

std::string Base64::encode(const unsigned char* data, size_t size) {
  // A whole number of groups at a time through a small buffer appended to the reserved
  // result: the Base64 filter over a growing memory sink runs at a fraction of this
  // speed on large data, and a result sized up front would be zero-filled first.
  constexpr size_t kChunk = 3 * 4096;
  unsigned char encoded[kChunk / 3 * 4 + 1];
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (size_t done = 0; done < size; done += kChunk) {
    const size_t step = std::min(kChunk, size - done);
    const int length = EVP_EncodeBlock(encoded, data + done, static_cast<int>(step));
    if (length < 0) throw Base64EncodeException();
    text.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
  }
  return text;
}

template <class Container>
Container Base64::decode(const std::string& input) {
  // A copy only when there are line feeds to drop: texts reach tens of megabytes.
  std::string withoutLineFeeds;
  const size_t lineFeed = input.find('\n');
  if (lineFeed != std::string::npos) {
    withoutLineFeeds.reserve(input.size());
    std::remove_copy(input.begin(), input.end(), std::back_inserter(withoutLineFeeds), '\n');
  }
  const std::string& text = lineFeed == std::string::npos ? input : withoutLineFeeds;
  if (!isBase64Encoded(text))
    BOOST_THROW_EXCEPTION(Base64DecodeException(("Invalid base64 data: " + text).c_str()));
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    BOOST_THROW_EXCEPTION(Base64DecodeException());
  if (text.empty()) return Container();
  // The text is checked above, so one block decode takes it whole: the Base64 filter reads
  // megabyte texts at a fraction of this speed.
  Container bytes(text.size() / 4 * 3);
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) BOOST_THROW_EXCEPTION(Base64DecodeException());
  // The block decode counts padding as zero bytes.
  const size_t padding = text.size() - text.find_last_not_of('=') - 1;
  bytes.resize(static_cast<size_t>(decoded) - std::min(padding, static_cast<size_t>(decoded)));
  if (bytes.empty()) BOOST_THROW_EXCEPTION(Base64DecodeException());
  return bytes;
}
template std::vector<unsigned char> Base64::decode<std::vector<unsigned char>>(const std::string&);

X509_EXTENSION* createX509Extension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value) {
  const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(oid.c_str(), 0),
                                                                         ASN1_OBJECT_free);
  if (!object) BOOST_THROW_EXCEPTION(OpensslException());
  const std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(ASN1_OCTET_STRING_new(),
                                                                                   ASN1_OCTET_STRING_free);
  if (!data || ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1)
    BOOST_THROW_EXCEPTION(OpensslException());
  X509_EXTENSION* extension =
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, data.get());
  if (!extension) BOOST_THROW_EXCEPTION(OpensslException());
  return extension;
}

CMS_ContentInfo* getCmsContentInfo(const std::string& text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    BOOST_THROW_EXCEPTION(BadParamsException());
  // Without a PEM boundary anywhere the PEM reader would only scan the whole text line by line.
  if (text.find("-----BEGIN") != std::string::npos) {
    const BioPtr source(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free_all);
    if (!source) BOOST_THROW_EXCEPTION(OpensslException());
    if (CMS_ContentInfo* cms = PEM_read_bio_CMS(source.get(), nullptr, nullptr, nullptr)) return cms;
    ERR_clear_error();
  }
  const std::vector<unsigned char> der = Base64::decode(text);
  const unsigned char* in = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size()));
  if (!cms) BOOST_THROW_EXCEPTION(OpensslException());
  return cms;
}
