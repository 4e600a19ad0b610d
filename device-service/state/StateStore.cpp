/*
 * Keeps the service's state under one root folder that belongs to the effective user and is closed
 * to others. The constructor creates and checks that root; every other path is built from m_root,
 * which is fixed there. Token folders under tokens/ appear and disappear in one rename step:
 * Create fills a hidden ".new-" folder through TokenState::SaveAll and renames it to the slot
 * name, and Remove renames the slot folder onto a fresh ".removed-" folder before deleting it.
 * CleanLeftovers clears away those hidden folders and AtomicFile temporaries after an
 * interruption, and the event number is kept in its own file through AtomicFile.
 */
#include "StateStore.h"

#include "AtomicFile.h"
#include "TokenState.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace devsvc {

namespace {

// Creates each prefix of the path in turn, accepting folders that already exist. For "/a/b/c" it
// calls mkdir on "/a", "/a/b" and "/a/b/c"; new folders get mode 0700 less the umask.
void MakeFolders(const std::string& path)
{
    std::string partial;
    size_t position = 0;
    while (position != std::string::npos) {
        // Starting the search one past the last slash skips a leading '/'. Once find returns npos,
        // substr takes the whole path, which is the last folder made, and the loop ends.
        position = path.find('/', position + 1);
        partial = path.substr(0, position);
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + partial + ": " + std::strerror(errno));
    }
}

// Accepts only canonical decimal names from 1 to 65535, with no leading zero and at most five
// digits. This keeps ".", "..", and the hidden ".new-" and ".removed-" folders out of the slot
// list; "70000" passes the digit test but fails the range.
bool IsSlotName(const std::string& name, uint32_t& slot)
{
    if (name.empty() || name.size() > 5 || name[0] == '0')
        return false;
    for (char c : name)
        if (c < '0' || c > '9')
            return false;
    unsigned long value = std::strtoul(name.c_str(), nullptr, 10);
    if (value < 1 || value > 0xFFFF)
        return false;
    slot = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// Each environment value is used only when it is absolute. When HOME is not usable, the password
// entry of the effective user supplies the home folder.
std::string StateStore::DefaultRoot()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/mphvx-device-service";
    const char* home = std::getenv("HOME");
    std::string homeDir;
    if (home != nullptr && home[0] == '/') {
        homeDir = home;
    } else if (const passwd* entry = ::getpwuid(::geteuid())) {
        homeDir = entry->pw_dir;
    } else {
        throw std::runtime_error("no home directory: give --state");
    }
    return homeDir + "/.local/state/mphvx-device-service";
}

StateStore::StateStore(const std::string& root)
{
    if (root.empty())
        throw std::runtime_error("empty state directory");
    MakeFolders(root);
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the root fails S_ISDIR and is refused.
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(root + " is not a directory");
    if (info.st_uid != ::geteuid())
        throw std::runtime_error(root + " belongs to another user");
    // Any group or other permission bit causes a chmod to 0700.
    if ((info.st_mode & 0077) != 0 && ::chmod(root.c_str(), 0700) != 0)
        throw std::runtime_error("cannot protect " + root + ": " + std::strerror(errno));
    // realpath gives an absolute path with no links. If it fails, the root as given is kept; free
    // accepts nullptr.
    char* resolved = ::realpath(root.c_str(), nullptr);
    m_root = resolved ? resolved : root;
    std::free(resolved);
    MakeFolders(m_root + "/tokens");
}

std::string StateStore::TokenFolder(uint32_t slot) const
{
    return m_root + "/tokens/" + std::to_string(slot);
}

// A missing tokens folder yields an empty list. The list is sorted because readdir returns entries
// in no set order.
std::vector<uint32_t> StateStore::Slots() const
{
    std::vector<uint32_t> slots;
    DIR* dir = ::opendir((m_root + "/tokens").c_str());
    if (dir == nullptr)
        return slots;
    while (dirent* entry = ::readdir(dir)) {
        uint32_t slot = 0;
        if (IsSlotName(entry->d_name, slot))
            slots.push_back(slot);
    }
    ::closedir(dir);
    std::sort(slots.begin(), slots.end());
    return slots;
}

