// The browser as one plug-in instance sees it, the page's DOM window, the plug-in
// object's base, the factory and the identity functions the program supplies.
#pragma once

#include <memory>
#include <string>

#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"
#include "FB/promise.h"

namespace FB {

namespace DOM {

class Node {
 public:
  explicit Node(JSObjectPtr obj) : m_obj(std::move(obj)) {}
  virtual ~Node() = default;
  const JSObjectPtr& getJSObject() const { return m_obj; }
  // The property as a T: a script object for JSObjectPtr (empty when the property is
  // missing, undefined or null); a value that cannot be converted rejects.
  template <class T>
  Promise<T> getProperty(const std::string& name) const {
    Deferred<T> out;
    m_obj->GetPropertyAsync(name)
        .done([out](const variant& v) {
          try {
            if constexpr (std::is_same_v<T, JSObjectPtr>)
              out.resolve(v.is_null() ? JSObjectPtr() : v.convert_cast<JSObjectPtr>());
            else
              out.resolve(v.convert_cast<T>());
          } catch (...) {
            out.reject(ep_to_vm(std::current_exception()));
          }
        })
        .fail([out](const VariantMap& e) { out.reject(e); });
    return out.promise();
  }

 private:
  JSObjectPtr m_obj;
};

class Window : public Node {
 public:
  using Node::Node;
};
using WindowPtr = std::shared_ptr<Window>;

}  // namespace DOM

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // The page's window; empty when the page has none.
  virtual DOM::WindowPtr getDOMWindow() = 0;
  // Releases the script objects the browser retains for this instance: references the
  // plug-in still holds become inert.
  virtual void freeRetainedObjects() = 0;
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

struct PluginEvent {
  std::string type;
};

class PluginCore : public std::enable_shared_from_this<PluginCore> {
 public:
  PluginCore() = default;
  virtual ~PluginCore() = default;
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  virtual void SetHost(const BrowserHostPtr& host) { m_host = host; }
  const BrowserHostPtr& getHost() const { return m_host; }
  // The full path of the plug-in's file as the loader reports it.
  virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }
  const std::string& getFSPath() const { return m_filesystemPath; }
  virtual void onPluginReady() {}
  virtual bool HandleEvent(const PluginEvent&) { return false; }
  virtual bool isWindowless() { return false; }
  // The root script object, made on first use.
  JSAPIPtr getRootJSAPI() {
    if (!m_api) m_api = createJSAPI();
    return m_api;
  }

 protected:
  virtual JSAPIPtr createJSAPI() = 0;
  BrowserHostPtr m_host;
  JSAPIPtr m_api;
  std::string m_filesystemPath;
};
using PluginCorePtr = std::shared_ptr<PluginCore>;

class FactoryBase {
 public:
  virtual ~FactoryBase() = default;
  virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
};
using FactoryBasePtr = std::shared_ptr<FactoryBase>;

// Supplied by the plug-in.
std::string getPluginName(const std::string& mimetype);
std::string getPluginDescription(const std::string& mimetype);
bool pluginGuiEnabled();

}  // namespace FB

// Supplied by the plug-in: its one factory.
FB::FactoryBasePtr getFactoryInstance();
