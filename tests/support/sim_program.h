// The simulated arm program as a child process: started with its options, its standard output
// read up to the first line (the "ready ..." line), ended with SIGTERM.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

class SimProgram {
 public:
  // Starts `program` with `args`; firstLine() is empty when it printed nothing within 5 s.
  SimProgram(const char* program, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    char ch = 0;
    pollfd p{out_, POLLIN, 0};
    while (pid_ > 0 && line_.find('\n') == std::string::npos && ::poll(&p, 1, 5000) == 1 &&
           ::read(out_, &ch, 1) == 1) {
      line_.push_back(ch);
    }
  }
  ~SimProgram() {
    if (pid_ > 0) terminate();
    if (out_ >= 0) ::close(out_);
  }
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& firstLine() const { return line_; }

  // Sends SIGTERM and reaps the process; returns its wait status, or -1 when none ran.
  int terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGCONT);  // a stopped process acts on SIGTERM only once it runs again
    ::kill(pid_, SIGTERM);
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return reaped > 0 ? status : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
};

}  // namespace testsupport
