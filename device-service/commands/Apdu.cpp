#include "Apdu.h"

namespace devsvc {

namespace {

uint32_t Be16(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}

} // namespace

Apdu::Status Apdu::Parse(const unsigned char* bytes, size_t length, Apdu& command)
{
    if (length < 4)
        return Status::Incomplete;
    if (length > kMaxLength)
        return Status::Malformed;

    Apdu c;
    c.cla = bytes[0];
    c.ins = bytes[1];
    c.p1 = bytes[2];
    c.p2 = bytes[3];

    if (length == 4) {
        command = std::move(c);
        return Status::Complete;
    }
    if (length == 5) {
        c.hasLe = true;
        c.leIsMaximum = bytes[4] == 0;
        c.ne = c.leIsMaximum ? 256 : bytes[4];
        command = std::move(c);
        return Status::Complete;
    }

    if (bytes[4] != 0) {
        // Short form: Lc in one byte.
        size_t lc = bytes[4];
        if (length < 5 + lc)
            return Status::Incomplete;
        if (length > 6 + lc)
            return Status::Malformed;
        c.hasData = true;
        c.data.assign(bytes + 5, bytes + 5 + lc);
        if (length == 6 + lc) {
            c.hasLe = true;
            c.leIsMaximum = bytes[5 + lc] == 0;
            c.ne = c.leIsMaximum ? 256 : bytes[5 + lc];
        }
        command = std::move(c);
        return Status::Complete;
    }

    // Extended form: a zero byte, then two bytes of Lc or Le.
    if (length < 7)
        return Status::Incomplete;
    c.extended = true;
    if (length == 7) {
        c.hasLe = true;
        uint32_t le = Be16(bytes + 5);
        c.leIsMaximum = le == 0;
        c.ne = c.leIsMaximum ? 65536 : le;
        command = std::move(c);
        return Status::Complete;
    }
    size_t lc = Be16(bytes + 5);
    if (lc == 0)
        return Status::Malformed;
    if (length < 7 + lc || length == 8 + lc)
        return Status::Incomplete; // data still coming, or one byte of Le still missing
    if (length > 9 + lc)
        return Status::Malformed;
    c.hasData = true;
    c.data.assign(bytes + 7, bytes + 7 + lc);
    if (length == 9 + lc) {
        c.hasLe = true;
        uint32_t le = Be16(bytes + 7 + lc);
        c.leIsMaximum = le == 0;
        c.ne = c.leIsMaximum ? 65536 : le;
    }
    command = std::move(c);
    return Status::Complete;
}

} // namespace devsvc
