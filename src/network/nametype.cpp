/*
 * Derives a display name and interface type for an interface ID, choosing a strategy from the
 * platform's OS string. On macOS it parses networksetup output; on Windows it reads the ID itself
 * and then netsh wlan output; elsewhere it maps name prefixes. Commands run through the Platform
 * interface, so the parsing can be fed canned text. A failed command or no match falls back to the
 * ID with a generic type, and command output is CRLF-normalized before any regex runs.
 */
#include "network/nametype.h"

#include <re2/re2.h>

#include <string_view>

#include "base/process.h"

namespace streamhop::network {

namespace {

const RE2& darwinHardwarePortRegex() {
  // Each match consumes one port/device pair; RE2's dot does not cross a newline, so each capture
  // stops at its line end.
  static const RE2 re("Hardware Port: (.+)\nDevice: (.+)");
  return re;
}
const RE2& darwinWiFiSSIDRegex() {
  static const RE2 re("Current Wi-Fi Network: (.+)");
  return re;
}
const RE2& windowsWiFiSSIDRegex() {
  // The lazy gap stops at the first SSID line after a Name line; requiring whitespace before SSID
  // keeps a BSSID line from matching.
  static const RE2 re(R"(Name\s+:\s*(.+)\n[\s\S]+?\s+SSID\s+:\s*(.+)\n)");
  return re;
}
// A line that begins one interface's block of "netsh wlan show interfaces".
const RE2& windowsNameLineRegex() {
  // Each line is matched on its own, so ^ is the start of that line.
  static const RE2 re(R"(^[ \t]*Name[ \t]+:)");
  return re;
}

// The tools print CRLF on Windows (and may on macOS); "(.+)" would otherwise keep the CR and
// no name would ever match.
std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before LF is dropped: "a\r\nb" becomes "a\nb", and a lone CR stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The text cut before every "Name" line; what precedes the first one is its own block.
std::vector<std::string> windowsInterfaceBlocks(const std::string& text) {
  // Starts with one empty block for any preamble. For example, "hdr\n Name : A\n Name : B\n" gives
  // "hdr\n", " Name : A\n" and " Name : B\n"; each line keeps its newline, and a last line without
  // one is still kept.
  std::vector<std::string> blocks(1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), windowsNameLineRegex())) blocks.emplace_back();
    blocks.back().append(line);
    pos = end;
  }
  return blocks;
}

// ("Wi-Fi", "Home") gives "Wi-Fi (Home)".
std::string withNetwork(const std::string& name, const std::string& ssid) { return name + " (" + ssid + ")"; }

InterfaceType typeForSSID(const std::string& ssid) {
  // A case-sensitive substring test; any SSID containing the literal is typed as a phone.
  return ssid.find("iPhone") != std::string::npos ? InterfaceTypePhone : InterfaceTypeWiFi;
}

}  // namespace

std::string platform::OS() const {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

base::Result<std::string> platform::RunCommand(const base::ContextPtr& ctx, const std::string& name,
                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(ctx, argv);
  if (!r) return std::unexpected(r.error());
  // Only a zero exit returns stdout; any other status becomes an error, so callers take their
  // fallback.
  if (r->exit_status != 0) return base::Fail("exit status " + std::to_string(r->exit_status));
  return std::move(r->out);
}

NameType getInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID) {
  std::string os = p.OS();
  // The OS comes from the Platform, so tests can take any branch on any host.
  if (os == "darwin") return getDarwinInterfaceNameType(ctx, p, interfaceID);
  if (os == "windows") return getWindowsInterfaceNameType(ctx, p, interfaceID);
  return getFallbackInterfaceNameType(interfaceID);
}

NameType getDarwinInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID) {
  auto ports = p.RunCommand(ctx, "networksetup", {"-listallhardwareports"});
  if (!ports) return {interfaceID, InterfaceTypeUnknown};
  std::string out = normalizeNewlines(*ports);
  re2::StringPiece input(out);
  std::string port, device;
  bool found = false;
  // Stops at the first pair whose device equals the ID; port then holds that pair's port name.
  while (RE2::FindAndConsume(&input, darwinHardwarePortRegex(), &port, &device)) {
    if (device == interfaceID) {
      found = true;
      break;
    }
  }
  if (!found) return {interfaceID, InterfaceTypeUnknown};

  if (port == "Wi-Fi") {
    auto net = p.RunCommand(ctx, "networksetup", {"-getairportnetwork", interfaceID});
    std::string ssid;
    // The SSID is added when the query succeeds and matches; otherwise the port is reported as
    // plain Wi-Fi.
    if (net && RE2::PartialMatch(normalizeNewlines(*net), darwinWiFiSSIDRegex(), &ssid)) {
      return {withNetwork(port, ssid), typeForSSID(ssid)};
    }
    return {"Wi-Fi", InterfaceTypeWiFi};
  }
  if (port == "iPhone USB") return {port, InterfaceTypePhone};
  // Any port whose name contains either word counts as Ethernet.
  if (port.find("Ethernet") != std::string::npos || port.find("LAN") != std::string::npos)
    return {port, InterfaceTypeEthernet};
  return {port, InterfaceTypeUnknown};
}

NameType getWindowsInterfaceNameType(const base::ContextPtr& ctx, Platform& p, const InterfaceID& interfaceID) {
  // The ID itself is tested first: containing "Ethernet" is enough, and without "Wi-Fi" no command
  // is run.
  if (interfaceID.find("Ethernet") != std::string::npos) return {interfaceID, InterfaceTypeEthernet};
  if (interfaceID.find("Wi-Fi") == std::string::npos) return {interfaceID, InterfaceTypeUnknown};
  auto out = p.RunCommand(ctx, "netsh", {"wlan", "show", "interfaces"});
  if (out) {
    // Each interface's block is matched on its own, so that a disconnected adapter (no SSID
    // line) never borrows the network name of the adapter listed after it.
    for (const std::string& block : windowsInterfaceBlocks(normalizeNewlines(*out))) {
      std::string name, ssid;
      re2::StringPiece in(block);
      // A block's name must equal the whole ID for its SSID to be used.
      while (RE2::FindAndConsume(&in, windowsWiFiSSIDRegex(), &name, &ssid)) {
        if (name == interfaceID) return {withNetwork(interfaceID, ssid), typeForSSID(ssid)};
      }
    }
  }
  // With no matching block or a failed command, the plain ID is still typed as Wi-Fi.
  return {interfaceID, InterfaceTypeWiFi};
}

NameType getFallbackInterfaceNameType(const InterfaceID& interfaceID) {
  auto starts = [&](std::string_view prefix) {
    // substr clamps to the ID's length, so a short ID such as "et" compares as "et" and fails the
    // "eth" test.
    return std::string_view(interfaceID).substr(0, prefix.size()) == prefix;
  };
  if (starts("eth")) return {"Ethernet", InterfaceTypeEthernet};
  if (starts("wlan")) return {"Wi-Fi", InterfaceTypeWiFi};
  // IDs starting with "usb" are typed as phone paths.
  if (starts("usb")) return {"USB", InterfaceTypePhone};
  return {interfaceID, InterfaceTypeUnknown};
}

}  // namespace streamhop::network
