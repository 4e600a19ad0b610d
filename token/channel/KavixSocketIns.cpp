#include "KavixSocketIns.h"

#include "ByteOrder.h"
#include "ConfigCache.h"
#include "ConnectionPool.h"
#include "Immortal.h"
#include "KavixErrors.h"
#include "SlotMap.h"
#include "StrTraits.h"
#include "SystemPaths.h"
#include "TokenTrace.h"
#include "TraceLineGroup.h"
#include "UserCacheFile.h"
#include "VYRException.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace Kavix {

namespace BE = ZEL::Helper::BigEndian;

namespace {
bool IsEventWait(const unsigned char* command, uint32_t length)
{
    return length >= 3 && command[0] == 0x04 && command[1] == 0x00 && command[2] == 0x09;
}

// 11 11 0F: the slot state (arrival time, status time, PIN record index, as
// 11 11 0E gives it) and a token command; the reply starts with the state.
constexpr uint32_t kStateSize = 20;
constexpr uint32_t kConditionHead = 3 + kStateSize; // then the number of commands
constexpr uint32_t kReplyRoom = CKavixSocketIns::kReplyBufferSize + kStateSize + 1;

void StateBytes(const SlotState& state, unsigned char* out)
{
    BE::UInt32ToBytes(uint32_t(state.arrivalTime >> 32), out);
    BE::UInt32ToBytes(uint32_t(state.arrivalTime), out + 4);
    BE::UInt32ToBytes(uint32_t(state.statusTime >> 32), out + 8);
    BE::UInt32ToBytes(uint32_t(state.statusTime), out + 12);
    BE::UInt32ToBytes(state.pinIndex, out + 16);
}

SlotState StateFrom(const unsigned char* bytes)
{
    return SlotState{true, BE::UInt64FromBytes(bytes), BE::UInt64FromBytes(bytes + 8),
                     BE::UInt32FromBytes(bytes + 16)};
}

// Slots whose service did not take 11 11 0F: this process asks first there.
struct WithoutConditionsTag;
CSlotMap<bool>& WithoutConditions() { return ZEL::Immortal<CSlotMap<bool>, WithoutConditionsTag>(); }
} // namespace

CKavixSocketIns::CKavixSocketIns()
{
    m_reply.GetBufferSetLength(int(kReplyRoom), ZEL::ZEL_BUFFER_ZEROFILL);
}

CKavixSocketIns::~CKavixSocketIns() { CloseSocket(); }

void CKavixSocketIns::Init(uint32_t slot)
{
    char base[64];
    if (slot != 0)
        ZEL::ChTraitsEx<char>::FormatNP(base, sizeof(base), "%s_%s_%d", ZEL::Paths::kVendorName,
                                        ZEL::Paths::kProductName, int(slot));
    else
        ZEL::ChTraitsEx<char>::FormatNP(base, sizeof(base), "%s_%s", ZEL::Paths::kVendorName,
                                        ZEL::Paths::kProductName);
    ZEL::ChTraitsEx<char>::FormatNP(m_socketPath, sizeof(m_socketPath), ZEL::Paths::kSocketPathFormat,
                                    ZEL::Paths::kTmpDir, base, ZEL::Paths::kSocketSuffix);
    m_slot = slot;
    m_errorNo = 0;
    m_currentFile = 0;
    m_selectedFile = 0;
    m_arrivalTime = 0;
    m_statusTime = 0;
    m_userPinStateRead = false;
    m_keptFiles = SlotState{};
    m_condition = SlotState{};
    m_socketFile = ConnectionPool::FileId{};
}

void CKavixSocketIns::UseKeptFiles(const SlotState& state) { m_keptFiles = state; }

bool CKavixSocketIns::RunNextIfState(const SlotState& state)
{
    m_condition = SlotState{};
    if (m_slot == 0 || !state.known || WithoutConditions().Get(m_slot))
        return false;
    m_condition = state;
    return true;
}

