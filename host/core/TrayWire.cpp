/*
 * Builds D-Bus method calls and reads the messages that come back. Calls are always written
 * little-endian, while replies are read in the byte order they declare. WireMessageSize tells from
 * the first 16 bytes how long a message is, and Parse takes exactly that many, keeping the header
 * fields of use and the body. ReadInt32 and ReadString then walk the body in the order of its
 * signature. Lengths in a message come from the peer, so they are checked before the bytes they
 * cover are read.
 */
#include "host/core/TrayWire.h"

#include <cstring>

namespace Wardkeep {

namespace {

// Byte order, type, flags and version take one byte each; the body length is at 4, the serial at 8
// and the fields' length at 12.
constexpr std::size_t kFixedHeader = 16;

// Header field codes.
enum : std::uint8_t { kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldErrorName = 4,
                      kFieldReplySerial = 5, kFieldSignature = 8 };

// Rounds up to a multiple of `to`: Align(13, 8) is 16, and Align(16, 8) stays 16.
std::size_t Align(std::size_t offset, std::size_t to) { return (offset + to - 1) / to * to; }

// Reads byte by byte, so `p` needs no alignment, but four bytes must be there. The unsigned cast
// keeps bytes above 127 from being sign-extended.
std::uint32_t U32(const char* p, bool bigEndian)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return bigEndian ? (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3])
                     : (std::uint32_t(b[3]) << 24 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[1]) << 8 | b[0]);
}

// Low byte first on any host, to match the 'l' mark: 258 becomes 02 01 00 00.
void PutU32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Padding is counted from the start of `out`, so `out` must itself begin at an aligned place in
// the message.
void Pad(std::string& out, std::size_t to) { out.resize(Align(out.size(), to), '\0'); }

// A string-like header field: code, signature of one type, the value.
void PutField(std::string& out, std::uint8_t code, char type, const std::string& value)
{
    Pad(out, 8);
    out += static_cast<char>(code);
    out += '\1';
    out += type;
    out += '\0';
    // A signature has a one-byte length and no padding; the other texts have an aligned four-byte
    // length. Neither length counts the closing NUL.
    if (type == 'g') {
        out += static_cast<char>(value.size());
    } else {
        Pad(out, 4);
        PutU32(out, static_cast<std::uint32_t>(value.size()));
    }
    out += value;
    out += '\0';
}

// The size of a basic type's value and its alignment; false for a type
// a header field of ours never holds.
bool FixedSize(char type, std::size_t& size)
{
    switch (type) {
    case 'y':
        size = 1;
        return true;
    case 'n':
    case 'q':
        size = 2;
        return true;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
        size = 4;
        return true;
    case 'x':
    case 't':
    case 'd':
        size = 8;
        return true;
    // Containers such as arrays and variants end here too, which makes Parse refuse the message.
    default:
        return false;
    }
}

} // namespace

namespace {

// A method call whose body (`body`, of `signature`) starts at an 8-byte boundary.
std::string MethodCall(std::uint32_t serial, const char* path, const char* interfaceName, const char* member,
                       const char* signature, const std::string& body)
{
    std::string out;
    out += 'l';
    out += static_cast<char>(kWireMethodCall);
    out += '\0'; // flags: a reply is wanted
    out += '\1'; // protocol version
    PutU32(out, static_cast<std::uint32_t>(body.size()));
    PutU32(out, serial);
    PutU32(out, 0); // the fields' length, set below
    PutField(out, kFieldPath, 'o', path);
    PutField(out, kFieldInterface, 's', interfaceName);
    PutField(out, kFieldMember, 's', member);
    PutField(out, kFieldSignature, 'g', signature);
    // Taken before the last padding, which belongs to neither the fields' length nor the body's.
    // With 61 bytes of fields the header ends at 77 and the body starts at 80.
    const std::uint32_t fields = static_cast<std::uint32_t>(out.size() - kFixedHeader);
    for (int i = 0; i < 4; ++i)
        out[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xFF);
    Pad(out, 8);
    return out + body;
}

} // namespace

