/*
 * Sends notices to the page's console: init keeps the DOM window, and tryInvoke reads its console
 * property and issues the call without waiting for it.
 */
#include "BrowserConsole.h"

void BrowserConsole::init(const FB::BrowserHostPtr& host) {
  if (!host) throw FB::invalid_arguments("host must be set");
  m_window = host->getDOMWindow();
  if (!m_window) throw FB::invalid_arguments("window is invalid");
}

FB::Promise<bool> BrowserConsole::tryInvoke(const std::string& method, const FB::VariantList& args) const {
  // Before init, this resolves false at once.
  if (!m_window) return FB::Promise<bool>(false);
  FB::Deferred<bool> result;
  m_window->getProperty<FB::JSObjectPtr>("console")
      .done([result, method, args](const FB::JSObjectPtr& console) {
        // A missing console or a throwing InvokeAsync resolves false; only a failed property read
        // rejects.
        if (!console) {
          result.resolve(false);
          return;
        }
        try {
          console->InvokeAsync(method, args);
        } catch (...) {
          result.resolve(false);
          return;
        }
        result.resolve(true);
      })
      .fail([result](const FB::VariantMap& error) { result.reject(error); });
  return result.promise();
}

FB::Promise<bool> BrowserConsole::warn(const FB::variant& value) const {
  return tryInvoke("warn", {value});
}
