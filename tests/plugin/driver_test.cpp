// VelkorPlugin.so through fbdriver: its vocabulary, argument conversion, instances and
// the shared context.
#include "fbdriver_env.h"

namespace {

using namespace vqtest;

// The answer of a call that reached the token context before any device was listed.
Json::Value noDevice() {
  // Built fresh on each call and compared whole against the "rejected" member, so an extra or
  // missing key, or a different code, fails the comparison.
  Json::Value e;
  e["error"] = "Could not execute command";
  e["message"] = 3;
  e["description"] = "No device has been found";
  return e;
}

// The members answer is pinned as three leading members, then 95 read-only constants at indexes 3
// to 97, then 52 methods at 98 to 149, so any change in registration order or count shows here.
TEST(Driver, VocabularyInRegistrationOrder) {
  Stand stand;
  Driver d(stand);
  Json::Value members = d.ask(R"({"id":1,"members":true})")["value"];
  ASSERT_EQ(150u, members.size());
  EXPECT_EQ("tokenMonitor", members[0]["name"].asString());
  EXPECT_EQ("version", members[1]["name"].asString());
  EXPECT_EQ("errorCodes", members[2]["name"].asString());
  std::vector<std::pair<std::string, Json::Value>> constants;
  // A constant's index in `constants` is its member index minus 3. For example,
  // at("KEY_SPEC_SIGN_AND_EXCHANGE") == 94 puts it at member 97, the last attribute.
  for (Json::ArrayIndex i = 3; i < 98; ++i) {
    ASSERT_EQ("attribute", members[i]["kind"].asString()) << i;
    EXPECT_TRUE(members[i]["readOnly"].asBool());
    std::string name = members[i]["name"].asString(), type = members[i]["type"].asString();
    // rfind(prefix, 0) == 0 only matches at position 0, so it is a starts-with test. Constants
    // with these three prefixes are typed int, and every other constant is unsigned long.
    bool intGroup = name.rfind("CERT_CATEGORY_", 0) == 0 || name.rfind("CERT_INFO_", 0) == 0 ||
                    name.rfind("DATA_FORMAT_", 0) == 0;
    EXPECT_EQ(intGroup ? "int" : "unsigned long", type) << name;
    constants.emplace_back(name, members[i]["value"]);
  }
  for (Json::ArrayIndex i = 98; i < 150; ++i) EXPECT_EQ("method", members[i]["kind"].asString());
  EXPECT_EQ("authenticate", members[98]["name"].asString());
  EXPECT_EQ("stopLoginBio", members[149]["name"].asString());
  // Answers constants.size() for an absent name. constants.at then throws std::out_of_range, which
  // gtest reports as a test failure instead of reading past the end.
  auto at = [&](const std::string& name) {
    for (size_t i = 0; i < constants.size(); ++i)
      if (constants[i].first == name) return i;
    return constants.size();
  };
  EXPECT_EQ(0u, at("CERT_CATEGORY_UNSPEC"));
  EXPECT_EQ(94u, at("KEY_SPEC_SIGN_AND_EXCHANGE"));
  // The device types in their listed order.
  size_t t = at("TOKEN_TYPE_VELKOR_SIGMA");
  std::vector<int> types;
  // The five constants that follow TOKEN_TYPE_VELKOR_SIGMA, in registration order. Their values
  // are not ascending, so this checks that the listed order is kept rather than sorted.
  for (size_t i = t; i < t + 5; ++i) types.push_back(constants[i].second.asInt());
  EXPECT_EQ((std::vector<int>{1, 4, 2, 3, 0}), types);
  const std::pair<const char*, int> values[] = {{"TOKEN_TYPE_VELKOR_SIGMA_SC", 4},
                                                {"INTERFACE_TYPE_NFC_TYPE_A", 128},
                                                {"INTERFACE_TYPE_NFC_TYPE_B", 32},
                                                {"HASH_TYPE_SHA384", 48},
                                                {"PUBLIC_KEY_ALGORITHM_ECDSA", 16},
                                                {"TOKEN_INFO_VENDOR_MODEL_NAME", 16},
                                                {"DATA_FORMAT_PEM", 3},
                                                {"PUBLIC_KEY_ALGORITHM_RSA_4096", 32768}};
  for (const auto& [name, value] : values) EXPECT_EQ(value, constants.at(at(name)).second.asInt()) << name;

  // Constants refuse assignment; version accepts and ignores it.
  EXPECT_TRUE(d.ask(R"({"id":2,"set":"CERT_CATEGORY_CA","value":1})").isMember("failed"));
  // The refused assignment above left the constant at its value of 2.
  EXPECT_EQ(2, d.ask(R"({"id":3,"get":"CERT_CATEGORY_CA"})")["value"].asInt());
  // Setting version answers $undefined instead of failing, and the get that follows still returns
  // the unchanged version string.
  EXPECT_TRUE(d.ask(R"({"id":4,"set":"version","value":"x"})")["value"].isMember("$undefined"));
  EXPECT_EQ("4.12.3.0", d.ask(R"({"id":5,"get":"version"})")["value"].asString());
  // errorCodes comes back as an object reference marked $api. Two gets compare equal, so the same
  // reference is handed out each time.
  Json::Value first = d.ask(R"({"id":6,"get":"errorCodes"})")["value"];
  EXPECT_TRUE(first.isMember("$api"));
  EXPECT_EQ(first, d.ask(R"({"id":7,"get":"errorCodes"})")["value"]);
  EXPECT_EQ(0, d.finish());
}

// ErrorCodes has 204 rows and 204 distinct values, so no two names share a code. The rows are not
// ordered by value: index 93 holds 205.
TEST(Driver, ErrorCodes) {
  Stand stand;
  Driver d(stand);
  Json::Value rows = d.ask(R"({"id":1,"members":"errorCodes"})")["value"];
  ASSERT_EQ(204u, rows.size());
  std::set<int> codes;
  std::vector<std::string> names;
  for (const auto& r : rows) {
    EXPECT_EQ("int", r["type"].asString());
    EXPECT_TRUE(r["readOnly"].asBool());
    codes.insert(r["value"].asInt());
    names.push_back(r["name"].asString());
  }
  EXPECT_EQ(204u, codes.size());
  for (int absent : {1, 11, 35, 105}) EXPECT_EQ(0u, codes.count(absent)) << absent;
  EXPECT_EQ("BAD_PARAMS", names.front());
  EXPECT_EQ("BIO_AUTHENTICATOR_MISMATCH", names.back());
  EXPECT_EQ("CMS_CONTENT_TYPE_NOT_SIGNED_DATA", names[93]);
  EXPECT_EQ(205, rows[93]["value"].asInt());
  EXPECT_EQ("USER_NOT_LOGGED_IN_BIO", names[201]);
  EXPECT_EQ("ALREADY_LOGGED_IN_BIO", names[202]);
  EXPECT_EQ("X509V3_INVALID_OBJECT_IDENTIFIER", names[80]);
  // These names must exist exactly as spelled here.
  for (const char* spelled :
       {"STATE_UNSAVEBLE", "DIDNOT_FIND_SESSION", "MORE_THAT_ONE_BIO_AUTHENTICATOR_FOUND_BY_ID"})
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), spelled)) << spelled;
  const std::pair<const char*, int> values[] = {{"BAD_PARAMS", 2},
                                                {"PIN_INCORRECT", 17},
                                                {"PKCS11_LOAD_FAILED", 14},
                                                {"FUNCTIONALITY_NOT_SUPPORTED", 214},
                                                {"PKCS11_OK", 144}};
  // Starts at 2 because id 1 was the members request, which keeps every request's id distinct.
  int id = 2;
  for (const auto& [name, value] : values) {
    Json::Value req;
    req["id"] = id++;
    // A dotted path such as "errorCodes.PIN_INCORRECT" reads one member of the nested object
    // directly.
    req["get"] = std::string("errorCodes.") + name;
    EXPECT_EQ(value, d.ask(line(req))["value"].asInt()) << name;
  }
  // errorCodes members follow the same rule as the constants: the set fails and the value stays at
  // 2.
  EXPECT_TRUE(d.ask(R"({"id":20,"set":"errorCodes.BAD_PARAMS","value":0})").isMember("failed"));
  EXPECT_EQ(2, d.ask(R"({"id":21,"get":"errorCodes.BAD_PARAMS"})")["value"].asInt());
}

