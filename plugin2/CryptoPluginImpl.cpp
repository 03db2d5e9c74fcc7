/*
 * Implements the script calls: each _wrapped method turns the page's arguments into a promise of a
 * work function that calls the core (m_core) when run. Arguments that need no conversion are
 * captured directly through simple(), which resolves at once. Options that are page objects or
 * arrays are requested through the kit's soft conversion, and their results are written into
 * shared holders. The promise then resolves only after the joins on those conversions, nested when
 * an object's own arrays are requested later. A separate monitor thread waits for device events
 * under CryptoGate passes and forwards each one to the page's stored callback.
 */
#include "CryptoPluginImpl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "BrowserConsole.h"
#include "CryptoGate.h"
#include "CryptoPluginApi.h"
#include "Exception.h"
#include "Hex.h"
#include "Util.h"

namespace {

using Device = Pkcs11DeviceBase;

// Console notice for the three device getters (label, model, type) that getDeviceInfo supersedes;
// each writes it before querying the core.
const char kDeprecatedGetter[] =
    "DEPRECATED: Начиная с версии 0.15.0.0, метод не поддерживается и может быть удален в последующих "
    "версиях Велкор Плагина. Используйте метод getDeviceInfo.";
// Notices for the two system-store calls. The list and the single certificate get separate texts
// because each names a different replacement method.
const char kDeprecatedStoreList[] =
    "DEPRECATED: С версии Велкор Плагин 4.11.0 метод считается устаревшим и не рекомендуется к применению. В "
    "будущих обновлениях он может быть удален из состава продукта. Используйте метод enumerateCertificates.";
const char kDeprecatedStoreGet[] =
    "DEPRECATED: С версии Велкор Плагин 4.11.0 метод считается устаревшим и не рекомендуется к применению. В "
    "будущих обновлениях он может быть удален из состава продукта. Используйте метод getCertificate.";

// The two warnings of a key pair generated without "keySpec"; the addresses are settings of the build.
#define VQ_KEYSPEC_ADVICE                                                \
  " If you are a user, please report the error to " VQ_SUPPORT_CONTACT   \
  ". If you are a developer, please refer to " VQ_GENERATE_KEY_PAIR_DOCS \
  " for \"keySpec\" values spec" "ification."
// Written after a generation without "keySpec" that succeeded, so the key is still returned.
const char kKeySpecMissing[] =
    "Velkor Plugin: generateKeyPair() function has been called without passing option "
    "\"keySpec\"." VQ_KEYSPEC_ADVICE;
// Written when a generation without "keySpec" throws KeySpecValueNotSupportedByDeviceException;
// the exception is then rethrown to the page.
const char kKeySpecUnsupported[] =
    "Velkor Plugin: generateKeyPair() function has been called with an option \"keySpec\" value that is not "
    "supported by your Velkor device." VQ_KEYSPEC_ADVICE;
#undef VQ_KEYSPEC_ADVICE

// Notice written before each authenticate call; the text names rawSign as the replacement.
const char kDeprecatedAuthenticate[] =
    "DEPRECATED: С версии Велкор Плагин 2.8.5 метод считается устаревшим и не рекомендуется к применению. В "
    "будущих обновлениях он может быть удален из состава продукта. Используйте метод rawSign.";

// The subject sign tool of a request whose options are true.
const char kSubjectSignTool[] = "СКЗИ \"ВЕЛКОР СИГМА\"";

// The store of this platform, whatever the page asks for.
const std::map<std::string, int> kStoreOptions = {{"storeType", 2}};

// Pause after a failed wait for a device event, so a failing module is not polled hot.
constexpr std::chrono::milliseconds kMonitorRetryPause(250);

// The combining function of a join that needs no values.
FB::Promise<void> returnResolvedPromise(std::vector<FB::variant>) {
  // The values are dropped: a join only needs to know that each conversion succeeded, while the
  // converted values reach their holders through each promise's own done handler.
  return FB::Promise<void>::resolved();
}

// A promise callback that rejects `deferred` with the page's error object when `reader`
// throws, instead of letting the failure escape into the kit.
template <class T, class Reader>
auto wrapReject(FB::Deferred<T> deferred, Reader reader) {
  // Forwards whatever arguments the kit supplies, so one wrapper serves done handlers of any
  // signature; a reader that returns normally leaves deferred untouched.
  return [deferred, reader](auto&&... args) {
    try {
      reader(std::forward<decltype(args)>(args)...);
    } catch (...) {
      // The page gets the same error object that makePluginError builds for the API's own
      // failures, so a bad option looks like any other failed call.
      deferred.reject(CryptoPluginApi::makePluginError(std::current_exception()));
    }
  };
}

// An option that must be a whole number without sign or leading zero, judged by its text
// (so 12.0 passes as "12" and a large double as "2.14748e+09" does not).
int variantToIntWithTypeCheck(const FB::variant& value, const std::string& key) {
  const std::string text = value.convert_cast<std::string>();
  // For example "42" passes, while "-1" and "4.5" fail on the sign or the point; an empty text
  // fails as well.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  // The size test keeps a lone "0" valid while "012" is rejected; the exception's text names the
  // option by key.
  if (!digits || (text.size() > 1 && text[0] == '0'))
    BOOST_THROW_EXCEPTION(BadParamsException(("Integer value expected for argument " + key).c_str()));
  return value.convert_cast<int>();
}

// A boolean option by the kit's conversion; false when absent.
bool flag(const FB::VariantMap& options, const char* key) {
  const auto it = options.find(key);
  // For example {"base64": true} gives true. A missing key and one that converts to false both
  // give false; givenFlags is used where absence must reach the core.
  return it != options.end() && it->second.convert_cast<bool>();
}

// The boolean options among `keys` that `options` holds, by the kit's conversion; absent keys
// stay absent so the core applies its own defaults.
std::map<std::string, bool> givenFlags(const FB::VariantMap& options,
                                       std::initializer_list<const char*> keys) {
  // For example, keys {"cert", "nonce"} with options {"nonce": false} give {"nonce": false} only;
  // "cert" is left out.
  std::map<std::string, bool> flags;
  for (const char* key : keys) {
    const auto it = options.find(key);
    if (it != options.end()) flags[key] = it->second.convert_cast<bool>();
  }
  return flags;
}

// When every promise of `pending` has resolved, runs `then`; a failed read rejects `dfd`.
template <class T, class Then>
void whenAllThen(const std::vector<FB::Promise<FB::variant>>& pending, FB::Deferred<T> dfd, Then then) {
  // then takes no arguments, because the combining function's promise carries no values.
  FB::Promise<void> all = FB::whenAllPromises(pending, returnResolvedPromise);
  all.done(std::move(then));
  // The kit's error object is passed on unchanged here, unlike wrapReject, which builds the
  // plug-in's own object.
  all.fail([dfd](const FB::VariantMap& error) { dfd.reject(error); });
}

using Texts = std::shared_ptr<std::vector<std::string>>;

// Requests the array under `key` of `options`, when present, and hands its elements as
// texts to `store`.
template <class T, class Store>
void readTexts(FB::Deferred<T> dfd, const FB::VariantMap& options, const char* key, Store store,
               std::vector<FB::Promise<FB::variant>>& pending) {
  const auto it = options.find(key);
  // An absent key adds nothing to pending, so the join does not wait for it, store is never
  // called, and the holder keeps what it had.
  if (it == options.end()) return;
  // The conversion is a promise because the page's array may be delivered later. It enters pending
  // before its handler is attached, so the caller's join covers it.
  pending.push_back(FB::convertArgumentSoftDfd<FB::VariantList>(it->second));
  pending.back().done(wrapReject(dfd, [store](const FB::variant& value) {
    std::vector<std::string> texts;
    // The whole value was already converted to a list, so cast suffices there; each element is
    // then coerced to text, so numbers in the array arrive as their text form.
    for (const FB::variant& element : value.cast<FB::VariantList>())
      texts.push_back(element.convert_cast<std::string>());
    store(std::move(texts));
  }));
}

// The certificate, CA and CRL arrays of verifying operations.
template <class T>
std::vector<FB::Promise<FB::variant>> getPromisesForCertsAndCrls(FB::Deferred<T> dfd,
                                                                 const FB::VariantMap& options,
                                                                 const Texts& certificates, const Texts& ca,
                                                                 const Texts& crls) {
  std::vector<FB::Promise<FB::variant>> pending;
  // The three holders are filled in place by the handlers; the returned list only lets the caller
  // join on them. Keys are matched exactly, so a lowercase "ca" is not read.
  const std::pair<const char*, Texts> lists[] = {{"certificates", certificates}, {"CA", ca}, {"CRL", crls}};
  for (const auto& [key, target] : lists)
    readTexts(
        dfd, options, key, [target = target](std::vector<std::string> texts) { *target = std::move(texts); },
        pending);
  return pending;
}

// Requests the usage-period object `value`; its "notBefore" and "notAfter", when present,
// become the period's start and end.
template <class T>
FB::Promise<FB::variant> readUsagePeriod(FB::Deferred<T> dfd, const FB::variant& value,
                                         std::shared_ptr<PrivateKeyBase::KeyUsagePeriod> period) {
  FB::Promise<FB::variant> read = FB::convertArgumentSoftDfd<FB::VariantMap>(value);
  read.done(wrapReject(dfd, [period](const FB::variant& object) {
    const FB::VariantMap& map = object.cast<FB::VariantMap>();
    const auto notBefore = map.find("notBefore"), notAfter = map.find("notAfter");
    // Both bounds convert to 64-bit integers, and a key left out leaves that bound unset.
    if (notBefore != map.end()) period->start = notBefore->second.convert_cast<std::int64_t>();
    if (notAfter != map.end()) period->end = notAfter->second.convert_cast<std::int64_t>();
  }));
  // The returned promise is the conversion itself; callers join on it, so the period is written
  // before the work that dereferences it runs.
  return read;
}

using Promises = std::shared_ptr<std::vector<FB::Promise<FB::variant>>>;

// Requests the array `value` and then each of its elements as an extension object
// {"oid", "value" (Base64 of the DER value), "criticality"}, whose reads go to `objects`;
// `missing` is the comment when one of the three is absent. For an OID given twice the
// object read first stays.
template <class T>
FB::Promise<FB::variant> readExtensionObjects(FB::Deferred<T> dfd, const FB::variant& value,
                                              const char* missing, std::shared_ptr<TsExtensions> into,
                                              Promises objects) {
  FB::Promise<FB::variant> read = FB::convertArgumentSoftDfd<FB::VariantList>(value);
  // The element objects are requested only once the array arrives, so their promises land in
  // objects after the caller has joined on read. Callers must therefore join on objects in a
  // second step.
  read.done(wrapReject(dfd, [dfd, missing, into, objects](const FB::variant& array) {
    for (const FB::variant& element : array.cast<FB::VariantList>()) {
      // Each element's conversion enters the shared list before its handler is attached, as in
      // readTexts.
      objects->push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(element));
      objects->back().done(wrapReject(dfd, [missing, into](const FB::variant& object) {
        const FB::VariantMap& map = object.cast<FB::VariantMap>();
        const auto oid = map.find("oid"), bytes = map.find("value"), critical = map.find("criticality");
        // All three keys are required; a missing one rejects with the caller's text, such as "Bad
        // extension arguments".
        if (oid == map.end() || bytes == map.end() || critical == map.end())
          BOOST_THROW_EXCEPTION(BadParamsException(missing));
        const std::string name = oid->second.convert_cast<std::string>();
        const std::string base64 = bytes->second.convert_cast<std::string>();
        const bool isCritical = critical->second.convert_cast<bool>();
        // The value is Base64-decoded here on the browser thread as the object arrives, inside
        // wrapReject's guard, rather than when the work runs.
        into->emplace(name, std::make_pair(isCritical, Base64::decode(base64)));
      }));
    }
  }));
  return read;
}

