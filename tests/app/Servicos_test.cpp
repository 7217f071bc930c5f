// The program's wiring: the application title, and the clock helper as the
// window runs it (found beside the program or in its libexec folder, its
// report read, and every way it can fail taken as a failed exchange).
#include "Servicos.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

#include "support/fake_clock.h"

namespace selvora {
namespace {

using namespace std::chrono_literals;
using TKind = TSyncResult::TKind;

TEST(ApplicationTitle, IsTheFileNameUpToItsFirstDotInTitleCase) {
  EXPECT_EQ(TituloAplicacao("/opt/x/Selvora"), "Selvora");
  EXPECT_EQ(TituloAplicacao("C:/x/SELVORA.EXE"), "Selvora");
  EXPECT_EQ(TituloAplicacao("/a.b/selvora.tar.gz"), "selvora");
}

#ifndef _WIN32

// Writes an executable shell script.
QString Script(const QString& path, const QByteArray& body, bool executable = true) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\n" + body + "\n");
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                   (executable ? QFile::ExeOwner : QFile::Permissions{}));
  return path;
}

TEST(ClockHelper, FoundInTheLibexecFolderOrBesideTheProgram) {
  QTemporaryDir dir;
  const QString installed = dir.filePath("usr/bin/selvora");
  const QString build = dir.filePath("build/app/Selvora");
  EXPECT_EQ(ClockHelperPath(installed), "");
  Script(dir.filePath("usr/libexec/selvora/selvora-ajuste"), "exit 0", false);
  EXPECT_EQ(ClockHelperPath(installed), "");  // not executable
  const QString helper = Script(dir.filePath("usr/libexec/selvora/selvora-ajuste"), "exit 0");
  EXPECT_EQ(ClockHelperPath(installed), QFileInfo(helper).canonicalFilePath());
  EXPECT_EQ(ClockHelperPath(build), "");
  const QString beside = Script(dir.filePath("build/app/selvora-ajuste"), "exit 0");
  EXPECT_EQ(ClockHelperPath(build), QFileInfo(beside).canonicalFilePath());
}

TEST(ClockHelper, ReportsAreMappedAndTheClockFollowsASetting) {
  QTemporaryDir dir;
  const QString argument = dir.filePath("argument");
  struct TCase {
    QByteArray Body;
    TKind Kind;
  };
  const TCase cases[] = {
      {"echo 'set 2024-03-01T13:00:05.012Z +1500.000'", TKind::Set},
      {"echo 'refused 2024-03-01T13:00:05.012Z +1500.000'", TKind::Refused},
      {"echo 'failed 2024-03-01T13:00:05.012Z +1500.000'", TKind::Failed},
      {"echo no-reply", TKind::NoReply},
      {"echo 'exception Host not found'", TKind::Exception},
      {"echo 'unconfirmed 2024-03-01T13:00:05.012Z +631151999999.500'", TKind::Unconfirmed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Body.toStdString());
    testing::TFakeClock clock;
    const QString helper =
        Script(dir.filePath("helper"), "echo \"$@\" > '" + argument.toUtf8() + "'\n" + c.Body);
    const TSyncResult r = RunClockHelper(helper, 2, clock);
    EXPECT_EQ(r.Kind, c.Kind);
    QFile seen(argument);
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    EXPECT_EQ(seen.readAll(), "2\n");  // which server, and nothing else
    if (c.Kind == TKind::Set) {
      ASSERT_EQ(clock.SteppedBy.size(), 1u);
      EXPECT_EQ(clock.SteppedBy[0], std::chrono::milliseconds{1500});
    } else {
      EXPECT_TRUE(clock.SteppedBy.empty());
    }
    if (c.Kind == TKind::Exception) {
      EXPECT_EQ(r.Text, "Host not found");
    }
  }
}

TEST(ClockHelper, AHelperThatFailsIsAnExchangeThatRaised) {
  QTemporaryDir dir;
  const std::pair<const char*, QByteArray> cases[] = {
      {"nothing", "exit 0"},
      {"unreadable", "echo 'set yesterday'"},
      {"error", "echo no-reply; exit 1"},
      {"usage", "echo usage >&2; exit 2"},
      {"signal", "echo no-reply; kill -KILL $$"},
      {"overrun", "exec sleep 30"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    testing::TFakeClock clock;
    const TSyncResult r = RunClockHelper(Script(dir.filePath(name), body), 1, clock, 300ms);
    EXPECT_EQ(r.Kind, TKind::Exception);
    EXPECT_FALSE(r.Text.empty());
    EXPECT_TRUE(clock.SteppedBy.empty());
  }
  testing::TFakeClock clock;
  EXPECT_EQ(RunClockHelper("", 1, clock).Kind, TKind::Exception);
  EXPECT_EQ(RunClockHelper(dir.filePath("missing"), 1, clock).Kind, TKind::Exception);
}

#endif

}  // namespace
}  // namespace selvora
