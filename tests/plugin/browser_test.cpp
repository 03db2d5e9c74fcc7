// The browser side and the module's entry points in one process, on a small test module:
// page objects the module no longer holds leave the browser, those it holds keep working.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <thread>

#include "FB/BrowserHost.h"
#include "browser.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own count; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using FB::variant;
using FB::VariantList;
using FB::VariantMap;

size_t liveHeap() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Reads its object arguments as a plug-in does, and keeps one page object for later calls.
class Page : public FB::JSAPIAuto {
 public:
  Page() {
    registerMethod("options", FB::make_method(this, &Page::options));
    registerMethod("keep", FB::make_method(this, &Page::keep));
    registerMethod("readKept", FB::make_method(this, &Page::readKept));
    registerMethod("readKeptMember", FB::make_method(this, &Page::readKeptMember));
    registerMethod("callKept", FB::make_method(this, &Page::callKept));
    registerMethod("dropKept", FB::make_method(this, &Page::dropKept));
  }
  // The options are read from the browser; the function argument stays a reference.
  FB::Promise<unsigned long> options(const VariantMap& options, const FB::JSObjectPtr& callback) {
    return FB::Promise<unsigned long>(options.size() + (callback ? 1 : 0));
  }
  FB::Promise<FB::JSObjectPtr> keep(const FB::JSObjectPtr& o) {
    m_kept = o;
    return FB::Promise<FB::JSObjectPtr>(o);
  }
  FB::Promise<VariantMap> readKept() { return m_kept->getObjectValues(); }
  // A member of the kept object that is itself an object, read in turn.
  FB::Promise<VariantMap> readKeptMember(const std::string& name) {
    FB::Deferred<VariantMap> out;
    m_kept->getObjectValues()
        .done([out, name](const VariantMap& m) {
          auto it = m.find(name);
          if (it == m.end() || !it->second.is_of_type<FB::JSObjectPtr>()) {
            out.reject({{"message", "no such object member"}});
            return;
          }
          it->second.cast<FB::JSObjectPtr>()
              ->getObjectValues()
              .done([out](const VariantMap& inner) { out.resolve(inner); })
              .fail([out](const VariantMap& e) { out.reject(e); });
        })
        .fail([out](const VariantMap& e) { out.reject(e); });
    return out.promise();
  }
  FB::Promise<void> callKept() {
    m_kept->InvokeAsync("", {variant("event"), variant(7)});
    return FB::Promise<void>::resolved();
  }
  // The last reference goes on a worker, as a plug-in's monitor thread lets go of a callback.
  FB::Promise<void> dropKept() {
    std::thread([o = std::move(m_kept)]() mutable { o.reset(); }).join();
    return FB::Promise<void>::resolved();
  }

 private:
  FB::JSObjectPtr m_kept;
};

class Plugin : public FB::PluginCore {
 protected:
  FB::JSAPIPtr createJSAPI() override { return std::make_shared<Page>(); }
};

class Factory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override { return std::make_shared<Plugin>(); }
};

Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(fbjson::parse(text, v)) << text;
  return v;
}

class BrowserObjects : public ::testing::Test {
 protected:
  BrowserObjects()
      : browser({fbk_initialize, fbk_shutdown, fbk_instance_new, fbk_instance_destroy, fbk_message}, {},
                [this](const std::string& line) { printed.push_back(line); }) {}
  void SetUp() override { ASSERT_TRUE(browser.start()); }
  void TearDown() override {
    fbk_shutdown();
    browser.pump(0);
  }

  // Calls a method with arguments given as JSON and returns the line that settles the call;
  // `printed` keeps what the call printed.
  Json::Value call(const std::string& method, const std::string& args) {
    const int id = ++lastId;
    printed.clear();
    browser.input(R"({"id":)" + std::to_string(id) + R"(,"call":")" + method + R"(","args":)" + args + "}");
    for (int i = 0; i < 200; ++i) {
      browser.pump(i == 0 ? 0 : 5);
      for (const std::string& line : printed) {
        Json::Value v = parse(line);
        if (v["id"] == id) return v;
      }
    }
    ADD_FAILURE() << method << " never settled";
    return Json::Value();
  }
  Json::Value resolved(const std::string& method, const std::string& args) {
    Json::Value v = call(method, args);
    EXPECT_TRUE(v.isMember("resolved")) << method << ": " << fbjson::write(v);
    return v["resolved"];
  }

  std::vector<std::string> printed;
  fbbrowser::Browser browser;
  int lastId = 0;
};

