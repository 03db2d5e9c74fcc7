// The driver's JSON against jsoncpp's own reader and compact writer, which define the line
// protocol: the same values (and value types) from the same texts, the same texts from the
// same values, the same refusals.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <random>

#include "fbjson.h"

namespace {

// jsoncpp's verdict: the value, or false when it refuses (or throws, past its depth limit).
bool reference(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder b;
  b["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::string referenceText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Equal values of equal types all the way down (jsoncpp's == does not tell 1 from 1u).
::testing::AssertionResult same(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type() || !(a == b))
    return ::testing::AssertionFailure() << referenceText(a) << " (type " << a.type() << ") vs "
                                         << referenceText(b) << " (type " << b.type() << ")";
  if (a.isArray())
    for (Json::ArrayIndex i = 0; i < a.size(); ++i)
      if (auto r = same(a[i], b[i]); !r) return r;
  if (a.isObject())
    for (const auto& k : a.getMemberNames())
      if (auto r = same(a[k], b[k]); !r) return r;
  return ::testing::AssertionSuccess();
}

void expectAsJsoncpp(const std::string& text) {
  SCOPED_TRACE(text.size() < 200 ? text : text.substr(0, 200) + "...");
  Json::Value want, got;
  const bool ok = reference(text, want);
  ASSERT_EQ(ok, fbjson::parse(text, got));
  if (ok) {
    EXPECT_TRUE(same(want, got));
    EXPECT_EQ(referenceText(want), fbjson::write(got));
  }
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, ReadsAsJsoncpp) {
  const std::string cases[] = {
      // Structure, white space, repeated names, what follows the value.
      R"({"id":1,"call":"sign","args":[1,"k","data",0,{"addSignTime":true}]})",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } }\n", R"({"a":1,"a":[2]})", R"({"a":{"x":1},"a":{"y":2}})", "[1,2]",
      "\"text\"", "null", "true", "false", "{}", "[]", R"({"a":1} x)", R"({"a":1}{)", "{} // c",
      R"({"a":1 /* c */,"b":2})", "\xEF\xBB\xBF{\"a\":1}",
      // Malformed.
      "", " ", "{", "}", R"({"a"})", R"({"a":})", R"({"a":1,})", "[1,]", "[,1]", R"({a:1})", R"({'a':1})",
      R"({"a":1 "b":2})", "[1 2]", "tru", "nul", "truex", "[true1]", R"({"a":"x)", "\"\\",
      // Numbers: int, beyond int64 (uint), beyond uint64 (double), fractions, exponents, forms
      // strict JSON refuses.
      "[0,-0,7,-7,2147483647,2147483648,-2147483649]",
      "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,123456789012345678901234567890]",
      "[3.9,-0.5,0.1,1e3,1E-3,2.5e+10,-0.0,1.7976931348623157e308,5e-324,1e400,-1e400,1e-400]", "[01]", "[-]",
      "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[0x10]", "[NaN]", "[Infinity]", "[-01]",
      // Strings: escapes, \u in the Basic Multilingual Plane, surrogate pairs, lone and
      // reversed surrogates, raw control characters and bytes, invalid UTF-8 kept as bytes.
      R"(["a\"b\\c\/d\b\f\n\r\t"])", R"(["\u0041\u00e9\u044f\u20AC\uffff\u0000"])",
      R"(["\ud83d\ude00","\uD834\uDD1E"])", R"(["\ud83d"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])",
      R"(["\ude00"])", R"(["\ude00\ud83d"])", R"(["\u12"])", R"(["\u12G4"])", R"(["\x"])", R"(["\'"])",
      "[\"tab\there\x01\x1f\"]", "[\"\xd0\xaf\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "[\"\xff\xfe\xc0\xaf\xed\xa0\x80\"]", R"({"k\u00e9y":1,"k\"":2})", std::string("[\"a\0b\"]", 7),
      // Nesting up to and past jsoncpp's limit.
      nested(150), nested(201), nested(999), nested(1000), nested(1001), nested(5000),
      "[" + nested(300) + ",{\"a\":" + nested(300) + "}]"};
  for (const auto& text : cases) expectAsJsoncpp(text);
}

TEST(Json, WritesAsJsoncpp) {
  Json::Value all;
  all["ints"].append(0);
  all["ints"].append(Json::Int64(-9223372036854775807LL - 1));
  all["ints"].append(Json::UInt64(18446744073709551615ULL));
  for (double d : {0.0, -0.0, 1.0, 0.1, 1e21, 1e-7, 123456789.125, 1.7976931348623157e308, 5e-324,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()})
    all["doubles"].append(d);
  all["empty"]["array"] = Json::Value(Json::arrayValue);
  all["empty"]["object"] = Json::Value(Json::objectValue);
  all["empty"]["string"] = "";
  // Names sort as bytes; a name may hold any byte.
  all["B"] = 1;
  all["a"] = 2;
  all[std::string("n\0\x80\"", 4)] = 3;
  all["nested"].append(Json::Value(Json::arrayValue)).append(Json::Value()).append(true);
  for (const std::string& s : std::initializer_list<std::string>{
           "plain", "\"\\/\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
           "\xd0\xaf\xe2\x82\xac\xf0\x9f\x98\x80",  // two, three and four bytes
           "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xf8\x80\xff", "cut \xe2\x82", "cut \xf0\x9f\x98",
           "lone \x80\xbf", "\xc3(\xe2(\xa1"})
    all["strings"].append(s);
  EXPECT_EQ(referenceText(all), fbjson::write(all));
}

// Random texts built from JSON's pieces and noise, and random byte strings written out:
// what a table of cases cannot think of.
TEST(Json, RandomTextsAndStringsAsJsoncpp) {
  std::mt19937 rng(20261216);
  const std::string pieces[] = {
      "{",       "}",       "[",   "]",    ",",     ":", " ",  "\"", "\"a\"", "\"\\u00e9\"", "\\",
      "\\ud83d", "\\ude00", "\\n", "1",    "-",     "0", ".5", "e3", "true",  "null",        "\xe2\x82\xac",
      "\xff",    "/*",      "*/",  "\x01", "\"k\":"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(1, 24);
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    for (std::size_t n = len(rng); n; --n) text += pieces[pick(rng)];
    expectAsJsoncpp(text);
    if (HasFatalFailure()) return;
  }
  std::uniform_int_distribution<int> byte(0, 255), size(0, 40);
  for (int i = 0; i < 10000; ++i) {
    std::string s;
    for (int n = size(rng); n; --n) s += static_cast<char>(byte(rng));
    const Json::Value v(s);
    ASSERT_EQ(referenceText(v), fbjson::write(v)) << i;
    Json::Value back;
    ASSERT_TRUE(fbjson::parse(fbjson::write(v), back));
    Json::Value want;
    ASSERT_TRUE(reference(referenceText(v), want));
    ASSERT_TRUE(same(want, back)) << i;
  }
}

// A megabyte string with escapes spread through it, both ways.
TEST(Json, LargeStrings) {
  std::string s(1 << 20, 'x');
  for (std::size_t i = 0; i < s.size(); i += 64) s[i] = '\n';
  s[s.size() / 2] = '"';
  Json::Value v;
  v["data"] = s;
  const std::string text = fbjson::write(v);
  EXPECT_EQ(referenceText(v), text);
  Json::Value back;
  ASSERT_TRUE(fbjson::parse(text, back));
  EXPECT_EQ(s, back["data"].asString());
}

}  // namespace
