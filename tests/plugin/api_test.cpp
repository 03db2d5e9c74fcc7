// The script object in process: the call machinery with test producers, the bindings
// of the 52 methods, the console and the identity.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BrowserConsole.h"
#include "CryptoGate.h"
#include "CryptoPlugin.h"
#include "CryptoPluginApi.h"
#include "CryptoPluginImpl.h"
#include "Exception.h"
#include "idle_crypto.h"

namespace {

using FB::variant;
using FB::VariantList;
using FB::VariantMap;

// A page object: the window (its "console" property) or the console (records calls).
class PageObject : public FB::JSObject {
 public:
  explicit PageObject(variant console = variant()) : m_console(std::move(console)) {}
  FB::Promise<VariantMap> getObjectValues() override { return FB::Promise<VariantMap>(VariantMap{}); }
  FB::Promise<VariantList> getArrayValues() override { return FB::Promise<VariantList>(VariantList{}); }
  FB::Promise<variant> GetPropertyAsync(const std::string& name) override {
    return FB::Promise<variant>(name == "console" ? m_console : variant());
  }
  void InvokeAsync(const std::string& name, const VariantList& args) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({name, args});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, VariantList>> calls;

 private:
  variant m_console;
};

class TestHost : public FB::BrowserHost {
 public:
  explicit TestHost(FB::JSObjectPtr window) : m_window(std::move(window)) {}
  FB::DOM::WindowPtr getDOMWindow() override {
    return m_window ? std::make_shared<FB::DOM::Window>(m_window) : nullptr;
  }
  void freeRetainedObjects() override { ++freed; }
  int freed = 0;

 private:
  FB::JSObjectPtr m_window;
};

struct Outcome {
  bool settled = false, resolved = false;
  variant value;
  VariantMap error;
};

template <class T>
std::shared_ptr<Outcome> watch(const FB::Promise<T>& p) {
  auto o = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>)
    p.done([o]() { o->settled = o->resolved = true; });
  else
    p.done([o](const T& v) {
      o->settled = o->resolved = true;
      o->value = variant(v);
    });
  p.fail([o](const VariantMap& e) {
    o->settled = true;
    o->error = e;
  });
  return o;
}

VariantMap errorObject(int code, const std::string& text) {
  return {{"error", "Could not execute command"}, {"message", code}, {"description", text}};
}

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_shared<CryptoPlugin>();
    host = std::make_shared<TestHost>(std::make_shared<PageObject>());
    plugin->SetHost(host);
    console = std::make_shared<BrowserConsole>();
    api = std::make_shared<CryptoPluginApi>(plugin, host, &crypto, console);
  }
  // A producer whose work is ready at once.
  template <class T>
  static std::function<FB::Promise<std::function<T()>>()> ready(std::function<T()> work) {
    return [work] {
      FB::Deferred<std::function<T()>> d;
      d.resolve(work);
      return d.promise();
    };
  }
  IdleCrypto crypto;
  std::shared_ptr<CryptoPlugin> plugin;
  std::shared_ptr<TestHost> host;
  std::shared_ptr<BrowserConsole> console;
  std::shared_ptr<CryptoPluginApi> api;
};

