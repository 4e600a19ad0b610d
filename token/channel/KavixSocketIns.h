// CKavixSocketIns: the channel of one exported call to the device service.
//
// It names the socket of a slot (0 is the service itself), sends one command
// per exchange and keeps the reply and the status word. Commands are raw
// bytes: token APDUs or the service's own requests.
#pragma once

#include "Buffer.h"
#include "ClientSocket.h"
#include "ConfigCache.h"
#include "ConnectionPool.h"
#include "DeviceConfig.h"

#include <cstdint>

namespace Kavix {

struct PinRecord;

class CKavixSocketIns {
public:
    static constexpr uint32_t kReplyBufferSize = 16384;
    // The largest READ BINARY chunk whose reply still fits beside its status word.
    static constexpr uint32_t kMaxReadChunk = kReplyBufferSize - 2;
    // The largest UPDATE BINARY chunk: with its 7-byte header the command
    // stays within the token's 8192-byte command buffer.
    static constexpr uint32_t kMaxUpdateChunk = 8185;

    CKavixSocketIns();
    ~CKavixSocketIns();
    CKavixSocketIns(const CKavixSocketIns&) = delete;
    CKavixSocketIns& operator=(const CKavixSocketIns&) = delete;

    void Init(uint32_t slot);
    // Connects to the slot's socket, or takes the slot's kept connection.
    void ConnectSocket();
    // Keeps the connection for the slot's next call when everything on it
    // went well, else closes it.
    void CloseSocket();
    // The connection leaves this process (handed to the PIN pad daemon):
    // it is closed at the end, never kept.
    void DoNotKeep() { m_keep = false; }

    // Sends one command and receives its reply. Returns the status word, or
    // a negative value for a transport failure or a service error; the error
    // number is set in every case (0xE0E00000 plus the status word, the
    // service's code, or a transport failure code).
    int64_t Execute(const unsigned char* command, uint32_t length);

    // Copies count reply bytes from offset when they lie within the reply;
    // copies nothing and returns false otherwise.
    bool GetData(unsigned char* destination, uint32_t offset, uint32_t count) const;
    bool GetData(unsigned char* destination, uint32_t count) const { return GetData(destination, 0, count); }
    // Copies the whole reply (without status word); *length gets its size.
    void GetAllData(unsigned char* destination, uint32_t* length) const;
    uint32_t GetLength() const { return m_replyLength; }
    const unsigned char* GetData() const { return m_reply.GetData(); }
    int64_t GetErrNo() const { return m_errorNo; }
    uint32_t GetSlotID() const { return m_slot; }
    uint32_t GetSocketID() const { return m_socket.GetClientId(); }
    const char* GetSocketPath() const { return m_socketPath; }
    // The token's arrival time as the service told it on this connection (0:
    // not asked). While it stays the same, the token's public key 0x1B read
    // once is used again.
    void SetArrivalTime(uint64_t time) { m_arrivalTime = time; }
    // The token's status time as the service told it on this connection (0: not asked).
    void SetStatusTime(uint64_t time) { m_statusTime = time; }
    // For a call that only reads: reads of the object directory and the
    // public object blocks may come from (and go to) the user's cache file
    // kept under this state, until the channel sends anything but a read.
    void UseKeptFiles(const SlotState& state);
    // The next token command goes with the slot state the caller decided on
    // (service request 11 11 0F): the service runs it only while the slot is
    // still in that state, so the check before an operation costs no exchange
    // of its own. When the state moved, or the service does not take such
    // requests, the command is not run and Execute fails with
    // KAVIX_ERR_STATE_MOVED (the state the service gave is then this
    // process's latest, see ConfigCache::LookupLatest). False, and no
    // condition, for a slot whose service did not take them before.
    bool RunNextIfState(const SlotState& state);
    // Token commands in a row, each only when the one before answered
    // 90 00: under a kept state (RunNextIfState) all in one exchange, else
    // one by one. Returns what Execute returns for the last one that ran
    // (*ran: how many ran; 0 when none did). At most kMaxChain commands.
    static constexpr uint32_t kMaxChain = 4;
    int64_t ExecuteChain(const unsigned char* const* commands, const uint32_t* lengths, uint32_t count,
                         uint32_t* ran);

