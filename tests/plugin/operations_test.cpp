// The plug-in's operations through fbdriver on the software token: device information,
// PINs and logins across pages, binary files, warnings and the device-event monitor.
#include <dirent.h>

#include "fbdriver_env.h"

namespace {

using namespace vqtest;

// vqtokenctl on the stand's state directory; true when it succeeded.
bool tokenctl(const Stand& stand, const std::string& args) {
  std::string cmd = "VQPKCS11_STATE_DIR=" + stand.dir.file("state") +
                    " VQPKCS11_INIT_USER_PIN=51930486 VQPKCS11_INIT_SO_PIN=30692047 " VQTOKENCTL_PATH " " + args +
                    " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Numbered calls of one page.
struct Page {
  Driver& d;
  int instance = 1;
  static int next() {
    static int id = 1000;
    return ++id;
  }
  Json::Value call(const std::string& method, const std::string& args) {
    Json::Value req;
    req["id"] = next();
    req["call"] = method;
    req["args"] = parse(args);
    req["instance"] = instance;
    return d.ask(line(req));
  }
  Json::Value ok(const std::string& method, const std::string& args) {
    Json::Value out = call(method, args);
    EXPECT_TRUE(out.isMember("resolved")) << method << args << " " << line(out);
    return out["resolved"];
  }
  int code(const std::string& method, const std::string& args) {
    Json::Value out = call(method, args);
    EXPECT_TRUE(out.isMember("rejected")) << method << args << " " << line(out);
    return out["rejected"]["message"].asInt();
  }
};

size_t countLines(const Driver& d, const std::function<bool(const Json::Value&)>& match) {
  size_t n = 0;
  for (const auto& l : d.lines) n += match(l);
  return n;
}

size_t threads(pid_t pid) {
  size_t n = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST(Operations, DeviceInformationSelectors) {
  Stand stand;
  ASSERT_TRUE(tokenctl(stand, "create 42 --profile sigma3-nfc --slot 4"));
  Driver d(stand);
  Page p{d};
  EXPECT_EQ(parse("[1,4]"), p.ok("enumerateDevices", "[]"));
  EXPECT_EQ(parse("[1,4]"), p.ok("enumerateDevices", "[{}]"));
  Json::Value events = p.ok("enumerateDevices", R"([{"mode":2}])");
  EXPECT_TRUE(events["connected"].isArray() && events["disconnected"].isArray()) << line(events);
  EXPECT_EQ(2, p.code("enumerateDevices", R"([{"mode":3}])"));
  EXPECT_EQ(1, p.code("enumerateDevices", "[5]"));

  Json::Value features = p.ok("getDeviceInfo", "[4,8]");
  EXPECT_EQ(13u, features.size());
  EXPECT_EQ(parse("[1,32]"), features["interfaces"]);
  EXPECT_FALSE(features["pin2"].asBool());
  // Options are ignored except for the fingerprint selector.
  EXPECT_EQ(features, p.ok("getDeviceInfo", "[4,8,5]"));
  EXPECT_EQ(1, p.code("getDeviceInfo", "[4,17,5]"));
  EXPECT_EQ(206, p.code("getDeviceInfo", "[1,17]"));
  EXPECT_EQ(2, p.code("getDeviceInfo", "[1,18]"));

  std::string serial = p.ok("getDeviceInfo", "[4,5]").asString();
  EXPECT_GE(serial.size(), 10u);
  EXPECT_EQ(std::string::npos, serial.find_first_not_of("0123456789"));
  // The selector is the low 32 bits.
  EXPECT_EQ(p.ok("getDeviceInfo", "[1,3]"), p.ok("getDeviceInfo", "[1,4294967299]"));

  Json::Value mechanisms = p.ok("getDeviceInfo", "[1,11]");
  for (const char* group : {"hash", "sign", "cipher", "keyExchange"})
    EXPECT_TRUE(mechanisms[group]["software"].isArray() && mechanisms[group]["hardware"].isArray()) << group;
  for (const auto& algorithm : p.ok("getDeviceInfo", "[1,10]")) EXPECT_NE(16, algorithm.asInt());
  Json::Value pins = p.ok("getDeviceInfo", "[1,13]");
  EXPECT_EQ(6u, pins.size());
  EXPECT_EQ(pins["retriesLeft"], p.ok("getDeviceInfo", "[1,12]"));
  EXPECT_EQ(pins["isPinCached"], p.ok("getDeviceInfo", "[1,2]"));
  EXPECT_EQ(3, p.code("getDeviceInfo", "[99,3]"));
  EXPECT_EQ(0, d.finish());
}

TEST(Operations, LoginsArePerPageAndPinsChange) {
  Stand stand;
  Driver d(stand);
  d.ask(R"({"id":1,"cmd":"instance","instance":2})");
  Page a{d, 1}, b{d, 2};
  a.ok("enumerateDevices", "[]");
  const unsigned long before = a.ok("getDeviceInfo", "[1,12]").asUInt();
  EXPECT_EQ(17, a.code("login", R"([1,"00000000"])"));
  EXPECT_EQ(before - 1, a.ok("getDeviceInfo", "[1,12]").asUInt());
  a.ok("login", R"([1,"51930486"])");
  EXPECT_TRUE(a.ok("getDeviceInfo", "[1,1]").asBool());
  EXPECT_FALSE(b.ok("getDeviceInfo", "[1,1]").asBool());
  // changePin checks "useAdminPin" before the PINs.
  EXPECT_EQ(2, a.code("changePin", R"([1,"30692047",null,{"useAdminPin":true}])"));
  a.ok("changePin", R"([1,"51930486","11112222",{}])");
  a.ok("logout", "[1]");
  EXPECT_EQ(17, a.code("login", R"([1,"51930486"])"));
  a.ok("login", R"([1,"11112222"])");
  a.ok("logout", "[1]");
  a.ok("changePin", R"([1,"30692047","33334444",{"useAdminPin":true}])");
  a.ok("login", R"([1,"33334444"])");
  EXPECT_EQ(0, d.finish());
}

TEST(Operations, BinaryFilesAndTheirErrorCodes) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  // Undecodable data fails before the device is looked up.
  EXPECT_EQ(32, p.code("createBinaryFile", R"([99,"f","*",false])"));
  EXPECT_EQ(19, p.code("createBinaryFile", R"([1,"f","aGk=",false])"));
  p.ok("login", R"([1,"51930486"])");
  EXPECT_EQ("pub", p.ok("createBinaryFile", R"([1,"pub","aGVsbG8gd29ybGQ=",false])").asString());
  p.ok("createBinaryFile", R"([1,"priv","AAEC",true])");
  EXPECT_EQ(188, p.code("createBinaryFile", R"([1,"pub","AA==",false])"));
  EXPECT_EQ(186, p.code("createBinaryFile", R"([1,"","AA==",false])"));
  EXPECT_EQ("aGVsbG8gd29ybGQ=", p.ok("readBinaryFile", R"([1,"pub"])").asString());
  EXPECT_EQ(parse(R"(["priv","pub"])"), p.ok("enumerateBinaryFiles", "[1]"));
  EXPECT_TRUE(p.ok("getBinaryFileInfo", R"([1,"priv",0])").asBool());
  EXPECT_TRUE(p.ok("getBinaryFileInfo", R"([1,"priv",4294967296])").asBool());
  EXPECT_EQ(2, p.code("getBinaryFileInfo", R"([1,"priv",1])"));
  EXPECT_EQ(186, p.code("getBinaryFileInfo", R"([1,"",1])"));
  EXPECT_EQ(184, p.code("getBinaryFileInfo", R"([1,"none",1])"));
  p.ok("deleteBinaryFile", R"([1,"pub"])");
  EXPECT_EQ(184, p.code("readBinaryFile", R"([1,"pub"])"));
  EXPECT_EQ(2, p.code("getKeyInfo", R"([1,"00",4])"));
  EXPECT_EQ(2, p.code("getCertificateInfo", R"([1,"00",1])"));
  EXPECT_EQ(214, p.code("stopLoginBio", "[]"));
  EXPECT_EQ(0, d.finish());
}

TEST(Operations, WarningsOncePerCallAlsoOnFailure) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  EXPECT_EQ(3, p.code("getDeviceType", "[99]"));
  EXPECT_EQ("Velkor Sigma", p.ok("getDeviceLabel", "[1]").asString());
  EXPECT_EQ(parse("[]"), p.ok("enumerateStoreCertificates", R"([{"storeType":0}])"));
  EXPECT_EQ(0, d.finish());
  auto warned = [&](const char* tail) {
    return countLines(d, [tail](const Json::Value& l) {
      std::string text = l["args"][0].asString();
      return l["console"] == "warn" && text.rfind("DEPRECATED: ", 0) == 0 &&
             text.size() >= std::strlen(tail) && text.compare(text.size() - std::strlen(tail), std::string::npos, tail) == 0;
    });
  };
  EXPECT_EQ(2u, warned("Используйте метод getDeviceInfo."));
  EXPECT_EQ(1u, warned("Используйте метод enumerateCertificates."));
}

TEST(Operations, MonitorReportsToTheLastCallback) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("tokenMonitor", R"([{"$function":"f"}])");
  p.ok("tokenMonitor", R"([{"$function":"g"}])");
  ASSERT_TRUE(tokenctl(stand, "create 50 --slot 4"));
  Json::Value event = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ("g", event["callback"].asString());
  EXPECT_EQ(parse(R"(["connected",4])"), event["args"]);
  // Undefined silences; a function resumes from the next event.
  p.ok("tokenMonitor", R"([{"$undefined":true}])");
  ASSERT_TRUE(tokenctl(stand, "remove 4"));
  d.ask(R"({"id":1,"cmd":"wait","ms":300})");
  p.ok("tokenMonitor", R"([{"$function":"h"}])");
  ASSERT_TRUE(tokenctl(stand, "move 1 9"));
  Json::Value first = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  Json::Value second = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ("h", first["callback"].asString());
  std::set<std::string> seen = {line(first["args"]), line(second["args"])};
  EXPECT_EQ((std::set<std::string>{R"(["disconnected",1])", R"(["connected",9])"}), seen);
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(3u, countLines(d, [](const Json::Value& l) { return l.isMember("callback"); }));
}