std::string MethodCallMessage(std::uint32_t serial, const char* path, const char* interfaceName, const char* member,
                              const std::string& argument)
{
    // "abc" becomes 03 00 00 00, the three letters and a NUL: eight bytes.
    std::string body;
    PutU32(body, static_cast<std::uint32_t>(argument.size()));
    body += argument;
    body += '\0';
    return MethodCall(serial, path, interfaceName, member, "s", body);
}

std::string MethodCallMessage(std::uint32_t serial, const char* path, const char* interfaceName, const char* member,
                              std::int32_t argument)
{
    std::string body;
    // The cast keeps the bits, so -1 travels as FF FF FF FF.
    PutU32(body, static_cast<std::uint32_t>(argument));
    return MethodCall(serial, path, interfaceName, member, "i", body);
}

// Returns 0 while the fixed header is incomplete, -1 with `error` for a header it refuses, else
// the whole message's size. That size may exceed `size`: the rest has yet to arrive.
long long WireMessageSize(const char* data, std::size_t size, std::size_t limit, std::string& error)
{
    if (size < kFixedHeader)
        return 0;
    if (data[0] != 'l' && data[0] != 'B') {
        error = "not a D-Bus message (byte order mark " + std::to_string(static_cast<unsigned char>(data[0])) + ")";
        return -1;
    }
    if (data[3] != 1) {
        error = "protocol version " + std::to_string(static_cast<unsigned char>(data[3])) + ", not 1";
        return -1;
    }
    const bool bigEndian = data[0] == 'B';
    if (data[1] == 0 || U32(data + 8, bigEndian) == 0) {
        error = "a message without a type or serial";
        return -1;
    }
    // Widened before adding, so that two large 32-bit lengths do not wrap and pass the limit.
    // Fields of 61 bytes and a body of 8 give 80 + 8 = 88.
    const unsigned long long total =
        Align(kFixedHeader + static_cast<unsigned long long>(U32(data + 12, bigEndian)), 8) +
        static_cast<unsigned long long>(U32(data + 4, bigEndian));
    if (total > limit) {
        error = "a message of " + std::to_string(total) + " bytes, more than " + std::to_string(limit);
        return -1;
    }
    return static_cast<long long>(total);
}

