#pragma once

namespace sim {

// A socket of the type (SOCK_STREAM listening, or SOCK_DGRAM) bound to 127.0.0.1 and `port`
// (0: chosen by the operating system, written back); std::runtime_error when it cannot be bound.
int BindLoopbackSocket(int type, unsigned short& port);

// Whether the socket has something to read within one poll slice (20 ms), so that loops waiting
// on it look at their stop flag in between.
bool ReadableSoon(int fd);

} // namespace sim
