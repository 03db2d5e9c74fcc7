#include "fbjson.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fbjson {
namespace {

// Deeper texts go to jsoncpp, whose own limit then applies.
constexpr int kMaxDepth = 200;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(unsigned cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict JSON into jsoncpp values of the types jsoncpp's reader gives them. False for
// anything it does not take on itself, malformed or not: the caller asks jsoncpp then.
class Reader {
 public:
  Reader(const char* begin, const char* end) : m_p(begin), m_end(end) {}

  bool document(Json::Value& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return m_p == m_end;
  }

 private:
  void skipSpace() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0) return false;
    m_p += n;
    return true;
  }

  bool value(Json::Value& out, int depth) {
    if (m_p == m_end) return false;
    switch (*m_p) {
      case '{':
        return depth < kMaxDepth && object(out, depth + 1);
      case '[':
        return depth < kMaxDepth && array(out, depth + 1);
      case '"': {
        const char *b, *e;
        if (!string(b, e)) return false;
        out = Json::Value(b, e);
        return true;
      }
      case 't':
        out = true;
        return literal("true", 4);
      case 'f':
        out = false;
        return literal("false", 5);
      case 'n':
        out = Json::Value();
        return literal("null", 4);
      default:
        return number(out);
    }
  }

  bool object(Json::Value& out, int depth) {
    ++m_p;
    out = Json::Value(Json::objectValue);
    skipSpace();
    if (m_p != m_end && *m_p == '}') {
      ++m_p;
      return true;
    }
    for (;;) {
      const char *b, *e;
      if (m_p == m_end || *m_p != '"' || !string(b, e)) return false;
      // A repeated name takes the last value, as jsoncpp's does.
      Json::Value* slot = out.demand(b, e);
      skipSpace();
      if (m_p == m_end || *m_p != ':') return false;
      ++m_p;
      skipSpace();
      if (!value(*slot, depth)) return false;
      skipSpace();
      if (m_p == m_end) return false;
      if (*m_p == '}') {
        ++m_p;
        return true;
      }
      if (*m_p != ',') return false;
      ++m_p;
      skipSpace();
    }
  }

  bool array(Json::Value& out, int depth) {
    ++m_p;
    out = Json::Value(Json::arrayValue);
    skipSpace();
    if (m_p != m_end && *m_p == ']') {
      ++m_p;
      return true;
    }
    for (;;) {
      if (!value(out.append(Json::Value()), depth)) return false;
      skipSpace();
      if (m_p == m_end) return false;
      if (*m_p == ']') {
        ++m_p;
        return true;
      }
      if (*m_p != ',') return false;
      ++m_p;
      skipSpace();
    }
  }

  // The text of a string at m_p: a span of the input when it has no escapes, else of the
  // decoded copy (valid until the next string).
  bool string(const char*& b, const char*& e) {
    const char* p = m_p + 1;
    const char* quote = static_cast<const char*>(std::memchr(p, '"', m_end - p));
    if (!quote) return false;
    const char* esc = static_cast<const char*>(std::memchr(p, '\\', quote - p));
    if (!esc) {
      b = p;
      e = quote;
      m_p = quote + 1;
      return true;
    }
    std::string& s = m_decoded;
    s.clear();
    for (;;) {
      s.append(p, esc);
      p = esc + 1;
      if (p == m_end) return false;
      switch (*p++) {
        case '"':
          s += '"';
          break;
        case '\\':
          s += '\\';
          break;
        case '/':
          s += '/';
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u':
          if (!unicode(p, s)) return false;
          break;
        default:
          return false;
      }
      // The closing quote found before stays valid unless the escape was that quote.
      if (p > quote) {
        quote = static_cast<const char*>(std::memchr(p, '"', m_end - p));
        if (!quote) return false;
      }
      esc = static_cast<const char*>(std::memchr(p, '\\', quote - p));
      if (!esc) break;
    }
    s.append(p, quote);
    m_p = quote + 1;
    b = s.data();
    e = s.data() + s.size();
    return true;
  }

