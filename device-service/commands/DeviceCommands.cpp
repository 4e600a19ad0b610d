#include "DeviceCommands.h"

#include "Apdu.h"
#include "ButtonWait.h"
#include "CommandTable.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenKey.h"
#include "TokenProfile.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <algorithm>

namespace devsvc {

namespace {

const Bytes kKeyTypeQuery{0xDF, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};

unsigned char KeyType(const std::string& pem)
{
    auto key = TokenKey::FromPem(pem);
    if (!key)
        return 0x00;
    if (key->GetKind() == TokenKey::Kind::Sm2)
        return 0x03;
    return key->Bits() <= 1024 ? 0x01 : 0x02;
}

Bytes InfoBlock(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (c.hasData || !c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    const Bytes& info = token.State().info;
    size_t n = std::min<size_t>(info.size(), c.ne);
    return Reply::Status(Sw::kOk, Bytes(info.begin(), info.begin() + n));
}

Bytes PinState(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (c.hasData || !c.hasLe || (!c.leIsMaximum && c.ne != 4))
        return Reply::Status(Sw::kWrongLength);
    const TokenState::Pin& pin = c.p2 == 0x10 ? token.State().userPin : token.State().soPin;
    return Reply::Status(Sw::kOk, pin.StateBytes());
}

Bytes KeyTypes(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data != kKeyTypeQuery)
        return Reply::Status(c.hasData ? Sw::kWrongData : Sw::kWrongLength);
    TokenState& state = token.State();
    auto options = state.files.find(TokenProfile::kOptionsFile);
    unsigned slots = options != state.files.end() && options->second.size() > 8 ? options->second[8] : 16;
    slots = std::min(slots, 16u);
    Bytes blob{'K', 'T', 0x01, static_cast<unsigned char>(slots)};
    auto device = state.keys.find(TokenState::kDeviceKeyId);
    blob.push_back(device == state.keys.end() ? 0x00 : KeyType(device->second));
    for (unsigned slot = 1; slot <= slots; ++slot) {
        auto key = state.keys.find(static_cast<unsigned char>(slot));
        blob.push_back(key == state.keys.end() ? 0x00 : KeyType(key->second));
    }
    return Reply::Status(Sw::kOk, blob);
}

Bytes DeviceQuery(VirtualToken&, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.extended || c.data.size() > 255)
        return Reply::Status(Sw::kWrongLength);
    return Reply::Status(Sw::kOk, c.data);
}

Bytes ReadSetting(VirtualToken& token, TokenSession&, const Apdu& c)
{
    auto found = token.State().settings.find(c.P1P2());
    if (found == token.State().settings.end())
        return Reply::Status(Sw::kWrongP1P2);
    if (c.hasData || !c.hasLe || (!c.leIsMaximum && c.ne != found->second.size()))
        return Reply::Status(Sw::kWrongLength);
    return Reply::Status(Sw::kOk, found->second);
}

// Replaces size bytes of a register at offset and stores the settings.
Bytes WriteSetting(VirtualToken& token, uint16_t id, size_t offset, const Bytes& value)
{
    Bytes& reg = token.State().settings[id];
    size_t size = TokenProfile::SettingRegisters().at(id);
    if (reg.size() != size)
        reg.resize(size, 0);
    Bytes old = reg;
    std::copy(value.begin(), value.end(), reg.begin() + offset);
    if (!token.CommitChange([](const TokenState& s, const std::string& folder) { s.SaveSettings(folder); })) {
        reg = old;
        return Reply::Status(Sw::kMemoryFailure);
    }
    return Reply::Status(Sw::kOk);
}

Bytes WriteDisplaySetting(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() != 1)
        return Reply::Status(Sw::kWrongLength);
    return WriteSetting(token, 0x0000, c.p2 - 1u, c.data);
}

// The confirmation setting decides which operations need the button, so a
// token may ask for the button before it changes it.
Bytes WriteConfirmSetting(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData || c.data.size() != 4)
        return Reply::Status(Sw::kWrongLength);
    if (ButtonWait::Needed(token, ButtonWait::kConfirmSetting)) {
        const Bytes data = c.data;
        return ButtonWait::Begin(session, [data](VirtualToken& t, TokenSession&) { return WriteSetting(t, 0x0200, 0, data); });
    }
    return WriteSetting(token, 0x0200, 0, c.data);
}

Bytes WriteAlgorithmSetting(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.data.size() != 8)
        return Reply::Status(Sw::kWrongLength);
    return WriteSetting(token, 0x0205, 0, c.data);
}

Bytes StoreData(VirtualToken& token, TokenSession&, const Apdu& c)
{
    if (!c.hasData || c.extended || c.data.size() > 255)
        return Reply::Status(Sw::kWrongLength);
    Bytes old = token.State().storedData;
    token.State().storedData = c.data;
    if (!token.CommitChange([](const TokenState& s, const std::string& folder) { s.SaveStoredData(folder); })) {
        token.State().storedData = old;
        return Reply::Status(Sw::kMemoryFailure);
    }
    return Reply::Status(Sw::kOk);
}

} // namespace

void DeviceCommands::Register(CommandTable& table)
{
    table.Add(0xF0, 0xF6, 0x00, 0x00, InfoBlock);
    table.Add(0x10, 0xF6, 0x00, 0x10, PinState);
    table.Add(0x10, 0xF6, 0x00, 0x11, PinState);
    table.Add(0xF0, 0xF8, 0x00, 0x00, KeyTypes);
    table.Add(0xF0, 0xF8, 0x00, 0x02, DeviceQuery);
    table.Add(0xF0, 0xFD, ReadSetting);
    table.Add(0xF0, 0xFE, 0x00, 0x01, WriteDisplaySetting);
    table.Add(0xF0, 0xFE, 0x00, 0x02, WriteDisplaySetting);
    table.Add(0xF0, 0xF2, 0x00, 0x00, WriteConfirmSetting);
    table.Add(0xF0, 0xF2, 0x00, 0x05, WriteAlgorithmSetting);
    table.Add(0xE4, 0x26, 0x00, 0x00, StoreData);
}

} // namespace devsvc
