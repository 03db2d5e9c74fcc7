// The plug-in's operations through fbdriver on the software token: device information,
// PINs and logins across pages, binary files, warnings and the device-event monitor.
#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "fbdriver_env.h"

namespace {

using namespace vqtest;

// vqtokenctl on the stand's state directory; true when it succeeded.
bool tokenctl(const Stand& stand, const std::string& args) {
  // The state directory and both initial PINs go in through the environment, and the output is
  // dropped. The args are pasted into a shell command line unquoted, so a caller that needs spaces
  // in one argument must quote it itself, as the reader name in DeviceInformationByProfile does.
  std::string cmd = "VQPKCS11_STATE_DIR=" + stand.dir.file("state") +
                    " VQPKCS11_INIT_USER_PIN=51930486 VQPKCS11_INIT_SO_PIN=30692047 " VQTOKENCTL_PATH " " +
                    args + " >/dev/null";
  // std::system hands back the shell's status, so only a zero exit counts as success. Any other
  // status, including a shell that could not start, gives false.
  return std::system(cmd.c_str()) == 0;
}

// pkcs11-tool on the software token and the stand's state directory; its standard output.
std::string pkcs11Tool(const Stand& stand, std::vector<std::string> args) {
  // The fixed options are inserted in front in this order, so the caller's arguments always come
  // after the module path and the choice of slot 1.
  args.insert(args.begin(), {"pkcs11-tool", "--module", VQPKCS11_MODULE_PATH, "--slot", "1"});
  // Only the state directory is set, so pkcs11-tool and the plug-in under the driver share one
  // token state.
  std::map<std::string, std::string> env = {{"VQPKCS11_STATE_DIR", stand.dir.file("state")}};
#ifdef VQ_ASAN_RUNTIME
  // pkcs11-tool itself is not built with the sanitizer, so the runtime must be preloaded for the
  // sanitized module to load into it.
  env["LD_PRELOAD"] = VQ_ASAN_RUNTIME;
  // Leak reports are turned off so that the tool's exit status, which the next check reads, is not
  // changed by the sanitizer at exit.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  const ProcResult r = runProcess(args, {}, env);
  // A failed run is only a non-fatal expectation; the output is still returned so the caller's own
  // checks go on.
  EXPECT_TRUE(r.ok()) << r.err;
  return text(r.out);
}

// Puts the login and the stand's user PIN in front of the caller's arguments, then runs through
// pkcs11Tool, so the tool sees the token's private objects as well.
std::string loggedInTool(const Stand& stand, std::vector<std::string> args) {
  args.insert(args.begin(), {"--login", "--pin", "51930486"});
  return pkcs11Tool(stand, args);
}

// pkcs11-tool itself reads freed memory when it decodes an EC public key with the
// sanitizer runtime preloaded for our module, so sanitized builds leave those reads out.
#ifdef VQ_ASAN_RUNTIME
constexpr bool kToolReadsEcKeys = false;
#else
// Read at run time by KeysOfPkcs11ToolPairs to decide whether the EC key's point is also checked
// through openssl.
constexpr bool kToolReadsEcKeys = true;
#endif

// The system openssl, without any engine; its standard output.
std::string openssl(std::vector<std::string> args) {
  // No engine or configuration is added, so only what the system openssl has built in is
  // available; GOST work goes through GostOracle instead.
  args.insert(args.begin(), "openssl");
  const ProcResult r = runProcess(args);
  EXPECT_TRUE(r.ok()) << r.err;
  return text(r.out);
}

// What follows `key=` in openssl's one-line output.
std::string field(const std::string& out, const std::string& key) {
  // Finds the first "key=" anywhere in the text, so a key must not also occur as the end of
  // another key. An absent key gives an empty string.
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  // For "serial=0A1B\n" this takes the four characters between '=' and the newline. When there is
  // no newline, npos minus from still reaches past the end, so substr takes the rest of the text.
  return out.substr(from, out.find('\n', from) - from);
}

// Each matching line adds the predicate's bool as 0 or 1. The count covers every line the driver
// has collected so far, so callers read it after finish().
size_t countLines(const Driver& d, const std::function<bool(const Json::Value&)>& match) {
  size_t n = 0;
  for (const auto& l : d.lines) n += match(l);
  return n;
}

// The trace lines from each C_Finalize to the next C_Initialize, less the slot waits that
// C_Finalize ended (traced when they return): calls on a finalised module.
std::vector<std::string> callsAfterFinalize(const Stand& stand) {
  // The order of the tests below matters. A C_Initialize line always ends the finalised stretch.
  // While finalised, every other line counts except the ended wait, even a second C_Finalize.
  // Lines before the first C_Finalize are never counted.
  std::vector<std::string> calls;
  std::istringstream trace(stand.trace());
  bool finalized = false;
  for (std::string l; std::getline(trace, l);) {
    if (l.rfind("C_Initialize", 0) == 0)
      finalized = false;
    else if (finalized && l != "C_WaitForSlotEvent 0x190")
      calls.push_back(l);
    else if (l.rfind("C_Finalize", 0) == 0)
      finalized = true;
  }
  // An empty result means the module saw no call between a C_Finalize and the next C_Initialize,
  // apart from the ended slot waits.
  return calls;
}

// Counts the entries of /proc/<pid>/task that do not begin with '.', so "." and ".." are skipped.
// The result is 0 when the directory cannot be opened, for example once the process has exited.
size_t threads(pid_t pid) {
  size_t n = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Checks the enumeration modes and the getDeviceInfo selectors on slot 1's token, which the stand
// provides, and on a token created in slot 4.
TEST(Operations, DeviceInformationSelectors) {
  Stand stand;
  // The sigma3-nfc profile is used here because its interface list [1,32] is what the feature
  // check below expects. Its row in kProfiles lists the same interfaces.
  ASSERT_TRUE(tokenctl(stand, "create 42 --profile sigma3-nfc --slot 4"));
  Driver d(stand);
  Page p{d};
  // Enumeration without an options object and with an empty one both list the stand's slot-1 token
  // and the new slot-4 token.
  EXPECT_EQ(parse("[1,4]"), p.ok("enumerateDevices", "[]"));
  EXPECT_EQ(parse("[1,4]"), p.ok("enumerateDevices", "[{}]"));
  // Mode 2 answers with an object of connected and disconnected lists, not with a list of slots.
  // Mode 3 is refused with 2, and a non-object option with 1.
  Json::Value events = p.ok("enumerateDevices", R"([{"mode":2}])");
  EXPECT_TRUE(events["connected"].isArray() && events["disconnected"].isArray()) << line(events);
  EXPECT_EQ(2, p.code("enumerateDevices", R"([{"mode":3}])"));
  EXPECT_EQ(1, p.code("enumerateDevices", "[5]"));

  // Selector 8 gives the feature object. DeviceInformationByProfile lists its thirteen member
  // names.
  Json::Value features = p.ok("getDeviceInfo", "[4,8]");
  EXPECT_EQ(13u, features.size());
  EXPECT_EQ(parse("[1,32]"), features["interfaces"]);
  EXPECT_FALSE(features["pin2"].asBool());
  // Options are ignored except for the fingerprint selector.
  EXPECT_EQ(features, p.ok("getDeviceInfo", "[4,8,5]"));
  // Selector 8 ignores a non-object third argument, but selector 17 reads the options and refuses
  // the same 5 with 1.
  EXPECT_EQ(1, p.code("getDeviceInfo", "[4,17,5]"));
  // Slot 1's token has no fingerprint support, so selector 17 gets 206 there. Selector 18 is not a
  // selector at all and gets 2.
  EXPECT_EQ(206, p.code("getDeviceInfo", "[1,17]"));
  EXPECT_EQ(2, p.code("getDeviceInfo", "[1,18]"));

  // The serial comes back as a decimal string padded to at least ten digits;
  // DeviceInformationByProfile checks the exact padding.
  std::string serial = p.ok("getDeviceInfo", "[4,5]").asString();
  EXPECT_GE(serial.size(), 10u);
  EXPECT_EQ(std::string::npos, serial.find_first_not_of("0123456789"));
  // The selector is the low 32 bits.
  EXPECT_EQ(p.ok("getDeviceInfo", "[1,3]"), p.ok("getDeviceInfo", "[1,4294967299]"));

  // Selector 11 groups the mechanism codes into four groups, each with a software list and a
  // hardware list. Selector 10's algorithm list never holds 16.
  Json::Value mechanisms = p.ok("getDeviceInfo", "[1,11]");
  for (const char* group : {"hash", "sign", "cipher", "keyExchange"})
    EXPECT_TRUE(mechanisms[group]["software"].isArray() && mechanisms[group]["hardware"].isArray()) << group;
  for (const auto& algorithm : p.ok("getDeviceInfo", "[1,10]")) EXPECT_NE(16, algorithm.asInt());
  // Selector 13 gives a six-member PIN object. Selectors 12 and 2 must agree with its retriesLeft
  // and isPinCached members.
  Json::Value pins = p.ok("getDeviceInfo", "[1,13]");
  EXPECT_EQ(6u, pins.size());
  EXPECT_EQ(pins["retriesLeft"], p.ok("getDeviceInfo", "[1,12]"));
  EXPECT_EQ(pins["isPinCached"], p.ok("getDeviceInfo", "[1,2]"));
  // A slot with no device gets 3.
  EXPECT_EQ(3, p.code("getDeviceInfo", "[99,3]"));
  // finish() must report 0 for the driver to count as having exited cleanly.
  EXPECT_EQ(0, d.finish());
}

// Shows that a login belongs to one page, and that a PIN changed by the user or by the
// administrator takes effect on the token at once.
TEST(Operations, LoginsArePerPageAndPinsChange) {
  Stand stand;
  Driver d(stand);
  // Asks the driver for a second instance so that pages 1 and 2 exist side by side on the same
  // token.
  d.ask(R"({"id":1,"cmd":"instance","instance":2})");
  Page a{d, 1}, b{d, 2};
  a.ok("enumerateDevices", "[]");
  const unsigned long before = a.ok("getDeviceInfo", "[1,12]").asUInt();
  // A wrong PIN is refused with 17 and costs one retry, which selector 12 shows as one less than
  // before.
  EXPECT_EQ(17, a.code("login", R"([1,"00000000"])"));
  EXPECT_EQ(before - 1, a.ok("getDeviceInfo", "[1,12]").asUInt());
  a.ok("login", R"([1,"51930486"])");
  // Selector 1 is true for the page that logged in and false for the other page, although both
  // reach the same token.
  EXPECT_TRUE(a.ok("getDeviceInfo", "[1,1]").asBool());
  EXPECT_FALSE(b.ok("getDeviceInfo", "[1,1]").asBool());
  // changePin checks "useAdminPin" before the PINs.
  EXPECT_EQ(2, a.code("changePin", R"([1,"30692047",null,{"useAdminPin":true}])"));
  // The user changes their own PIN with the old one. After logout the old PIN is refused with 17
  // and the new one works.
  a.ok("changePin", R"([1,"51930486","11112222",{}])");
  a.ok("logout", "[1]");
  EXPECT_EQ(17, a.code("login", R"([1,"51930486"])"));
  a.ok("login", R"([1,"11112222"])");
  a.ok("logout", "[1]");
  // With useAdminPin the second argument is the administrator PIN, and the user PIN is set without
  // knowing the current one.
  a.ok("changePin", R"([1,"30692047","33334444",{"useAdminPin":true}])");
  a.ok("login", R"([1,"33334444"])");
  EXPECT_EQ(0, d.finish());
}

// Walks the binary-file calls through success and each refusal. The codes show which check comes
// first.
TEST(Operations, BinaryFilesAndTheirErrorCodes) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  // Undecodable data fails before the device is looked up.
  EXPECT_EQ(32, p.code("createBinaryFile", R"([99,"f","*",false])"));
  // Data that decodes still needs a login: 19 comes before any name check.
  EXPECT_EQ(19, p.code("createBinaryFile", R"([1,"f","aGk=",false])"));
  p.ok("login", R"([1,"51930486"])");
  // Creation answers with the file's name. Files are private or public by the last argument.
  EXPECT_EQ("pub", p.ok("createBinaryFile", R"([1,"pub","aGVsbG8gd29ybGQ=",false])").asString());
  p.ok("createBinaryFile", R"([1,"priv","AAEC",true])");
  // A second file with a taken name gets 188, and an empty name gets 186.
  EXPECT_EQ(188, p.code("createBinaryFile", R"([1,"pub","AA==",false])"));
  EXPECT_EQ(186, p.code("createBinaryFile", R"([1,"","AA==",false])"));
  // The content comes back in the same Base64 text it was written in.
  EXPECT_EQ("aGVsbG8gd29ybGQ=", p.ok("readBinaryFile", R"([1,"pub"])").asString());
  // Enumeration lists "priv" before "pub" although "pub" was created first, so the list is not
  // kept in creation order.
  EXPECT_EQ(parse(R"(["priv","pub"])"), p.ok("enumerateBinaryFiles", "[1]"));
  // Selector 0 reports the file private. 4294967296 is 2^32, whose low 32 bits are 0, so it asks
  // the same.
  EXPECT_TRUE(p.ok("getBinaryFileInfo", R"([1,"priv",0])").asBool());
  EXPECT_TRUE(p.ok("getBinaryFileInfo", R"([1,"priv",4294967296])").asBool());
  // Selector 1 is refused with 2 for an existing file. The empty name still gives 186 and an
  // unknown name 184, so the name is checked before the selector.
  EXPECT_EQ(2, p.code("getBinaryFileInfo", R"([1,"priv",1])"));
  EXPECT_EQ(186, p.code("getBinaryFileInfo", R"([1,"",1])"));
  EXPECT_EQ(184, p.code("getBinaryFileInfo", R"([1,"none",1])"));
  // After deletion the name is unknown again: 184, as for a name never created.
  p.ok("deleteBinaryFile", R"([1,"pub"])");
  EXPECT_EQ(184, p.code("readBinaryFile", R"([1,"pub"])"));
  // Selector 4 for keys and 1 for certificates are refused with 2 even for an id that does not
  // exist.
  EXPECT_EQ(2, p.code("getKeyInfo", R"([1,"00",4])"));
  EXPECT_EQ(2, p.code("getCertificateInfo", R"([1,"00",1])"));
  // call() returns the whole answer rather than only its code, so the rejection's description text
  // can be checked as well.
  const Json::Value unsupported = p.call("stopLoginBio", "[]");
  EXPECT_EQ(214, unsupported["rejected"]["message"].asInt());
  EXPECT_EQ("The functionality is not implemented on this platform",
            unsupported["rejected"]["description"].asString());
  // All three biometric login calls give the same 214 whatever their arguments.
  EXPECT_EQ(214, p.code("logoutBio", "[1]"));
  EXPECT_EQ(214, p.code("loginBio", R"([1,{},{"$function":"f"}])"));
  EXPECT_EQ(0, d.finish());
}

// Checks that each call of a deprecated method logs exactly one console warning, whether it
// resolves or is rejected.
TEST(Operations, WarningsOncePerCallAlsoOnFailure) {
  const std::string w1 =
      "DEPRECATED: Начиная с версии 0.15.0.0, метод не поддерживается и может быть удален в последующих "
      "версиях "
      "Велкор Плагина. Используйте метод getDeviceInfo.";
  const std::string store =
      "DEPRECATED: С версии Велкор Плагин 4.11.0 метод считается устаревшим и не рекомендуется к применению. "
      "В "
      "будущих обновлениях он может быть удален из состава продукта. Используйте метод ";
  // The two store-certificate warnings share one text and differ only in the method named at the
  // end.
  const std::string w2 = store + "enumerateCertificates.", w4 = store + "getCertificate.";
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  // Each row keeps a reference to one of the warning strings above, which live until the test
  // ends.
  struct Row {
    const char* method;
    const char* args;
    int code;  // 0: resolves
    const std::string& warning;
  };
  // The first and the last two rows are rejections (3 for an unknown slot, 22 and 2 for the
  // certificate), so they show that a failing call warns as well.
  const Row rows[] = {
      {"getDeviceType", "[99]", 3, w1},
      {"getDeviceLabel", "[1]", 0, w1},
      {"getDeviceModel", "[1]", 0, w1},
      {"getDeviceType", "[1]", 0, w1},
      {"enumerateStoreCertificates", R"([{"storeType":0}])", 0, w2},
      {"getStoreCertificate", R"(["00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",{}])", 22,
       w4},
      {"getStoreCertificate", R"(["zz",{}])", 2, w4},
  };
  // Counts the warnings this test expects, one per call, keyed by the warning text.
  std::map<std::string, size_t> calls;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + row.args);
    if (row.code == 0)
      p.ok(row.method, row.args);
    else
      EXPECT_EQ(row.code, p.code(row.method, row.args));
    ++calls[row.warning];
  }
  // Four more deprecated calls check the values themselves. Three of them warn with w1 and one
  // with w2, which is why the counts are raised by hand below.
  EXPECT_EQ("Velkor Sigma", p.ok("getDeviceLabel", "[1]").asString());
  EXPECT_EQ("Velkor Sigma 3.0", p.ok("getDeviceModel", "[1]").asString());
  EXPECT_EQ(1u, p.ok("getDeviceType", "[1]").asUInt());
  EXPECT_EQ(parse("[]"), p.ok("enumerateStoreCertificates", R"([{"storeType":0}])"));
  calls[w1] += 3;
  ++calls[w2];
  // The driver finishes before its lines are read, so every console line, even one written after
  // its call's answer, has been collected.
  EXPECT_EQ(0, d.finish());
  // Nothing waits for the console, so a warning may follow its call's answer.
  std::map<std::string, size_t> warned;
  for (const auto& l : d.lines)
    if (l.isMember("console")) {
      // Every console line must be a "warn" with exactly one argument, the text.
      EXPECT_EQ("warn", l["console"].asString());
      ASSERT_EQ(1u, l["args"].size());
      ++warned[l["args"][0].asString()];
    }
  // Equal maps mean every warning text appeared exactly as often as its calls, with no extra or
  // missing ones.
  EXPECT_EQ(calls, warned);
}