    // File commands on the slot's token.
    int64_t SelectICFile(uint8_t p2, uint16_t file);
    void Kavix_SelectPath(uint16_t file);
    int64_t Kavix_ReadBin(uint16_t file, uint32_t offset, uint32_t length, unsigned char* out);
    void Kavix_UpdateBin(uint16_t file, uint32_t offset, uint32_t length, const unsigned char* data);
    int64_t CleanCacheInServer();

    // PIN and login (KavixSocketInsPin.cpp). Results are status words (0x9000
    // success) unless said otherwise.
    // Encrypts data (followed by a fresh 8-byte challenge when asked) with the
    // token's RSA key and PKCS#1 v1.5; *outLength in: room of out.
    int64_t RSA_PubkeyEnc(uint8_t key, const unsigned char* data, uint32_t length, bool withChallenge,
                          unsigned char* out, uint32_t* outLength);
    // Verifies the user PIN protected with the token's key; on 9001 runs the
    // button confirmation. Returns 0x9000, a status word, or a failure code.
    int64_t VerifyUserPinRSA(const _S_DEV_CONFIG* config, const unsigned char* pin, uint32_t length);
    // EXTERNAL AUTHENTICATE with a 3DES cryptogram of the challenge under the
    // key (at most 16 bytes; shorter keys are padded with 5A).
    int64_t VerifyKey(uint8_t reference, const unsigned char* key, uint32_t length);
    int64_t VerifySoPin(const unsigned char* pin, uint32_t length) { return VerifyKey(0, pin, length); }
    // 0 or a system error code.
    int64_t Kavix_VerifyPin(const _S_DEV_CONFIG* config, uint32_t userType, const unsigned char* pin,
                            uint32_t length);
    // Lets the PIN pad daemon run the PIN entry and the login; its result.
    int64_t Kavix_VerifyPinEx(uint8_t tries);
    // Service requests of the PIN record and the process authorisations: 0 or the error number.
    int64_t Kavix_AppendAuthorPid(const unsigned char childBigEndian[4]);
    int64_t Kavix_QueryAuthorPid();
    int64_t Kavix_SavePinToServer(const PinRecord& record);
    int64_t Kavix_GetPinFromServer(PinRecord* record);
    int64_t Kavix_GetRemovePinIndexFromServer(uint32_t* index);
    int64_t Kavix_GetDeviceArrivalTime(uint64_t* time);
    int64_t SetPinFlags(uint32_t flags);
    // The user PIN's tries left (byte 2 of its state): 0 or the error number.
    int64_t ReadUserPinTries(uint8_t* tries);
    // The 4-byte user PIN state the token gave last on this channel; false
    // when none was read since Init.
    bool LastUserPinState(unsigned char out[4]) const;

    // PIN change, initialisation and unlock (PinChange.cpp, SoPinChange.cpp,
    // TokenInit.cpp, UnlockKey.cpp). Results are status words unless said
    // otherwise.
    // Changes (or sets) the user PIN: RSA cipher text of old, 00, new and a
    // challenge; on 9001 the button confirmation of the given kind. Returns
    // 0x9000, a status word, 0xE0E0xxxx after the button, or a failure code.
    int64_t Kavix_ChangeUserPin(const unsigned char* oldPin, uint32_t oldLength, const unsigned char* newPin,
                                uint32_t newLength, uint32_t confirmKind);
    // Changes the SO PIN (both at most 16 bytes) under triple DES with a
    // retail MAC over a 4-byte challenge.
    int64_t Kavix_ChangeSoPin(const unsigned char* oldPin, uint32_t oldLength, const unsigned char* newPin,
                              uint32_t newLength);
    // Takes a fresh challenge of size 4 or 8 into out: 0x9000 or the status word.
    int64_t GetChallenge(uint8_t size, unsigned char* out);
    // CRC-16 (reflected polynomial 0xA001, initial value 0, no final XOR);
    // out, when given, gets it high byte first.
    static uint16_t CalcCRC16(const unsigned char* data, uint32_t length, unsigned char* out = nullptr);

