/*
 * Decides, from the bytes received so far, whether they hold one complete command, need more
 * bytes, or cannot be a command. Check sends 11 11 requests to CheckSlotRequest, which uses the
 * fixed sizes of SlotRequestLength or, for the 0F code, walks the chain with SplitChain. Other
 * bytes on a slot socket go to Apdu::Parse, whose status FromApdu maps. Service requests 00, 04,
 * 06 and 07 are measured by their two-byte length. Nothing is kept between calls, so the caller
 * passes the whole buffer every time.
 */
#include "CommandFramer.h"

#include "Apdu.h"

namespace devsvc {

namespace {

// Apdu's Malformed, and any value the switch does not list, both end in Malformed.
CommandFramer::Status FromApdu(Apdu::Status status)
{
    switch (status) {
    case Apdu::Status::Complete:
        return CommandFramer::Status::Complete;
    case Apdu::Status::Incomplete:
        return CommandFramer::Status::Incomplete;
    case Apdu::Status::Malformed:
        break;
    }
    return CommandFramer::Status::Malformed;
}

CommandFramer::Status ByLength(size_t have, size_t want)
{
    if (have < want)
        return CommandFramer::Status::Incomplete;
    // More bytes than wanted is Malformed rather than Complete, so surplus bytes after one command
    // are rejected instead of being kept for a next one.
    return have == want ? CommandFramer::Status::Complete : CommandFramer::Status::Malformed;
}

CommandFramer::Status CheckSlotRequest(const Bytes& bytes)
{
    // With fewer than 3 bytes the code byte has not arrived, so the length cannot be known yet.
    if (bytes.size() < 3)
        return CommandFramer::Status::Incomplete;
    if (bytes[2] == CommandFramer::kRunIfStateCode)
        return CommandFramer::SplitChain(bytes, nullptr);
    size_t want = CommandFramer::SlotRequestLength(bytes[2]);
    if (want == 0)
        return CommandFramer::Status::Complete; // unknown code: answered as such
    return ByLength(bytes.size(), want);
}

} // namespace

size_t CommandFramer::SlotRequestLength(unsigned char code)
{
    switch (code) {
    case 0x00: // object-load word
    case 0x05: // device name
    case 0x07: // read the PIN record
    case 0x08: // PIN index
    case 0x09: // arrival time
    case 0x0A: // status time
    case 0x0E: // arrival time, status time and PIN index at once
        return 3;
    case 0x04: // 11 11 04 00: drop the slot's cache
        return 4;
    case 0x01: // PIN flags, 4 bytes
        return 7;
    case 0x0B: // authorise a child: two process ids
    case 0x0D: // ask for an authorisation: two process ids
        return 11;
    case 0x06: // save the PIN record: index, length, 32 + 16 bytes
        // This adds up to 59 bytes in all.
        return 3 + 4 + 4 + 32 + 16;
    default:
        return 0;
    }
}

CommandFramer::Status CommandFramer::SplitChain(const Bytes& bytes, std::vector<std::pair<size_t, size_t>>* parts)
{
    if (bytes.size() < kRunIfStateHead)
        return Status::Incomplete;
    // The count is the last byte of the 24-byte head (3 + 20 + 1), that is, index 23.
    const size_t count = bytes[kRunIfStateHead - 1];
    if (count == 0 || count > kMaxChain)
        return Status::Malformed;
    size_t at = kRunIfStateHead;
    for (size_t i = 0; i < count; ++i) {
        if (bytes.size() < at + 2)
            return Status::Incomplete;
        // Each length is big-endian: the bytes 01 05, for example, give 261.
        const size_t length = size_t(bytes[at]) << 8 | bytes[at + 1];
        if (bytes.size() < at + 2 + length)
            return Status::Incomplete;
        if (parts != nullptr)
            parts->emplace_back(at + 2, length);
        at += 2 + length;
    }
    // Bytes left over after the last counted command make the whole request Malformed.
    return bytes.size() == at ? Status::Complete : Status::Malformed;
}

CommandFramer::Status CommandFramer::Check(Socket socket, const Bytes& bytes)
{
    if (bytes.empty())
        return Status::Incomplete;
    if (bytes[0] == 0x11) {
        // A lone 0x11 could still begin 11 11, so more bytes are needed before choosing a path.
        if (bytes.size() < 2)
            return Status::Incomplete;
        if (bytes[1] == 0x11)
            return CheckSlotRequest(bytes);
    }
    // On a slot socket, 11 followed by anything other than 11 is parsed as a token command.
    if (socket == Socket::Slot) {
        Apdu ignored;
        return FromApdu(Apdu::Parse(bytes, ignored));
    }

    switch (bytes[0]) {
    case 0x00:
    case 0x04:
    case 0x06:
    case 0x07:
        if (bytes.size() < 3)
            return Status::Incomplete;
        // For example, 06 00 10 wants 3 + 16 = 19 bytes; 18 bytes are Incomplete and 20 are
        // Malformed.
        return ByLength(bytes.size(), 3 + (static_cast<size_t>(bytes[1]) << 8 | bytes[2]));
    default:
        // An unknown first byte is complete at once, so the handler can answer it.
        return Status::Complete;
    }
}

} // namespace devsvc
