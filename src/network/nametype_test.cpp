/*
 * Tests for interface display names and kinds on each system, run through FakePlatform, which
 * reports a chosen OS name, returns the output registered for an exact argument list and records
 * every command it is asked to run. Fallback, macOS and Windows cases are tables: each builds a
 * fresh fake, registers fixture output and checks the returned name, the kind and which commands
 * ran. The last test uses the real platform to show that arguments reach the program as literal
 * argv entries, that a non-zero exit or a missing program is an error, and that a context timeout
 * stops a running command.
 */
#include "network/nametype.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/data.h"
#include "network/testing/fakes.h"

namespace streamhop::network {
namespace {

using base::testing::ReadTestdata;
using testing::FakePlatform;

// The exact argument list of the macOS port listing; answers are matched on the whole vector, so
// this must equal what the code runs.
const std::vector<std::string> kListPorts{"networksetup", "-listallhardwareports"};

// The prefix rule is case-sensitive and only "eth", "wlan" and "usb" are recognised: "Eth0" and
// "enp3s0" keep their id as the name with kind "unknown", while "eth1.100" still counts as
// Ethernet because only the start is compared.
TEST(NameTypeTest, PrefixRuleOnOtherSystems) {
  struct Case {
    std::string id, name, type;
  } cases[] = {
      {"eth0", "Ethernet", "ethernet"},
      {"eth1.100", "Ethernet", "ethernet"},
      {"wlan0", "Wi-Fi", "wifi"},
      {"usb0", "USB", "phone"},
      {"enp3s0", "enp3s0", "unknown"},
      {"Eth0", "Eth0", "unknown"},
      {"wlp2s0", "wlp2s0", "unknown"},
      {"", "", "unknown"},
      // Names are data, never shell text.
      {"eth;rm -rf", "Ethernet", "ethernet"},
      {"$(id)", "$(id)", "unknown"},
  };
  for (const auto& c : cases) {
    // A new fake per case, so Calls() holds only this lookup's commands.
    FakePlatform p("linux");
    auto [name, type] = getInterfaceNameType(base::Background(), p, c.id);
    EXPECT_EQ(name, c.name) << c.id;
    EXPECT_EQ(type, c.type) << c.id;
    // The prefix rule works from the id alone, so no command may run.
    EXPECT_TRUE(p.Calls().empty()) << "no command on linux for " << c.id;
  }
}

// The port listing fixture maps devices to hardware port names; for the Wi-Fi port the SSID
// query's output adds the network in parentheses and can turn the kind into "phone". Port names
// must match exactly, so "WiFi" gives "unknown" and the partial id "en" is not matched.
TEST(NameTypeTest, DarwinHardwarePorts) {
  struct Case {
    std::string id, airportFixture, name, type;
  } cases[] = {
      {"en0", "", "Ethernet", "ethernet"},
      {"en1", "darwin_airport_home.txt", "Wi-Fi (HomeNet-5G)", "wifi"},
      {"en1", "darwin_airport_iphone.txt", "Wi-Fi (Anna\xe2\x80\x99s iPhone)", "phone"},
      {"en1", "darwin_airport_none.txt", "Wi-Fi", "wifi"},
      {"en5", "", "iPhone USB", "phone"},
      {"en7", "", "USB 10/100/1000 LAN", "ethernet"},
      {"bridge0", "", "Thunderbolt Bridge", "unknown"},
      {"en2", "", "Thunderbolt 1", "unknown"},
      {"en9", "", "WiFi", "unknown"},      // not spelled "Wi-Fi"
      {"utun3", "", "utun3", "unknown"},   // virtual: not in the list
      {"en", "", "en", "unknown"},         // a prefix of a device is not that device
  };
  for (const auto& c : cases) {
    FakePlatform p("darwin");
    // Every case answers the port listing; the SSID query is answered only when the case names a
    // fixture.
    p.Answer(kListPorts, ReadTestdata("darwin_listallhardwareports.txt"));
    if (!c.airportFixture.empty())
      p.Answer({"networksetup", "-getairportnetwork", c.id}, ReadTestdata(c.airportFixture));
    auto [name, type] = getInterfaceNameType(base::Background(), p, c.id);
    EXPECT_EQ(name, c.name) << c.id << " " << c.airportFixture;
    EXPECT_EQ(type, c.type) << c.id << " " << c.airportFixture;
  }
}

// Each failure lowers the result instead of failing the call: with no answer registered (treated
// as a missing program) or with unrecognised text the id comes back as "unknown", and a failed
// SSID query still gives the plain port name and "wifi".
TEST(NameTypeTest, DarwinCommandFailures) {
  {
    FakePlatform p("darwin");  // networksetup missing
    EXPECT_EQ(getInterfaceNameType(base::Background(), p, "en0"), NameType("en0", "unknown"));
  }
  {
    FakePlatform p("darwin");  // the SSID query fails
    p.Answer(kListPorts, ReadTestdata("darwin_listallhardwareports.txt"));
    p.Answer({"networksetup", "-getairportnetwork", "en1"}, base::Fail("exit status 1"));
    EXPECT_EQ(getInterfaceNameType(base::Background(), p, "en1"), NameType("Wi-Fi", "wifi"));
  }
  {
    FakePlatform p("darwin");  // unexpected text
    p.Answer(kListPorts, std::string("An asterisk (*) denotes that a network service is disabled.\n"));
    EXPECT_EQ(getInterfaceNameType(base::Background(), p, "en0"), NameType("en0", "unknown"));
  }
}

// The fixture with every "\n" turned into "\r\n"; the same answer is expected, so a trailing
// carriage return must not reach the port name or device.
TEST(NameTypeTest, DarwinCRLFOutput) {
  std::string crlf;
  for (char ch : ReadTestdata("darwin_listallhardwareports.txt")) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  FakePlatform p("darwin");
  p.Answer(kListPorts, crlf);
  EXPECT_EQ(getInterfaceNameType(base::Background(), p, "en0"), NameType("Ethernet", "ethernet"));
}

// An id full of shell syntax is still one argv entry: the fake only answers the SSID query if the
// id arrives unchanged as the third argument.
TEST(NameTypeTest, DarwinPassesTheIdAsOneArgument) {
  const std::string id = "en1; touch /tmp/pwned $(id)";
  FakePlatform p("darwin");
  p.Answer(kListPorts, "Hardware Port: Wi-Fi\nDevice: " + id + "\n");
  p.Answer({"networksetup", "-getairportnetwork", id}, std::string("Current Wi-Fi Network: Cafe\n"));
  EXPECT_EQ(getInterfaceNameType(base::Background(), p, id), NameType("Wi-Fi (Cafe)", "wifi"));
  auto calls = p.Calls();
  // Exactly two commands: the port listing, then the SSID query.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"networksetup", "-getairportnetwork", id}));
}

// On Windows the id is already the display name; only names of Wi-Fi adapters run netsh, and the
// network is taken only from the block of the adapter with exactly that name.
TEST(NameTypeTest, Windows) {
  const std::vector<std::string> kNetsh{"netsh", "wlan", "show", "interfaces"};
  struct Case {
    std::string id, fixture, name, type;
    bool runsCommand;
  } cases[] = {
      {"Ethernet", "", "Ethernet", "ethernet", false},
      {"Ethernet 2", "", "Ethernet 2", "ethernet", false},
      {"Local Area Connection", "", "Local Area Connection", "unknown", false},
      {"Wi-Fi", "windows_netsh_connected.txt", "Wi-Fi (HomeNet-5G)", "wifi", true},
      {"Wi-Fi", "windows_netsh_iphone.txt", "Wi-Fi (Anna's iPhone)", "phone", true},
      // Not listed under exactly that name.
      {"Wi-Fi 3", "windows_netsh_connected.txt", "Wi-Fi 3", "wifi", true},
      // The first adapter is disconnected: it must not take the second one's network.
      {"Wi-Fi", "windows_netsh_two.txt", "Wi-Fi", "wifi", true},
      {"Wi-Fi 2", "windows_netsh_two.txt", "Wi-Fi 2 (Office)", "wifi", true},
      {"Wi-Fi", "", "Wi-Fi", "wifi", true},  // netsh fails
  };
  for (const auto& c : cases) {
    FakePlatform p("windows");
    if (!c.fixture.empty()) p.Answer(kNetsh, ReadTestdata(c.fixture));
    auto [name, type] = getInterfaceNameType(base::Background(), p, c.id);
    EXPECT_EQ(name, c.name) << c.id << " " << c.fixture;
    EXPECT_EQ(type, c.type) << c.id << " " << c.fixture;
    // Ethernet and other names must resolve without a command; every Wi-Fi case runs netsh, even
    // when it then fails.
    EXPECT_EQ(!p.Calls().empty(), c.runsCommand) << c.id;
  }
}

// echo prints its arguments back, so the output proves "$(...)" and ";" arrived as plain text, and
// the missing marker file proves no shell ran touch.
TEST(PlatformTest, RunsWithoutAShell) {
  platform p;
  auto dir = std::filesystem::temp_directory_path() / ("netmon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string marker = (dir / "marker").string();
  auto out = p.RunCommand(base::Background(), "echo", {"$(touch " + marker + ")", ";", "touch", marker});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "$(touch " + marker + ") ; touch " + marker + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);

  // "false" exits with status 1, which must come back as an error with exactly this message.
  auto failed = p.RunCommand(base::Background(), "false", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  EXPECT_FALSE(p.RunCommand(base::Background(), "no-such-command-netmon", {}));

  // A 100 ms deadline against a 10 s sleep: the call must fail and return well within 5 s, so the
  // child is ended rather than waited for.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.RunCommand(ctx, "sleep", {"10"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
  // Holds only when the tests run on Linux.
  EXPECT_EQ(p.OS(), "linux");
}

}  // namespace
}  // namespace streamhop::network
