// The one message a surplus process sends to the running instance, written
// and read without any socket: a 32-bit big-endian length, then that many
// bytes of QDataStream (version Qt 6.0) holding the magic number, the flags
// and the command line. The running instance reads it from another process,
// so reading takes any bytes at all.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <cstdint>

namespace selvora {

struct TInstanceRequest {
  enum : quint8 { kActivate = 1, kCmdLine = 2 };
  quint8 Flags = 0;
  QStringList CmdLine;
};

// The longest payload an instance accepts (the length field's limit).
inline constexpr quint32 kMaxRequestPayload = 1 << 20;

// The whole frame, length first.
QByteArray EncodeInstanceRequest(const TInstanceRequest& request);

// What the bytes received so far hold. Incomplete: wait for more. Invalid:
// the sender is not one of ours (a length over kMaxRequestPayload, known as
// soon as the length has arrived, or a payload that does not hold a
// request). Complete: Request was read from the first FrameSize bytes; what
// follows them is not looked at.
struct TInstanceRequestReading {
  enum TState { Incomplete, Invalid, Complete };
  TState State = Incomplete;
  qint64 FrameSize = 0;
  TInstanceRequest Request;
};
TInstanceRequestReading ReadInstanceRequest(QByteArrayView received);

}  // namespace selvora
