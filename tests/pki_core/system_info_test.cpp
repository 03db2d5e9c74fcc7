// The signing machine's description against the system's own tools: date(1), getent,
// /etc/machine-id, uname, and a private network namespace with scripted interfaces.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "SystemInfo.h"
#include "oracle.h"
#include "vqsysinfo/system.h"

namespace {

// Returns the text between "name:" and the next ';'. IP-MAC is the last field and may itself
// contain no ';', so it runs to the end of the string. An absent key yields "<missing name>", so a
// failed comparison prints which field was not found. For example, "DateTime:x;MachineId:ABC;OS:y"
// with "MachineId" gives "ABC".
std::string part(const std::string& info, const std::string& name) {
  const std::string key = name + ":";
  const size_t at = info.find(key);
  if (at == std::string::npos) return "<missing " + name + ">";
  const size_t from = at + key.size();
  const size_t to = name == "IP-MAC" ? std::string::npos : info.find(';', from);
  return info.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Runs argv with the given environment and expects it to succeed. It returns stdout with every
// trailing newline removed, so the result compares directly with one field of the description.
std::string output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  const vqtest::ProcResult r = vqtest::runProcess(argv, {}, env);
  EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
  std::string text(r.out.begin(), r.out.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Each zone is set both in this process, for getSystemInfo, and in date's environment, so both
// sides format the same local time. Kolkata and St_Johns have non-whole-hour offsets, so %z
// produces forms such as "+0530" rather than whole hours only.
TEST(SystemInfo, LayoutAndDateTimeFollowTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // An unset TZ is remembered as the empty string.
  const std::string restore = saved ? saved : "";
  for (const char* zone : {"UTC", "Europe/Moscow", "Asia/Kolkata", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    const std::map<std::string, std::string> env{{"TZ", zone}};
    // date(1) runs just before and just after; a loaded machine may take seconds for
    // that, so a few tries.
    std::string info, dateTime, before, after;
    // The second may roll over between the two date runs and the probe. A match with either the
    // earlier or the later reading is accepted, and up to five rounds are tried before failing.
    for (int attempt = 0; attempt < 5; ++attempt) {
      before = output({"date", "+%F %T UTC%z"}, env);
      info = getSystemInfo();
      after = output({"date", "+%F %T UTC%z"}, env);
      dateTime = info.substr(0, info.find(';'));
      if (dateTime == "DateTime:" + before || dateTime == "DateTime:" + after) break;
    }
    EXPECT_TRUE(dateTime == "DateTime:" + before || dateTime == "DateTime:" + after) << info << " " << before;
    // The DateTime field must end exactly where ";MachineId:" starts, so nothing may sit between
    // the first two fields.
    EXPECT_EQ(info.find(";MachineId:"), dateTime.size()) << info;
    EXPECT_LT(info.find(";MachineId:"), info.find(";OS:"));
    EXPECT_LT(info.find(";OS:"), info.find(";Username:"));
    EXPECT_LT(info.find(";Username:"), info.find(";IP-MAC:"));
  }
  setenv("TZ", restore.c_str(), 1);
}

TEST(SystemInfo, MachineIdOsAndUserFromTheSystem) {
  const std::string info = getSystemInfo();

  std::ifstream in("/etc/machine-id");
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!id.empty() && id.back() == '\n') id.pop_back();
  std::string expected;
  // Builds the expected UUID form from /etc/machine-id: dashes before offsets 8, 12, 16 and 20,
  // giving groups of 8-4-4-4-12, all upper case. A machine-id without exactly 32 characters must
  // give an empty field.
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) expected += '-';
    expected += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
  }
  EXPECT_EQ(part(info, "MachineId"), id.size() == 32 ? expected : "");

  // VERSION_ID is read by sourcing os-release in a shell, so quoting in the file is resolved the
  // same way the shell does.
  const std::string versionId = output({"sh", "-c", ". /etc/os-release && printf %s \"$VERSION_ID\""});
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(part(info, "OS"), "macOS  Version " + versionId + " (Build " + names.release + ")");

  // Looks up the effective uid, not the login name. The entry is split on every ':' with empty
  // fields kept, so index 4 is the comment field. For example, "u:x:1000:1000:Test User,Room
  // 1,,:/home/u:/bin/sh" must yield "u (Test User)", the comment field being cut at its first
  // comma.
  const std::string entry = output({"getent", "passwd", std::to_string(geteuid())});
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    const size_t colon = entry.find(':', from);
    fields.push_back(entry.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  ASSERT_GE(fields.size(), 5u) << entry;
  EXPECT_EQ(part(info, "Username"), fields[0] + " (" + fields[4].substr(0, fields[4].find(',')) + ")");
}

TEST(SystemInfo, MachineIdForm) {
  const struct {
    const char* text;
    const char* uuid;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789abcdef0123456789abcdef", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"", ""},
      {"\n", ""},
      {"0123456789abcdef0123456789abcde\n", ""},
      {"0123456789abcdef0123456789abcdef0\n", ""},
      {"0123456789abcdeg0123456789abcdef\n", ""},
      {"0123456789abcdef0123456789abcdef\n\n", ""},
      {" 123456789abcdef0123456789abcdef\n", ""},
  };
  // A machine-id is accepted only as exactly 32 hex digits of either case, optionally followed by
  // one newline. Extra length, a second newline, a non-hex digit or a leading space all give the
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(vqsysinfo::uuidFromMachineId(c.text), c.uuid) << c.text;
}

// The adapters of a private network namespace, set up by a script, as the probe
// program writes them there.
TEST(SystemInfo, AdaptersOfAScriptedNamespace) {
  // Skips where unprivileged user and network namespaces cannot be created.
  if (!vqtest::runProcess({"unshare", "-rn", "true"}).ok()) GTEST_SKIP() << "no user network namespaces";
  // set -e makes any failing ip command end the shell before the probe runs, so runProcess reports
  // the failure. "exec \"$0\"" replaces the shell with the probe, whose path is passed as the
  // argument after the script. The veth pair gives za addresses and a hardware address, while zb
  // gets a hardware address only. tun7 has an address but no hardware address, and tun8 has
  // neither.
  const std::string script =
      "set -e\n"
      "ip link set lo up\n"
      "ip link add zb type veth peer name za\n"
      "ip link set za address 02:00:5e:00:53:0a\n"
      "ip link set zb address 02:00:5e:00:53:0b\n"
      "ip addr add 192.0.2.7/24 dev za\n"
      "ip addr add 198.51.100.1/24 dev za\n"
      "ip -6 addr add 2001:db8::7/64 dev za nodad\n"
      "ip link set za up\n"
      "ip tuntap add dev tun7 mode tun\n"
      "ip addr add 203.0.113.9/32 dev tun7\n"
      "ip tuntap add dev tun8 mode tun\n"
      "exec \"$0\"\n";
  const vqtest::ProcResult r = vqtest::runProcess({"unshare", "-rn", "sh", "-c", script, VQ_SYSINFO_PROBE});
  ASSERT_TRUE(r.ok()) << r.err;
  std::string info(r.out.begin(), r.out.end());
  if (!info.empty() && info.back() == '\n') info.pop_back();
  // Adapters are separated by commas, and each is listed as its MAC followed by its addresses
  // separated by spaces. Interfaces without a hardware address show zeros. tun8, having neither
  // kind of address, does not appear, whereas zb, with only a MAC, does.
  EXPECT_EQ(part(info, "IP-MAC"),
            "00:00:00:00:00:00 127.0.0.1 ::1,"
            "00:00:00:00:00:00 203.0.113.9,"
            "02:00:5e:00:53:0a 192.0.2.7 198.51.100.1 2001:db8::7,"
            "02:00:5e:00:53:0b");
}

TEST(SystemInfo, SecurityProducts) {
  // The plain query returns the empty string and reports format version 1, while the structured
  // query throws.
  EXPECT_EQ(getSecurityProductsInfo(), "");
  EXPECT_EQ(getSecurityProductsInfoVersion(), 1);
  EXPECT_THROW(getSecurityProducts(), std::runtime_error);
  const struct {
    SecurityProductInfo product;
    const char* text;
  } cases[] = {
      {{1, "Scan \"X\"", 3, "NULL", 1},
       R"({"productType":"Antispyware","name":"Scan "X"","state":"Out of date","signatureStatus":"Up to date"})"},
      {{0, "A", 0, "2024-01-01", 0},
       R"({"productType":"Antivirus","name":"A","state":"On","timestamp":"2024-01-01","signatureStatus":"Out of date"})"},
      {{2, "", 2, "", 2},
       R"({"productType":"Firewall","name":"","state":"Snoozed","timestamp":"","signatureStatus":"Unknown"})"},
      {{-1, "%s", 4, "null", -1},
       R"({"productType":"Unknown","name":"%s","state":"Unknown","timestamp":"null","signatureStatus":"Unknown"})"},
      {{3, "B", 1, "NULL", 7},
       R"({"productType":"Unknown","name":"B","state":"Off","signatureStatus":"Unknown"})"},
  };
  // Per the cases, type 0, 1 and 2 map to Antivirus, Antispyware and Firewall, and state 0 to 3
  // maps to On, Off, Snoozed and Out of date. Signature status 0 and 1 map to Out of date and Up
  // to date. Any other value in these three fields becomes Unknown. The timestamp key is left out
  // only for the exact text "NULL", so "null" is kept. A name such as "%s" is copied through
  // literally.
  for (const auto& c : cases) EXPECT_EQ(securityProductInfoToStr(c.product), c.text);
}

}  // namespace
