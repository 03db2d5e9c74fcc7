// vqtokenctl: creates software tokens from profiles, inserts, removes and moves them
// between slots, and enrols fingerprint sets. Works on the state directory that the
// module uses (VQPKCS11_STATE_DIR, or --dir).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "profiles.h"
#include "store.h"

using namespace vqp11;

namespace {

// Printed to stderr with exit status 2 when no command is given, and to stdout with status 0 for
// -h or --help.
const char kUsage[] =
    "usage: vqtokenctl [--dir DIR] COMMAND [ARGS]\n"
    "commands:\n"
    "  status                                  slots, tokens and what they hold\n"
    "  profiles                                the token profiles\n"
    "  add-slot ID [DESCRIPTION]               a new empty slot\n"
    "  create SERIAL [--profile P] [--label L] [--user-pin PIN] [--so-pin PIN] [--slot ID]\n"
    "                                          a new token (PINs default to the\n"
    "                                          VQPKCS11_INIT_USER_PIN / _SO_PIN settings)\n"
    "  delete SERIAL                           removes a token and everything on it\n"
    "  insert SERIAL SLOT                      puts a token into an empty slot\n"
    "  remove SLOT                             takes the token out of a slot\n"
    "  move FROM TO                            moves a token to an empty slot\n"
    "  enroll SERIAL ID HEXDATA [--attempts N] [--user-pin PIN]\n"
    "                                          adds a fingerprint set; the user PIN\n"
    "                                          opens the keys for fingerprint logins\n"
    "  reset                                   back to the initial state\n";

// Marks a bad command line, which main reports with the usage text and exit status 2. Any other
// exception means the state or the request failed, and exits with status 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Base 0 accepts decimal, hexadecimal ("0x10" is 16) and octal ("010" is 8). Text that does not
// start with a number makes std::stoull throw std::invalid_argument, which main reports with
// status 1, not as a usage error.
CK_ULONG number(const std::string& s) {
  size_t pos = 0;
  unsigned long long v = std::stoull(s, &pos, 0);
  if (pos != s.size()) throw UsageError("not a number: " + s);
  return static_cast<CK_ULONG>(v);
}

// Each pair of digits becomes one byte, so "0aff" gives {0x0a, 0xff}.
Bytes fromHex(const std::string& h) {
  if (h.size() % 2) throw UsageError("odd number of hex digits");
  Bytes out;
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Options "--name value" after the positional arguments.
std::map<std::string, std::string> options(const std::vector<std::string>& args, size_t from) {
  // Arguments from `from` on are read as "--name value" pairs, and a repeated name keeps its last
  // value. For example, {"create", "S1", "--slot", "4"} read from 2 gives {"slot": "4"}. A lone
  // trailing option, or a word without the leading "--", is a usage error.
  std::map<std::string, std::string> o;
  for (size_t i = from; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) throw UsageError("bad option: " + args[i]);
    o[args[i].substr(2)] = args[i + 1];
  }
  return o;
}

// The count includes the command itself: need(a, 3) asks for the command and two arguments.
void need(const std::vector<std::string>& a, size_t n) {
  if (a.size() < n) throw UsageError("missing arguments");
}

// A missing slot is a runtime_error, not a usage error, so it exits with status 1.
Slot& slotOrThrow(State& s, CK_SLOT_ID id) {
  Slot* slot = s.findSlot(id);
  if (!slot) throw std::runtime_error("no slot " + std::to_string(id));
  return *slot;
}

// Lists slots in their stored order, then tokens by serial. Only CKO_PRIVATE_KEY objects are
// counted as keys. The c_str() pointers of the temporary strings stay valid until printf returns,
// at the end of the full expression.
void printStatus(const State& s) {
  for (const auto& slot : s.slots)
    std::printf("slot %lu \"%s\": %s\n", static_cast<unsigned long>(slot.id), slot.description.c_str(),
                slot.tokenSerial.empty() ? "empty" : ("token " + slot.tokenSerial).c_str());
  for (const auto& [serial, t] : s.tokens) {
    size_t keys = 0, certs = 0, data = 0;
    for (const auto& [h, o] : t.objects) {
      CK_OBJECT_CLASS c = o.objectClass();
      keys += c == CKO_PRIVATE_KEY;
      certs += c == CKO_CERTIFICATE;
      data += c == CKO_DATA;
    }
    const Slot* in = s.slotOf(serial);
    std::printf(
        "token %s: %sprofile %s, label \"%s\", %s, user PIN %lu/%lu tries, %zu private keys, %zu "
        "certificates, %zu data objects, %lu bytes free\n",
        serial.c_str(), t.damaged ? "DAMAGED, " : "", t.profile.c_str(), t.label.c_str(),
        in ? ("in slot " + std::to_string(in->id)).c_str() : "not inserted",
        static_cast<unsigned long>(t.userRetryLeft), static_cast<unsigned long>(t.maxUserRetry), keys, certs,
        data, static_cast<unsigned long>(t.freeMemory()));
  }
}

// "profiles" needs no state directory, "status" only reads, and "reset" writes without reading.
// Every other command runs inside one Store::write call. Each branch returns true, so the state is
// saved. A throw instead makes Store::write restore its copy and leave the file untouched.
int run(const std::string& dir, const std::vector<std::string>& a) {
  if (a.empty()) throw UsageError("no command");
  const std::string& cmd = a[0];
  if (cmd == "profiles") {
    for (const auto& p : profiles())
      std::printf("%-12s %s (model \"%s\", hardware %u.%u, firmware %u.%u)\n", p.name.c_str(), p.description.c_str(),
                  p.model.c_str(), p.hwMajor, p.hwMinor, p.fwMajor, p.fwMinor);
    return 0;
  }
  Store store(dir);
  if (cmd == "status") {
    store.read(printStatus);
    return 0;
  }
  if (cmd == "reset") {  // also replaces a state file that can no longer be used
    store.replace(initialState());
    return 0;
  }
  store.write([&](State& s) -> bool {
    // The default description numbers the slot by the current slot count: with three slots, the
    // new one is "Velkor Sigma 3".
    if (cmd == "add-slot") {
      need(a, 2);
      CK_SLOT_ID id = number(a[1]);
      if (s.findSlot(id)) throw std::runtime_error("slot exists");
      s.slots.push_back({id, a.size() > 2 ? a[2] : "Velkor Sigma " + std::to_string(s.slots.size()), "", 0});
    } else if (cmd == "create") {
      // The token is added before the slot is checked. A missing or occupied slot throws, which
      // discards the token as well, because the whole write is dropped.
      need(a, 2);
      auto o = options(a, 2);
      if (s.tokens.find(a[1]) != s.tokens.end()) throw std::runtime_error("token exists");
      std::string profile = o.count("profile") ? o["profile"] : defaultProfileName();
      Token t = makeToken(profile, a[1], o.count("label") ? o["label"] : "Velkor Sigma",
                          o.count("user-pin") ? o["user-pin"] : initialUserPin(),
                          o.count("so-pin") ? o["so-pin"] : initialSoPin());
      s.tokens.emplace(a[1], std::move(t));
      if (o.count("slot")) {
        Slot& slot = slotOrThrow(s, number(o["slot"]));
        if (!slot.tokenSerial.empty()) throw std::runtime_error("slot is not empty");
        s.insert(slot, a[1]);
      }
    } else if (cmd == "delete") {
      // The token is erased first, then every slot that still names it is ejected.
      need(a, 2);
      if (s.tokens.erase(a[1]) == 0) throw std::runtime_error("no token " + a[1]);
      for (auto& slot : s.slots)
        if (slot.tokenSerial == a[1]) s.eject(slot);
    } else if (cmd == "insert") {
      need(a, 3);
      if (s.tokens.find(a[1]) == s.tokens.end()) throw std::runtime_error("no token " + a[1]);
      // A token may sit in only one slot at a time.
      if (s.slotOf(a[1])) throw std::runtime_error("token is already inserted");
      Slot& slot = slotOrThrow(s, number(a[2]));
      if (!slot.tokenSerial.empty()) throw std::runtime_error("slot is not empty");
      s.insert(slot, a[1]);
    } else if (cmd == "remove") {
      need(a, 2);
      Slot& slot = slotOrThrow(s, number(a[1]));
      if (slot.tokenSerial.empty()) throw std::runtime_error("slot is empty");
      s.eject(slot);
    } else if (cmd == "move") {
      // Both slots are resolved before anything changes, so an unknown id leaves the token where
      // it was. Ejecting and then inserting moves it through State's own insert and eject steps.
      need(a, 3);
      Slot& from = slotOrThrow(s, number(a[1]));
      Slot& to = slotOrThrow(s, number(a[2]));
      if (from.tokenSerial.empty() || !to.tokenSerial.empty())
        throw std::runtime_error("need a full and an empty slot");
      std::string serial = from.tokenSerial;
      s.eject(from);
      s.insert(to, serial);
    } else if (cmd == "enroll") {
      // The user PIN opens the token's user credential and yields its storage key. The new
      // fingerprint credential is made over the same key, so a fingerprint login can later unwrap
      // it. The key is wiped once the credential is built.
      need(a, 4);
      auto o = options(a, 4);
      auto it = s.tokens.find(a[1]);
      if (it == s.tokens.end()) throw std::runtime_error("no token " + a[1]);
      Token& t = it->second;
      const Profile* p = findProfile(t.profile);
      if (!p || !p->bio) throw std::runtime_error("the token has no fingerprint reader");
      Bytes data = fromHex(a[3]);
      CK_ULONG attempts = o.count("attempts") ? number(o["attempts"]) : 5;
      // Fingerprint data shares the token's maximum PIN length, the limit the module applies to a
      // fingerprint before hashing it. The check runs on the decoded bytes, so "0aff" counts as 2.
      if (data.size() > t.maxPinLen)
        throw std::runtime_error("fingerprint data longer than " + std::to_string(t.maxPinLen) + " bytes");
      std::string userPin = o.count("user-pin") ? o["user-pin"] : initialUserPin();
      Bytes storageKey;
      if (!openCredential(t.userPin, reinterpret_cast<const uint8_t*>(userPin.data()), userPin.size(), &storageKey))
        throw std::runtime_error("wrong user PIN");
      Credential h = makeCredential(data.data(), data.size(), storageKey);
      wipe(storageKey);
      Object set;
      set.setUlong(CKA_CLASS, CKO_VQ_FINGERPRINT_SET);
      set.setFlag(CKA_TOKEN, true);
      set.setFlag(CKA_PRIVATE, false);
      set.setFlag(CKA_MODIFIABLE, false);
      set.setText(CKA_LABEL, "");
      set.setUlong(CKA_VQ_FINGERPRINT_SET_TYPE, 1);
      set.setUlong(CKA_VQ_CONVOLUTIONS_ID, number(a[2]));
      // The set starts with its full number of tries: the remaining count equals the maximum, 5
      // unless --attempts gives another.
      set.setUlong(CKA_VQ_FINGERPRINT_MAX_ATTEMPTS, attempts);
      set.setUlong(CKA_VQ_FINGERPRINT_ATTEMPTS, attempts);
      set.setBytes(kHiddenFingerprintCredential, encodeCredential(h));
      // Takes the token's next free handle and advances it, so later objects never reuse it.
      t.objects[t.nextHandle++] = std::move(set);
    } else {
      throw UsageError("unknown command: " + cmd);
    }
    return true;
  });
  return 0;
}

}  // namespace

// --dir is recognised only as the first two arguments. Without it, dir stays empty and Store picks
// its default directory.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  if (args.size() >= 2 && args[0] == "--dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // UsageError is caught before std::exception, which it derives from through std::runtime_error;
  // otherwise usage errors would exit with status 1.
  try {
    return run(dir, args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vqtokenctl: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqtokenctl: %s\n", e.what());
    return 1;
  }
}
