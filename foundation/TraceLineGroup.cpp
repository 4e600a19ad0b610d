#include "TraceLineGroup.h"

#include "TraceCategory.h"
#include "TraceWriter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEL {

namespace {

thread_local CTraceLineGroup* t_open = nullptr;

// The fatal signals whose default action ends the process.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Installs the crash writer for the fatal signals nobody handles, once per
// copy of this code (each library has its own).
void InstallCrashWriter();

} // namespace

CTraceLineGroup::CTraceLineGroup() : m_outer(t_open)
{
    static const bool installed = (InstallCrashWriter(), true);
    (void)installed;
    t_open = this;
}

CTraceLineGroup::~CTraceLineGroup()
{
    t_open = m_outer;
    WriteParts();
}

void CTraceLineGroup::Flush()
{
    // Written directly, not into this group again.
    CTraceLineGroup* open = t_open;
    t_open = (open == this) ? m_outer : open;
    WriteParts();
    t_open = open;
}

void CTraceLineGroup::FlushThread()
{
    CTraceLineGroup* open = t_open;
    t_open = nullptr; // everything goes straight to the logs
    // Oldest lines first: the outermost group's, then the inner ones'.
    CTraceLineGroup* chain[32];
    int depth = 0;
    for (CTraceLineGroup* g = open; g != nullptr && depth < 32; g = g->m_outer)
        chain[depth++] = g;
    while (depth > 0)
        chain[--depth]->WriteParts();
    t_open = open;
}

void CTraceLineGroup::WriteParts()
{
    for (Part& part : m_parts) {
        if (part.text.empty())
            continue;
        std::string text;
        text.swap(part.text);
        // Into the enclosing group when one is open (t_open), else to the log.
        TraceWriter::Output(part.category, text.data(), text.size());
    }
}

bool CTraceLineGroup::Take(const CTraceCategory* category, const char* text, size_t size)
{
    CTraceLineGroup* group = t_open;
    if (group == nullptr)
        return false;
    Part* place = nullptr;
    for (Part& part : group->m_parts) {
        if (part.category == category || part.category == nullptr) {
            place = &part;
            break;
        }
    }
    if (place == nullptr)
        return false; // more logs than parts: this line is written at once
    try {
        place->text.append(text, size);
    } catch (...) {
        return false;
    }
    place->category = category;
    return true;
}

namespace {

// Appends to a log file from a signal handler: only async-signal-safe calls,
// and the same refusals as the log writer (no links, a regular file of this
// user with one link).
void AppendFromSignal(const char* path, const char* data, size_t size)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1) {
        while (size > 0) {
            ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            data += written;
            size -= size_t(written);
        }
    }
    ::close(fd);
}

std::atomic<bool> g_writingCrash{false};

} // namespace

// Friend-free access to a group's parts from the handler: the handler runs
// on the crashing thread, whose groups are t_open's chain.
struct CrashWriter {
    static void WriteThreadGroups()
    {
        CTraceLineGroup* chain[32];
        int depth = 0;
        for (CTraceLineGroup* g = t_open; g != nullptr && depth < 32; g = g->m_outer)
            chain[depth++] = g;
        t_open = nullptr;
        while (depth > 0) {
            CTraceLineGroup* g = chain[--depth];
            for (CTraceLineGroup::Part& part : g->m_parts) {
                if (part.category == nullptr || part.text.empty())
                    continue;
                const char* path = part.category->GetLogPath();
                if ((part.category->GetFlags() & TRACE_TO_FILE) && path != nullptr)
                    AppendFromSignal(path, part.text.data(), part.text.size());
                else
                    (void)!::write(STDERR_FILENO, part.text.data(), part.text.size());
                part.text.clear(); // no reallocation: safe here
            }
        }
    }
};

namespace {

void OnFatalSignal(int signal)
{
    // The default action comes back first: a second fault here ends the
    // process as the first one would have.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    const int saved = errno;
    if (!g_writingCrash.exchange(true))
        CrashWriter::WriteThreadGroups();
    errno = saved;
    ::raise(signal);
}

void InstallCrashWriter()
{
    for (int signal : kFatalSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        const bool standard = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
        if (!standard)
            continue; // someone else's handler (a browser's crash reporter, a sanitizer) stays
        struct sigaction ours {};
        ours.sa_handler = &OnFatalSignal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signal, &ours, nullptr);
    }
}

// When the library holding this copy is unloaded, its handler must not stay
// behind pointing into unmapped code.
__attribute__((destructor, used)) void RemoveCrashWriter()
{
    for (int signal : kFatalSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == &OnFatalSignal) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            ::sigaction(signal, &standard, nullptr);
        }
    }
}

} // namespace

} // namespace ZEL