// The "tspOptions" object of signing and verifying operations.
struct ParsedTspOptions {
  // Written when the object has been read; absent without "tspOptions".
  std::shared_ptr<boost::optional<TspOptions>> record = std::make_shared<boost::optional<TspOptions>>();
  // The object's own conversion.
  std::vector<FB::Promise<FB::variant>> pending;
  // Its arrays' conversions, added while the object is read: join them after `pending`.
  std::shared_ptr<std::vector<FB::Promise<FB::variant>>> nested =
      std::make_shared<std::vector<FB::Promise<FB::variant>>>();
};

template <class T>
ParsedTspOptions parseTspOptions(FB::Deferred<T> dfd, const FB::VariantMap& options) {
  ParsedTspOptions out;
  const auto it = options.find("tspOptions");
  // Without the key, the record stays empty and both lists stay empty, so the core receives an
  // absent TspOptions.
  if (it == options.end()) return out;
  out.pending.push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(it->second));
  out.pending.back().done(
      wrapReject(dfd, [dfd, record = out.record, nested = out.nested](const FB::variant& value) {
        const FB::VariantMap map = value.cast<FB::VariantMap>();
        // The record becomes present even when the object holds none of the known keys, so an
        // empty object still sends a default TspOptions to the core.
        record->emplace();
        TspOptions& tsp = **record;
        const auto find = [&map](const char* key) -> const FB::variant* {
          const auto found = map.find(key);
          return found == map.end() ? nullptr : &found->second;
        };
        if (const FB::variant* v = find("url")) tsp.url = v->convert_cast<std::string>();
        if (const FB::variant* v = find("digestAlg"))
          tsp.digestAlg = variantToIntWithTypeCheck(*v, "digestAlg");
        if (const FB::variant* v = find("policy")) tsp.policy = v->convert_cast<std::string>();
        // cert and nonce enter the record's options map only when given, mirroring givenFlags, so
        // an absent one stays absent.
        if (const FB::variant* v = find("cert")) tsp.options["cert"] = v->convert_cast<bool>();
        if (const FB::variant* v = find("nonce")) tsp.options["nonce"] = v->convert_cast<bool>();
        if (const FB::variant* v = find("verifyTsToken")) tsp.verifyTsToken = v->convert_cast<bool>();
        const std::pair<const char*, std::vector<std::string> TspOptions::*> lists[] = {
            {"certificates", &TspOptions::certificates}, {"CA", &TspOptions::CA}, {"CRL", &TspOptions::CRL}};
        // The arrays are written through member pointers into the shared record; their conversions
        // go to nested, which the caller joins only after pending.
        for (const auto& [key, member] : lists)
          readTexts(
              dfd, map, key,
              [record, member = member](std::vector<std::string> texts) {
                (**record).*member = std::move(texts);
              },
              *nested);
      }));
  return out;
}

// Absent means Base64. A given value must pass the whole-number check and equal Base64 or PEM;
// anything else throws at once, from the _wrapped method that called this.
CryptoPluginCore::DataFormat getOutputFormat(const FB::VariantMap& options) {
  const auto it = options.find("outputFormat");
  if (it == options.end()) return CryptoPluginCore::DATA_FORMAT_BASE64;
  const int format = variantToIntWithTypeCheck(it->second, "outputFormat");
  if (format != CryptoPluginCore::DATA_FORMAT_BASE64 && format != CryptoPluginCore::DATA_FORMAT_PEM)
    BOOST_THROW_EXCEPTION(BadParamsException("Wrong output format"));
  return static_cast<CryptoPluginCore::DataFormat>(format);
}

// The candidates that share a bit with `mask`, as script numbers.
template <class T, size_t N>
FB::VariantList codesIn(const T (&candidates)[N], std::uint64_t mask) {
  // For example, candidates {1, 2, 4} with mask 6 give [2, 4]; a candidate with several bits
  // counts when any one of them is set.
  FB::VariantList out;
  for (T code : candidates)
    if (code & mask) out.emplace_back(static_cast<unsigned long>(code));
  return out;
}

// A mechanism group: the supported candidates split by whether the token performs them;
// `splitSoftware` keeps those the token performs out of the software list.
template <class T, size_t N>
FB::VariantMap mechanismGroup(const T (&candidates)[N], std::uint64_t supported, std::uint64_t token,
                              bool splitSoftware) {
  // For example, candidates {1, 2, 4} with supported 7 and token 2 give software [1, 4] and
  // hardware [2] when splitSoftware is set, or software [1, 2, 4] without it. A token bit outside
  // supported is listed nowhere.
  FB::VariantList software, hardware;
  for (T code : candidates) {
    if (!(code & supported)) continue;
    const bool onToken = (code & token) != 0;
    if (!(splitSoftware && onToken)) software.emplace_back(static_cast<unsigned long>(code));
    if (onToken) hardware.emplace_back(static_cast<unsigned long>(code));
  }
  return {{"software", std::move(software)}, {"hardware", std::move(hardware)}};
}

// Only the sign group splits, so its software list leaves out what the token performs; hash,
// cipher and key exchange list every supported code as software.
FB::VariantMap mechanismsObject(const Device::Mechanisms& m) {
  return {{"hash", mechanismGroup(Device::hashArray, m.hashSoftware, m.hashHardware, false)},
          {"sign", mechanismGroup(Device::publicKeyArray, m.signSoftware, m.signHardware, true)},
          {"cipher", mechanismGroup(Device::cipherArray, m.cipherSoftware, m.cipherHardware, false)},
          {"keyExchange",
           mechanismGroup(Device::keyExchangeArray, m.keyExchangeSoftware, m.keyExchangeHardware, false)}};
}