    // Sends a command and returns 0 on 0x9000, else the error number.
    int64_t Run(const unsigned char* command, uint32_t length);
    // Sends a command and throws CVYRException(error number, name) unless 0x9000.
    void RunOrThrow(const unsigned char* command, uint32_t length, const char* name);

    // Sends head (CLA INS P1 P2) with plain RSA-encrypted under the token's
    // key 0x1B together with a fresh challenge. Returns the status word, or
    // the error code of a failed encryption.
    int64_t SendPinProtected(const unsigned char (&head)[4], const unsigned char* plain, uint32_t length);
    // The same; on 9001 the user confirms on the token (kind, tries). The
    // token checks the PIN only then, so the tries read after the button
    // tell the outcome: none left 0xE0E06983, fewer than tries 0xE0E063C0
    // plus the tries, else 9000.
    int64_t SendProtectedPinCommand(const unsigned char (&head)[4], const unsigned char* plain, uint32_t length,
                                    uint32_t confirmKind, uint8_t tries);

private:
    // conditional: 1 for the first command under a kept state, 2 for one
    // that follows it in the same exchange.
    void TraceExchange(const unsigned char* command, uint32_t length, bool sent, size_t received,
                       int conditional = 0) const;
    // One exchange: a command, or count commands under the kept state.
    int64_t Exchange(const unsigned char* const* commands, const uint32_t* lengths, uint32_t count, uint32_t* ran);
    // After the reply to 11 11 0F: true when commands ran (*ran of them; the
    // last one's reply is then moved to the front of the buffer); false with
    // the error number set.
    bool UnwrapConditional(uint32_t count, size_t* received, uint32_t* ran);
    // Kavix_ReadBin from the token itself.
    int64_t ReadFromToken(uint16_t file, uint32_t offset, uint32_t length, unsigned char* out);

    ClientSocket m_socket;
    ConnectionPool::FileId m_socketFile; // the socket file the connection was made to
    // The file last selected on this connection (0: none); reads and writes
    // of the private object blocks are traced without their data.
    uint16_t m_currentFile = 0;
    // The file the token confirmed selected on this connection (0: none known).
    uint16_t m_selectedFile = 0;
    uint64_t m_arrivalTime = 0;
    uint64_t m_statusTime = 0;
    unsigned char m_userPinState[4] = {};
    bool m_userPinStateRead = false;
    SlotState m_keptFiles;   // known: reads may use the user's cache file
    SlotState m_condition;   // known: the next token command runs only in this state
    bool m_connectionTraced = true;
    bool m_keep = true;        // the connection may be kept after the call
    bool m_reused = false;     // the connection is a kept one, not yet used in this call // false from a connection until its first traced exchange
    uint32_t m_replyLength = kReplyBufferSize;
    uint32_t m_slot = 0;
    int64_t m_errorNo = 0;
    char m_socketPath[1024] = {};
    ZEL::CBufferT<unsigned char> m_reply;
};

// The connection scope of one exported call: Init and connect on entry,
// close on leaving.
class CSlotAutoConnectAndLock {
public:
    CSlotAutoConnectAndLock(CKavixSocketIns& channel, uint32_t slot) : m_channel(channel)
    {
        m_channel.Init(slot);
        m_channel.ConnectSocket();
    }
    ~CSlotAutoConnectAndLock() { m_channel.CloseSocket(); }
    CSlotAutoConnectAndLock(const CSlotAutoConnectAndLock&) = delete;
    CSlotAutoConnectAndLock& operator=(const CSlotAutoConnectAndLock&) = delete;

private:
    CKavixSocketIns& m_channel;
};

// Whether a command carries secrets (PINs, keys, cryptograms, plain text of a
// decryption): such commands are traced with their header, length and status
// word only.
bool IsSensitiveCommand(const unsigned char* command, uint32_t length);
// Whether a command's reply is traced with its length and status word only:
// the sensitive commands, and the security operations (E0 2A: signatures,
// deciphering), whose replies are results the caller alone should see.
bool IsReplyWithheld(const unsigned char* command, uint32_t length);

} // namespace Kavix