// A second tokenMonitor call replaces the first callback. An undefined callback stops reports
// without queueing them.
TEST(Operations, MonitorReportsToTheLastCallback) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("tokenMonitor", R"([{"$function":"f"}])");
  p.ok("tokenMonitor", R"([{"$function":"g"}])");
  // Creating a token in slot 4 is the event. Only "g", the last callback given, receives it.
  ASSERT_TRUE(tokenctl(stand, "create 50 --slot 4"));
  Json::Value event = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ("g", event["callback"].asString());
  EXPECT_EQ(parse(R"(["connected",4])"), event["args"]);
  // Undefined silences; a function resumes from the next event.
  p.ok("tokenMonitor", R"([{"$undefined":true}])");
  // The removal happens while the monitor is silenced. The 300 ms wait lets that event pass before
  // the next callback is set, so it is never reported later.
  ASSERT_TRUE(tokenctl(stand, "remove 4"));
  d.ask(R"({"id":1,"cmd":"wait","ms":300})");
  p.ok("tokenMonitor", R"([{"$function":"h"}])");
  // Moving token 1 to slot 9 gives a disconnect and a connect. Their order is not fixed, so they
  // are compared as a set.
  ASSERT_TRUE(tokenctl(stand, "move 1 9"));
  Json::Value first = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  Json::Value second = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ("h", first["callback"].asString());
  std::set<std::string> seen = {line(first["args"]), line(second["args"])};
  EXPECT_EQ((std::set<std::string>{R"(["disconnected",1])", R"(["connected",9])"}), seen);
  EXPECT_EQ(0, d.finish());
  // Exactly three callbacks in all: one to "g" and two to "h". The silenced removal produced none,
  // and "f" never ran.
  EXPECT_EQ(3u, countLines(d, [](const Json::Value& l) { return l.isMember("callback"); }));
}

TEST(Operations, MonitorOutlivesAFailedWait) {
  Stand stand;
  // The injection must be in the environment when the driver, and so the module, starts. It is
  // removed right after so later child processes such as vqtokenctl do not inherit it.
  setenv("VQPKCS11_INJECT", "C_WaitForSlotEvent=0x30", 1);
  Driver d(stand);
  unsetenv("VQPKCS11_INJECT");
  Page p{d};
  p.ok("tokenMonitor", R"([{"$function":"f"}])");
  // The 400 ms wait gives the injected failure time to come back before the token appears, so the
  // monitor has to survive it to report the connect.
  d.ask(R"({"id":1,"cmd":"wait","ms":400})");
  ASSERT_TRUE(tokenctl(stand, "create 51 --slot 4"));
  Json::Value event = d.waitFor([](const Json::Value& l) { return l.isMember("callback"); });
  EXPECT_EQ(parse(R"(["connected",4])"), event["args"]);
  EXPECT_EQ(0, d.finish());
  // At least one wait traced with the injected return shows the failure really happened before the
  // report.
  EXPECT_GE(stand.count("C_WaitForSlotEvent 0x30"), 1u);
}