void CKavixSocketIns::ConnectSocket()
{
    m_keep = true;
    m_reused = false;
    if (m_slot != 0) {
        const int kept = ConnectionPool::Take(m_slot, m_socketPath, &m_socketFile);
        if (kept >= 0) {
            m_socket.Adopt(kept);
            m_reused = true;
            m_connectionTraced = true; // no new connection to trace
            return;
        }
    }
    int error = m_socket.Connect(m_socketPath);
    if (error == 0 && m_slot != 0)
        m_socketFile = ConnectionPool::IdOf(m_socketPath);
    if (error != 0) {
        // A slot whose socket is gone or refuses has no token behind it.
        bool absent = m_slot != 0 && (error == ENOENT || error == ECONNREFUSED);
        m_errorNo = absent ? KAVIX_ERR_TOKEN_ABSENT : KAVIX_ERR_FAILED;
        ZEL_TRACE(TokenTrace(), 5, "CKavixSocketIns ClientSetupSession Fail:%x\n", unsigned(m_errorNo));
        return;
    }
    // Traced with the first traced exchange: a polled event wait leaves no line.
    m_connectionTraced = false;
}

void CKavixSocketIns::CloseSocket()
{
    ZEL::API::memzero(m_reply.GetBuffer(), kReplyRoom);
    m_condition = SlotState{};
    if (m_slot != 0 && m_keep && m_socket.IsConnected())
        ConnectionPool::Give(m_slot, m_socket.Release(), m_socketFile);
    else
        m_socket.Close();
    m_selectedFile = 0;
    m_keep = true;
}

int64_t CKavixSocketIns::Execute(const unsigned char* command, uint32_t length)
{
    return Exchange(&command, &length, 1, nullptr);
}

int64_t CKavixSocketIns::ExecuteChain(const unsigned char* const* commands, const uint32_t* lengths, uint32_t count,
                                      uint32_t* ran)
{
    *ran = 0;
    if (count == 0 || count > kMaxChain) {
        m_errorNo = KAVIX_ERR_INVAILDPARAM;
        return -1;
    }
    if (m_condition.known)
        return Exchange(commands, lengths, count, ran);
    // Without a kept state the commands go one by one, as far as they succeed.
    int64_t status = -1;
    for (uint32_t i = 0; i < count; ++i) {
        status = Execute(commands[i], lengths[i]);
        *ran = i + 1;
        if (status != SW_SUCCESS)
            break;
    }
    return status;
}