TEST_F(Api, EveryWayACallEnds) {
  struct Case {
    const char* name;
    std::function<FB::Promise<std::function<std::string()>>()> producer;
    variant want;  // a text resolves; an error object rejects
  };
  auto rejectingProducer = [] {
    FB::Deferred<std::function<std::string()>> d;
    d.reject({{"error", "Could not execute command"}, {"message", 2}, {"description", "from the options"}});
    return d.promise();
  };
  const Case cases[] = {
      {"work returns", ready<std::string>([] { return std::string("done"); }), "done"},
      {"work throws a plug-in exception with a comment", ready<std::string>([]() -> std::string {
         BOOST_THROW_EXCEPTION(BadParamsException("argument 3 is wrong"));
       }),
       errorObject(2, "Bad parameters")},
      {"producer throws a plug-in exception",
       []() -> FB::Promise<std::function<std::string()>> { throw Pkcs11ModuleLoadException(); },
       errorObject(14, "Failed to load pkcs#11 module")},
      {"work throws a standard exception",
       ready<std::string>([]() -> std::string { throw std::runtime_error("Unknown error"); }),
       errorObject(1, "Unknown error")},
      {"work throws something else", ready<std::string>([]() -> std::string { throw 42; }),
       errorObject(1, "Unknown error")},
      {"producer rejects", rejectingProducer,
       VariantMap{
           {"error", "Could not execute command"}, {"message", 2}, {"description", "from the options"}}},
      {"empty producer", nullptr, errorObject(1, "bad_function_call")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = watch(api->functionBody<std::string>(c.producer));
    // Ready work has settled before functionBody returns.
    ASSERT_TRUE(o->settled);
    if (c.want.is_of_type<std::string>())
      EXPECT_EQ(c.want, o->value);
    else
      EXPECT_EQ(c.want, variant(o->error));
  }
}

TEST_F(Api, ResultsOfEveryType) {
  EXPECT_TRUE(watch(api->functionBody<void>(ready<void>([] {})))->resolved);
  EXPECT_EQ(variant(true), watch(api->functionBody<bool>(ready<bool>([] { return true; })))->value);
  EXPECT_EQ(variant(std::vector<std::string>{"a", "b"}),
            watch(api->functionBody<std::vector<std::string>>(ready<std::vector<std::string>>([] {
              return std::vector<std::string>{"a", "b"};
            })))->value);
  EXPECT_EQ(variant(VariantMap{{"k", 1}}), watch(api->functionBody<VariantMap>(ready<VariantMap>([] {
                                             return VariantMap{{"k", 1}};
                                           })))->value);
  EXPECT_EQ(variant(5UL),
            watch(api->functionBody<variant>(ready<variant>([] { return variant(5UL); })))->value);
}

TEST_F(Api, EachCallRunsAloneOnAFreshThread) {
  thread_local int callsOnThisThread = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<int> counts;
  std::mutex mu;
  auto work = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> g(mu);
      counts.push_back(++callsOnThisThread);
    }
    inside.fetch_sub(1);
  };
  FB::Deferred<std::function<void()>> later;
  auto first = watch(api->functionBody<void>([&] { return later.promise(); }));
  EXPECT_FALSE(first->settled);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch(api->functionBody<void>(ready<void>(work)))->resolved);
  later.resolve(std::function<void()>(work));  // the pending call's work runs now, on its own thread too
  EXPECT_TRUE(first->resolved);
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), counts);
  EXPECT_EQ(0, callsOnThisThread);
}

TEST_F(Api, ACallAfterThePluginObjectWentIsRefused) {
  plugin.reset();
  auto o = watch(api->functionBody<std::string>(ready<std::string>([] { return std::string("never"); })));
  EXPECT_EQ(variant(errorObject(1, "The plugin is invalid")), variant(o->error));
  // So are the methods' own calls.
  auto m = watch(api->Invoke("login", {1, "1234"}));
  EXPECT_EQ(variant(errorObject(1, "The plugin is invalid")), variant(m->error));
}

TEST_F(Api, AScriptObjectNotSharedRejectsWithTheBadWeakPointerText) {
  CryptoPluginApi unshared(plugin, host, &crypto, console);
  auto o = watch(unshared.functionBody<void>(ready<void>([] {})));
  EXPECT_EQ(variant(errorObject(1, "bad_weak_ptr")), variant(o->error));
}

