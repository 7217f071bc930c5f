// The built-in servers and the text form a test build takes in their place.
#include "sntp/Servidores.h"

#include <gtest/gtest.h>

namespace selvora {
namespace {

// Both built-in servers use port 123, the standard NTP port.
TEST(Servers, BuiltInPair) {
  EXPECT_EQ(HostPrimario().Host, "pool.ntp.br");
  EXPECT_EQ(HostSecundario().Host, "time.nist.gov");
  EXPECT_EQ(HostPrimario().Port, 123);
  EXPECT_EQ(HostSecundario().Port, 123);
}

TEST(Servers, ParseHostAndPortPairs) {
  struct TCase {
    const char* Text;
    const char* FirstHost;
    std::uint16_t FirstPort;
    const char* SecondHost;
    std::uint16_t SecondPort;
  };
  // Two comma-separated servers, each an optional :port after the host; a server without a port
  // gets 123, and IPv6 addresses lose their brackets but keep a zone suffix such as %lo.
  for (const TCase& c : {
           TCase{"127.0.0.1:12300,localhost", "127.0.0.1", 12300, "localhost", 123},
           TCase{"[::1]:12300,[2001:db8::7b]", "::1", 12300, "2001:db8::7b", 123},
           TCase{"time.example:1,[fe80::1%lo]:65535", "time.example", 1, "fe80::1%lo", 65535},
       }) {
    const auto p = ParseServidores(c.Text);
    ASSERT_TRUE(p) << c.Text;
    EXPECT_EQ(p->first.Host, c.FirstHost) << c.Text;
    EXPECT_EQ(p->first.Port, c.FirstPort) << c.Text;
    EXPECT_EQ(p->second.Host, c.SecondHost) << c.Text;
    EXPECT_EQ(p->second.Port, c.SecondPort) << c.Text;
  }
  // Rejected: a lone server, a port of 0 or above 65535, a non-numeric or empty port, an empty
  // host, an unbracketed IPv6 address, an unclosed bracket, text after the bracket, and two ports.
  for (const char* bad : {"", "a", "a:0,b", "a:70000,b", "a:x,b", ",b", "a,:5", "::1:123,b",
                          "[::1,b", "[::1]x,b", "[::1]:,b", "[]:123,b", "a:1:2,b"}) {
    EXPECT_FALSE(ParseServidores(bad)) << bad;
  }
}

}  // namespace
}  // namespace selvora