// Runs ten rounds of two monitored pages, a shutdown and a new init. It then checks that threads
// do not pile up, that old callbacks never fire, and that nothing calls the module between
// C_Finalize and C_Initialize.
TEST(Operations, ShutdownEndsTheMonitorsOfTheOldContext) {
  Stand stand;
  Driver d(stand);
  int id = 1;
  // Each command gets the next id, so the ids never repeat across the rounds.
  auto cmd = [&](const std::string& body) {
    Json::Value req = parse(body);
    req["id"] = id++;
    return d.ask(line(req));
  };
  size_t baseline = 0;
  for (int round = 0; round < 10; ++round) {
    cmd(R"({"cmd":"instance","instance":2})");
    // The pages are made anew each round, inside the two-instance context that the round's first
    // command creates.
    Page a{d, 1}, b{d, 2};
    a.ok("tokenMonitor", R"([{"$function":"old1"}])");
    b.ok("tokenMonitor", R"([{"$function":"old2"}])");
    // The old context is shut down with both monitors still set. init and the single instance
    // build the next context, and the wait lets ended threads exit.
    cmd(R"({"cmd":"shutdown"})");
    cmd(R"({"cmd":"init"})");
    cmd(R"({"cmd":"instance","instance":1})");
    cmd(R"({"cmd":"wait","ms":100})");
    // Round 0 is left out as warm-up, and round 1's thread count becomes the baseline. Every later
    // round may have at most as many threads, so leftover monitor threads would show as growth.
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
  // A single callback in all: "new" got the slot-4 event, and none of the twenty old callbacks ran
  // after their shutdown.
  EXPECT_EQ(1u, countLines(d, [](const Json::Value& l) { return l.isMember("callback"); }));
  EXPECT_EQ(std::vector<std::string>{}, callsAfterFinalize(stand));
}

// A shutdown while a monitor waits and a page is logged in: the devices log out and close
// their sessions on the live module, and C_Finalize, which ends the wait, comes last.
TEST(Operations, ShutdownFinalizesAfterTheDevicesHaveClosed) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  p.ok("login", R"([1,"51930486"])");
  p.ok("tokenMonitor", R"([{"$function":"f"}])");
  // The connect report proves the monitor's wait is running before the shutdown starts.
  ASSERT_TRUE(tokenctl(stand, "create 53 --slot 4"));
  EXPECT_EQ(parse(R"(["connected",4])"),
            d.waitFor([](const Json::Value& l) { return l.isMember("callback"); })["args"]);
  // The 200 ms wait lets the monitor go back to waiting, so the shutdown meets a pending wait.
  d.ask(R"({"id":1,"cmd":"wait","ms":200})");
  d.ask(R"({"id":2,"cmd":"shutdown"})");
  EXPECT_EQ(0, d.finish());
  EXPECT_EQ(std::vector<std::string>{}, callsAfterFinalize(stand));
  // Exactly one logout and two session closes are traced with 0x0. One C_Finalize follows, and one
  // wait is traced with 0x190: the wait that C_Finalize ended.
  EXPECT_EQ(1u, stand.count("C_Logout 0x0"));
  EXPECT_EQ(2u, stand.count("C_CloseSession 0x0"));
  EXPECT_EQ(1u, stand.count("C_Finalize"));
  EXPECT_EQ(1u, stand.count("C_WaitForSlotEvent 0x190"));
}

}  // namespace

