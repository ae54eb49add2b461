#include <errno.h>
#include <stdlib.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/posix/command_line.h"

extern char** environ;

// ---------------------------------------------------------------- the host Unix system

#include "platform/host_system.h"

namespace plat {

std::string PathFromUnix(const char* unixPath) { return unixPath ? unixPath : ""; }

bool StartProcessOnSocket(const char* commandLine, SocketFd stdio) {
    if (!commandLine || stdio < 0) return false;
    std::string program;
    const char* rest = nullptr;
    if (!SplitProgram(commandLine, &program, &rest)) return false;
    std::vector<std::string> args = SplitArguments(rest);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // dup2 leaves the copies without close-on-exec; every other descriptor of
    // this layer is opened close-on-exec and stays behind.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, stdio, 0);
    posix_spawn_file_actions_adddup2(&actions, stdio, 1);
    pid_t pid = 0;
    int rc = program.find('/') != std::string::npos
                 ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                 : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;

    // Nobody waits for this child through a handle; a detached reaper keeps
    // it from lingering as a zombie.
    pthread_t tid;
    auto* boxed = new pid_t(pid);
    if (pthread_create(&tid, nullptr, [](void* p) -> void* {
            pid_t child = *static_cast<pid_t*>(p);
            delete static_cast<pid_t*>(p);
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return nullptr;
        }, boxed) != 0) {
        delete boxed;
        return true;  // started; only the reaping is lost
    }
    pthread_detach(tid);
    return true;
}

bool SetProcessEnvironment(const char* name, const char* value) {
    if (!name || !*name) return false;
    return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

}  // namespace plat