int64_t CKavixSocketIns::Exchange(const unsigned char* const* commands, const uint32_t* lengths, uint32_t count,
                                  uint32_t* ran)
{
    m_replyLength = kReplyBufferSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (commands[i] == nullptr || lengths[i] == 0 || lengths[i] > 0xFFFF) {
            m_errorNo = KAVIX_ERR_INVAILDPARAM;
            return -1;
        }
        // Anything but a read may change the token: from here on this
        // channel reads the token itself.
        const unsigned char* command = commands[i];
        const uint32_t length = lengths[i];
        const bool read = length >= 2 && ((command[0] == 0x00 && (command[1] == 0xA4 || command[1] == 0xB0)) ||
                                          (command[0] == 0x11 && command[1] == 0x11) ||
                                          ((command[0] == 0xF0 || command[0] == 0x10) && command[1] == 0xF6));
        if (!read)
            m_keptFiles.known = false;
    }
    if (!m_socket.IsConnected()) {
        // Nothing is sent; the error number of the failed connection stays.
        if (m_errorNo == 0)
            m_errorNo = KAVIX_ERR_FAILED;
        return -1;
    }
    // Token commands may go with the state their caller decided on, in one
    // exchange: 11 11 0F, the state, their number and each with its length.
    bool conditional = m_condition.known && m_slot != 0;
    for (uint32_t i = 0; i < count; ++i)
        conditional = conditional && !(lengths[i] >= 2 && commands[i][0] == 0x11 && commands[i][1] == 0x11);
    if (!conditional && count != 1) {
        m_condition = SlotState{};
        m_errorNo = KAVIX_ERR_INVAILDPARAM;
        return -1;
    }
    const unsigned char* command = commands[0];
    uint32_t length = lengths[0];
    const bool traced = !IsEventWait(command, length);
    ZEL::CBufferT<unsigned char> wrapped;
    const unsigned char* wire = command;
    uint32_t wireLength = length;
    if (conditional) {
        uint32_t total = kConditionHead + 1;
        for (uint32_t i = 0; i < count; ++i)
            total += 2 + lengths[i];
        unsigned char* bytes = wrapped.GetBufferSetLength(int(total));
        bytes[0] = 0x11;
        bytes[1] = 0x11;
        bytes[2] = 0x0F;
        StateBytes(m_condition, bytes + 3);
        bytes[kConditionHead] = uint8_t(count);
        uint32_t at = kConditionHead + 1;
        for (uint32_t i = 0; i < count; ++i) {
            BE::UInt16ToBytes(uint16_t(lengths[i]), bytes + at);
            std::memcpy(bytes + at + 2, commands[i], lengths[i]);
            at += 2 + lengths[i];
        }
        wire = bytes;
        wireLength = total;
    }
    // The lines of an exchange go out in two writes: the entry line with the
    // commands before they are sent, the reply with the leave line after it
    // came (this group is closed after the trace's leave line).
    std::optional<ZEL::CTraceLineGroup> replyLines;
    ZEL::CTrace trace(__FILE__, __LINE__, TokenTrace());
    if (traced && !m_connectionTraced) {
        m_connectionTraced = true;
        ZEL_TRACE(TokenTrace(), 5, "Connected to %s\n", m_socketPath);
    }
    if (traced) {
        ZEL::CTraceLineGroup commandLines;
        trace.Entry(ZEL::TRACE_LEVEL_INFO, "CKavixSocketIns Execute");
        for (uint32_t i = 0; i < count; ++i)
            TraceExchange(commands[i], lengths[i], true, 0, conditional ? (i == 0 ? 1 : 2) : 0);
    }

    const size_t room = conditional ? kReplyRoom : kReplyBufferSize;
    int sent = m_socket.ClientSendData(wire, wireLength);
    size_t received = 0;
    unsigned char* reply = m_reply.GetBuffer();
    int got = sent == 0 ? m_socket.ClientRecvData(reply, room, &received) : 0;
    // A kept connection of a token that is gone answers "absent" while a new
    // one reaches the token now in the slot.
    const bool goneToken = got == 0 && received == 6 && reply[4] == 0xFF && reply[5] == 0xFF &&
                           int64_t(BE::UInt32FromBytes(reply)) == int64_t(KAVIX_ERR_TOKEN_ABSENT);
    if (m_reused && (sent != 0 || got != 0 || received == 0 || goneToken)) {
        // The service closed the kept connection while it was idle, or its
        // token left: a new connection, and the command once more.
        m_reused = false;
        m_socket.Close();
        if (m_socket.Connect(m_socketPath) == 0) {
            m_socketFile = ConnectionPool::IdOf(m_socketPath);
            if (traced)
                ZEL_TRACE(TokenTrace(), 5, "Connected to %s\n", m_socketPath);
            sent = m_socket.ClientSendData(wire, wireLength);
            received = 0;
            got = sent == 0 ? m_socket.ClientRecvData(reply, room, &received) : 0;
        }
    }
    m_reused = false;
    if (sent != 0 || got != 0)
        m_keep = false; // a connection that failed is not kept
    if (sent != 0) {
        int error = errno;
        m_condition = SlotState{};
        m_errorNo = KAVIX_ERR_FAILED;
        if (traced)
            ZEL_TRACE(TokenTrace(), 3, "ClientSendData failed!! errno:%d,%s\n", error, strerror(error));
        return sent;
    }

    if (got != 0) {
        int error = errno;
        m_condition = SlotState{};
        m_errorNo = KAVIX_ERR_FAILED;
        if (traced) {
            ZEL_TRACE(TokenTrace(), 3, "ClientRecvData failed!! errno:%d,%s\n", error, strerror(error));
            trace("Error :%x", unsigned(got));
        }
        return got;
    }
    if (conditional) {
        uint32_t done = 0;
        if (!UnwrapConditional(count, &received, &done)) {
            if (traced) {
                replyLines.emplace();
                TraceExchange(command, length, false, received, 1);
            }
            m_replyLength = 0;
            return -1;
        }
        // The reply is the last command's that ran.
        if (ran != nullptr)
            *ran = done;
        command = commands[done - 1];
        length = lengths[done - 1];
    } else if (ran != nullptr) {
        *ran = 1;
    }
    if (traced) {
        replyLines.emplace();
        TraceExchange(command, length, false, received);
    }

    if (received < 2) {
        // Not even a status word: the exchange failed.
        m_keep = false;
        m_errorNo = KAVIX_ERR_INVAILDDATA;
        m_replyLength = 0;
        return -1;
    }
    if (received == 6 && reply[4] == 0xFF && reply[5] == 0xFF) {
        m_errorNo = int64_t(BE::UInt32FromBytes(reply));
        m_replyLength = 0;
        return -1;
    }
    uint16_t status = BE::UInt16FromBytes(reply + received - 2);
    m_replyLength = uint32_t(received - 2);
    m_errorNo = KAVIX_ERR_TOKEN_STATUS + status;
    return status;
}