namespace {

// One token profile and the device information DeviceInformationByProfile expects from it, by
// getDeviceInfo selector: type is selector 0, model 4, fkn 14, vendorModelName 16. interfaces,
// flashDrive, confirmation and bio are members of selector 8's features. anyMechanism says whether
// selector 11 lists any code at all.
struct ProfileRow {
  const char* profile;
  const char* serial;  // hexadecimal, as the token reports it
  unsigned type;
  const char* model;
  const char* vendorModelName;  // null: the token cannot tell (28)
  const char* interfaces;
  bool fkn, flashDrive, confirmation;
  int bio;
  bool hardware;  // whether the token performs any mechanism itself
  bool anyMechanism;
};

// The rows are created in slots 20 to 27 in this order, so "palm", the only row with bio, sits in
// slot 22 and its serial 1a2 is the one enrolled later.
const ProfileRow kProfiles[] = {
    {"net", "1a0", 2, "Velkor Sigma 3.0", nullptr, "[1]", true, true, true, 0, true, true},
    {"named", "1a1", 1, "Velkor Sigma 3.0", "Velkor Sigma 4.0 (4100)", "[1]", false, false, false, 0, true,
     true},
    {"palm", "1a2", 1, "Velkor Palm", nullptr, "[1]", true, false, false, 1, true, true},
    {"soft", "1a3", 1, "Velkor Sigma 3.0", "Велкор Сигма 3.0 (3100)", "[1]", false, false, false, 0, false,
     true},
    {"sigma-sc", "1a4", 4, "Velkor Sigma 3.0", "Велкор Сигма 3.0 (3100)", "[8,128]", false, false, false, 0,
     true, true},
    {"sigma3-nfc", "1a5", 1, "Velkor Sigma 3.0", "Велкор Сигма 3.0 NFC (3100)", "[1,32]", false, false, false,
     0, true, true},
    {"sigma2", "1a6", 1, "Velkor Sigma 2.0", nullptr, "[1]", false, false, false, 0, true, true},
    {"mini", "1a7", 1, "Velkor Mini", nullptr, "[1]", false, false, false, 0, false, false},
};

// A std::set sorts the codes and drops duplicates, which std::set_intersection below needs.
std::set<unsigned> codes(const Json::Value& list) {
  std::set<unsigned> out;
  for (const auto& v : list) out.insert(v.asUInt());
  return out;
}

// Eight profiles in slots 20 to 27, plus a token behind a named reader in slot 30.
TEST(Operations, DeviceInformationByProfile) {
  Stand stand;
  unsigned long slot = 20;
  for (const ProfileRow& row : kProfiles) {
    // Each slot is added before its token is created in it.
    ASSERT_TRUE(tokenctl(stand, "add-slot " + std::to_string(slot)));
    ASSERT_TRUE(tokenctl(stand, std::string("create ") + row.serial + " --profile " + row.profile +
                                    " --slot " + std::to_string(slot++)));
  }
  // The reader name is quoted for the shell that tokenctl's command line goes through, so it
  // arrives as one argument.
  ASSERT_TRUE(tokenctl(stand, "add-slot 30 'sAfEtEcH DeDuReZeZ Card Reader 2'"));
  ASSERT_TRUE(tokenctl(stand, "create 1b0 --slot 30"));
  Driver d(stand);
  Page p{d};
  // Ten devices: the stand's slot-1 token, the eight profiles and slot 30.
  EXPECT_EQ(10u, p.ok("enumerateDevices", "[]").size());
  // Selector 7 gives [1,16] for the token behind the named reader and [1] for slot 1's token.
  EXPECT_EQ(parse("[1,16]"), p.ok("getDeviceInfo", "[30,7]"));
  EXPECT_EQ(parse("[1]"), p.ok("getDeviceInfo", "[1,7]"));
  // "mode" is read by its low 32 bits.
  EXPECT_EQ(parse(R"({"connected":[],"disconnected":[]})"),
            p.ok("enumerateDevices", R"([{"mode":4294967298}])"));
  // Restarts at 20 to walk the slots in the same order they were filled.
  slot = 20;
  for (const ProfileRow& row : kProfiles) {
    SCOPED_TRACE(row.profile);
    const std::string device = "[" + std::to_string(slot++) + ",";
    EXPECT_EQ(row.type, p.ok("getDeviceInfo", device + "0]").asUInt());
    EXPECT_EQ(row.model, p.ok("getDeviceInfo", device + "4]").asString());
    // The hexadecimal serial comes back in decimal, padded with zeros to ten digits: "1a5" is 421,
    // so "0000000421".
    std::string serial = std::to_string(std::stoul(row.serial, nullptr, 16));
    EXPECT_EQ(std::string(10 - serial.size(), '0') + serial, p.ok("getDeviceInfo", device + "5]").asString());
    EXPECT_EQ(row.fkn, p.ok("getDeviceInfo", device + "14]").asBool());
    if (row.vendorModelName)
      EXPECT_EQ(row.vendorModelName, p.ok("getDeviceInfo", device + "16]").asString());
    else
      EXPECT_EQ(28, p.code("getDeviceInfo", device + "16]"));

    const Json::Value features = p.ok("getDeviceInfo", device + "8]");
    // jsoncpp returns member names sorted, so this compares the exact set of thirteen features.
    EXPECT_EQ((std::vector<std::string>{"bio", "confirmation", "customPin", "externalAuth", "flashDrive",
                                        "interfaces", "journal", "pin2", "rtc", "sm", "smType",
                                        "vendorModelName", "visualization"}),
              features.getMemberNames());
    EXPECT_EQ(parse(row.interfaces), features["interfaces"]);
    EXPECT_EQ(row.flashDrive, features["flashDrive"].asBool());
    EXPECT_EQ(row.confirmation, features["confirmation"].asBool());
    EXPECT_EQ(row.bio, features["bio"].asInt());
    // Only the "named" profile reports the feature, although other rows have a vendor model name.
    EXPECT_EQ(row.vendorModelName != nullptr && std::string(row.profile) == "named",
              features["vendorModelName"].asBool());
    EXPECT_FALSE(features["pin2"].asBool() || features["visualization"].asBool());

    const Json::Value mechanisms = p.ok("getDeviceInfo", device + "11]");
    EXPECT_EQ((std::vector<std::string>{"cipher", "hash", "keyExchange", "sign"}),
              mechanisms.getMemberNames());
    // anyHardware and anySupported collect over all four groups, then are compared with the row's
    // hardware and anyMechanism.
    bool anyHardware = false, anySupported = false;
    for (const char* group : {"hash", "cipher", "keyExchange", "sign"}) {
      const std::set<unsigned> software = codes(mechanisms[group]["software"]);
      const std::set<unsigned> hardware = codes(mechanisms[group]["hardware"]);
      anyHardware |= !hardware.empty();
      anySupported |= !software.empty() || !hardware.empty();
      // The codes found in both a group's software and hardware lists.
      std::vector<unsigned> shared;
      std::set_intersection(software.begin(), software.end(), hardware.begin(), hardware.end(),
                            std::back_inserter(shared));
      // "sign" divides the supported codes; the others repeat the hardware ones.
      if (std::string(group) == "sign")
        EXPECT_TRUE(shared.empty());
      else
        EXPECT_EQ(hardware.size(), shared.size()) << group;
    }
    EXPECT_EQ(row.hardware, anyHardware);
    EXPECT_EQ(row.anyMechanism, anySupported);
    // count gives 0 or 1, so the software hashes hold 48 exactly when they hold 16 or 32.
    const std::set<unsigned> hashes = codes(mechanisms["hash"]["software"]);
    EXPECT_EQ(hashes.count(16) || hashes.count(32), hashes.count(48));
    // Selector 10 never lists 16, and it is empty exactly for the profile without any mechanism.
    const std::set<unsigned> algorithms = codes(p.ok("getDeviceInfo", device + "10]"));
    EXPECT_EQ(0u, algorithms.count(16));
    EXPECT_EQ(row.anyMechanism, !algorithms.empty());
    // Only the row without fingerprint support is checked here for 206. The palm row is checked
    // after the loop.
    if (row.bio == 0) {
      EXPECT_EQ(206, p.code("getDeviceInfo", device + "17]"));
    }
  }
  EXPECT_EQ(206, p.code("getDeviceInfo", "[1,17]"));

  // Fingerprint attempts once a set is enrolled, and the set's identifier as the page may
  // write it: whole numbers without sign or leading zero, by their text.
  EXPECT_EQ(204, p.code("getDeviceInfo", "[22,17]"));
  // Enrolls set 12 with seven attempts on the palm token by its serial, without restarting the
  // driver.
  ASSERT_TRUE(tokenctl(stand, "enroll 1a2 12 a1b2c3 --attempts 7"));
  const Json::Value attempts = parse(R"({"attemptsLeft":7,"attemptsMax":7})");
  EXPECT_EQ(attempts, p.ok("getDeviceInfo", "[22,17]"));
  // 12, 12.0 and "12" all name set 12. 0 and "" are taken as no identifier, and 13 is an unknown
  // set (208). 2147483648, one past the largest 32-bit signed number, gets 2, while an overlong
  // string gets 1. Fractions, negatives, booleans and a leading zero get 2, and null or a
  // non-object 1.
  const std::pair<const char*, int> identifiers[] = {
      {"{}", 0},
      {R"({"convolutionsId":12})", 0},
      {R"({"convolutionsId":12.0})", 0},
      {R"({"convolutionsId":"12"})", 0},
      {R"({"convolutionsId":0})", 0},
      {R"({"convolutionsId":""})", 0},
      {R"({"convolutionsId":13})", 208},
      {R"({"convolutionsId":2147483648})", 2},
      {R"({"convolutionsId":"99999999999999999999"})", 1},
      {R"({"convolutionsId":12.5})", 2},
      {R"({"convolutionsId":-1})", 2},
      {R"({"convolutionsId":true})", 2},
      {R"({"convolutionsId":"07"})", 2},
      {R"({"convolutionsId":null})", 1},
      {"5", 1},
  };
  for (const auto& [options, code] : identifiers) {
    const std::string args = std::string("[22,17,") + options + "]";
    if (code == 0)
      EXPECT_EQ(attempts, p.ok("getDeviceInfo", args)) << options;
    else
      EXPECT_EQ(code, p.code("getDeviceInfo", args)) << options;
  }
  EXPECT_EQ(0, d.finish());
}

// Covers a saved PIN shared by pages, its removal, running the retries down to a lock, the
// administrator's unblock and two formats.
TEST(Operations, SavedPinsLocksAndFormatting) {
  Stand stand;
  Driver d(stand);
  d.ask(R"({"id":1,"cmd":"instance","instance":2})");
  Page a{d, 1}, b{d, 2};
  a.ok("enumerateDevices", "[]");
  a.ok("login", R"([1,"51930486"])");
  EXPECT_TRUE(a.ok("getDeviceInfo", "[1,1]").asBool());
  EXPECT_FALSE(b.ok("getDeviceInfo", "[1,1]").asBool());
  // Saving the PIN makes page b logged in and the PIN cached, without b ever logging in.
  a.ok("savePin", "[1]");
  EXPECT_TRUE(b.ok("getDeviceInfo", "[1,1]").asBool());
  EXPECT_TRUE(b.ok("getDeviceInfo", "[1,2]").asBool());
  // A wrong old PIN keeps the cached PIN's login, for every page.
  EXPECT_EQ(17, b.code("changePin", R"([1,"00000000","11112222",{}])"));
  EXPECT_TRUE(a.ok("getDeviceInfo", "[1,1]").asBool());
  EXPECT_TRUE(b.ok("getDeviceInfo", "[1,1]").asBool());
  // Key generation works while the login rests on the cached PIN.
  a.ok("generateKeyPair", R"([1,null,"m",{"keySpec":0,"publicKeyAlgorithm":2}])");
  // Removing the cached PIN logs out the page that removed it.
  EXPECT_TRUE(a.ok("removePin", "[1]").asBool());
  // A second removal finds nothing cached and answers false. Page b no longer sees a cached PIN,
  // and page a is logged out.
  EXPECT_FALSE(a.ok("removePin", "[1]").asBool());
  EXPECT_FALSE(b.ok("getDeviceInfo", "[1,2]").asBool());
  EXPECT_FALSE(a.ok("getDeviceInfo", "[1,1]").asBool());

  // Each wrong PIN costs a try, down to a locked PIN, which the administrator unblocks.
  unsigned left = a.ok("getDeviceInfo", "[1,12]").asUInt();
  // Counts the retries down one by one, checking selector 12 after each wrong PIN.
  while (left > 0) {
    EXPECT_EQ(17, a.code("login", R"([1,"00000000"])"));
    EXPECT_EQ(--left, a.ok("getDeviceInfo", "[1,12]").asUInt());
  }
  // Once no retries are left even the correct PIN is refused, with 18, for every page.
  EXPECT_EQ(18, a.code("login", R"([1,"00000000"])"));
  EXPECT_EQ(18, b.code("login", R"([1,"51930486"])"));
  EXPECT_EQ(0u, a.ok("getDeviceInfo", "[1,13]")["retriesLeft"].asUInt());
  // The unblock resets the retries and keeps the user PIN, since page b then logs in with the
  // original one.
  a.ok("unblockUserPin", R"([1,"30692047"])");
  b.ok("login", R"([1,"51930486"])");
  EXPECT_TRUE(b.ok("getDeviceInfo", "[1,1]").asBool());
  b.ok("logout", "[1]");

  // A format without "label" keeps the token's label. A formatted token is reached through
  // a new enumeration.
  a.ok("formatToken", R"([1,{"label":"Accounts","adminPin":"30692047","newUserPin":"24681357"}])");
  a.ok("enumerateDevices", "[]");
  EXPECT_EQ("Accounts", a.ok("getDeviceInfo", "[1,3]").asString());
  a.ok("formatToken", R"([1,{"adminPin":"30692047","newUserPin":"24681357"}])");
  a.ok("enumerateDevices", "[]");
  EXPECT_EQ("Accounts", a.ok("getDeviceInfo", "[1,3]").asString());
  // pkcs11-tool, reading the same state directory, sees the label as well.
  EXPECT_NE(std::string::npos, pkcs11Tool(stand, {"-L"}).find("token label        : Accounts"));
  // After the formats the user PIN is the newUserPin given to them.
  a.ok("login", R"([1,"24681357"])");
  EXPECT_EQ(0, d.finish());
}

// A format without "label" right after one that set it, with no enumeration between,
// keeps the label just set.
TEST(Operations, FormatWithoutALabelKeepsTheLabelJustSet) {
  Stand stand;
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  p.ok("formatToken", R"([1,{"label":"NEW","adminPin":"30692047"}])");
  // The second format has no label and no enumeration before it. The driver is finished before
  // vqtokenctl reads the state, so its status shows what the formats left.
  p.ok("formatToken", R"([1,{"adminPin":"30692047"}])");
  EXPECT_EQ(0, d.finish());
  const ProcResult status =
      runProcess({VQTOKENCTL_PATH, "status"}, {}, {{"VQPKCS11_STATE_DIR", stand.dir.file("state")}});
  ASSERT_TRUE(status.ok()) << status.err;
  // The status line must name the slot-1 token with its profile and the label set by the first
  // format.
  EXPECT_NE(std::string::npos, text(status.out).find("token 0000000001: profile sigma3, label \"NEW\""))
      << text(status.out);
}

}  // namespace

