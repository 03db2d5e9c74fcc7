/*
 * Builds, verifies and sends RFC 3161 time-stamp messages through OpenSSL's TS API.
 * createTsRequestInternal hashes the data, or takes a given hash, and fills a TS_REQ with the
 * imprint, an optional policy, certReq, an optional nonce and extensions. The CryptoPluginCore
 * methods run that builder and the verifier under the shared crypto mutex, with DER carried as
 * Base64 text. Both verify paths configure a TS_VERIFY_CTX and hand it to runVerification, which
 * turns OpenSSL's failure into false, a specific exception, or a second chain check.
 * sendTsRequestInternal posts DER over plain HTTP: resolve and runUntil keep every network step
 * inside the connect or exchange deadline, whose lengths live in process-wide atomics.
 */
#include "Tsp.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <sys/random.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "Certificate.h"
#include "Crypto.h"
#include "Exception.h"
#include "Hex.h"
#include "Network.h"
#include "Util.h"

namespace {

using Openssl::ErrorMark;
using Openssl::Owned;

using TsReqPtr = Owned<TS_REQ, TS_REQ_free>;
using TsRespPtr = Owned<TS_RESP, TS_RESP_free>;
using TsVerifyCtxPtr = Owned<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;

// OpenSSL constructors and lookups signal failure with null. This throws instead, so each call
// stays one expression whose result can go straight into an Owned.
template <class T>
T* checked(T* object) {
  if (!object) BOOST_THROW_EXCEPTION(OpensslException());
  return object;
}

// Frees only the stack itself. The certificates returned by PKCS7_get0_signers stay owned by the
// token and the extra stack.
void freeStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

// OpenSSL setters report success as 1. Any other result, zero or negative, throws.
void check(int result) {
  if (result != 1) BOOST_THROW_EXCEPTION(OpensslException());
}

// Both setters copy their input, which is why the local algorithm can be freed on return and why
// the const_cast on the hash bytes leaves the caller's vector unchanged.
Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> createMsgImprint(const EVP_MD* md, const std::vector<unsigned char>& hash) {
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> imprint(checked(TS_MSG_IMPRINT_new()));
  const Owned<X509_ALGOR, X509_ALGOR_free> algorithm(checked(X509_ALGOR_new()));
  X509_ALGOR_set_md(algorithm.get(), md);
  check(TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()));
  check(TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char*>(hash.data()), static_cast<int>(hash.size())));
  return imprint;
}

// 64 bits from the operating system, so that a nonce cannot be guessed from a small seed.
Owned<ASN1_INTEGER, ASN1_INTEGER_free> createNonce() {
  // The value is filled in place with operating-system randomness.
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom can return fewer bytes than asked, or fail with EINTR when a signal interrupts it.
  // The loop adds partial reads and retries on EINTR until all 8 bytes are set; any other error
  // throws.
  while (filled < sizeof value) {
    const ssize_t got = getrandom(out + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      BOOST_THROW_EXCEPTION(InternalErrorException("getrandom failed"));
    }
    filled += static_cast<std::size_t>(got);
  }
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> nonce(checked(ASN1_INTEGER_new()));
  // The unsigned setter keeps values above INT64_MAX positive, so the whole 64-bit range is used.
  check(ASN1_INTEGER_set_uint64(nonce.get(), value));
  return nonce;
}

// TS_REQ_add_ext copies the extension and appends it (position -1), so the local copy is freed on
// return. Extensions therefore appear in the map's key order, which is the sorted order of the OID
// texts.
void addTsExtension(TS_REQ* request, const std::string& oid, bool critical, const std::vector<unsigned char>& value) {
  const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(createX509Extension(oid, critical, value));
  check(TS_REQ_add_ext(request, extension.get(), -1));
}

// A missing key yields `absent`. With an empty map, the request gets certReq false and a nonce,
// the same as the TspOptions defaults.
bool flag(const std::map<std::string, bool>& flags, const std::string& key, bool absent) {
  const auto it = flags.find(key);
  return it == flags.end() ? absent : it->second;
}