// pin2 and visualization are constant false here; bio and smType become script numbers, and
// interfaces becomes the list of interface codes set in the mask.
FB::VariantMap featuresObject(const Device::Features& f) {
  return {{"journal", f.journal},
          {"pin2", false},
          {"visualization", false},
          {"sm", f.sm},
          {"flashDrive", f.flashDrive},
          {"rtc", f.rtc},
          {"bio", static_cast<unsigned long>(f.bio)},
          {"confirmation", f.confirmation},
          {"externalAuth", f.externalAuth},
          {"customPin", f.customPin},
          {"smType", static_cast<unsigned long>(f.smType)},
          {"vendorModelName", f.vendorModelName},
          {"interfaces", codesIn(Device::interfaceArray, f.interfaces)}};
}

// retriesLeft is widened to unsigned long so the page receives a plain number.
FB::VariantMap pinsObject(const Device::Pins& p) {
  return {{"isPinCached", p.isPinCached},
          {"isPinDefault", p.isPinDefault},
          {"isAdminPinDefault", p.isAdminPinDefault},
          {"canUserChangeUserPin", p.canUserChangeUserPin},
          {"canAdminChangeUserPin", p.canAdminChangeUserPin},
          {"retriesLeft", static_cast<unsigned long>(p.retriesLeft)}};
}

// Device ids become script numbers, in the order the core returned them.
FB::VariantList numbers(const std::vector<unsigned long>& ids) {
  return FB::VariantList(ids.begin(), ids.end());
}

}  // namespace

// Records the gate generation current at construction; the monitor thread checks each of its
// passes against this value.
CryptoPluginImpl::CryptoPluginImpl(CryptoBase* crypto, std::shared_ptr<BrowserConsole> console)
    : m_core(crypto), m_console(std::move(console)), m_generation(CryptoGate::generation()) {}

CryptoPluginImpl::~CryptoPluginImpl() {
  // Nothing to join when the monitor never started.
  if (!m_monitorThread.joinable()) return;
  // An ended monitor may hold the last reference: it cannot join itself.
  if (m_monitorThread.get_id() == std::this_thread::get_id())
    m_monitorThread.detach();
  else
    m_monitorThread.join();
}

void CryptoPluginImpl::tokenMonitor(const FB::JSObjectPtr& callback) {
  {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    // A later call replaces the callback; the running loop uses the new one from its next event
    // on.
    m_eventCallback = callback;
  }
  // exchange lets only the first call start the thread, even when calls race; later calls only
  // swap the callback.
  if (m_monitorStarted.exchange(true)) return;
  // The thread starts with a weak reference. Once locked, self keeps this object alive for the
  // whole loop, until a gate pass fails.
  std::weak_ptr<CryptoPluginImpl> weak = weak_from_this();
  m_monitorThread = std::thread([weak, generation = m_generation] {
    if (std::shared_ptr<CryptoPluginImpl> self = weak.lock()) self->workerLoop(generation);
  });
}

void CryptoPluginImpl::workerLoop(unsigned generation) {
  for (;;) {
    std::pair<std::string, unsigned long> event;
    bool received = false;
    {
      // The pass spans only the wait, so the gate's hold covers the time this thread spends inside
      // the core and not the callback.
      CryptoGate::Pass pass(generation);
      if (!pass) return;  // the context is closing or gone
      try {
        // Any exception from the wait is swallowed; the retry path below decides whether the loop
        // stops.
        event = m_core.waitForDeviceEvent();
        received = true;
      } catch (...) {
      }
    }
    if (!received) {
      // A fresh pass tells a closing context from a failing module: if the gate refuses, the loop
      // ends; otherwise it pauses and waits again.
      if (!CryptoGate::Pass(generation)) return;  // the wait ended because the context closes
      std::this_thread::sleep_for(kMonitorRetryPause);
      continue;
    }
    FB::JSObjectPtr callback;
    {
      std::lock_guard<std::mutex> lock(m_callbackMutex);
      // The callback is copied under the lock, so tokenMonitor can replace it while the invocation
      // runs outside the lock.
      callback = m_eventCallback;
    }
    // An event that arrives while the stored callback is null is dropped.
    if (!callback) continue;
    try {
      // The event's text and number are passed as two arguments. A failure to post is ignored so
      // one bad callback does not end the monitoring.
      callback->InvokeAsync("", FB::VariantList{FB::variant(event.first), FB::variant(event.second)});
    } catch (...) {
    }
  }
}

void CryptoPluginImpl::warn(const char* text) const {
  try {
    // The text is wrapped as a script string before it reaches the console.
    m_console->warn(FB::variant(std::string(text)));
  } catch (...) {
    // A notice never changes the outcome of the call.
  }
}

template <class T, class F>
std::function<T()> CryptoPluginImpl::work(F body) {
  // The promise chain copies the work function several times on its way to the worker:
  // the copies share one body, so a message of megabytes among its arguments is not copied.
  const auto shared = std::make_shared<const F>(std::move(body));
  std::weak_ptr<CryptoPluginImpl> weak = weak_from_this();
  // The returned function captures only a weak reference, so a queued call does not keep the
  // implementation alive.
  return [weak, shared]() -> T {
    std::shared_ptr<CryptoPluginImpl> self = weak.lock();
    if (!self) throw std::runtime_error("The plugin is invalid");
    // The body receives the implementation by reference and runs on whichever thread invokes the
    // work.
    return (*shared)(*self);
  };
}

// For calls whose arguments need no conversion: the promise is resolved before it is returned. Any
// checks inside body surface only when the work runs, not when the arguments are read.
template <class T, class F>
FB::Promise<std::function<T()>> CryptoPluginImpl::simple(F body) {
  FB::Deferred<std::function<T()>> dfd;
  dfd.resolve(work<T>(std::move(body)));
  return dfd.promise();
}

// Devices, PINs and logins.

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::enumerateDevices_wrapped(
    const boost::optional<FB::variant>& options) {
  FB::Deferred<std::function<FB::variant()>> dfd;
  // mode is shared because the options' handler writes it after this method returns and the work
  // reads it when run; it starts as the list mode.
  auto mode = std::make_shared<std::uint32_t>(Device::ENUMERATE_DEVICES_LIST);
  std::vector<FB::Promise<FB::variant>> pending;
  if (options) {
    pending.push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(*options));
    pending.back().done(wrapReject(dfd, [mode](const FB::variant& value) {
      const FB::VariantMap map = value.cast<FB::VariantMap>();
      const auto it = map.find("mode");
      // A missing "mode" keeps the list mode; a given one is converted without the strict
      // whole-number check.
      if (it != map.end()) *mode = static_cast<std::uint32_t>(it->second.convert_cast<unsigned long>());
    }));
  }
  std::weak_ptr<CryptoPluginImpl> weak = weak_from_this();
  FB::Promise<void> all = FB::whenAllPromises(pending, returnResolvedPromise);
  all.done([dfd, weak, mode] {
    dfd.resolve(std::function<FB::variant()>([weak, mode]() -> FB::variant {
      std::shared_ptr<CryptoPluginImpl> self = weak.lock();
      if (!self) throw std::runtime_error("The plugin is invalid");
      switch (*mode) {
        case Device::ENUMERATE_DEVICES_UNDEFINED:
        // The undefined and list modes both return the list of device ids.
        case Device::ENUMERATE_DEVICES_LIST:
          return numbers(self->m_core.enumerateDevices());
        case Device::ENUMERATE_DEVICES_EVENTS: {
          const auto changes = self->m_core.updateDevices();
          FB::VariantMap out = {{"connected", FB::VariantList()}, {"disconnected", FB::VariantList()}};
          // Both keys are present even when empty, and any other key the core reports is passed
          // through. For example, {"connected": [3]} gives {"connected": [3], "disconnected": []}.
          for (const auto& [key, ids] : changes) out[key] = numbers(ids);
          return out;
        }
        default:
          // An unknown mode fails only when the work runs, not while the options are read.
          BOOST_THROW_EXCEPTION(BadParamsException("Wrong mode"));
      }
    }));
  });
  // A failed read of the options ends the call with the kit's error object.
  all.fail([dfd](const FB::VariantMap& error) { dfd.reject(error); });
  return dfd.promise();
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getDeviceInfo_wrapped(
    unsigned long deviceId, unsigned long informationType, const boost::optional<FB::variant>& options) {
  FB::Deferred<std::function<FB::variant()>> dfd;
  const auto selector = static_cast<std::uint32_t>(informationType);
  auto convolutionsId = std::make_shared<unsigned long>(0);
  std::vector<FB::Promise<FB::variant>> pending;
  // Options are read only for the biometric attempts query; for any other selector they are
  // ignored, even when given.
  if (selector == Device::TOKEN_INFO_BIO_ATTEMPTS_INFO && options) {
    pending.push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(*options));
    pending.back().done(wrapReject(dfd, [convolutionsId](const FB::variant& value) {
      const FB::VariantMap map = value.cast<FB::VariantMap>();
      const auto it = map.find("convolutionsId");
      // A missing or empty convolutionsId leaves 0, which getDeviceInfo treats as no id given.
      if (it == map.end() || it->second.convert_cast<std::string>().empty()) return;
      *convolutionsId = static_cast<unsigned long>(variantToIntWithTypeCheck(it->second, "convolutionsId"));
    }));
  }
  std::weak_ptr<CryptoPluginImpl> weak = weak_from_this();
  FB::Promise<void> all = FB::whenAllPromises(pending, returnResolvedPromise);
  all.done([dfd, weak, deviceId, selector, convolutionsId] {
    dfd.resolve(std::function<FB::variant()>([weak, deviceId, selector, convolutionsId]() -> FB::variant {
      std::shared_ptr<CryptoPluginImpl> self = weak.lock();
      if (!self) throw std::runtime_error("The plugin is invalid");
      return self->getDeviceInfo(deviceId, selector, *convolutionsId);
    }));
  });
  all.fail([dfd](const FB::VariantMap& error) { dfd.reject(error); });
  return dfd.promise();
}