bool CKavixSocketIns::UnwrapConditional(uint32_t count, size_t* received, uint32_t* ran)
{
    unsigned char* reply = m_reply.GetBuffer();
    const SlotState expected = m_condition;
    m_condition = SlotState{};
    m_errorNo = KAVIX_ERR_STATE_MOVED;
    if (*received < kStateSize + 1 + 2 || (*received == 6 && reply[4] == 0xFF && reply[5] == 0xFF)) {
        // A service without such requests (or one that failed to answer
        // it): nothing ran; from now on this process asks first.
        WithoutConditions().Set(m_slot, true);
        return false;
    }
    const SlotState now = StateFrom(reply);
    ConfigCache::NoteState(m_slot, now);
    if (now.arrivalTime != expected.arrivalTime || now.statusTime != expected.statusTime ||
        now.pinIndex != expected.pinIndex)
        return false;
    const uint32_t done = reply[kStateSize];
    if (done == 0 || done > count) {
        m_errorNo = KAVIX_ERR_INVAILDDATA;
        m_keep = false;
        return false;
    }
    m_arrivalTime = now.arrivalTime;
    m_statusTime = now.statusTime;
    *ran = done;
    *received -= kStateSize + 1;
    std::memmove(reply, reply + kStateSize + 1, *received);
    return true;
}

