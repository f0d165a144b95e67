// Running the built binary as users do: its arguments, standard input and
// output, and what it leaves on standard output and error.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

inline const std::string kBin = VONTRAL_BIN;
inline const std::string kPlainBin = VONTRAL_PLAIN_BIN;
inline const std::string kSource = VONTRAL_SOURCE_DIR;

struct Result {
  std::string out, err;
  int status = -1;   // exit status, or -signal
  long maxrss_kb = 0;
};

enum class Stdout { capture, dev_full, closed, pipe_without_reader };

struct Options {
  std::string stdin_path = "/dev/null";
  Stdout stdout_mode = Stdout::capture;
  rlim_t address_space = RLIM_INFINITY;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string temp_path(const std::string& name) {
  return testing::TempDir() + "vontral_cli_" + std::to_string(getpid()) + "_" + name;
}

inline std::string write_file(const std::string& name, const std::string& text) {
  std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline Result run(const std::string& bin, const std::vector<std::string>& args, const Options& opt = {}) {
  std::string out_path = temp_path("stdout"), err_path = temp_path("stderr");
  int pipe_fds[2] = {-1, -1};
  if (opt.stdout_mode == Stdout::pipe_without_reader) {
    if (pipe(pipe_fds) != 0)
      return {};
    // The reader goes before the child starts, so that its first write
    // finds none, however the two processes are scheduled.
    close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
    int in = open(opt.stdin_path.c_str(), O_RDONLY);
    dup2(in, 0);
    switch (opt.stdout_mode) {
    case Stdout::capture:
      dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      break;
    case Stdout::dev_full:
      dup2(open("/dev/full", O_WRONLY), 1);
      break;
    case Stdout::closed:
      break;  // closed last, so that no other open takes its number
    case Stdout::pipe_without_reader:
      dup2(pipe_fds[1], 1);
      break;
    }
    dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (opt.stdout_mode == Stdout::closed)
      close(1);
    rlimit limit{opt.address_space, opt.address_space};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  if (pipe_fds[1] >= 0)
    close(pipe_fds[1]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  r.maxrss_kb = usage.ru_maxrss;
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

}  // namespace cli