// The token of a response or a bare one, verified by the context; decides the outcome of
// a failure by OpenSSL's last reason.
bool runVerification(const Pkcs11DeviceBase* device, TS_VERIFY_CTX* context, TS_RESP* response, PKCS7* token,
                     const Openssl::Stack<X509>& extra, const std::vector<std::string>& ca,
                     const std::vector<std::string>& crls) {
  auto* extraCerts = reinterpret_cast<STACK_OF(X509)*>(extra.m_stack);
  // The context takes ownership of the store, hence release.
  TS_VERIFY_CTX_set_store(context, fillX509Store(device, ca, crls, true).release());
  // When there are extra certificates, X509_chain_up_ref gives the context its own stack with a
  // counted reference to each certificate. With none, the signer is searched only among the
  // token's own certificates.
  if (sk_X509_num(extraCerts) > 0) {
    STACK_OF(X509)* copy = checked(X509_chain_up_ref(extraCerts));
    TS_VERIFY_CTX_set_certs(context, copy);
  }

  const ErrorMark mark;
  // The request-derived flags decide what is compared. Against a response, OpenSSL also checks its
  // status; against a bare token, it hashes the data BIO.
  const int result = response ? TS_RESP_verify_response(context, response) : TS_RESP_verify_token(context, token);
  if (result == 1) return true;

  // The outcome is chosen by the reason of the last queued error. The exception carries the first
  // queued error, and a comment is taken from that error only when its data is a text string.
  const unsigned long last = ERR_peek_last_error();
  const char* data = nullptr;
  int dataFlags = 0;
  const unsigned long first = ERR_peek_error_line_data(nullptr, nullptr, &data, &dataFlags);
  const std::string comment = data && (dataFlags & ERR_TXT_STRING) ? data : "";
  // Mismatches of imprint, nonce, signature or TSA name count as an ordinary negative answer. A
  // chain failure falls through to be named below, and every other reason throws.
  switch (ERR_GET_REASON(last)) {
    case TS_R_MESSAGE_IMPRINT_MISMATCH:
    case TS_R_NONCE_MISMATCH:
    case TS_R_SIGNATURE_FAILURE:
    case TS_R_TSA_NAME_MISMATCH:
      return false;
    case TS_R_NO_TIME_STAMP_TOKEN:
      BOOST_THROW_EXCEPTION(TsTokenMissedException(comment.c_str()));
    case PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND:
      BOOST_THROW_EXCEPTION(BadParamsException("Signer's certificate not found"));
    case TS_R_CERTIFICATE_VERIFY_ERROR:
      break;
    default:
      BOOST_THROW_EXCEPTION(OpensslException(first));
  }

  // The chain check again, to name the X.509 error that made it fail.
  PKCS7* signed_ = response ? TS_RESP_get_token(response) : token;
  // Only the first signer is checked. A token that names none throws.
  const Owned<STACK_OF(X509), freeStack> signers(checked(PKCS7_get0_signers(signed_, extraCerts, 0)));
  if (sk_X509_num(signers.get()) < 1) BOOST_THROW_EXCEPTION(OpensslException());
  // A fresh store is built because the first one now belongs to the context.
  const X509StorePtr store = fillX509Store(device, ca, crls, true);
  const Owned<X509_STORE_CTX, X509_STORE_CTX_free> chain(checked(X509_STORE_CTX_new()));
  check(X509_STORE_CTX_init(chain.get(), store.get(), sk_X509_value(signers.get(), 0), extraCerts));
  // The purpose is set to time-stamp signing so that the standalone chain check applies the same
  // key-usage rules as the time-stamp verification.
  X509_STORE_CTX_set_purpose(chain.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  const int verified = X509_verify_cert(chain.get());
  processX509Error(verified == 1 ? 0 : X509_STORE_CTX_get_error(chain.get()));
}

// Each certificate is duplicated, so the stack owns its copies and frees them with the X509_free
// given when it was made.
void addExtraCertificates(Openssl::Stack<X509>& stack, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    Certificate certificate(text, 3);
    stack.push(certificate.x509_dup());
  }
}

}  // namespace