// Argument conversion as pages observe it in both bindings: "ok" reaches the member
// (whose stub rejects), "resolved" resolves without a value, anything else is the
// failure text.
TEST(Driver, ArgumentConversionInBothBindings) {
  // One request with the text each binding is expected to produce. In the failure messages,
  // argument indexes count from 1, so "at index 1" names the first argument.
  struct Case {
    const char* method;
    const char* args;
    const char* firewyrm;
    const char* npapi;  // null: as firewyrm
  };
  // Some rows show asymmetric rules. Fractions such as 3.9 and -0.5 reach login while the integer
  // -1 does not. Null is named FB::FBNull under firewyrm and null under npapi, and null passes
  // changePin and tokenMonitor only under firewyrm.
  const Case cases[] = {
      {"login", R"([1])", "Error: Argument 2 is not optional.", nullptr},
      {"login", R"([1,"1",2])", "Too many arguments, expected 2.", nullptr},
      {"login", R"(["abc",1,2])", "Invalid argument conversion from std::string to unsigned long at index 1",
       nullptr},
      {"login", R"(["7","1"])", "ok", nullptr},
      {"login", R"([3.9,1234])", "ok", nullptr},
      {"login", R"([-0.5,"1"])", "ok", nullptr},
      {"login", R"([-1,"1"])", "Invalid argument conversion from int to unsigned long at index 1", nullptr},
      {"login", R"([{"$undefined":true},"1"])",
       "Invalid argument conversion from undefined to unsigned long at index 1", nullptr},
      {"login", R"([1,{}])", "Invalid argument conversion from FB::JSObjectPtr to std::string at index 2",
       nullptr},
      {"changePin", R"([1,{"$undefined":true},"n",{}])", "ok", nullptr},
      {"changePin", R"([1,null,"n",{}])", "ok",
       "Invalid argument conversion from null to boost::optional<std::string> at index 2"},
      {"changePin", R"([1,"o","n"])", "Error: Argument 4 is not optional.", nullptr},
      {"enumerateDevices", R"([])", "ok", nullptr},
      {"enumerateDevices", R"([null])", "ok", nullptr},
      {"enumerateDevices", R"([{"mode":1}])", "ok", nullptr},
      {"createPkcs10", R"([1,"k",[],{}])", "ok", nullptr},
      {"createPkcs10", R"([1,"k",5,{}])",
       "Invalid argument conversion from int to FB::VariantList at index 3", nullptr},
      {"createBinaryFile", R"([1,"f","d","Yes"])", "ok", nullptr},
      {"createBinaryFile", R"([1,"f","d",null])",
       "Invalid argument conversion from FB::FBNull to bool at index 4",
       "Invalid argument conversion from null to bool at index 4"},
      {"sign", R"([1,"c","d",0,null])",
       "Invalid argument conversion from FB::FBNull to FB::VariantMap at index 5",
       "Invalid argument conversion from null to FB::VariantMap at index 5"},
      {"sign", R"([1,"c","d",0,{}])", "ok", nullptr},
      {"getDeviceInfo", R"([1,2,3,4])", "Too many arguments, expected 3.", nullptr},
      {"getDeviceInfo", R"([1,2])", "ok", nullptr},
      {"stopLoginBio", R"([1,2,3])", "ok", nullptr},
      {"tokenMonitor", R"([])", "Error: Argument 1 is not optional.", nullptr},
      {"tokenMonitor", R"([{"$undefined":true}])", "resolved", nullptr},
      {"tokenMonitor", R"([null])", "resolved",
       "Invalid argument conversion from null to FB::JSObjectPtr at index 1"},
      {"tokenMonitor", R"([{"$function":"f"}])", "resolved", nullptr},
      {"tokenMonitor", R"(["f"])",
       "Invalid argument conversion from std::string to FB::JSObjectPtr at index 1", nullptr},
      {"nosuchmethod", R"([])", "Invalid member: nosuchmethod", nullptr},
  };
  // Each binding gets a fresh Stand and Driver, and ids restart at 1, so nothing carries over from
  // one binding's run to the other.
  for (const char* binding : {"firewyrm", "npapi"}) {
    Stand stand;
    Driver d(stand, {"--binding", binding});
    int id = 1;
    for (const auto& c : cases) {
      // For example, createBinaryFile with a null fourth argument expects "from null to bool"
      // under npapi and "from FB::FBNull to bool" under firewyrm.
      std::string want = std::string(binding) == "npapi" && c.npapi ? c.npapi : c.firewyrm;
      SCOPED_TRACE(std::string(binding) + " " + c.method + c.args);
      Json::Value req;
      req["id"] = id++;
      req["call"] = c.method;
      req["args"] = parse(c.args);
      Json::Value out = d.ask(line(req));
      // "ok" accepts either settlement. It only requires that a rejection be the command's own
      // error, not a conversion failure.
      if (want == "ok") {
        // Reached the member: settled by the method itself, never by the conversion.
        EXPECT_FALSE(out.isMember("failed")) << line(out);
        if (out.isMember("rejected")) {
          EXPECT_EQ("Could not execute command", out["rejected"]["error"].asString());
        }
      } else if (want == "resolved") {
        EXPECT_TRUE(out["resolved"].isMember("$undefined")) << line(out);
      } else {
        Json::Value failure;
        // The two bindings report conversion failures differently: npapi as a rejection with
        // "Command threw an exception", firewyrm as "failed" with "Could not execute command".
        if (std::string(binding) == "npapi") {
          failure["error"] = "Command threw an exception";
          failure["message"] = want;
          EXPECT_EQ(failure, out["rejected"]) << line(out);
        } else {
          failure["error"] = "Could not execute command";
          failure["message"] = want;
          EXPECT_EQ(failure, out["failed"]) << line(out);
        }
      }
    }
    EXPECT_EQ(0, d.finish());
  }
}

