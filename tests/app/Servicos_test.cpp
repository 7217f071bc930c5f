// The program's wiring: the application title, and what sets the clock as
// the window uses it: on Linux the clock helper (found beside the program or
// in its libexec folder), on Windows the clock service (asked through its
// pipe); its report read, and every way it can fail taken as a failed
// exchange.
#include "Servicos.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

#ifdef _WIN32
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock_door_windows.h"
#endif
#include "support/fake_clock.h"

namespace selvora {
namespace {

using namespace std::chrono_literals;
using TKind = TSyncResult::TKind;

// An all-capitals name becomes "Selvora" while an all-lowercase one is kept as it is. Only the
// file name's first dot cuts, so the dot in the folder "a.b" is ignored.
TEST(ApplicationTitle, IsTheFileNameUpToItsFirstDotInTitleCase) {
  EXPECT_EQ(TituloAplicacao("/opt/x/Selvora"), "Selvora");
  EXPECT_EQ(TituloAplicacao("C:/x/SELVORA.EXE"), "Selvora");
  EXPECT_EQ(TituloAplicacao("/a.b/selvora.tar.gz"), "selvora");
}

#ifndef _WIN32

// Writes an executable shell script.
QString Script(const QString& path, const QByteArray& body, bool executable = true) {
  // Creates nested folders such as usr/libexec/selvora, because QFile::open does not.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\n" + body + "\n");
  f.close();
  // The owner can always read and write, and can execute only when asked. The non-executable copy
  // is what makes ClockHelperPath reject a helper that exists but cannot run.
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                   (executable ? QFile::ExeOwner : QFile::Permissions{}));
  return path;
}

// An installed program in usr/bin is matched with usr/libexec/selvora, and a build program with a
// helper in its own folder. Results are compared with canonical paths, so ClockHelperPath must
// return the resolved path.
TEST(ClockHelper, FoundInTheLibexecFolderOrBesideTheProgram) {
  QTemporaryDir dir;
  const QString installed = dir.filePath("usr/bin/selvora");
  const QString build = dir.filePath("build/app/Selvora");
  // When no helper exists yet, the result is an empty string.
  EXPECT_EQ(ClockHelperPath(installed), "");
  Script(dir.filePath("usr/libexec/selvora/selvora-ajuste"), "exit 0", false);
  EXPECT_EQ(ClockHelperPath(installed), "");  // not executable
  // Rewriting the same path with the execute bit set makes it found.
  const QString helper = Script(dir.filePath("usr/libexec/selvora/selvora-ajuste"), "exit 0");
  EXPECT_EQ(ClockHelperPath(installed), QFileInfo(helper).canonicalFilePath());
  // The libexec helper does not serve a program in the build layout.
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
  // Each body prints one report line. Only "set" may step the clock, by the "+1500.000" offset
  // read as milliseconds (1500 ms). The other kinds, including "unconfirmed" with its large
  // offset, leave the clock alone.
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
    // The script first writes its arguments to a file and then prints the report. Every case
    // rewrites the same "helper" path.
    const QString helper =
        Script(dir.filePath("helper"), "echo \"$@\" > '" + argument.toUtf8() + "'\n" + c.Body);
    const TSyncResult r = RunClockHelper(helper, 2, clock);
    EXPECT_EQ(r.Kind, c.Kind);
    QFile seen(argument);
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    // echo adds the newline, so "2\n" means exactly one argument was passed.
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

// Each failure becomes an Exception with a text and no clock step: no output, an unreadable
// report, a nonzero exit even after a valid line, a usage error, a kill, or a run past the limit.
// "exec sleep 30" replaces the shell, so the sleeping process itself must be ended.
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
    // The 300 ms limit keeps the overrun case short.
    const TSyncResult r = RunClockHelper(Script(dir.filePath(name), body), 1, clock, 300ms);
    EXPECT_EQ(r.Kind, TKind::Exception);
    EXPECT_FALSE(r.Text.empty());
    EXPECT_TRUE(clock.SteppedBy.empty());
  }
  testing::TFakeClock clock;
  // An empty path, as returned when no helper is found, and a missing file are failed exchanges
  // too.
  EXPECT_EQ(RunClockHelper("", 1, clock).Kind, TKind::Exception);
  EXPECT_EQ(RunClockHelper(dir.filePath("missing"), 1, clock).Kind, TKind::Exception);
}

