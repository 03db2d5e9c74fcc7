#pragma once
// Notices to the page's own script console; a side channel that never changes the
// outcome of a call.

#include <memory>
#include <string>

#include "FB/BrowserHost.h"

class BrowserConsole {
 public:
  // Binds the console to the page's window.
  void init(const FB::BrowserHostPtr& host);
  // Calls the console's method `method` with `args`; resolves whether the call could be
  // made. Never waits for the page.
  FB::Promise<bool> tryInvoke(const std::string& method, const FB::VariantList& args) const;
  FB::Promise<bool> warn(const FB::variant& value) const;

 private:
  FB::DOM::WindowPtr m_window;
};
