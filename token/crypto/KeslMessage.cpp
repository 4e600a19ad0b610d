// Transaction-data message parsers. Every position and length is computed in
// 64 bits; a head is read only after checking that it lies inside the
// message, and a value only after checking that its length fits in what
// remains.
#include "KeslMessage.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// A cursor over the message that refuses to move past its end.
class Reader {
public:
    Reader(const unsigned char* data, uint64_t length) : m_data(data), m_length(length) {}

    uint64_t Position() const { return m_pos; }
    uint64_t Remaining() const { return m_length - m_pos; }
    const unsigned char* Here() const { return m_data + m_pos; }

    bool Skip(uint64_t count)
    {
        if (count > Remaining())
            return false;
        m_pos += count;
        return true;
    }

    // Binary head: tag, four reserved bytes, big-endian 32-bit length.
    bool BinaryHead(unsigned char tag, uint64_t& valueLength)
    {
        if (Remaining() < Drem::kKeslBinaryHead || Here()[0] != tag)
            return false;
        const unsigned char* p = Here() + 5;
        valueLength = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | uint64_t(p[3]);
        m_pos += Drem::kKeslBinaryHead;
        return true;
    }

    // Text head: two-digit tag, ten decimal digits of length.
    bool TextHead(const char* tag, uint64_t& valueLength)
    {
        if (Remaining() < Drem::kKeslTextHead || Here()[0] != tag[0] || Here()[1] != tag[1])
            return false;
        uint64_t value = 0;
        for (int i = 2; i < 12; ++i) {
            const unsigned char c = Here()[i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + uint64_t(c - '0'); // at most 9 999 999 999
        }
        valueLength = value;
        m_pos += Drem::kKeslTextHead;
        return true;
    }

private:
    const unsigned char* m_data;
    uint64_t m_length;
    uint64_t m_pos = 0;
};

struct Split {
    uint64_t value21Start = 0;
    uint64_t length21 = 0;
    uint64_t element22Start = 0;
    uint64_t size22 = 0;
};

bool ParseBinary(const unsigned char* message, uint64_t length, Split& split)
{
    Reader r(message, length);
    uint64_t outer = 0, len21 = 0, len22 = 0, len23 = 0;
    if (!r.BinaryHead(0x11, outer) || length != outer + Drem::kKeslBinaryHead)
        return false;
    if (!r.BinaryHead(0x21, len21))
        return false;
    split.value21Start = r.Position();
    if (!r.Skip(len21) || !r.BinaryHead(0x23, len23) || !r.Skip(len23))
        return false;
    split.element22Start = r.Position();
    if (!r.BinaryHead(0x22, len22) || !r.Skip(len22))
        return false;
    if (outer != len21 + len22 + len23 + 3 * Drem::kKeslBinaryHead)
        return false;
    split.length21 = len21;
    split.size22 = len22 + Drem::kKeslBinaryHead;
    return true;
}

bool ParseText(const unsigned char* message, uint64_t length, Split& split)
{
    if (length < 4 * Drem::kKeslTextHead)
        return false;
    Reader r(message, length);
    uint64_t outer = 0, len21 = 0, len22 = 0, len23 = 0;
    if (!r.TextHead("11", outer) || length != outer + Drem::kKeslTextHead)
        return false;
    if (!r.TextHead("21", len21))
        return false;
    split.value21Start = r.Position();
    if (!r.Skip(len21))
        return false;
    split.element22Start = r.Position();
    if (!r.TextHead("22", len22) || !r.Skip(len22))
        return false;
    if (!r.TextHead("23", len23) || !r.Skip(len23))
        return false;
    if (outer != len21 + len22 + len23 + 3 * Drem::kKeslTextHead)
        return false;
    split.length21 = len21;
    split.size22 = len22 + Drem::kKeslTextHead;
    return true;
}

template <typename T> void Put(T* out, T value)
{
    if (out != nullptr)
        *out = value;
}

} // namespace

namespace Drem {

int KESLTransDataParse(int form, const unsigned char* message, size_t length, int* kind, unsigned char** value21,
                       size_t* length21, unsigned char** element22, size_t* size22, size_t* offset22)
{
    Put(kind, int(kKeslRefused));
    Put<unsigned char*>(value21, nullptr);
    Put<unsigned char*>(element22, nullptr);
    Put<size_t>(length21, 0);
    Put<size_t>(size22, 0);
    Put<size_t>(offset22, 0);
    if (message == nullptr)
        return 0;

    const bool binary = form == 1;
    Split split;
    if (!(binary ? ParseBinary(message, length, split) : ParseText(message, length, split)))
        return 0;

    unsigned char* copy21 = nullptr;
    unsigned char* copy22 = nullptr;
    if (value21 != nullptr) {
        copy21 = new (std::nothrow) unsigned char[split.length21 + 2]();
        if (copy21 == nullptr)
            return 0;
        std::memcpy(copy21, message + split.value21Start, split.length21);
    }
    if (element22 != nullptr) {
        copy22 = new (std::nothrow) unsigned char[split.size22];
        if (copy22 == nullptr) {
            delete[] copy21;
            return 0;
        }
        std::memcpy(copy22, message + split.element22Start, split.size22);
    }
    Put(kind, int(binary ? kKeslBinary : kKeslText));
    Put(value21, copy21);
    Put(element22, copy22);
    Put(length21, size_t(split.length21));
    Put(size22, size_t(split.size22));
    Put(offset22, binary ? size_t(split.element22Start) : size_t(0));
    return 1;
}

} // namespace Drem

int ParseTLV_KESL(const unsigned char* message, size_t length, const unsigned char** whole, size_t* wholeLength,
                  const unsigned char** value22, size_t* length22)
{
    Put<const unsigned char*>(whole, nullptr);
    Put<const unsigned char*>(value22, nullptr);
    Put<size_t>(wholeLength, 0);
    Put<size_t>(length22, 0);
    if (message == nullptr)
        return 0;

    Reader r(message, length);
    uint64_t len21 = 0, len22 = 0;
    if (!r.Skip(Drem::kKeslTextHead) || !r.TextHead("21", len21) || !r.Skip(len21))
        return 0;
    if (!r.TextHead("22", len22) || len22 > r.Remaining())
        return 0;
    Put(whole, message);
    Put(wholeLength, length);
    Put(value22, r.Here());
    Put(length22, size_t(len22));
    return 1;
}
