/*
 * Feeds recorded samples to a Manchester decoder and keeps finished packets in a ring of three
 * slots until they are fetched. Settings from other threads are only noted down and take effect at
 * the start of the next decode call, so the decoder is not changed in the middle of a buffer. Each
 * finished packet is queued first and announced afterwards, and getSignalResult() hands packets
 * out oldest first. One mutex covers the pending settings, another the ring.
 */
#include "kespa/channel/audio/ch3_ae_decoder_controller.h"

#include <cmath>

#include "platform/core/log.h"
#include "platform/core/notification_center.h"

namespace draviton {
namespace {

constexpr const char* kDecoderTag = "AE";

}  // namespace

CH3_AE_DecoderController::CH3_AE_DecoderController() {
    realtimeDecoder_.SetEndDetectingMethod(CH3_AE_ManchesterState::EndByLength);
}

void CH3_AE_DecoderController::SetDataRate(double rate) {
    inputDataRate_.store(rate);
    std::lock_guard lock(settingsMutex_);
    // The fraction is dropped for the decoder, so 2450.7 is passed on as 2450, while
    // inputDataRate_ keeps the full value.
    pendingRate_ = static_cast<std::int32_t>(std::trunc(rate));
    pendingRateSet_ = true;
    settingsPending_.store(true);
}

void CH3_AE_DecoderController::setDecodeMethod_EndDetectBySlience() {
    std::lock_guard lock(settingsMutex_);
    pendingEndMethod_ = CH3_AE_ManchesterState::EndBySilence;
    settingsPending_.store(true);
}

void CH3_AE_DecoderController::setDecodeMethod_EndDetectByLength() {
    std::lock_guard lock(settingsMutex_);
    pendingEndMethod_ = CH3_AE_ManchesterState::EndByLength;
    settingsPending_.store(true);
}

void CH3_AE_DecoderController::setBatchMode(std::int32_t count) {
    std::lock_guard lock(settingsMutex_);
    pendingBatch_ = count;
    pendingBatchSet_ = true;
    settingsPending_.store(true);
}

void CH3_AE_DecoderController::applyPendingSettings() {
    // The usual case, with nothing pending, costs one atomic load and no lock.
    if (!settingsPending_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(settingsMutex_);
    // Cleared under the lock that the setters hold while raising it, so a setting made just
    // afterwards raises it again and is not lost.
    settingsPending_.store(false);
    // The order is fixed whatever the order of the setter calls, and of several calls to one
    // setter only the last counts.
    if (pendingRateSet_) realtimeDecoder_.SetDataRate(pendingRate_);
    if (pendingEndMethod_ >= 0) realtimeDecoder_.SetEndDetectingMethod(pendingEndMethod_);
    if (pendingBatchSet_) realtimeDecoder_.startBatchMode(pendingBatch_);
    pendingRateSet_ = false;
    pendingEndMethod_ = -1;
    pendingBatchSet_ = false;
}

void CH3_AE_DecoderController::decodeSignalInNumberFrames(std::uint32_t frames,
                                                          CH3_AE_AudioBufferList buffers) {
    applyPendingSettings();
    auto& center = vplatform::NotificationCenter::defaultCenter();
    for (const auto& buffer : buffers) {
        if (!buffer.mData) continue;
        const std::uint32_t available = buffer.mDataByteSize / sizeof(std::int16_t);
        const std::uint32_t n = std::min(frames, available);
        // The decoder runs through the samples in one loop and stops after any that finished a
        // packet or changed its state, which is where something has to be done.
        for (std::uint32_t i = 0; i < n;) {
            // The loop advances by what the decoder took, so it ends only if each call takes at
            // least one sample.
            const std::size_t taken = realtimeDecoder_.InputSamples(buffer.mData + i, n - i);
            i += static_cast<std::uint32_t>(taken);
            if (realtimeDecoder_.manchesterState().isPacketReady()) {
                // The queue lock is released before the notification goes out, so an observer can
                // call getSignalResult() from within it and find the packet.
                queuePacket();
                center.post(kNotif_SignalEnd_AE);
            }
            realTimeDecoderState_Curr_ = realtimeDecoder_.GetState();
            if (realTimeDecoderState_Curr_ == CH3_AE_ManchesterState::Data && realTimeDecoderState_Prev_ == 1)
                center.post(kNotif_SignalStart_AE);
            // Kept in a member, so a state change that falls between two buffers is still noticed.
            realTimeDecoderState_Prev_ = realTimeDecoderState_Curr_;
        }
    }
}

void CH3_AE_DecoderController::queuePacket() {
    realtimeDecoderResultLength_ = realtimeDecoder_.GetPacket(realtimeDecoderResult_.data(), kResultCapacity);
    std::lock_guard lock(queueMutex_);
    // Three unread packets fill the ring, so the one being stored replaces an unread one. The
    // count still rises and can exceed 3.
    if (resultTempStorage_NumOfUnusedData_ >= 3)
        vplatform::log(vplatform::LogLevel::Error, kDecoderTag, "ERROR - AE index out of range 1");
    ++resultTempStorage_NumOfUnusedData_;
    // Slots 1, 2, 3 in turn; the fourth unread packet overwrites the oldest.
    const std::int32_t slot = resultTempStorage_CurrBufferNumber_ % 3 + 1;
    resultTempStorage_CurrBufferNumber_ = slot;
    std::copy_n(realtimeDecoderResult_.begin(), realtimeDecoderResultLength_,
                resultTempStorage_Data_[slot - 1].begin());
    resultTempStorage_Length_[slot - 1] = realtimeDecoderResultLength_;
}

vplatform::Bytes CH3_AE_DecoderController::getSignalResult() {
    std::lock_guard lock(queueMutex_);
    const std::int32_t u = resultTempStorage_NumOfUnusedData_;
    const std::int32_t c = resultTempStorage_CurrBufferNumber_;
    // An empty result means either that nothing is waiting or, through fail(), that a packet was
    // lost.
    if (u == 0) return {};
    auto fail = [&](const char* line) {
        vplatform::log(vplatform::LogLevel::Error, kDecoderTag, line);
        --resultTempStorage_NumOfUnusedData_;
        vplatform::log(vplatform::LogLevel::Error, kDecoderTag, "ERROR - AE index out of range 7");
        return vplatform::Bytes{};
    };
    // Each overwritten packet costs one empty result. After four packets without a read, the first
    // call fails and lowers the count to 3, and the next three return packets 2, 3 and 4.
    if (u > 3) return fail("ERROR - AE index out of range 6");
    if (c < 1 || c > 3) {
        if (u == 2) return fail("ERROR - AE index out of range 4");
        if (u == 3) return fail("ERROR - AE index out of range 5");
    }
    // The oldest unread slot lies u - 1 slots before the newest.
    const std::int32_t slot = ((c - 1) - (u - 1) + 3) % 3 + 1;
    const auto& data = resultTempStorage_Data_[slot - 1];
    vplatform::Bytes packet(data.begin(), data.begin() + resultTempStorage_Length_[slot - 1]);
    --resultTempStorage_NumOfUnusedData_;
    return packet;
}

std::int32_t CH3_AE_DecoderController::numOfUnusedData() const {
    std::lock_guard lock(queueMutex_);
    return resultTempStorage_NumOfUnusedData_;
}

}  // namespace draviton
