// One trivial script call through the method binding, functionBody, its worker thread
// and the settlement, against the floor every call pays: one thread started and joined
// around one plain call.
#ifdef VQ_BENCH_PLUGIN

#include <thread>

#include "BrowserConsole.h"
#include "CryptoPlugin.h"
#include "CryptoPluginApi.h"
#include "bench.h"
#include "idle_crypto.h"

namespace {

volatile unsigned long g_sink;

class BenchApi : public CryptoPluginApi {
 public:
  using CryptoPluginApi::CryptoPluginApi;
  void addTrivial() { registerMethod("trivial", FB::make_method(this, &BenchApi::trivial)); }
  FB::Promise<std::string> trivial(unsigned long device) {
    return functionBody<std::string>([device] {
      FB::Deferred<std::function<std::string()>> d;
      d.resolve(std::function<std::string()>([device] {
        g_sink = device;
        return std::string("ok");
      }));
      return d.promise();
    });
  }
};

double throughTheInterface() {
  IdleCrypto crypto;
  auto plugin = std::make_shared<CryptoPlugin>();
  auto api = std::make_shared<BenchApi>(plugin, nullptr, &crypto, std::make_shared<BrowserConsole>());
  api->addTrivial();
  const FB::VariantList args = {1};
  return vqbench::rate([&] {
    api->Invoke("trivial", args).done([](const FB::variant& v) { g_sink = v.is_of_type<std::string>(); });
  });
}

double threadFloor() {
  return vqbench::rate([] {
    std::thread t([] { g_sink = 1; });
    t.join();
  });
}

}  // namespace

VQ_BENCH(plugin_trivial_call, "call/s", throughTheInterface, threadFloor);

#endif