namespace {

// Writes the text's bytes unchanged, with no newline added.
void writeText(const TempDir& dir, const std::string& name, const std::string& content) {
  dir.write(name, Bytes(content.begin(), content.end()));
}

// A certificate made by openssl, with what openssl reads from it.
struct Made {
  // handle is the lower-case SHA-1 fingerprint with colons, serial the serial in colon-separated
  // pairs, and the dates are in the form isoDate gives. The names and extensions are in the
  // plug-in's JSON form.
  std::string pem, handle, serial, notBefore, notAfter;
  Json::Value subject, issuer, extensions;
};

// openssl's date ("Dec 16 13:18:11 2026 GMT") in the plug-in's form.
std::string isoDate(const std::string& date) {
  // The tm is zeroed so that fields strptime does not set stay 0. The "GMT" is matched as literal
  // text and no time zone is applied, so the output just carries a 'Z'.
  std::tm tm{};
  EXPECT_NE(strptime(date.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << date;
  char out[32];
  // The month name, day, time and year become year-month-day, 'T', time and 'Z', twenty characters
  // that fit in the buffer.
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The names openssl prints one per line, in encoded order, as the plug-in's objects.
Json::Value names(const std::string& file, const char* which) {
  // "multiline" prints one name part per line, and utf8 with -esc_msb turned off keeps non-ASCII
  // values as readable text rather than escapes.
  std::istringstream in(
      openssl({"x509", "-in", file, "-noout", which, "-nameopt", "multiline,utf8,-esc_msb"}));
  Json::Value out(Json::arrayValue);
  std::string l;
  // The first line is the header ("subject=" or "issuer="), not a name part, so it is skipped.
  std::getline(in, l);
  while (std::getline(in, l)) {
    // A line such as "    commonName                = user" gives the trimmed "commonName" as rdn
    // and "user" as value.
    const size_t eq = l.find(" = ");
    std::string rdn = l.substr(0, eq);
    rdn.erase(0, rdn.find_first_not_of(' '));
    rdn.erase(rdn.find_last_not_of(' ') + 1);
    Json::Value entry;
    entry["rdn"] = rdn;
    entry["value"] = l.substr(eq + 3);
    out.append(entry);
  }
  return out;
}

// The extensions of openssl's text dump, under the plug-in's names.
Json::Value extensionsOf(const std::string& file) {
  // Maps openssl's printed labels to the plug-in's names. Any item not listed, such as a dotted
  // identifier, is kept as printed.
  static const std::map<std::string, std::string> kNames = {{"Digital Signature", "digitalSignature"},
                                                            {"Non Repudiation", "nonRepudiation"},
                                                            {"Key Encipherment", "keyEncipherment"},
                                                            {"Data Encipherment", "dataEncipherment"},
                                                            {"Key Agreement", "keyAgreement"},
                                                            {"Certificate Sign", "keyCertSign"},
                                                            {"CRL Sign", "cRLSign"},
                                                            {"TLS Web Client Authentication", "clientAuth"},
                                                            {"E-mail Protection", "emailProtection"}};
  std::istringstream in(openssl({"x509", "-in", file, "-noout", "-text"}));
  Json::Value out(Json::objectValue);
  // Splits one line of comma-separated items, trims their leading spaces and appends them under
  // key. jsoncpp turns the missing member into an array on the first append.
  auto list = [&](const std::string& values, const char* key) {
    std::istringstream items(values);
    for (std::string item; std::getline(items, item, ',');) {
      item.erase(0, item.find_first_not_of(' '));
      out[key].append(kNames.count(item) ? kNames.at(item) : item);
    }
  };
  for (std::string l, next; std::getline(in, l);) {
    // openssl prints the values of key usage and extended key usage on the line after their
    // heading, hence the second getline.
    if (l.find("X509v3 Key Usage:") != std::string::npos && std::getline(in, next)) list(next, "keyUsage");
    if (l.find("X509v3 Extended Key Usage:") != std::string::npos && std::getline(in, next))
      list(next, "extKeyUsage");
    const size_t policy = l.find("Policy: ");
    // 8 is the length of "Policy: ". Each policy line appends its identifier in the order printed.
    if (policy != std::string::npos) out["certificatePolicies"].append(l.substr(policy + 8));
    if (l.find("Signing Tool of Subject:") != std::string::npos && std::getline(in, next))
      out["subjectSignTool"] = next.substr(next.find_first_not_of(' '));
  }
  // When the dump has none of these extensions the object stays empty, and the test then expects
  // no "extensions" member.
  return out;
}

Made readBack(const std::string& file) {
  Made m;
  // openssl's re-encoded PEM, which the plug-in's getCertificate must return exactly.
  m.pem = openssl({"x509", "-in", file});
  const std::string out =
      openssl({"x509", "-in", file, "-noout", "-serial", "-startdate", "-enddate", "-fingerprint", "-sha1"});
  m.handle = field(out, "sha1 Fingerprint");
  // openssl prints the fingerprint in upper-case pairs, while the plug-in's handle is compared in
  // lower case.
  std::transform(m.handle.begin(), m.handle.end(), m.handle.begin(), ::tolower);
  const std::string serial = field(out, "serial");
  // openssl prints the serial as whole bytes of two digits each, so "0A1B2C3D4E5F" becomes
  // "0A:1B:2C:3D:4E:5F" and 7 becomes "07".
  for (size_t i = 0; i < serial.size(); i += 2) m.serial += (i ? ":" : "") + serial.substr(i, 2);
  m.notBefore = isoDate(field(out, "notBefore"));
  m.notAfter = isoDate(field(out, "notAfter"));
  m.subject = names(file, "-subject");
  m.issuer = names(file, "-issuer");
  m.extensions = extensionsOf(file);
  return m;
}

// Certificates made and read by openssl are imported through the plug-in, and everything the
// plug-in reports about them must match openssl's reading.
TEST(Operations, CertificatesAgreeWithOpenssl) {
  Stand stand;
  const TempDir& dir = stand.dir;
  // An RSA pair of pkcs11-tool's certified by an EC authority, the authority itself, and a
  // GOST certificate of the Debian engine with its names out of the usual order.
  loggedInTool(stand, {"--keypairgen", "--key-type", "rsa:2048", "--id", "0a01"});
  pkcs11Tool(stand, {"--read-object", "--type", "pubkey", "--id", "0a01", "-o", dir.file("rsa.der")});
  openssl({"pkey", "-pubin", "-inform", "DER", "-in", dir.file("rsa.der"), "-out", dir.file("rsa.pem")});
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.file("ca.key")});
  writeText(dir, "ext.cnf",
            "[user]\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
            "extendedKeyUsage = clientAuth, 1.2.3.4.5\ncertificatePolicies = 1.2.3.4.6, 1.3.6.1.4.1.99.1\n");
  // -force_pubkey puts the token's RSA public key into a certificate signed by the EC authority's
  // key, with the extensions of the [user] section.
  openssl({"x509", "-new", "-force_pubkey", dir.file("rsa.pem"), "-key", dir.file("ca.key"), "-subj",
           "/C=RU/O=Velkor Test/CN=user", "-set_serial", "0x0A1B2C3D4E5F", "-days", "30", "-extfile",
           dir.file("ext.cnf"), "-extensions", "user", "-out", dir.file("rsa.crt")});
  openssl({"x509", "-new", "-key", dir.file("ca.key"), "-subj", "/CN=authority", "-set_serial", "7", "-days",
           "10", "-out", dir.file("ec.crt")});
  struct Row {
    const char* file;
    unsigned category;
    const char* keyId;  // the pair the certificate joins, or none
  };
  // The RSA certificate goes in category 1 and should join the token pair 0a:01. The authority
  // goes in category 2 and joins no pair.
  std::vector<Row> rows = {{"rsa.crt", 1, "0a:01"}, {"ec.crt", 2, nullptr}};
  // The GOST row is added only where the GOST engine is installed. Its custom extension is the one
  // extensionsOf reports as subjectSignTool.
  if (GostOracle::available()) {
    GostOracle::run({"req", "-x509", "-utf8", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A", "-nodes",
                     "-subj", "/CN=Тест/O=Велкор", "-addext", "1.2.643.100.111=ASN1:UTF8String:Велкор CSP",
                     "-days", "30", "-keyout", dir.file("gost.key"), "-out", dir.file("gost.crt")});
    rows.push_back({"gost.crt", 3, nullptr});
  }

  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  // Importing before login is refused with 19.
  EXPECT_EQ(19, p.code("importCertificate", args(1, readBack(dir.file("rsa.crt")).pem, 1)));
  p.ok("login", R"([1,"51930486"])");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const Made made = readBack(dir.file(row.file));
    // The handle the plug-in gives is the lower-case SHA-1 fingerprint that readBack computed.
    const std::string handle = p.ok("importCertificate", args(1, made.pem, row.category)).asString();
    EXPECT_EQ(made.handle, handle);
    // A second import of the same certificate is refused with 6.
    EXPECT_EQ(6, p.code("importCertificate", args(1, made.pem, row.category)));
    const Json::Value listed = p.ok("enumerateCertificates", args(1, row.category));
    EXPECT_TRUE(std::find(listed.begin(), listed.end(), Json::Value(handle)) != listed.end());
    EXPECT_EQ(made.pem, p.ok("getCertificate", args(1, handle)).asString());
    // Info type 0 gives the same colon-separated serial as parseCertificate.
    EXPECT_EQ(made.serial, p.ok("getCertificateInfo", args(1, handle, 0)).asString());
    EXPECT_EQ("Velkor Plugin", p.ok("getCertLabel", args(1, handle)).asString());
    if (row.keyId) {
      // The certificate joins the pair whose public key it carries, reported by the pair's id with
      // colons.
      EXPECT_EQ(row.keyId, p.ok("getKeyByCertificate", args(1, handle)).asString());
    }

    const Json::Value info = p.ok("parseCertificate", args(1, handle));
    EXPECT_EQ(made.serial, info["serialNumber"].asString());
    EXPECT_EQ(made.notBefore, info["validNotBefore"].asString());
    EXPECT_EQ(made.notAfter, info["validNotAfter"].asString());
    EXPECT_EQ(made.subject, info["subject"]);
    EXPECT_EQ(made.issuer, info["issuer"]);
    // Without an extension the plug-in reads, the key is left out.
    EXPECT_EQ(!made.extensions.empty(), info.isMember("extensions"));
    if (!made.extensions.empty()) {
      EXPECT_EQ(made.extensions, info["extensions"]);
    }
    EXPECT_NE(std::string::npos, info["text"].asString().find("Certificate:"));
    // Parsing the PEM text gives the same object as parsing the stored certificate.
    EXPECT_EQ(info, p.ok("parseCertificateFromString", args(made.pem)));
  }

  const Made user = readBack(dir.file("rsa.crt"));
  const std::string unknown = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";
  // Each call here is matched by position with its code in expected, so the two arrays must keep
  // the same order and length.
  const std::pair<std::string, std::string> failures[] = {
      {"getCertificateInfo", args(1, user.handle, 1)},
      {"getCertificateInfo", args(99, user.handle, 1)},  // before the device is looked up
      {"getCertificate", args(1, "zz")},
      {"getCertificate", args(1, unknown)},
      {"getCertLabel", args(1, unknown)},
      {"deleteCertificate", args(1, unknown)},
      {"importCertificate", args(1, user.pem, 5)},
      {"importCertificate", args(1, "not a certificate", 0)},
      {"parseCertificateFromString", args("@@@@")},
      {"getCertificate", args(99, user.handle)},
  };
  // The second row gets 2, not 3, because the info type is refused before the unknown slot is
  // looked up. An unknown handle gets 2 from getCertificate and getCertLabel but 22 from
  // deleteCertificate.
  const int expected[] = {2, 2, 2, 2, 2, 22, 5, 32, 32, 3};
  for (size_t i = 0; i < std::size(failures); ++i)
    EXPECT_EQ(expected[i], p.code(failures[i].first, failures[i].second)) << failures[i].second;
  // All 64 bits of the info type count.
  EXPECT_EQ(2, p.code("getCertificateInfo", "[1,\"" + user.handle + "\",4294967296]"));

  p.ok("setCertLabel", args(1, user.handle, "renamed"));
  EXPECT_EQ("renamed", p.ok("getCertLabel", args(1, user.handle)).asString());
  // pkcs11-tool sees the new label on the certificate object.
  EXPECT_NE(std::string::npos, pkcs11Tool(stand, {"-O", "--type", "cert"}).find("label:      renamed"));
  // Every imported certificate is deleted by its handle. After that, reading gets 2, deleting
  // again 22, category 1 lists nothing, and pkcs11-tool finds no certificate object.
  for (const Row& row : rows) p.ok("deleteCertificate", args(1, readBack(dir.file(row.file)).handle));
  EXPECT_EQ(2, p.code("getCertificate", args(1, user.handle)));
  EXPECT_EQ(22, p.code("deleteCertificate", args(1, user.handle)));
  EXPECT_EQ(parse("[]"), p.ok("enumerateCertificates", args(1, 1)));
  EXPECT_EQ(std::string::npos, pkcs11Tool(stand, {"-O", "--type", "cert"}).find("Certificate Object"));
  EXPECT_EQ(0, d.finish());
}

// The EC point as colon-separated hexadecimal pairs, from a listing line of hexadecimal
// digits (pkcs11-tool's DER octet string) or openssl's indented dump.
std::string pairs(const std::string& digits) {
  // Keeps only hexadecimal digits, so spaces, colons and line breaks are skipped. A colon goes
  // before every third character, so "04410a" becomes "04:41:0a". Any hex letters in other words
  // would also be kept, which is why the dump below is cut before "ASN1 OID".
  std::string out;
  for (char c : digits)
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.size() % 3 == 2) out += ':';
      out += c;
    }
  return out;
}

