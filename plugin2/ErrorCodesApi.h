#pragma once
// The names of the error codes pages receive, as read-only attributes.

#include "FB/BrowserHost.h"

class ErrorCodesApi : public FB::JSAPIAuto {
 public:
  explicit ErrorCodesApi(const FB::BrowserHostPtr& host);
  ~ErrorCodesApi() override = default;
};
