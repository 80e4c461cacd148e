#pragma once

#include <sys/types.h>

#include <string>

namespace sim {

// A D-Bus message bus of the tests' own: a dbus-daemon started with a configuration written to a
// private folder, listening on a socket there. Nothing of the machine's buses is touched. The daemon
// is killed when the thread that started it ends, however it ends (Linux ties the death signal to that
// thread): start it on the thread that lives as long as the bus is needed, the main one in a program.
class PrivateBus {
  public:
    // The process's bus, started on first use and stopped when the process exits.
    static PrivateBus& shared();

    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; false (with `why`) when it cannot be started.
    bool start(std::string* why = nullptr);
    // Stops the daemon, a paused one too.
    void stop();
    // The daemon stops passing messages (it is suspended, as a service that hangs) and goes on again.
    void pause();
    void resume();
    bool running() const { return pid_ > 0; }
    // The address clients connect to ("unix:path=...,guid=...").
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string folder_;
    std::string address_;
};

}  // namespace sim