TEST(Operations, MonitorOutlivesAFailedWait) {
  Stand stand;
  setenv("VQPKCS11_INJECT", "C_WaitForSlotEvent=0x30", 1);
  Driver d(stand);
  unsetenv("VQPKCS11_INJECT");
  Page p{d};
  p.ok("tokenMonitor", R"([{"$function":"f"}])");
  d.ask(R"({"id":1,"cmd":"wait","ms":400})");
  ASSERT_TRUE(tokenctl(stand, "create 51 --slot 4"));
  Json::Value event = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ(parse(R"(["connected",4])"), event["args"]);
  EXPECT_EQ(0, d.finish());
  EXPECT_GE(stand.count("C_WaitForSlotEvent 0x30"), 1u);
}

TEST(Operations, ShutdownEndsTheMonitorsOfTheOldContext) {
  Stand stand;
  Driver d(stand);
  int id = 1;
  auto cmd = [&](const std::string& body) {
    Json::Value req = parse(body);
    req["id"] = id++;
    return d.ask(line(req));
  };
  size_t baseline = 0;
  for (int round = 0; round < 10; ++round) {
    cmd(R"({"cmd":"instance","instance":2})");
    Page a{d, 1}, b{d, 2};
    a.ok("tokenMonitor", R"([{"$function":"old1"}])");
    b.ok("tokenMonitor", R"([{"$function":"old2"}])");
    cmd(R"({"cmd":"shutdown"})");
    cmd(R"({"cmd":"init"})");
    cmd(R"({"cmd":"instance","instance":1})");
    cmd(R"({"cmd":"wait","ms":100})");
    if (round == 1) baseline = threads(d.pid());
    if (round > 1) {
      EXPECT_LE(threads(d.pid()), baseline) << round;
    }
  }
  Page p{d, 1};
  p.ok("tokenMonitor", R"([{"$function":"new"}])");
  ASSERT_TRUE(tokenctl(stand, "create 52 --slot 4"));
  Json::Value event = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ("new", event["callback"].asString());
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(1u, countLines(d, [](const Json::Value& l) { return l.isMember("callback"); }));
  // No monitor waits between a C_Finalize and the next C_Initialize; the waits it ended
  // are traced when they return.
  std::istringstream trace(stand.trace());
  bool finalized = false;
  for (std::string l; std::getline(trace, l);) {
    if (l.rfind("C_Finalize", 0) == 0) {
      finalized = true;
    } else if (l.rfind("C_Initialize", 0) == 0) {
      finalized = false;
    } else if (l.rfind("C_WaitForSlotEvent", 0) == 0 && l != "C_WaitForSlotEvent 0x190") {
      EXPECT_FALSE(finalized) << l;
    }
  }
}

}  // namespace
