#include "InstanceRequest.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace selvora {

namespace {

constexpr quint32 kMagic = 0x534C5649;  // "SLVI"
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

}  // namespace

QByteArray EncodeInstanceRequest(const TInstanceRequest& request) {
  QByteArray payload;
  QDataStream out(&payload, QIODevice::WriteOnly);
  out.setVersion(kStreamVersion);
  out << kMagic << request.Flags << request.CmdLine;
  QByteArray frame(4, '\0');
  qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
  return frame + payload;
}

TInstanceRequestReading ReadInstanceRequest(QByteArrayView received) {
  TInstanceRequestReading reading;
  if (received.size() < 4) return reading;
  const quint32 size = qFromBigEndian<quint32>(received.data());
  if (size > kMaxRequestPayload) {
    reading.State = TInstanceRequestReading::Invalid;
    return reading;
  }
  if (received.size() < 4 + static_cast<qint64>(size)) return reading;
  const QByteArray payload = received.sliced(4, size).toByteArray();
  QDataStream in(payload);
  in.setVersion(kStreamVersion);
  quint32 magic = 0;
  quint32 count = 0;
  TInstanceRequest request;
  in >> magic >> request.Flags >> count;
  // The command line string by string: QDataStream's own list reading
  // reserves room for the whole count before reading any string, so that a
  // few bytes could ask for a hundred gigabytes. Every string takes at least
  // its 4-byte length, which bounds the count by what is left.
  const qint64 left = payload.size() - in.device()->pos();
  if (in.status() != QDataStream::Ok || magic != kMagic || count > left / 4) {
    reading.State = TInstanceRequestReading::Invalid;
    return reading;
  }
  request.CmdLine.reserve(count);
  for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
    QString arg;
    in >> arg;
    request.CmdLine.append(std::move(arg));
  }
  if (in.status() != QDataStream::Ok) {
    reading.State = TInstanceRequestReading::Invalid;
    return reading;
  }
  reading.State = TInstanceRequestReading::Complete;
  reading.FrameSize = 4 + static_cast<qint64>(size);
  reading.Request = std::move(request);
  return reading;
}

}  // namespace selvora
