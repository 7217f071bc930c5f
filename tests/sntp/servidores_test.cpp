// The built-in servers and the text form a test build takes in their place.
#include "sntp/Servidores.h"

#include <gtest/gtest.h>

namespace selvora {
namespace {

TEST(Servers, BuiltInPair) {
  EXPECT_EQ(HostPrimario().Host, "pool.ntp.br");
  EXPECT_EQ(HostSecundario().Host, "time.nist.gov");
  EXPECT_EQ(HostPrimario().Port, 123);
  EXPECT_EQ(HostSecundario().Port, 123);
}

TEST(Servers, ParseHostAndPortPairs) {
  const auto p = ParseServidores("127.0.0.1:12300,localhost");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first.Host, "127.0.0.1");
  EXPECT_EQ(p->first.Port, 12300);
  EXPECT_EQ(p->second.Host, "localhost");
  EXPECT_EQ(p->second.Port, 123);
  for (const char* bad : {"", "a", "a:0,b", "a:70000,b", "a:x,b", ",b", "a,:5"}) {
    EXPECT_FALSE(ParseServidores(bad)) << bad;
  }
}

}  // namespace
}  // namespace selvora