// Decodes the input by its format, gets the digest of `nid`, and either hashes the input or checks
// the size of a given hash before building the request. Everything built on the way is freed on
// return; only the request leaves, owned by the caller.
TS_REQ* createTsRequestInternal(const std::string& data, CryptoPluginCore::DataFormat format, int nid,
                                const boost::optional<std::string>& policy, const TsExtensions& extensions,
                                const std::map<std::string, bool>& flags) {
  std::vector<unsigned char> input;
  switch (format) {
    case CryptoPluginCore::DATA_FORMAT_PLAIN:
      input.assign(data.begin(), data.end());
      break;
    case CryptoPluginCore::DATA_FORMAT_BASE64:
      input = Base64::decode(data);
      break;
    case CryptoPluginCore::DATA_FORMAT_HASH:
      input = fromHex(data);
      break;
    default:
      BOOST_THROW_EXCEPTION(BadParamsException());
  }

  // The digest is looked up by the short name of `nid`. A nid with no digest throws here.
  const EVP_MD* md = checked(EVP_get_digestbyname(OBJ_nid2sn(nid)));
  const int size = EVP_MD_get_size(md);
  if (size <= 0) BOOST_THROW_EXCEPTION(OpensslException());
  std::vector<unsigned char> hash;
  if (format == CryptoPluginCore::DATA_FORMAT_HASH) {
    // A given hash must match the digest size exactly. For SHA-256 that is 64 hex characters,
    // which fromHex turns into 32 bytes.
    if (input.size() != static_cast<std::size_t>(size)) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash size"));
    hash = std::move(input);
  } else {
    hash.resize(static_cast<std::size_t>(size));
    check(EVP_Digest(input.data(), input.size(), hash.data(), nullptr, md, nullptr));
  }

  const auto imprint = createMsgImprint(md, hash);
  TsReqPtr request(checked(TS_REQ_new()));
  // Version 1 is the only request version RFC 3161 defines.
  check(TS_REQ_set_version(request.get(), 1));
  check(TS_REQ_set_msg_imprint(request.get(), imprint.get()));
  // An empty policy string counts as no policy. OBJ_txt2obj with 0 accepts a known name or dotted
  // numbers, and any other text throws.
  if (policy && !policy->empty()) {
    const Owned<ASN1_OBJECT, ASN1_OBJECT_free> object(checked(OBJ_txt2obj(policy->c_str(), 0)));
    check(TS_REQ_set_policy_id(request.get(), object.get()));
  }
  check(TS_REQ_set_cert_req(request.get(), flag(flags, "cert", false) ? 1 : 0));
  // The nonce is on unless the flags turn it off. The setter copies it, so the temporary from
  // createNonce can die at the end of the statement.
  if (flag(flags, "nonce", true)) check(TS_REQ_set_nonce(request.get(), createNonce().get()));
  for (const auto& [oid, extension] : extensions) addTsExtension(request.get(), oid, extension.first, extension.second);
  return request.release();
}

bool verifyTsResponseInternal(const Pkcs11DeviceBase* device, TS_RESP* response, TS_REQ* request,
                              const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                              const std::vector<std::string>& crls) {
  Openssl::Stack<X509> extra(X509_free);
  addExtraCertificates(extra, certificates);
  // The context takes its version and imprint checks from the request, plus a nonce check when the
  // request carries a nonce. Signature checking is added on top.
  const TsVerifyCtxPtr context(checked(TS_REQ_to_TS_VERIFY_CTX(request, nullptr)));
  TS_VERIFY_CTX_add_flags(context.get(), TS_VFY_SIGNATURE);
  return runVerification(device, context.get(), response, nullptr, extra, ca, crls);
}

bool verifyTsTokenInternal(const Pkcs11DeviceBase* device, PKCS7* token, const std::vector<unsigned char>& stamped,
                           const std::vector<std::string>& certificates, const std::vector<std::string>& ca,
                           const std::vector<std::string>& crls) {
  Openssl::Stack<X509> extra(X509_free);
  addExtraCertificates(extra, certificates);
  const TsVerifyCtxPtr context(checked(TS_VERIFY_CTX_new()));
  // The memory BIO reads `stamped` without copying it, and the context frees the BIO. `stamped`
  // outlives both because it belongs to the caller.
  BIO* source = checked(BIO_new_mem_buf(stamped.data(), static_cast<int>(stamped.size())));
  TS_VERIFY_CTX_set_data(context.get(), source);
  // TS_VFY_DATA makes OpenSSL hash the BIO and compare the result with the token's imprint.
  TS_VERIFY_CTX_add_flags(context.get(), TS_VFY_SIGNATURE | TS_VFY_DATA);
  return runVerification(device, context.get(), nullptr, token, extra, ca, crls);
}

// ---- core operations ----