void CKavixSocketIns::TraceExchange(const unsigned char* command, uint32_t length, bool sent, size_t received,
                                    int conditional) const
{
    ZEL::CTrace trace(__FILE__, __LINE__, TokenTrace());
    const uint32_t level = ZEL::TRACE_LEVEL_INFO;
    char label[160];
    // A command that went with a kept state (11 11 0F) shows the state and
    // then the command itself.
    char condition[80] = "";
    if (conditional == 1)
        ZEL::ChTraitsEx<char>::FormatNP(condition, sizeof(condition), " (11 11 0F if state %016llX %016llX %08X)",
                                        static_cast<unsigned long long>(m_condition.arrivalTime),
                                        static_cast<unsigned long long>(m_condition.statusTime),
                                        unsigned(m_condition.pinIndex));
    else if (conditional == 2)
        ZEL::ChTraitsEx<char>::FormatNP(condition, sizeof(condition), " (11 11 0F, then)");
    const bool blockData = length >= 2 && command[0] == 0x00 && (command[1] == 0xB0 || command[1] == 0xD6);
    const bool secret = IsSensitiveCommand(command, length) || (blockData && m_currentFile == FILE_PRIVATE_BLOCKS);
    if (sent) {
        if (secret) {
            ZEL::ChTraitsEx<char>::FormatNP(label, sizeof(label), "Send Data to Slot id :%d%s (header of %u bytes)",
                                            int(m_slot), condition, length);
            // APDU header CLA INS P1 P2; service requests 11 11 xx have three bytes.
            uint32_t header = (command[0] == 0x11) ? 3 : 4;
            trace.WriteHex(level, label, command, int(length < header ? length : header));
        } else {
            ZEL::ChTraitsEx<char>::FormatNP(label, sizeof(label), "Send Data to Slot id :%d%s", int(m_slot),
                                            condition);
            trace.WriteHex(level, label, command, int(length));
        }
        return;
    }
    const unsigned char* reply = m_reply.GetData();
    if (conditional) {
        // Not run: the state the service gave (or its refusal); nothing of the command.
        ZEL::ChTraitsEx<char>::FormatNP(label, sizeof(label), "Recv Data From Slot id :%d (11 11 0F not run)",
                                        int(m_slot));
        trace.WriteHex(level, label, reply, int(received));
        return;
    }
    // Signatures, deciphered data and random bytes are no one's business in
    // a log: their length and status word only.
    const bool withheld = secret || IsReplyWithheld(command, length);
    if (withheld && received >= 2) {
        ZEL::ChTraitsEx<char>::FormatNP(label, sizeof(label), "Recv Data From Slot id :%d (status of %u bytes)",
                                        int(m_slot), unsigned(received));
        trace.WriteHex(level, label, reply + received - 2, 2);
    } else if (!withheld) {
        ZEL::ChTraitsEx<char>::FormatNP(label, sizeof(label), "Recv Data From Slot id :%d", int(m_slot));
        trace.WriteHex(level, label, reply, int(received));
    }
}

bool CKavixSocketIns::GetData(unsigned char* destination, uint32_t offset, uint32_t count) const
{
    if (uint64_t(offset) + count > m_replyLength || m_replyLength > kReplyBufferSize)
        return false;
    if (count != 0) {
        if (destination == nullptr)
            return false;
        std::memcpy(destination, m_reply.GetData() + offset, count);
    }
    return true;
}

void CKavixSocketIns::GetAllData(unsigned char* destination, uint32_t* length) const
{
    uint32_t size = m_replyLength <= kReplyBufferSize ? m_replyLength : 0;
    if (destination != nullptr && size != 0)
        std::memcpy(destination, m_reply.GetData(), size);
    if (length != nullptr)
        *length = size;
}

int64_t CKavixSocketIns::Run(const unsigned char* command, uint32_t length)
{
    return Execute(command, length) == SW_SUCCESS ? 0 : m_errorNo;
}

void CKavixSocketIns::RunOrThrow(const unsigned char* command, uint32_t length, const char* name)
{
    if (Execute(command, length) != SW_SUCCESS)
        throw CVYRException(m_errorNo, name, __FILE__, name, __LINE__);
}

int64_t CKavixSocketIns::SelectICFile(uint8_t p2, uint16_t file)
{
    unsigned char command[7] = {0x00, 0xA4, 0x00, p2, 0x02, 0, 0};
    BE::UInt16ToBytes(file, command + 5);
    // Whatever the answer, the token's current file is no longer known to be
    // the old one: from here on this one counts.
    m_currentFile = file;
    m_selectedFile = 0;
    return Execute(command, sizeof(command));
}

