#pragma once
// A test whose server must run in a process of its own (under a descriptor limit of its own, say)
// runs it in this test program started again, with only the child's test selected: a copy of the
// test process that was only forked would lack the threads of the pools that earlier tests
// started, and under the thread sanitizer could start no thread of its own. The parent hands the
// child a text through the environment; the two talk through a pipe each way, the parent in words
// of one byte, the child in ints.
#include <sys/types.h>

#include <optional>
#include <string>

namespace testing_support {

// The parent's side: the test `test` ("Suite.Name", one that runs only as such a child) in this
// program started again, given `given` under the environment variable `variable`. The child is
// killed when this goes.
class ChildProgram {
public:
    ChildProgram(const std::string& test, const std::string& variable, const std::string& given);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    // Sends word and returns the child's answer.
    int ask(char word);
    // The child's next int; throws std::runtime_error when none comes within a minute.
    int answer();

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

// The child's side: what its parent gave it under `variable`; nothing when this process was not
// started as such a child (its test then skips).
class ParentLink {
public:
    static std::optional<ParentLink> of(const char* variable);
    const std::string& given() const { return given_; }
    // The parent's next word; false once the parent has gone.
    bool next(char& word);
    // Tells the parent n; ends this process at once when the parent has gone.
    void tell(int n);

private:
    std::string given_;
    int from_ = -1, to_ = -1;
};

}  // namespace testing_support