std::string CryptoPluginCore::createTsRequest(const std::string& data, DataFormat format, unsigned long hashType,
                                              const boost::optional<std::string>& policy,
                                              const TsExtensions& extensions,
                                              const std::map<std::string, bool>& flags) {
  // Empty data is rejected before the lock is taken.
  if (data.empty()) BOOST_THROW_EXCEPTION(BadParamsException());
  const boost::mutex::scoped_lock lock(m_crypto->m_mutex);
  const int nid = opensslHashAlgorithm(hashTypeFromInt(static_cast<int>(hashType)));
  const TsReqPtr request(createTsRequestInternal(data, format, nid, policy, extensions, flags));
  // The request is serialized to DER and then Base64-encoded for the caller.
  const std::vector<unsigned char> der = serializeOpensslObject(request.get(), i2d_TS_REQ);
  return Base64::encode(der.data(), der.size());
}

bool CryptoPluginCore::verifyTsResponse(unsigned long deviceId, const std::string& response,
                                        const std::string& request, const std::vector<std::string>& certificates,
                                        const std::vector<std::string>& ca, const std::vector<std::string>& crls) {
  const boost::mutex::scoped_lock lock(m_crypto->m_mutex);
  const Pkcs11DeviceBase* device = deviceById(deviceId);
  // Both inputs must be non-empty Base64 DER. A parse failure throws from
  // deserializeOpensslObject.
  if (response.empty()) BOOST_THROW_EXCEPTION(BadParamsException("TimeStamp Response is empty"));
  if (request.empty()) BOOST_THROW_EXCEPTION(BadParamsException("TimeStamp Request is empty"));
  const TsRespPtr parsedResponse(deserializeOpensslObject(Base64::decode(response), d2i_TS_RESP));
  const TsReqPtr parsedRequest(deserializeOpensslObject(Base64::decode(request), d2i_TS_REQ));
  return verifyTsResponseInternal(device, parsedResponse.get(), parsedRequest.get(), certificates, ca, crls);
}

// ---- HTTP exchange ----

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Both limits start at the TsExchangeLimits defaults of 10000 and 30000 ms. Each exchange reads
// them once at its start, so a change affects only later calls.
std::atomic<std::int64_t> connectLimitMs{TsExchangeLimits().connect.count()};
std::atomic<std::int64_t> exchangeLimitMs{TsExchangeLimits().exchange.count()};

// The header may be 8192 bytes and the body 8388608 bytes (8 MiB). kReadLimit works out to 16384.
constexpr std::uint32_t kHeaderLimit = 8192;
constexpr std::uint64_t kBodyLimit = 8388608;
// The read buffer holds the header, or one chunk line or trailer section, at a time. Beast
// bounds neither of the last two: without this an authority could grow it at will.
constexpr std::size_t kReadLimit = kHeaderLimit + 8192;

// Throws E with the failure's text unless `error` is clear.
template <class E>
void fail(const boost::system::error_code& error) {
  if (error) BOOST_THROW_EXCEPTION(E(error.message().c_str()));
}

// One lookup of the C library's asynchronous resolver. Its worker writes the request until
// the lookup ends, so a lookup given up on is parked until then.
struct Lookup {
  // The request points into this object's own strings and hints. Copying is deleted, and lookups
  // live behind unique_ptr, so those addresses stay fixed while the resolver uses them.
  Lookup(const std::string& host, const std::string& service) : host(host), service(service) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    request.ar_name = this->host.c_str();
    request.ar_service = this->service.c_str();
    request.ar_request = &hints;
  }
  // ar_result is set only when the resolver produced addresses.
  ~Lookup() {
    if (request.ar_result) ::freeaddrinfo(request.ar_result);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const std::string host;
  const std::string service;
  addrinfo hints{};
  gaicb request{};
};

std::mutex parkedMutex;
std::vector<std::unique_ptr<Lookup>>& parkedLookups() {
  // The vector is never destroyed, so it stays usable at exit, while parked lookups may still be
  // running.
  static auto* parked = new std::vector<std::unique_ptr<Lookup>>;
  return *parked;
}