void CKavixSocketIns::Kavix_SelectPath(uint16_t file)
{
    // The token keeps its current file between the commands of a connection:
    // selecting it again would only cost a command.
    if (m_selectedFile == file && file != 0)
        return;
    m_selectedFile = 0;
    if (SelectICFile(0, file) != SW_SUCCESS)
        KAVIX_THROW(m_errorNo, "Kavix_SelectPath");
    m_selectedFile = file;
}

int64_t CKavixSocketIns::Kavix_ReadBin(uint16_t file, uint32_t offset, uint32_t length, unsigned char* out)
{
    if ((out == nullptr && length != 0) || uint64_t(offset) + length > 0x10000)
        return KAVIX_ERR_INVAILDPARAM;
    // The directory and the public blocks another process read under the
    // same times (never the private blocks).
    const bool keptFile = m_keptFiles.known && (file == FILE_DIRECTORY || file == FILE_PUBLIC_BLOCKS);
    if (keptFile && UserCacheFile::Load(m_slot, m_keptFiles, UserCacheFile::Kind::FileRange, file, offset, length,
                                        out))
        return 0;
    const int64_t result = ReadFromToken(file, offset, length, out);
    if (result == 0 && keptFile && m_keptFiles.known)
        UserCacheFile::Store(m_slot, m_keptFiles, UserCacheFile::Kind::FileRange, file, offset, out, length);
    return result;
}

int64_t CKavixSocketIns::ReadFromToken(uint16_t file, uint32_t offset, uint32_t length, unsigned char* out)
{
    if (file != 0)
        Kavix_SelectPath(file);
    uint32_t done = 0;
    while (done < length) {
        uint32_t chunk = length - done < kMaxReadChunk ? length - done : kMaxReadChunk;
        uint32_t at = offset + done;
        unsigned char command[7] = {0x00, 0xB0, uint8_t(at >> 8), uint8_t(at), 0, 0, 0};
        uint32_t size = 5;
        if (chunk <= 255) {
            command[4] = uint8_t(chunk);
        } else {
            BE::UInt16ToBytes(uint16_t(chunk), command + 5);
            size = 7;
        }
        if (Execute(command, size) != SW_SUCCESS)
            return m_errorNo;
        if (GetLength() != chunk || !GetData(out + done, chunk))
            return KAVIX_ERR_INVAILDDATA; // not the bytes asked for
        done += chunk;
    }
    return 0;
}

void CKavixSocketIns::Kavix_UpdateBin(uint16_t file, uint32_t offset, uint32_t length, const unsigned char* data)
{
    if ((data == nullptr && length != 0) || uint64_t(offset) + length > 0x10000)
        KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
    if (file != 0)
        Kavix_SelectPath(file);
    ZEL::CBufferT<unsigned char> command;
    uint32_t done = 0;
    while (done < length) {
        uint32_t chunk = length - done < kMaxUpdateChunk ? length - done : kMaxUpdateChunk;
        uint32_t at = offset + done;
        unsigned char* bytes = command.GetBufferSetLength(int(chunk + 7));
        bytes[0] = 0x00;
        bytes[1] = 0xD6;
        bytes[2] = uint8_t(at >> 8);
        bytes[3] = uint8_t(at);
        uint32_t head = 5;
        if (chunk <= 255) {
            bytes[4] = uint8_t(chunk);
        } else {
            bytes[4] = 0;
            BE::UInt16ToBytes(uint16_t(chunk), bytes + 5);
            head = 7;
        }
        std::memcpy(bytes + head, data + done, chunk);
        if (Execute(bytes, head + chunk) != SW_SUCCESS)
            KAVIX_THROW(m_errorNo, "Kavix_UpdateBin");
        done += chunk;
    }
}

int64_t CKavixSocketIns::CleanCacheInServer()
{
    static const unsigned char command[] = {0x11, 0x11, 0x04, 0x00};
    return Run(command, sizeof(command));
}

} // namespace Kavix
