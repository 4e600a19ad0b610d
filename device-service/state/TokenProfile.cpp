#include "TokenProfile.h"

#include "ButtonPolicy.h"
#include "ButtonWait.h"
#include "Hex.h"
#include "KeyValueText.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace devsvc {

namespace {

[[noreturn]] void Bad(const std::string& key, const std::string& why)
{
    throw std::invalid_argument(key + ": " + why);
}

uint64_t Number(const std::string& key, const std::string& value, uint64_t max)
{
    if (value.empty() || value[0] == '-' || value[0] == '+')
        Bad(key, "not a number: \"" + value + "\"");
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(value.c_str(), &end, 0);
    if (errno != 0 || end == value.c_str() || *end != '\0')
        Bad(key, "not a number: \"" + value + "\"");
    if (n > max)
        Bad(key, "too large: " + value);
    return n;
}

bool Switch(const std::string& key, const std::string& value)
{
    if (value == "yes" || value == "true" || value == "on" || value == "1")
        return true;
    if (value == "no" || value == "false" || value == "off" || value == "0")
        return false;
    Bad(key, "expected yes or no, got \"" + value + "\"");
}

uint16_t FileId(const std::string& key, const std::string& text)
{
    auto bytes = Hex::Decode(text);
    if (!bytes || bytes->size() != 2)
        Bad(key, "a file is four hex digits, got \"" + text + "\"");
    return static_cast<uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
}

void Limit(const std::string& key, const std::string& value, size_t max)
{
    if (value.size() > max)
        Bad(key, "longer than " + std::to_string(max) + " bytes");
}

} // namespace

TokenProfile::TokenProfile()
    : files{kOptionsFile, kTokenInfoFile, kDirectoryFile, kPrivateBlockFile, kPublicBlockFile, kAreaFile}
{
    for (const auto& [id, size] : SettingRegisters())
        settings[id] = Bytes(size, 0);
}

const std::map<uint16_t, size_t>& TokenProfile::SettingRegisters()
{
    static const std::map<uint16_t, size_t> registers{
        {0x0000, 2}, // the two bytes F0 FE 00 01 and 00 02 write
        {0x0101, 2},
        {0x0102, 2},
        {0x0200, 4}, // written by F0 F2 00 00
        {0x0205, 8}, // written by F0 F2 00 05
    };
    return registers;
}

void TokenProfile::ParseText(const std::string& text, const std::string& origin)
{
    std::string error;
    auto entries = KeyValueText::Parse(text, error);
    if (!error.empty())
        throw std::invalid_argument(origin + ": " + error);
    for (const auto& [key, value] : entries) {
        try {
            Set(key, value);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(origin + ": " + e.what());
        }
    }
}