// Keeps a lookup still running; frees the parked ones that have ended.
void park(std::unique_ptr<Lookup> lookup) {
  const std::lock_guard<std::mutex> lock(parkedMutex);
  auto& parked = parkedLookups();
  // A lookup whose status is no longer EAI_INPROGRESS has ended, so its worker no longer writes it
  // and it can be freed.
  parked.erase(std::remove_if(parked.begin(), parked.end(),
                              [](const auto& l) { return ::gai_error(&l->request) != EAI_INPROGRESS; }),
               parked.end());
  // Cancelled or already-finished lookups are freed when the unique_ptr leaves scope. Only
  // EAI_NOTCANCELED keeps one parked. A null argument only sweeps.
  if (lookup && ::gai_cancel(&lookup->request) == EAI_NOTCANCELED) parked.push_back(std::move(lookup));
}

// The host's addresses, looked up so that a resolver that never answers ends at the
// deadline: the blocking resolver would hold the caller, and the device lock, for as long
// as its own retries take.
std::vector<tcp::endpoint> resolve(const std::string& host, const std::string& service,
                                   const std::string& url, std::chrono::steady_clock::time_point deadline) {
  park(nullptr);
  auto lookup = std::make_unique<Lookup>(host, service);
  gaicb* list[] = {&lookup->request};
  // GAI_NOWAIT returns at once. A nonzero start status skips the wait and goes straight to the
  // error mapping below.
  int status = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (status == 0) {
    while ((status = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        park(std::move(lookup));
        fail<ServerConnectionErrorException>(beast::error::timeout);
      }
      // The remaining time is split into seconds and nanoseconds; for example, 2.5 s left becomes
      // {2, 500000000}. gai_suspend can return early on completion or a signal, and the loop then
      // checks the status again.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{
          static_cast<std::time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      ::gai_suspend(list, 1, &wait);
    }
  }
  // Statuses meaning the name has no addresses give HostNotFound with the URL. Any other failure
  // gives HostResolveError with the resolver's text.
  if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY)
    BOOST_THROW_EXCEPTION(HostNotFoundException(("Can't resolve host " + url).c_str()));
  if (status != 0) BOOST_THROW_EXCEPTION(HostResolveErrorException(::gai_strerror(status)));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* address = lookup->request.ar_result; address; address = address->ai_next) {
    tcp::endpoint endpoint;
    // Addresses that do not fit in an endpoint's storage are skipped rather than truncated.
    if (address->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), address->ai_addr, address->ai_addrlen);
    endpoint.resize(address->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

// Rejects an empty body, maps a parse failure to DeserializeResponseBodyError, and, with no verify
// flags set, has TS_RESP_verify_response check only the response status and the presence of a
// token. No signature or imprint is checked here.
std::vector<unsigned char> checkTsaReply(const std::vector<unsigned char>& body) {
  if (body.empty()) BOOST_THROW_EXCEPTION(EmptyResponseBodyException());
  std::vector<unsigned char> result = body;
  const ErrorMark mark;
  TsRespPtr response;
  try {
    response.reset(deserializeOpensslObject(result, d2i_TS_RESP));
  } catch (const std::exception& e) {
    BOOST_THROW_EXCEPTION(DeserializeResponseBodyErrorException(e.what()));
  }
  const TsVerifyCtxPtr context(checked(TS_VERIFY_CTX_new()));
  TS_VERIFY_CTX_set_flags(context.get(), 0);
  if (TS_RESP_verify_response(context.get(), response.get()) != 1) BOOST_THROW_EXCEPTION(TsTokenMissedException());
  return result;
}

// Runs one asynchronous operation, which `start` begins with its completion handler, until it
// ends or the deadline passes. The deadline is a timer of its own that closes the socket:
// Beast's stream timeout is cancelled by every read that completes, so a peer that keeps
// sending would never meet it. An operation ended by the deadline reports a timeout.
template <class Start>
boost::system::error_code runUntil(asio::io_context& io, tcp::socket& socket,
                                   std::chrono::steady_clock::time_point deadline, Start start) {
  // Both handlers run on this thread inside io.run. `done` stops a timer completion already queued
  // before the cancel from closing the socket. When the timer did fire, the operation ends with an
  // abort error, which is reported as a timeout instead.
  boost::system::error_code result;
  bool done = false;
  bool expired = false;
  asio::steady_timer timer(io, deadline);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e || done) return;
    expired = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  start([&](const boost::system::error_code& e) {
    done = true;
    result = e;
    timer.cancel();
  });
  // A previous run left the context stopped after running out of work. Without restart, run would
  // return at once.
  io.restart();
  io.run();
  return expired ? boost::system::error_code(beast::error::timeout) : result;
}

