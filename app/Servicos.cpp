#include "Servicos.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/privilege.h"
#include "sntp/IdSNTP.h"

namespace selvora {

TServidor HostPrimario() { return {"pool.ntp.br", 123}; }
TServidor HostSecundario() { return {"time.nist.gov", 123}; }

std::optional<std::pair<TServidor, TServidor>> ParseServidores(std::string_view text) {
  auto one = [](std::string_view item) -> std::optional<TServidor> {
    TServidor servidor;
    const auto colon = item.rfind(':');
    servidor.Host = std::string(item.substr(0, colon));
    if (colon != std::string_view::npos) {
      const std::string_view port = item.substr(colon + 1);
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
        return std::nullopt;
      }
      servidor.Port = static_cast<std::uint16_t>(value);
    }
    if (servidor.Host.empty()) return std::nullopt;
    return servidor;
  };
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto first = one(text.substr(0, comma));
  auto second = one(text.substr(comma + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

QString TituloAplicacao(const std::string& exeName) {
  QString name = QFileInfo(QString::fromStdString(exeName)).fileName();
  name = name.left(name.indexOf('.'));  // the whole name when it has no dot
  return name.left(1) + name.mid(1).toLower();
}

TServicos TServicos::Padrao() {
  TServicos servicos;
  servicos.ProcessMessages = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
  servicos.Sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  servicos.Formatos = MakeSystemRegionalFormats();
  servicos.ExeName = QCoreApplication::applicationFilePath().toStdString();
  servicos.ShowMessage = [exe = servicos.ExeName](const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, TituloAplicacao(exe), text, QMessageBox::Ok);
    box.exec();
  };

  // A privileged process (a file-capability binary run by an ordinary user)
  // takes no servers and no clock sink from whoever started it.
  const bool seams = !SecureExecution();
  const char* sink = seams ? std::getenv("SELVORA_CLOCK_SINK") : nullptr;
  servicos.Relogio = sink && *sink ? MakeClockSink(sink) : MakeSystemClock();
  const char* servers = seams ? std::getenv("SELVORA_SERVERS") : nullptr;
  if (servers && *servers) {
    if (auto pair = ParseServidores(servers)) {
      servicos.Primario = pair->first;
      servicos.Secundario = pair->second;
    } else {
      qWarning("SELVORA_SERVERS is not host[:port],host[:port]; using the built-in servers");
    }
  }
  servicos.NovoSNTP = [clock = servicos.Relogio] {
    return std::make_unique<TIdSNTP>(nullptr, clock);
  };
  return servicos;
}

}  // namespace selvora
