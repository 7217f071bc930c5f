// The program's wiring: the application title and the servers a seam names.
#include "Servicos.h"

#include <gtest/gtest.h>

namespace selvora {
namespace {

TEST(ApplicationTitle, IsTheFileNameUpToItsFirstDotInTitleCase) {
  EXPECT_EQ(TituloAplicacao("/opt/x/Selvora"), "Selvora");
  EXPECT_EQ(TituloAplicacao("C:/x/SELVORA.EXE"), "Selvora");
  EXPECT_EQ(TituloAplicacao("/a.b/selvora.tar.gz"), "selvora");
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
