// The walkthrough of platform/firebreath/examples/walkthrough.jsonl, line by line through
// fbdriver on a fresh software token, with the outcome each call must have.
//
// Texts of the form {{...}} in the walkthrough's arguments are filled in before a line is
// sent: {{N}} is what call N resolved with, {{issue N}} the test authority's certificate for
// the request call N made, {{reply N}} the time-stamp authority's answer to the time-stamp
// request of call N, {{ca}} and {{tsaCa}} the two authorities' root certificates and {{tsa}}
// the time-stamp authority's address.
#include <regex>
#include <set>

#include "fbdriver_env.h"
#include "tsa.h"

namespace {

using namespace vqtest;

// Outcome of a walkthrough line: resolved (code 0), or rejected with the code; `value`, when
// given, is what it resolves with, with the walkthrough's placeholders.
struct Outcome {
  int id;
  int code;
  const char* value;
};

const Outcome kOutcomes[] = {
    {1, 0, nullptr},  // the members, in registration order
    {2, 0, nullptr},  // tokenMonitor
    {3, 0, "[1]"},    // enumerateDevices
    {4, 0, R"("Velkor Sigma 3.0")"},
    {5, 0, nullptr},  // serial
    {6, 0, R"("Velkor Sigma")"},
    {7, 0, R"("Velkor Sigma 3.0")"},
    {8, 0, "1"},
    {9, 17, nullptr},  // a wrong PIN
    {10, 0, "17"},     // errorCodes.PIN_INCORRECT
    {11, 0, nullptr},
    {12, 0, "true"},   // logged in
    {13, 0, nullptr},  // changePin
    {14, 0, nullptr},
    {15, 0, nullptr},  // unblockUserPin
    {16, 0, nullptr},
    {17, 0, nullptr},  // savePin
    {18, 0, "true"},   // removePin, which also logs this page out
    {19, 0, nullptr},
    {20, 0, nullptr},  // generateKeyPair
    {21, 0, nullptr},
    {22, 0, R"(["{{20}}"])"},
    {23, 0, "2"},  // PUBLIC_KEY_ALGORITHM_GOST3410_2012_256
    {24, 0, nullptr},
    {25, 0, R"("Walkthrough key")"},
    {26, 0, nullptr},  // the peer's public key
    {27, 0, "false"},
    {28, 0, nullptr},  // createPkcs10
    {29, 0, nullptr},  // importCertificate
    {30, 0, R"(["{{29}}"])"},
    {31, 0, nullptr},
    {32, 0, nullptr},
    {33, 0, nullptr},
    {34, 0, R"("Walkthrough certificate")"},
    {35, 0, nullptr},
    {36, 0, nullptr},
    {37, 0, R"("{{20}}")"},
    {38, 0, nullptr},  // sign
    {39, 0, "true"},   // verify
    {40, 0, nullptr},  // detached, with a time stamp
    {41, 0, "true"},
    {42, 0, nullptr},  // cmsEncrypt
    {43, 0, R"("Hello, world!")"},
    {44, 0, nullptr},  // derive
    {45, 0,            // digest: Streebog-256 of "abc"
     R"("4e:29:19:cf:13:7e:d4:1e:c4:fb:62:70:c6:18:26:cc:4f:ff:b6:60:34:1e:0a:f3:68:8c:d0:62:6d:23:b4:81")"},
    {46, 0, nullptr},  // rawSign
    {47, 0, nullptr},  // authenticate
    {48, 0, nullptr},  // createTsRequest
    {49, 0, "true"},   // verifyTsResponse
    {50, 0, nullptr},  // getJournal
    {51, 0, R"("notes")"},
    {52, 0, R"(["notes"])"},
    {53, 0, "false"},
    {54, 0, R"("SGVsbG8sIHdvcmxkIQ==")"},
    {55, 0, nullptr},
    {56, 0, nullptr},    // enumerateStoreCertificates
    {57, 22, nullptr},   // not in the system's store
    {58, 214, nullptr},  // no fingerprints on this platform
    {59, 214, nullptr},
    {60, 214, nullptr},
    {61, 0, nullptr},
    {62, 0, nullptr},
    {63, 0, nullptr},
    {64, 0, nullptr},
    {65, 0, nullptr},  // formatToken
    {66, 0, "[1]"},
    {67, 0, nullptr},  // the user PIN the format set
    {68, 0, "[]"},     // an empty token
    {69, 0, nullptr},
};

// The test authority, the time-stamp authority and what they make.
class Peers {
 public:
  Peers() {
    GostOracle::run({"req", "-x509", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes", "-subj",
                     "/CN=Walkthrough CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign", "-days", "2", "-keyout", m_dir.file("ca.key"),
                     "-out", m_dir.file("ca.pem")});
  }
  std::string ca() const { return text(m_dir.read("ca.pem")); }
  std::string tsaCa() const { return m_tsa.file("gost_ca.pem"); }
  std::string tsaUrl() const { return m_tsa.url("gost"); }
  // The authority's certificate for a PEM request, with the request's extensions.
  std::string issue(const std::string& request) {
    m_dir.write("req.pem", bytes(request));
    return text(GostOracle::run({"x509", "-req", "-in", m_dir.file("req.pem"), "-CA", m_dir.file("ca.pem"),
                                 "-CAkey", m_dir.file("ca.key"), "-set_serial", std::to_string(++m_serial),
                                 "-days", "2", "-copy_extensions", "copy"}));
  }
  // `openssl ts -reply` of the GOST time-stamp authority to a Base64 request, in Base64.
  std::string reply(const std::string& request) {
    m_dir.write("q.tsq", runProcess({"openssl", "base64", "-d", "-A"}, bytes(request)).out);
    const ProcResult r =
        m_tsa.openssl({"ts", "-reply", "-queryfile", m_dir.file("q.tsq"), "-section", "tsa_gost"});
    if (!r.ok()) throw std::runtime_error(r.err);
    return text(runProcess({"openssl", "base64", "-A"}, r.out).out);
  }

