/*
 * Checks that instance requests are written as frames built here by hand, and that reading a frame
 * gives back the same flags and the same strings. Each frame is a big-endian 32-bit payload
 * length, then a payload of magic, one flag byte, a string count and the strings. Each string
 * carries a byte length (0xFFFFFFFF for null) and big-endian UTF-16 units. The second test feeds
 * truncated, contradictory and foreign bytes and checks whether the reading calls them Incomplete,
 * Invalid or Complete.
 */
#include "InstanceRequest.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <string>
#include <vector>

namespace selvora {
namespace {

using TState = TInstanceRequestReading::TState;

// Frames written by hand, the way the format describes them.
QByteArray Be32(quint32 v) {
  QByteArray b(4, '\0');
  qToBigEndian(v, b.data());
  return b;
}
QByteArray Str(const QString& s) {
  if (s.isNull()) return Be32(0xFFFFFFFF);
  QByteArray units;
  // Each UTF-16 unit becomes the low two bytes of its big-endian form, and the length counts
  // bytes. So "ab" gives 00000004 0061 0062, while an empty string gives a bare 00000000.
  for (QChar c : s) units += Be32(c.unicode()).right(2);
  return Be32(static_cast<quint32>(units.size())) + units;
}
// Payload(2, {}) is 9 bytes ending in a zero count. The cases below chop that count off with
// chopped(4) and append a count of their own.
QByteArray Payload(quint8 flags, const QStringList& args, quint32 magic = 0x534C5649) {
  QByteArray p = Be32(magic) + QByteArray(1, static_cast<char>(flags)) +
                 Be32(static_cast<quint32>(args.size()));
  for (const QString& a : args) p += Str(a);
  return p;
}
QByteArray Frame(const QByteArray& payload) {
  return Be32(static_cast<quint32>(payload.size())) + payload;
}

// Null and empty strings kept apart, as the reading does.
std::vector<std::string> Describe(const QStringList& args) {
  std::vector<std::string> out;
  // Null strings appear as <null> and others in quotes, so a null read back as empty shows up as a
  // mismatch.
  for (const QString& a : args) out.push_back(a.isNull() ? "<null>" : "'" + a.toStdString() + "'");
  return out;
}

TEST(InstanceRequest, WrittenRequestsReadBack) {
  // A high surrogate with no low one after it. It shows that the units are carried as they are,
  // not through a conversion that would replace it.
  const QString lone = QString(QChar(0xD800)) + QStringLiteral("a");
  const std::vector<TInstanceRequest> requests = {
      {TInstanceRequest::kActivate, {}},
      {TInstanceRequest::kActivate | TInstanceRequest::kCmdLine,
       {QStringLiteral("/usr/bin/selvora"), QStringLiteral("--minimizado"),
        QStringLiteral("dois termos")}},
      {TInstanceRequest::kCmdLine,
       {QStringLiteral("Sincronização"), QString::fromUtf8("\xF0\x9F\x95\x92"), lone}},
      {0xFF, {QString(), QStringLiteral(""), QStringLiteral("x")}},
  };
  for (const TInstanceRequest& request : requests) {
    const QByteArray frame = EncodeInstanceRequest(request);
    EXPECT_EQ(frame, Frame(Payload(request.Flags, request.CmdLine)));
    // Followed by the start of something else, which is not looked at.
    const TInstanceRequestReading r = ReadInstanceRequest(frame + QByteArray("\0\0\0", 3));
    ASSERT_EQ(r.State, TInstanceRequestReading::Complete);
    EXPECT_EQ(r.FrameSize, frame.size());
    EXPECT_EQ(r.Request.Flags, request.Flags);
    EXPECT_EQ(Describe(r.Request.CmdLine), Describe(request.CmdLine));
    // Every prefix, from no bytes up to one short of the whole, must read Incomplete, never
    // Invalid or Complete.
    for (qsizetype cut = 0; cut < frame.size(); ++cut)
      EXPECT_EQ(ReadInstanceRequest(frame.first(cut)).State, TInstanceRequestReading::Incomplete)
          << cut;
  }
}

TEST(InstanceRequest, ReadingOfForeignBytes) {
  const QStringList args = {QStringLiteral("/usr/bin/selvora")};
  const QByteArray good = Payload(TInstanceRequest::kCmdLine, args);
  // The input found by the fuzz target that made the reading reserve 74 GB
  // for the command line (a count of 0xB9B9B9B9, read before the magic was
  // looked at), kept byte for byte.
  const QByteArray found = QByteArray::fromBase64(
      "AAAAL1NMubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5ubm5VkkBAAAAAQAAACAALwB1AHMAcgAv"
      "AGIAaQBuAC8AcwBlAGwAdgBvAHIAYQAB");
  // A length over 1<<20 is Invalid from its four bytes alone, while exactly 1<<20 with less
  // payload present waits as Incomplete.
  const struct {
    const char* name;
    QByteArray bytes;
    // A complete frame whose contents run past the payload is Invalid, not Incomplete: an odd
    // string length, a string or count beyond the end, or a huge count. Extra payload bytes after
    // the strings still read Complete.
    TState state;
  } cases[] = {
      {"nothing", {}, TInstanceRequestReading::Incomplete},
      {"half a length", QByteArray("\0\0", 2), TInstanceRequestReading::Incomplete},
      {"a length only", Be32(static_cast<quint32>(good.size())),
       TInstanceRequestReading::Incomplete},
      {"a length over the limit, at once", Be32((1 << 20) + 1), TInstanceRequestReading::Invalid},
      {"a length at the limit, waiting", Be32(1 << 20) + good, TInstanceRequestReading::Incomplete},
      {"an empty payload", Be32(0), TInstanceRequestReading::Invalid},
      {"another magic number", Frame(Payload(1, args, 0x534C5648)),
       TInstanceRequestReading::Invalid},
      {"a string of an odd length", Frame(Payload(2, {}).chopped(4) + Be32(1) + Be32(3) + "\0a\0"),
       TInstanceRequestReading::Invalid},
      {"a string past the payload", Frame(good.chopped(2)), TInstanceRequestReading::Invalid},
      {"more in the payload after the command line", Frame(good + Be32(0)),
       TInstanceRequestReading::Complete},
      {"only null strings, as many as fit", Frame(Payload(2, {QString(), QString()})),
       TInstanceRequestReading::Complete},
      {"a count one over the strings there", Frame(Payload(2, {}).chopped(4) + Be32(2) + Str("a")),
       TInstanceRequestReading::Invalid},
      {"a count of 0xFFFFFFFF", Frame(Payload(2, {}).chopped(4) + Be32(0xFFFFFFFF)),
       TInstanceRequestReading::Invalid},
      {"the fuzz target's input", found, TInstanceRequestReading::Invalid},
      {"its count with the right magic",
       Frame(Payload(1, {}).chopped(4) + Be32(0xB9B9B9B9) + Str(args[0])),
       TInstanceRequestReading::Invalid},
  };
  for (const auto& c : cases) {
    // The case's name goes into the failure message, so a failing row is named.
    EXPECT_EQ(ReadInstanceRequest(c.bytes).State, c.state) << c.name;
  }
}

}  // namespace
}  // namespace selvora