// A second instance and the default one reach one shared context, which is initialized once. A
// shutdown finalizes it, and the next instance initializes again, which makes two initializations
// in all.
TEST(Driver, InstancesShareOneContextUntilShutdown) {
  Stand stand;
  Driver d(stand);
  EXPECT_TRUE(d.ask(R"({"id":1,"cmd":"instance","instance":2})")["done"].asBool());
  EXPECT_EQ(noDevice(),
            d.ask(R"({"id":2,"call":"authenticate","args":[1,"c","x"],"instance":2})")["rejected"]);
  EXPECT_EQ(noDevice(), d.ask(R"({"id":3,"call":"authenticate","args":[1,"c","x"]})")["rejected"]);
  EXPECT_EQ(1u, stand.count("C_Initialize 0x0"));
  EXPECT_EQ(0u, stand.count("C_Finalize"));
  d.ask(R"({"id":4,"cmd":"shutdown"})");
  EXPECT_EQ(1u, stand.count("C_Finalize 0x0"));
  EXPECT_TRUE(d.ask(R"({"id":5,"cmd":"instance","instance":3})")["done"].asBool());
  EXPECT_EQ(noDevice(),
            d.ask(R"({"id":6,"call":"authenticate","args":[1,"c","x"],"instance":3})")["rejected"]);
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(2u, stand.count("C_Initialize 0x0"));
  EXPECT_EQ(2u, stand.count("C_Initialize"));
  // The PIN cache's lock stays beside the cache, private.
  const fs::path lock = stand.plug() + "/pcache.lock";
  EXPECT_TRUE(fs::is_regular_file(lock));
  // Masking with perms::all keeps only the permission bits. Exactly owner read and write are
  // allowed: no execute bit and nothing for group or others.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A directory sits where the cache would be. Calls still resolve, and no line printed during the
// run is an event.
TEST(Driver, ACacheThatCannotBeOpenedStillLoads) {
  Stand stand;
  fs::create_directory(stand.plug() + "/pcache");
  Driver d(stand);
  EXPECT_TRUE(d.ask(R"({"id":1,"call":"enumerateDevices","args":[]})")["resolved"].isArray());
  EXPECT_TRUE(d.ask(R"({"id":2,"call":"login","args":[1,"51930486"]})")["resolved"].isObject());
  EXPECT_EQ(0, d.finish());
  for (const auto& l : d.lines) EXPECT_FALSE(l.isMember("event")) << line(l);
}

// Stand(false) starts with the token module absent. The first event reports the load failure, and
// calls are rejected with code 14, the value ErrorCodes gives PKCS11_LOAD_FAILED.
TEST(Driver, WithoutTheTokenModuleCallsFailUntilItIsThere) {
  Stand stand(false);
  Driver d(stand);
  Json::Value event = d.waitFor([](const Json::Value& v) { return v.isMember("event"); });
  EXPECT_EQ("setFSPath", event["event"].asString());
  EXPECT_EQ("Failed to load pkcs#11 module", event["error"].asString());
  Json::Value want;
  want["error"] = "Could not execute command";
  want["message"] = 14;
  want["description"] = "Failed to load pkcs#11 module";
  EXPECT_EQ(want, d.ask(R"({"id":1,"call":"login","args":[1,"51930486"]})")["rejected"]);
  EXPECT_EQ(want, d.ask(R"({"id":2,"call":"getDeviceInfo","args":[1,2]})")["rejected"]);
  // Once the framework is added, a new instance loads it and answers noDevice. The first page
  // still gets the load error.
  stand.addFramework();
  EXPECT_TRUE(d.ask(R"({"id":4,"cmd":"instance","instance":2})")["done"].asBool());
  EXPECT_EQ(noDevice(),
            d.ask(R"({"id":5,"call":"authenticate","args":[1,"c","x"],"instance":2})")["rejected"]);
  // The first page's monitor starts nothing, least of all on the second page's context.
  EXPECT_EQ(want, d.ask(R"({"id":6,"call":"tokenMonitor","args":[{"$function":"f"}]})")["rejected"]);
  // The wait gives anything the rejected monitor might have started time to run. The single 0x0
  // initialization counted at the end shows it started nothing.
  d.ask(R"({"id":7,"cmd":"wait","ms":200})");
  EXPECT_TRUE(d.ask(R"({"id":8,"call":"enumerateDevices","args":[],"instance":2})")["resolved"].isArray());
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(1u, stand.count("C_Initialize 0x0"));
}

// After destroy, calls on instance 2 are rejected with code 1 and "The plugin is invalid", while
// the default instance keeps answering noDevice.
TEST(Driver, ADestroyedInstancesScriptObjectIsInvalid) {
  Stand stand;
  Driver d(stand);
  d.ask(R"({"id":1,"cmd":"instance","instance":2})");
  EXPECT_EQ(noDevice(),
            d.ask(R"({"id":2,"call":"authenticate","args":[1,"c","x"],"instance":2})")["rejected"]);
  d.ask(R"({"id":3,"cmd":"destroy","instance":2})");
  Json::Value want;
  want["error"] = "Could not execute command";
  want["message"] = 1;
  want["description"] = "The plugin is invalid";
  EXPECT_EQ(want, d.ask(R"({"id":4,"call":"authenticate","args":[1,"c","x"],"instance":2})")["rejected"]);
  EXPECT_EQ(noDevice(), d.ask(R"({"id":5,"call":"authenticate","args":[1,"c","x"]})")["rejected"]);
  EXPECT_EQ(0, d.finish());
}

// Each of the 8 rounds opens instances 2 and 3 and expects [1] from enumerateDevices with mode 1.
// It then destroys only instance 2 and shuts down, which gives one finalization per round.
TEST(Driver, RepeatedInstanceAndShutdownCycles) {
  Stand stand;
  Driver d(stand, {"--console", "missing"});
  int id = 1;
  for (int round = 0; round < 8; ++round) {
    for (unsigned inst : {2u, 3u}) {
      Json::Value req;
      req["id"] = id++;
      req["cmd"] = "instance";
      req["instance"] = inst;
      // ASSERT stops at the first instance that fails to open, because the enumerateDevices
      // request that follows targets that instance.
      ASSERT_TRUE(d.ask(line(req))["done"].asBool());
      req = Json::Value();
      req["id"] = id++;
      req["call"] = "enumerateDevices";
      req["instance"] = inst;
      req["args"] = parse(R"([{"mode":1}])");
      EXPECT_EQ(parse("[1]"), d.ask(line(req))["resolved"]);
    }
    Json::Value destroy;
    destroy["id"] = id++;
    destroy["cmd"] = "destroy";
    destroy["instance"] = 2;
    d.ask(line(destroy));
    Json::Value shutdown;
    shutdown["id"] = id++;
    shutdown["cmd"] = "shutdown";
    d.ask(line(shutdown));
  }
  EXPECT_EQ(0, d.finish());
  // The first round uses the context made at start; each later one makes its own.
  EXPECT_EQ(8u, stand.count("C_Initialize 0x0"));
  EXPECT_EQ(8u, stand.count("C_Finalize 0x0"));
}

// For the plugin's own MIME type, identity answers the name and description. For any other type,
// the description is empty.
TEST(Driver, Identity) {
  Stand stand;
  Driver d(stand);
  Json::Value v = d.ask(R"({"id":1,"cmd":"identity","mime":"application/x-velkor-plugin"})")["value"];
  EXPECT_EQ("Velkor Plugin", v["name"].asString());
  EXPECT_EQ("Velkor Plugin", v["description"].asString());
  EXPECT_FALSE(v["gui"].asBool());
  EXPECT_EQ("", d.ask(R"({"id":2,"cmd":"identity","mime":"text/plain"})")["value"]["description"].asString());
}

// Lines that are no JSON object, however deep they nest, or whose members have the wrong
// type are answered as such, and the driver goes on with the next line.
TEST(Driver, MalformedLines) {
  Stand stand;
  Driver d(stand);
  const std::string notObject = "Input is not a JSON object",
                    wrongType = "Input has a member of the wrong type";
  // The two deep cases differ: 1001 bare nested arrays are not an object anyway, while 5000 nested
  // arrays inside an object's member also give notObject. The last four cases are well-formed JSON
  // with a member of the wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", notObject},
      {"[1]", notObject},
      {"\"text\"", notObject},
      {R"({"id":1,"call":)", notObject},
      {R"({"id":1 "call":"x"})", notObject},
      {std::string(1001, '[') + std::string(1001, ']'), notObject},
      {"{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}", notObject},
      {R"({"id":1,"call":"login","args":[{"$function":{}}]})", wrongType},
      {R"({"id":1,"cmd":"wait","ms":"x"})", wrongType},
      {R"({"id":1,"cmd":"instance","instance":-1})", wrongType},
      {R"({"id":1,"cmd":"instance","instance":2,"mime":[]})", wrongType}};
  int id = 1;
  for (const auto& [l, error] : cases) {
    SCOPED_TRACE(l.substr(0, 60));
    d.send(l);
    Json::Value want;
    want["error"] = error;
    // The whole answer must equal {"error": text}, with no id echoed. The filter skips event
    // lines, which may also carry "error".
    EXPECT_EQ(want,
              d.waitFor([](const Json::Value& v) { return v.isMember("error") && !v.isMember("event"); }));
    Json::Value req;
    req["id"] = id++;
    req["get"] = "version";
    // A get of version after each bad line proves the driver went on reading. These ids count
    // separately from the malformed lines.
    EXPECT_EQ("4.12.3.0", d.ask(line(req))["value"].asString());
  }
  EXPECT_EQ(0, d.finish());
}

