// Fuzz target: the single-instance request, as the running instance reads
// it from the bytes another process sent.
//
// The input is what arrived on the socket. Its reading must agree with a
// second reader of the format written here from its description (a 32-bit
// big-endian length; the magic number, the flags and the command line as
// QDataStream writes them: a count, then each string as its length in bytes
// (0xFFFFFFFF for a null string) and UTF-16 big-endian). A complete frame
// reads as incomplete when cut anywhere short of its end, reads the same
// without what follows it, and a request read is written back to the very
// frame when its payload held nothing more, and reads back the same in any
// case. The same bytes, taken as a request to write (flags and strings, some
// null, any UTF-16 units), read back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "InstanceRequest.h"

using namespace selvora;

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "instance_request: %s\n", what);
  std::abort();
}

using TStrings = std::vector<std::optional<std::u16string>>;  // empty: a null string

struct TModel {
  TInstanceRequestReading::TState State = TInstanceRequestReading::Incomplete;
  qint64 FrameSize = 0;
  qint64 PayloadUsed = 0;
  quint8 Flags = 0;
  TStrings Strings;
};

quint32 Big32(const std::uint8_t* p) {
  return quint32{p[0]} << 24 | quint32{p[1]} << 16 | quint32{p[2]} << 8 | p[3];
}

TModel ModelRead(const std::uint8_t* data, std::size_t size) {
  TModel m;
  if (size < 4) return m;
  const quint32 length = Big32(data);
  if (length > kMaxRequestPayload) {
    m.State = TInstanceRequestReading::Invalid;
    return m;
  }
  if (size < 4 + std::size_t{length}) return m;
  m.State = TInstanceRequestReading::Invalid;
  const std::uint8_t* p = data + 4;
  const std::uint8_t* const end = p + length;
  if (end - p < 9 || Big32(p) != 0x534C5649) return m;
  m.Flags = p[4];
  const quint32 count = Big32(p + 5);
  p += 9;
  for (quint32 i = 0; i < count; ++i) {
    if (end - p < 4) return m;
    const quint32 bytes = Big32(p);
    p += 4;
    if (bytes == 0xFFFFFFFF) {
      m.Strings.emplace_back();
      continue;
    }
    if ((bytes & 1) || static_cast<std::size_t>(end - p) < bytes) return m;
    std::u16string s;
    for (quint32 k = 0; k < bytes; k += 2) s += static_cast<char16_t>(p[k] << 8 | p[k + 1]);
    m.Strings.emplace_back(std::move(s));
    p += bytes;
  }
  m.State = TInstanceRequestReading::Complete;
  m.FrameSize = 4 + qint64{length};
  m.PayloadUsed = p - (data + 4);
  return m;
}

TStrings StringsOf(const QStringList& list) {
  TStrings out;
  for (const QString& s : list) {
    if (s.isNull())
      out.emplace_back();
    else
      out.emplace_back(s.toStdU16String());
  }
  return out;
}

bool SameRequest(const TInstanceRequest& a, const TInstanceRequest& b) {
  return a.Flags == b.Flags && StringsOf(a.CmdLine) == StringsOf(b.CmdLine);
}

bool SameReading(const TInstanceRequestReading& a, const TInstanceRequestReading& b) {
  return a.State == b.State && a.FrameSize == b.FrameSize && SameRequest(a.Request, b.Request);
}

QByteArrayView View(const std::uint8_t* data, std::size_t size) {
  return QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// What arrived on the socket.
void CheckReceived(const std::uint8_t* data, std::size_t size) {
  const TInstanceRequestReading reading = ReadInstanceRequest(View(data, size));
  const TModel model = ModelRead(data, size);
  if (reading.State != model.State) Fail("the state differs from the format's");
  if (reading.State != TInstanceRequestReading::Complete) {
    // A length over the limit is refused as soon as it has arrived.
    if (reading.State == TInstanceRequestReading::Invalid && Big32(data) > kMaxRequestPayload &&
        ReadInstanceRequest(View(data, 4)).State != TInstanceRequestReading::Invalid)
      Fail("an overlong length was not refused at once");
    return;
  }
  if (reading.FrameSize != model.FrameSize) Fail("the frame size differs from the format's");
  if (reading.Request.Flags != model.Flags) Fail("the flags differ from the format's");
  if (StringsOf(reading.Request.CmdLine) != model.Strings)
    Fail("the command line differs from the format's");

  const auto frameSize = static_cast<std::size_t>(reading.FrameSize);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, frameSize - 1}) {
    if (cut < frameSize &&
        ReadInstanceRequest(View(data, cut)).State != TInstanceRequestReading::Incomplete)
      Fail("a frame cut short is not incomplete");
  }
  if (!SameReading(ReadInstanceRequest(View(data, frameSize)), reading))
    Fail("the bytes after the frame changed the reading");

  const QByteArray written = EncodeInstanceRequest(reading.Request);
  if (model.PayloadUsed + 4 == model.FrameSize && written != View(data, frameSize).toByteArray())
    Fail("the request read is not written back to its frame");
  const TInstanceRequestReading again = ReadInstanceRequest(written);
  if (again.State != TInstanceRequestReading::Complete || again.FrameSize != written.size() ||
      !SameRequest(again.Request, reading.Request))
    Fail("the request read does not read back when written");
}

// The same bytes as a request to write.
void CheckWritten(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TInstanceRequest request;
  request.Flags = in.ConsumeIntegral<quint8>();
  const int count = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      request.CmdLine.append(QString());
      continue;
    }
    const std::string units = in.ConsumeRandomLengthString(64);
    QString s(static_cast<qsizetype>(units.size() / 2), Qt::Uninitialized);
    for (qsizetype k = 0; k < s.size(); ++k)
      s[k] = QChar(static_cast<char16_t>(static_cast<std::uint8_t>(units[2 * k]) |
                                         static_cast<std::uint8_t>(units[2 * k + 1]) << 8));
    request.CmdLine.append(s);
  }
  const QByteArray written = EncodeInstanceRequest(request);
  const TInstanceRequestReading reading = ReadInstanceRequest(written);
  if (reading.State != TInstanceRequestReading::Complete || reading.FrameSize != written.size())
    Fail("a written request does not read as one whole frame");
  if (!SameRequest(reading.Request, request)) Fail("a written request reads back otherwise");
  if (ReadInstanceRequest(QByteArrayView(written).first(written.size() - 1)).State !=
      TInstanceRequestReading::Incomplete)
    Fail("a written request cut short is not incomplete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckReceived(data, size);
  CheckWritten(data, size);
  return 0;
}