std::vector<unsigned char> exchange(const std::vector<unsigned char>& body, const std::string& url, const Uri& uri) {
  // Both deadlines count from the same start. With the defaults, resolving and connecting must end
  // within 10 s, and the whole call, including the reply, within 30 s.
  const auto start = std::chrono::steady_clock::now();
  const auto connectDeadline = start + std::chrono::milliseconds(connectLimitMs.load());
  const auto exchangeDeadline = start + std::chrono::milliseconds(exchangeLimitMs.load());

  std::string host = uri.host();
  std::string port = uri.port();
  std::string target = uri.path().empty() ? "/" : uri.path();
  const std::string proxy = getSystemProxy();
  // With a proxy, the connection goes to the proxy and the target becomes the full URL, while the
  // Host header below still names the authority.
  if (!proxy.empty()) {
    const Uri proxyUri(proxy);
    host = proxyUri.host();
    port = proxyUri.port();
    target = url;
  }
  if (port.empty()) port = "80";

  const std::vector<tcp::endpoint> endpoints = resolve(host, port, url, connectDeadline);

  asio::io_context io;
  tcp::socket socket(io);
  // Shuts down and closes the socket on every exit after the connection, including exceptions. A
  // failed connect throws before the Closer exists and leaves the socket to its own destructor.
  struct Closer {
    tcp::socket& socket;
    ~Closer() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  };
  fail<ServerConnectionErrorException>(runUntil(io, socket, connectDeadline, [&](auto finish) {
    asio::async_connect(socket, endpoints, [finish](const boost::system::error_code& e, const tcp::endpoint&) {
      finish(e);
    });
  }));
  const Closer closer{socket};

  // The request uses HTTP/1.1 (version 11). prepare_payload below sets Content-Length from the
  // body.
  http::request<http::vector_body<unsigned char>> request{http::verb::post, target, 11};
  request.set(http::field::host, uri.host());
  request.set(http::field::user_agent, "Boost.Beast/345");
  request.set(http::field::content_type, "application/timestamp-query");
  request.body() = body;
  request.prepare_payload();

  fail<ServerSendErrorException>(runUntil(io, socket, exchangeDeadline, [&](auto finish) {
    http::async_write(socket, request, [finish](const boost::system::error_code& e, std::size_t) { finish(e); });
  }));

  // The buffer's maximum size caps what a single read can hold. Exceeding it, or either parser
  // limit, fails the read and surfaces as ServerReceiveError.
  beast::flat_buffer buffer(kReadLimit);
  http::response_parser<http::vector_body<unsigned char>> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  fail<ServerReceiveErrorException>(runUntil(io, socket, exchangeDeadline, [&](auto finish) {
    http::async_read(socket, buffer, parser, [finish](const boost::system::error_code& e, std::size_t) { finish(e); });
  }));

  const auto& response = parser.get();
  // Only status 200 is accepted; for example, a 404 gives "Http status code: 404".
  if (response.result_int() != 200)
    BOOST_THROW_EXCEPTION(HttpErrorException(("Http status code: " + std::to_string(response.result_int())).c_str()));
  const auto contentType = response.find(http::field::content_type);
  // The content type must match exactly, so a value with added parameters is rejected.
  if (contentType == response.end() || contentType->value() != "application/timestamp-reply")
    BOOST_THROW_EXCEPTION(HttpErrorException("Incorrect content type"));
  return checkTsaReply(response.body());
}

}  // namespace

void setTsExchangeLimits(const TsExchangeLimits& limits) {
  connectLimitMs = limits.connect.count();
  exchangeLimitMs = limits.exchange.count();
}

// A URL with no scheme is treated as http. Errors from parsing the Uri arise outside the try below
// and are not rewrapped.
std::vector<unsigned char> sendTsRequestInternal(const std::vector<unsigned char>& request, const std::string& url) {
  const Uri uri(url);
  if (!uri.scheme().empty() && uri.scheme() != "http")
    BOOST_THROW_EXCEPTION(BadParamsException("Only http protocol supported"));
  try {
    return exchange(request, url, uri);
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    BOOST_THROW_EXCEPTION(InternalErrorException(e.what()));
  }
}
