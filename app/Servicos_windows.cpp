// The window's side of the clock service on Windows (Servicos.h).
#include <utility>

#include "Servicos.h"
#include "clock_service.h"
#include "service_control_windows.h"

namespace selvora {
namespace {

// Builds what a failed exchange reports: kind Exception with the given text, the same shape a
// clock helper's failure takes, so the window treats both alike.
TSyncResult Raised(std::string text) {
  TSyncResult result;
  result.Kind = TSyncResult::TKind::Exception;
  result.Text = std::move(text);
  return result;
}

}  // namespace

std::optional<TSyncResult> AskClockService(int server, TLocalClock& clock,
                                           std::chrono::milliseconds limit,
                                           const std::wstring& pipe,
                                           const std::function<bool()>& installed) {
  // An empty pipe name means the service's own, kPipeName.
  const ajuste::TServiceAnswer answer =
      ajuste::AskClockService(server, limit, pipe.empty() ? ajuste::kPipeName : pipe);
  switch (answer.Kind) {
    case ajuste::TServiceAnswer::TKind::NoDoor:
      // No pipe to connect to: with no service installed (by the caller's check when given, else
      // the service manager's) the answer is empty, so the caller synchronises in this process; an
      // installed service counts as an exchange that raised.
      if (installed ? !installed() : !ajuste::ClockServiceInstalled(ajuste::kServiceName)) {
        return std::nullopt;
      }
      return Raised("the clock service SelvoraAjuste is not running");
    case ajuste::TServiceAnswer::TKind::Failed:
      return Raised(answer.Text);
    case ajuste::TServiceAnswer::TKind::Answered:
      break;
  }
  const std::optional<TSyncResult> result = ParseSyncResult(answer.Text);
  if (!result) return Raised("the clock service's report is unreadable");
  // The service stepped the clock from another process: the local clock is told the step, as
  // RunClockHelper does.
  if (result->Kind == TSyncResult::TKind::Set) clock.SteppedElsewhere(result->Step);
  return result;
}

}  // namespace selvora
