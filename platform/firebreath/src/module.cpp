// The module side of the entry points: instances, the browser host of each, script
// objects of the page as remote references, and the JSON form of kit values.
#include <dlfcn.h>
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "FB/BrowserHost.h"
#include "FB/entry.h"
#include "fbjson.h"

namespace FB {
namespace {

// Chooses two shapes. NPAPI turns JSON null into variant_detail::null and reports dispatch
// failures as "rejected"; FireWyrm uses FBNull and "failed".
enum class Binding { FireWyrm, NPAPI };

class JsonHost;

// One plug-in instance, keyed by the browser's number. The host and page reference stay after
// destroyInstance resets plugin.
struct Instance {
  PluginCorePtr plugin;
  std::shared_ptr<JsonHost> host;
  JSAPIPtr page;  // the page's reference to the root script object
};

// Process-wide state of the module. Entry points run on the browser thread; `post` and
// the pending requests are also reached from workers.
struct Module {
  std::mutex postMu;
  // Set by fbk_initialize and read by post; both run under postMu.
  fbk_post_fn post = nullptr;
  void* ctx = nullptr;
  // Whether page objects the module drops are released to the browser: from initialisation
  // to the end of shutdown, after which the browser may be gone.
  bool releasing = false;
  Binding binding = Binding::FireWyrm;
  bool initialized = false;
  // Reached only from the entry points, so it takes no lock.
  std::map<unsigned, Instance> instances;

  std::mutex requestMu;
  unsigned nextRequest = 1;
  // Keyed by request number. Each RemoteObject::request adds one callback, and fbk_message removes
  // it when the matching reply arrives, so each callback runs at most once.
  std::map<unsigned, std::function<void(bool, const Json::Value&)>> requests;

  std::mutex apiMu;
  unsigned nextApi = 1;
  // Weak, so the map never keeps a module object alive; apiId prunes expired entries while it
  // scans.
  std::map<unsigned, std::weak_ptr<JSAPI>> apis;

  // The page objects the module holds references to, by the browser's number: how many
  // references are alive, and how many times the browser handed the object in since the
  // first of them. A release gives back all of those handings at once, so that one that
  // crosses a new handing on the way cannot free the object under it.
  struct Held {
    unsigned live = 0;
    unsigned received = 0;
  };
  std::mutex heldMu;
  std::unordered_map<unsigned, Held> held;
};

Module& module() {
  static Module* m = new Module;  // outlives every worker that may still post
  return *m;
}

// The text is serialised before the lock is taken, so only the callback itself runs under postMu.
// Release messages are dropped while releasing is off; other messages go whenever a post function
// is set.
void post(const Json::Value& msg, bool release = false) {
  Module& m = module();
  const std::string text = fbjson::write(msg);
  std::lock_guard<std::mutex> g(m.postMu);
  if (m.post && (!release || m.releasing)) m.post(m.ctx, text.c_str());
}

void setReleasing(bool on) {
  Module& m = module();
  std::lock_guard<std::mutex> g(m.postMu);
  m.releasing = on;
}

// Object 0, each instance's window, is never released.
void holdObject(unsigned id) {
  if (id == 0) return;
  Module& m = module();
  std::lock_guard<std::mutex> g(m.heldMu);
  // The first handing creates the entry with both counts at zero, and each later handing bumps
  // both. Example: handed in twice, one reference freed, gives live 1 and received 2.
  Module::Held& h = m.held[id];
  ++h.live;
  ++h.received;
}

// The last reference may go on any thread; the release takes the same way as every message.
void dropObject(unsigned id) {
  if (id == 0) return;
  Module& m = module();
  unsigned handed = 0;
  {
    std::lock_guard<std::mutex> g(m.heldMu);
    auto it = m.held.find(id);
    // An unknown id, or a drop while other references remain, sends nothing. The last drop erases
    // the entry, so a later handing starts counting again from one.
    if (it == m.held.end() || --it->second.live > 0) return;
    handed = it->second.received;
    m.held.erase(it);
  }
  Json::Value msg;
  msg["releaseObject"] = id;
  msg["count"] = handed;
  // Example: handed in three times and all three references dropped, the message carries count 3.
  post(msg, true);
}

unsigned apiId(const JSAPIPtr& api) {
  Module& m = module();
  std::lock_guard<std::mutex> g(m.apiMu);
  // The scan also erases entries whose object has died. A live object therefore keeps the one
  // number it was first given, and new numbers come from a counter that only increments.
  for (auto it = m.apis.begin(); it != m.apis.end();) {
    JSAPIPtr p = it->second.lock();
    if (!p) {
      it = m.apis.erase(it);
      continue;
    }
    if (p == api) return it->first;
    ++it;
  }
  unsigned id = m.nextApi++;
  m.apis[id] = api;
  return id;
}

JSAPIPtr apiById(unsigned id) {
  Module& m = module();
  std::lock_guard<std::mutex> g(m.apiMu);
  auto it = m.apis.find(id);
  // An unknown or expired number yields a null pointer.
  return it == m.apis.end() ? nullptr : it->second.lock();
}

// The rejection used when a remote object's host is gone or released.
VariantMap gone(const std::string& what) {
  return {{"error", "Command threw an exception"}, {"message", what}};
}

// A script object of the page, known to the browser by its number.
class RemoteObject : public JSObject {
 public:
  // Each construction counts one live reference and the destructor gives it back. Copying is
  // deleted to keep these pairs matched.
  RemoteObject(std::weak_ptr<JsonHost> host, unsigned instance, unsigned id)
      : m_host(std::move(host)), m_instance(instance), m_id(id) {
    holdObject(m_id);
  }
  ~RemoteObject() override { dropObject(m_id); }
  RemoteObject(const RemoteObject&) = delete;
  RemoteObject& operator=(const RemoteObject&) = delete;
  unsigned id() const { return m_id; }
  Promise<VariantMap> getObjectValues() override;
  Promise<VariantList> getArrayValues() override;
  Promise<variant> GetPropertyAsync(const std::string& name) override;
  void InvokeAsync(const std::string& name, const VariantList& args) override;

