// Runs the same work in several forked processes that start at the same
// moment, to show what two clients of one token do to each other.
#pragma once

#include <functional>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace test {

// Forks count processes; each waits until all exist, runs body(its number)
// and exits with body's result (a count of failures, say). Returns their
// exit statuses in order, -1 for a process that did not exit normally or
// could not be started.
inline std::vector<int> RunProcessesAtOnce(unsigned count, const std::function<int(unsigned)>& body)
{
    std::vector<int> statuses(count, -1);
    int start[2];
    if (pipe(start) != 0)
        return statuses;
    std::vector<pid_t> children;
    for (unsigned process = 0; process < count; ++process) {
        const pid_t child = fork();
        if (child == 0) {
            // All start when the parent closes its end of the pipe.
            close(start[1]);
            char byte;
            while (read(start[0], &byte, 1) > 0) {
            }
            _exit(body(process));
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    for (unsigned process = 0; process < count; ++process) {
        int status = 0;
        if (children[process] > 0 && waitpid(children[process], &status, 0) == children[process] &&
            WIFEXITED(status))
            statuses[process] = WEXITSTATUS(status);
    }
    return statuses;
}

} // namespace test