 private:
  TempDir m_dir;
  TsaServer m_tsa;
  int m_serial = 1;
};

// Fills the placeholders of a value: a text that is only a placeholder becomes the value it
// names; placeholders inside a longer text are replaced by their text.
class Filler {
 public:
  Filler(Peers& peers, const std::map<int, Json::Value>& results) : m_peers(peers), m_results(results) {}

  Json::Value fill(const Json::Value& v) {
    if (v.isArray() || v.isObject()) {
      Json::Value out = v;
      for (auto it = out.begin(); it != out.end(); ++it) *it = fill(*it);
      return out;
    }
    if (!v.isString()) return v;
    const std::string s = v.asString();
    static const std::regex placeholder(R"(\{\{([a-zA-Z]*) ?([0-9]*)\}\})");
    std::smatch m;
    if (std::regex_match(s, m, placeholder)) return named(m[1], m[2]);
    std::string out;
    auto from = s.cbegin();
    for (std::sregex_iterator it(s.begin(), s.end(), placeholder), end; it != end; ++it) {
      out.append(from, (*it)[0].first);
      const Json::Value value = named((*it)[1], (*it)[2]);
      out += value.isString() ? value.asString() : line(value);
      from = (*it)[0].second;
    }
    return out.append(from, s.cend());
  }

  std::vector<std::string> missing;  // placeholders that could not be filled since the last look

 private:
  Json::Value named(const std::string& name, const std::string& number) {
    if (name == "ca") return m_peers.ca();
    if (name == "tsaCa") return m_peers.tsaCa();
    if (name == "tsa") return m_peers.tsaUrl();
    const auto found = number.empty() ? m_results.end() : m_results.find(std::stoi(number));
    // A value that cannot be made fails the line; the walkthrough goes on without it.
    if (found == m_results.end()) {
      missing.push_back("{{" + name + (name.empty() ? "" : " ") + number + "}}");
      return "";
    }
    if (name.empty()) return found->second;
    try {
      if (name == "issue") return m_peers.issue(found->second.asString());
      if (name == "reply") return m_peers.reply(found->second.asString());
    } catch (const std::exception& e) {
      missing.push_back("{{" + name + " " + number + "}}: " + e.what());
      return "";
    }
    missing.push_back("{{" + name + "}} is unknown");
    return "";
  }

  Peers& m_peers;
  const std::map<int, Json::Value>& m_results;
};

TEST(Walkthrough, EveryMethodOnAFreshTokenHasItsOutcome) {
  if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
  std::ifstream file(WALKTHROUGH_PATH);
  ASSERT_TRUE(file) << WALKTHROUGH_PATH;
  std::vector<Json::Value> requests;
  for (std::string l; std::getline(file, l);)
    if (!l.empty()) requests.push_back(parse(l));

  Peers peers;
  Stand stand;
  Driver d(stand);
  std::map<int, Json::Value> results;  // what each call resolved with
  std::map<int, Json::Value> answers;  // the driver's answer line of each id
  std::set<int> unfilled;              // ids sent without some of their values
  Filler filler(peers, results);
  std::set<std::string> called;
  for (Json::Value request : requests) {
    const int id = request["id"].asInt();
    SCOPED_TRACE("walkthrough id " + std::to_string(id));
    if (request.isMember("args")) request["args"] = filler.fill(request["args"]);
    if (!filler.missing.empty()) {
      ADD_FAILURE() << "without " << ::testing::PrintToString(filler.missing);
      filler.missing.clear();
      unfilled.insert(id);
    }
    if (request.isMember("call")) called.insert(request["call"].asString());
    if (!request.isMember("id")) {
      d.send(line(request));
      continue;
    }
    const Json::Value answer = d.ask(line(request));
    ASSERT_FALSE(answer.isNull()) << "no answer";
    answers[id] = answer;
    if (answer.isMember("resolved")) results[id] = answer["resolved"];
    if (answer.isMember("value")) results[id] = answer["value"];
  }
  EXPECT_EQ(0, d.finish());

  std::set<int> listed;
  for (const Outcome& o : kOutcomes) {
    SCOPED_TRACE("walkthrough id " + std::to_string(o.id));
    listed.insert(o.id);
    ASSERT_TRUE(answers.count(o.id)) << "not in the walkthrough";
    if (unfilled.count(o.id)) continue;
    const Json::Value& answer = answers[o.id];
    if (o.code != 0) {
      EXPECT_EQ(o.code, answer["rejected"]["message"].asInt()) << line(answer);
      continue;
    }
    if (!results.count(o.id)) {
      ADD_FAILURE() << line(answer);
      continue;
    }
    if (o.value) {
      const Json::Value expected = filler.fill(parse(o.value));
      if (filler.missing.empty()) {
        EXPECT_EQ(expected, results[o.id]);
      }
      filler.missing.clear();
    }
  }
  for (const auto& a : answers) EXPECT_TRUE(listed.count(a.first)) << "id " << a.first << " has no outcome";

  // Every method of the script object is called.
  std::set<std::string> methods;
  for (const auto& m : results[1])
    if (m["kind"] == "method") methods.insert(m["name"].asString());
  EXPECT_EQ(53u, methods.size());
  EXPECT_EQ(methods, called);
}

}  // namespace