// Maps one information type to its script value. Several types share one core query, such as the
// PIN info for the cached flag, the retries left and the full PIN object. An unknown type throws
// BadParamsException.
FB::variant CryptoPluginImpl::getDeviceInfo(unsigned long deviceId, std::uint32_t selector,
                                            unsigned long convolutionsId) {
  CryptoPluginCore& core = m_core;
  switch (selector) {
    case Device::TOKEN_INFO_DEVICE_TYPE:
      return static_cast<unsigned long>(core.getDeviceInfo<Device::TOKEN_INFO_DEVICE_TYPE>(deviceId));
    case Device::TOKEN_INFO_IS_LOGGED_IN:
      return core.getDeviceInfo<Device::TOKEN_INFO_IS_LOGGED_IN>(deviceId);
    case Device::TOKEN_INFO_IS_PIN_CACHED:
      // Answered from the PIN info rather than a query of its own, like the retries count below.
      return core.getDeviceInfo<Device::TOKEN_INFO_PINS_INFO>(deviceId).isPinCached;
    case Device::TOKEN_INFO_LABEL:
      return core.getDeviceInfo<Device::TOKEN_INFO_LABEL>(deviceId);
    case Device::TOKEN_INFO_MODEL:
      return core.getDeviceInfo<Device::TOKEN_INFO_MODEL>(deviceId);
    case Device::TOKEN_INFO_SERIAL:
      return core.getDeviceInfo<Device::TOKEN_INFO_SERIAL>(deviceId);
    case Device::TOKEN_INFO_READER:
      return core.getDeviceInfo<Device::TOKEN_INFO_READER>(deviceId);
    case Device::TOKEN_INFO_FORMATS: {
      const unsigned long formats = core.getDeviceInfo<Device::TOKEN_INFO_FORMATS>(deviceId);
      FB::VariantList out;
      // Only bits 1 and 16 are reported, each as its own number, and other bits are dropped; for
      // example formats 17 gives [1, 16] and 2 gives [].
      for (unsigned long format : {1ul, 16ul})
        if (formats & format) out.emplace_back(format);
      return out;
    }
    case Device::TOKEN_INFO_FEATURES:
      return featuresObject(core.getDeviceInfo<Device::TOKEN_INFO_FEATURES>(deviceId));
    case Device::TOKEN_INFO_SPEED:
      return core.getDeviceInfo<Device::TOKEN_INFO_SPEED>(deviceId);
    case Device::TOKEN_INFO_ALGORITHMS: {
      const auto m = core.getDeviceInfo<Device::TOKEN_INFO_SUPPORTED_MECHANISMS>(deviceId);
      const std::uint32_t algorithms[] = {Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001,
                                          Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                                          Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512,
                                          Device::PUBLIC_KEY_ALGORITHM_RSA};
      // Lists which of these four sign algorithms are in the same mask that the sign group treats
      // as supported.
      return codesIn(algorithms, m.signSoftware);
    }
    case Device::TOKEN_INFO_SUPPORTED_MECHANISMS:
      return mechanismsObject(core.getDeviceInfo<Device::TOKEN_INFO_SUPPORTED_MECHANISMS>(deviceId));
    case Device::TOKEN_INFO_PIN_RETRIES_LEFT:
      return static_cast<unsigned long>(core.getDeviceInfo<Device::TOKEN_INFO_PINS_INFO>(deviceId).retriesLeft);
    case Device::TOKEN_INFO_PINS_INFO:
      return pinsObject(core.getDeviceInfo<Device::TOKEN_INFO_PINS_INFO>(deviceId));
    case Device::TOKEN_INFO_FKN_SUPPORTED:
      return core.getDeviceInfo<Device::TOKEN_INFO_FKN_SUPPORTED>(deviceId);
    case Device::TOKEN_INFO_FREE_MEMORY:
      return core.getDeviceInfo<Device::TOKEN_INFO_FREE_MEMORY>(deviceId);
    case Device::TOKEN_INFO_VENDOR_MODEL_NAME:
      return core.getDeviceInfo<Device::TOKEN_INFO_VENDOR_MODEL_NAME>(deviceId);
    case Device::TOKEN_INFO_BIO_ATTEMPTS_INFO: {
      // Support is checked first, so a device without it fails before any convolutions id is
      // looked up.
      core.checkBioSupport(deviceId);
      // 0 means the page gave no id, so the core's single id is used; a given id is used as is.
      if (convolutionsId == 0) convolutionsId = core.getSingleConvolutionsId(deviceId);
      const auto a = core.getDeviceInfo<Device::TOKEN_INFO_BIO_ATTEMPTS_INFO>(deviceId, convolutionsId);
      return FB::VariantMap{{"attemptsLeft", static_cast<unsigned long>(a.attemptsLeft)},
                            {"attemptsMax", static_cast<unsigned long>(a.attemptsMax)}};
    }
    default:
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong device information type"));
  }
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getDeviceLabel_wrapped(unsigned long deviceId) {
  return simple<std::string>([deviceId](CryptoPluginImpl& self) {
    self.warn(kDeprecatedGetter);
    return self.m_core.getDeviceInfo<Device::TOKEN_INFO_LABEL>(deviceId);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getDeviceModel_wrapped(unsigned long deviceId) {
  return simple<std::string>([deviceId](CryptoPluginImpl& self) {
    self.warn(kDeprecatedGetter);
    return self.m_core.getDeviceInfo<Device::TOKEN_INFO_MODEL>(deviceId);
  });
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getDeviceType_wrapped(unsigned long deviceId) {
  return simple<FB::variant>([deviceId](CryptoPluginImpl& self) -> FB::variant {
    self.warn(kDeprecatedGetter);
    // Cast as getDeviceInfo does for TOKEN_INFO_DEVICE_TYPE, so both calls return the same number.
    return static_cast<unsigned long>(self.m_core.getDeviceInfo<Device::TOKEN_INFO_DEVICE_TYPE>(deviceId));
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::changePin_wrapped(unsigned long deviceId,
                                                                       const boost::optional<std::string>& oldPin,
                                                                       const boost::optional<std::string>& newPin,
                                                                       const FB::VariantMap& options) {
  return simple<void>([deviceId, oldPin, newPin, options](CryptoPluginImpl& self) {
    bool useAdminPin = false;
    const auto it = options.find("useAdminPin");
    // With useAdminPin set, the two PINs go to initPin instead of changePin.
    if (it != options.end()) useAdminPin = it->second.convert_cast<bool>();
    // Missing PINs are detected only inside the work, so the work's promise resolves and the
    // failure comes when the work runs.
    if (!oldPin || !newPin) BOOST_THROW_EXCEPTION(BadParamsException("Both PINs are required"));
    if (useAdminPin)
      self.m_core.initPin(deviceId, *oldPin, *newPin);
    else
      self.m_core.changePin(deviceId, *oldPin, *newPin);
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::formatToken_wrapped(unsigned long deviceId,
                                                                         const FB::VariantMap& options) {
  return simple<void>([deviceId, options](CryptoPluginImpl& self) {
    std::map<std::string, std::string> texts;
    // Only these three text options are passed, each converted to text; absent ones are left out
    // of the map rather than sent empty.
    for (const char* key : {"adminPin", "newUserPin", "label"}) {
      const auto it = options.find(key);
      if (it != options.end()) texts[key] = it->second.convert_cast<std::string>();
    }
    self.m_core.formatToken(deviceId, texts);
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::login_wrapped(unsigned long deviceId, const std::string& pin) {
  return simple<void>([deviceId, pin](CryptoPluginImpl& self) { self.m_core.login(deviceId, pin); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::logout_wrapped(unsigned long deviceId) {
  return simple<void>([deviceId](CryptoPluginImpl& self) { self.m_core.logout(deviceId); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::savePin_wrapped(unsigned long deviceId) {
  return simple<void>([deviceId](CryptoPluginImpl& self) { self.m_core.savePin(deviceId); });
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::removePin_wrapped(unsigned long deviceId) {
  // The core's boolean result reaches the page unchanged.
  return simple<bool>([deviceId](CryptoPluginImpl& self) { return self.m_core.removePin(deviceId); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::unblockUserPin_wrapped(unsigned long deviceId,
                                                                            const std::string& administratorPin) {
  return simple<void>(
      [deviceId, administratorPin](CryptoPluginImpl& self) { self.m_core.unblockUserPin(deviceId, administratorPin); });
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::isLoginBioRequired_wrapped(unsigned long deviceId,
                                                                                const std::string& keyId) {
  return simple<bool>(
      [deviceId, keyId](CryptoPluginImpl& self) { return self.m_core.isLoginBioRequired(deviceId, keyId); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::loginBio_wrapped(unsigned long /*deviceId*/,
                                                                      const FB::VariantMap& /*options*/,
                                                                      const FB::JSObjectPtr& /*callback*/) {
  // Each of the three biometric calls here ignores its arguments and fails with
  // FunctionalityNotSupportedException when its work runs.
  return simple<void>([](CryptoPluginImpl&) { BOOST_THROW_EXCEPTION(FunctionalityNotSupportedException()); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::logoutBio_wrapped(unsigned long /*deviceId*/) {
  return simple<void>([](CryptoPluginImpl&) { BOOST_THROW_EXCEPTION(FunctionalityNotSupportedException()); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::stopLoginBio_wrapped() {
  return simple<void>([](CryptoPluginImpl&) { BOOST_THROW_EXCEPTION(FunctionalityNotSupportedException()); });
}

// Certificates.

FB::VariantMap CryptoPluginImpl::fillCertFields(const CertFields& fields) {
  // Each name entry, a map of texts, becomes one script object, in the core's order.
  auto names = [](const std::vector<std::map<std::string, std::string>>& entries) {
    FB::VariantList out;
    for (const auto& entry : entries) out.emplace_back(FB::VariantMap(entry.begin(), entry.end()));
    return out;
  };
  FB::VariantMap out;
  // Empty fields are left out rather than sent as empty values, so for the page an absent field
  // and an empty one look the same.
  if (!fields.issuer.empty()) out["issuer"] = names(fields.issuer);
  if (!fields.subject.empty()) out["subject"] = names(fields.subject);
  if (!fields.serialNumber.empty()) out["serialNumber"] = fields.serialNumber;
  if (!fields.validNotBefore.empty()) out["validNotBefore"] = fields.validNotBefore;
  if (!fields.validNotAfter.empty()) out["validNotAfter"] = fields.validNotAfter;
  FB::VariantMap extensions;
  // Only these three extension lists are passed as arrays; other extension keys are dropped,
  // except subjectSignTool.
  for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
    const auto it = fields.extensions.find(key);
    if (it != fields.extensions.end()) extensions[key] = FB::VariantList(it->second.begin(), it->second.end());
  }
  const auto tool = fields.extensions.find("subjectSignTool");
  // subjectSignTool is sent as a single text: only its first value is used, and an empty list
  // leaves it out.
  if (tool != fields.extensions.end() && !tool->second.empty()) extensions["subjectSignTool"] = tool->second.front();
  // The extensions object appears only when at least one entry was found.
  if (!extensions.empty()) out["extensions"] = extensions;
  if (!fields.text.empty()) out["text"] = fields.text;
  return out;
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::importCertificate_wrapped(
    unsigned long deviceId, const std::string& certificate, unsigned long certificateCategory) {
  return simple<std::string>([deviceId, certificate, certificateCategory](CryptoPluginImpl& self) {
    return self.m_core.importCertificate(deviceId, certificate, certificateCategory);
  });
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateCertificates_wrapped(
    unsigned long deviceId, unsigned long certificateCategory) {
  return simple<std::vector<std::string>>([deviceId, certificateCategory](CryptoPluginImpl& self) {
    return self.m_core.enumerateCertificates(deviceId, certificateCategory);
  });
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateStoreCertificates_wrapped(
    const FB::VariantMap& /*options*/) {
  return simple<std::vector<std::string>>([](CryptoPluginImpl& self) {
    self.warn(kDeprecatedStoreList);
    // The page's options are ignored; the fixed kStoreOptions goes to the core on every call.
    return self.m_core.enumerateStoreCertificates(kStoreOptions);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getCertificate_wrapped(
    unsigned long deviceId, const std::string& certificateHandle) {
  return simple<std::string>([deviceId, certificateHandle](CryptoPluginImpl& self) {
    return self.m_core.getCertificate(deviceId, certificateHandle);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getStoreCertificate_wrapped(
    const std::string& certificateHandle, const FB::VariantMap& /*options*/) {
  return simple<std::string>([certificateHandle](CryptoPluginImpl& self) {
    self.warn(kDeprecatedStoreGet);
    // As with the store list, the page's options are replaced by kStoreOptions.
    return self.m_core.getStoreCertificate(certificateHandle, kStoreOptions);
  });
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getCertificateInfo_wrapped(
    unsigned long deviceId, const std::string& certificateHandle, unsigned long informationType) {
  return simple<FB::variant>([deviceId, certificateHandle, informationType](CryptoPluginImpl& self) -> FB::variant {
    // Only the serial number is supported; any other type fails when the work runs.
    if (informationType != CertificateBase::CERT_INFO_SERIAL_NUMBER)
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong certificate information type"));
    return self.m_core.getCertificateInfo<CertificateBase::CERT_INFO_SERIAL_NUMBER>(deviceId, certificateHandle);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getCertLabel_wrapped(
    unsigned long deviceId, const std::string& certificateHandle) {
  return simple<std::string>([deviceId, certificateHandle](CryptoPluginImpl& self) {
    return self.m_core.getCertLabel(deviceId, certificateHandle);
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::setCertLabel_wrapped(unsigned long deviceId,
                                                                          const std::string& certificateHandle,
                                                                          const std::string& label) {
  return simple<void>([deviceId, certificateHandle, label](CryptoPluginImpl& self) {
    self.m_core.setCertLabel(deviceId, certificateHandle, label);
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteCertificate_wrapped(
    unsigned long deviceId, const std::string& certificateHandle) {
  return simple<void>([deviceId, certificateHandle](CryptoPluginImpl& self) {
    self.m_core.deleteCertificate(deviceId, certificateHandle);
  });
}

FB::Promise<std::function<FB::VariantMap()>> CryptoPluginImpl::parseCertificate_wrapped(
    unsigned long deviceId, const std::string& certificateHandle) {
  return simple<FB::VariantMap>([deviceId, certificateHandle](CryptoPluginImpl& self) {
    // fillCertFields needs no instance state, so the core's parsed fields are converted directly.
    return fillCertFields(self.m_core.parseCertificate(deviceId, certificateHandle));
  });
}

FB::Promise<std::function<FB::VariantMap()>> CryptoPluginImpl::parseCertificateFromString_wrapped(
    const std::string& certificate) {
  return simple<FB::VariantMap>([certificate](CryptoPluginImpl& self) {
    return fillCertFields(self.m_core.parseCertificateFromString(certificate));
  });
}

// Binary files.

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createBinaryFile_wrapped(unsigned long deviceId,
                                                                                     const std::string& fileName,
                                                                                     const std::string& base64Data,
                                                                                     bool isPrivate) {
  return simple<std::string>([deviceId, fileName, base64Data, isPrivate](CryptoPluginImpl& self) {
    // The Base64 text is decoded inside the work, not while the arguments are read.
    const std::vector<unsigned char> data = Base64::decode(base64Data);
    return self.m_core.createBinaryFile(deviceId, fileName, data, isPrivate);
  });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteBinaryFile_wrapped(unsigned long deviceId,
                                                                              const std::string& fileName) {
  return simple<void>([deviceId, fileName](CryptoPluginImpl& self) { self.m_core.deleteBinaryFile(deviceId, fileName); });
}

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateBinaryFiles_wrapped(
    unsigned long deviceId) {
  return simple<std::vector<std::string>>([deviceId](CryptoPluginImpl& self) {
    std::vector<std::string> names;
    // Only the names are returned; each file's privacy flag is dropped here, and getBinaryFileInfo
    // reports it.
    for (const BinaryFileInfo& file : self.m_core.enumerateBinaryFiles(deviceId)) names.push_back(file.name);
    return names;
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::readBinaryFile_wrapped(unsigned long deviceId,
                                                                                   const std::string& fileName) {
  return simple<std::string>([deviceId, fileName](CryptoPluginImpl& self) {
    const std::vector<unsigned char> data = self.m_core.readBinaryFile(deviceId, fileName);
    // The file's bytes reach the page as Base64 text.
    return Base64::encode(data.data(), data.size());
  });
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getBinaryFileInfo_wrapped(
    unsigned long deviceId, const std::string& fileName, unsigned long informationType) {
  return simple<FB::variant>([deviceId, fileName, informationType](CryptoPluginImpl& self) -> FB::variant {
    // The file info is fetched before the type is checked, so an unknown file reports its own
    // error even when the type is also wrong. Type 0 yields the privacy flag.
    const BinaryFileInfo info = self.m_core.getBinaryFileInfo(deviceId, fileName);
    if (static_cast<std::uint32_t>(informationType) != 0)
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong binary file information type"));
    return info.isPrivate;
  });
}

// Keys.

FB::Promise<std::function<std::vector<std::string>()>> CryptoPluginImpl::enumerateKeys_wrapped(
    unsigned long deviceId, const std::string& marker) {
  return simple<std::vector<std::string>>(
      [deviceId, marker](CryptoPluginImpl& self) { return self.m_core.enumerateKeys(deviceId, marker); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::deleteKeyPair_wrapped(unsigned long deviceId,
                                                                           const std::string& keyId) {
  return simple<void>([deviceId, keyId](CryptoPluginImpl& self) { self.m_core.deleteKeyPair(deviceId, keyId); });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getKeyByCertificate_wrapped(
    unsigned long deviceId, const std::string& certificateHandle) {
  return simple<std::string>([deviceId, certificateHandle](CryptoPluginImpl& self) {
    return self.m_core.getKeyByCertificate(deviceId, certificateHandle);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getKeyLabel_wrapped(unsigned long deviceId,
                                                                                const std::string& keyId) {
  return simple<std::string>(
      [deviceId, keyId](CryptoPluginImpl& self) { return self.m_core.getKeyLabel(deviceId, keyId); });
}

FB::Promise<std::function<void()>> CryptoPluginImpl::setKeyLabel_wrapped(unsigned long deviceId,
                                                                         const std::string& keyId,
                                                                         const std::string& label) {
  return simple<void>(
      [deviceId, keyId, label](CryptoPluginImpl& self) { self.m_core.setKeyLabel(deviceId, keyId, label); });
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getKeyInfo_wrapped(unsigned long deviceId,
                                                                               const std::string& keyId,
                                                                               unsigned long informationType) {
  return simple<FB::variant>([deviceId, keyId, informationType](CryptoPluginImpl& self) {
    return self.getKeyInfo(deviceId, keyId, informationType);
  });
}

FB::variant CryptoPluginImpl::getKeyInfo(unsigned long deviceId, const std::string& keyId,
                                         unsigned long informationType) {
  switch (informationType) {
    case PrivateKeyBase::KEY_INFO_ALGORITHM:
      return static_cast<unsigned long>(m_core.getKeyInfo<PrivateKeyBase::KEY_INFO_ALGORITHM>(deviceId, keyId));
    case PrivateKeyBase::KEY_INFO_SPEC:
      return static_cast<unsigned long>(m_core.getKeyInfo<PrivateKeyBase::KEY_INFO_SPEC>(deviceId, keyId));
    case PrivateKeyBase::KEY_INFO_USAGE_PERIOD: {
      const auto period = m_core.getKeyInfo<PrivateKeyBase::KEY_INFO_USAGE_PERIOD>(deviceId, keyId);
      FB::VariantMap out;
      // The bounds become doubles because script numbers are doubles. Each is set only when the
      // core reports it, so a key without a period gives {}.
      if (period.start) out["notBefore"] = static_cast<double>(*period.start);
      if (period.end) out["notAfter"] = static_cast<double>(*period.end);
      return out;
    }
    default:
      BOOST_THROW_EXCEPTION(BadParamsException("Wrong key information type"));
  }
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::generateKeyPair_wrapped(
    unsigned long deviceId, const boost::optional<std::string>& keyParameterSet, const std::string& marker,
    const FB::VariantMap& options) {
  FB::Deferred<std::function<std::string()>> dfd;
  // Shared because the period's reader writes it after this method returns, and the work
  // dereferences it only when run.
  auto period = std::make_shared<PrivateKeyBase::KeyUsagePeriod>();
  boost::optional<std::string> paramSet = keyParameterSet;
  std::vector<unsigned char> keyId;
  // Used when the options give no "publicKeyAlgorithm".
  auto algorithm = Device::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
  std::optional<int> signatureSize;
  std::map<std::string, bool> flags;
  boost::optional<unsigned long> convolutionsId;
  std::vector<FB::Promise<FB::variant>> pending;
  // 0 gives false and 1 gives true; any larger number throws BadParamsException.
  const auto zeroOrOne = [](const FB::variant& value) {
    const unsigned long n = value.convert_cast<unsigned long>();
    if (n > 1) BOOST_THROW_EXCEPTION(BadParamsException());
    return n == 1;
  };
  // Options are read here, synchronously, and unknown keys are ignored. Only the usage period is
  // read asynchronously.
  for (const auto& [key, value] : options) {
    try {
      if (key == "id") {
        // The id is hex text turned into bytes.
        keyId = fromHex(value.convert_cast<std::string>());
      } else if (key == "publicKeyAlgorithm") {
        const unsigned long n = value.convert_cast<unsigned long>();
        // Only the single-bit codes 1, 2, 4, 8 and 16 pass; for example 3 throws.
        if (n != 1 && n != 2 && n != 4 && n != 8 && n != 16) BOOST_THROW_EXCEPTION(BadParamsException());
        algorithm = static_cast<Device::PublicKeyAlgorithm>(n);
      } else if (key == "keyType") {
        flags["journal"] = zeroOrOne(value);
      } else if (key == "signatureSize") {
        signatureSize = variantToIntWithTypeCheck(value, key);
      } else if (key == "privateKeyUsagePeriod") {
        // A null period counts as absent and adds nothing to wait for.
        if (value.is_null()) continue;
        pending.push_back(readUsagePeriod(dfd, value, period));
      } else if (key == "keySpec") {
        flags["isExchange"] = zeroOrOne(value);
      } else if (key == "needPin" || key == "needConfirm") {
        // These two are refused whatever their value.
        BOOST_THROW_EXCEPTION(BadParamsException());
      } else if (key == "linkToBiometrics" && value.convert_cast<bool>()) {
        // These two take the plug-in lock on the browser thread.
        m_core.checkBioSupport(deviceId);
        const auto given = options.find("convolutionsId");
        // A missing or empty convolutionsId falls back to the device's single id, as in
        // getDeviceInfo.
        if (given != options.end() && !given->second.convert_cast<std::string>().empty())
          convolutionsId = static_cast<unsigned long>(variantToIntWithTypeCheck(given->second, given->first));
        else
          convolutionsId = m_core.getSingleConvolutionsId(deviceId);
      }
    } catch (const Exception&) {
      throw;
    } catch (const std::exception& e) {
      BOOST_THROW_EXCEPTION(BadParamsException(e.what()));
    }
  }
  // RSA gets no paramset. Any other algorithm uses keyParameterSet first, then the "paramset"
  // option, then "secp256k1" for ECDSA or "A" otherwise.
  if (!paramSet && algorithm != Device::PUBLIC_KEY_ALGORITHM_RSA) {
    const auto given = options.find("paramset");
    if (given != options.end())
      paramSet = given->second.convert_cast<std::string>();
    else
      paramSet = std::string(algorithm == Device::PUBLIC_KEY_ALGORITHM_ECDSA ? "secp256k1" : "A");
  }
  // For example, GOST 2012-512 gives 1024, RSA 2048, ECDSA with secp384r1 768 or with secp521r1
  // 1056, and any other case 512. A given "signatureSize" is kept as it is.
  if (!signatureSize) {
    switch (algorithm) {
      case Device::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
        signatureSize = 1024;
        break;
      case Device::PUBLIC_KEY_ALGORITHM_RSA:
        signatureSize = 2048;
        break;
      case Device::PUBLIC_KEY_ALGORITHM_ECDSA:
        signatureSize = paramSet == std::string("secp384r1")   ? 768
                        : paramSet == std::string("secp521r1") ? 1056
                                                               : 512;
        break;
      default:
        signatureSize = 512;
    }
  }
  // Decided here, so the work needs only this flag rather than the whole options map.
  const bool keySpecGiven = options.count("keySpec") != 0;
  const std::function<std::string()> fn =
      work<std::string>([=, size = *signatureSize](CryptoPluginImpl& self) {
        const auto generate = [&] {
          return self.m_core.generateKeyPair(deviceId, paramSet, marker, keyId, algorithm, size, flags,
                                             *period, convolutionsId);
        };
        // With "keySpec" given, no notice is written on either outcome.
        if (keySpecGiven) return generate();
        std::string id;
        try {
          id = generate();
        } catch (const KeySpecValueNotSupportedByDeviceException&) {
          self.warn(kKeySpecUnsupported);
          throw;
        }
        self.warn(kKeySpecMissing);
        return id;
      });
  // The work exists now, but it is handed out only after the usage period has been read.
  whenAllThen(pending, dfd, [dfd, fn] { dfd.resolve(fn); });
  return dfd.promise();
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createPkcs10_wrapped(
    unsigned long deviceId, const std::string& keyId, const FB::VariantList& subject,
    const FB::VariantMap& extensions, const FB::variant& options) {
  // What the page's objects and arrays fill in as the kit delivers them.
  struct Fields {
    std::vector<std::map<std::string, std::string>> subject;
    Pkcs10Extensions extensions;
    // The first element is the criticality, false in both places that set it; the field stays
    // empty when no sign tool is requested.
    boost::optional<std::pair<bool, std::string>> signTool;
    // Kept when options is a boolean; an options object must name "hashAlgorithm".
    Device::HashAlgorithm hash = Device::HASH_TYPE_GOST3411_94;
  };
  FB::Deferred<std::function<std::string()>> dfd;
  const auto fields = std::make_shared<Fields>();
  const auto period = std::make_shared<PrivateKeyBase::KeyUsagePeriod>();
  const auto custom = std::make_shared<Pkcs10CustomExtensions>();
  // The custom extensions' array is read once the options are, and its objects after that.
  const Promises second = std::make_shared<std::vector<FB::Promise<FB::variant>>>(),
                 third = std::make_shared<std::vector<FB::Promise<FB::variant>>>();
  std::vector<FB::Promise<FB::variant>> pending;

  for (const char* key : {"keyUsage", "extKeyUsage", "certificatePolicies"})
    readTexts(
        dfd, extensions, key,
        [fields, key](std::vector<std::string> items) {
          // An empty array adds no extension, and each present list is marked non-critical.
          if (!items.empty()) fields->extensions[key] = {false, std::move(items)};
        },
        pending);
  // The usage period comes from the extensions argument, not from options.
  const auto periodIt = extensions.find("privateKeyUsagePeriod");
  if (periodIt != extensions.end()) pending.push_back(readUsagePeriod(dfd, periodIt->second, period));

  for (const FB::variant& element : subject) {
    pending.push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(element));
    pending.back().done(wrapReject(dfd, [fields](const FB::variant& object) {
      const FB::VariantMap& map = object.cast<FB::VariantMap>();
      const auto rdn = map.find("rdn"), value = map.find("value");
      // Entries without "rdn" or "value" are skipped silently; a value that is not text, such as
      // the number 5, is rejected.
      if (rdn == map.end() || value == map.end()) return;
      if (!value->second.is_of_type<std::string>())
        BOOST_THROW_EXCEPTION(BadParamsException("rdn value must be of string type"));
      fields->subject.push_back(
          {{"rdn", rdn->second.convert_cast<std::string>()}, {"value", value->second.cast<std::string>()}});
    }));
  }

  // A boolean options argument means true for the default sign tool kSubjectSignTool and false for
  // none; the hash stays at its default either way.
  if (options.is_of_type<bool>()) {
    if (options.cast<bool>()) fields->signTool = std::make_pair(false, std::string(kSubjectSignTool));
  } else {
    pending.push_back(FB::convertArgumentSoftDfd<FB::VariantMap>(options));
    pending.back().done(wrapReject(dfd, [dfd, fields, custom, second, third](const FB::variant& object) {
      const FB::VariantMap& map = object.cast<FB::VariantMap>();
      const auto tool = map.find("subjectSignTool");
      if (tool != map.end())
        fields->signTool = std::make_pair(false, tool->second.convert_cast<std::string>());
      const auto hash = map.find("hashAlgorithm");
      if (hash == map.end()) BOOST_THROW_EXCEPTION(BadParamsException("No hashAlgorithm in options"));
      fields->hash = hashTypeFromInt(variantToIntWithTypeCheck(hash->second, hash->first));
      const auto customIt = map.find("customExtensions");
      if (customIt != map.end())
        second->push_back(
            readExtensionObjects(dfd, customIt->second, "Bad custom extension arguments", custom, third));
    }));
  }

  const std::function<std::string()> fn =
      work<std::string>([deviceId, keyId, fields, period, custom](CryptoPluginImpl& self) {
        return self.m_core.createPkcs10(deviceId, keyId, fields->subject, fields->extensions,
                                        fields->signTool, fields->hash, *period, *custom, {});
      });
  // pending covers the extension lists, the period, the subject entries and the options. Each
  // later list is filled by the handlers of the level before it, so it is joined only after that
  // level resolves.
  whenAllThen(pending, dfd, [dfd, second, third, fn] {
    whenAllThen(*second, dfd, [dfd, third, fn] { whenAllThen(*third, dfd, [dfd, fn] { dfd.resolve(fn); }); });
  });
  return dfd.promise();
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::getPublicKeyValue_wrapped(
    unsigned long deviceId, const std::string& keyId, const FB::VariantMap& options) {
  // The options are accepted and have no effect.
  return simple<std::string>([deviceId, keyId, options](CryptoPluginImpl& self) {
    return self.m_core.getPublicKeyValue(deviceId, keyId, {});
  });
}

// Time stamps.

FB::Promise<std::function<std::string()>> CryptoPluginImpl::createTsRequest_wrapped(
    const std::string& data, unsigned long dataFormat, unsigned long hashType,
    const FB::VariantMap& options) {
  // Only the Base64 and hash formats are accepted; the check throws from this method itself,
  // before any promise exists.
  if (dataFormat != CryptoPluginCore::DATA_FORMAT_BASE64 && dataFormat != CryptoPluginCore::DATA_FORMAT_HASH)
    BOOST_THROW_EXCEPTION(BadParamsException());
  const auto format = static_cast<CryptoPluginCore::DataFormat>(dataFormat);
  FB::Deferred<std::function<std::string()>> dfd;
  const std::map<std::string, bool> flags = givenFlags(options, {"cert", "nonce"});
  boost::optional<std::string> policy;
  const auto policyIt = options.find("policy");
  // The policy is sent only when given.
  if (policyIt != options.end()) policy = policyIt->second.convert_cast<std::string>();

  auto extensions = std::make_shared<TsExtensions>();
  // The array's elements, each an object read later.
  const Promises objects = std::make_shared<std::vector<FB::Promise<FB::variant>>>();
  std::vector<FB::Promise<FB::variant>> pending;
  const auto extensionsIt = options.find("extensions");
  if (extensionsIt != options.end())
    pending.push_back(
        readExtensionObjects(dfd, extensionsIt->second, "Bad extension arguments", extensions, objects));
  const std::function<std::string()> fn =
      work<std::string>([data, format, hashType, policy, flags, extensions](CryptoPluginImpl& self) {
        return self.m_core.createTsRequest(data, format, hashType, policy, *extensions, flags);
      });
  // The objects are requested only once the array is read.
  whenAllThen(pending, dfd,
              [dfd, objects, fn] { whenAllThen(*objects, dfd, [dfd, fn] { dfd.resolve(fn); }); });
  return dfd.promise();
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::verifyTsResponse_wrapped(
    unsigned long deviceId, const std::string& timeStampResponse, const std::string& timeStampRequest,
    unsigned long dataFormat, const FB::VariantMap& options) {
  // Only Base64 is accepted; any other format throws from this method before any promise exists.
  if (dataFormat != CryptoPluginCore::DATA_FORMAT_BASE64) BOOST_THROW_EXCEPTION(BadParamsException());
  FB::Deferred<std::function<bool()>> dfd;
  const Texts certificates = std::make_shared<std::vector<std::string>>(),
              ca = std::make_shared<std::vector<std::string>>(),
              crls = std::make_shared<std::vector<std::string>>();
  const auto pending = getPromisesForCertsAndCrls(dfd, options, certificates, ca, crls);
  // [=] captures the three holder pointers, so the arrays read later are what the core receives.
  const std::function<bool()> fn = work<bool>([=](CryptoPluginImpl& self) {
    return self.m_core.verifyTsResponse(deviceId, timeStampResponse, timeStampRequest, *certificates, *ca,
                                        *crls);
  });
  whenAllThen(pending, dfd, [dfd, fn] { dfd.resolve(fn); });
  return dfd.promise();
}

// Signing, verification, encryption, decryption, key agreement, digests, raw signatures and
// the journal.

FB::Promise<std::function<std::string()>> CryptoPluginImpl::authenticate_wrapped(
    unsigned long deviceId, const std::string& certificateHandle, const std::string& challenge) {
  return simple<std::string>([deviceId, certificateHandle, challenge](CryptoPluginImpl& self) {
    self.warn(kDeprecatedAuthenticate);
    return self.m_core.authenticate(deviceId, certificateHandle, challenge);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::cmsDecrypt_wrapped(
    unsigned long deviceId, const std::string& keyId, const std::string& cms, const FB::VariantMap& options) {
  return simple<std::string>([deviceId, keyId, cms, options](CryptoPluginImpl& self) {
    const bool base64 = flag(options, "base64");
    const std::vector<unsigned char> content = self.m_core.cmsDecrypt(deviceId, keyId, cms);
    // With "base64" the content is returned encoded.
    if (base64) return Base64::encode(content.data(), content.size());
    // Without "base64" the bytes are returned as text, and content holding a zero byte is refused;
    // for example the three bytes 'a', 0, 'b' fail.
    if (std::find(content.begin(), content.end(), 0) != content.end())
      BOOST_THROW_EXCEPTION(BadParamsException("Binary data in CMS. Use base64 to decrypt"));
    return std::string(content.begin(), content.end());
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::cmsEncrypt_wrapped(
    unsigned long deviceId, const std::string& certificateHandle, const FB::variant& recipientCertificates,
    const std::string& data, const FB::VariantMap& options) {
  FB::Deferred<std::function<std::string()>> dfd;
  const Texts recipients = std::make_shared<std::vector<std::string>>();
  const std::map<std::string, bool> flags = givenFlags(options, {"base64"});
  boost::optional<Device::CipherAlgorithm> cipher;
  const auto cipherIt = options.find("cipherAlgorithm");
  if (cipherIt != options.end())
    cipher = cipherAlgFromInt(variantToIntWithTypeCheck(cipherIt->second, cipherIt->first));
  // Checked at once, so a wrong output format throws from this method itself.
  const CryptoPluginCore::DataFormat format = getOutputFormat(options);

  std::vector<FB::Promise<FB::variant>> pending;
  // A single certificate text counts as a one-element list with nothing to wait for.
  if (recipientCertificates.is_of_type<std::string>()) {
    recipients->push_back(recipientCertificates.cast<std::string>());
  } else {
    try {
      pending.push_back(FB::convertArgumentSoftDfd<FB::VariantList>(recipientCertificates));
    } catch (const FB::bad_variant_cast&) {
      BOOST_THROW_EXCEPTION(BadParamsException());
    }
    // A page object the browser cannot read as an array is no list of recipients; this runs
    // before the join's own handler, so the page sees code 2.
    pending.back().fail([dfd](const FB::VariantMap&) {
      dfd.reject(CryptoPluginApi::makePluginError(std::make_exception_ptr(BadParamsException())));
    });
    // Each element is coerced to text, in the array's order.
    pending.back().done(wrapReject(dfd, [recipients](const FB::variant& value) {
      for (const FB::variant& element : value.cast<FB::VariantList>())
        recipients->push_back(element.convert_cast<std::string>());
    }));
  }
  const std::function<std::string()> fn = work<std::string>(
      [deviceId, certificateHandle, recipients, data, cipher, format, flags](CryptoPluginImpl& self) {
        return self.m_core.cmsEncrypt(deviceId, certificateHandle, *recipients, data, cipher, format, flags);
      });
  whenAllThen(pending, dfd, [dfd, fn] { dfd.resolve(fn); });
  return dfd.promise();
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::derive_wrapped(
    unsigned long deviceId, const std::string& keyId, const std::string& peerPublicKeyValue,
    const FB::VariantMap& options) {
  return simple<std::string>([deviceId, keyId, peerPublicKeyValue, options](CryptoPluginImpl& self) {
    const auto ukm = options.find("ukm");
    // A missing "ukm" is sent as an empty string.
    return self.m_core.derive(deviceId, keyId, peerPublicKeyValue,
                              ukm == options.end() ? std::string() : ukm->second.convert_cast<std::string>());
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::digest_wrapped(unsigned long deviceId,
                                                                           unsigned long hashType,
                                                                           const std::string& data,
                                                                           const FB::VariantMap& options) {
  return simple<std::string>([deviceId, hashType, data, options](CryptoPluginImpl& self) {
    // Both flags are sent on every call, false when absent, unlike sign's givenFlags.
    const std::map<std::string, bool> flags = {{"useHardwareHash", flag(options, "useHardwareHash")},
                                               {"base64", flag(options, "base64")}};
    return self.m_core.digest(deviceId, hashType, data, flags);
  });
}

FB::Promise<std::function<FB::variant()>> CryptoPluginImpl::getJournal_wrapped(
    unsigned long deviceId, const std::string& keyId, const FB::VariantMap& /*options*/) {
  return simple<FB::variant>([deviceId, keyId](CryptoPluginImpl& self) -> FB::variant {
    const CryptoPluginCore::JournalData data = self.m_core.journal(deviceId, keyId);
    if (data.journal.empty()) return FB::JSObjectPtr();  // the page sees null
    // The journal and its signature are both sent as hex text.
    return FB::VariantMap{{"journal", toHex(data.journal.begin(), data.journal.end())},
                          {"signature", toHex(data.signature.begin(), data.signature.end())}};
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::rawSign_wrapped(unsigned long deviceId,
                                                                            const std::string& keyId,
                                                                            const std::string& data,
                                                                            const FB::VariantMap& options) {
  return simple<std::string>([deviceId, keyId, data, options](CryptoPluginImpl& self) {
    // Both flags are sent on every call, false when absent; the hash is sent only when
    // "hashAlgorithm" is given.
    const std::map<std::string, bool> flags = {{"computeHash", flag(options, "computeHash")},
                                               {"useHardwareHash", flag(options, "useHardwareHash")}};
    boost::optional<Device::HashAlgorithm> hash;
    const auto given = options.find("hashAlgorithm");
    if (given != options.end())
      hash = hashTypeFromInt(variantToIntWithTypeCheck(given->second, given->first));
    return self.m_core.rawSign(deviceId, keyId, data, hash, flags);
  });
}

FB::Promise<std::function<std::string()>> CryptoPluginImpl::sign_wrapped(unsigned long deviceId,
                                                                         const std::string& certificateHandle,
                                                                         const std::string& data,
                                                                         unsigned long dataFormat,
                                                                         const FB::VariantMap& options) {
  // Formats numbered at or above DATA_FORMAT_PEM are refused as input.
  if (dataFormat >= CryptoPluginCore::DATA_FORMAT_PEM) BOOST_THROW_EXCEPTION(BadParamsException());
  const auto inputFormat = static_cast<CryptoPluginCore::DataFormat>(dataFormat);
  // Absent flags stay absent: the core applies their defaults.
  const std::map<std::string, bool> flags =
      givenFlags(options, {"detached", "addUserCertificate", "addSignTime", "useHardwareHash",
                           "addSystemInfo", "addSecurityProductsInfo", "addEssCert"});
  const CryptoPluginCore::DataFormat outputFormat = getOutputFormat(options);
  std::string cms;
  // "CMS" is sent as an empty text when absent.
  if (const auto it = options.find("CMS"); it != options.end()) cms = it->second.convert_cast<std::string>();
  boost::optional<Device::HashAlgorithm> hash;
  if (const auto it = options.find("rsaHashAlgorithm"); it != options.end())
    hash = hashTypeFromInt(variantToIntWithTypeCheck(it->second, it->first));
  boost::optional<std::string> eContentType;
  if (const auto it = options.find("eContentType"); it != options.end())
    eContentType = it->second.convert_cast<std::string>();

  FB::Deferred<std::function<std::string()>> dfd;
  // The tspOptions conversion starts here; its record is captured as a shared pointer, so the work
  // sees what arrives later.
  const ParsedTspOptions tsp = parseTspOptions(dfd, options);
  const std::function<std::string()> fn =
      work<std::string>([deviceId, certificateHandle, data, cms, hash, inputFormat, outputFormat,
                         eContentType, flags, record = tsp.record](CryptoPluginImpl& self) {
        return self.m_core.sign(deviceId, certificateHandle, {}, data, cms, hash, inputFormat, outputFormat,
                                eContentType, flags, *record);
      });
  // The record's arrays are requested only once its object is read.
  whenAllThen(tsp.pending, dfd,
              [dfd, nested = tsp.nested, fn] { whenAllThen(*nested, dfd, [dfd, fn] { dfd.resolve(fn); }); });
  return dfd.promise();
}

FB::Promise<std::function<bool()>> CryptoPluginImpl::verify_wrapped(unsigned long deviceId,
                                                                    const std::string& cms,
                                                                    const FB::VariantMap& options) {
  FB::Deferred<std::function<bool()>> dfd;
  const auto dataIt = options.find("data");
  // "data" is sent as an empty text when absent.
  const std::string data =
      dataIt == options.end() ? std::string() : dataIt->second.convert_cast<std::string>();
  const std::map<std::string, bool> flags =
      givenFlags(options, {"base64", "useHardwareHash", "verifyCertificate", "requireCades"});
  const Texts certificates = std::make_shared<std::vector<std::string>>(),
              ca = std::make_shared<std::vector<std::string>>(),
              crls = std::make_shared<std::vector<std::string>>();
  const auto lists = getPromisesForCertsAndCrls(dfd, options, certificates, ca, crls);
  const ParsedTspOptions tsp = parseTspOptions(dfd, options);
  const std::function<bool()> fn = work<bool>(
      [deviceId, cms, data, certificates, ca, crls, flags, record = tsp.record](CryptoPluginImpl& self) {
        return self.m_core.verify(deviceId, cms, data, *certificates, *ca, *crls, flags, *record);
      });
  // The record's own arrays are requested only once the record is read.
  whenAllThen(lists, dfd, [dfd, fn, first = tsp.pending, nested = tsp.nested] {
    whenAllThen(first, dfd, [dfd, fn, nested] { whenAllThen(*nested, dfd, [dfd, fn] { dfd.resolve(fn); }); });
  });
  return dfd.promise();
}
