#pragma once
// D-Bus messages as a tray might send them, written byte by byte here and
// not by the host's own writer: for the stand-in trays and the reader's
// tests.
#include <cstdint>
#include <string>
#include <vector>

namespace WardkeepTest {

class CWireBytes {
public:
    explicit CWireBytes(bool bigEndian = false) : m_big(bigEndian) {}
    void Byte(std::uint8_t b) { m_bytes += static_cast<char>(b); }
    void Pad(std::size_t to) { m_bytes.resize((m_bytes.size() + to - 1) / to * to, '\0'); }
    void U32(std::uint32_t v)
    {
        Pad(4);
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<std::uint8_t>(v >> (m_big ? 24 - 8 * i : 8 * i)));
    }
    void Str(const std::string& s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        m_bytes += s;
        Byte(0);
    }
    void Sig(const std::string& s)
    {
        Byte(static_cast<std::uint8_t>(s.size()));
        m_bytes += s;
        Byte(0);
    }
    std::string& Bytes() { return m_bytes; }

private:
    bool m_big;
    std::string m_bytes;
};

// One header field: a text ('s', 'o', 'g') or a uint32 ('u').
struct CWireField {
    std::uint8_t code;
    char type;
    std::string text;
    std::uint32_t number = 0;
};

// A whole message. `body` is written as given; `claimedBody`, when set, is
// the body length its header states instead of the real one.
inline std::string WireMessage(std::uint8_t type, std::uint32_t serial, const std::vector<CWireField>& fields,
                               const std::string& body, bool bigEndian = false, long long claimedBody = -1)
{
    CWireBytes fieldBytes(bigEndian);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Aligned as within the whole message, whose fields start at 16.
        if (i)
            fieldBytes.Pad(8);
        const CWireField& f = fields[i];
        fieldBytes.Byte(f.code);
        fieldBytes.Sig(std::string(1, f.type));
        if (f.type == 'u')
            fieldBytes.U32(f.number);
        else if (f.type == 'g')
            fieldBytes.Sig(f.text);
        else
            fieldBytes.Str(f.text);
    }
    CWireBytes out(bigEndian);
    out.Byte(bigEndian ? 'B' : 'l');
    out.Byte(type);
    out.Byte(0);
    out.Byte(1);
    out.U32(claimedBody >= 0 ? static_cast<std::uint32_t>(claimedBody) : static_cast<std::uint32_t>(body.size()));
    out.U32(serial);
    out.U32(static_cast<std::uint32_t>(fieldBytes.Bytes().size()));
    out.Bytes() += fieldBytes.Bytes();
    out.Pad(8);
    out.Bytes() += body;
    return out.Bytes();
}

// The reply (result, answer) to the call `replySerial`.
inline std::string WireReturn(std::uint32_t replySerial, std::int32_t result, const std::string& answer,
                              bool bigEndian = false)
{
    CWireBytes body(bigEndian);
    body.U32(static_cast<std::uint32_t>(result));
    body.Str(answer);
    return WireMessage(2, 100, {{5, 'u', "", replySerial}, {8, 'g', "is"}}, body.Bytes(), bigEndian);
}

// A signal without arguments.
inline std::string WireSignal(std::uint32_t serial)
{
    return WireMessage(4, serial, {{1, 'o', "/SysTrayAppComm"}, {2, 's', "Wardline.SysTrayAppComm"},
                                   {3, 's', "Noise"}},
                       "");
}

} // namespace WardkeepTest
