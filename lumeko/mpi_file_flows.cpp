/*
 * Builds whole-file transfers out of single device commands, with the next step started from the
 * callback of the one before. A download selects the file, takes its size from the answer and
 * reads chunks until the offset reaches that size; a system log download puts a log command before
 * and after this. An upload selects the file and then streams the data. Downloads report the bytes
 * or nullopt, while uploads pass on a device response.
 */
#include <memory>

#include "lumeko/mpi_command_executor.h"
#include "lumeko/mpi_util.h"
#include "lumeko/orvik_manager.h"

namespace draviton {
namespace {

constexpr std::int64_t kChunkRequest = 256;
constexpr std::uint8_t kUploadTimeout = 100;

void report(const MPIDataCompletion& completion, std::optional<Bytes> data) {
    if (completion) completion(std::move(data));
}

// One download's own state, so that downloads never share a step.
struct Download : std::enable_shared_from_this<Download> {
    std::int64_t fileSize = 0;
    std::int64_t offset = 0;
    Bytes received;
    MPIDataCompletion completion;

    // A 600-byte file is asked for as 256, 256 and 88 bytes.
    void readNextChunk() {
        // A chunk past the largest offset read binary can address is refused at once; chunkArrived
        // then ends the download.
        const std::int64_t wanted = std::min(kChunkRequest, fileSize - offset);
        // The callback holds a shared pointer to this object, which keeps the download alive after
        // the function that started it has returned.
        MPICommandExecutor::readBinaryOffsetSizeCompletion(
            fileSize, offset, wanted,
            [self = shared_from_this()](OrvikManager&, const MPIResponsePtr& response) {
                self->chunkArrived(*response);
            });
    }

    void chunkArrived(const MPIResponseData& response) {
        // An empty chunk before the end would ask for the same offset again for ever.
        if (!response.isSuccess() || response.body().empty()) return report(completion, std::nullopt);
        received.insert(received.end(), response.body().begin(), response.body().end());
        // Moves on by what arrived, not by what was asked for, so a short chunk is followed by a
        // read of the rest.
        offset += static_cast<std::int64_t>(response.body().size());
        if (offset < fileSize) return readNextChunk();
        report(completion, std::move(received));
    }
};

// The value is big-endian: 01 2C gives 1 * 256 + 44 = 300. Without a 0x80 tag the size is 0, which
// the caller treats as an empty file.
std::int64_t fileSizeOf(const MPIResponseData& response) {
    const auto tag = MPIUtil::tlvObjectFromArrayTag(response.tlv(), 0x80);
    if (!tag) return 0;
    std::uint32_t size = 0;
    for (std::uint8_t b : tag->rawData()) size = size << 8 | b;
    return size;
}

}  // namespace

void MPICommandExecutor::downloadBinaryWithfileNameCompletion(const std::string& fileName,
                                                              MPIDataCompletion completion) {
    selectFileFileNameCompletion(
        0, fileName, [completion = std::move(completion)](OrvikManager&, const MPIResponsePtr& response) {
            if (!response->isSuccess()) return report(completion, std::nullopt);
            auto download = std::make_shared<Download>();
            download->fileSize = fileSizeOf(*response);
            download->completion = completion;
            // Le 00 would ask for the largest chunk: an empty file is not read at all.
            if (download->fileSize == 0) return report(completion, Bytes{});
            download->readNextChunk();
        });
}

void MPICommandExecutor::downloadSystemLogWithCompletion(MPIDataCompletion completion) {
    systemLogCompletion(
        0, [completion = std::move(completion)](OrvikManager& manager, const MPIResponsePtr& response) {
            if (!response->isSuccess()) return report(completion, std::nullopt);
            const std::string name = manager.targetDevice() == 2 ? "rpi.log" : "mpi.log";
            downloadBinaryWithfileNameCompletion(name, [completion](std::optional<Bytes> log) {
                if (!log) return report(completion, std::nullopt);
                // The second log command goes out only after the whole log has arrived; if it
                // fails, the caller gets nullopt and not the bytes.
                systemLogCompletion(
                    1, [completion, log = std::move(*log)](OrvikManager&, const MPIResponsePtr& cleared) {
                        report(completion, cleared->isSuccess() ? std::optional<Bytes>(log) : std::nullopt);
                    });
            });
        });
}

void MPICommandExecutor::uploadBinaryForNameCompletion(const Bytes& data, const std::string& fileName,
                                                       MPIResponseCompletion completion) {
    // The callback holds its own copy of data, since the caller's reference may be gone when the
    // select is answered.
    selectFileFileNameCompletion(
        1, fileName,
        [data, completion = std::move(completion)](OrvikManager& manager, const MPIResponsePtr& response) {
            if (!response->isSuccess()) {
                if (completion) completion(manager, response);
                return;
            }
            streamBinaryTimeoutCompletion(data, kUploadTimeout, completion);
        });
}

}  // namespace draviton