bool CWireMessage::Parse(const char* data, std::size_t size, std::string& error)
{
    *this = CWireMessage();
    if (WireMessageSize(data, size, size, error) != static_cast<long long>(size)) {
        // Surplus bytes after the message give a smaller total but no error text, so the reason is
        // supplied here.
        if (error.empty())
            error = "the message's size does not match its header";
        return false;
    }
    m_bigEndian = data[0] == 'B';
    m_type = static_cast<std::uint8_t>(data[1]);
    const std::size_t end = kFixedHeader + U32(data + 12, m_bigEndian);
    const auto bad = [&](const char* why) {
        error = std::string("a malformed header: ") + why;
        return false;
    };
    std::size_t pos = kFixedHeader;
    while (pos < end) {
        pos = Align(pos, 8);
        if (pos + 3 > end)
            return bad("a field runs past the header");
        const auto code = static_cast<std::uint8_t>(data[pos]);
        const auto sigLength = static_cast<unsigned char>(data[pos + 1]);
        // Code, signature length, type and NUL make four bytes, so a uint32 value follows without
        // padding.
        if (sigLength != 1 || data[pos + 3] != '\0')
            return bad("a field of a type other than a basic one");
        const char type = data[pos + 2];
        pos += 4;
        std::string text;
        std::uint32_t number = 0;
        std::size_t fixed = 0;
        if (type == 's' || type == 'o' || type == 'g') {
            std::size_t length = 0;
            if (type == 'g') {
                if (pos + 1 > end)
                    return bad("a field runs past the header");
                length = static_cast<unsigned char>(data[pos]);
                pos += 1;
            } else {
                pos = Align(pos, 4);
                if (pos + 4 > end)
                    return bad("a field runs past the header");
                length = U32(data + pos, m_bigEndian);
                pos += 4;
            }
            // The length is compared alone first, so that a huge one cannot wrap the sum where
            // size_t has 32 bits. The extra 1 is the closing NUL.
            if (length >= end || pos + length + 1 > end || data[pos + length] != '\0')
                return bad("a text field runs past the header");
            text.assign(data + pos, length);
            if (text.find('\0') != std::string::npos)
                return bad("a text field holds a NUL");
            pos += length + 1;
        } else if (FixedSize(type, fixed)) {
            pos = Align(pos, fixed);
            if (pos + fixed > end)
                return bad("a field runs past the header");
            // Values of other sizes are only stepped over.
            if (fixed == 4)
                number = U32(data + pos, m_bigEndian);
            pos += fixed;
        } else {
            return bad("a field of a type other than a basic one");
        }
        const auto expect = [&](char wanted) { return type == wanted; };
        // A field used here must have its exact type, so a reply serial sent as 'i' is refused
        // although it is four bytes too. If a field is repeated, the last one wins.
        switch (code) {
        case kFieldErrorName:
            if (!expect('s'))
                return bad("the error name is not a string");
            m_errorName = text;
            break;
        case kFieldReplySerial:
            if (!expect('u'))
                return bad("the reply serial is not a uint32");
            m_hasReplySerial = true;
            m_replySerial = number;
            break;
        case kFieldSignature:
            if (!expect('g'))
                return bad("the signature is not a signature");
            m_signature = text;
            break;
        default:
            break; // a field the host does not use
        }
    }
    const std::size_t bodyStart = Align(end, 8);
    if (bodyStart > size)
        return bad("the header runs past the message");
    m_body.assign(data + bodyStart, size - bodyStart);
    // The opposite case, a signature with an empty body, passes here and fails at the first read.
    if (!m_body.empty() && m_signature.empty())
        return bad("a body without a signature");
    return true;
}

// m_nextType is the place in the signature and m_read the offset in the body. Both move only on
// success, so after a failure the same value can still be read as another type.
bool CWireMessage::ReadInt32(std::int32_t& value, std::string& error)
{
    if (m_nextType >= m_signature.size() || m_signature[m_nextType] != 'i') {
        error = "no int32 where one was expected (signature \"" + m_signature + "\")";
        return false;
    }
    // Offsets within the body align correctly because the body starts at an 8-byte boundary. After
    // the string "ab", which ends at 7, the int32 is read at 8.
    const std::size_t pos = Align(m_read, 4);
    if (pos + 4 > m_body.size()) {
        error = "an int32 runs past the body";
        return false;
    }
    value = static_cast<std::int32_t>(U32(m_body.data() + pos, m_bigEndian));
    m_read = pos + 4;
    ++m_nextType;
    return true;
}

bool CWireMessage::ReadString(std::string& value, std::string& error)
{
    if (m_nextType >= m_signature.size() || m_signature[m_nextType] != 's') {
        error = "no string where one was expected (signature \"" + m_signature + "\")";
        return false;
    }
    std::size_t pos = Align(m_read, 4);
    if (pos + 4 > m_body.size()) {
        error = "a string runs past the body";
        return false;
    }
    const std::size_t length = U32(m_body.data() + pos, m_bigEndian);
    pos += 4;
    // As in Parse, the length is tested alone before it is added to anything.
    if (length >= m_body.size() || pos + length + 1 > m_body.size() || m_body[pos + length] != '\0') {
        error = "a string runs past the body";
        return false;
    }
    if (std::memchr(m_body.data() + pos, '\0', length)) {
        error = "a string holds a NUL";
        return false;
    }
    value.assign(m_body, pos, length);
    // Steps past the NUL too: for signature "is" with the text "ok", the length is at 4, the text
    // at 8, and m_read ends at 11.
    m_read = pos + length + 1;
    ++m_nextType;
    return true;
}

} // namespace Wardkeep