// Two pairs are made with pkcs11-tool before the driver starts, so the plug-in must find keys it
// did not create.
TEST(Operations, KeysOfPkcs11ToolPairs) {
  Stand stand;
  loggedInTool(stand, {"--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "rsa"});
  loggedInTool(stand, {"--keypairgen", "--key-type", "EC:prime256v1", "--id", "02"});
  const std::string listing = pkcs11Tool(stand, {"-O", "--type", "pubkey", "--id", "02"});
  // 9 is the length of "EC_POINT:". The value runs to the end of that line.
  const size_t at = listing.find("EC_POINT:") + 9;
  std::string point = pairs(listing.substr(at, listing.find('\n', at) - at));
  // Six characters are two pairs and their colons, for example "04:41:" before a 65-byte point, so
  // what remains starts at the point's own first byte.
  point.erase(0, 6);  // the octet string's tag and length
  if (kToolReadsEcKeys) {
    pkcs11Tool(stand, {"--read-object", "--type", "pubkey", "--id", "02", "-o", stand.dir.file("ec.der")});
    const std::string dump =
        openssl({"pkey", "-pubin", "-inform", "DER", "-in", stand.dir.file("ec.der"), "-noout", "-text"});
    // 4 is the length of "pub:". openssl's indented point runs up to the curve's "ASN1 OID" line.
    const size_t from = dump.find("pub:") + 4;
    EXPECT_EQ(point, pairs(dump.substr(from, dump.find("ASN1 OID") - from)));
  }

  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  p.ok("login", R"([1,"51930486"])");
  struct Row {
    const char* method;
    const char* args;
    const char* result;  // the resolved value, or null for a rejection
    int code;
  };
  // The rows run in order and share state: the label set on 02 is read back, and after 02 is
  // deleted it is unknown (20). Enumeration then lists only 01. Device 99 with selector 4 gets 2,
  // so the selector is checked before the slot.
  const Row rows[] = {
      {"enumerateKeys", R"([1,""])", R"(["01","02"])", 0},
      {"getKeyInfo", R"([1,"01",1])", "16384", 0},
      {"getKeyInfo", R"([1,"02",1])", "16", 0},
      {"getKeyInfo", R"([1,"02",3])", "{}", 0},
      {"getKeyInfo", R"([1,"02",0])", nullptr, 2},
      {"getKeyInfo", R"([99,"02",4])", nullptr, 2},  // without touching a token
      {"getKeyInfo", R"([1,"03",1])", nullptr, 20},
      {"getKeyLabel", R"([1,"01"])", R"("rsa")", 0},
      {"setKeyLabel", R"([1,"02","signing"])", R"({"$undefined":true})", 0},
      {"getKeyLabel", R"([1,"02"])", R"("signing")", 0},
      {"getPublicKeyValue", R"([1,"02",{}])", nullptr, 0},
      {"getPublicKeyValue", R"([1,"02",{"format":5}])", nullptr, 0},
      {"getPublicKeyValue", R"([1,"",{}])", nullptr, 2},
      {"deleteKeyPair", R"([1,"02"])", R"({"$undefined":true})", 0},
      {"getKeyInfo", R"([1,"02",2])", nullptr, 20},
      {"deleteKeyPair", R"([1,"02"])", nullptr, 20},
      {"enumerateKeys", R"([1,""])", R"(["01"])", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + row.args);
    if (row.code != 0) {
      EXPECT_EQ(row.code, p.code(row.method, row.args));
      continue;
    }
    const Json::Value value = p.ok(row.method, row.args);
    // A null result stands for the EC point read through pkcs11-tool, so both getPublicKeyValue
    // calls must give that point.
    EXPECT_EQ(row.result ? parse(row.result) : Json::Value(point), value);
    if (std::string(row.method) == "setKeyLabel") {
      // pkcs11-tool, logged in, sees the label just set through the plug-in.
      EXPECT_NE(std::string::npos, loggedInTool(stand, {"-O", "--id", "02"}).find("label:      signing"));
    }
  }
  // After deleteKeyPair pkcs11-tool lists no object with id 02, so the whole pair is gone.
  EXPECT_EQ(std::string::npos, pkcs11Tool(stand, {"-O"}).find("ID:         02"));
  p.ok("logout", "[1]");
  // After logout deleting a pair is refused with 19, the code the other calls get before login.
  EXPECT_EQ(19, p.code("deleteKeyPair", R"([1,"01"])"));
  EXPECT_EQ(0, d.finish());
}

}  // namespace

// Warning texts of the console lines of a finished driver, counted.
std::map<std::string, size_t> warnings(const Driver& d) {
  // Unlike the warnings check above, the console level is not compared, and lines with more than
  // one argument are skipped.
  std::map<std::string, size_t> warned;
  for (const auto& l : d.lines)
    if (l.isMember("console") && l["args"].size() == 1) ++warned[l["args"][0].asString()];
  return warned;
}

// Checks the defaults, parameters and refusals of generateKeyPair, and the warnings it logs, on
// slot 1's token and on a soft-profile token in slot 4.
TEST(Operations, KeyPairGenerationDefaultsWarningsAndRefusals) {
  Stand stand;
  // GOST signing without GOST key agreement on the token.
  ASSERT_TRUE(tokenctl(stand, "create 43 --profile soft --slot 4"));
  Driver d(stand);
  Page p{d};
  EXPECT_EQ(parse("[1,4]"), p.ok("enumerateDevices", "[]"));
  p.ok("login", R"([1,"51930486"])");
  p.ok("login", R"([4,"51930486"])");
  // The macros are pasted between the literals, and "spec" "ification" joins into one word, so the
  // advice is a single string.
  const std::string advice = " If you are a user, please report the error to " VQ_SUPPORT_CONTACT
                             ". If you are a developer, please refer "
                             "to " VQ_GENERATE_KEY_PAIR_DOCS " for \"keySpec\" values spec" "ification.";
  const std::string w5 =
      "Velkor Plugin: generateKeyPair() function has been called without passing option \"keySpec\"." +
      advice;
  const std::string w6 =
      "Velkor Plugin: generateKeyPair() function has been called with an option \"keySpec\" value that is "
      "not "
      "supported by your Velkor device." +
      advice;
  const std::string none;
  struct Row {
    const char* args;
    int code;                 // 0: resolves
    unsigned long algorithm;  // getKeyInfo of the new key
    unsigned long spec;
    const std::string& warning;
  };
  // Each resolving row is followed by getKeyInfo selectors 1 and 2 on the new key. An empty
  // options object defaults to algorithm 1 and spec 1 with warning w5. Unknown members such as
  // "other" are ignored, and 8 gives 16384. With "secp521r1" as second argument a nonsense
  // paramset is still accepted. On slot 4 a missing keySpec is refused with 201 and warns with w6
  // instead.
  const Row rows[] = {
      {R"([1,null,"m",{}])", 0, 1, 1, w5},
      {R"([1,null,"m",{"keySpec":0,"other":"x"}])", 0, 1, 0, none},
      {R"([1,null,"m",{"publicKeyAlgorithm":2,"keySpec":1}])", 0, 2, 1, none},
      {R"([1,null,"m",{"publicKeyAlgorithm":8,"keySpec":1}])", 0, 16384, 1, none},  // RSA 2048
      {R"([1,null,"m",{"publicKeyAlgorithm":16,"keySpec":0}])", 0, 16, 0, none},
      {R"([1,null,"m",{"publicKeyAlgorithm":16,"paramset":"secp384r1","keySpec":0}])", 0, 16, 0, none},
      {R"([1,"secp521r1","m",{"publicKeyAlgorithm":16,"paramset":"nonsense","keySpec":0}])", 0, 16, 0, none},
      {R"([1,null,"m",{"privateKeyUsagePeriod":null,"keySpec":0}])", 0, 1, 0, none},
      {R"([1,null,"m",{"linkToBiometrics":false,"convolutionsId":"x","keySpec":0}])", 0, 1, 0, none},
      {R"([1,null,"m",{"keySpec":2}])", 2, 0, 0, none},
      {R"([1,null,"m",{"keyType":2}])", 2, 0, 0, none},
      {R"([1,null,"m",{"publicKeyAlgorithm":3}])", 2, 0, 0, none},
      {R"([1,null,"m",{"needPin":false}])", 2, 0, 0, none},
      {R"([1,null,"m",{"needConfirm":false}])", 2, 0, 0, none},
      {R"([1,null,"m",{"signatureSize":"512x"}])", 2, 0, 0, none},
      {R"([1,null,"m",{"id":"zz"}])", 2, 0, 0, none},
      {R"([1,null,"m",{"keyType":[1]}])", 2, 0, 0, none},   // a failed conversion inside the loop
      {R"([1,null,"m",{"paramset":[1]}])", 1, 0, 0, none},  // read after the loop
      {R"([1,null,"m",{"keyType":1}])", 200, 0, 0, none},   // a journal key cannot be an exchange key
      {R"([1,null,"m",{"linkToBiometrics":true}])", 206, 0, 0, none},
      {R"([4,null,"m",{}])", 201, 0, 0, w6},
      {R"([4,null,"m",{"keySpec":0}])", 0, 1, 0, none},
  };
  std::map<std::string, size_t> calls;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    // The warning is counted before the call, so refused rows count as well.
    if (!row.warning.empty()) ++calls[row.warning];
    if (row.code != 0) {
      EXPECT_EQ(row.code, p.code("generateKeyPair", row.args));
      continue;
    }
    const std::string id = p.ok("generateKeyPair", row.args).asString();
    // The slot is taken from the row's own first argument, so the follow-up queries go to the same
    // device.
    const std::string device = std::to_string(parse(row.args)[0].asInt());
    EXPECT_EQ(row.algorithm, p.ok("getKeyInfo", "[" + device + ",\"" + id + "\",1]").asUInt());
    EXPECT_EQ(row.spec, p.ok("getKeyInfo", "[" + device + ",\"" + id + "\",2]").asUInt());
  }
  // The curves by the size of their public points (the uncompressed point's bytes in hexadecimal pairs).
  const struct {
    const char* args;
    size_t bytes;
  } curves[] = {{R"([1,null,"m",{"publicKeyAlgorithm":16,"keySpec":0}])", 65},
                {R"([1,null,"m",{"publicKeyAlgorithm":16,"paramset":"secp384r1","keySpec":0}])", 97},
                {R"([1,"secp521r1","m",{"publicKeyAlgorithm":16,"paramset":"secp384r1","keySpec":0}])", 133}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.args);
    const std::string id = p.ok("generateKeyPair", c.args).asString();
    const std::string value = p.ok("getPublicKeyValue", "[1,\"" + id + "\",{}]").asString();
    // n bytes in colon-separated pairs take 3n - 1 characters, so (size + 1) / 3 is the byte
    // count. Up to four more bytes are allowed for a prefix in front of the point.
    EXPECT_LE(c.bytes, (value.size() + 1) / 3) << value;
    EXPECT_GE(c.bytes + 4, (value.size() + 1) / 3) << value;
  }
  // A journal pair stays on the token.
  const std::string journal = p.ok("generateKeyPair", R"([1,null,"j",{"keyType":1,"keySpec":0}])").asString();
  // A journal pair is refused deletion with 203.
  EXPECT_EQ(203, p.code("deleteKeyPair", "[1,\"" + journal + "\"]"));
  EXPECT_EQ(0, d.finish());
  // Every row and curve call counted above must have logged its warning exactly once, with no
  // other warnings at all.
  EXPECT_EQ(calls, warnings(d));
}