 private:
  bool live() const;
  template <class T, class F>
  Promise<T> request(Json::Value msg, F convert);

  std::weak_ptr<JsonHost> m_host;
  unsigned m_instance, m_id;
};

class JsonHost : public BrowserHost, public std::enable_shared_from_this<JsonHost> {
 public:
  explicit JsonHost(unsigned instance) : m_instance(instance) {}
  DOM::WindowPtr getDOMWindow() override {
    // The window is page object 0, which holdObject and dropObject skip. It is never counted or
    // released, and each call builds a fresh wrapper.
    return std::make_shared<DOM::Window>(std::make_shared<RemoteObject>(weak_from_this(), m_instance, 0));
  }
  void freeRetainedObjects() override {
    // exchange lets only the first call post the instance release. After it, live() is false and
    // requests are rejected without posting.
    if (m_released.exchange(true)) return;
    Json::Value msg;
    msg["release"] = m_instance;
    post(msg);
  }
  bool released() const { return m_released; }

 private:
  unsigned m_instance;
  std::atomic<bool> m_released{false};
};

// Objects carrying $undefined, $object or $api become, respectively, undefined, a counted remote
// page object, or the module object with that number (null once it has died). A marker key takes
// precedence over any other keys.
variant fromJson(const Json::Value& v, const std::shared_ptr<JsonHost>& host, unsigned instance) {
  switch (v.type()) {
    case Json::nullValue:
      if (module().binding == Binding::NPAPI) return variant_detail::null{};
      return FBNull{};
    case Json::booleanValue:
      return v.asBool();
    case Json::intValue:
    case Json::uintValue:
      // Integers that fit int stay int. Larger ones, such as 3000000000, become double.
      if (v.isInt()) return v.asInt();
      return v.asDouble();
    case Json::realValue:
      return v.asDouble();
    case Json::stringValue:
      return v.asString();
    case Json::arrayValue: {
      VariantList l;
      for (const auto& e : v) l.push_back(fromJson(e, host, instance));
      return l;
    }
    case Json::objectValue: {
      if (v.isMember("$undefined")) return variant();
      if (v.isMember("$object"))
        return JSObjectPtr(std::make_shared<RemoteObject>(host, instance, v["$object"].asUInt()));
      if (v.isMember("$api")) return apiById(v["$api"].asUInt());
      VariantMap m;
      for (const auto& k : v.getMemberNames()) m[k] = fromJson(v[k], host, instance);
      return m;
    }
  }
  return variant();
}

// Inverse mapping. An empty variant becomes {"$undefined":true} and a remote object becomes
// {"$object":id}. Any other JSObject becomes null. Anything convertible to a JSAPIPtr gets an $api
// number, registered on first use.
Json::Value toJson(const variant& v) {
  Json::Value out;
  if (v.empty()) {
    out["$undefined"] = true;
  } else if (v.is_null()) {
    out = Json::Value(Json::nullValue);
  } else if (v.is_of_type<bool>()) {
    out = v.cast<bool>();
  } else if (v.is_of_type<int>() || v.is_of_type<long>()) {
    // Widened to 64 bits so long values keep their full range in the text.
    out = Json::Int64(v.convert_cast<long>());
  } else if (v.is_of_type<unsigned int>() || v.is_of_type<unsigned long>()) {
    out = Json::UInt64(v.convert_cast<unsigned long>());
  } else if (v.is_of_type<double>()) {
    out = v.cast<double>();
  } else if (v.is_of_type<std::string>()) {
    out = v.cast<std::string>();
  } else if (v.is_of_type<VariantList>()) {
    out = Json::Value(Json::arrayValue);
    for (const auto& e : v.cast<VariantList>()) out.append(toJson(e));
  } else if (v.is_of_type<VariantMap>()) {
    out = Json::Value(Json::objectValue);
    for (const auto& [k, e] : v.cast<VariantMap>()) out[k] = toJson(e);
  } else if (v.is_of_type<JSObjectPtr>()) {
    auto r = std::dynamic_pointer_cast<RemoteObject>(v.cast<JSObjectPtr>());
    if (r)
      out["$object"] = r->id();
    else
      out = Json::Value(Json::nullValue);
  } else {
    JSAPIPtr api = v.convert_cast<JSAPIPtr>();
    if (api)
      out["$api"] = apiId(api);
    else
      out["$undefined"] = true;
  }
  return out;
}

bool RemoteObject::live() const {
  auto h = m_host.lock();
  return h && !h->released();
}

template <class T, class F>
Promise<T> RemoteObject::request(Json::Value msg, F convert) {
  auto host = m_host.lock();
  // Fails at once and posts nothing once the host is gone or has released its instance.
  if (!host || host->released()) return Promise<T>::rejected(gone("The script object was released"));
  Deferred<T> out;
  Module& m = module();
  unsigned id;
  {
    std::lock_guard<std::mutex> g(m.requestMu);
    id = m.nextRequest++;
    unsigned instance = m_instance;
    std::weak_ptr<JsonHost> weak = host;
    // The callback holds only a weak host, so a pending request never keeps the host alive. A
    // reply that arrives after the host is gone still decodes, but any page objects in it get a
    // null host and count as not live.
    m.requests[id] = [out, convert, weak, instance](bool ok, const Json::Value& value) {
      if (!ok) {
        // An error reply rejects with the decoded value, converted to a map by convert_cast.
        out.reject(fromJson(value, weak.lock(), instance).convert_cast<VariantMap>());
        return;
      }
      // A conversion that throws rejects the promise rather than propagating into fbk_message.
      try {
        out.resolve(convert(fromJson(value, weak.lock(), instance)));
      } catch (...) {
        out.reject(ep_to_vm(std::current_exception()));
      }
    };
  }
  // The callback is stored before the message is posted, so a reply handled on another thread
  // always finds it.
  msg["request"] = id;
  msg["instance"] = m_instance;
  msg["object"] = m_id;
  post(msg);
  return out.promise();
}

Promise<VariantMap> RemoteObject::getObjectValues() {
  Json::Value msg;
  msg["read"] = "object";
  return request<VariantMap>(msg, [](const variant& v) { return v.convert_cast<VariantMap>(); });
}

Promise<VariantList> RemoteObject::getArrayValues() {
  Json::Value msg;
  msg["read"] = "array";
  return request<VariantList>(msg, [](const variant& v) { return v.convert_cast<VariantList>(); });
}

Promise<variant> RemoteObject::GetPropertyAsync(const std::string& name) {
  Json::Value msg;
  msg["read"] = "property";
  msg["name"] = name;
  return request<variant>(msg, [](const variant& v) { return v; });
}

void RemoteObject::InvokeAsync(const std::string& name, const VariantList& args) {
  // Sends no request number, so no reply is awaited. Nothing is sent once the host is released or
  // gone.
  if (!live()) return;
  Json::Value msg;
  msg["invoke"] = m_id;
  msg["instance"] = m_instance;
  msg["method"] = name;
  msg["args"] = toJson(variant(args));
  post(msg);
}

void answer(const Json::Value& id, const char* key, Json::Value value) {
  Json::Value msg;
  msg["id"] = id;
  msg[key] = std::move(value);
  post(msg);
}

// A failure raised while the browser dispatches a command, in the binding's shape.
void failed(const Json::Value& id, std::exception_ptr ep) {
  if (module().binding == Binding::NPAPI)
    answer(id, "rejected", toJson(variant(ep_to_vm(ep))));
  else
    answer(id, "failed", toJson(variant(ep_to_vm(ep, "Could not execute command"))));
}

// Calls answer "resolved" with the value or "rejected" with the error map.
void settle(const Json::Value& id, const Promise<variant>& p) {
  p.done([id](const variant& v) { answer(id, "resolved", toJson(v)); });
  p.fail([id](const VariantMap& e) { answer(id, "rejected", toJson(variant(e))); });
}

std::string pluginPath() {
  Dl_info info{};
  // Finds the loaded file that contains fbk_initialize, which is the module's own path. Returns
  // empty when dladdr fails.
  if (dladdr(reinterpret_cast<void*>(&fbk_initialize), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

// The object a dotted path names, starting at the root; every step must be immediate.
JSAPIPtr walk(JSAPIPtr obj, const std::vector<std::string>& steps) {
  for (const auto& step : steps) {
    variant next;
    bool ready = false;
    // A step succeeds only if done runs its handler before returning, which sets ready. A property
    // that has not settled yet makes the step fail as an invalid member.
    obj->GetProperty(step).done([&](const variant& v) {
      next = v;
      ready = true;
    });
    if (!ready) throw invalid_member(step);
    // A step whose value is not a script object, such as a number, also fails.
    obj = next.convert_cast<JSAPIPtr>();
    if (!obj) throw invalid_member(step);
  }
  return obj;
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(part);
  // An empty path gives one empty name, so callers can always take back().
  if (out.empty()) out.push_back("");
  return out;
}

void initializeModule() {
  Module& m = module();
  // Runs globalPluginInitialize at most once until fbk_shutdown clears the flag.
  if (m.initialized) return;
  getFactoryInstance()->globalPluginInitialize();
  m.initialized = true;
}

// The plug-in object goes; the page keeps the script object it holds.
void destroyInstance(Instance& inst) {
  inst.plugin.reset();
}

void handlePageRequest(const Json::Value& msg) {
  Module& m = module();
  const Json::Value& id = msg["id"];
  try {
    // The instance defaults to 1 when the message names none.
    const unsigned instance = msg.get("instance", 1).asUInt();
    auto it = m.instances.find(instance);
    // The values first, before anything can fail: every page object the browser handed in
    // is then released again however the request ends.
    const std::shared_ptr<JsonHost> host = it == m.instances.end() ? nullptr : it->second.host;
    VariantList args;
    for (const auto& a : msg["args"]) args.push_back(fromJson(a, host, instance));
    const variant value = fromJson(msg["value"], host, instance);
    // Only now can a missing instance fail, after the arguments are wrapped; their references drop
    // as args leaves scope.
    if (it == m.instances.end()) throw script_error("No such instance");
    Instance& inst = it->second;
    // The root object is fetched once and kept after the plugin is destroyed, so later requests
    // still reach it.
    if (!inst.page) {
      if (!inst.plugin) throw script_error("No such instance");
      inst.page = inst.plugin->getRootJSAPI();
    }
    if (msg.isMember("members")) {
      // An empty or non-string value describes the root; a dotted string walks to a child object
      // first.
      std::string of = msg["members"].isString() ? msg["members"].asString() : "";
      JSAPIPtr obj = of.empty() ? inst.page : walk(inst.page, split(of));
      answer(id, "value", toJson(variant(obj->describeMembers())));
      return;
    }
    // Checked in the order call, get, set; a message with neither call nor get is treated as a
    // set.
    const char* key = msg.isMember("call") ? "call" : msg.isMember("get") ? "get" : "set";
    std::vector<std::string> path = split(msg[key].asString());
    // The last name is the member to act on; the rest lead to its object. Example: "a.b.f" walks
    // a, then b, and acts on f.
    std::string last = path.back();
    path.pop_back();
    JSAPIPtr obj = walk(inst.page, path);
    if (std::string(key) == "call") {
      settle(id, obj->Invoke(last, args));
    } else if (std::string(key) == "get") {
      Promise<variant> p = obj->GetProperty(last);
      // Property reads answer "value" or "failed", unlike calls, which answer "resolved" or
      // "rejected".
      p.done([id](const variant& v) { answer(id, "value", toJson(v)); });
      p.fail([id](const VariantMap& e) { answer(id, "failed", toJson(variant(e))); });
    } else {
      // A set completes synchronously and answers undefined.
      obj->SetProperty(last, value);
      answer(id, "value", toJson(variant()));
    }
  } catch (...) {
    // Catches errors from walk, from the member and from the instance checks.
    failed(id, std::current_exception());
  }
}

}  // namespace
}  // namespace FB

using namespace FB;

// Returns 0 on success. Returns 1 for malformed config or any throw. A null config reads as an
// empty object.
extern "C" __attribute__((visibility("default"))) int fbk_initialize(const char* config, fbk_post_fn postFn,
                                                                     void* ctx) {
  Module& m = module();
  try {
    Json::Value cfg;
    const char* text = config ? config : "{}";
    if (!fbjson::parse(text, text + std::strlen(text), cfg)) return 1;
    {
      std::lock_guard<std::mutex> g(m.postMu);
      m.post = postFn;
      m.ctx = ctx;
    }
    // Any binding other than exactly "npapi" selects FireWyrm.
    m.binding = cfg.get("binding", "firewyrm").asString() == "npapi" ? Binding::NPAPI : Binding::FireWyrm;
    initializeModule();
    // Releases are enabled only once initialisation has succeeded.
    setReleasing(true);
    return 0;
  } catch (...) {
    return 1;
  }
}

extern "C" __attribute__((visibility("default"))) void fbk_shutdown(void) {
  Module& m = module();
  // Clearing the map drops each host and page reference. Their page-object releases still go out,
  // because releasing is turned off only at the end.
  for (auto& [id, inst] : m.instances) destroyInstance(inst);
  m.instances.clear();
  if (m.initialized) {
    m.initialized = false;
    try {
      getFactoryInstance()->globalPluginDeinitialize();
    } catch (...) {
    }
  }
  // From here on, releases are dropped, while other messages still post.
  setReleasing(false);
}

// Returns 0 on success. Returns 1 if initialisation or plugin creation throws. An existing
// instance with the same number is destroyed and replaced.
extern "C" __attribute__((visibility("default"))) int fbk_instance_new(unsigned id, const char* mimetype) {
  Module& m = module();
  try {
    initializeModule();
    auto it = m.instances.find(id);
    if (it != m.instances.end()) {
      destroyInstance(it->second);
      m.instances.erase(it);
    }
    Instance inst;
    inst.host = std::make_shared<JsonHost>(id);
    inst.plugin = getFactoryInstance()->createPlugin(mimetype ? mimetype : "");
    // The host is attached before setFSPath and onPluginReady run.
    inst.plugin->SetHost(inst.host);
    // A failing step is reported as an event naming the step, and it does not stop the next step
    // or the storing of the instance.
    for (const char* step : {"setFSPath", "onPluginReady"}) {
      try {
        if (std::string(step) == "setFSPath")
          inst.plugin->setFSPath(pluginPath());
        else
          inst.plugin->onPluginReady();
      } catch (...) {
        Json::Value ev;
        ev["event"] = step;
        ev["instance"] = id;
        ev["error"] = ep_to_vm(std::current_exception())["message"].convert_cast<std::string>();
        post(ev);
      }
    }
    m.instances[id] = std::move(inst);
    return 0;
  } catch (...) {
    return 1;
  }
}

// Keeps the entry, with its host and page reference, so page requests still reach the root object.
// Only fbk_shutdown or a new instance with that number removes it.
extern "C" __attribute__((visibility("default"))) void fbk_instance_destroy(unsigned id) {
  Module& m = module();
  auto it = m.instances.find(id);
  if (it != m.instances.end()) destroyInstance(it->second);
}

extern "C" __attribute__((visibility("default"))) void fbk_message(const char* text) {
  Json::Value msg;
  const char* begin = text ? text : "";
  // Unparseable text and JSON that is not an object are ignored.
  if (!fbjson::parse(begin, begin + std::strlen(begin), msg) || !msg.isObject()) return;
  if (msg.isMember("reply")) {
    Module& m = module();
    std::function<void(bool, const Json::Value&)> cb;
    {
      std::lock_guard<std::mutex> g(m.requestMu);
      auto it = m.requests.find(msg["reply"].asUInt());
      // An unknown or already answered reply number is ignored.
      if (it == m.requests.end()) return;
      // The callback is taken out under the lock and run outside it, so it can issue new requests,
      // which take requestMu, without deadlocking.
      cb = std::move(it->second);
      m.requests.erase(it);
    }
    try {
      if (msg.isMember("error"))
        cb(false, msg["error"]);
      else
        cb(true, msg["value"]);
    } catch (...) {
      // A page callback's failure is the page's; the module goes on.
    }
    return;
  }
  if (msg.isMember("identity")) {
    std::string mime = msg["identity"].asString();
    Json::Value v;
    v["name"] = getPluginName(mime);
    v["description"] = getPluginDescription(mime);
    v["gui"] = pluginGuiEnabled();
    answer(msg["id"], "value", v);
    return;
  }
  // Any message that is neither a reply nor an identity query is handled as a page request.
  handlePageRequest(msg);
}
