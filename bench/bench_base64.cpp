// Base64 of 64 MiB: the plug-in's codec (decoding through OpenSSL's Base64 filter after
// its own alphabet check, encoding straight into the result) against OpenSSL's block
// functions in the reference child.
#if defined(VQ_BENCH_PKI)

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "Util.h"
#include "bench.h"

namespace {

constexpr size_t kSize = size_t{64} << 20;

std::vector<unsigned char> data() {
  std::vector<unsigned char> bytes(kSize);
  unsigned state = 12345;
  for (auto& b : bytes) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 16);
  return bytes;
}

std::string blockEncode(const std::vector<unsigned char>& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(),
                                                  static_cast<int>(bytes.size()))));
  return text;
}

double oursEncode() {
  const std::vector<unsigned char> bytes = data();
  return vqbench::mbps([&] { Base64::encode(bytes.data(), bytes.size()); }, kSize, 2.0);
}

double referenceEncode() {
  const std::vector<unsigned char> bytes = data();
  return vqbench::mbps([&] { blockEncode(bytes); }, kSize, 2.0);
}

double oursDecode() {
  const std::string text = blockEncode(data());
  return vqbench::mbps([&] { Base64::decode(text); }, kSize, 2.0);
}

double referenceDecode() {
  const std::string text = blockEncode(data());
  // Like the codec, each call makes a new buffer for its result.
  return vqbench::mbps(
      [&] {
        std::vector<unsigned char> out(text.size() / 4 * 3);
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
      },
      kSize, 2.0);
}

}  // namespace

VQ_BENCH(base64_encode_64m, "MB/s", oursEncode, referenceEncode);
VQ_BENCH(base64_decode_64m, "MB/s", oursDecode, referenceDecode);

#endif