TEST(Operations, KeyPairsBoundToFingerprintSets) {
  Stand stand;
  // The palm profile has fingerprint support. Set 7 is enrolled before the driver starts.
  ASSERT_TRUE(tokenctl(stand, "create 44 --profile palm --slot 4"));
  ASSERT_TRUE(tokenctl(stand, "enroll 44 7 a1b2c3 --user-pin 51930486"));
  Driver d(stand);
  Page p{d};
  p.ok("enumerateDevices", "[]");
  p.ok("login", R"([4,"51930486"])");
  // Generates a pair with the given options and answers whether using it needs a fingerprint
  // login.
  const auto bound = [&](const std::string& options) {
    const std::string id = p.ok("generateKeyPair", R"([4,null,"m",)" + options + "]").asString();
    return p.ok("isLoginBioRequired", "[4,\"" + id + "\"]").asBool();
  };
  EXPECT_FALSE(bound(R"({"keySpec":0})"));
  EXPECT_TRUE(bound(R"({"keySpec":0,"linkToBiometrics":true})"));
  // An empty convolutionsId binds to the single set like no identifier, while "07" is refused with
  // 2.
  EXPECT_TRUE(bound(R"({"keySpec":0,"linkToBiometrics":true,"convolutionsId":""})"));
  EXPECT_EQ(2, p.code("generateKeyPair", R"([4,null,"m",{"linkToBiometrics":true,"convolutionsId":"07"}])"));
  // With two sets the page must name one.
  ASSERT_TRUE(tokenctl(stand, "enroll 44 8 0102 --user-pin 51930486"));
  // With sets 7 and 8 enrolled, binding without an identifier fails, and the numeric 8 succeeds.
  EXPECT_NE(0, p.code("generateKeyPair", R"([4,null,"m",{"keySpec":0,"linkToBiometrics":true}])"));
  EXPECT_TRUE(bound(R"({"keySpec":0,"linkToBiometrics":true,"convolutionsId":8})"));
}

namespace {

// Bytes of colon-separated hexadecimal pairs, and back.
Bytes fromPairs(const std::string& text) {
  // All colons are dropped before unhex, so "01:23" gives the bytes 0x01 and 0x23.
  std::string digits;
  for (char c : text)
    if (c != ':') digits += c;
  return unhex(digits);
}

// hex then pairs, so {0x01, 0x23} gives "01:23".
std::string colons(const Bytes& bytes) {
  return pairs(hex(bytes));
}

// A software key of the Debian engine's (in a file) beside a token pair of the same
// algorithm and parameters, whose public key shares the software key's DER prefix.
struct KeyPair {
  // softKey is the software private key file, softPublic its DER public key file, and tokenPublic
  // a DER public key file carrying the token's value. softValue is the tail of softPublic that the
  // token's value replaces.
  std::string softKey, softPublic, tokenPublic;  // files
  Bytes softValue;                               // the software public key's value
};

KeyPair keyPair(const TempDir& dir, const std::string& name, std::vector<std::string> genpkey,
                const std::string& tokenValue) {
  // The private key goes to <name>.key, the public key to <name>.pub, and the token's key to
  // <name>-token.pub. A second call with the same name overwrites them.
  KeyPair k{dir.file(name + ".key"), dir.file(name + ".pub"), dir.file(name + "-token.pub"), {}};
  genpkey.insert(genpkey.begin(), "genpkey");
  genpkey.insert(genpkey.end(), {"-out", k.softKey});
  GostOracle::run(genpkey);
  const Bytes spki = GostOracle::run({"pkey", "-in", k.softKey, "-pubout", "-outform", "DER"});
  dir.write(name + ".pub", spki);
  const Bytes value = fromPairs(tokenValue);
  // The token's value is taken to be as long as the software key's value, so the last value.size()
  // bytes of the DER are the software value and everything before them is the shared prefix.
  k.softValue.assign(spki.end() - value.size(), spki.end());
  // The token's public key is the software key's prefix followed by the token's value. A DER of
  // 100 bytes and a 64-byte value keep the first 36 bytes.
  Bytes token(spki.begin(), spki.end() - value.size());
  token.insert(token.end(), value.begin(), value.end());
  dir.write(name + "-token.pub", token);
  return k;
}

// `openssl pkeyutl -verify` of a signature over a hash with a public key in DER; the engine
// reads GOST signatures in the token's order (s, then r).
bool verifiedByPeer(const TempDir& dir, const std::string& publicKey, const Bytes& hash,
                    const Bytes& signature) {
  // Both files are rewritten on each call, so a check only ever sees its own hash and signature.
  dir.write("hash", hash);
  dir.write("sig", signature);
  // The result is openssl's exit status: true only when the signature verified.
  return GostOracle::openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", publicKey, "-in",
                              dir.file("hash"), "-sigfile", dir.file("sig")})
      .ok();
}

// An ECDSA signature of r and s of equal length, in DER.
Bytes ecdsaDer(const Bytes& rs) {
  // Leading zero bytes are dropped while the next byte's top bit is clear, giving the shortest
  // encoding. A zero is put back when the top bit is set so the integer stays positive. Lengths
  // are a single byte, which fits the 32-byte halves used here.
  const auto integer = [](Bytes n) {
    while (n.size() > 1 && n[0] == 0 && !(n[1] & 0x80)) n.erase(n.begin());
    if (n[0] & 0x80) n.insert(n.begin(), 0);
    n.insert(n.begin(), {0x02, static_cast<uint8_t>(n.size())});
    return n;
  };
  // The first half is r and the second s, each made a DER INTEGER. Both then go into a SEQUENCE,
  // at most 70 bytes for 32-byte halves.
  const size_t half = rs.size() / 2;
  Bytes body = integer(Bytes(rs.begin(), rs.begin() + half));
  const Bytes s = integer(Bytes(rs.begin() + half, rs.end()));
  body.insert(body.end(), s.begin(), s.end());
  body.insert(body.begin(), {0x30, static_cast<uint8_t>(body.size())});
  return body;
}

class TokenKeys : public ::testing::Test {
 protected:
  // Every test is skipped where the GOST engine is missing. Otherwise it starts enumerated and
  // logged in on slot 1.
  void SetUp() override {
    if (!GostOracle::available()) GTEST_SKIP() << "the Debian GOST engine is not installed";
    p.ok("enumerateDevices", "[]");
    p.ok("login", R"([1,"51930486"])");
  }
  // The driver exits cleanly, also under the sanitizers' leak check.
  void TearDown() override {
    // Skipped tests never started any work, so only tests that ran check the driver's exit.
    if (!IsSkipped()) {
      EXPECT_EQ(0, d.finish());
    }
  }
  // A new token pair (GOST R 34.10-2012 256 "A" or ECDSA secp256k1) beside a software key
  // of the same algorithm and parameters.
  std::pair<std::string, KeyPair> generate(bool gost, int keySpec) {
    // Algorithm 2 is the GOST pair and 16 the EC pair. keySpec is passed through as given.
    const std::string options = "{\"publicKeyAlgorithm\":" + std::string(gost ? "2" : "16") +
                                ",\"keySpec\":" + std::to_string(keySpec) + "}";
    const std::string id = p.ok("generateKeyPair", "[1,null,\"m\"," + options + "]").asString();
    // The token's public value, with default options, is the string keyPair splices into a
    // software key's DER.
    const std::string value =
        p.ok("getPublicKeyValue", args(1, id, Json::Value(Json::objectValue))).asString();
    // The files are named "gost" or "ec" by algorithm, so two pairs of one algorithm in one test
    // would share files.
    return {id,
            gost ? keyPair(stand.dir, "gost", {"-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"}, value)
                 : keyPair(stand.dir, "ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"},
                           value)};
  }
  // Members are built in declaration order: the stand, then the slot-4 token, then the driver. The
  // token therefore exists before the driver enumerates.
  Stand stand;
  // Slot 4 holds a token without a journal.
  const bool softToken = tokenctl(stand, "create 45 --profile soft --slot 4");
  Driver d{stand};
  Page p{d};
};

// Every hash type's digest of "abc" must equal the GOST engine's, as plain text, as Base64 and,
// for the GOST hashes, with hardware hashing.
TEST_F(TokenKeys, DigestsEqualOpensslForEveryHash) {
  const struct {
    unsigned long type;
    const char* md;
  } hashes[] = {{1, "md_gost94"}, {2, "md_gost12_256"}, {4, "md_gost12_512"}, {8, "md5"},
                {16, "sha1"},     {32, "sha256"},       {48, "sha384"},       {64, "sha512"}};
  for (const auto& h : hashes) {
    SCOPED_TRACE(h.md);
    // The expected digest is the engine's bytes in colon-separated pairs, the form the plug-in
    // answers in.
    const std::string expected = colons(GostOracle::digest(h.md, {'a', 'b', 'c'}));
    EXPECT_EQ(expected, p.ok("digest", args(1, h.type, "abc", Json::Value(Json::objectValue))).asString());
    // With base64 set the data is read as Base64. "YWJj" must give the same digest as the plain
    // "abc".
    EXPECT_EQ(expected, p.ok("digest", args(1, h.type, "YWJj", parse(R"({"base64":true})"))).asString());
    // Only types 1, 2 and 4 are below 8, so only the GOST hashes are also run with
    // useHardwareHash.
    if (h.type < 8) {
      EXPECT_EQ(expected,
                p.ok("digest", args(1, h.type, "abc", parse(R"({"useHardwareHash":true})"))).asString());
    }
  }
  const struct {
    const char* args;
    int code;
  } refused[] = {
      {R"([1,3,"abc",{}])", 2},
      {R"([1,32,"",{}])", 2},
      {R"([1,32,"abc",{"useHardwareHash":true}])", 2},  // software hashes only
      {R"([1,32,"YW*j",{"base64":true}])", 32},
      {R"([1,32,"abc",{"base64":[1]}])", 1},
      {R"([99,32,"abc",{}])", 3},
  };
  // Type 3 combines two types and is refused with 2. Empty data gets 2, bad Base64 32, a
  // non-boolean base64 1 and an unknown slot 3.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(r.code, p.code("digest", r.args));
  }
}

