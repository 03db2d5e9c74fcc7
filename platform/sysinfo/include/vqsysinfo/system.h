/* Linux stand-ins for the macOS services behind the signing machine's description:
 * the platform UUID, the user names, the system version string and link-level
 * interface addresses. */
#ifndef VQSYSINFO_SYSTEM_H
#define VQSYSINFO_SYSTEM_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace vqsysinfo {

// The machine's identifier as an upper-case 8-4-4-4-12 UUID: the first readable of
// /etc/machine-id and /var/lib/dbus/machine-id; empty when neither is readable or
// the one read is not 32 hexadecimal digits.
std::string platformUuid();

// The UUID form of a machine-id text (32 hexadecimal digits, optionally followed by
// one line feed); empty for anything else.
std::string uuidFromMachineId(const std::string& text);

// The effective user's login name, and the first comma-separated field of its GECOS
// entry; empty when the user has no passwd entry.
std::string userName();
std::string fullUserName();

// "Version <VERSION_ID of os-release> (Build <kernel release>)".
std::string operatingSystemVersionString();

// The link-layer address bytes of an interface-address entry when it is of the
// link-level family (AF_PACKET); false for every other family.
bool linkLevelAddress(const sockaddr* address, std::vector<unsigned char>& bytes);

}  // namespace vqsysinfo

#endif