#else

// A door of the clock service in this process, answering with the lines a
// test gives it.
class TServiceDoor {
 public:
  // The process id and the FNext counter give each door its own pipe name.
  TServiceDoor()
      : FPipe(L"\\\\.\\pipe\\SelvoraServicosTest-" + std::to_wstring(::GetCurrentProcessId()) +
              L"-" + std::to_wstring(FNext++)),
        FDoor(FPipe, [this](int server) {
          FServers.push_back(server);
          // An empty answer throws inside the exchange, so the client gets the pipe closed with no
          // line.
          if (FAnswer.empty()) throw std::runtime_error("the exchange broke");
          // One second is past the 300 ms that the failure test gives its client.
          if (FAnswer == "late") std::this_thread::sleep_for(1s);
          return FAnswer;
        }) {
    EXPECT_EQ(FDoor.Open(ajuste::DoorIdentity(L"SelvoraServicosTest")), ERROR_SUCCESS);
    FDoor.Start();
  }
  const std::wstring& Pipe() const { return FPipe; }
  std::string FAnswer;
  std::vector<int> FServers;  // read once the client has its answer

 private:
  static inline int FNext = 0;
  std::wstring FPipe;
  ajuste::TClockDoor FDoor;
};

// Reports the service as installed, so AskClockService asks the pipe instead of returning nothing.
const auto kInstalled = [] { return true; };

TEST(ClockService, ReportsAreMappedAndTheClockFollowsASetting) {
  struct TCase {
    std::string Line;
    TKind Kind;
  };
  const TCase cases[] = {
      {"set 2024-03-01T13:00:05.012Z +1500.000", TKind::Set},
      {"refused 2024-03-01T13:00:05.012Z +1500.000", TKind::Refused},
      {"failed 2024-03-01T13:00:05.012Z +1500.000", TKind::Failed},
      {"no-reply", TKind::NoReply},
      {"exception Host not found", TKind::Exception},
      {"unconfirmed 2024-03-01T13:00:05.012Z +631151999999.500", TKind::Unconfirmed},
  };
  // One door serves every case, and FAnswer is changed before each ask.
  TServiceDoor door;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    door.FAnswer = c.Line;
    testing::TFakeClock clock;
    const std::optional<TSyncResult> r = AskClockService(2, clock, 10s, door.Pipe(), kInstalled);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, c.Kind);
    if (c.Kind == TKind::Set) {
      ASSERT_EQ(clock.SteppedBy.size(), 1u);
      EXPECT_EQ(clock.SteppedBy[0], std::chrono::milliseconds{1500});
    } else {
      EXPECT_TRUE(clock.SteppedBy.empty());
    }
    if (c.Kind == TKind::Exception) {
      EXPECT_EQ(r->Text, "Host not found");
    }
  }
  // Every ask named server 2, so the door saw one 2 per case.
  EXPECT_EQ(door.FServers, std::vector<int>(std::size(cases), 2));  // which server, nothing else
}

TEST(ClockService, AServiceThatDoesNotAnswerIsAnExchangeThatRaised) {
  TServiceDoor door;
  const std::pair<const char*, std::string> cases[] = {
      {"unreadable", "set yesterday"},
      {"closed unanswered", ""},
      {"overrun", "late"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    door.FAnswer = answer;
    testing::TFakeClock clock;
    const std::optional<TSyncResult> r = AskClockService(1, clock, 300ms, door.Pipe(), kInstalled);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, TKind::Exception);
    EXPECT_FALSE(r->Text.empty());
    EXPECT_TRUE(clock.SteppedBy.empty());
  }
  // Installed but not running: no pipe.
  testing::TFakeClock clock;
  // No door opens this name, so an installed service with no pipe still gives a result, of kind
  // Exception.
  const std::wstring none = L"\\\\.\\pipe\\SelvoraServicosTest-none";
  const std::optional<TSyncResult> stopped = AskClockService(1, clock, 1s, none, kInstalled);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Kind, TKind::Exception);
  // Not installed at all: nothing to ask, the window synchronises itself.
  EXPECT_FALSE(AskClockService(1, clock, 1s, none, [] { return false; }));
}

#endif

}  // namespace
}  // namespace selvora