TEST_F(TokenKeys, DerivedSecretsEqualOpensslPkeyutl) {
  // Both pairs use keySpec 1 so that they can derive.
  const auto [gostId, gost] = generate(true, 1);
  const auto [ecId, ec] = generate(false, 1);
  // openssl derives from the other side: the software private key with the token's public key as
  // peer, and the UKM as hex when given.
  const auto peer = [&](const KeyPair& k, const std::string& ukm) {
    std::vector<std::string> a = {"pkeyutl",  "-derive",     "-inkey",    k.softKey,
                                  "-peerkey", k.tokenPublic, "-peerform", "DER"};
    if (!ukm.empty()) a.insert(a.end(), {"-pkeyopt", "ukmhex:" + ukm});
    return colons(GostOracle::run(a));
  };
  const struct {
    std::string id;
    const KeyPair& k;
    const char* options;
    std::string expected;  // empty: refused with `code`
    int code;
  } rows[] = {
      {gostId, gost, "{}", peer(gost, "0000000000000001"), 0},
      {gostId, gost, R"({"ukm":"01:02:03:04:05:06:07:08"})", peer(gost, "0102030405060708"), 0},
      {ecId, ec, "{}", peer(ec, ""), 0},
      {ecId, ec, R"({"ukm":"01:02:03:04:05:06:07:08"})", "", 2},
      {gostId, gost, R"({"ukm":[1]})", "", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id + r.options);
    // The token derives from its own private key and the software public value, so both sides
    // should reach the same secret.
    const std::string a = args(1, r.id, colons(r.k.softValue), parse(r.options));
    if (r.expected.empty())
      EXPECT_EQ(r.code, p.code("derive", a));
    else
      EXPECT_EQ(r.expected, p.ok("derive", a).asString());
  }
  // An empty peer value is refused with 2.
  EXPECT_EQ(2, p.code("derive", args(1, gostId, "", Json::Value(Json::objectValue))));
  // Every peer key the token was given and every secret it derived is gone again.
  EXPECT_EQ(3u, stand.count("C_CreateObject"));
  EXPECT_EQ(stand.count("C_CreateObject") + stand.count("C_DeriveKey"), stand.count("C_DestroyObject"));
}

TEST_F(TokenKeys, RawSignaturesVerifyWithOpenssl) {
  // keySpec 0 pairs are used for signing.
  const auto [gostId, gost] = generate(true, 0);
  const auto [ecId, ec] = generate(false, 0);
  const TempDir& dir = stand.dir;
  const Bytes gostHash = GostOracle::digest("md_gost12_256", {'a', 'b', 'c'});
  const Bytes shaHash = GostOracle::digest("sha256", {'a', 'b', 'c'});
  // A GOST hash can be given as pairs or computed from text, also by the hardware with algorithm
  // 2. ECDSA needs hashAlgorithm 32 and is refused 2 without it and 29 with computeHash. A GOST
  // key refuses 32 and the string "02" with 2. A non-boolean computeHash gets 1.
  const struct {
    std::string id, data;
    const char* options;
    int code;  // 0: verifies
  } rows[] = {
      {gostId, colons(gostHash), "{}", 0},
      {gostId, "abc", R"({"computeHash":true})", 0},
      {gostId, "abc", R"({"computeHash":true,"useHardwareHash":true,"hashAlgorithm":2})", 0},
      {ecId, colons(shaHash), R"({"hashAlgorithm":32})", 0},
      {gostId, colons(gostHash), R"({"hashAlgorithm":32})", 2},
      {gostId, colons(gostHash), R"({"hashAlgorithm":"02"})", 2},
      {gostId, "", "{}", 2},
      {ecId, colons(shaHash), "{}", 2},
      {ecId, "abc", R"({"computeHash":true,"hashAlgorithm":32})", 29},
      {ecId, colons(shaHash), R"({"hashAlgorithm":32,"computeHash":[1]})", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.data + r.options);
    const std::string a = args(1, r.id, r.data, parse(r.options));
    if (r.code) {
      EXPECT_EQ(r.code, p.code("rawSign", a));
      continue;
    }
    // The answer is colon-separated pairs. GOST signatures go to openssl as they are, while
    // ECDSA's r and s are first wrapped in DER.
    const Bytes signature = fromPairs(p.ok("rawSign", a).asString());
    if (r.id == gostId)
      EXPECT_TRUE(verifiedByPeer(dir, gost.tokenPublic, gostHash, signature));
    else
      EXPECT_TRUE(verifiedByPeer(dir, ec.tokenPublic, shaHash, ecdsaDer(signature)));
  }
}

// A certificate of a token pair issued by a software GOST authority, in PEM.
std::string certify(const TempDir& dir, const KeyPair& k) {
  // The token's DER public key is turned into PEM so x509 can put it into a certificate with
  // -force_pubkey.
  GostOracle::run({"pkey", "-pubin", "-inform", "DER", "-in", k.tokenPublic, "-out", dir.file("token.pem")});
  // The software GOST key signs the certificate. Without -out the PEM comes back on standard
  // output.
  const Bytes pem = GostOracle::run({"x509", "-new", "-force_pubkey", dir.file("token.pem"), "-key",
                                     k.softKey, "-subj", "/CN=token", "-set_serial", "5", "-days", "2"});
  return text(pem);
}

TEST_F(TokenKeys, AuthenticateWarnsOnEveryCallAndDecryptionReturnsTheContent) {
  // keySpec 1 is used because the same pair must also take the CMS encryption below.
  const auto [id, k] = generate(true, 1);
  const TempDir& dir = stand.dir;
  const std::string certificate = certify(dir, k);
  const std::string handle = p.ok("importCertificate", args(1, certificate, 1)).asString();

  const std::string cms = p.ok("authenticate", args(1, handle, "challenge")).asString();
  // -A makes openssl's Base64 decoder take the answer as a single line.
  dir.write("auth.der", runProcess({"openssl", "base64", "-d", "-A"}, bytes(cms)).out);
  // -noverify checks the signature but not the signer's certificate chain.
  const ProcResult content = GostOracle::openssl(
      {"cms", "-verify", "-noverify", "-inform", "DER", "-in", dir.file("auth.der"), "-binary"});
  ASSERT_TRUE(content.ok()) << content.err;
  // The text, then 32 random bytes in hexadecimal pairs.
  EXPECT_EQ(0u, text(content.out).rfind("challenge", 0)) << text(content.out);
  // "challenge" is nine bytes, and 32 bytes in colon-separated pairs take 32 × 3 − 1 = 95
  // characters.
  EXPECT_EQ(9u + 95, content.out.size());
  const struct {
    std::string args;
    int code;
  } failing[] = {{args(1, handle, ""), 2}, {args(1, "", "c"), 2}, {args(99, handle, "c"), 3}};
  // Each failing call must also warn, which the count at the end includes.
  for (const auto& f : failing) EXPECT_EQ(f.code, p.code("authenticate", f.args)) << f.args;

  dir.write("token.crt", bytes(certificate));
  const auto encrypted = [&](const std::string& data) {
    dir.write("plain", bytes(data));
    // Each piece of data is encrypted to the token's certificate with -gost89, and the DER is sent
    // to the plug-in as one line of Base64.
    const Bytes der = GostOracle::run({"cms", "-encrypt", "-binary", "-in", dir.file("plain"), "-outform",
                                       "DER", "-gost89", dir.file("token.crt")});
    return text(runProcess({"openssl", "base64", "-A"}, der).out);
  };
  // The length argument keeps the NUL byte, so the content is three bytes.
  const std::string zero("a\0b", 3);
  const struct {
    std::string data;
    const char* options;
    std::string expected;  // empty: refused with 2
  } decrypted[] = {
      {"hello", "{}", "hello"},
      {"hello", R"({"base64":true})", "aGVsbG8="},
      {zero, R"({"base64":true})", "YQBi"},
      {zero, "{}", ""},
  };
  for (const auto& c : decrypted) {
    SCOPED_TRACE(c.options);
    const std::string a = args(1, id, encrypted(c.data), parse(c.options));
    if (c.expected.empty())
      EXPECT_EQ(2, p.code("cmsDecrypt", a));
    else
      EXPECT_EQ(c.expected, p.ok("cmsDecrypt", a).asString());
  }

  d.finish();
  const std::string warning =
      "DEPRECATED: С версии Велкор Плагин 2.8.5 метод считается устаревшим и не рекомендуется к применению. "
      "В "
      "будущих обновлениях он может быть удален из состава продукта. Используйте метод rawSign.";
  // One warning for the successful authenticate and one for each of the three failing calls.
  EXPECT_EQ(1u + std::size(failing), warnings(d)[warning]);
}

TEST_F(TokenKeys, JournalsAreSignedOrNull) {
  // The slot-4 token is needed below, so a failed creation stops the test here.
  ASSERT_TRUE(softToken);
  const auto [id, k] = generate(true, 0);
  const Json::Value journal = p.ok("getJournal", args(1, id, Json::Value(Json::objectValue)));
  // The login is in the journal of the default token.
  ASSERT_FALSE(journal.isNull());
  // The journal comes back in colon-separated pairs. Its GOST 256-bit hash is verified against the
  // signature with the pair's public key.
  const Bytes hash = GostOracle::digest("md_gost12_256", fromPairs(journal["journal"].asString()));
  EXPECT_TRUE(verifiedByPeer(stand.dir, k.tokenPublic, hash, fromPairs(journal["signature"].asString())));
  // The soft-profile token in slot 4 has no journal, so getJournal resolves to null there, and an
  // empty key id is refused with 2.
  p.ok("login", R"([4,"51930486"])");
  const std::string soft = p.ok("generateKeyPair", R"([4,null,"m",{"keySpec":0}])").asString();
  EXPECT_TRUE(p.ok("getJournal", args(4, soft, Json::Value(Json::objectValue))).isNull());
  EXPECT_EQ(2, p.code("getJournal", args(4, "", Json::Value(Json::objectValue))));
}

}  // namespace
