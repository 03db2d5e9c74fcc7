#pragma once
// The channels' Thrift protocol: JSON, with a byte out of range refused by an exception
// where the library's own reader aborts the process on an assertion.

#include <cstdint>

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/protocol/TProtocolException.h>

class ApiJsonProtocol : public apache::thrift::protocol::TJSONProtocol {
 public:
  using TJSONProtocol::TJSONProtocol;

  // Hides the base's readByte and skip from the templated processors; the virtual
  // entries cover callers through TProtocol.
  uint32_t readByte(int8_t& byte) {
    int16_t value = 0;
    const uint32_t result = readI16(value);
    if (value < -128 || value > 255)
      throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::INVALID_DATA,
                                                         "byte out of range");
    byte = static_cast<int8_t>(value);
    return result;
  }
  uint32_t skip(apache::thrift::protocol::TType type) { return apache::thrift::protocol::skip(*this, type); }

  uint32_t readByte_virt(int8_t& byte) override { return readByte(byte); }
  uint32_t skip_virt(apache::thrift::protocol::TType type) override { return skip(type); }
};
