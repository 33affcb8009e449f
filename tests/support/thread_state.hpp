#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zorvi::test_support {

// The kernel's id of the calling thread, for thread_sleeps_on_lock.
inline pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a futex wait, as a thread blocked on a mutex or
// condition variable does. A thread that has ended counts as not sleeping.
inline bool thread_sleeps_on_lock(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    return std::getline(wchan, where) && where.rfind("futex", 0) == 0;
}

}  // namespace zorvi::test_support
