#include "support/child_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testing_support {

ChildProgram::ChildProgram(const std::string& test, const std::string& variable, const std::string& given) {
    // The parent's ends are closed in the child (and in any other program this one starts); the
    // child's are inherited under the numbers the environment names.
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(down, O_CLOEXEC) != 0) {
        ::close(up[0]);
        ::close(up[1]);
        throw std::runtime_error("pipe failed");
    }
    ::fcntl(up[1], F_SETFD, 0);
    ::fcntl(down[0], F_SETFD, 0);
    // This program's own file, even should a rebuild have replaced the one at its path.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> env = {variable + "=" + std::to_string(up[1]) + " " + std::to_string(down[0]) + "\n" + given};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr}, envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    if (pid_ < 0) {
        ::close(from_);
        ::close(to_);
        throw std::runtime_error("fork failed");
    }
}

ChildProgram::~ChildProgram() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

int ChildProgram::ask(char word) {
    if (::write(to_, &word, 1) != 1) throw std::runtime_error("the child is gone");
    return answer();
}

int ChildProgram::answer() {
    pollfd p{from_, POLLIN, 0};
    int n = 0;
    if (::poll(&p, 1, 60000) != 1 || ::read(from_, &n, sizeof n) != sizeof n) throw std::runtime_error("the child did not answer");
    return n;
}

std::optional<ParentLink> ParentLink::of(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    std::istringstream in(value);
    ParentLink link;
    in >> link.to_ >> link.from_;
    in.ignore(1);
    std::getline(in, link.given_, '\0');
    return link;
}

bool ParentLink::next(char& word) { return ::read(from_, &word, 1) == 1; }

void ParentLink::tell(int n) {
    if (::write(to_, &n, sizeof n) != sizeof n) ::_exit(1);
}

}  // namespace testing_support
