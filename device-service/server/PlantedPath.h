// The service's fixed paths under /tmp can be taken by any local user
// first: a file at the lock's path, a socket at a socket's path. Such a path
// stops the service; this names its owner so that the user knows whom to ask.
#pragma once

#include <string>

namespace devsvc {

// One line saying that path belongs to another user (id and name) and stops
// the service, or empty when the path is missing, belongs to this user, or
// is a socket this process may remove and replace (root may).
std::string PlantedPathProblem(const std::string& path);

} // namespace devsvc