  bool hex4(const char*& p, unsigned& out) const {
    if (m_end - p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(*p++);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  // A \u escape after its "\u"; only whole surrogate pairs are taken here.
  bool unicode(const char*& p, std::string& s) const {
    unsigned cp;
    if (!hex4(p, cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low;
      if (m_end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
      p += 2;
      if (!hex4(p, low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
    }
    appendUtf8(cp, s);
    return true;
  }

  bool number(Json::Value& out) {
    const char* start = m_p;
    const char* p = m_p;
    const bool negative = p != m_end && *p == '-';
    if (negative) ++p;
    const char* digits = p;
    while (p != m_end && isDigit(*p)) ++p;
    const char* intEnd = p;
    if (intEnd == digits || (*digits == '0' && intEnd - digits > 1)) return false;
    bool integral = true;
    if (p != m_end && *p == '.') {
      integral = false;
      const char* f = ++p;
      while (p != m_end && isDigit(*p)) ++p;
      if (p == f) return false;
    }
    if (p != m_end && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p != m_end && (*p == '+' || *p == '-')) ++p;
      const char* x = p;
      while (p != m_end && isDigit(*p)) ++p;
      if (p == x) return false;
    }
    m_p = p;
    if (integral) {
      std::uint64_t v = 0;
      const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : UINT64_MAX;
      for (const char* d = digits; d != intEnd; ++d) {
        const unsigned digit = static_cast<unsigned>(*d - '0');
        if (v > (limit - digit) / 10) return false;  // jsoncpp makes it a double
        v = v * 10 + digit;
      }
      if (negative)
        out = v == 0 ? Json::Int64(0) : -static_cast<Json::Int64>(v - 1) - 1;
      else if (v <= static_cast<std::uint64_t>(INT64_MAX))
        out = static_cast<Json::Int64>(v);
      else
        out = static_cast<Json::UInt64>(v);
      return true;
    }
    char buf[64];
    const std::size_t n = static_cast<std::size_t>(p - start);
    if (n >= sizeof buf) return false;
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    char* used = nullptr;
    errno = 0;
    const double d = std::strtod(buf, &used);
    if (errno == ERANGE || used != buf + n) return false;
    out = d;
    return true;
  }

  const char* m_p;
  const char* m_end;
  std::string m_decoded;
};

bool parseWithJsoncpp(const char* begin, const char* end, Json::Value& out) {
  Json::CharReaderBuilder b;
  // Comments are read but not kept: a written value carries none.
  b["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  try {
    return reader->parse(begin, end, &out, &errors);
  } catch (const std::exception&) {
    return false;  // nested deeper than its stack limit
  }
}

// The code point of the UTF-8 sequence at p, as jsoncpp's writer decodes it: the lead byte
// alone decides the length, an overlong form, a surrogate or a cut sequence is U+FFFD; p is
// left on the sequence's last byte.
unsigned codePoint(const char*& p, const char* e) {
  const unsigned first = static_cast<unsigned char>(*p);
  const auto next = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])) & 0x3F; };
  constexpr unsigned kReplacement = 0xFFFD;
  if (first < 0xE0) {
    if (e - p < 2) return kReplacement;
    const unsigned cp = ((first & 0x1F) << 6) | next(1);
    p += 1;
    return cp < 0x80 ? kReplacement : cp;
  }
  if (first < 0xF0) {
    if (e - p < 3) return kReplacement;
    const unsigned cp = ((first & 0x0F) << 12) | (next(1) << 6) | next(2);
    p += 2;
    if (cp >= 0xD800 && cp <= 0xDFFF) return kReplacement;
    return cp < 0x800 ? kReplacement : cp;
  }
  if (first < 0xF8) {
    if (e - p < 4) return kReplacement;
    const unsigned cp = ((first & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
    p += 3;
    return cp < 0x10000 ? kReplacement : cp;
  }
  return kReplacement;
}

void appendEscape(unsigned unit, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\',
                        'u',
                        kHex[(unit >> 12) & 0xF],
                        kHex[(unit >> 8) & 0xF],
                        kHex[(unit >> 4) & 0xF],
                        kHex[unit & 0xF]};
  out.append(text, 6);
}

// True when one of eight bytes is a control character, '"', '\\' or not ASCII.
bool needsEscape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto hasZero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ ('"' * kOnes)) |
          hasZero(w ^ ('\\' * kOnes))) != 0;
}

void writeString(const char* s, const char* e, std::string& out) {
  out.reserve(out.size() + static_cast<std::size_t>(e - s) + 2);
  out += '"';
  const char* run = s;
  for (const char* p = s; p != e; ++p) {
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (needsEscape(w)) break;
      p += 8;
    }
    if (p == e) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        unsigned cp = c < 0x80 ? c : codePoint(p, e);
        if (cp >= 0x20 && cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          appendEscape(cp, out);
        } else {
          // Code points past U+10FFFF lose their top bit, as jsoncpp writes them.
          cp -= 0x10000;
          appendEscape(0xD800 + ((cp >> 10) & 0x3FF), out);
          appendEscape(0xDC00 + (cp & 0x3FF), out);
        }
      }
    }
    run = p + 1;
  }
  out.append(run, e);
  out += '"';
}

void writeDouble(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "null";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-1e+9999" : "1e+9999";
    return;
  }
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", d);
  out.append(buf, static_cast<std::size_t>(n));
  // A whole number keeps the mark of a double.
  if (!std::memchr(buf, '.', n) && !std::memchr(buf, 'e', n)) out += ".0";
}

}  // namespace

bool parse(const char* begin, const char* end, Json::Value& out) {
  if (Reader(begin, end).document(out)) return true;
  out = Json::Value();
  return parseWithJsoncpp(begin, end, out);
}

void write(const Json::Value& v, std::string& out) {
  switch (v.type()) {
    case Json::nullValue:
      out += "null";
      break;
    case Json::booleanValue:
      out += v.asBool() ? "true" : "false";
      break;
    case Json::intValue:
      out += std::to_string(v.asLargestInt());
      break;
    case Json::uintValue:
      out += std::to_string(v.asLargestUInt());
      break;
    case Json::realValue:
      writeDouble(v.asDouble(), out);
      break;
    case Json::stringValue: {
      const char *b, *e;
      if (v.getString(&b, &e)) writeString(b, e, out);
      break;
    }
    case Json::arrayValue: {
      out += '[';
      const Json::ArrayIndex n = v.size();
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        if (i) out += ',';
        write(v[i], out);
      }
      out += ']';
      break;
    }
    case Json::objectValue: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const char* nameEnd = nullptr;
        const char* name = it.memberName(&nameEnd);
        writeString(name, nameEnd, out);
        out += ':';
        write(*it, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace fbjson
