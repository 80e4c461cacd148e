// Appends entries to a durable list until it is killed, taking out again those whose number is a
// multiple of <every> (three when not given; one takes every entry out, so the list fills and empties).
// "+ <id> <number>" is written to standard output only after its append has returned, "- <id>" after
// its removal has.
//
//   durable_list_writer <list file> <first number> [<every>]

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/store/durable_list.h"

namespace {

bool say(std::string line) {
    line += '\n';
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 64;
    const long every = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 3;
    if (every < 1) return 64;
    const vplatform::DurableList list(argv[1]);
    for (long n = std::strtol(argv[2], nullptr, 10);; ++n) {
        const auto id = list.append(vplatform::Value{{"n", n}, {"pad", std::string(512, 'x')}});
        if (!id) return 2;
        if (!say("+ " + *id + " " + std::to_string(n))) return 3;
        // Kills also land inside removals.
        if (n % every != 0) continue;
        if (!list.remove(*id)) return 4;
        if (!say("- " + *id)) return 3;
    }
}
