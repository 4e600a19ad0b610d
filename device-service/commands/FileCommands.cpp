#include "FileCommands.h"

#include "Apdu.h"
#include "CommandTable.h"
#include "Reply.h"
#include "StatusWords.h"
#include "TokenProfile.h"
#include "TokenSession.h"
#include "VirtualToken.h"

#include <algorithm>

namespace devsvc {

namespace {

constexpr uint16_t kMasterFolder = 0x3F00;
constexpr uint16_t kApplicationFolder = 0xDF20;
constexpr uint16_t kApplicationAlias = 0xDDFF;
constexpr uint16_t kDirectoryAlias = 0x0000;

Bytes Select(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.p1 != 0x00 || (c.p2 != 0x00 && c.p2 != 0x0C))
        return Reply::Status(Sw::kWrongP1P2);
    if (!c.hasData || c.data.size() != 2)
        return Reply::Status(Sw::kWrongLength);
    uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
    if (id == kDirectoryAlias)
        id = TokenProfile::kDirectoryFile;
    if (id == kApplicationAlias)
        id = kApplicationFolder;
    if (id == kMasterFolder || id == kApplicationFolder) {
        session.currentFile = id;
        session.currentIsElementary = false;
        return Reply::Status(Sw::kOk);
    }
    if (!token.State().files.count(id))
        return Reply::Status(Sw::kFileNotFound);
    session.currentFile = id;
    session.currentIsElementary = true;
    return Reply::Status(Sw::kOk);
}

Bytes* CurrentFile(VirtualToken& token, TokenSession& session)
{
    if (!session.currentFile || !session.currentIsElementary)
        return nullptr;
    auto found = token.State().files.find(*session.currentFile);
    return found == token.State().files.end() ? nullptr : &found->second;
}

Bytes ReadBinary(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (c.hasData || !c.hasLe)
        return Reply::Status(Sw::kWrongLength);
    const Bytes* file = CurrentFile(token, session);
    if (file == nullptr)
        return Reply::Status(Sw::kNoCurrentEf);
    size_t offset = c.P1P2();
    if (offset >= file->size())
        return Reply::Status(Sw::kOffsetOutsideFile);
    size_t available = file->size() - offset;
    if (c.leIsMaximum) {
        size_t n = std::min({available, static_cast<size_t>(c.ne), Reply::kMaxData});
        return Reply::Status(Sw::kOk, Bytes(file->begin() + offset, file->begin() + offset + n));
    }
    if (c.ne > Reply::kMaxData)
        return Reply::Status(Sw::kWrongLength);
    size_t n = std::min<size_t>(available, c.ne);
    return Reply::Status(n < c.ne ? Sw::kEndOfFileReached : Sw::kOk,
                         Bytes(file->begin() + offset, file->begin() + offset + n));
}

Bytes UpdateBinary(VirtualToken& token, TokenSession& session, const Apdu& c)
{
    if (!c.hasData)
        return Reply::Status(Sw::kWrongLength);
    Bytes* file = CurrentFile(token, session);
    if (file == nullptr)
        return Reply::Status(Sw::kNoCurrentEf);
    size_t offset = c.P1P2();
    if (offset >= file->size())
        return Reply::Status(Sw::kOffsetOutsideFile);
    if (c.data.size() > file->size() - offset)
        return Reply::Status(Sw::kNotEnoughSpaceInFile);
    Bytes old(file->begin() + offset, file->begin() + offset + c.data.size());
    std::copy(c.data.begin(), c.data.end(), file->begin() + offset);
    uint16_t id = *session.currentFile;
    if (!token.CommitChange([id](const TokenState& s, const std::string& folder) { s.SaveFile(folder, id); })) {
        std::copy(old.begin(), old.end(), file->begin() + offset);
        return Reply::Status(Sw::kMemoryFailure);
    }
    return Reply::Status(Sw::kOk);
}

} // namespace

void FileCommands::Register(CommandTable& table)
{
    table.Add(0x00, 0xA4, Select);
    table.Add(0x00, 0xB0, ReadBinary);
    table.Add(0x00, 0xD6, UpdateBinary);
}

} // namespace devsvc