TokenState StateStore::Load(uint32_t slot) const
{
    TokenState token = TokenState::Load(TokenFolder(slot));
    // The folder name and the slot stored inside must agree, so a folder that was copied or
    // renamed by hand is refused.
    if (token.slot != slot)
        throw std::runtime_error("token folder " + std::to_string(slot) + " holds slot " + std::to_string(token.slot));
    return token;
}

void StateStore::Create(const TokenState& token) const
{
    std::string target = TokenFolder(token.slot);
    struct stat info {};
    // Any existing entry at the slot path, of any kind, counts as taken.
    if (::lstat(target.c_str(), &info) == 0)
        throw std::runtime_error("slot " + std::to_string(token.slot) + " is taken");
    std::string pattern = m_root + "/tokens/.new-" + std::to_string(token.slot) + "-XXXXXX";
    // mkdtemp rewrites the X's in place, so from here on pattern holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder in " + m_root + ": " + std::strerror(errno));
    try {
        token.SaveAll(pattern);
        if (::rename(pattern.c_str(), target.c_str()) != 0)
            throw std::runtime_error("cannot place " + target + ": " + std::strerror(errno));
        AtomicFile::SyncDirectory(m_root + "/tokens");
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(pattern, ignored);
        throw;
    }
}

void StateStore::Remove(uint32_t slot) const
{
    std::string target = TokenFolder(slot);
    std::string pattern = m_root + "/tokens/.removed-" + std::to_string(slot) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder in " + m_root + ": " + std::strerror(errno));
    // Renaming over the empty folder is atomic: the token is gone at once,
    // whatever happens while its files are deleted.
    if (::rename(target.c_str(), pattern.c_str()) != 0) {
        int error = errno;
        ::rmdir(pattern.c_str());
        throw std::runtime_error("cannot remove " + target + ": " + std::strerror(error));
    }
    AtomicFile::SyncDirectory(m_root + "/tokens");
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

uint32_t StateStore::LoadEventNumber() const
{
    auto text = AtomicFile::ReadText(m_root + "/event-number", 64);
    // With no readable file the count starts at 0. Text that is not a number also parses as 0.
    if (!text)
        return 0;
    return static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
}

void StateStore::SaveEventNumber(uint32_t number) const
{
    AtomicFile::Write(m_root + "/event-number", std::to_string(number) + "\n");
}

} // namespace devsvc

namespace devsvc {

namespace {

// A temporary file of AtomicFile: "<name>.tmp-XXXXXX".
bool IsTemporaryName(const std::string& name)
{
    // For example, "info.tmp-a1B2c3" has 15 characters and holds ".tmp-" at offset 4. The name
    // must be longer than 11 characters, so something comes before the suffix.
    constexpr size_t kSuffix = 11; // ".tmp-" and six characters
    return name.size() > kSuffix && name.compare(name.size() - kSuffix, 5, ".tmp-") == 0;
}

} // namespace

void StateStore::CleanLeftovers() const
{
    DIR* dir = ::opendir((m_root + "/tokens").c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> leftovers;
    // Only the direct entries of tokens/ are examined here. Paths are collected first and deleted
    // after closedir, so nothing is deleted while the folder is being read.
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(".new-", 0) == 0 || name.rfind(".removed-", 0) == 0)
            leftovers.push_back(m_root + "/tokens/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : leftovers) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    // Temporary files of writes a crash cut short (copies of token files
    // among them), anywhere in the directory; links are not followed.
    std::vector<std::filesystem::path> temporaries;
    std::error_code error;
    // The walk stops at the first error and does not go down into linked folders.
    for (std::filesystem::recursive_directory_iterator it(m_root, error), end; !error && it != end;
         it.increment(error)) {
        // is_regular_file follows links, so the is_symlink test is needed to keep links to regular
        // files out.
        if (IsTemporaryName(it->path().filename().string()) && it->is_regular_file(error) && !it->is_symlink(error))
            temporaries.push_back(it->path());
    }
    // Failures to unlink are ignored, and the root is synced only when something was deleted.
    for (const auto& path : temporaries)
        ::unlink(path.c_str());
    if (!temporaries.empty())
        AtomicFile::SyncDirectory(m_root);
}

} // namespace devsvc
