/*
 * Runs the simulator as a child process, reads its standard output through a pipe until it reports
 * itself ready, and later ends and reaps it. The constructor forks, then ReadReadyLines fills
 * sensors_ and endpoint_, and Command uses the endpoint to reach the child. A positive pid_ means
 * there is still a child to signal or reap; Wait resets it to -1 once the child is collected,
 * after which Stop and the destructor send nothing.
 */
#include "support/SimSensorProcess.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fstream>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simcam/RemoteBackend.h"

extern char** environ;

namespace qortest {

namespace {

// Words are split at white space, so a value cannot hold a blank. A word without '=', like the
// leading "sensor", is dropped, and the first '=' divides: "a=b=c" gives a the value "b=c".
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
            fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

int FirstOutgoingPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in force when the file cannot be opened, because the read then leaves it untouched.
    int first = 32768;
    range >> first;
    return first;
}

bool CanListenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

// Starts the program with its standard output on `out`. The kernel kills it when the thread that
// started it ends, so a test that aborts or is killed takes its simulator with it instead of
// leaving it running and holding the test's output open. -1 when it cannot be started.
pid_t SpawnDyingWithThisProcess(const std::vector<char*>& argv, int out)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The child: only async-signal-safe calls until the program runs. A parent that died before
    // the death signal was armed is seen as a new parent process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::dup2(out, STDOUT_FILENO) < 0)
        ::_exit(127);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
}

} // namespace

std::string SimSensorProcess::RestartablePort()
{
    constexpr int kLowest = 10000;
    // The max keeps the distribution's bounds in order when the system's range starts low: a first
    // port of 32768 gives draws from 10000 to 32767, one of 1024 gives 10000 to 10999.
    const int end = std::max(FirstOutgoingPort(), kLowest + 1000);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(kLowest, end - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = ports(random);
        if (CanListenOn(port))
            return std::to_string(port);
    }
    throw std::runtime_error("simsensor: no free port below " + std::to_string(end));
}

SimSensorProcess::SimSensorProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds readyTimeout)
{
    int pipeEnds[2];
    // Close-on-exec keeps both pipe ends out of the started program; only the copy that dup2 puts
    // on its standard output survives, as dup2 does not carry the flag over.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("simsensor: no pipe");
    std::vector<std::string> words{QOR_SIMSENSOR_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until the child has been started.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // The parent's write end is closed right after the fork; while it stayed open, reading would
    // not see the end of the output when the child dies.
    pid_ = SpawnDyingWithThisProcess(argv, pipeEnds[1]);
    ::close(pipeEnds[1]);
    if (pid_ < 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("simsensor: cannot start " QOR_SIMSENSOR_PROGRAM);
    }
    // The destructor does not run when a constructor throws, so the child is killed and reaped
    // here.
    try {
        ReadReadyLines(pipeEnds[0], readyTimeout);
    } catch (...) {
        ::close(pipeEnds[0]);
        Stop(SIGKILL);
        throw;
    }
    ::close(pipeEnds[0]); // later output goes nowhere; the program ignores SIGPIPE on its sockets only
}

SimSensorProcess::~SimSensorProcess()
{
    if (pid_ > 0 && Stop(SIGTERM) == -1)
        Stop(SIGKILL);
}

void SimSensorProcess::ReadReadyLines(int out, std::chrono::milliseconds timeout)
{
    // One deadline covers all the reads, so a program that keeps printing cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string pending;
    for (;;) {
        // Complete lines are used up before more is read, since one read can bring several lines
        // or only part of one.
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.rfind("sensor ", 0) == 0)
                sensors_.push_back(Fields(line));
            if (line.rfind("ready ", 0) == 0) {
                endpoint_ = Fields(line)["endpoint"];
                return;
            }
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{out, POLLIN, 0};
        char chunk[4096];
        // The time left is tested first because poll takes a negative time-out as waiting forever.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("simsensor: not ready in time");
        const ssize_t got = ::read(out, chunk, sizeof(chunk));
        if (got <= 0)
            throw std::runtime_error("simsensor: ended before it was ready");
        pending.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string SimSensorProcess::Command(const std::string& text) const
{
    std::string reply;
    if (!simcam::RemoteBackend::Command(endpoint_, text, reply))
        throw std::runtime_error("simsensor: " + reply);
    return reply;
}

int SimSensorProcess::Stop(int signal, std::chrono::milliseconds timeout)
{
    // kill with 0 or -1 would signal a whole process group or every process it may reach.
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    return Wait(timeout);
}

int SimSensorProcess::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Cleared at once, because the system may give a reaped process number to another
            // process.
            pid_ = -1;
            // An end by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Tested after waitpid, so even a zero time-out looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

} // namespace qortest
