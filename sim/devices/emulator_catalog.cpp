/*
 * Keeps a list of named emulator factories and turns command-line words into options that refer to
 * it. The catalog is one shared object whose list is guarded by a mutex, and lookups hand out
 * copies. parseSimArguments() checks the form of the words first and then asks the catalog whether
 * the name exists.
 */
#include "sim/devices/emulator_catalog.h"

#include <algorithm>
#include <charconv>

#include "sim/devices/byte_stream_device.h"

namespace sim {

EmulatorCatalog& EmulatorCatalog::shared() {
    // Built on the first call; C++ guarantees that concurrent first calls construct it once.
    static EmulatorCatalog catalog;
    return catalog;
}

EmulatorCatalog::EmulatorCatalog() {
    // The entry stores a factory, so each call of make() yields a separate device with its own
    // queue and link state.
    entries_.push_back({"echo", "answers every byte with the same byte", [] {
                            vplatform::accessory::AccessoryInfo info;
                            info.name = "Echo Emulator";
                            info.manufacturer = "Vendamo";
                            info.modelNumber = "ECHO-1";
                            info.serialNumber = "ECHO-0001";
                            info.firmwareRevision = "1.0";
                            info.hardwareRevision = "1";
                            info.protocolStrings = {"com.vendamo.accessory.kespa"};
                            return std::make_shared<EchoDevice>(info);
                        }});
}

void EmulatorCatalog::add(EmulatorEntry entry) {
    std::lock_guard lock(mutex_);
    // The old entry is erased and the new one appended, so a replaced emulator moves to the end of
    // entries().
    std::erase_if(entries_, [&](const EmulatorEntry& e) { return e.name == entry.name; });
    entries_.push_back(std::move(entry));
}

std::optional<EmulatorEntry> EmulatorCatalog::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const EmulatorEntry& e) { return e.name == name; });
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released even if add() replaces the
    // entry.
    return *it;
}

std::vector<EmulatorEntry> EmulatorCatalog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Writes *problem just before returning nullopt, so the pointer must not be null; on success it is
// left untouched.
std::optional<SimOptions> parseSimArguments(const std::vector<std::string>& words, std::string* problem) {
    SimOptions options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--port") {
            if (i + 1 >= words.size()) {
                *problem = "--port needs a number";
                return std::nullopt;
            }
            // Steps past the value, so the loop does not take the number for an emulator name.
            const std::string& value = words[++i];
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // Comparing end with the end of the text rejects "80x", which from_chars would accept
            // as 80. Empty text and "-1" fail through ec, and 70000 parses but exceeds the port
            // range.
            if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
                *problem = "--port takes 0 to 65535, not " + value;
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (!word.empty() && word[0] == '-') {
            *problem = "unknown option " + word;
            return std::nullopt;
        } else if (options.emulator.empty()) {
            options.emulator = word;
        } else {
            *problem = "one emulator at a time";
            return std::nullopt;
        }
    }
    if (options.emulator.empty()) {
        *problem = "which emulator?";
        return std::nullopt;
    }
    // Looked up after the loop, so a malformed option is reported ahead of an unknown name.
    if (!EmulatorCatalog::shared().find(options.emulator)) {
        *problem = "no emulator named " + options.emulator;
        return std::nullopt;
    }
    return options;
}

}  // namespace sim