TEST_F(Api, WithoutATokenContextEveryCallRejectsWithItsFailure) {
  // As setFSPath leaves it when the context cannot be made.
  CryptoPlugin::StaticDeinitialize();
  auto bare = std::make_shared<CryptoPluginApi>(plugin, host, nullptr, console);
  auto o = watch(bare->Invoke("logout", {1}));
  EXPECT_EQ(variant(1), o->error["message"]);
  bool called = false;
  bare->functionBody<void>([&] {
    called = true;
    return FB::Promise<std::function<void()>>();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(variant(errorObject(1, "The plugin is invalid")),
            variant(watch(bare->Invoke("tokenMonitor", {variant()}))->error));
}

// A monitor waits on the context its object was made with, never on one made after it.
TEST_F(Api, AMonitorNeverWaitsOnALaterContext) {
  auto impl = std::make_shared<CryptoPluginImpl>(&crypto, console);
  auto callback = std::make_shared<PageObject>();
  CryptoGate::open();
  impl->tokenMonitor(callback);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CryptoGate::close();
  CryptoGate::waitUntilEmpty();
  std::lock_guard<std::mutex> g(callback->mu);
  EXPECT_EQ(0u, callback->calls.size());
}

// Every method with arguments of its parameter kinds: n number, s text, q text or null,
// f flag, o options object, l array, v any value, c callback.
TEST_F(Api, EveryMethodIsBound) {
  const std::pair<const char*, const char*> methods[] = {
      {"authenticate", "nss"},
      {"changePin", "nqqo"},
      {"cmsDecrypt", "nsso"},
      {"cmsEncrypt", "nsvso"},
      {"createBinaryFile", "nssf"},
      {"createPkcs10", "nslov"},
      {"createTsRequest", "snno"},
      {"deleteBinaryFile", "ns"},
      {"deleteCertificate", "ns"},
      {"deleteKeyPair", "ns"},
      {"derive", "nsso"},
      {"digest", "nnso"},
      {"enumerateBinaryFiles", "n"},
      {"enumerateCertificates", "nn"},
      {"enumerateStoreCertificates", "o"},
      {"enumerateDevices", "v"},
      {"enumerateKeys", "ns"},
      {"formatToken", "no"},
      {"generateKeyPair", "nqso"},
      {"getCertificate", "ns"},
      {"getStoreCertificate", "so"},
      {"getCertificateInfo", "nsn"},
      {"getCertLabel", "ns"},
      {"getDeviceInfo", "nnv"},
      {"getDeviceLabel", "n"},
      {"getDeviceModel", "n"},
      {"getDeviceType", "n"},
      {"getJournal", "nso"},
      {"getKeyByCertificate", "ns"},
      {"getKeyLabel", "ns"},
      {"getKeyInfo", "nsn"},
      {"getPublicKeyValue", "nso"},
      {"getBinaryFileInfo", "nsn"},
      {"importCertificate", "nsn"},
      {"login", "ns"},
      {"logout", "n"},
      {"parseCertificate", "ns"},
      {"parseCertificateFromString", "s"},
      {"rawSign", "nsso"},
      {"readBinaryFile", "ns"},
      {"removePin", "n"},
      {"savePin", "n"},
      {"setCertLabel", "nss"},
      {"setKeyLabel", "nss"},
      {"sign", "nssno"},
      {"unblockUserPin", "ns"},
      {"verify", "nso"},
      {"verifyTsResponse", "nssno"},
      {"isLoginBioRequired", "ns"},
      {"loginBio", "noc"},
      {"logoutBio", "n"},
      {"stopLoginBio", ""},
  };
  ASSERT_EQ(52u, std::size(methods));
  std::vector<std::string> registered;
  for (const auto& m : api->describeMembers()) {
    const auto& d = m.cast<VariantMap>();
    if (d.at("kind") == variant("method")) registered.push_back(d.at("name").cast<std::string>());
  }
  ASSERT_EQ(53u, registered.size());
  EXPECT_EQ("tokenMonitor", registered[0]);
  for (size_t i = 0; i < std::size(methods); ++i) {
    const auto& [name, kinds] = methods[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, registered[i + 1]);
    VariantList args;
    for (char k : std::string(kinds)) {
      switch (k) {
        case 'n':
          args.push_back(1);
          break;
        case 's':
        case 'q':
          args.push_back("x");
          break;
        case 'f':
          args.push_back(true);
          break;
        case 'o':
          args.push_back(VariantMap{});
          break;
        case 'l':
          args.push_back(VariantList{});
          break;
        case 'v':
          args.push_back(variant());
          break;
        case 'c':
          args.push_back(FB::FBNull{});
          break;
      }
    }
    // Every method is implemented and reaches the idle context, which has no device.
    const variant notYet = errorObject(1, std::string(name) + ": not implemented yet");
    EXPECT_NE(notYet, variant(watch(api->Invoke(name, args))->error));
    // One argument more is refused before any work, except by the method without parameters.
    args.push_back(1);
    if (*kinds) {
      EXPECT_THROW(api->Invoke(name, args), FB::invalid_arguments);
    } else {
      EXPECT_EQ(variant(errorObject(214, "The functionality is not implemented on this platform")),
                variant(watch(api->Invoke(name, args))->error));
    }
  }
}

TEST_F(Api, PropertiesAndConstants) {
  EXPECT_EQ(variant("4.12.3.0"), watch(api->GetProperty("version"))->value);
  api->SetProperty("version", "x");
  EXPECT_EQ(variant("4.12.3.0"), watch(api->GetProperty("version"))->value);
  EXPECT_THROW(api->SetProperty("CERT_CATEGORY_CA", 7), FB::invalid_member);
  EXPECT_EQ(variant(2), watch(api->GetProperty("CERT_CATEGORY_CA"))->value);
  auto codes = watch(api->GetProperty("errorCodes"))->value.convert_cast<FB::JSAPIPtr>();
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes, watch(api->GetProperty("errorCodes"))->value.convert_cast<FB::JSAPIPtr>());
  EXPECT_THROW(codes->SetProperty("BAD_PARAMS", 0), FB::invalid_member);
  EXPECT_EQ(variant(2), watch(codes->GetProperty("BAD_PARAMS"))->value);
}

TEST(Console, WarnReachesThePageConsoleOnce) {
  auto pageConsole = std::make_shared<PageObject>();
  auto host = std::make_shared<TestHost>(std::make_shared<PageObject>(FB::JSObjectPtr(pageConsole)));
  BrowserConsole console;
  console.init(host);
  auto o = watch(console.warn("DEPRECATED: something"));
  EXPECT_EQ(variant(true), o->value);
  ASSERT_EQ(1u, pageConsole->calls.size());
  EXPECT_EQ("warn", pageConsole->calls[0].first);
  EXPECT_EQ((VariantList{"DEPRECATED: something"}), pageConsole->calls[0].second);
}

TEST(Console, WithoutAUsableConsoleNothingIsWritten) {
  struct Case {
    const char* name;
    variant console;
    bool fails;
  };
  const Case cases[] = {
      {"missing", variant(), false},
      {"FireWyrm null", FB::FBNull{}, false},
      {"NPAPI null", FB::variant_detail::null{}, false},
      {"not an object", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserConsole console;
    console.init(std::make_shared<TestHost>(std::make_shared<PageObject>(c.console)));
    auto o = watch(console.warn("x"));
    EXPECT_TRUE(o->settled);
    EXPECT_EQ(!c.fails, o->resolved);
    if (!c.fails) {
      EXPECT_EQ(variant(false), o->value);
    }
  }
  // No window: never bound, or the binding failed.
  BrowserConsole unbound;
  EXPECT_EQ(variant(false), watch(unbound.warn("x"))->value);
}

TEST(Console, InitFailures) {
  BrowserConsole console;
  try {
    console.init(nullptr);
    FAIL();
  } catch (const FB::invalid_arguments& e) {
    EXPECT_STREQ("host must be set", e.what());
  }
  try {
    console.init(std::make_shared<TestHost>(nullptr));
    FAIL();
  } catch (const FB::invalid_arguments& e) {
    EXPECT_STREQ("window is invalid", e.what());
  }
  EXPECT_EQ(variant(false), watch(console.warn("x"))->value);
}

TEST(Identity, NameDescriptionAndPluginObject) {
  for (const char* mime : {"", "application/x-velkor-plugin", "text/plain"})
    EXPECT_EQ("Velkor Plugin", FB::getPluginName(mime));
  EXPECT_EQ("Velkor Plugin", FB::getPluginDescription("application/x-velkor-plugin"));
  EXPECT_EQ("", FB::getPluginDescription("text/plain"));
  EXPECT_EQ("", FB::getPluginDescription(""));
  EXPECT_FALSE(FB::pluginGuiEnabled());
  auto plugin = std::make_shared<CryptoPlugin>();
  EXPECT_TRUE(plugin->isWindowless());
  EXPECT_FALSE(plugin->HandleEvent({"mousedown"}));
  auto host = std::make_shared<TestHost>(std::make_shared<PageObject>());
  plugin->SetHost(host);
  plugin.reset();
  EXPECT_EQ(1, host->freed);
}

}  // namespace
