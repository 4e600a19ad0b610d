#include "Cli.h"

#include "AtomicFile.h"
#include "ControlClient.h"
#include "DeviceService.h"
#include "InstanceLock.h"
#include "KeyValueText.h"
#include "ServiceLog.h"
#include "StateStore.h"
#include "TokenAdmin.h"
#include "TokenProfile.h"
#include "TokenRegistry.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace devsvc {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kFindServiceLimitMs = 5000;

const char kUsage[] =
    "usage: device-service COMMAND [--state DIR] [ARGUMENTS]\n"
    "  serve [--verbose]                      run the service in the foreground\n"
    "  provision [--profile FILE|-] [key=value...]  make a new virtual token; prints its slot id\n"
    "                                         (--profile - reads the profile from standard input)\n"
    "  list                                   list the tokens\n"
    "  plug SLOT | unplug SLOT                plug a token in or pull it out\n"
    "  button SLOT confirm|cancel|timeout|manual  how the token's button answers\n"
    "  press SLOT ok|cancel                   press the button (the service must run)\n"
    "  remove SLOT                            delete a token for good\n"
    "The state directory defaults to $XDG_STATE_HOME/mphvx-device-service\n"
    "or ~/.local/state/mphvx-device-service.\n"
    "Arguments are visible to every local user (ps, /proc/PID/cmdline): give PINs\n"
    "(user_pin, so_pin) in a profile file of mode 0600 or on standard input.\n";

// Profile keys whose values are secrets.
bool IsSecretKey(const std::string& key)
{
    return key == "user_pin" || key == "so_pin";
}

struct Arguments {
    std::string verb;
    std::string state;
    bool explicitState = false;
    std::string profile;
    bool verbose = false;
    std::vector<std::string> rest;
};

int Fail(const std::string& message)
{
    std::fprintf(stderr, "device-service: %s\n", message.c_str());
    return kExitFailed;
}

bool Parse(int argc, char** argv, Arguments& args, std::string& error)
{
    if (argc < 2) {
        error = "no command";
        return false;
    }
    args.verb = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        auto value = [&](const std::string& option, std::string& out) {
            if (word == option) {
                if (i + 1 >= argc) {
                    error = option + " needs a value";
                    return false;
                }
                out = argv[++i];
                return true;
            }
            out = word.substr(option.size() + 1);
            return true;
        };
        if (word == "--state" || word.rfind("--state=", 0) == 0) {
            if (!value("--state", args.state))
                return false;
            args.explicitState = true;
        } else if (word == "--profile" || word.rfind("--profile=", 0) == 0) {
            if (!value("--profile", args.profile))
                return false;
        } else if (word == "--verbose") {
            args.verbose = true;
        } else if (word.size() > 1 && word[0] == '-' && word[1] == '-') {
            error = "unknown option " + word;
            return false;
        } else {
            args.rest.push_back(word);
        }
    }
    return true;
}

bool SameFolder(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

int Serve(const Arguments& args)
{
    if (!args.rest.empty())
        return Fail("serve takes no arguments");
    ServiceLog::SetVerbose(args.verbose);

    // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        StateStore store(args.state);
        DeviceService service(store);
        service.Start();
        std::thread runner([&service] {
            service.Run();
            ::kill(::getpid(), SIGTERM); // ends the sigwait should Run stop on its own
        });
        int signal = 0;
        sigwait(&stopSignals, &signal);
        service.Stop();
        runner.join();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return kExitOk;
}

// A profile from standard input, at most as large as a profile file may be.
std::optional<std::string> ReadStandardInput()
{
    constexpr size_t kLimit = 1 << 20;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(chunk, size_t(n));
        if (text.size() > kLimit)
            return std::nullopt;
    }
}

