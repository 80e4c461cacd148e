// Swipe packets on arbitrary bytes: the check and every field getter, as the decode job hands them a
// packet; then the same bytes judged in place at every length, the way a buffer is re-used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "magreader/reader_check_format.h"
#include "magreader/reader_fsk_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace draviton;
    Reader_FskController job;
    const int length = job.AcceptPacket(std::span<const std::uint8_t>(data, size));
    const std::uint8_t first = job.GetResultPtr()[0];
    if (length != 1 && !Reader_isValidPacketResult(length, first)) std::abort();
    if (length == 1 && first != 0xFD && first != 0xFE && first != 0xF0 && first != 0xFA && first != 0xFF)
        std::abort();
    std::size_t total = 0;
    for (const auto& text :
         {job.GetFormatID(), job.GetKSN(), job.GetLast4DigitPan(), job.GetExpiryDate(), job.GetName(),
          job.GetServiceCode(), job.GetEncTrack1(), job.GetDecodedResult()}) {
        total += text.size();
    }
    total += static_cast<std::size_t>(job.GetTrack1Length() + job.GetTrack2Length() + job.NeedRetry());
    if (total == 0) std::abort();  // the format text alone is never empty

    std::vector<std::uint8_t> bytes(data, data + size);
    for (std::size_t n = 0; n <= bytes.size() && n < 200; ++n) {
        (void)Reader_CheckFormat::CheckPackagePackageLength(std::span<std::uint8_t>(bytes.data(), n),
                                                            static_cast<int>(n));
    }
    return 0;
}
