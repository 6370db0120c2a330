#include "route/route.h"

#include <gtest/gtest.h>

#include <string>

namespace ovry::route {
namespace {

TEST(ModeTest, StringNamesEveryValue) {
  EXPECT_EQ(String(ModeGlobal), "global");
  EXPECT_EQ(String(ModeSmart), "smart");
  EXPECT_EQ(String(ModeDirect), "direct");
  EXPECT_EQ(String(static_cast<Mode>(3)), "unknown");
  EXPECT_EQ(String(static_cast<Mode>(-1)), "unknown");
  EXPECT_EQ(fmt::format("mode {}", ModeSmart), "mode smart");
}

// Hosts with a known answer in the smart mode. The addresses are long-standing
// mainland allocations (public resolvers of mainland operators) and well-known
// foreign ones, so a regenerated list keeps these answers.
struct HostCase {
  const char* host;
  Decision smart;
};
const HostCase kHosts[] = {
    // IPv4
    {"114.114.114.114", ViaDirect},
    {"223.5.5.5", ViaDirect},
    {"8.8.8.8", ViaTunnel},
    {"1.1.1.1", ViaTunnel},
    {"127.0.0.1", ViaTunnel},
    {"0.0.0.0", ViaTunnel},
    {"255.255.255.255", ViaTunnel},
    {"114.114.114.0114", ViaTunnel},  // not an address, and not a listed name
    // IPv6
    {"240e::1", ViaDirect},
    {"2400:3200::1", ViaDirect},
    {"2409:8000::1", ViaDirect},
    {"2001:4860:4860::8888", ViaTunnel},
    {"::1", ViaTunnel},
    {"::", ViaTunnel},
    // IPv4-mapped IPv6 goes through the IPv4 table, in either spelling.
    {"::ffff:114.114.114.114", ViaDirect},
    {"::ffff:7272:7272", ViaDirect},
    {"::ffff:8.8.8.8", ViaTunnel},
    // Callers strip brackets and zones; these are not addresses here.
    {"[240e::1]", ViaTunnel},
    {"240e::1%eth0", ViaTunnel},
    {"114.114.114.114:53", ViaTunnel},
    // Names
    {"baidu.com", ViaDirect},
    {"www.baidu.com", ViaDirect},
    {"WWW.BAIDU.COM", ViaDirect},
    {"www.baidu.com.", ViaDirect},
    {"www.baidu.com..", ViaTunnel},
    {"notbaidu.com", ViaTunnel},
    {"baidu.com.example", ViaTunnel},
    {"cn", ViaDirect},
    {"gov.cn", ViaDirect},
    {"www.example.com.cn", ViaDirect},
    {"1.2.3.4.cn", ViaDirect},
    {"google.com", ViaTunnel},
    {"example.org", ViaTunnel},
    {"localhost", ViaTunnel},
    {"", ViaTunnel},
};

TEST(DecideTest, SmartModeFollowsTheLists) {
  for (const auto& c : kHosts) EXPECT_EQ(Decide(c.host, ModeSmart), c.smart) << '"' << c.host << '"';
}

TEST(DecideTest, UnknownModeValuesActAsSmart) {
  for (int m : {3, -1, 100}) {
    for (const auto& c : kHosts) {
      EXPECT_EQ(Decide(c.host, static_cast<Mode>(m)), c.smart) << m << " \"" << c.host << '"';
    }
  }
}

TEST(DecideTest, GlobalAndDirectIgnoreTheLists) {
  for (const auto& c : kHosts) {
    EXPECT_EQ(Decide(c.host, ModeGlobal), ViaTunnel) << '"' << c.host << '"';
    EXPECT_EQ(Decide(c.host, ModeDirect), ViaDirect) << '"' << c.host << '"';
  }
}

}  // namespace
}  // namespace ovry::route