TEST_F(BrowserObjects, ObjectArgumentsLeaveTheBrowserOnceTheModuleDropsThem) {
  const std::string args =
      R"([{"cipher": 16, "nested": {"list": [1, {"deep": true}]}, "recipients": ["a", "b"]}, {"$function": "f"}])";
  const size_t objects = browser.objectCount();
  // Warm up the buffers the calls reuse, then measure.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(4, resolved("options", args).asInt());
  const size_t heap = liveHeap();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(4, resolved("options", args).asInt()) << "call " << i;
  EXPECT_EQ(objects, browser.objectCount());
  // Each call makes six page objects: kept, they would take megabytes.
  const size_t after = liveHeap();
  EXPECT_LT(after, heap + 64 * 1024) << "the live heap grew from " << heap << " to " << after;
}

TEST_F(BrowserObjects, ObjectsTheModuleHoldsKeepWorkingUntilItDropsThem) {
  const size_t objects = browser.objectCount();
  const Json::Value kept = resolved("keep", R"([{"name": "outer", "inner": {"x": 1}}])");
  ASSERT_TRUE(kept.isMember("$object")) << fbjson::write(kept);
  // Other calls come and go meanwhile; the nested object lives as long as its holder,
  // though the module let go of the reference it read before.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(2, resolved("options", R"([{"a": {}}, {"$function": "g"}])").asInt());
    EXPECT_EQ("outer", resolved("readKept", "[]")["name"].asString());
    EXPECT_EQ(1, resolved("readKeptMember", R"(["inner"])")["x"].asInt());
  }
  EXPECT_EQ(objects + 2, browser.objectCount());
  resolved("dropKept", "[]");
  browser.pump(0);
  EXPECT_EQ(objects, browser.objectCount());

  // A page function the module keeps is still called after other calls.
  resolved("keep", R"([{"$function": "onEvent"}])");
  resolved("options", R"([{}, {"$function": "other"}])");
  resolved("callKept", "[]");
  ASSERT_FALSE(printed.empty());
  const Json::Value callback = parse(printed.front());
  EXPECT_EQ("onEvent", callback["callback"].asString()) << printed.front();
  EXPECT_EQ(parse(R"(["event",7])"), callback["args"]);
  resolved("dropKept", "[]");
  browser.pump(0);
  EXPECT_EQ(objects, browser.objectCount());
}

TEST_F(BrowserObjects, RequestsThatFailStillReleaseTheirObjects) {
  const size_t objects = browser.objectCount();
  for (const char* line : {
           R"({"id":1,"call":"no.options","args":[{"a":1},{"$function":"f"}]})",
           R"({"id":2,"instance":9,"call":"options","args":[{"a":1},{"$function":"f"}]})",
           R"({"id":3,"call":"options","args":[{"a":1},{"$function":"f"},[1]]})",
           R"({"id":4,"call":"nothing","args":[[{"a":[]}]]})",
           R"({"id":5,"get":"no.thing","value":{"a":1}})",
           R"({"id":6,"set":"options","value":{"a":{"b":[]}}})",
       }) {
    SCOPED_TRACE(line);
    printed.clear();
    browser.input(line);
    browser.pump(0);
    ASSERT_FALSE(printed.empty());
    const Json::Value out = parse(printed.back());
    EXPECT_TRUE(out.isMember("failed") || out.isMember("rejected")) << printed.back();
    EXPECT_EQ(objects, browser.objectCount());
  }
}

// The module lets go of an object while the browser hands the same object in again: the
// release on its way must not take the new reference with it.
TEST_F(BrowserObjects, AReleaseCrossingANewHandingKeepsTheObject) {
  const size_t objects = browser.objectCount();
  const Json::Value kept = resolved("keep", R"([{"name": "outer"}])");
  const std::string ref = fbjson::write(kept);
  // The release is posted on a worker and waits in the browser's queue ...
  browser.input(R"({"id":900,"call":"dropKept","args":[]})");
  // ... while the page passes the object again, before the browser reads that queue.
  browser.input(R"({"id":901,"call":"keep","args":[)" + ref + "]}");
  browser.pump(0);
  EXPECT_EQ("outer", resolved("readKept", "[]")["name"].asString());
  resolved("dropKept", "[]");
  browser.pump(0);
  EXPECT_EQ(objects, browser.objectCount());
}

}  // namespace

FB::FactoryBasePtr getFactoryInstance() {
  static FB::FactoryBasePtr factory = std::make_shared<Factory>();
  return factory;
}

namespace FB {
std::string getPluginName(const std::string&) {
  return "browser test";
}
std::string getPluginDescription(const std::string&) {
  return "page objects between the browser and a module";
}
bool pluginGuiEnabled() {
  return false;
}
}  // namespace FB