void TokenProfile::Set(const std::string& key, const std::string& value)
{
    if (key == "slot")
        slot = static_cast<uint32_t>(Number(key, value, 0xFFFF));
    else if (key == "present")
        present = Switch(key, value);
    else if (key == "device_name")
        deviceName = value;
    else if (key == "label")
        label = value;
    else if (key == "manufacturer")
        manufacturer = value;
    else if (key == "model")
        model = value;
    else if (key == "model_code")
        modelCode = value;
    else if (key == "serial")
        serial = value;
    else if (key == "serial2")
        serial2 = value;
    else if (key == "serial3")
        serial3 = value;
    else if (key == "algorithm_translation")
        algorithmTranslation = static_cast<unsigned char>(Number(key, value, 0xFF));
    else if (key == "param303")
        param303 = static_cast<unsigned char>(Number(key, value, 0xFF));
    else if (key == "public_memory")
        publicMemory = static_cast<uint32_t>(Number(key, value, 0x7FFFFFFF));
    else if (key == "private_memory")
        privateMemory = static_cast<uint32_t>(Number(key, value, 0x7FFFFFFF));
    else if (key == "key_slots")
        keySlots = static_cast<unsigned>(Number(key, value, 16));
    else if (key == "option_version")
        optionVersion = static_cast<uint16_t>(Number(key, value, 0xFFFF));
    else if (key == "display_variant")
        displayVariant = value;
    else if (key == "option_flags")
        optionFlags = static_cast<unsigned char>(Number(key, value, 0xFF));
    else if (key == "hash_user_pin")
        hashUserPin = Switch(key, value);
    else if (key == "hash_so_pin")
        hashSoPin = Switch(key, value);
    else if (key == "unlock_key_mac")
        unlockKeyMac = static_cast<unsigned char>(Number(key, value, 0xFF));
    else if (key == "token_flags")
        tokenFlags = static_cast<uint32_t>(Number(key, value, 0xFFFFFFFF));
    else if (key == "user_pin")
        userPin = value;
    else if (key == "so_pin")
        soPin = value;
    else if (key == "user_pin_tries")
        userPinTries = static_cast<unsigned>(Number(key, value, 15));
    else if (key == "so_pin_tries")
        soPinTries = static_cast<unsigned>(Number(key, value, 15));
    else if (key == "object_load_word")
        objectLoadWord = static_cast<uint32_t>(Number(key, value, 0xFFFFFFFF));
    else if (key == "button")
        button = value;
    else if (key.rfind("button_on_", 0) == 0 && ButtonWait::IsOperationName(key.substr(10))) {
        if (Switch(key, value))
            buttonOperations.insert(key.substr(10));
        else
            buttonOperations.erase(key.substr(10));
    }
    else if (key == "short_challenges")
        shortChallenges = Switch(key, value);
    else if (key == "files") {
        std::set<uint16_t> chosen;
        std::istringstream words(value);
        std::string word;
        while (words >> word)
            chosen.insert(FileId(key, word));
        files = chosen;
    } else if (key.rfind("setting.", 0) == 0) {
        uint16_t id = FileId(key, key.substr(8));
        auto known = SettingRegisters().find(id);
        if (known == SettingRegisters().end())
            Bad(key, "no such setting register");
        auto bytes = Hex::Decode(value);
        if (!bytes || bytes->size() != known->second)
            Bad(key, "expected " + std::to_string(known->second) + " bytes in hex");
        settings[id] = *bytes;
    } else {
        Bad(key, "unknown key");
    }
}

void TokenProfile::Validate() const
{
    Limit("device_name", deviceName, 255);
    Limit("label", label, 32);
    Limit("manufacturer", manufacturer, 32);
    Limit("model", model, 16);
    Limit("serial", serial, 16);
    Limit("serial2", serial2, 16);
    Limit("serial3", serial3, 16);
    if (modelCode.size() != 4)
        Bad("model_code", "must be 4 characters");
    if (displayVariant.size() != 4)
        Bad("display_variant", "must be 4 characters");
    if (keySlots < 1)
        Bad("key_slots", "must be 1 to 16");
    if (publicMemory < 1024 || privateMemory < 1024)
        Bad(publicMemory < 1024 ? "public_memory" : "private_memory", "must be at least 1024");
    if (userPin.empty() || userPin.size() > 32)
        Bad("user_pin", "must be 1 to 32 bytes");
    if (soPin.empty() || soPin.size() > 32)
        Bad("so_pin", "must be 1 to 32 bytes");
    if (userPinTries < 1 || soPinTries < 1)
        Bad(userPinTries < 1 ? "user_pin_tries" : "so_pin_tries", "must be 1 to 15");
    if (!ButtonPolicy::FromName(button))
        Bad("button", "expected confirm, cancel, timeout or manual");
    for (uint16_t required : {kDirectoryFile, kPrivateBlockFile, kPublicBlockFile})
        if (!files.count(required))
            Bad("files", "the object store files A312, A313 and A314 are required");
    for (uint16_t id : files) {
        if (id != kOptionsFile && id != kTokenInfoFile && id != kDirectoryFile && id != kPrivateBlockFile &&
            id != kPublicBlockFile && id != kAreaFile && id != kMarkerFile)
            Bad("files", "the token knows only A310, A311, A312, A313, A314, A316 and 5031");
    }
}

} // namespace devsvc
