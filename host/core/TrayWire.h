#pragma once
// The little of the D-Bus wire protocol that the host speaks to a tray: one
// method call out, the messages that come back read under fixed limits.
//
// The tray is a program its user may replace, so what it sends is read by
// root with a budget: a message is judged by its fixed header before its
// body is read (one larger than kMaxTrayMessage is refused there), and
// only the fields the host uses are taken out of it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Wardkeep {

// The largest message accepted from a tray. The replies are a result code
// and a short text; an error reply a name and a line.
inline constexpr std::size_t kMaxTrayMessage = 64 * 1024;
// The most a tray may send during one call, answer included: past it, the
// call ends (a tray has nothing else to say on this connection).
inline constexpr std::size_t kMaxTrayTraffic = 1024 * 1024;
// The longest line of the authentication exchange.
inline constexpr std::size_t kMaxAuthLine = 512;

// The message types of the wire.
enum : std::uint8_t { kWireMethodCall = 1, kWireMethodReturn = 2, kWireError = 3, kWireSignal = 4 };

// A method call with one string argument, in little-endian byte order.
// The argument must hold no NUL (D-Bus strings cannot).
std::string MethodCallMessage(std::uint32_t serial, const char* path, const char* interfaceName, const char* member,
                              const std::string& argument);
// The same with one int32 argument.
std::string MethodCallMessage(std::uint32_t serial, const char* path, const char* interfaceName, const char* member,
                              std::int32_t argument);

// The size of the message that starts `data`: 0 while its fixed part (16
// bytes) has not all come, else its whole size. -1 with `error` when the
// header is malformed or the message would be larger than `limit`.
long long WireMessageSize(const char* data, std::size_t size, std::size_t limit, std::string& error);

// One whole message, its header fields read; the body kept as bytes.
class CWireMessage {
public:
    // False with `error` for anything that is not a well-formed message.
    bool Parse(const char* data, std::size_t size, std::string& error);

    std::uint8_t Type() const { return m_type; }
    bool IsReplyTo(std::uint32_t serial) const { return m_hasReplySerial && m_replySerial == serial; }
    const std::string& ErrorName() const { return m_errorName; }
    const std::string& Signature() const { return m_signature; }

    // The body's arguments in order; each false with `error` when the next
    // argument is not of that type or runs past the body.
    bool ReadInt32(std::int32_t& value, std::string& error);
    bool ReadString(std::string& value, std::string& error);

private:
    bool m_bigEndian = false;
    std::uint8_t m_type = 0;
    bool m_hasReplySerial = false;
    std::uint32_t m_replySerial = 0;
    std::string m_errorName;
    std::string m_signature;
    std::string m_body;
    std::size_t m_read = 0;       // position in the body
    std::size_t m_nextType = 0;   // position in the signature
};

} // namespace Wardkeep
