// Random bytes from the token (KavixT_GetRandBytes): GET CHALLENGE
// (00 84 00 00 Le) repeated until the caller's buffer is full.
//
// A token command costs milliseconds on a USB token, so each GET CHALLENGE
// asks for up to 128 bytes (ISO/IEC 7816-4 lets Le name any length). A token
// that gives challenges of 8 bytes only answers 6700 (wrong length) or 6Cxx
// (right length xx) to that; from then on this process asks it for 8 bytes at
// a time, as such tokens expect. The bytes are never traced: the channel
// writes their length and the status word only.
#include "ExportGuard.h"
#include "Immortal.h"
#include "KavixErrors.h"
#include "KavixSocketIns.h"
#include "KavixToken.h"
#include "SlotMap.h"
#include "TokenTrace.h"

using namespace Kavix;

namespace {

constexpr uint32_t kLongestPiece = 128;
constexpr uint32_t kShortPiece = 8;
constexpr int64_t kWrongLength = 0x6700;
constexpr int64_t kRightLengthIs = 0x6C00; // 6Cxx: "ask again with Le xx"

// Slots whose token gives 8-byte challenges only (true), for this process.
struct ShortChallengesTag {}; // Immortal keeps one object per type and tag
CSlotMap<bool>& ShortChallengesOnly() { return ZEL::Immortal<CSlotMap<bool>, ShortChallengesTag>(); }

bool RefusesLength(int64_t status) { return status == kWrongLength || (status & 0xFF00) == kRightLengthIs; }

} // namespace

extern "C" ZEL_EXPORT int64_t KavixT_GetRandBytes(uint32_t slot, unsigned char* buffer, uint32_t length)
{
    KAVIX_EXPORT_BODY("KavixT_GetRandBytes", {
        if (buffer == nullptr && length != 0)
            KAVIX_THROW(KAVIX_ERR_INVAILDPARAM, "KAVIX_ERR_INVAILDPARAM");
        CKavixSocketIns channel;
        CSlotAutoConnectAndLock scope(channel, slot);
        bool shortOnly = ShortChallengesOnly().Get(slot);
        for (uint32_t done = 0; done < length;) {
            const uint32_t left = length - done;
            const uint32_t piece = shortOnly ? kShortPiece : (left < kLongestPiece ? left : kLongestPiece);
            const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, uint8_t(piece)};
            const int64_t status = channel.Execute(command, sizeof(command));
            if (status != SW_SUCCESS && !shortOnly && piece != kShortPiece && RefusesLength(status)) {
                shortOnly = true;
                ShortChallengesOnly().Set(slot, true);
                continue;
            }
            if (status != SW_SUCCESS)
                KAVIX_THROW(channel.GetErrNo(), "Kavix_GetRandom");
            const uint32_t take = left < piece ? left : piece;
            if (channel.GetLength() < take || !channel.GetData(buffer + done, take))
                KAVIX_THROW(KAVIX_ERR_INVAILDDATA, "Kavix_GetRandom");
            done += take;
        }
        return 0;
    });
}