// A line of megabytes, longer than what the driver takes in one read, arrives whole and in
// order with the line after it.
TEST(Driver, LinesLongerThanOneReadArriveWhole) {
  Stand stand;
  Driver d(stand);
  // 3 << 20 is 3 MiB of 'A'. Both lines go out in one send, joined by a newline, so the second
  // must be split off correctly after the long one.
  d.send(R"({"id":1,"call":"parseCertificateFromString","args":[")" + std::string(3 << 20, 'A') + R"("]})" +
         "\n" + R"({"id":2,"cmd":"wait","ms":0})");
  const Json::Value first =
      d.waitFor([](const Json::Value& v) { return v.isMember("id") || v.isMember("error"); });
  EXPECT_EQ(1, first["id"].asInt());
  EXPECT_TRUE(first.isMember("rejected")) << first;
  EXPECT_EQ(parse(R"({"done":true,"id":2})"),
            d.waitFor([](const Json::Value& v) { return v.isMember("id"); }));
}

// The end of the input may arrive while a wait runs the queue; the driver still shuts the
// module down and exits.
TEST(Driver, InputEndingDuringAWait) {
  Stand stand;
  Driver d(stand);
  d.send(R"({"id":1,"cmd":"wait","ms":300})");
  // Finish runs while the 300 ms wait is still pending. It must still return 0, and the wait's
  // done line must be the first line recorded.
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(parse(R"({"done":true,"id":1})"), d.lines.at(0));
}

}  // namespace
