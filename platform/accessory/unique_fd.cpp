#include "platform/accessory/unique_fd.h"

#include <unistd.h>

namespace vplatform::accessory {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    // Not retried on EINTR: on Linux the descriptor is released even then.
    if (old >= 0) ::close(old);
}

}  // namespace vplatform::accessory