// The request line and body for the control socket, checked before use.
bool BuildRequest(const Arguments& args, std::string& request, std::string& error)
{
    const std::string& verb = args.verb;
    auto needs = [&](size_t count) {
        if (args.rest.size() != count) {
            error = verb + " takes " + std::to_string(count) + " argument" + (count == 1 ? "" : "s");
            return false;
        }
        return true;
    };
    if (verb == "list") {
        if (!needs(0))
            return false;
        request = "list\n";
    } else if (verb == "plug" || verb == "unplug" || verb == "remove") {
        if (!needs(1))
            return false;
        request = verb + " " + args.rest[0] + "\n";
    } else if (verb == "button" || verb == "press") {
        if (!needs(2))
            return false;
        request = verb + " " + args.rest[0] + " " + args.rest[1] + "\n";
    } else if (verb == "provision") {
        std::string body;
        TokenProfile profile;
        try {
            if (!args.profile.empty()) {
                const bool fromInput = args.profile == "-";
                auto text = fromInput ? ReadStandardInput() : AtomicFile::ReadText(args.profile);
                if (!text) {
                    error = "cannot read the profile " + (fromInput ? std::string("from standard input") : args.profile);
                    return false;
                }
                profile.ParseText(*text, args.profile);
                body += *text + "\n";
            }
            for (const std::string& setting : args.rest) {
                size_t equals = setting.find('=');
                if (equals == std::string::npos) {
                    error = "expected key=value, got " + setting;
                    return false;
                }
                std::string key = KeyValueText::Trim(setting.substr(0, equals));
                std::string value = KeyValueText::Trim(setting.substr(equals + 1));
                if (IsSecretKey(key))
                    std::fprintf(stderr, "device-service: warning: %s given as an argument is visible to other local "
                                         "users; give it in a profile file or on standard input (--profile -)\n",
                                 key.c_str());
                profile.Set(key, value);
                body += key + " = " + value + "\n";
            }
            profile.Validate();
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
        request = "provision\n" + body;
    } else {
        error = "unknown command " + verb;
        return false;
    }
    return true;
}

// Runs the request on the state directory itself (no service serves it).
int RunOffline(const Arguments& args, const StateStore& store, const std::string& request)
{
    store.CleanLeftovers();
    TokenRegistry tokens;
    TokenAdmin admin(store, tokens);
    admin.LoadAll();
    const std::string& verb = args.verb;
    try {
        if (verb == "list") {
            std::cout << admin.List();
        } else if (verb == "provision") {
            TokenProfile profile;
            profile.ParseText(request.substr(request.find('\n') + 1), "profile");
            std::cout << admin.Provision(profile) << "\n";
        } else {
            char* end = nullptr;
            unsigned long slot = std::strtoul(args.rest[0].c_str(), &end, 10);
            if (args.rest[0].empty() || *end != '\0' || slot < 1 || slot > 0xFFFF)
                return Fail("not a slot id: " + args.rest[0]);
            uint32_t id = static_cast<uint32_t>(slot);
            if (verb == "plug")
                admin.Plug(id);
            else if (verb == "unplug")
                admin.Unplug(id);
            else if (verb == "remove")
                admin.Remove(id);
            else if (verb == "button")
                admin.SetButtonPolicy(id, args.rest[1]);
            else
                admin.Press(id, args.rest[1]);
        }
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    return kExitOk;
}

int Administer(const Arguments& args)
{
    std::string request;
    std::string error;
    if (!BuildRequest(args, request, error)) {
        std::fprintf(stderr, "device-service: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFindServiceLimitMs);
    std::string why;
    bool refusalTold = false;
    for (;;) {
        ControlClient::Answer info = ControlClient::Request("info\n");
        // A control socket of another user gets nothing; the state
        // directory is this user's own and is changed directly when free.
        if (info.refused && !refusalTold) {
            std::fprintf(stderr, "device-service: %s\n", info.text.c_str());
            refusalTold = true;
        }
        if (info.reached && info.ok) {
            std::string error;
            std::string root = KeyValueText::ParseMap(info.text, error)["state"];
            if (!args.explicitState || SameFolder(root, args.state)) {
                ControlClient::Answer answer = ControlClient::Request(request);
                if (answer.refused)
                    return Fail(answer.text);
                if (!answer.reached)
                    return Fail("the device service did not answer");
                if (!answer.ok)
                    return Fail(answer.text);
                if (args.verb == "provision")
                    std::cout << KeyValueText::ParseMap(answer.text, error)["slot"] << "\n";
                else
                    std::cout << answer.text;
                return kExitOk;
            }
        }
        try {
            StateStore store(args.state);
            InstanceLock lock;
            if (lock.Acquire(store.LockPath(), why))
                return RunOffline(args, store, request);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Fail("the state directory is in use and no device service answers (" + why + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int Cli::Main(int argc, char** argv)
{
    ::umask(077);
    std::signal(SIGPIPE, SIG_IGN);

    Arguments args;
    std::string error;
    if (!Parse(argc, argv, args, error)) {
        std::fprintf(stderr, "device-service: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (args.verb == "help" || args.verb == "--help" || args.verb == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.state.empty()) {
        try {
            args.state = StateStore::DefaultRoot();
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
    }
    if (args.verb == "serve")
        return Serve(args);
    return Administer(args);
}

} // namespace devsvc
