#pragma once

// The threads of a process as /proc lists them: how many, and how many of each name.

#include <sys/types.h>

#include <map>
#include <string>

namespace tarvo::testing {

struct ProcessThreads {
  int count = 0;
  std::map<std::string, int> names;

  int named(const std::string& name) const;
  // "count: name name xN ...", for a failure's message or a figure.
  std::string text() const;
};

// The threads of process `pid`; of this process when 0.
ProcessThreads threadsOf(pid_t pid = 0);

}  // namespace tarvo::testing
