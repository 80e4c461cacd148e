#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessory/in_process_link.h"

namespace sim {

// The byte-stream emulators that can be served on a TCP port by name (`vendamo-cli sim <name>`).
struct EmulatorEntry {
    std::string name;
    std::string description;
    std::function<std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice>()> make;
};

class EmulatorCatalog {
  public:
    static EmulatorCatalog& shared();  // holds the built-in emulators from the start

    void add(EmulatorEntry entry);  // replaces an entry of the same name
    std::optional<EmulatorEntry> find(const std::string& name) const;
    std::vector<EmulatorEntry> entries() const;

  private:
    EmulatorCatalog();
    mutable std::mutex mutex_;
    std::vector<EmulatorEntry> entries_;
};

// `sim <emulator> [--port N]`, as the command line gives it (the words after "sim").
struct SimOptions {
    std::string emulator;
    std::uint16_t port = 0;
};
// The options, or the reason they are wrong.
std::optional<SimOptions> parseSimArguments(const std::vector<std::string>& words, std::string* problem);

}  // namespace sim
