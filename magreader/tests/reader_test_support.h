#pragma once

// A jack with the emulated swipe reader, manual audio cycles and a virtual clock that moves with them:
// each step runs one audio cycle and then lets the main queue live through that cycle's duration. The
// reader sits on the emulated jack, or behind a file-backed ALSA device (jackKind()).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "magreader/reader_controller.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/devices/alsa_file_jack.h"
#include "sim/magreader/mag_swipe_reader.h"

namespace draviton::magtest {

inline vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
inline vplatform::audio::AudioSession& session() { return vplatform::audio::AudioSession::sharedInstance(); }

// Stereo samples of everything played while it is plugged in.
class RecordingJack final : public vplatform::audio::JackDevice {
  public:
    void answer(std::int16_t*, std::size_t) override {}
    void listen(const std::int16_t* played, std::size_t frames, unsigned channels) override {
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(played[i * channels]);
            right.push_back(played[i * channels + (channels > 1 ? 1 : 0)]);
        }
    }
    std::vector<std::int16_t> left;
    std::vector<std::int16_t> right;
};

// Sign changes between non-zero samples in [from, to).
inline std::size_t signChanges(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    std::size_t changes = 0;
    int last = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) {
        const int sign = samples[i] > 0 ? 1 : samples[i] < 0 ? -1 : 0;
        if (sign != 0 && last != 0 && sign != last) ++changes;
        if (sign != 0) last = sign;
    }
    return changes;
}

class JackFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::NotificationCenter::defaultCenter().resetForTesting();
        auto& device = vplatform::DeviceInfo::sharedInstance();
        device.resetForTesting();
        device.setSystemVersion("9.3");
        device.setMachine("iPhone10,3");
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        clock_ = std::make_shared<vplatform::VirtualClock>();
        clockScope_.emplace(clock_);
        main_ = vplatform::MainQueue::shared();
    }

    void TearDown() override {
        ReaderController::resetForTesting();
        hardware().resetForTesting();
        bridge_.reset();
        alsaFiles_.reset();
        vplatform::MainQueue::resetForTesting();
        main_.reset();
        clockScope_.reset();
        vplatform::NotificationCenter::defaultCenter().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
    }

    // Which backend the reader sits behind.
    virtual sim::JackKind jackKind() const { return sim::JackKind::Emulated; }

    std::shared_ptr<sim::MagSwipeReader> plugReader(sim::MagSignalOptions options = {}) {
        auto reader = std::make_shared<sim::MagSwipeReader>(options);
        if (jackKind() == sim::JackKind::Alsa) {
            // The reader hears the device's output file and speaks into its capture file, two
            // cycles past the output the device holds back (a buffer of four).
            alsaFiles_ = std::make_unique<sim::AlsaFileJack>();
            bridge_ = std::make_unique<sim::JackFileBridge>(reader, *alsaFiles_, 8192);
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(hardware().useJackBackend(alsaFiles_->settings(), &error))
                << (error ? error->localizedDescription : "");
        } else {
            reader->plugIn();
        }
        main_->runPending();  // the route change
        return reader;
    }

    vplatform::Duration cycleDuration() const {
        return vplatform::secondsToDuration(static_cast<double>(hardware().framesPerCycle()) / 44100.0);
    }

    // One audio cycle, then the main queue runs through the cycle's time.
    void step(int cycles = 1) {
        for (int i = 0; i < cycles; ++i) {
            hardware().pump(1);
            if (bridge_) bridge_->step();
            main_->runFor(cycleDuration());
        }
    }

    // Steps until `done` holds, at most `maxCycles` cycles (about 23 ms each).
    bool stepUntil(const std::function<bool()>& done, int maxCycles) {
        for (int i = 0; i < maxCycles; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }

    double virtualSeconds() const {
        return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
    }

    std::shared_ptr<vplatform::VirtualClock> clock_;
    std::optional<vplatform::ClockScope> clockScope_;
    std::shared_ptr<vplatform::MainQueue> main_;
    std::unique_ptr<sim::AlsaFileJack> alsaFiles_;
    std::unique_ptr<sim::JackFileBridge> bridge_;
};

// Every delegate call in order, with its argument.
class RecordingDelegate : public ReaderControllerDelegate {
  public:
    explicit RecordingDelegate(bool implementsOptional = false) : optional_(implementsOptional) {}

    void onDecodeCompleted(const vplatform::Value& result) override {
        results.push_back(result);
        record("onDecodeCompleted");
    }
    void onGetKsnCompleted(const std::string& ksn) override {
        ksns.push_back(ksn);
        record("onGetKsnCompleted");
    }
    void onDecodeError(int code) override {
        decodeErrors.push_back(code);
        record("onDecodeError");
    }
    void onDecodingStart() override { record("onDecodingStart"); }
    void onError(const std::string& message) override {
        errors.push_back(message);
        record("onError");
    }
    void onInterrupted() override { record("onInterrupted"); }
    void onNoDeviceDetected() override { record("onNoDeviceDetected"); }
    void onTimeout() override { record("onTimeout"); }
    void onWaitingForCardSwipe() override { record("onWaitingForCardSwipe"); }
    void onWaitingForDevice() override { record("onWaitingForDevice"); }
    void onCardSwipeDetected() override { record("onCardSwipeDetected"); }
    void onDevicePlugged() override { record("onDevicePlugged"); }
    void onDeviceUnplugged() override { record("onDeviceUnplugged"); }

    bool respondsTo(std::string_view selector) const override {
        if (selector == "onDevicePlugged" || selector == "onDeviceUnplugged") return optional_;
        return ReaderControllerDelegate::respondsTo(selector);
    }

    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool heard(const std::string& call) const { return count(call) > 0; }

    std::vector<std::string> calls;
    std::vector<vplatform::Value> results;
    std::vector<std::string> ksns;
    std::vector<int> decodeErrors;
    std::vector<std::string> errors;
    // Runs after each call is recorded (on the main thread).
    std::function<void(const std::string&)> after;

  private:
    void record(const std::string& call) {
        calls.push_back(call);
        if (after) after(call);
    }
    bool optional_;
};

}  // namespace draviton::magtest
